#pragma once

#include <stdexcept>
#include <string>

namespace ravok {

// The errors that end a handler and reach the user through the one error
// report. Each message names the text that caused it.

// Text that should be a number is not one.
class ConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A number, or a position inside a text, lies outside what is allowed.
class RangeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A divider of zero: no rate can come from it.
class DivisionByZeroError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace ravok
