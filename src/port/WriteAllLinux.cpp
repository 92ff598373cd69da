// WriteAll on Linux: non-blocking writes paced by poll() against the write
// deadline, so that a stopped or vanished line ends the call instead of
// hanging it.

#include <cerrno>

#include "PortDetailLinux.h"
#include "SerialPort.h"
#include "SystemCallsLinux.h"

namespace ravok::port {

namespace {

// The longest single wait. A tty can free buffer space without waking poll
// (the UART drains its FIFO quietly), so the write is retried at least this
// often.
constexpr int kSliceMs = 10;

}  // namespace

WriteOutcome WriteAll(PortHandle& handle, const std::uint8_t* buffer, std::size_t count,
                      std::size_t& written) {
    written = 0;
    WriteOutcome outcome;
    const auto stop = [&](std::string reason) {
        outcome.ok = false;
        outcome.written = written;
        outcome.reason = std::move(reason);
        return outcome;
    };
    if (!handle.IsValid()) {
        return stop("the port is not open");
    }
    if (count > 0 && buffer == nullptr) {
        return stop("nothing to write from");
    }

    const auto deadlineMs = WriteDeadlineMs(handle.Timeouts(), count);
    const auto deadline = detail::DeadlineAfter(deadlineMs);
    const int fd = handle.Fd();
    const auto& sys = Sys();
    // The last interruption or passing poll failure, named if the deadline
    // passes: a line that merely had no room times out without one.
    int passingError = 0;
    while (written < count) {
        const ssize_t n = sys.write(fd, buffer + written, count - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        // n == 0 from a tty means no room, the same as EAGAIN.
        const int error = n < 0 ? errno : EAGAIN;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
            return stop(handle.Device() + ": " + detail::ErrorText(error));
        }
        const int sliceMs = detail::NextSliceMs(deadline, kSliceMs);
        if (sliceMs == 0) {
            std::string reason =
                handle.Device() + ": write timed out after " + std::to_string(deadlineMs) + " ms";
            if (passingError != 0) {
                reason += " (" + detail::ErrorText(passingError) + ")";
            }
            return stop(std::move(reason));
        }
        if (error == EINTR) {
            passingError = EINTR;
            continue;  // interrupted, not full: try again at once
        }
        pollfd waitFor{fd, POLLOUT, 0};
        if (sys.poll(&waitFor, 1, sliceMs) < 0) {
            // Interrupted, or short of kernel memory for a moment (EAGAIN):
            // the deadline still bounds the retries.
            if (errno != EINTR && errno != EAGAIN) {
                return stop(handle.Device() + ": " + detail::ErrorText(errno));
            }
            passingError = errno;
        }
        // Whatever poll reported (ready, a slice gone, POLLERR or POLLHUP),
        // the next write says what the line can take or what went wrong.
    }
    outcome.ok = true;
    outcome.written = written;
    return outcome;
}

}  // namespace ravok::port
