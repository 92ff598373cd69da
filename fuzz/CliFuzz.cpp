// The command-line tool's argument handling: the input is the argument list,
// arguments separated by NUL bytes. Properties: the tool returns one of its
// three exit statuses and never throws; bad input (status 2) gives exactly
// one line on stderr, nothing on stdout, and opens nothing.

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "cli/Cli.h"
#include "port/SystemCallsLinux.h"

namespace {

int openCalls = 0;

// No input may reach a real port: every open fails as for a missing device.
int RefuseOpen(const char*, int) {
    ++openCalls;
    errno = ENOENT;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Long lists only make each run slower, not the parser's paths richer.
    if (size > 4096) return 0;
    std::vector<std::string> arguments{"ravok-cli"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() || size == 0) arguments.push_back(current);
    if (arguments.size() > 64) return 0;
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());

    ravok::port::SystemCalls calls = ravok::port::RealSystemCalls();
    calls.open = RefuseOpen;
    ravok::port::ScopedSystemCalls scoped(calls);
    openCalls = 0;

    std::ostringstream out;
    std::ostringstream err;
    const int status = ravok::cli::RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
    FUZZ_CHECK(status == 0 || status == 1 || status == 2, "the exit status is 0, 1 or 2");
    if (status == 2) {
        const std::string message = err.str();
        FUZZ_CHECK(
            !message.empty() && message.back() == '\n' && message.find('\n') == message.size() - 1,
            "bad input gives exactly one line on stderr");
        FUZZ_CHECK(out.str().empty(), "bad input writes nothing to stdout");
        FUZZ_CHECK(openCalls == 0, "bad input opens nothing");
    }
    return 0;
}
