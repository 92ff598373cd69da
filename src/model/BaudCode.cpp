/*
 * Reads a settings row into register values, packs these into the 32-bit code word, unpacks them
 * again, and words the texts shown for a selection. A row goes through ParseRateRow into a
 * ParsedRow, from which DescribeSelection derives the code word, the rates and the texts. The
 * binary views are cut from the code word by one table of bit groups, not taken from the
 * registers. Nothing is kept between calls: a function depends on its arguments and the constant
 * tables alone.
 */
#include "BaudCode.h"

#include <vector>

#include "util/Errors.h"
#include "util/TextHelpers.h"

namespace ravok {

namespace {

// ParseRateRow indexes up to fields[4], so a shorter row must be turned away first. Field 0 counts
// towards the five but is not read.
constexpr std::size_t kMinimumFields = 5;

// Bit groups of the code word as (first character, length) in its 32 binary
// digits, bit 31 first.
struct BitGroup {
    std::size_t first;
    std::size_t length;
};
// The groups adjoin and their lengths add up to 32, so each bit is shown once. Digit f is bit 31 -
// f: {24, 5} covers bits 7 to 3, the M field.
constexpr std::array<BitGroup, 7> kGroups = {
    {{0, 1}, {1, 3}, {4, 4}, {8, 8}, {16, 8}, {24, 5}, {29, 3}}};

// Entry i goes in front of group i of kGroups, so both tables must keep the same order.
constexpr std::array<std::array<std::string_view, 7>, 2> kSeparators = {{
    {"", " ", " ", " ", " ", " ", " "},
    {"", " USR:", " SCR:", " DLH:", " DLL:", " M:", " N:"},
}};

std::uint8_t ReadField(const std::string& text, const char* name, int low, int high) {
    // The range is checked on the full integer, before narrowing: 256 cast first would turn into 0
    // and pass as a DLL.
    const std::int32_t value = StrToInt(text);
    if (value < low || value > high) {
        throw RangeError(std::string(name) + " value " + QuotedForMessage(text) +
                         " is out of range (" + Decimal(low) + " to " + Decimal(high) + ")");
    }
    return static_cast<std::uint8_t>(value);
}

std::uint32_t DividerOf(const DivisorSetting& s) {
    // Catches a zero divider before it becomes the denominator of a Ratio, which must not be 0.
    const std::uint32_t divider = ComputeDivider(s);
    if (divider == 0) {
        throw DivisionByZeroError("Division by zero: DLL " + Decimal(s.DLL) + " gives no rate");
    }
    return divider;
}

}  // namespace

std::optional<ParsedRow> ParseRateRow(std::string_view row) {
    const std::size_t equals = row.find('=');
    const std::size_t prefixLength = equals == std::string_view::npos ? 0 : equals + 1;

    std::vector<std::string> fields;
    SplitDelimited(row.substr(prefixLength), fields, '\t');
    if (fields.size() < kMinimumFields) return std::nullopt;

    ParsedRow parsed;
    parsed.setting.N = ReadField(fields[1], "N", 0, 7);
    parsed.setting.M = ReadField(fields[2], "M", 0, 2);
    // The mask stands in for a range check: 17 gives 1 and -1 gives 15.
    parsed.setting.SCR = static_cast<std::uint8_t>(StrToInt(fields[3]) & 0xF);
    parsed.setting.DLL = ReadField(fields[4], "DLL", 0, 255);
    parsed.prefix = std::string(row.substr(0, prefixLength));
    return parsed;
}

std::uint32_t BuildBaudCode(unsigned DLL, unsigned N, unsigned M, unsigned SCR) {
    // The masks keep an oversized argument from spilling into the neighbouring field. DLL 3, N 4,
    // M 0, SCR 1 gives 0x70000000 + 0x01000000 + 0x300 + 4 = 0x71000304.
    return 0x70000000u | ((SCR & 0xFu) << 24) | ((DLL & 0xFFu) << 8) | ((M & 0x1Fu) << 3) |
           (N & 0x7u);
}

std::optional<DivisorSetting> DecodeBaudCode(std::uint32_t value) {
    // A plain rate below 0x70000000 (1879048192) fails here, which is how the two uses of the
    // value are told apart.
    if ((value & 0xF0FF0000u) != 0x70000000u) return std::nullopt;  // bit 31, USR, DLH
    const unsigned SCR = (value >> 24) & 0xFu;
    const unsigned DLL = (value >> 8) & 0xFFu;
    const unsigned M = (value >> 3) & 0x1Fu;
    const unsigned N = value & 0x7u;
    // N needs no test, since its three bits cannot exceed 7; M and SCR have room for values beyond
    // the table's.
    if (DLL < kTableMinDLL || DLL > kTableMaxDLL || M > kTableMaxM || SCR > kTableMaxSCR) {
        return std::nullopt;
    }
    return DivisorSetting{static_cast<std::uint8_t>(DLL), static_cast<std::uint8_t>(N),
                          static_cast<std::uint8_t>(M), static_cast<std::uint8_t>(SCR)};
}

std::optional<Ratio> RegisterRate(std::uint32_t value) {
    const std::optional<DivisorSetting> setting = DecodeBaudCode(value);
    if (!setting) return std::nullopt;
    // DecodeBaudCode has already refused DLL 0, so the divider is used without DividerOf.
    return Rate48(ComputeDivider(*setting));
}

BaudCodeView ShowBaudCode(std::uint32_t code, int style) {
    const std::string bits = ToBinaryDigits(code, 32);
    const auto& separators = kSeparators[style == 1 ? 1 : 0];
    BaudCodeView view;
    for (std::size_t i = 0; i < kGroups.size(); ++i) {
        view.spaced += separators[i];
        view.spaced.append(bits, kGroups[i].first, kGroups[i].length);
    }
    // The USR edit shows bit 31 with USR: four digits.
    view.fields[0] = bits.substr(0, 4);
    for (std::size_t i = 1; i < view.fields.size(); ++i) {
        // Shifted by one because groups 0 and 1 were merged into fields[0].
        view.fields[i] = bits.substr(kGroups[i + 1].first, kGroups[i + 1].length);
    }
    return view;
}

std::string SummaryLine(const ParsedRow& row, char decimalSeparator) {
    const DivisorSetting& s = row.setting;
    return row.prefix + "N=" + Decimal(s.N) + "\tM=" + Decimal(s.M) + "\tSCR=" + Decimal(s.SCR) +
           "\tDLL=" + Decimal(s.DLL) + '\t' + Fixed(Rate14(DividerOf(s)), 0, decimalSeparator);
}

std::string RateCaption(std::uint32_t divider, char decimalSeparator) {
    // The third line is what a scope on the line shows: the test pattern
    // (0x55 in 7E1) toggles the line on every bit, a square wave at half the
    // bit rate.
    const Ratio squareWave{kClock48, std::int64_t{2} * divider};
    return General(Round(Rate48(divider)), 6, decimalSeparator) + "\r\nMegabaud\r\n" +
           Fixed(squareWave, 0, decimalSeparator) + " Hz square wave";
}

std::string CodePanelText(std::uint32_t code, std::int64_t truncatedRate) {
    return "Attempting to set Baud " + Decimal(truncatedRate) + "\r\n0x" + Hex8(code) + "=" +
           ToBinaryDigits(code, 32) + "\r\n" + ShowBaudCode(code, 0).spaced + "\r\n" +
           ShowBaudCode(code, 1).spaced + "\r\n";
}

std::string WindowCaption(std::string_view summary, std::uint32_t code) {
    return std::string(summary) + " --> " + Hex8(code);
}

SelectionTexts DescribeSelection(const ParsedRow& row, char decimalSeparator) {
    const DivisorSetting& s = row.setting;
    // Taken first, so that a zero divider throws before any text is built.
    const std::uint32_t divider = DividerOf(s);
    SelectionTexts texts;
    texts.code = BuildBaudCode(s.DLL, s.N, s.M, s.SCR);
    // Cut off here but rounded in the caption, so the two can differ by one: divider 7 gives
    // 6857142 here and 6.857143 there.
    texts.truncatedRate = Trunc(Rate48(divider));
    texts.summary = SummaryLine(row, decimalSeparator);
    texts.rateCaption = RateCaption(divider, decimalSeparator);
    texts.codePanel = CodePanelText(texts.code, texts.truncatedRate);
    texts.windowCaption = WindowCaption(texts.summary, texts.code);
    texts.fields = ShowBaudCode(texts.code, 0).fields;
    return texts;
}

}  // namespace ravok
