#pragma once

// ravok-cli run in-process through RunCli, as the command-line tests run
// it: the exit status and what it wrote to stdout and stderr.

#include <sstream>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace ravok::testing {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// `args` without the program's name.
inline CliResult RunCliWith(std::vector<std::string> args) {
    args.insert(args.begin(), "ravok-cli");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    CliResult result;
    result.status = cli::RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

}  // namespace ravok::testing
