#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RateTable.h"

namespace ravok {

// A settings row read back: its registers and its prefix, the row up to and
// including its first "=" (e.g. "  842105=").
struct ParsedRow {
    DivisorSetting setting;
    std::string prefix;
};

// Reads a settings row back. After the first "=" (the whole row when there
// is none) the row is split at TABs; fields 1 to 4 are N (0 to 7), M (0 to 2),
// SCR (any integer, its low four bits kept) and DLL (0 to 255).
// No result when there are fewer than five fields. Throws ConversionError for
// a field that is not an integer, RangeError for N, M or DLL out of range (and
// for an unterminated quoted field); nothing is returned when it throws.
std::optional<ParsedRow> ParseRateRow(std::string_view row);

// The 32-bit baud code word the driver takes in place of a plain rate:
//   bit 31    0
//   30..28    USR, always 111
//   27..24    SCR
//   23..16    DLH, always 0
//   15..8     DLL
//   7..3      M
//   2..0      N
std::uint32_t BuildBaudCode(unsigned DLL, unsigned N, unsigned M, unsigned SCR);

// The setting a 32-bit value carries when it is a code word of this UART
// family whose fields lie in the table's ranges: bit 31 clear, USR 111,
// DLH 0, DLL 1 to 50, N 0 to 7, M 0 to 2, SCR 0 to 11. None otherwise (a
// plain rate, or registers the table never sets).
std::optional<DivisorSetting> DecodeBaudCode(std::uint32_t value);

// The exact rate the registers of such a code word give from 48 MHz; none
// for a value that is no such code word.
std::optional<Ratio> RegisterRate(std::uint32_t value);

// The code word's bits grouped by field. Style 0 separates the groups with
// spaces, style 1 also labels them ("0 USR:111 SCR:0001 ..."). `fields` holds
// the binary digits of USR (with bit 31), SCR, DLH, DLL, M and N, in that order.
struct BaudCodeView {
    std::string spaced;
    std::array<std::string, 6> fields;
};
BaudCodeView ShowBaudCode(std::uint32_t code, int style);

// Everything the window shows about a picked row, computed before anything
// is put on screen.
struct SelectionTexts {
    std::uint32_t code = 0;
    std::int64_t truncatedRate = 0;  // the plain rate the output test asks for
    std::string summary;             // "  842105=N=4\tM=0\tSCR=1\tDLL=3\t258695"
    std::string rateCaption;         // three lines, "\r\n" between them
    std::string codePanel;           // four lines, each ending in "\r\n"
    std::string windowCaption;       // summary " --> " and the code in hex
    std::array<std::string, 6> fields;
};

// Throws DivisionByZeroError when the setting's divider is 0 (DLL 0).
SelectionTexts DescribeSelection(const ParsedRow& row, char decimalSeparator);

// The single pieces, for callers that need one of them.
std::string SummaryLine(const ParsedRow& row, char decimalSeparator);
std::string RateCaption(std::uint32_t divider, char decimalSeparator);
std::string CodePanelText(std::uint32_t code, std::int64_t truncatedRate);
std::string WindowCaption(std::string_view summary, std::uint32_t code);

}  // namespace ravok
