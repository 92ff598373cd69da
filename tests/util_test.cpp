/*
 * Checks the text helpers by giving them small texts and comparing the result or the type of
 * error. The splitting cases are a parameterized suite run through Split, while most of the other
 * tests loop over tables of their own and add the failing text to the message. Malformed input is
 * tested next to good input, because callers must be able to tell a plain refusal from a thrown
 * RangeError or ConversionError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Errors.h"
#include "util/TextHelpers.h"

using namespace ravok;

namespace {

using Fields = std::vector<std::string>;

Fields Split(const std::string& text) {
    // Starts with an entry in it, so the case of the empty text, which expects no fields, passes
    // only if SplitDelimited clears what it is given.
    Fields fields{"left over"};
    SplitDelimited(text, fields, '\t');
    return fields;
}

struct SplitCase {
    std::string text;
    Fields expected;
};

class SplitDelimitedTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitDelimitedTest, GivesTheFields) {
    EXPECT_EQ(Split(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

// Empty text gives no field, but a lone tab gives two empty ones, since a delimiter opens another
// field even at the end of the text. Within quotes a tab is data and a doubled quote stands for
// one.
INSTANTIATE_TEST_SUITE_P(
    util_test, SplitDelimitedTest,
    testing::Values(SplitCase{"", {}}, SplitCase{"a", {"a"}}, SplitCase{"a\tb", {"a", "b"}},
                    SplitCase{"a\t", {"a", ""}}, SplitCase{"a\t\tb", {"a", "", "b"}},
                    SplitCase{"\t", {"", ""}}, SplitCase{"\"x\"\"y\"\tz", {"x\"y", "z"}},
                    // The character after a closing quote is skipped whatever it is.
                    SplitCase{"\"ab\"cd\te", {"ab", "d", "e"}},
                    // A quote that ends the text closes the field and is not part of a run.
                    SplitCase{"\"ab\"", {"ab"}}, SplitCase{"\"a\"\"\"", {"a\""}},
                    // Two quotes at the end: the first closes, the last is taken as its delimiter.
                    SplitCase{"\"a\"\"", {"a", ""}}, SplitCase{"\"\"", {""}},
                    SplitCase{"\"a\tb\"\tc", {"a\tb", "c"}}, SplitCase{"\"a\"\t", {"a", ""}},
                    SplitCase{"/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength",
                              {"/prescaler", "N", "M", "SCR", "D", "baud ", "bitlength"}}));

TEST(util_test, UnterminatedQuoteIsARangeErrorKeepingClosedFields) {
    // The loop variable is a std::string so that the == below compares characters, not pointers.
    // In the second text the doubled quote is data, so its field is still open at the end.
    for (const std::string text : {"\"", "\"ab\"\"c", "x\t\"abc", "\"ab"}) {
        Fields fields;
        EXPECT_THROW(SplitDelimited(text, fields, '\t'), RangeError) << text;
        if (text == "x\t\"abc") {
            EXPECT_EQ(fields, Fields{"x"});
        }
    }
}

TEST(util_test, SplitUsesTheGivenDelimiter) {
    Fields fields;
    SplitDelimited("a,b\tc,", fields, ',');
    EXPECT_EQ(fields, (Fields{"a", "b\tc", ""}));
}

// The second argument is a least width: zeros fill up to it, but longer results are not cut, so
// 0xFFFFFFFF at width 4 keeps its 32 digits.
TEST(util_test, ToBinaryDigits) {
    EXPECT_EQ(ToBinaryDigits(0x71000304, 32), "01110001000000000000001100000100");
    EXPECT_EQ(ToBinaryDigits(5, 0), "101");
    EXPECT_EQ(ToBinaryDigits(0, 0), "0");
    EXPECT_EQ(ToBinaryDigits(0, 4), "0000");
    EXPECT_EQ(ToBinaryDigits(0xFFFFFFFF, 4), std::string(32, '1'));
    EXPECT_EQ(ToBinaryDigits(0x80000000, 32), "1" + std::string(31, '0'));
}

TEST(util_test, CompareTextFoldsCaseOnly) {
    EXPECT_EQ(CompareText("abc", "ABC"), 0);
    EXPECT_LT(CompareText("a", "ab"), 0);
    EXPECT_LT(CompareText("\t", " "), 0);
    // Folded, 'Z' is 'z': above 'a', and above '[' although 'Z' < '[' as bytes.
    EXPECT_GT(CompareText("Z", "a"), 0);
    // Tells the direction of the fold: '[' is 91 and 'z' 122, while folding to upper case would
    // give 'Z', 90, and turn the order round.
    EXPECT_LT(CompareText("[", "Z"), 0);
}

struct IntegerCase {
    std::string text;
    bool counts;
};

TEST(util_test, PortNumberRule) {
    // Leading spaces, one sign and a $ or 0x prefix are accepted; a leading tab or a trailing
    // space is not. 4294967295 is the largest value that fits 32 bits.
    const std::vector<IntegerCase> cases = {
        {"3", true},    {" 3", true},   {"  +3", true},       {"$1F", true},  {"0x10", true},
        {"0X1f", true}, {"-0", true},   {"4294967295", true}, {"", false},    {"x", false},
        {"3 ", false},  {"\t3", false}, {"+", false},         {"$", false},   {"0x", false},
        {"3x", false},  {"1.5", false}, {"- 3", false},       {"0xg", false}, {"++3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountsAsPortNumber(c.text), c.counts) << "'" << c.text << "'";
    }
}

// The range is judged before the rest of the text: "3x" merely does not count, but "-5x" throws.
// $100000000 is 4294967296, one too many.
TEST(util_test, PortNumberRangeErrorsWhateverFollows) {
    for (const std::string text :
         {"-5x", "-1", "4294967296", "$100000000", " -7 ", "99999999999999999999999"}) {
        EXPECT_THROW(CountsAsPortNumber(text), RangeError) << "'" << text << "'";
    }
}

TEST(util_test, StrToInt) {
    EXPECT_EQ(StrToInt("7"), 7);
    EXPECT_EQ(StrToInt(" -12"), -12);
    EXPECT_EQ(StrToInt("$10"), 16);
    EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(StrToInt("2147483647"), INT32_MAX);
    // A value one past either end of the 32-bit range gives the same error type as text that is no
    // number.
    for (const std::string text : {"", "N", "1 ", "2147483648", "-2147483649", "\"3\""}) {
        EXPECT_THROW(StrToInt(text), ConversionError) << "'" << text << "'";
    }
    try {
        StrToInt("baud ");
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'baud ' is not a valid integer value");
    }
}

// Texts from outside (a device's own strings, what the user typed) shown on
// a terminal: no control character gets through to act there.
TEST(util_test, VisibleTextAndQuotedForMessageShowEveryControlCharacter) {
    // A C1 control takes two bytes in UTF-8 and becomes a single '?'. The explicit length 5 keeps
    // the text beyond its NUL, and the split literal stops \x9b from taking in the digits 31.
    const struct {
        std::string text;
        std::string visible;
    } cases[] = {
        {"FTDI FT232R", "FTDI FT232R"},
        {"\x1b]0;owned\x07", "?]0;owned?"},
        {"a\rb\nc\td", "a?b?c?d"},
        {std::string("nul\0x", 5), "nul?x"},
        {"del\x7f", "del?"},
        {"\xc2\x9b"
         "31m",
         "?31m"},                                  // U+009B, a CSI of its own
        {"\xc2\x85", "?"},                         // U+0085, next line
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},  // no-break space and é are text
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VisibleText(c.text), c.visible) << c.text;
        EXPECT_EQ(QuotedForMessage(c.text), "'" + c.visible + "'") << c.text;
    }
    // The 59 letters and the masked escape make up the 60 characters kept; the rest becomes "...".
    EXPECT_EQ(QuotedForMessage(std::string(59, 'x') + "\x1b[2J"),
              "'" + std::string(59, 'x') + "?...'");
    EXPECT_EQ(QuotedForMessage(std::string(131000, '7')), "'" + std::string(60, '7') + "...'");
}

}  // namespace
