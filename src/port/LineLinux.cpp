// The narrow calls on an open tty. Writes never block (the port is opened
// O_NONBLOCK) and waits are poll() slices, so the fronts bound every one;
// the close gives back the lock and the exclusive mode and keeps the
// kernel's own closing wait from holding it.

#include "LineLinux.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "CloseGuardLinux.h"
#include "PortDetailLinux.h"
#include "SystemCallsLinux.h"
#include "Termios2.h"

namespace ravok::port {

namespace {

using detail::ErrnoError;
using detail::RetryInterrupted;

// A tty whose device is gone (its adapter pulled out, a pseudo-terminal's
// master closed) answers reads with EIO and poll with POLLHUP.
bool MeansVanished(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

}  // namespace

TtyLine* TtyOf(const PortHandle& handle) {
    return dynamic_cast<TtyLine*>(detail::HandleAccess::NativeOf(handle));
}

TtyLine::SettingsAnswer TtyLine::ApplySettings(const LineSetup& setup) {
    // kInputQueueSize and kOutputQueueSize have nothing to act on here: a
    // Linux tty's buffers belong to the driver and cannot be sized per port.
    SettingsAnswer answer;
    const auto refuse = [&](ConfigureError why, int error) {
        answer.error = why;
        answer.system = ErrnoError(error);
        return answer;
    };
    LineSettings settings;
    if (const int error = ReadLineSettings(fd, settings)) {
        return refuse(ConfigureError::ReadSettings, error);
    }
    ApplyFraming(settings, setup.value, setup.framing);
    if (setup.raw) {
        MakeRaw(settings);
        ApplyFlowControl(settings, setup);
    }
    if (const int error = WriteLineSettings(fd, settings)) {
        return refuse(ConfigureError::WriteSettings, error);
    }
    LineSettings readBack;
    if (const int error = ReadLineSettings(fd, readBack)) {
        return refuse(ConfigureError::ReadBack, error);
    }
    answer.readBack = readBack.outputSpeed;
    // The input rate is c_ispeed; 0 there means the output rate serves both
    // directions.
    answer.readBackInput = readBack.inputSpeed != 0 ? readBack.inputSpeed : readBack.outputSpeed;
    // termios2 carries the rate as baud (BOTHER): every tty driver takes the
    // number as a rate, and a code word there is a rate of some 1.9 Gbaud.
    answer.ratesArePlain = true;
    const FramingSummary set = SummarizeFraming(readBack);
    answer.framingSet = {set.dataBits, set.parity, set.stopBits};
    answer.flowSet = FlowControlOf(readBack);
    return answer;
}

TtyLine::WriteStep TtyLine::WriteSome(const std::uint8_t* data, std::size_t size) {
    // Not retried here: the front pauses between interrupted attempts.
    const ssize_t n = Sys().write(fd, data, size);
    if (n > 0) {
        return {static_cast<std::size_t>(n), WriteEnd::Taken, {}};
    }
    // n == 0 from a tty means no room, the same as EAGAIN.
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR) {
        return {0, WriteEnd::Interrupted, ErrnoError(error)};
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return {0, WriteEnd::NoRoom, {}};
    }
    return {0, WriteEnd::Failed, ErrnoError(error)};
}

TtyLine::RoomWait TtyLine::WaitForRoom(int sliceMs) {
    pollfd waitFor{fd, POLLOUT, 0};
    if (Sys().poll(&waitFor, 1, sliceMs) < 0) {
        // Interrupted, or short of kernel memory for a moment (EAGAIN): the
        // deadline still bounds the retries.
        const int error = errno;
        if (error != EINTR && error != EAGAIN) {
            return {{}, ErrnoError(error)};
        }
        return {ErrnoError(error), {}};
    }
    // POLLERR or POLLHUP: the next write says what went wrong.
    return {};
}

TtyLine::ReadStep TtyLine::WaitAndRead(std::uint8_t* buffer, std::size_t capacity, int sliceMs) {
    const auto& sys = Sys();
    pollfd waitFor{fd, POLLIN, 0};
    const int ready = sys.poll(&waitFor, 1, sliceMs);
    if (ready < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return {};  // the deadline bounds the retries
        }
        return {0, ReadError::Failed, ErrnoError(errno)};
    }
    if (ready == 0) {
        return {};
    }
    // POLLHUP or POLLERR with data still queued: read the data first; the
    // next call meets the error.
    const ssize_t n = RetryInterrupted([&] { return sys.read(fd, buffer, capacity); });
    if (n > 0) {
        return {static_cast<std::size_t>(n), ReadError::None, {}};
    }
    if (n == 0 || MeansVanished(errno)) {
        return {0, ReadError::Vanished, ErrnoError(n == 0 ? EIO : errno)};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {};  // woken without data (another reader was quicker)
    }
    return {0, ReadError::Failed, ErrnoError(errno)};
}

TtyLine::QueueState TtyLine::QueuedOutput() {
    int queued = 0;
    if (RetryInterrupted([&] { return Sys().ioctl(fd, TIOCOUTQ, &queued); }) == 0) {
        return {QueueState::Kind::Counted, static_cast<std::size_t>(std::max(queued, 0)), {}};
    }
    const int error = errno;
    // A device without a tty's queue has nothing to drain or drop.
    if (error == ENOTTY) {
        return {QueueState::Kind::NoQueue, 0, {}};
    }
    return {QueueState::Kind::Unreadable, 0, ErrnoError(error)};
}

SystemError TtyLine::Drop() {
    const auto flush = [&] {
        return Sys().ioctl(fd, TCFLSH,
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(TCOFLUSH)));
    };
    if (RetryInterrupted(flush) == 0) {
        return {};
    }
    return ErrnoError(errno);
}

SystemError TtyLine::Close(bool outputLeft) {
    const auto& sys = Sys();
    // Neither failure below is reported: the lock goes with the descriptor,
    // and a UART's tty drops TIOCEXCL on its last close (only a
    // pseudo-terminal's outlives it, while its master stays open).
    if (exclusive) {
        RetryInterrupted([&] { return sys.ioctl(fd, TIOCNXCL, nullptr); });
    }
    if (locked) {
        RetryInterrupted([&] { return sys.flock(fd, LOCK_UN); });
    }
    // Output that did not drain may not be dropped by the flush (cdc_acm's
    // transfers in flight), and then the close would wait out the port's
    // closing_wait: it is cut short at once. A queue that drained is not
    // cut: the kernel's last wait there is for the UART's FIFO, which is
    // short and sends the last characters.
    std::optional<ClosingWaitCutter> cutter;
    if (outputLeft) {
        constexpr std::chrono::milliseconds kFirst{5};
        constexpr std::chrono::milliseconds kEvery{20};
        cutter.emplace(kFirst, kEvery);
    }
    // Never retried: on Linux the descriptor is gone even when close fails.
    // A failure (EIO) may mean that written data did not go out.
    const int closed = sys.close(fd);
    const int closeError = errno;
    cutter.reset();
    fd = -1;
    if (closed < 0) {
        return ErrnoError(closeError);
    }
    return {};
}

std::optional<ReceiveCounters> TtyLine::ReceiveCounts() {
    ReceiveCounters counters;
    if (ReadCounters(fd, counters) != 0) {
        return std::nullopt;
    }
    return counters;
}

}  // namespace ravok::port

namespace ravok::port {

TtyLine::LoopbackAnswer TtyLine::SetLoopback() {
    const auto& sys = Sys();
    int bits = kLoopbackModemBit;
    if (RetryInterrupted([&] { return sys.ioctl(fd, TIOCMBIS, &bits); }) < 0) {
        // A pseudo-terminal has no modem control at all (ENOTTY).
        return {LoopbackError::Refused, ErrnoError(errno)};
    }
    // Taken out again at the close, whatever the driver reports now.
    loopback = true;
    // A driver without the mode takes the request quietly (ftdi_sio and
    // cdc_acm set only DTR and RTS); the serial core reports the bit as the
    // chip has it.
    int state = 0;
    if (RetryInterrupted([&] { return sys.ioctl(fd, TIOCMGET, &state); }) < 0) {
        return {LoopbackError::Ignored, ErrnoError(errno)};
    }
    if ((state & kLoopbackModemBit) == 0) return {LoopbackError::Ignored, {}};
    return {};
}

TtyLine::Rs485Answer TtyLine::SetRs485(const Rs485Request& request) {
    Rs485Answer answer;
    KernelRs485 before{};
    if (const int error = ReadRs485(fd, before)) {
        answer.error = Rs485Error::Unsupported;
        answer.system = ErrnoError(error);
        return answer;
    }
    answer.before = Rs485Of(before);
    Rs485Settings wanted = answer.before;
    wanted.enabled = true;
    if (request.rtsOnSend) wanted.rtsOnSend = *request.rtsOnSend;
    if (request.rtsAfterSend) wanted.rtsAfterSend = *request.rtsAfterSend;
    if (request.delayBeforeSendMs) wanted.delayBeforeSendMs = *request.delayBeforeSendMs;
    if (request.delayAfterSendMs) wanted.delayAfterSendMs = *request.delayAfterSendMs;
    // The serial core without RS-485 support answers ENOTTY here, though
    // it reads a setup of all zeros above.
    if (const int error = WriteRs485(fd, WithRs485(before, wanted))) {
        answer.error = Rs485Error::Refused;
        answer.system = ErrnoError(error);
        return answer;
    }
    if (!rs485Before) rs485Before = before;
    KernelRs485 set{};
    if (const int error = ReadRs485(fd, set)) {
        answer.error = Rs485Error::ReadBack;
        answer.system = ErrnoError(error);
        return answer;
    }
    answer.set = Rs485Of(set);
    return answer;
}

SystemError TtyLine::Restore() {
    SystemError first;
    const auto note = [&](int error) {
        if (error != 0 && !first.Failed()) first = ErrnoError(error);
    };
    if (loopback) {
        int bits = kLoopbackModemBit;
        note(RetryInterrupted([&] { return Sys().ioctl(fd, TIOCMBIC, &bits); }) < 0 ? errno : 0);
        loopback = false;
    }
    if (rs485Before) {
        note(WriteRs485(fd, *rs485Before));
        rs485Before.reset();
    }
    return first;
}

}  // namespace ravok::port
