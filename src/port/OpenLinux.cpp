// Opening a port on Linux: exclusively, with a lock and TIOCEXCL, and only
// a terminal that can be a serial port.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "ConsolesLinux.h"
#include "LineLinux.h"
#include "PortDetailLinux.h"
#include "PortLinux.h"
#include "SerialPort.h"
#include "SystemCallsLinux.h"
#include "UucpLockLinux.h"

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
    auto native = std::make_unique<TtyLine>();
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
    // Programs that mark a port with a lock file (minicom) know no flock:
    // theirs is honoured and ours written before opening, which raises DTR.
    detail::UucpLockAttempt lockFile = detail::TakeUucpLock(path, environment.lockDirectories,
                                                                 environment.deviceDirectory);
    if (lockFile.busy.held) {
        return fail(OpenError::Busy, OpenStep::Lock, EBUSY);
    }
    native->uucpLock = std::move(lockFile.lock);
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
    const TtyLine* tty = TtyOf(handle);
    return tty ? tty->fd : -1;
}

}  // namespace ravok::port
