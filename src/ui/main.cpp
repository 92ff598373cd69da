#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "Application.h"
#include "MainUnit.h"
#include "StopSignals.h"
#include "ravok/Version.h"

namespace {

constexpr const char* kHelp =
    "Usage: ravok [--help] [--version] [Qt options]\n"
    "\n"
    "The window of Ravok: every baud rate the SCR, prescaler (N, M) and divisor (DLL)\n"
    "registers of a UART reach from a 48 MHz reference clock, the baud code word of a\n"
    "picked setting, and a short output test on a serial port. ravok-cli gives the same\n"
    "answers in a terminal or a script.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "Every Qt program's options are taken too, e.g. -platform NAME, -style NAME, -reverse.\n";

// --help and --version are answered before the window's library is set up:
// they need no display, and without one it would abort. Anything else is
// left to Qt. Nullptr when the window is to open.
const char* AnswerWithoutWindow(int argc, char** argv, std::string& version) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return kHelp;
        if (std::strcmp(argv[i], "--version") == 0) {
            version = std::string("ravok ") + ravok::kVersion;
            if (*ravok::kCommit != '\0') version += std::string(" (commit ") + ravok::kCommit + ")";
            version += '\n';
            return version.c_str();
        }
    }
    return nullptr;
}

// A window program on Windows starts with no console: an answer goes to the
// console of the command prompt it was started from, unless its output was
// sent somewhere already (a pipe, a file).
void UseStartingConsole() {
#ifdef _WIN32
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN) return;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::string version;
    if (const char* answer = AnswerWithoutWindow(argc, argv, version)) {
        UseStartingConsole();
        const bool written = std::fputs(answer, stdout) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }

    QApplication application(argc, argv);
    ravok::ui::SetUpApplication();

    // SIGINT or SIGTERM: a test under way ends at once and closes its ports,
    // then the program quits with 128 + the signal's number. The window,
    // and whatever port it still holds, is closed on the way out.
    const ravok::ui::StopSignals stopSignals([](int signal) { QApplication::exit(128 + signal); });

    TMainForm form;
    form.show();
    return QApplication::exec();
}
