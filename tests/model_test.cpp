/*
 * Checks the number formatting, the baud rate table, the code word, typed quantities, the rate
 * search and the UART divisor rules against literal cases and against slow but plain reference
 * code. One register setting is followed through several forms: written as a table row, parsed
 * back, packed into a 32-bit code word, decoded again and described as caption text. The lists and
 * the search are held to ReferenceRows and BruteForceFind, which build everything and then sort
 * it. Tests share no mutable state, as each makes its own lists. ASSERT guards a step where a
 * later line would index or dereference the checked value, and EXPECT lets a case loop go on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/BaudCode.h"
#include "model/NumberFormat.h"
#include "model/Quantity.h"
#include "model/RateSearch.h"
#include "model/RateTable.h"
#include "model/UartDivisors.h"
#include "util/Errors.h"
#include "util/TextHelpers.h"

using namespace ravok;

namespace {

// ---------------------------------------------------------------- numbers

struct FixedCase {
    // Neither lowest terms nor a positive denominator is required: {5, -2} has to come out as
    // -2.5.
    Ratio x;
    int decimals;
    char separator;
    std::string expected;
};

TEST(model_test, FixedRoundsTheExactQuotientHalfAwayFromZero) {
    // 48828125 / 10000 is exactly 4882.8125, so at three decimals the dropped 5 is a true half and
    // lifts the last digit to 3. The case with 4600 * 1000000000 over 14745600 is a bit time in
    // nanoseconds: divider 4600 is 92 * 50, and RowTexts expects the same 311957.465 in its last
    // row.
    const std::vector<FixedCase> cases = {
        {{48828125, 10000}, 3, '.', "4882.813"},    // exact half of the bit time table
        {{146484375, 10000}, 3, ',', "14648,438"},  // exact half, comma locale
        {{46875, 2}, 0, '.', "23438"},              // 23437.5
        {{1, 2}, 0, '.', "1"},
        {{4999, 10000}, 0, '.', "0"},
        {{-5, 2}, 0, '.', "-3"},
        {{-4, 10000}, 3, '.', "0.000"},  // no negative zero
        {{1, 3}, 3, ',', "0,333"},
        {{2, 3}, 0, '.', "1"},
        {{0, 7}, 3, '.', "0.000"},
        {{5, -2}, 1, '.', "-2.5"},
        {{14745600, 5}, 0, '.', "2949120"},
        {{std::int64_t{4600} * 1000000000, 14745600}, 3, '.', "311957.465"},
        {{INT64_MAX, 1}, 2, '.', "9223372036854775807.00"},  // needs the wide path
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fixed(c.x, c.decimals, c.separator), c.expected)
            << c.x.num << "/" << c.x.den << " d=" << c.decimals;
    }
}

// Errors and drifts are doubles that stand for exact quotients: written
// with the rounding Fixed makes, never as "-0", and never through the C
// locale (the programs set the user's, whose decimal point may be ",").
TEST(model_test, FormatRealRoundsAsFixedWithoutANegativeZero) {
    struct Case {
        double value;
        int decimals;
        char separator;
        bool showPlus;
        std::string expected;
    };
    // 0.25 and 4882.8125 are exact in binary, so they are real ties and show which way a half
    // goes. With showPlus a positive figure gets a plus, but 0.0 and -0.0 come out with no sign at
    // all.
    const std::vector<Case> cases = {
        {-124.7014, 1, '.', false, "-124.7"},
        {-0.00001, 4, '.', false, "0.0000"},  // rounds to zero: no sign
        {-0.0499, 1, ',', false, "0,0"},
        {-0.0, 1, '.', true, "0.0"},
        {0.0, 4, '.', true, "0.0000"},
        {1602.5641, 1, '.', true, "+1602.6"},
        {-0.0012, 4, ',', true, "-0,0012"},
        {0.25, 1, '.', false, "0.3"},  // a half away from zero, as Fixed rounds
        {-0.25, 1, '.', false, "-0.3"},
        {4882.8125, 3, '.', false, "4882.813"},
        {-916666.6667, 1, '.', false, "-916666.7"},
        {7.0, 0, '.', true, "+7"},
        // Past the guard digits' range: the double as it stands.
        {4294967295e6, 1, ',', false, "4294967295000000,0"},
        {-0x1p70, 0, '.', false, "-1180591620717411303424"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatReal(c.value, c.decimals, c.separator, c.showPlus), c.expected)
            << c.value << " d=" << c.decimals;
    }
}

// Measured figures (a rate from arrival times, a time) are written as the
// double stands: to the nearest, a tie to even, never "-0", "-" when not
// finite; and in scientific notation for a bit error rate.
TEST(model_test, MeasuredFiguresRoundAsTheDoubleStands) {
    struct Case {
        double value;
        int decimals;
        char separator;
        bool showPlus;
        std::string expected;
    };
    // The two whole-number ties go opposite ways, 7812.5 down to 7812 and 23437.5 up to 23438,
    // which tells half-to-even apart from both half-up and half-down.
    const std::vector<Case> cases = {
        {842080.4, 0, '.', false, "842080"},
        {7812.5, 0, '.', false, "7812"},  // a tie to even, where Exact says 7813
        {23437.5, 0, '.', false, "23438"},
        {1.25, 1, ',', false, "1,2"},
        {0.25, 1, '.', false, "0.2"},
        {-0.3, 0, '.', false, "0"},  // no "-0"
        {-0.04, 1, '.', false, "0.0"},
        {-30.4, 0, '.', false, "-30"},
        {12.34, 1, '.', true, "+12.3"},
        {std::numeric_limits<double>::infinity(), 0, '.', false, "-"},
        {std::numeric_limits<double>::quiet_NaN(), 1, '.', false, "-"},
    };
    for (const auto& c : cases) {
        // Nearest has to be asked for. The test above leaves the argument out and gets halves
        // rounded away from zero, so 0.25 gives 0.3 there and 0.2 here.
        EXPECT_EQ(FormatReal(c.value, c.decimals, c.separator, c.showPlus, Rounding::Nearest),
                  c.expected)
            << c.value << " d=" << c.decimals;
    }
    // The second argument counts significant digits, not decimals: 2 gives 2.5e-06 and 3 gives
    // 1,23e-04. The exponent has a sign and two digits in these cases, for zero too.
    EXPECT_EQ(FormatScientific(3.0 / 1178947, 2, '.'), "2.5e-06");
    EXPECT_EQ(FormatScientific(0.000123456, 3, ','), "1,23e-04");
    EXPECT_EQ(FormatScientific(0, 2, '.'), "0.0e+00");
    EXPECT_EQ(FormatScientific(std::numeric_limits<double>::infinity(), 2, '.'), "-");
}

TEST(model_test, GeneralWritesTheExactDecimal) {
    struct Case {
        std::int64_t mantissa;
        int scale;
        char separator;
        std::string expected;
    };
    // The value is mantissa / 10^scale with trailing zeros dropped, so 9600000 at scale 6 is 9.6,
    // and 1000000 is a bare 1 without a separator. A negative scale multiplies: 12 at scale -2 is
    // 1200.
    const std::vector<Case> cases = {
        {842105, 6, '.', "0.842105"}, {9600000, 6, '.', "9.6"},       {11364, 6, '.', "0.011364"},
        {11364, 6, ',', "0,011364"},  {1000000, 6, '.', "1"},         {0, 6, '.', "0"},
        {-5, 1, '.', "-0.5"},         {4210525, 7, '.', "0.4210525"}, {12, -2, '.', "1200"},
        {10435, 0, '.', "10435"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(General(c.mantissa, c.scale, c.separator), c.expected) << c.mantissa;
    }
}

// Round differs from Fixed on a half: 22.5 goes to 22 and -2.5 to -2, where Fixed takes -2.5 to
// -3. Captions and the displayed rate must not swap one for the other.
TEST(model_test, RoundHalvesToEvenAndTruncTowardZero) {
    EXPECT_EQ(Round({46875, 2}), 23438);  // 23437.5
    EXPECT_EQ(Round({45, 2}), 22);        // 22.5
    EXPECT_EQ(Round({-7, 2}), -4);
    EXPECT_EQ(Round({-5, 2}), -2);
    // 48000000 / 72 is 666666.67, so the two functions differ by one.
    // CaptionsRoundWhileTheTestRateTruncates relies on this same pair.
    EXPECT_EQ(Round({48000000, 72}), 666667);
    EXPECT_EQ(Trunc({48000000, 72}), 666666);
    EXPECT_EQ(Trunc({-7, 2}), -3);
    // The hexadecimal text is padded with zeros to eight digits, so a small value such as 842105
    // is as wide as a full code word.
    EXPECT_EQ(Hex8(842105), "000CD979");
    EXPECT_EQ(Hex8(0x71000304), "71000304");
    EXPECT_EQ(Hex8(0), "00000000");
    EXPECT_EQ(Hex8(0xFFFFFFFF), "FFFFFFFF");
}

// ---------------------------------------------------------------- rate table

struct RowCase {
    DivisorSetting setting;  // DLL, N, M, SCR
    char separator;
    std::string expected;
};

TEST(model_test, RowTexts) {
    // After the rate come the prescaler, N, M, SCR, DLL, the rate from the 14745600 Hz clock and
    // the bit time of that rate. In these rows the prescaler is 16 - SCR + N for M 0 and four
    // times that for M 2: 16 - 1 + 4 = 19, and 4 * (16 + 2) = 72. Prescaler 19 times DLL 3 is
    // divider 57, and 48000000 / 57 gives 842105 while 14745600 / 57 gives 258695.
    const std::vector<RowCase> cases = {
        {{3, 4, 0, 1}, '.', "  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)"},
        {{1, 2, 2, 0}, '.', "  666667= /72\t2\t2\t0\t1\t204800\t  (4882.813ns)"},
        {{3, 2, 2, 0}, '.', "  222222= /72\t2\t2\t0\t3\t68267\t  (14648.438ns)"},
        {{3, 2, 2, 0}, ',', "  222222= /72\t2\t2\t0\t3\t68267\t  (14648,438ns)"},
        {{1, 0, 0, 11}, '.', " 9600000= /5\t0\t0\t11\t1\t2949120\t  (339.084ns)"},
        {{50, 7, 2, 0}, '.', "   10435= /92\t7\t2\t0\t50\t3206\t  (311957.465ns)"},
    };
    for (const auto& c : cases) EXPECT_EQ(RateRow(c.setting, c.separator), c.expected);
    // The argument is the whole divider, prescaler times DLL. The text is padded on the left to
    // eight characters, the form the filter is compared with and the width by which the rates are
    // cut from rows below.
    EXPECT_EQ(RateText(2048), "   23438");  // 23437.5 rounds up
    // DLL 0 makes the whole divider 0, so there is no rate to write.
    EXPECT_THROW(RateRow({0, 0, 0, 0}, '.'), DivisionByZeroError);
}

// Every table row built one by one, then sorted by a plain case-insensitive sort.
std::vector<std::string> ReferenceRows(char separator) {
    std::vector<std::string> rows;
    // The bounds are inclusive: DLL 1 to 50, N 0 to 7, M 0 to 2 and SCR 0 to 11 give 50 * 8 * 3 *
    // 12 = 14400 rows. With the header that is the 14401 expected below.
    for (int dll = kTableMinDLL; dll <= kTableMaxDLL; ++dll)
        for (int n = 0; n <= kTableMaxN; ++n)
            for (int m = 0; m <= kTableMaxM; ++m)
                for (int scr = 0; scr <= kTableMaxSCR; ++scr)
                    rows.push_back(
                        RateRow({static_cast<std::uint8_t>(dll), static_cast<std::uint8_t>(n),
                                 static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(scr)},
                                separator));
    // Sorting by text also sorts by rate, since the rates are padded to one width and a space
    // comes before the digits. Rows of equal rate are then ordered by the text that follows,
    // starting with the prescaler as text, not as a number.
    std::sort(rows.begin(), rows.end(),
              [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
    return rows;
}

// The parameter is the decimal separator. It goes both to FillBaudLists and to the reference rows,
// so the two sides differ only in how they build and order the list.
class UnfilteredFill : public testing::TestWithParam<char> {};

TEST_P(UnfilteredFill, MatchesAPlainSortOfEveryRow) {
    PlainBaudLists lists;
    FillBaudLists("", lists, GetParam());

    std::vector<std::string> expected = ReferenceRows(GetParam());
    // The header goes in after the sort because its place is fixed at index 0 and does not follow
    // from its text.
    expected.insert(expected.begin(), std::string(kHeaderRow));
    EXPECT_EQ(lists.settings.ToStrings(), expected);

    // The expected rate list is derived from the sorted rows: the first eight characters are the
    // rate, and equal rates stand next to each other, so comparing with the last one kept is
    // enough to drop duplicates.
    std::vector<std::string> rates;
    for (const std::string& row : expected) {
        if (row == kHeaderRow) continue;
        std::string rate = row.substr(0, 8);
        if (rates.empty() || rates.back() != rate) rates.push_back(rate);
    }
    EXPECT_EQ(lists.rates.ToStrings(), rates);
    // The count has to hold before rates[852] is read. The 14400 settings make only 853 different
    // rates, because many settings share a divider.
    ASSERT_EQ(lists.rates.size(), 853u);
    EXPECT_EQ(lists.settings.size(), 14401u);
    // The ends follow from the extreme dividers: 92 * 50 = 4600 gives 48000000 / 4600 = 10434.8,
    // shown as 10435, and 5 * 1 gives 9600000.
    EXPECT_EQ(lists.rates[0], "   10435");
    EXPECT_EQ(lists.rates[852], " 9600000");
}

// The setting a row holds is the one it shows: written again it gives the
// row byte for byte, so a setting taken from the wrong slot shows.
TEST_P(UnfilteredFill, EachRowsSettingWritesThatRow) {
    PlainBaudLists lists;
    FillBaudLists("", lists, GetParam());
    EXPECT_EQ(lists.settings.Setting(0), std::nullopt);  // the header
    // Stops after five mismatches, since one shifted slot would otherwise report nearly every one
    // of the 14400 rows. Counting starts at row 1, past the header, which has no setting.
    int mismatches = 0;
    for (std::size_t i = 1; i < lists.settings.size() && mismatches < 5; ++i) {
        const std::optional<DivisorSetting> setting = lists.settings.Setting(i);
        if (!setting || RateRow(*setting, GetParam()) != lists.settings[i]) {
            ADD_FAILURE() << "row " << i << ": " << lists.settings[i];
            ++mismatches;
        }
    }
    // Filling the same lists again with a filter moves the rows to new indices, and the settings
    // have to move with them. Index 2 is now the second of five rows, the one with N 4 and SCR 1.
    FillBaudLists("  842105", lists, GetParam());
    ASSERT_EQ(lists.settings.size(), 6u);
    EXPECT_EQ(lists.settings.Setting(2), (DivisorSetting{3, 4, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(model_test, UnfilteredFill, testing::Values('.', ','));

TEST(model_test, FilterSelectsOneRateExactly) {
    PlainBaudLists lists;
    FillBaudLists("", lists, '.');
    // Kept for comparison: a filtered fill may change the settings list but has to leave the rate
    // list as it was.
    const TextList ratesBefore = lists.rates;

    FillBaudLists("  842105", lists, '.');
    // The divider 57 can be made in the table only as 19 * 3. N adds one to the prescaler and SCR
    // takes one away, so N 3 with SCR 0 up to N 7 with SCR 4 all give 19.
    const std::vector<std::string> expected = {
        std::string(kHeaderRow),
        "  842105= /19\t3\t0\t0\t3\t258695\t  (3865.560ns)",
        "  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)",
        "  842105= /19\t5\t0\t2\t3\t258695\t  (3865.560ns)",
        "  842105= /19\t6\t0\t3\t3\t258695\t  (3865.560ns)",
        "  842105= /19\t7\t0\t4\t3\t258695\t  (3865.560ns)",
    };
    EXPECT_EQ(lists.settings.ToStrings(), expected);
    EXPECT_EQ(lists.rates, ratesBefore);

    // The filter has to equal the padded eight-character rate. Missing padding, a trailing space
    // or a rate one off matches nothing, and what remains is the header alone, not an empty list
    // and not the full table.
    for (const std::string filter : {"842105", "  842105 ", "  842106", "x", " 9600000 "}) {
        FillBaudLists(filter, lists, '.');
        EXPECT_EQ(lists.settings.ToStrings(), std::vector<std::string>{std::string(kHeaderRow)})
            << "'" << filter << "'";
    }
    FillBaudLists(" 9600000", lists, '.');
    // Two entries are the header and one row. The highest and the lowest rate each have a single
    // setting, as 5 and 4600 can be made in just one way within the table's ranges.
    EXPECT_EQ(lists.settings.size(), 2u);
    FillBaudLists("   10435", lists, '.');
    EXPECT_EQ(lists.settings.size(), 2u);
    EXPECT_EQ(lists.rates, ratesBefore);
}

// Counts how often the rate list is replaced: it must only ever grow.
class CountingLists : public PlainBaudLists {
  public:
    // Counts the call and then hands the list on to the base class, so the fill sees lists that
    // behave as usual.
    void SetRates(TextList list) override {
        ++rateUpdates;
        PlainBaudLists::SetRates(std::move(list));
    }
    int rateUpdates = 0;
};

TEST(model_test, RateListOnlyGrows) {
    CountingLists lists;
    // Two of these texts are table rates and must not be added twice; the third is not a rate and
    // must survive. The result is 853 + 1 = 854 entries.
    lists.rates = TextList{"   10435", "  842105", "zz not a rate"};
    FillBaudLists("", lists, '.');
    // The missing rates arrive in one replacement of the whole list, not one call per rate.
    EXPECT_EQ(lists.rateUpdates, 1);
    ASSERT_EQ(lists.rates.size(), 854u);
    // The foreign text ends up last because letters sort after spaces and digits, so it is merged
    // in order and not simply left where it stood.
    EXPECT_EQ(lists.rates[853], "zz not a rate");
    EXPECT_TRUE(std::is_sorted(lists.rates.begin(), lists.rates.end(),
                               [](auto a, auto b) { return CompareText(a, b) < 0; }));

    FillBaudLists("", lists, '.');  // holds every rate already
    // With nothing to add, the list is not replaced at all; an equal list set again would raise
    // the count to 2.
    EXPECT_EQ(lists.rateUpdates, 1);
    EXPECT_EQ(lists.rates.size(), 854u);
}

// ---------------------------------------------------------------- rows read back

TEST(model_test, ParseRateRowReadsTheRegisters) {
    struct Case {
        std::string row;
        DivisorSetting setting;
        std::string prefix;
    };
    // After the first "=" the fields are split at tabs. The "/19" field is passed over, and then
    // come N, M, SCR and DLL, whereas the expected setting is written as DLL, N, M, SCR. SCR keeps
    // its low four bits, so 17 becomes 1 and -1 becomes 15. Columns after DLL may be absent.
    const std::vector<Case> cases = {
        {"  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)", {3, 4, 0, 1}, "  842105="},
        {"   10435= /92\t7\t2\t0\t50\t3206\t  (311957.465ns)", {50, 7, 2, 0}, "   10435="},
        {"x= /1\t\"7\"\t$2\t 0x1\t255", {255, 7, 2, 1}, "x="},  // quoted and hex fields
        {" /1\t1\t1\t17\t3", {3, 1, 1, 1}, ""},                 // no "=": whole row; SCR 17 -> 1
        {"a=b=c\t0\t0\t-1\t0", {0, 0, 0, 15}, "a="},            // first "=" only; DLL 0 parses
    };
    for (const auto& c : cases) {
        const auto parsed = ParseRateRow(c.row);
        ASSERT_TRUE(parsed.has_value()) << c.row;
        EXPECT_EQ(parsed->setting, c.setting) << c.row;
        EXPECT_EQ(parsed->prefix, c.prefix) << c.row;
    }
}

// Three outcomes are kept apart: too few fields give an empty result, a field that is not an
// integer throws ConversionError, and an integer outside its register's range throws RangeError.
TEST(model_test, ParseRateRowFailures) {
    // Fewer than five fields after the "=": no result, no error.
    for (const std::string row : {"", "=", "  842105= /19\t4\t0\t1", "abc"}) {
        EXPECT_FALSE(ParseRateRow(row).has_value()) << row;
    }
    struct Case {
        std::string row;
        std::string message;
    };
    // The header row has enough columns to pass the field count, so it fails at its first number,
    // where the column title N stands. An empty field is a conversion error as well and is not
    // read as 0.
    const std::vector<Case> conversions = {
        {std::string(kHeaderRow), "'N' is not a valid integer value"},
        {"r= /1\t4\t0\tx\t3", "'x' is not a valid integer value"},
        {"r= /1\t4\t0\t1\t3.0", "'3.0' is not a valid integer value"},
        {"r= /1\t\t0\t1\t3", "'' is not a valid integer value"},
    };
    for (const auto& c : conversions) {
        // Caught by hand and not with EXPECT_THROW because the message is compared too; reaching
        // ADD_FAILURE means that nothing was thrown.
        try {
            ParseRateRow(c.row);
            ADD_FAILURE() << c.row;
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // N may be 0 to 7, M 3 is too large, and DLL may be 0 to 255, wider than the table's 1 to 50.
    // The last row opens a quote and does not close it, which counts as a RangeError and not as a
    // row with too few fields.
    for (const std::string row : {"r= /1\t8\t0\t1\t3", "r= /1\t-1\t0\t1\t3", "r= /1\t4\t3\t1\t3",
                                  "r= /1\t4\t0\t1\t256", "r= /1\t4\t0\t1\t-1", "r= /1\t\"4\t0"}) {
        EXPECT_THROW(ParseRateRow(row), RangeError) << row;
    }
    try {
        ParseRateRow("r= /1\t9\t0\t1\t3");
    } catch (const RangeError& e) {
        EXPECT_STREQ(e.what(), "N value '9' is out of range (0 to 7)");
    }
}

// ---------------------------------------------------------------- code word

TEST(model_test, BuildBaudCode) {
    struct Case {
        unsigned dll, n, m, scr;
        std::uint32_t code;
    };
    // From the top, the word holds a 0 bit, the fixed bits 111, SCR in four bits, a zero byte, DLL
    // in eight bits, M in five and N in three. For DLL 50, N 7, M 2 the low bytes are 0x32 and 2 *
    // 8 + 7 = 0x17, giving 0x70003217. The case with M 31 and SCR 15 fills its fields to the brim:
    // packing does not hold them to the table's ranges.
    const std::vector<Case> cases = {
        {3, 4, 0, 1, 0x71000304}, {3, 3, 0, 0, 0x70000303},     {50, 7, 2, 0, 0x70003217},
        {3, 7, 0, 4, 0x74000307}, {255, 7, 31, 15, 0x7F00FFFF}, {1, 0, 0, 11, 0x7B000100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildBaudCode(c.dll, c.n, c.m, c.scr), c.code) << std::hex << c.code;
    }
}

// A code word of the table decodes to its setting; one with a fixed field
// wrong, or a field outside the table's range, is no code word.
TEST(model_test, DecodeBaudCodeReadsBackWhatBuildBaudCodeMakes) {
    // Goes through the whole table, so no two settings can share a code word without one of them
    // failing to come back.
    for (const DivisorSetting& s : TableSettings()) {
        const std::uint32_t code = BuildBaudCode(s.DLL, s.N, s.M, s.SCR);
        EXPECT_EQ(DecodeBaudCode(code), std::optional<DivisorSetting>(s)) << std::hex << code;
    }
    const std::uint32_t good = 0x71000304;  // DLL 3, N 4, M 0, SCR 1
    ASSERT_TRUE(DecodeBaudCode(good));
    // Apart from the plain rate, each value is the good word with one field changed, so a refusal
    // can be put down to that field. Fields that are already zero in the good word, DLH and M, are
    // set with a plain OR; the others are cleared first. N has no case, because its three bits
    // hold just 0 to 7.
    const struct {
        const char* what;
        std::uint32_t value;
    } refused[] = {
        {"bit 31 set", good | 0x80000000u},
        {"USR 011", (good & ~0x70000000u) | 0x30000000u},
        {"DLH not 0", good | 0x00010000u},
        {"DLL 0", good & ~0x0000FF00u},
        {"DLL 51", (good & ~0x0000FF00u) | (51u << 8)},
        {"M 3", good | (3u << 3)},
        {"SCR 12", (good & ~0x0F000000u) | (12u << 24)},
        {"a plain rate", 842105},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(DecodeBaudCode(c.value), std::nullopt) << c.what << std::hex << " " << c.value;
    }
}

// The exact rate a code word's registers make from 48 MHz; whatever is no
// code word of the table makes none.
TEST(model_test, RegisterRateIsTheCodeWordsExactRate) {
    const struct {
        std::uint32_t value;
        std::int64_t divider;  // 0: no register rate
    } cases[] = {
        {0x71000304, 57},  // DLL 3, N 4, SCR 1
        {0x70000303, 57},  // DLL 3, N 3, SCR 0: the same divider
        {0x7B01FF12, 0},   // DLH 1, DLL 255: outside the table
        {115200, 0},       // a plain rate
        {0x70000000, 0},   // DLL 0
        {0xF1000304, 0},   // bit 31
        {0x7FFFFFFF, 0},
    };
    for (const auto& c : cases) {
        const std::optional<Ratio> rate = RegisterRate(c.value);
        ASSERT_EQ(rate.has_value(), c.divider != 0) << std::hex << c.value;
        if (rate) {
            // Compares num / den with 48000000 / divider by cross multiplication. This stays exact
            // and accepts the ratio whether or not it is in lowest terms.
            EXPECT_EQ(rate->num * c.divider, 48'000'000 * rate->den) << std::hex << c.value;
        }
    }
}

// The second argument picks the style, 0 for bare digits and 1 for labels, and changes only the
// spaced text. The six fields are the same either way, and the first joins bit 31 to the three USR
// bits as 0111.
TEST(model_test, ShowBaudCodeInBothStyles) {
    const BaudCodeView plain = ShowBaudCode(0x71000304, 0);
    const BaudCodeView labelled = ShowBaudCode(0x71000304, 1);
    EXPECT_EQ(plain.spaced, "0 111 0001 00000000 00000011 00000 100");
    EXPECT_EQ(labelled.spaced, "0 USR:111 SCR:0001 DLH:00000000 DLL:00000011 M:00000 N:100");
    const std::array<std::string, 6> fields = {"0111",     "0001",  "00000000",
                                               "00000011", "00000", "100"};
    EXPECT_EQ(plain.fields, fields);
    EXPECT_EQ(labelled.fields, fields);
    // Showing a word does not check it: bit 31, SCR 15 and a non-zero DLH, which DecodeBaudCode
    // refuses, are displayed as they are.
    EXPECT_EQ(ShowBaudCode(0xFFFFFFFF, 1).spaced,
              "1 USR:111 SCR:1111 DLH:11111111 DLL:11111111 M:11111 N:111");
}

TEST(model_test, DescribeSelectionOfThe842105Row) {
    const auto parsed = ParseRateRow("  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)");
    ASSERT_TRUE(parsed);
    // The summary starts with the row's own prefix, "=" included, which is why it reads
    // "842105=N=4". The other figures come from the registers: 14745600 / 57 gives 258695, and the
    // square wave is half the exact rate, 48000000 / 114 = 421052.6, shown as 421053.
    const SelectionTexts t = DescribeSelection(*parsed, '.');
    EXPECT_EQ(t.code, 0x71000304u);
    EXPECT_EQ(t.truncatedRate, 842105);
    EXPECT_EQ(t.summary, "  842105=N=4\tM=0\tSCR=1\tDLL=3\t258695");
    EXPECT_EQ(t.windowCaption, "  842105=N=4\tM=0\tSCR=1\tDLL=3\t258695 --> 71000304");
    EXPECT_EQ(t.codePanel,
              "Attempting to set Baud 842105\r\n"
              "0x71000304=01110001000000000000001100000100\r\n"
              "0 111 0001 00000000 00000011 00000 100\r\n"
              "0 USR:111 SCR:0001 DLH:00000000 DLL:00000011 M:00000 N:100\r\n");
    EXPECT_EQ(t.rateCaption, "0.842105\r\nMegabaud\r\n421053 Hz square wave");
    // Index 3 is the DLL field, after the four leading bits, SCR and DLH.
    EXPECT_EQ(t.fields[3], "00000011");
}

TEST(model_test, CaptionsRoundWhileTheTestRateTruncates) {
    struct Case {
        std::string row;
        char separator;
        std::string captionStart;
        std::int64_t truncated;
    };
    // Divider 88 * 48 = 4224 gives 11363.6 baud, so the caption shows 0,011364 while the truncated
    // rate is 11363. These rows end after DLL, which shows that the description is worked out from
    // the registers and not copied from the later columns.
    const std::vector<Case> cases = {
        {"  666667= /72\t2\t2\t0\t1", '.', "0.666667\r\nMegabaud\r\n333333 Hz", 666666},
        {" 9600000= /5\t0\t0\t11\t1", '.', "9.6\r\nMegabaud\r\n4800000 Hz", 9600000},
        {"   11364= /88\t6\t2\t0\t48", ',', "0,011364\r\nMegabaud\r\n", 11363},
        {"   23438= /64\t0\t2\t0\t32", '.', "0.023438\r\nMegabaud\r\n11719 Hz", 23437},
    };
    for (const auto& c : cases) {
        const SelectionTexts t = DescribeSelection(*ParseRateRow(c.row), c.separator);
        // Only the start of the caption is compared, cut to the expected length, so a case may
        // stop before the square wave line.
        EXPECT_EQ(t.rateCaption.substr(0, c.captionStart.size()), c.captionStart) << c.row;
        EXPECT_EQ(t.truncatedRate, c.truncated) << c.row;
        const std::string panelStart = "Attempting to set Baud " + Decimal(c.truncated) + "\r\n";
        EXPECT_EQ(t.codePanel.substr(0, panelStart.size()), panelStart) << c.row;
    }
}

TEST(model_test, DllZeroIsADivisionByZero) {
    // The row itself parses, as DLL 0 is within the register's range. The error comes only when a
    // rate is worked out from it.
    const auto parsed = ParseRateRow("  842105= /19\t4\t0\t1\t0");
    ASSERT_TRUE(parsed);
    EXPECT_THROW(DescribeSelection(*parsed, '.'), DivisionByZeroError);
}

// ---------------------------------------------------------------- typed quantities

TEST(model_test, ParseQuantityIsExactOrSaysWhatIsWrong) {
    using enum QuantityError;
    // The three syntaxes differ in two switches. As the cases show, the default takes the suffixes
    // k, K and M and only "." as the decimal point; kWindow takes "," too, and kPlain has no
    // suffix.
    constexpr QuantitySyntax kCli{};
    constexpr QuantitySyntax kWindow{.allowSuffix = true, .commaIsPoint = true};
    constexpr QuantitySyntax kPlain{.allowSuffix = false, .commaIsPoint = false};
    struct Case {
        std::string text;
        QuantitySyntax syntax;
        QuantityError error;
        Ratio value;  // with no error
    };
    // At most 15 significant digits are taken, and leading zeros do not count, also after the
    // point. Being within that limit is not enough: 999999999999999M would be about 10^21, and 25
    // decimals need a denominator of 10^25, both past 64 bits. A minus before a well-formed number
    // is reported as Negative, but before anything faulty the text is no number at all.
    const std::vector<Case> cases = {
        {"921600", kCli, None, {921600, 1}},
        {"921.6k", kCli, None, {921600, 1}},
        {"921.6K", kCli, None, {921600, 1}},
        {"1M", kCli, None, {1000000, 1}},
        {"3.6864M", kCli, None, {3686400, 1}},
        {"14.7456M", kCli, None, {14745600, 1}},
        {"23437.5", kCli, None, {46875, 2}},  // lowest terms
        {"0.5", kPlain, None, {1, 2}},
        {"000921600", kCli, None, {921600, 1}},
        {"0", kCli, None, {0, 1}},
        {"921,6k", kWindow, None, {921600, 1}},
        {"3,6864M", kWindow, None, {3686400, 1}},
        {"3.6864M", kWindow, None, {3686400, 1}},
        {"921,6k", kCli, NotANumber, {}},  // the command line takes "." only
        {"1,5,5M", kWindow, NotANumber, {}},
        {"1.5,5M", kWindow, NotANumber, {}},
        {"1k", kPlain, NotANumber, {}},
        {"1m", kCli, NotANumber, {}},
        {"abc", kWindow, NotANumber, {}},
        {"", kWindow, NotANumber, {}},
        {"k", kWindow, NotANumber, {}},
        {".5", kWindow, NotANumber, {}},
        {"5.", kWindow, NotANumber, {}},
        {" 5", kWindow, NotANumber, {}},
        {"+5", kWindow, NotANumber, {}},
        {"-5", kWindow, Negative, {}},
        {"-1,5M", kWindow, Negative, {}},
        {"-x", kWindow, NotANumber, {}},
        {"--5", kWindow, NotANumber, {}},
        {"-1.0000000000000001", kCli, NotANumber, {}},  // a sign and a fault: no number
        {"1234567890123456", kCli, TooManyDigits, {}},
        {"0.0000000000000000001234567890123456", kCli, TooManyDigits, {}},
        {"1234567890123456x", kCli, TooManyDigits, {}},  // the first fault decides
        {"1x234567890123456", kCli, NotANumber, {}},
        {"123456789012345", kCli, None, {123456789012345, 1}},
        {"999999999999999M", kCli, OutOfRange, {}},
        {"0.0000000000000000000000001", kCli, OutOfRange, {}},
    };
    for (const Case& c : cases) {
        const ParsedQuantity parsed = ParseQuantity(c.text, c.syntax);
        EXPECT_EQ(parsed.error, c.error) << "'" << c.text << "'";
        if (c.error == None && parsed.error == None) {
            // Numerator and denominator are compared separately, so an equal value in other terms
            // would fail: 23437.5 must be 46875 / 2 and not 234375 / 10.
            EXPECT_EQ(std::tie(parsed.value.num, parsed.value.den),
                      std::tie(c.value.num, c.value.den))
                << "'" << c.text << "'";
        }
    }
}

// ---------------------------------------------------------------- rate search

// FindSettings as its contract reads: every combination of every clock
// measured and filtered, then one stable sort by the documented order.
std::vector<RateMatch> BruteForceFind(Ratio target, std::span<const std::int64_t> clocks,
                                      double bound) {
    // The index of the clock is kept beside the match because a tie between clocks goes to the one
    // the caller listed first, whatever its frequency.
    struct Entry {
        RateMatch match;
        std::size_t clockIndex;
    };
    std::vector<Entry> entries;
    for (std::size_t c = 0; c < clocks.size(); ++c) {
        for (const DivisorSetting& s : TableSettings()) {
            const std::uint32_t divider = ComputeDivider(s);
            // The relative error (clock / divider - target) / target is brought over one
            // denominator, so the subtraction is exact and rounding enters only at the end. For
            // 48000000 / 52 against 921600 it is (48000000 - 47923200) / 47923200, about 0.0016.
            const __int128 rateNum = __int128{clocks[c]} * target.den;
            const __int128 targetNum = __int128{target.num} * divider;
            const double error =
                static_cast<double>(rateNum - targetNum) / static_cast<double>(targetNum);
            // Written as a negated <=, so an error equal to the bound stays in, and an error that
            // is not a number would be dropped.
            if (!(std::fabs(error) <= bound)) continue;
            entries.push_back(
                {{clocks[c], s, ComputePrescaler(s.SCR, s.N, s.M), divider,
                  Ratio{clocks[c], divider}, error, BuildBaudCode(s.DLL, s.N, s.M, s.SCR)},
                 c});
        }
    }
    // The sort keys are the size of the error, the place of the clock, the lower rate and last the
    // code word. FindSettings has to give exactly this order, since the results are compared
    // position by position.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const auto key = [](const Entry& e) {
            return std::make_tuple(std::fabs(e.match.relativeError), e.clockIndex);
        };
        if (key(a) != key(b)) return key(a) < key(b);
        // The lower rate first: clock_a / divider_a < clock_b / divider_b.
        const __int128 x = __int128{a.match.clock} * b.match.divider;
        const __int128 y = __int128{b.match.clock} * a.match.divider;
        if (x != y) return x < y;
        // Reached when the rates are equal, as for settings that share a divider: 0x70000303 comes
        // before 0x71000304, both of divider 57.
        return a.match.code < b.match.code;
    });
    std::vector<RateMatch> matches;
    for (const Entry& e : entries) matches.push_back(e.match);
    return matches;
}

// Targets around the table: its rates, the midpoints between neighbours
// (equal errors both ways), one off either side, fractions, and targets
// far below and above every rate.
std::vector<Ratio> SearchTargets() {
    std::vector<Ratio> targets = {{1, 1},
                                  {10000, 1},
                                  {46875, 2},
                                  {991520, 1},
                                  {921600, 1},
                                  {3686400, 1},
                                  {20000000, 1},
                                  {1000000000, 1},
                                  {842105, 1},
                                  {1000000, 3},
                                  {84210526315, 1000000}};
    const std::span<const std::uint32_t> dividers = DistinctDividers();
    // Takes every 131st pair of neighbours. With 853 dividers that is 7 steps of 4 targets, 39
    // with the 11 above, which matters because the tests scan the whole table for each target.
    for (std::size_t i = 0; i + 1 < dividers.size(); i += 131) {
        const std::int64_t d1 = dividers[i];
        const std::int64_t d2 = dividers[i + 1];
        targets.push_back({kClock48, d1});
        // The middle of C / d1 and C / d2 is C * (d1 + d2) / (2 * d1 * d2). For 48 and 46 from 48
        // MHz that is 1021739.13, halfway between 1000000 and 1043478.26, so the tie is exact and
        // the order of equal errors gets tested.
        targets.push_back({kClock48 * (d1 + d2), 2 * d1 * d2});
        targets.push_back({kClock14 * (d1 + d2), 2 * d1 * d2});
        // This is C / d1 + 1, one baud above a rate of the table.
        targets.push_back({kClock48 + d1, d1});
    }
    return targets;
}

TEST(model_test, FindSettingsMatchesAFullScanOfTheTable) {
    // The same two clocks in both orders show that ties follow the caller's order and not the
    // frequency.
    const std::int64_t both[] = {kClock48, kClock14};
    const std::int64_t reversed[] = {kClock14, kClock48};
    const std::int64_t only14[] = {kClock14};
    // A bound of 0 lets only exact hits through, which may be none, and infinity lets the whole
    // table through.
    const double bounds[] = {0, 1e-4, 0.02, std::numeric_limits<double>::infinity()};
    for (const Ratio target : SearchTargets()) {
        for (const std::span<const std::int64_t> clocks :
             {std::span<const std::int64_t>(both), std::span<const std::int64_t>(reversed),
              std::span<const std::int64_t>(only14)}) {
            // One full scan per target: the matches within a bound are
            // those of the unbounded scan, in the same order.
            const std::vector<RateMatch> all =
                BruteForceFind(target, clocks, std::numeric_limits<double>::infinity());
            for (const double bound : bounds) {
                std::vector<RateMatch> expected;
                std::copy_if(
                    all.begin(), all.end(), std::back_inserter(expected),
                    [&](const RateMatch& m) { return std::fabs(m.relativeError) <= bound; });
                const std::vector<RateMatch> found = FindSettings(target, clocks, bound);
                ASSERT_EQ(found.size(), expected.size())
                    << target.num << "/" << target.den << " clocks " << clocks.size() << " first "
                    << clocks[0] << " bound " << bound;
                for (std::size_t i = 0; i < found.size(); ++i) {
                    // The errors are compared as doubles without a tolerance, so FindSettings has
                    // to arrive at the very same value as the scan, not just one close to it.
                    ASSERT_EQ(
                        std::tie(found[i].clock, found[i].code, found[i].relativeError),
                        std::tie(expected[i].clock, expected[i].code, expected[i].relativeError))
                        << target.num << "/" << target.den << " bound " << bound << " at " << i;
                }
            }
        }
    }
}

// The table's distinct rates in order, each reachable from its index: the
// nearest rate of a target is the first thing FindSettings ranks, and its
// combination the lowest code word of that rate.
TEST(model_test, NearestRateIsWhatFindSettingsRanksFirst) {
    // Index i names the same rate in DistinctDividers and in the unfiltered rate list, which lets
    // an index move between the two. The loop below checks that entry by entry, so reordering
    // either one alone breaks it.
    const std::span<const std::uint32_t> dividers = DistinctDividers();
    PlainBaudLists lists;
    FillBaudLists("", lists, '.');
    ASSERT_EQ(dividers.size(), lists.rates.size());
    for (std::size_t i = 0; i < dividers.size(); ++i) {
        ASSERT_EQ(RateText(dividers[i]), lists.rates[i]) << i;
    }

    for (const Ratio target : SearchTargets()) {
        for (const std::int64_t clock : {kClock48, kClock14}) {
            const std::int64_t clocks[] = {clock};
            // An infinite bound drops nothing, so there is a first match even for targets far
            // outside the table.
            const RateMatch first =
                FindSettings(target, clocks, std::numeric_limits<double>::infinity()).front();
            // NearestRate returns only an index; RateAt turns it into a full match, measuring the
            // error against the target it is given.
            const std::size_t nearest = NearestRate(target, clock);
            const RateMatch at = RateAt(nearest, target, clock);
            EXPECT_EQ(std::tie(at.divider, at.code, at.relativeError, at.clock),
                      std::tie(first.divider, first.code, first.relativeError, first.clock))
                << target.num << "/" << target.den << " from " << clock;
        }
    }
    // Below and above the table: its lowest and highest rate.
    EXPECT_EQ(NearestRate({1, 1}, kClock48), 0u);
    EXPECT_EQ(NearestRate({1'000'000'000, 1}, kClock48), dividers.size() - 1);
    // Halfway between 48M / 48 (1000000) and the next rate up, 48M / 46
    // (1043478): equal errors go to the lower rate, a little above to the upper.
    const std::size_t million = NearestRate({1'000'000, 1}, kClock48);
    // Fixes the two neighbours first: dividers fall as the rates rise, so 46 follows 48. The tie
    // cases below mean nothing if another divider lies between them.
    ASSERT_EQ(dividers[million], 48u);
    ASSERT_EQ(dividers[million + 1], 46u);
    EXPECT_EQ(RateAt(million, {1'000'000, 1}, kClock48).relativeError, 0);
    EXPECT_EQ(NearestRate({kClock48 * (48 + 46), 2 * 48 * 46}, kClock48), million);
    // One more in the numerator raises the target by 1 / 4416 baud, and that is enough to tip it
    // to the upper rate. A comparison with too little precision would still see a tie.
    EXPECT_EQ(NearestRate({kClock48 * (48 + 46) + 1, 2 * 48 * 46}, kClock48), million + 1);
    // The index is checked: one past the last rate throws and is not clamped to the highest.
    EXPECT_THROW(RateAt(dividers.size(), {1, 1}, kClock48), std::out_of_range);
}

// ---------------------------------------------------------------- what a UART really makes

// Exact equality of two quotients.
bool SameRate(Ratio a, Ratio b) { return __int128{a.num} * b.den == __int128{b.num} * a.den; }

// The serial core's rule: the nearest integer divisor of uartclk / 16, an
// exact half rounding up as DIV_ROUND_CLOSEST does; the custom divisor in
// place of 38400; the SMSC magic divisors; what the 16-bit latch cannot hold.
TEST(model_test, ASerialCoreUartRunsAtItsClockOverTheNearestDivisor) {
    // Divided by 16 this clock gives 115200, the highest rate the usual rule makes from it.
    constexpr std::uint32_t k16550 = 1'843'200;
    // The clock's braces hold the frequency, the custom divisor, the SMSC flag and the 16C950
    // flag. The divisor is 115200 / rate, rounded: 46080 gives 2.5 and so 3, and 842105 gives 0.14
    // and so no divisor. Rate 2 needs 57600, which fits in 16 bits, while rate 1 needs 115200,
    // which does not. On the 16C950, rate 450 needs 256, whose low byte is 0.
    const struct {
        const char* what;
        SerialCoreClock clock;
        std::uint32_t rate;
        std::optional<DivisorRate> made;  // none: not known
    } cases[] = {
        {"100000 on a 16550", {k16550}, 100000, DivisorRate{{k16550, 16}, 1, false}},
        {"9600 on a 16550", {k16550}, 9600, DivisorRate{{k16550, 16 * 12}, 12, false}},
        {"the rate of baud_base itself", {k16550}, 115200, DivisorRate{{k16550, 16}, 1, false}},
        {"within the driver's 1 % above baud_base",
         {k16550},
         116000,
         DivisorRate{{k16550, 16}, 1, false}},
        {"an exact half rounds up: 2.5 gives 3",
         {k16550},
         46080,
         DivisorRate{{k16550, 16 * 3}, 3, false}},
        {"the largest divisor the latch holds",
         {k16550},
         2,
         DivisorRate{{k16550, 16 * 57600}, 57600, false}},
        {"a divisor past the latch", {k16550}, 1, std::nullopt},
        {"a rate the divisor cannot reach", {k16550}, 842105, std::nullopt},
        {"a PCI UART's faster clock",
         {14'745'600},
         842105,
         DivisorRate{{14'745'600, 16}, 1, false}},
        {"the custom divisor stands in for 38400",
         {k16550, 32},
         38400,
         DivisorRate{{k16550, 16 * 32}, 32, true}},
        {"and only for 38400", {k16550, 32}, 38401, DivisorRate{{k16550, 16 * 3}, 3, false}},
        {"SMSC's magic divisor 0x8001",
         {k16550, 0, true},
         460800,
         DivisorRate{{k16550, 4}, 0x8001, false}},
        {"SMSC's magic divisor 0x8002",
         {k16550, 0, true},
         230400,
         DivisorRate{{k16550, 8}, 0x8002, false}},
        {"below them, the usual rule",
         {k16550, 0, true},
         115200,
         DivisorRate{{k16550, 16}, 1, false}},
        {"a 16C950's low byte 0: which revision is fitted decides",
         {k16550, 0, false, true},
         450,
         std::nullopt},
        {"a 16C950 otherwise",
         {k16550, 0, false, true},
         9600,
         DivisorRate{{k16550, 16 * 12}, 12, false}},
        {"no clock", {0}, 9600, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<DivisorRate> made = SerialCoreRate(c.clock, c.rate);
        ASSERT_EQ(made.has_value(), c.made.has_value()) << c.what;
        if (!made) continue;
        // The rate and the divisor are checked apart because one does not always follow from the
        // other: the magic divisor 0x8001 stands for a quarter of the clock, not for clock / (16 *
        // 0x8001).
        EXPECT_TRUE(SameRate(made->rate, c.made->rate))
            << c.what << ": " << made->rate.num << "/" << made->rate.den;
        EXPECT_EQ(made->divisor, c.made->divisor) << c.what;
        EXPECT_EQ(made->custom, c.made->custom) << c.what;
    }
    // The caller asked for 100000 and gets 115200: 115200 / 100000 is 1.152, and the nearest whole
    // divisor is 1.
    EXPECT_EQ(Round(SerialCoreRate({k16550}, 100000)->rate), 115200);
}

// ftdi_sio's rules: the divisor in eighths of the base clock rounded to the
// nearest, the AM's few fractions, the 1.5 special case, the H chips' 12 MHz
// from 1200 baud up, and what falls outside.
TEST(model_test, AnFtdiChipRunsAtItsBaseClockOverTheNearestEighth) {
    // The rate made is 8 * base / eighths, so 24000000 / eighths from 3 MHz and 96000000 / eighths
    // from 12 MHz. For 842105 from 3 MHz the quotient is just above 28.5 and rounds to 29, or 3
    // 5/8; the AM takes that down to 28. A quotient of 31, or 3 7/8, goes up to 32 on the AM. Rate
    // 100 needs a whole part of 30000, past the 16383 that 14 bits hold.
    const struct {
        const char* what;
        FtdiChipClass chip;
        std::uint32_t rate;
        std::optional<Ratio> made;  // none: the chip does not make it
        // Not compared when no rate is expected, as the loop moves on first; those cases just
        // carry 0.
        std::uint32_t eighths;
    } cases[] = {
        {"842105 on an FT232R", FtdiChipClass::BM, 842105, Ratio{24'000'000, 29}, 29},
        {"9600 on an FT232R", FtdiChipClass::BM, 9600, Ratio{9600, 1}, 2500},
        {"115200 on an FT232R", FtdiChipClass::BM, 115200, Ratio{24'000'000, 208}, 208},
        {"the base clock itself", FtdiChipClass::BM, 3'000'000, Ratio{3'000'000, 1}, 8},
        {"1.5, the one divisor between 1 and 2", FtdiChipClass::BM, 2'000'000, Ratio{2'000'000, 1},
         12},
        {"1.25 is none of the chip's", FtdiChipClass::BM, 2'500'000, std::nullopt, 0},
        {"above the base clock", FtdiChipClass::BM, 3'000'001, std::nullopt, 0},
        {"a divisor past 14 bits", FtdiChipClass::BM, 100, std::nullopt, 0},
        {"the AM's 5/8 is its 1/2", FtdiChipClass::AM, 842105, Ratio{24'000'000, 28}, 28},
        {"the AM's 7/8 rounds up", FtdiChipClass::AM, 774193, Ratio{24'000'000, 32}, 32},
        {"the AM has no 1.5", FtdiChipClass::AM, 2'000'000, std::nullopt, 0},
        {"842105 on an FT2232H", FtdiChipClass::H, 842105, Ratio{96'000'000, 114}, 114},
        {"the H chips' top rate", FtdiChipClass::H, 12'000'000, Ratio{12'000'000, 1}, 8},
        {"an H chip's 1.5", FtdiChipClass::H, 8'000'000, Ratio{8'000'000, 1}, 12},
        {"an H chip's 1.25", FtdiChipClass::H, 10'000'000, std::nullopt, 0},
        {"an H chip below 1200 divides 3 MHz", FtdiChipClass::H, 1199, Ratio{24'000'000, 20017},
         20017},
        {"above 12 Mbaud", FtdiChipClass::H, 12'000'001, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const std::optional<DivisorRate> made = FtdiRate(c.chip, c.rate);
        ASSERT_EQ(made.has_value(), c.made.has_value()) << c.what;
        if (!made) continue;
        EXPECT_TRUE(SameRate(made->rate, *c.made))
            << c.what << ": " << made->rate.num << "/" << made->rate.den;
        EXPECT_EQ(made->divisor, c.eighths) << c.what;
    }
    // What QEMU's FTDI model reports it was programmed with.
    EXPECT_EQ(Round(FtdiRate(FtdiChipClass::BM, 842105)->rate), 827586);
    // The switch of base clock includes 1200 itself. At 1199 the divisor counts from 3 MHz, which
    // is why the case above expects 20017 eighths over 24000000.
    EXPECT_EQ(FtdiBaseClock(FtdiChipClass::H, 1200), 12'000'000u);
    EXPECT_EQ(FtdiBaseClock(FtdiChipClass::H, 1199), 3'000'000u);

    // The chip class from the release number, as ftdi_sio tells it.
    const struct {
        std::uint16_t bcdDevice;
        // Needed because the release number alone does not settle the class: 0x0200 is an AM
        // without the latency timer and a BM with it. The numbers are not in order of class
        // either, as 0x0700 is an H chip and 0x1000 a BM, and an unlisted number such as 0x1700
        // gives no class.
        bool latencyTimer;
        std::optional<FtdiChipClass> chip;
    } chips[] = {
        {0x0200, false, FtdiChipClass::AM}, {0x0200, true, FtdiChipClass::BM},
        {0x0400, true, FtdiChipClass::BM},  {0x0600, true, FtdiChipClass::BM},
        {0x1000, true, FtdiChipClass::BM},  {0x0700, true, FtdiChipClass::H},
        {0x0900, true, FtdiChipClass::H},   {0x3600, true, FtdiChipClass::H},
        {0x0100, false, std::nullopt},      {0x1700, true, std::nullopt},
    };
    for (const auto& c : chips) {
        EXPECT_EQ(FtdiChipClassOf(c.bcdDevice, c.latencyTimer), c.chip) << std::hex << c.bcdDevice;
    }
}

}  // namespace
