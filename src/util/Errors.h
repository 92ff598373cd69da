#pragma once

#include <stdexcept>
#include <string>

namespace ravok {

// The errors that end a handler and reach the user through the one error
// report. Each message names the text that caused it.

// Input the program cannot work with. The base of every error below, and of
// the command line's own: whoever reports bad input catches this one type.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Text that should be a number is not one.
class ConversionError : public InputError {
  public:
    using InputError::InputError;
};

// A number, or a position inside a text, lies outside what is allowed.
class RangeError : public InputError {
  public:
    using InputError::InputError;
};

// A divider of zero: no rate can come from it.
class DivisionByZeroError : public InputError {
  public:
    using InputError::InputError;
};

}  // namespace ravok
