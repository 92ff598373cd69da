#pragma once

#include <iosfwd>

namespace ravok::cli {

// Parses the command line and runs one subcommand, writing results to `out`
// and messages to `err`. Returns the exit status: 0 done, 1 nothing found or
// the port test failed, 2 bad input (then nothing is opened or written).
// Numbers are written with the decimal separator of the C library's numeric
// locale as it is when called; the program sets it from the environment.
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace ravok::cli
