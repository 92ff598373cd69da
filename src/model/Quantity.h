#pragma once

// Reading a rate or frequency that a user typed, for every front end: the
// command line reports a failure with its own words and exit status, the
// window with a short line under its edit, so the result is the value or
// what is wrong with the text, never an exception.

#include <string_view>

#include "NumberFormat.h"

namespace ravok {

enum class QuantityError {
    None,
    NotANumber,     // letters, no digits, a second point, a suffix not allowed here
    Negative,       // "-" in front of what would otherwise be a number
    TooManyDigits,  // more than kQuantityMaxDigits significant digits
    OutOfRange,     // too large or too small to hold as an exact quotient
};

inline constexpr int kQuantityMaxDigits = 15;

struct QuantitySyntax {
    // An optional "k"/"K" (thousand) or "M" (million) at the end.
    bool allowSuffix = true;
    // "," counts as the decimal point too (the window takes what the
    // user's locale writes); the command line takes "." only.
    bool commaIsPoint = false;
};

struct ParsedQuantity {
    Ratio value;  // in lowest terms; meaningful only without an error
    QuantityError error = QuantityError::None;
};

// Decimal digits with an optional fraction after the point, then the
// suffix: "921600", "115.2k", "1.5M", "14.7456M". Exact, so 14.7456M is
// 14745600/1. Leading zeros carry no significance. No sign, no spaces.
ParsedQuantity ParseQuantity(std::string_view text, QuantitySyntax syntax);

}  // namespace ravok
