// The Windows side of ravok-cli as a process. Its standard handles never
// become a port's (a port is a handle of its own, not a small number taken
// from the lowest free one), and the console's Ctrl+C and Ctrl+Break, and
// closing the console, stand for the signals that stop a test on Linux.

#include <windows.h>

#include <csignal>

#include "Process.h"
#include "port/SerialPort.h"

namespace ravok::cli {

namespace {

BOOL WINAPI AskToStop(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            port::RequestStop(SIGINT);
            return TRUE;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            port::RequestStop(SIGTERM);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool TakeStandardDescriptors(bool& outputClosed) {
    outputClosed = false;
    return true;
}

void CatchStopSignals() { SetConsoleCtrlHandler(AskToStop, TRUE); }

void WaitForRoom(int) {
    // Writes to a console, file or pipe block on Windows; a write that says
    // "again" is tried again after a moment.
    Sleep(1);
}

}  // namespace ravok::cli
