#include <QApplication>
#include <cstdio>
#include <cstdlib>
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

// Qt ends the program with abort() when it finds no display to open a
// window on: a core dump and status 134 for what is a plain mistake. While
// the application is made, its fatal message becomes a line that says so
// and status 1.
bool gStartingUp = false;
QtMessageHandler gQtHandler = nullptr;

void NoDisplayHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg || !gStartingUp) {
        if (gQtHandler) gQtHandler(type, context, message);
        return;
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) {
        std::fputs(
            "ravok: no display to open the window on (DISPLAY is not set); ravok-cli "
            "works without one\n",
            stderr);
    } else {
        std::fprintf(stderr, "ravok: the window cannot be opened: %s\n",
                     message.toLocal8Bit().constData());
    }
    std::fflush(stderr);
    std::_Exit(1);
}

// What Qt left of the command line after taking its own options: anything
// else is a mistake, said before the window opens.
int RejectUnknownArguments(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QStringLiteral("--")) break;
        UseStartingConsole();
        std::fprintf(stderr, "ravok: %s '%s' (see ravok --help)\n",
                     argument.startsWith(u'-') ? "unknown option" : "unexpected argument",
                     argument.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string version;
    if (const char* answer = AnswerWithoutWindow(argc, argv, version)) {
        UseStartingConsole();
        const bool written = std::fputs(answer, stdout) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }

    gQtHandler = qInstallMessageHandler(NoDisplayHandler);
    gStartingUp = true;
    QApplication application(argc, argv);
    gStartingUp = false;
    if (const int status = RejectUnknownArguments(QApplication::arguments())) return status;
    ravok::ui::SetUpApplication();

    // SIGINT or SIGTERM: a test under way ends at once and closes its ports,
    // then the program quits with 128 + the signal's number. The window,
    // and whatever port it still holds, is closed on the way out.
    const ravok::ui::StopSignals stopSignals([](int signal) { QApplication::exit(128 + signal); });

    TMainForm form;
    form.show();
    return QApplication::exec();
}
