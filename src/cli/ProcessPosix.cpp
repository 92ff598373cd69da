// The POSIX side of ravok-cli as a process: its standard descriptors and
// the signals that stop it.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "Process.h"
#include "port/SerialPort.h"

namespace ravok::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void AskToStop(int signal) {
    const int saved = errno;
    port::RequestStop(signal);
    errno = saved;
}

}  // namespace

bool TakeStandardDescriptors(bool& outputClosed) {
    outputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) outputClosed = true;
        // The lowest free number: the one just found closed.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = AskToStop;
    sigemptyset(&action.sa_mask);
    // Calls interrupted are made again; every wait of the serial layer looks
    // at the stop request at least every few milliseconds anyway.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
}

void WaitForRoom(int fd) {
    pollfd room{fd, POLLOUT, 0};
    ::poll(&room, 1, -1);
}

}  // namespace ravok::cli
