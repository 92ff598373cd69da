#pragma once

#include <cstdint>
#include <string>

namespace ravok {

// An exact quotient of two integers. Every number the rate table shows is
// one (a clock divided by a divider, or a divider times 10^9 divided by a
// clock), so formatting works on the quotient itself and never on a binary
// approximation of it: exact halves such as 4882.8125 then round as they must.
struct Ratio {
    std::int64_t num = 0;
    std::int64_t den = 1;  // never 0
};

// `x` rounded at the `decimals`-th decimal place, a dropped part of one half
// or more rounding away from zero, written with exactly `decimals` decimals,
// at least one digit before `decimalSeparator`. decimals: 0 to 12.
std::string Fixed(Ratio x, int decimals, char decimalSeparator);

// How FormatReal rounds.
enum class Rounding {
    // The double stands for an exact quotient (an error in ppm, a drift in
    // bits): rounded as Fixed rounds, a dropped half away from zero, with
    // three guard digits so that a half the double holds as x.x4999...
    // still rounds up.
    Exact,
    // A measured figure (a rate from arrival times, a time): the double's
    // own binary value to the nearest, a tie to even; "-" when it is not
    // finite.
    Nearest,
};

// `value` with `decimals` decimals (0 to 12); `showPlus` puts "+" in front
// of a positive value. A value that rounds to zero has no "-". Never follows
// the C locale: the separator is `decimalSeparator`, whatever setlocale was
// given.
std::string FormatReal(double value, int decimals, char decimalSeparator, bool showPlus = false,
                       Rounding rounding = Rounding::Exact);

// A measured figure in scientific notation with `significant` digits (1 to
// 17), e.g. "3.4e-06", rounded as Rounding::Nearest rounds; "-" when it is
// not finite.
std::string FormatScientific(double value, int significant, char decimalSeparator);

// Nearest integer, exact halves to the even neighbour.
std::int64_t Round(Ratio x);

// Toward zero.
std::int64_t Trunc(Ratio x);

// The exact decimal value `mantissa` * 10^-scale in plain notation: no
// exponent, no trailing zeros, no trailing separator, at least one digit
// before the separator. 842105 at scale 6 gives "0.842105".
std::string General(std::int64_t mantissa, int scale, char decimalSeparator);

// Exactly eight upper-case hexadecimal digits, no prefix.
std::string Hex8(std::uint32_t value);

// Plain decimal, no grouping.
std::string Decimal(std::int64_t value);

}  // namespace ravok
