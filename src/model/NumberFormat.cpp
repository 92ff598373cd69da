/*
 * Writes integers, exact quotients and doubles as text, and rounds quotients to integers.
 * Quotients stay in integer arithmetic throughout: Fixed scales them by a power of ten in
 * ScaledHalfUp and then splits the result into whole part and fraction. FormatReal in Exact mode
 * turns its double into such a quotient and hands it to Fixed; the other double paths leave the
 * rounding to std::to_chars, which ignores the C locale. Nothing is kept between calls.
 */
#include "NumberFormat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ravok {

namespace {

using Wide = unsigned __int128;

// Holds 10^0 to 10^12. Fixed and FormatReal clamp their decimals to 0 to 12 because they index
// this table; a longer range needs more entries and a new look at the overflow bounds below.
constexpr std::uint64_t kPow10[] = {
    1,        10,        100,        1000,           10000,           100000,          1000000,
    10000000, 100000000, 1000000000, 10000000000ull, 100000000000ull, 1000000000000ull};

void AppendDecimal(std::string& text, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, result.ptr);
}

// floor((2 * num * 10^decimals + den) / (2 * den)) for num >= 0, den > 0: the
// quotient scaled by 10^decimals, with a dropped half or more rounding up.
// The common case fits in 64 bits and avoids the slow 128-bit division.
Wide ScaledHalfUp(std::uint64_t num, std::uint64_t den, int decimals) {
    // Cannot overflow: 2^64 * 10^12 * 2 stays below 2^105. For 1/8 at two decimals this is 2 * 100
    // + 8 = 208, and 208 / 16 = 13, read as 0.13.
    const Wide twiceScaled = Wide{num} * kPow10[decimals] * 2 + den;
    const Wide twiceDen = Wide{den} * 2;
    if (twiceScaled <= ~std::uint64_t{0} && twiceDen <= ~std::uint64_t{0}) {
        return static_cast<std::uint64_t>(twiceScaled) / static_cast<std::uint64_t>(twiceDen);
    }
    return twiceScaled / twiceDen;
}

void AppendWide(std::string& text, Wide value) {
    if (value <= ~std::uint64_t{0}) {
        AppendDecimal(text, static_cast<std::uint64_t>(value));
        return;
    }
    // Digits come out lowest first, so the buffer is filled from its end. A 128-bit value has at
    // most 39 digits, and 0 has already left through the branch above.
    char buffer[48];
    char* p = buffer + sizeof buffer;
    while (value != 0) {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    text.append(p, buffer + sizeof buffer);
}

std::uint64_t Magnitude(std::int64_t value) {
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has
    // no signed counterpart.
    return value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
}

// The C++ library writes '.'; the user's separator replaces it.
void SetSeparator(std::string& text, char decimalSeparator) {
    for (char& c : text) {
        if (c == '.') c = decimalSeparator;
    }
}

}  // namespace

std::string Fixed(Ratio x, int decimals, char decimalSeparator) {
    if (decimals < 0) decimals = 0;
    if (decimals > 12) decimals = 12;
    // Signs that differ make the quotient negative, so -1/-2 is positive; the last test keeps 0/-5
    // from counting as negative.
    const bool negative = (x.num < 0) != (x.den < 0) && x.num != 0;
    const Wide scaled = ScaledHalfUp(Magnitude(x.num), Magnitude(x.den), decimals);
    const std::uint64_t unit = kPow10[decimals];

    std::string text;
    text.reserve(24);
    // The sign depends on the rounded figure too: -1/1000 at two decimals is "0.00", not "-0.00".
    if (negative && scaled != 0) text += '-';
    AppendWide(text, scaled / unit);
    if (decimals > 0) {
        const auto fraction = static_cast<std::uint64_t>(scaled % unit);
        text += decimalSeparator;
        const std::size_t digitsStart = text.size();
        AppendDecimal(text, fraction);
        const std::size_t digits = text.size() - digitsStart;
        // Restores the zeros an integer drops at its front. 21/20 at two decimals scales to 105,
        // which leaves the fraction 5, padded to "05" for "1.05".
        text.insert(digitsStart, static_cast<std::size_t>(decimals) - digits, '0');
    }
    return text;
}

std::string FormatReal(double value, int decimals, char decimalSeparator, bool showPlus,
                       Rounding rounding) {
    if (decimals < 0) decimals = 0;
    if (decimals > 12) decimals = 12;
    if (rounding == Rounding::Nearest) {
        if (!std::isfinite(value)) return "-";
        // Large enough for any finite double: up to 309 digits, a sign, a separator and 12
        // decimals.
        char buffer[400];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                          std::chars_format::fixed, decimals);
        std::string text(buffer, result.ptr);
        // Text made of nothing but these characters has rounded to zero, so its sign goes.
        if (text.find_first_not_of("-0.") == std::string::npos && text[0] == '-') text.erase(0, 1);
        SetSeparator(text, decimalSeparator);
        if (showPlus && value > 0) text.insert(0, 1, '+');
        return text;
    }
    // Three guard digits beyond the ones shown, so Fixed makes the one
    // rounding that shows: a value meant as x.x5 that the double holds as
    // x.x4999... still rounds up.
    const auto scale = static_cast<std::int64_t>(kPow10[decimals] * 1000);
    const double scaled = value * static_cast<double>(scale);
    std::string text;
    // Below 2^62 the result of llround fits an int64. NaN fails the comparison and infinity
    // exceeds the bound, so both take the other branch.
    if (std::fabs(scaled) < 0x1p62) {
        text = Fixed(Ratio{std::llround(scaled), scale}, decimals, decimalSeparator);
    } else {
        // Too large for the guard digits (or not finite): the double as it
        // stands, far from any half that matters.
        char buffer[400];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                          std::chars_format::fixed, decimals);
        text.assign(buffer, result.ptr);
        SetSeparator(text, decimalSeparator);
    }
    if (showPlus && value > 0) text.insert(0, 1, '+');
    return text;
}

std::string FormatScientific(double value, int significant, char decimalSeparator) {
    if (!std::isfinite(value)) return "-";
    if (significant < 1) significant = 1;
    if (significant > 17) significant = 17;
    char buffer[64];
    // The precision counts digits after the point, and one digit stands before it, hence
    // significant - 1.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::scientific, significant - 1);
    std::string text(buffer, result.ptr);
    SetSeparator(text, decimalSeparator);
    return text;
}

std::int64_t Round(Ratio x) {
    std::int64_t num = x.num;
    std::int64_t den = x.den;
    // A positive denominator is needed for the comparisons with twice below; moving the sign to
    // the numerator leaves the quotient unchanged.
    if (den < 0) {
        num = -num;
        den = -den;
    }
    std::int64_t quotient = num / den;
    const std::int64_t remainder = num % den;
    const std::int64_t twice = 2 * std::llabs(remainder);
    // Taken from the remainder because the quotient may be 0 and carry no sign: -3/4 has quotient
    // 0 and remainder -3, and goes to -1.
    const int direction = remainder < 0 ? -1 : 1;
    // On an exact half only an odd quotient moves: 5/2 stays 2, 7/2 becomes 4 and -7/2 becomes -4.
    if (twice > den || (twice == den && quotient % 2 != 0)) quotient += direction;
    return quotient;
}

std::int64_t Trunc(Ratio x) { return x.num / x.den; }

std::string General(std::int64_t mantissa, int scale, char decimalSeparator) {
    std::uint64_t magnitude = Magnitude(mantissa);
    // Drops zeros only while they are decimals: 1500000 at scale 6 becomes 15 at scale 1, "1.5",
    // while 100 at scale 0 keeps its zeros.
    while (scale > 0 && magnitude % 10 == 0 && magnitude != 0) {
        magnitude /= 10;
        --scale;
    }
    if (magnitude == 0) return "0";
    std::string digits;
    AppendDecimal(digits, magnitude);
    std::string text = mantissa < 0 ? "-" : "";
    if (scale <= 0) {
        text += digits;
        // A negative scale multiplies: 12 at scale -3 gives "12000".
        text.append(static_cast<std::size_t>(-scale), '0');
        return text;
    }
    const auto fractionDigits = static_cast<std::size_t>(scale);
    // No digit is left for the whole part, so a 0 is put there and the gap filled: 5 at scale 3
    // gives "0.005".
    if (digits.size() <= fractionDigits) {
        text += '0';
        text += decimalSeparator;
        text.append(fractionDigits - digits.size(), '0');
        text += digits;
    } else {
        text.append(digits, 0, digits.size() - fractionDigits);
        text += decimalSeparator;
        text.append(digits, digits.size() - fractionDigits);
    }
    return text;
}

std::string Hex8(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    // Fills from the right, lowest four bits first, through all eight places, so 0x1A keeps its
    // leading zeros: "0000001A".
    for (int i = 7; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::string Decimal(std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace ravok
