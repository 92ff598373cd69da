// WriteAll on Linux: non-blocking writes paced by poll() against the write
// deadline, so that a stopped or vanished line ends the call instead of
// hanging it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "PortDetailLinux.h"
#include "SerialPort.h"
#include "SystemCallsLinux.h"

namespace ravok::port {

namespace {

// The longest single wait. A tty can free buffer space without waking poll
// (the UART drains its FIFO quietly), so the write is retried at least this
// often.
constexpr int kSliceMs = 10;

// The pause before a write that a signal interrupted is made again: a
// signal on every call must not keep a core busy until the deadline.
constexpr int kInterruptedPauseMs = 1;

}  // namespace

WriteOutcome WriteAll(PortHandle& handle, const std::uint8_t* buffer, std::size_t count,
                      std::size_t& written) {
    written = 0;
    WriteOutcome outcome;
    outcome.device = handle.Device();
    outcome.deadlineMs = WriteDeadlineMs(handle.Timeouts(), count);
    const auto stop = [&](WriteError why, int error) {
        outcome.error = why;
        if (error != 0) outcome.system = detail::ErrnoError(error);
        return outcome;
    };
    PortHandle::Native* native = detail::HandleAccess::NativeOf(handle);
    if (!native) {
        return stop(WriteError::NotOpen, 0);
    }
    if (count > 0 && buffer == nullptr) {
        return stop(WriteError::NoBuffer, 0);
    }

    const auto deadline = detail::DeadlineAfter(outcome.deadlineMs);
    const int fd = native->fd;
    const auto& sys = Sys();
    // The last interruption or passing poll failure, named if the deadline
    // passes: a line that merely had no room times out without one.
    int passingError = 0;
    while (written < count) {
        if (StopRequested() != 0) {
            return stop(WriteError::Stopped, 0);
        }
        const ssize_t n = sys.write(fd, buffer + written, count - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            native->written += static_cast<std::size_t>(n);
            continue;
        }
        // n == 0 from a tty means no room, the same as EAGAIN.
        const int error = n < 0 ? errno : EAGAIN;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
            return stop(WriteError::Failed, error);
        }
        const int sliceMs = detail::NextSliceMs(deadline, kSliceMs);
        if (sliceMs == 0) {
            return stop(WriteError::TimedOut, passingError);
        }
        if (error == EINTR) {
            // Interrupted, not full: try again after a breath.
            passingError = EINTR;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min(sliceMs, kInterruptedPauseMs)));
            continue;
        }
        pollfd waitFor{fd, POLLOUT, 0};
        if (sys.poll(&waitFor, 1, sliceMs) < 0) {
            // Interrupted, or short of kernel memory for a moment (EAGAIN):
            // the deadline still bounds the retries.
            if (errno != EINTR && errno != EAGAIN) {
                return stop(WriteError::Failed, errno);
            }
            passingError = errno;
        }
        // Whatever poll reported (ready, a slice gone, POLLERR or POLLHUP),
        // the next write says what the line can take or what went wrong.
    }
    return outcome;
}

}  // namespace ravok::port
