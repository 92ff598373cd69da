// Serial port access on Linux: the tty interface behind SerialPort.h.
// Ports are opened exclusively with a lock and TIOCEXCL, configured through termios2 (Termios2.cpp)
// and closed without waiting on a line that cannot drain.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "CloseGuardLinux.h"
#include "ConsolesLinux.h"
#include "PortDetailLinux.h"
#include "PortHandleLifetime.h"
#include "PortLinux.h"
#include "SerialPort.h"
#include "SystemCallsLinux.h"
#include "Termios2.h"

namespace ravok::port {

namespace {

using detail::HandleAccess;
using detail::RetryInterrupted;

OpenError OpenErrorFor(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return OpenError::NoSuchPort;
        case ENXIO:
        case ENODEV:
        case EIO:  // e.g. a ttyS node whose UART is absent
            return OpenError::NoDevice;
        case EBUSY:
        case EWOULDBLOCK:  // the lock is held
            return OpenError::Busy;
        case EACCES:
        case EPERM:
        case EROFS:
            return OpenError::NoPermission;
        case ENOTTY:
        case EISDIR:
            return OpenError::NotATty;
        default:
            return OpenError::Other;
    }
}

// Terminals that are no serial port, told by the numbers Linux gives its own
// devices: OpenError::None for any other.
OpenError RefusedTerminal(dev_t device) {
    const unsigned group = major(device);
    const unsigned unit = minor(device);
    if (group == 5) {
        // /dev/tty, /dev/console, /dev/ptmx, then the likes of /dev/ttyprintk.
        if (unit == 0) return OpenError::OwnTerminal;
        if (unit == 2) return OpenError::PseudoTerminalMaster;
        return OpenError::Console;
    }
    if (group == 4 && unit < 64) {
        return OpenError::Console;  // the virtual consoles tty0-tty63; ttyS0 is 4:64
    }
    if (group == 2) {
        return OpenError::PseudoTerminalMaster;  // an old BSD-style master, /dev/ptyp0
    }
    return OpenError::None;
}

}  // namespace

// Opens `path` for a handle that already names what was asked for. Only a
// terminal that can be a serial port is taken: a pseudo-terminal's slave
// can (it stands in for one in tests and in emulators), its master, the
// program's own terminal and the consoles cannot, and nothing is written to
// them.
void detail::OpenInto(PortHandle& handle, const std::string& path,
                      const PortEnvironment& environment) {
    const auto& sys = Sys();
    auto native = std::make_unique<PortHandle::Native>();
    const auto fail = [&](OpenError why, OpenStep step, int error) {
        if (native->fd >= 0) {
            // Closing the only descriptor also drops the lock.
            sys.close(native->fd);
        }
        HandleAccess::SetFailure(handle, why, step,
                                 error != 0 ? detail::ErrnoError(error) : SystemError{});
    };

    // The system console by its device number, whatever name or link leads
    // to it: not even opened when the node tells (opening a tty raises its
    // modem lines), and checked again on what was opened.
    const std::vector<dev_t> consoles = ConsoleDevices(environment);
    const auto isConsole = [&](dev_t device) {
        return std::find(consoles.begin(), consoles.end(), device) != consoles.end();
    };
    struct stat node {};
    if (::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && isConsole(node.st_rdev)) {
        return fail(OpenError::SystemConsole, OpenStep::Inspect, 0);
    }
    // O_NONBLOCK: do not wait for carrier on open, and let WriteAll bound
    // every write. O_NOCTTY: never become this program's controlling tty.
    // Each step is made again when a signal interrupts it, a few times.
    native->fd = RetryInterrupted(
        [&] { return sys.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (native->fd < 0) {
        const int error = errno;
        return fail(OpenErrorFor(error), OpenStep::Open, error);
    }
    const int fd = native->fd;
    struct stat status {};
    if (RetryInterrupted([&] { return sys.fstat(fd, &status); }) < 0) {
        const int error = errno;
        return fail(OpenError::Other, OpenStep::Inspect, error);
    }
    if (!S_ISCHR(status.st_mode)) {
        // A plain file or a directory: nothing the system failed at.
        return fail(OpenError::NotATty, OpenStep::Inspect, 0);
    }
    if (const OpenError refused = RefusedTerminal(status.st_rdev); refused != OpenError::None) {
        return fail(refused, OpenStep::Inspect, 0);
    }
    if (isConsole(status.st_rdev)) {
        return fail(OpenError::SystemConsole, OpenStep::Inspect, 0);
    }
    // What isatty() asks: /dev/null or /dev/zero would take the pattern
    // without a line behind them.
    termios settings{};
    if (RetryInterrupted([&] { return sys.ioctl(fd, TCGETS, &settings); }) < 0) {
        const int error = errno;
        const OpenError why = error == EINVAL ? OpenError::NotATty : OpenErrorFor(error);
        return fail(why, OpenStep::Inspect, error);
    }
    // A pseudo-terminal master under another name: only a master knows its
    // pseudo-terminal's number.
    unsigned ptyNumber = 0;
    if (RetryInterrupted([&] { return sys.ioctl(fd, TIOCGPTN, &ptyNumber); }) == 0) {
        return fail(OpenError::PseudoTerminalMaster, OpenStep::Inspect, 0);
    }
    // This program's own terminal under its own name (/dev/pts/3): only the
    // controlling terminal answers with its session.
    pid_t session = 0;
    if (RetryInterrupted([&] { return sys.ioctl(fd, TIOCGSID, &session); }) == 0) {
        return fail(OpenError::OwnTerminal, OpenStep::Inspect, 0);
    }
    // The lock keeps out every program that locks, root included; TIOCEXCL
    // keeps out programs that do not lock, unless they run as root.
    if (RetryInterrupted([&] { return sys.flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
        const int error = errno;
        return fail(OpenErrorFor(error), OpenStep::Lock, error);
    }
    native->locked = true;
    // Root passes another program's TIOCEXCL, and would write into its
    // session and clear its flag on close: a port already exclusive is busy.
    int exclusive = 0;
    if (RetryInterrupted([&] { return sys.ioctl(fd, TIOCGEXCL, &exclusive); }) < 0) {
        const int error = errno;
        return fail(OpenErrorFor(error), OpenStep::Exclusive, error);
    }
    if (exclusive != 0) {
        return fail(OpenError::Busy, OpenStep::Exclusive, EBUSY);
    }
    // The last step, so that no failure after it leaves the flag set: on a
    // pseudo-terminal it outlives the descriptor.
    if (RetryInterrupted([&] { return sys.ioctl(fd, TIOCEXCL, nullptr); }) < 0) {
        const int error = errno;
        return fail(OpenErrorFor(error), OpenStep::Exclusive, error);
    }
    native->exclusive = true;
    HandleAccess::Adopt(handle, std::move(native));
}

int NativeDescriptor(const PortHandle& handle) {
    const PortHandle::Native* native = HandleAccess::NativeOf(handle);
    return native ? native->fd : -1;
}

ConfigureOutcome ConfigureLine(PortHandle& handle, const LineSetup& setup) {
    ConfigureOutcome outcome;
    outcome.device = handle.Device();
    outcome.requested = setup.value;
    outcome.framingAsked = setup.framing;
    const auto refuse = [&](ConfigureError why, int error) {
        outcome.error = why;
        if (error != 0) outcome.system = detail::ErrnoError(error);
        return outcome;
    };
    const PortHandle::Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        return refuse(ConfigureError::NotOpen, 0);
    }
    // kInputQueueSize and kOutputQueueSize have nothing to act on here: a
    // Linux tty's buffers belong to the driver and cannot be sized per port.
    if (setup.value == 0) {
        // B0 is not a rate: it drops DTR and hangs up the line.
        return refuse(ConfigureError::ZeroRate, 0);
    }

    const int fd = native->fd;
    LineSettings settings;
    if (const int error = ReadLineSettings(fd, settings)) {
        return refuse(ConfigureError::ReadSettings, error);
    }
    ApplyFraming(settings, setup.value, setup.framing);
    if (setup.raw) {
        MakeRaw(settings);
    }
    if (const int error = WriteLineSettings(fd, settings)) {
        return refuse(ConfigureError::WriteSettings, error);
    }
    LineSettings readBack;
    if (const int error = ReadLineSettings(fd, readBack)) {
        return refuse(ConfigureError::ReadBack, error);
    }
    outcome.readBack = readBack.outputSpeed;
    // The input rate is c_ispeed; 0 there means the output rate serves both
    // directions.
    outcome.readBackInput = readBack.inputSpeed != 0 ? readBack.inputSpeed : readBack.outputSpeed;
    // termios2 carries the rate as baud (BOTHER): every tty driver takes the
    // number as a rate, and a code word there is a rate of some 1.9 Gbaud.
    outcome.ratesArePlain = true;
    const FramingSummary set = SummarizeFraming(readBack);
    outcome.framingSet = {set.dataBits, set.parity, set.stopBits};
    return outcome;
}

std::optional<ReceiveCounters> ReadReceiveCounters(PortHandle& handle) {
    const PortHandle::Native* native = HandleAccess::NativeOf(handle);
    ReceiveCounters counters;
    if (!native || ReadCounters(native->fd, counters) != 0) {
        return std::nullopt;
    }
    return counters;
}

CloseOutcome ClosePort(PortHandle& handle) {
    CloseOutcome outcome;
    outcome.device = handle.Device();
    const std::unique_ptr<PortHandle::Native> native = HandleAccess::Release(handle);
    if (!native) {
        return outcome;
    }
    const auto& sys = Sys();
    const int fd = native->fd;

    // Wait for the output to drain only as long as writing what may still be
    // ours takes, then drop the rest. TIOCOUTQ bounds what is ours from
    // above, never from below: cdc_acm counts whole USB buffers (10240 after
    // 10 bytes), and echoes of what arrived are queued too. A queue that did
    // drain is left alone: flushing it would clip the last characters still
    // in the UART's FIFO (and, on a pseudo-terminal, data the other side has
    // not read yet).
    int queued = 0;
    const auto readQueue = [&] {
        return RetryInterrupted([&] { return sys.ioctl(fd, TIOCOUTQ, &queued); }) == 0 ? 0 : errno;
    };
    const auto ours = [&] {
        return std::min(native->written, static_cast<std::size_t>(std::max(queued, 0)));
    };
    int error = readQueue();
    if (error == 0 && ours() > 0) {
        constexpr int kSleepMs = 10;
        outcome.waitedMs = WriteDeadlineMs(handle.Timeouts(), ours());
        const auto deadline = detail::DeadlineAfter(outcome.waitedMs);
        while (error == 0 && queued > 0) {
            if (StopRequested() != 0) {
                outcome.stopped = true;  // what is left is dropped at once
                break;
            }
            const int sliceMs = detail::NextSliceMs(deadline, kSleepMs);
            if (sliceMs == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
            error = readQueue();
        }
    }
    if (error == 0) {
        outcome.unsent = ours();
    } else if (error != ENOTTY) {
        // Nothing tells what went out: all that was written may not have.
        outcome.queueUnreadable = detail::ErrnoError(error);
        outcome.unsent = native->written;
    }
    // A device without a tty's queue (ENOTTY) has nothing to drain or drop.
    const bool drained = error == ENOTTY || (error == 0 && queued <= 0);
    if (!drained) {
        const auto flush = [&] {
            return sys.ioctl(fd, TCFLSH,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(TCOFLUSH)));
        };
        if (RetryInterrupted(flush) == 0) {
            outcome.dropped = true;
        } else {
            outcome.dropFailed = detail::ErrnoError(errno);
        }
    }
    // Neither failure below is reported: the lock goes with the descriptor,
    // and a UART's tty drops TIOCEXCL on its last close (only a
    // pseudo-terminal's outlives it, while its master stays open).
    if (native->exclusive) {
        RetryInterrupted([&] { return sys.ioctl(fd, TIOCNXCL, nullptr); });
    }
    if (native->locked) {
        RetryInterrupted([&] { return sys.flock(fd, LOCK_UN); });
    }
    // Output that did not drain may not be dropped by the flush (cdc_acm's
    // transfers in flight), and then the close would wait out the port's
    // closing_wait: it is cut short at once. A queue that drained is not
    // cut: the kernel's last wait there is for the UART's FIFO, which is
    // short and sends the last characters.
    std::optional<ClosingWaitCutter> cutter;
    if (!drained) {
        constexpr std::chrono::milliseconds kFirst{5};
        constexpr std::chrono::milliseconds kEvery{20};
        cutter.emplace(kFirst, kEvery);
    }
    // Never retried: on Linux the descriptor is gone even when close fails.
    // A failure (EIO) may mean that written data did not go out.
    const int closed = sys.close(fd);
    const int closeError = errno;
    cutter.reset();
    if (closed < 0) {
        outcome.closeFailed = detail::ErrnoError(closeError);
    }
    return outcome;
}

}  // namespace ravok::port
