#include "Input.h"

#include <clocale>
#include <cstring>
#include <numeric>
#include <string>

#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

char LocaleDecimalSeparator() {
    const std::lconv* conventions = std::localeconv();
    const char* point = conventions != nullptr ? conventions->decimal_point : nullptr;
    if (point == nullptr || std::strlen(point) != 1) return '.';
    const auto c = static_cast<unsigned char>(point[0]);
    return c < 0x80 ? point[0] : '.';
}

std::uint64_t ParseUnsigned(std::string_view text, std::string_view name, std::uint64_t low,
                            std::uint64_t high) {
    const IntegerScan scan = ScanInteger(text);
    if (!scan.complete) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " is not a whole number");
    }
    if (scan.overflow || (scan.negative && scan.magnitude != 0) || scan.magnitude < low ||
        scan.magnitude > high) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) + " is out of range (" +
                       std::to_string(low) + " to " + std::to_string(high) + ")");
    }
    return scan.magnitude;
}

Ratio ParseQuantity(std::string_view text, std::string_view name, bool allowSuffix) {
    constexpr int kMaxDigits = 15;
    const std::string example = allowSuffix ? "921600, 115.2k or 1.5M" : "500 or 0.5";
    const auto fail = [&] {
        return BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                        " is not a number like " + example);
    };

    int exponent = 0;  // the value is digits * 10^exponent
    std::string_view body = text;
    if (allowSuffix && !body.empty()) {
        if (body.back() == 'k' || body.back() == 'K') exponent = 3;
        if (body.back() == 'M') exponent = 6;
        if (exponent != 0) body.remove_suffix(1);
    }

    std::int64_t digits = 0;
    int count = 0;
    bool seenPoint = false;
    bool anyBeforePoint = false;
    bool anyAfterPoint = false;
    for (const char c : body) {
        if (c == '.' && !seenPoint) {
            seenPoint = true;
            continue;
        }
        if (!IsDigit(c)) throw fail();
        (seenPoint ? anyAfterPoint : anyBeforePoint) = true;
        if (digits == 0 && c == '0') {
            if (seenPoint) --exponent;
            continue;  // leading zeros carry no significance
        }
        if (++count > kMaxDigits) {
            throw BadInput(std::string(name) + ": " + QuotedForMessage(text) + " has more than " +
                           std::to_string(kMaxDigits) + " significant digits");
        }
        digits = digits * 10 + (c - '0');
        if (seenPoint) --exponent;
    }
    if (!anyBeforePoint || (seenPoint && !anyAfterPoint)) throw fail();

    // Fifteen digits with an "M", or a point followed by many zeros, would
    // not fit: such a number is far outside any range asked for.
    Ratio value{digits, 1};
    const auto scale = [&](std::int64_t& part) {
        if (__builtin_mul_overflow(part, std::int64_t{10}, &part)) {
            throw BadInput(std::string(name) + ": " + QuotedForMessage(text) + " is out of range");
        }
    };
    for (; exponent > 0; --exponent) scale(value.num);
    for (; exponent < 0; ++exponent) scale(value.den);
    const std::int64_t divisor = std::gcd(value.num, value.den);
    if (divisor > 1) value = {value.num / divisor, value.den / divisor};
    return value;
}

std::uint32_t ParseCodeWord(std::string_view text, std::string_view name) {
    // The window shows code words as eight hexadecimal digits without a
    // prefix, so a bare word is read as hexadecimal too.
    const bool prefixed = text.starts_with("0x") || text.starts_with("0X") || text.starts_with("$");
    const std::string hex = prefixed ? std::string(text) : "0x" + std::string(text);
    const IntegerScan scan = ScanInteger(hex);
    // A sign or a space in front of the digits leaves the scan incomplete.
    if (!scan.complete) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " is not a code word in hexadecimal (e.g. 0x71000304)");
    }
    if (scan.overflow || scan.magnitude > 0xFFFFFFFFu) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " has more than 32 bits");
    }
    return static_cast<std::uint32_t>(scan.magnitude);
}

ParsedRow ParseRowArgument(std::string_view row, std::string_view name) {
    std::optional<ParsedRow> parsed;
    try {
        parsed = ParseRateRow(row);
    } catch (const std::exception& e) {
        throw BadInput(std::string(name) + ": " + e.what());
    }
    if (!parsed) {
        throw BadInput(std::string(name) + ": fewer than five TAB-separated fields after the '='");
    }
    return *parsed;
}

std::uint32_t ParseRateValue(const std::optional<std::string>& rate,
                             const std::optional<std::string>& code,
                             const std::optional<std::string>& row, char decimalSeparator) {
    if (rate) return static_cast<std::uint32_t>(ParseUnsigned(*rate, "--rate", 1, 0xFFFFFFFFu));
    if (code) return ParseCodeWord(*code, "--code");
    const ParsedRow parsed = ParseRowArgument(row.value_or(""), "--row");
    try {
        // As a pick in the window: a row whose rate cannot be computed
        // (DLL 0) runs no test.
        return DescribeSelection(parsed, decimalSeparator).code;
    } catch (const std::exception& e) {
        throw BadInput(std::string("--row: ") + e.what());
    }
}

}  // namespace ravok::cli
