#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravok {

// The user's text quoted inside an error message: in single quotes, cut to
// its first 60 bytes (then "..."), control characters shown as '?' (as
// VisibleText does), so that a message box, a tooltip or a terminal line
// stays short and readable.
std::string QuotedForMessage(std::string_view text);

// `text` with every control character shown as '?': the C0 controls, DEL,
// and the C1 controls U+0080 to U+009F written in UTF-8. Printed to a
// terminal, a text from outside (a device's own name for itself) then moves
// no cursor, sets no title and clears no screen.
std::string VisibleText(std::string_view text);

// Cuts `text` into fields at `delimiter`, into `fields` (emptied first).
// A field that starts with a double quote is quoted: inside it a pair of
// quotes stands for one quote, and the quote that closes it is followed by
// one character that is skipped as the field's delimiter, whatever it is.
// A quote that is the last character of the text always closes its field.
// A text ending in a delimiter yields a final empty field; an empty text
// yields no field at all.
// Throws RangeError when a quoted field runs to the end of the text without
// its closing quote; the fields closed before it stay in `fields`.
void SplitDelimited(std::string_view text, std::vector<std::string>& fields, char delimiter);

// `value` in binary, most significant bit first, zero-padded on the left to
// at least `minDigits` digits; "0" for 0 with no minimum.
std::string ToBinaryDigits(std::uint32_t value, unsigned minDigits);

// Case-insensitive comparison of whole texts, byte by byte with ASCII
// letters folded to lower case: <0, 0 or >0.
int CompareText(std::string_view a, std::string_view b);

// What reading `text` as an integer found. The syntax: leading spaces (not
// tabs), one optional '+' or '-', then decimal digits, or hexadecimal digits
// after "$", "0x" or "0X".
struct IntegerScan {
    bool hasDigits = false;  // at least one digit after the sign and prefix
    bool complete = false;   // hasDigits, and nothing follows the digits
    bool negative = false;   // a '-' sign was given
    bool overflow = false;   // the digits exceed 64 bits
    std::uint64_t magnitude = 0;
};
IntegerScan ScanInteger(std::string_view text);

// `text` as a signed 32-bit integer, in the syntax of ScanInteger.
// Throws ConversionError naming the text when it is not one.
std::int32_t StrToInt(std::string_view text);

// Whether a port edit's text counts as a port number: a complete integer in
// the syntax of ScanInteger. Throws RangeError when the number it starts
// with is negative or above 4294967295, whatever follows it ("-5x" too).
bool CountsAsPortNumber(std::string_view text);

}  // namespace ravok
