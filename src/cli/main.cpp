// ravok-cli: the rate table, code words, a target-rate finder, the port list
// and the output test, from the command line.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "Cli.h"
#include "Commands.h"
#include "Process.h"
#include "port/SerialPort.h"

#if defined(__linux__)
namespace {

// The stop signals are caught from the program's first instruction on:
// the loader runs this before any library's constructors and before
// main(), so that a signal that comes at once still ends the program with
// its documented status instead of killing it.
void CatchStopSignalsFirst(int, char**, char**) { ravok::cli::CatchStopSignals(); }

}  // namespace

__attribute__((section(".preinit_array"),
               used)) void (*const kCatchStopSignalsFirst)(int, char**,
                                                           char**) = CatchStopSignalsFirst;
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // The same bytes as on Linux, "\n" at the end of each line, also into a
    // file or a pipe (text mode would write "\r\n"). A console starts a new
    // line on "\n" alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    using namespace ravok::cli;
    // Before anything else (again, where the loader did it already).
    CatchStopSignals();
    // Before anything is opened: a port must never become stdout or stderr.
    bool outputClosed = false;
    if (!TakeStandardDescriptors(outputClosed)) {
        std::cerr << "ravok-cli: the standard descriptors are closed and /dev/null cannot be "
                     "opened in their place\n";
        return kExitFailed;
    }
    // Numbers follow the user's decimal separator, as in the window.
    std::setlocale(LC_ALL, "");

    DescriptorOutput output(STDOUT_FILENO);
    if (outputClosed) output.MarkClosed();
    std::ostream out(&output);
    std::cerr.tie(&out);  // what went to stdout shows before a message
    int status = RunCli(argc, argv, out, std::cerr);
    out.flush();
    // Output that did not arrive (a full disk, a reader gone) is a failure,
    // unless a signal already ended the program.
    if ((output.Error() != 0 || !out) && ravok::port::StopRequested() == 0) {
        std::cerr << "ravok-cli: writing the output failed: "
                  << (output.Closed() ? "standard output is closed"
                                      : std::strerror(output.Error() != 0 ? output.Error() : EIO))
                  << '\n';
        status = kExitFailed;
    }
    std::cerr.tie(nullptr);  // `out` goes before std::cerr does
    return status;
}
