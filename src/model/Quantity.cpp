#include "Quantity.h"

#include <cstdint>
#include <numeric>

namespace ravok {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

ParsedQuantity Failed(QuantityError error) { return {{}, error}; }

ParsedQuantity ParseUnsigned(std::string_view text, QuantitySyntax syntax) {
    int exponent = 0;  // the value is digits * 10^exponent
    std::string_view body = text;
    if (syntax.allowSuffix && !body.empty()) {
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
        const bool point = c == '.' || (syntax.commaIsPoint && c == ',');
        if (point && !seenPoint) {
            seenPoint = true;
            continue;
        }
        // What comes first decides: "1x" followed by twenty digits is no
        // number, twenty digits followed by "x" are too many digits.
        if (!IsDigit(c)) return Failed(QuantityError::NotANumber);
        (seenPoint ? anyAfterPoint : anyBeforePoint) = true;
        if (digits == 0 && c == '0') {
            if (seenPoint) --exponent;
            continue;  // leading zeros carry no significance
        }
        if (++count > kQuantityMaxDigits) return Failed(QuantityError::TooManyDigits);
        digits = digits * 10 + (c - '0');
        if (seenPoint) --exponent;
    }
    if (!anyBeforePoint || (seenPoint && !anyAfterPoint)) {
        return Failed(QuantityError::NotANumber);
    }

    // Fifteen digits with an "M", or a point followed by many zeros, would
    // not fit: such a number is far outside any range asked for.
    Ratio value{digits, 1};
    for (; exponent > 0; --exponent) {
        if (__builtin_mul_overflow(value.num, std::int64_t{10}, &value.num)) {
            return Failed(QuantityError::OutOfRange);
        }
    }
    for (; exponent < 0; ++exponent) {
        if (__builtin_mul_overflow(value.den, std::int64_t{10}, &value.den)) {
            return Failed(QuantityError::OutOfRange);
        }
    }
    const std::int64_t divisor = std::gcd(value.num, value.den);
    if (divisor > 1) value = {value.num / divisor, value.den / divisor};
    return {value, QuantityError::None};
}

}  // namespace

ParsedQuantity ParseQuantity(std::string_view text, QuantitySyntax syntax) {
    // A minus sign is named only when the rest is a number; "-x" is no
    // number at all.
    if (text.starts_with('-')) {
        const ParsedQuantity rest = ParseUnsigned(text.substr(1), syntax);
        return Failed(rest.error == QuantityError::None ? QuantityError::Negative
                                                        : QuantityError::NotANumber);
    }
    return ParseUnsigned(text, syntax);
}

}  // namespace ravok
