/*
 * Turns the text of command line arguments into typed values, and throws BadInput with the
 * option's or argument's name in front when the text does not fit. The syntax of numbers, ports
 * and rows is left to shared parsers; the code here adds range checks and words their failures for
 * the user. Port and device arguments both try the remote address form first and meet in
 * RemoteTarget. ParseRateValue sits on top of the number, code word and row parsers and reduces
 * whichever of them applies to one 32-bit value.
 */
#include "Input.h"

#include <limits.h>

#include <cctype>
#include <clocale>
#include <cstring>
#include <string>

#include "model/Quantity.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

char LocaleDecimalSeparator() {
    const std::lconv* conventions = std::localeconv();
    const char* point = conventions != nullptr ? conventions->decimal_point : nullptr;
    // The result is a single char, so a separator of several bytes, as some UTF-8 locales have,
    // cannot be returned and falls back to '.'.
    if (point == nullptr || std::strlen(point) != 1) return '.';
    const auto c = static_cast<unsigned char>(point[0]);
    // A lone byte of 0x80 or above is not ASCII and would be broken text in UTF-8 output.
    return c < 0x80 ? point[0] : '.';
}

std::uint64_t ParseUnsigned(std::string_view text, std::string_view name, std::uint64_t low,
                            std::uint64_t high) {
    const IntegerScan scan = ScanInteger(text);
    if (!scan.complete) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " is not a whole number");
    }
    // Minus zero counts as 0: it passes when `low` is 0 and fails when `low` is 1, as for --rate.
    if (scan.overflow || (scan.negative && scan.magnitude != 0) || scan.magnitude < low ||
        scan.magnitude > high) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) + " is out of range (" +
                       std::to_string(low) + " to " + std::to_string(high) + ")");
    }
    return scan.magnitude;
}

Ratio ParseQuantity(std::string_view text, std::string_view name, bool allowSuffix) {
    // The namespace has to be spelled out: inside ravok::cli the plain name finds this function
    // first.
    const ParsedQuantity parsed = ravok::ParseQuantity(text, {.allowSuffix = allowSuffix});
    const std::string quoted = std::string(name) + ": " + QuotedForMessage(text);
    switch (parsed.error) {
        case QuantityError::None:
            return parsed.value;
        case QuantityError::NotANumber:
        case QuantityError::Negative:
            // Both leave the switch for the general message at the end, whose examples show a
            // suffix only if one is allowed.
            break;
        case QuantityError::TooManyDigits:
            throw BadInput(quoted + " has more than " + std::to_string(kQuantityMaxDigits) +
                           " significant digits");
        case QuantityError::OutOfRange:
            throw BadInput(quoted + " is out of range");
    }
    const std::string example = allowSuffix ? "921600, 115.2k or 1.5M" : "500 or 0.5";
    throw BadInput(quoted + " is not a number like " + example);
}

std::uint32_t ParseCodeWord(std::string_view text, std::string_view name) {
    // The window shows code words as eight hexadecimal digits without a
    // prefix, so a bare word is read as hexadecimal too.
    const bool prefixed = text.starts_with("0x") || text.starts_with("0X") || text.starts_with("$");
    // Digits alone are not decimal here: "115200" becomes "0x115200", which is 1135104.
    const std::string hex = prefixed ? std::string(text) : "0x" + std::string(text);
    const IntegerScan scan = ScanInteger(hex);
    // A sign or a space in front of the digits leaves the scan incomplete.
    if (!scan.complete) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " is not a code word in hexadecimal (e.g. 0x71000304)");
    }
    // 0xFFFFFFFF still passes and 0x100000000 does not, so the cast below loses no bits.
    if (scan.overflow || scan.magnitude > 0xFFFFFFFFu) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " has more than 32 bits");
    }
    return static_cast<std::uint32_t>(scan.magnitude);
}

// Checks the length only, not whether the file exists. PATH_MAX counts the terminating null, so
// the longest path accepted is one byte shorter.
void CheckPath(std::string_view path, std::string_view name) {
    if (path.size() >= PATH_MAX) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(path) + " is longer than " +
                       std::to_string(PATH_MAX - 1) + " bytes");
    }
}

portuse::Target RemoteTarget(std::string_view text, std::string_view name) {
    const port::RemoteAddressParse parse = port::ParseRemoteAddress(text);
    if (!parse.address) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " is not rfc2217://HOST:PORT: " + parse.problem);
    }
    return portuse::Target::Remote(std::string(text), *parse.address);
}

portuse::Target PortTarget(std::string_view text, std::string_view name,
                           const port::PortEnvironment& environment) {
    // Has to come before the number check, which would refuse an address.
    if (port::IsRemoteText(text)) return RemoteTarget(text, name);
    if (!port::ParsePortNumber(text)) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       " is not a port number (1 to 255) or rfc2217://HOST:PORT");
    }
    // The number parsed above serves only as a check; the target is built from the text itself.
    return portuse::Target::Port(text, environment);
}

portuse::Target DeviceTarget(std::string_view path, std::string_view name) {
    // An address is no file name, so it branches off before the path length check.
    if (port::IsRemoteText(path)) return RemoteTarget(path, name);
    CheckPath(path, name);
    return portuse::Target::Device(std::string(path));
}

ParsedRow ParseRowArgument(std::string_view row, std::string_view name) {
    std::optional<ParsedRow> parsed;
    // A row can fail in two ways: an exception, whose text is passed on behind `name`, or an empty
    // result, which means too few fields.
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

port::Framing ParseFraming(std::string_view text) {
    // The size is tested first, which keeps the three indexes in range. "7e1" gives 7 data bits,
    // parity 'E' and 1 stop bit; an unknown parity letter falls through to the throw.
    if (text.size() == 3 && text[0] >= '5' && text[0] <= '8' &&
        (text[2] == '1' || text[2] == '2')) {
        // toupper is undefined for negative values, which a plain char may hold for non-ASCII
        // bytes.
        const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
        if (std::string_view("NOEMS").find(parity) != std::string_view::npos) {
            return {static_cast<unsigned>(text[0] - '0'), parity,
                    static_cast<unsigned>(text[2] - '0')};
        }
    }
    throw BadInput("--framing: " + QuotedForMessage(text) +
                   " is not data bits 5 to 8, parity N, O, E, M or S and stop bits 1 or 2 "
                   "(8N1, 7E1, ...)");
}

PatternChoice ParsePattern(std::string_view text) {
    constexpr std::string_view kFile = "file:";
    // Only the first "file:" is cut off, so "file:a:b" names the file "a:b".
    if (text.starts_with(kFile)) {
        const std::string_view path = text.substr(kFile.size());
        if (path.empty()) throw BadInput("--pattern: 'file:' names no file");
        CheckPath(path, "--pattern");
        return {linecheck::PatternKind::File, std::string(path)};
    }
    const auto pattern = linecheck::ParsePatternName(text);
    if (!pattern) {
        throw BadInput("--pattern: " + QuotedForMessage(text) + " is not prbs, count or file:PATH");
    }
    // The path stays empty for a pattern chosen by name.
    return {*pattern, {}};
}

// The first one present wins, in the order rate, code, row; the others are then not even parsed.
// With none given, an empty row is parsed.
std::uint32_t ParseRateValue(const std::optional<std::string>& rate,
                             const std::optional<std::string>& code,
                             const std::optional<std::string>& row, char decimalSeparator) {
    if (rate) return static_cast<std::uint32_t>(ParseUnsigned(*rate, "--rate", 1, 0xFFFFFFFFu));
    if (code) return ParseCodeWord(*code, "--code");
    // Stays outside the try below, as its errors already start with "--row".
    const ParsedRow parsed = ParseRowArgument(row.value_or(""), "--row");
    try {
        // As a pick in the window: a row whose rate cannot be computed
        // (DLL 0) runs no test.
        return DescribeSelection(parsed, decimalSeparator).code;
    } catch (const std::exception& e) {
        throw BadInput(std::string("--row: ") + e.what());
    }
}

// The match is exact, including case. A further flow control needs an entry in this list and in
// the message, which spells the names out.
port::FlowControl ParseFlow(std::string_view text) {
    for (const auto flow :
         {port::FlowControl::None, port::FlowControl::RtsCts, port::FlowControl::XonXoff}) {
        if (text == port::FlowControlName(flow)) return flow;
    }
    throw BadInput("--flow: " + QuotedForMessage(text) + " is not none, rtscts or xonxoff");
}

}  // namespace ravok::cli
