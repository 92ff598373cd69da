// The rule that decides whether a port edit's text counts as a port number,
// against a plain reference written from the rule's description: leading
// spaces, one optional sign, decimal digits or hexadecimal digits after "$",
// "0x" or "0X", nothing after the digits; a number it starts with that is
// below 0 or above 4294967295 is an error, whatever follows.

#include <cctype>
#include <string>

#include "FuzzCheck.h"
#include "util/Errors.h"
#include "util/TextHelpers.h"

namespace {

enum class Verdict { Counts, DoesNotCount, OutOfRange };

bool IsDigitIn(char c, bool hex) {
    const auto u = static_cast<unsigned char>(c);
    return hex ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
}

// Compares digit strings by value, without converting them.
bool AboveMax(std::string digits, bool hex) {
    const std::string max = hex ? "ffffffff" : "4294967295";
    digits.erase(0, digits.find_first_not_of('0'));
    for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (digits.size() != max.size()) return digits.size() > max.size();
    return digits > max;
}

Verdict Reference(const std::string& text) {
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return Verdict::DoesNotCount;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    bool hex = false;
    if (text.compare(i, 1, "$") == 0) {
        hex = true;
        i += 1;
    } else if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
        hex = true;
        i += 2;
    }
    std::string digits;
    while (i < text.size() && IsDigitIn(text[i], hex)) digits += text[i++];
    if (digits.empty()) return Verdict::DoesNotCount;
    const bool zero = digits.find_first_not_of('0') == std::string::npos;
    if ((negative && !zero) || AboveMax(digits, hex)) return Verdict::OutOfRange;
    return i == text.size() ? Verdict::Counts : Verdict::DoesNotCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(ravok::fuzz::AsText(data, size));
    Verdict got;
    try {
        got = ravok::CountsAsPortNumber(text) ? Verdict::Counts : Verdict::DoesNotCount;
    } catch (const ravok::RangeError&) {
        got = Verdict::OutOfRange;
    }
    FUZZ_CHECK(got == Reference(text), "the port-number rule agrees with the reference");
    return 0;
}
