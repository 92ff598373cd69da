// ReadSome on Linux: poll() in short slices up to the caller's wait (so that
// a stop request ends it), then one non-blocking read of what is there.

#include <unistd.h>

#include <cerrno>

#include "PortDetailLinux.h"
#include "SerialPort.h"
#include "SystemCallsLinux.h"

namespace ravok::port {

namespace {

// A tty whose device is gone (its adapter pulled out, a pseudo-terminal's
// master closed) answers reads with EIO and poll with POLLHUP.
bool MeansVanished(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// The longest single wait: how late a stop request may be noticed.
constexpr int kSliceMs = 50;

}  // namespace

ReadOutcome ReadSome(PortHandle& handle, std::uint8_t* buffer, std::size_t capacity,
                     unsigned waitMs) {
    ReadOutcome outcome;
    const auto stop = [&](ReadError why, int error) {
        outcome.error = why;
        if (error != 0) outcome.system = detail::ErrnoError(error);
        return outcome;
    };
    const PortHandle::Native* native = detail::HandleAccess::NativeOf(handle);
    if (!native) {
        return stop(ReadError::NotOpen, 0);
    }
    if (capacity == 0 || buffer == nullptr) {
        return outcome;
    }
    const auto& sys = Sys();
    const int fd = native->fd;
    const auto deadline = detail::DeadlineAfter(waitMs);
    for (;;) {
        if (StopRequested() != 0) {
            return stop(ReadError::Stopped, 0);
        }
        pollfd waitFor{fd, POLLIN, 0};
        const int ready = sys.poll(&waitFor, 1, detail::NextSliceMs(deadline, kSliceMs));
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                if (detail::NextSliceMs(deadline, 1) == 0) return outcome;
                continue;  // the deadline bounds the retries
            }
            return stop(ReadError::Failed, errno);
        }
        if (ready == 0) {
            if (detail::NextSliceMs(deadline, 1) == 0) return outcome;  // nothing in time
            continue;
        }
        // POLLHUP or POLLERR with data still queued: read the data first; the
        // next call meets the error.
        const ssize_t n = detail::RetryInterrupted([&] { return sys.read(fd, buffer, capacity); });
        if (n > 0) {
            outcome.count = static_cast<std::size_t>(n);
            return outcome;
        }
        if (n == 0 || (n < 0 && MeansVanished(errno))) {
            return stop(ReadError::Vanished, n == 0 ? EIO : errno);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Woken without data (another reader was quicker): wait again.
            if (detail::NextSliceMs(deadline, 1) == 0) return outcome;
            continue;
        }
        return stop(ReadError::Failed, errno);
    }
}

}  // namespace ravok::port
