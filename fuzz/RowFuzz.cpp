// ParseRateRow and the texts built from what it read, as a picked row goes.
// Properties: a row either parses, gives nothing, or fails with one of the
// errors the window reports; the row rebuilt from a parsed setting parses back
// to the same setting under its own rate text; and the code word the texts
// show is the one built from the registers.

#include <string>

#include "FuzzCheck.h"
#include "model/BaudCode.h"
#include "model/NumberFormat.h"
#include "model/RateTable.h"
#include "util/Errors.h"
#include "util/TextHelpers.h"

namespace {

void CheckTexts(const ravok::ParsedRow& row, char separator) {
    using namespace ravok;
    const DivisorSetting& s = row.setting;
    const SelectionTexts texts = DescribeSelection(row, separator);
    FUZZ_CHECK(texts.code == BuildBaudCode(s.DLL, s.N, s.M, s.SCR),
               "the texts carry the code word of the registers");

    std::string bits;
    for (const std::string& field : texts.fields) bits += field;
    FUZZ_CHECK(bits == ToBinaryDigits(texts.code, 32), "the six fields spell the code word");

    const std::string hex = Hex8(texts.code);
    FUZZ_CHECK(texts.windowCaption.size() > hex.size() &&
                   texts.windowCaption.compare(texts.windowCaption.size() - hex.size(), hex.size(),
                                               hex) == 0,
               "the window caption ends in the code word");
    FUZZ_CHECK(texts.windowCaption.compare(0, row.prefix.size(), row.prefix) == 0,
               "the window caption starts with the row's prefix");

    const std::uint32_t divider = ComputeDivider(s);
    FUZZ_CHECK(texts.truncatedRate == Trunc(Rate48(divider)),
               "the plain rate asked for is the truncated rate");

    const std::string rebuilt = RateRow(s, separator);
    const std::optional<ParsedRow> again = ParseRateRow(rebuilt);
    FUZZ_CHECK(again.has_value(), "a rebuilt row parses");
    FUZZ_CHECK(again->setting == s, "a rebuilt row parses back to the same setting");
    FUZZ_CHECK(again->prefix == RateText(divider) + "=", "a rebuilt row starts with its rate");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ravok;
    std::optional<ParsedRow> row;
    try {
        row = ParseRateRow(fuzz::AsText(data, size));
    } catch (const ConversionError&) {
        return 0;
    } catch (const RangeError&) {
        return 0;
    }
    if (!row) return 0;

    const DivisorSetting& s = row->setting;
    FUZZ_CHECK(s.N <= 7 && s.M <= 2 && s.SCR <= 15, "parsed registers are in range");
    if (s.DLL == 0) {
        bool refused = false;
        try {
            DescribeSelection(*row, '.');
        } catch (const DivisionByZeroError&) {
            refused = true;
        }
        FUZZ_CHECK(refused, "DLL 0 is refused as a division by zero");
        return 0;
    }
    CheckTexts(*row, '.');
    CheckTexts(*row, ',');
    return 0;
}
