// Serial port access on Linux: the tty interface behind SerialPort.h.
// Ports are found in sysfs without opening them, opened exclusively with a
// lock and TIOCEXCL, configured through termios2 (Termios2.cpp) and closed
// without waiting on a line that cannot drain.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PortDetailLinux.h"
#include "SerialPort.h"
#include "SystemCallsLinux.h"
#include "Termios2.h"
#include "model/NumberFormat.h"
#include "util/TextHelpers.h"

namespace ravok::port {

namespace {

namespace fs = std::filesystem;

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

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

// The first line of a small sysfs attribute, without trailing white space;
// empty when it cannot be read.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return {};
    }
    constexpr std::size_t kMaxLength = 256;
    if (line.size() > kMaxLength) {
        line.resize(kMaxLength);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// A ttyS entry exists for every possible 8250 port; an empty placeholder
// says so with type 0 (PORT_UNKNOWN).
bool HasUart(const fs::path& entry) {
    const std::string type = ReadAttribute(entry / "type");
    return !type.empty() &&
           std::all_of(type.begin(), type.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           type.find_first_not_of('0') != std::string::npos;
}

bool IsInside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return p != path.end();
}

// Driver and, for a USB device, its identity: the USB device directory is
// the nearest ancestor of the tty's device that holds idVendor and
// idProduct (ttyUSB hangs below a port below the interface, ttyACM below
// the interface).
void DescribeFromSysfs(const fs::path& entry, const fs::path& sysfsRoot, PortInfo& info) {
    std::error_code error;
    const fs::path deviceLink = entry / "device";
    const fs::path driverLink = fs::read_symlink(deviceLink / "driver", error);
    if (!error) {
        info.driver = driverLink.filename().string();
    }
    const fs::path root = fs::canonical(sysfsRoot, error);
    if (error) {
        return;
    }
    fs::path directory = fs::canonical(deviceLink, error);
    constexpr int kMaxLevels = 16;
    for (int level = 0; !error && level < kMaxLevels && IsInside(directory, root); ++level) {
        if (fs::exists(directory / "idVendor", error) &&
            fs::exists(directory / "idProduct", error)) {
            const std::string vendor = ReadAttribute(directory / "idVendor");
            const std::string product = ReadAttribute(directory / "idProduct");
            if (!vendor.empty() && !product.empty()) {
                info.usbId = vendor + ":" + product;
            }
            info.manufacturer = ReadAttribute(directory / "manufacturer");
            info.product = ReadAttribute(directory / "product");
            return;
        }
        directory = directory.parent_path();
    }
}

}  // namespace

Discovery DiscoverPorts(const PortEnvironment& environment) {
    Discovery discovery;
    std::error_code error;
    fs::directory_iterator entries(fs::path(environment.sysfsRoot) / "class" / "tty", error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path entry = entries->path();
        const std::string name = entry.filename().string();
        const auto number = NumberForDeviceName(name);
        if (!number) {
            continue;
        }
        // Virtual terminals and pseudo-terminals have no device behind them.
        std::error_code linkError;
        if (!fs::exists(entry / "device", linkError)) {
            continue;
        }
        if (name.rfind("ttyS", 0) == 0 && !HasUart(entry)) {
            continue;
        }
        PortInfo info;
        info.number = *number;
        info.device = JoinPath(environment.deviceDir, name);
        DescribeFromSysfs(entry, environment.sysfsRoot, info);
        discovery.ports.push_back(std::move(info));
    }
    std::sort(discovery.ports.begin(), discovery.ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.number < b.number; });
    for (const auto& port : discovery.ports) {
        if (discovery.count == 2) {
            break;
        }
        discovery.numbers[discovery.count++] = port.number;
    }
    return discovery;
}

PortHandle OpenDevice(const std::string& path) {
    const auto& sys = Sys();
    PortHandle handle;
    handle.device_ = path;
    const auto fail = [&](OpenError why, const std::string& text) {
        if (handle.fd_ >= 0) {
            // Closing the only descriptor also drops the lock.
            sys.close(handle.fd_);
        }
        handle.fd_ = -1;
        handle.locked_ = false;
        handle.exclusive_ = false;
        handle.error_ = why;
        handle.reason_ = path + ": " + text;
        return std::move(handle);
    };

    // O_NONBLOCK: do not wait for carrier on open, and let WriteAll bound
    // every write. O_NOCTTY: never become this program's controlling tty.
    // Each step is made again when a signal interrupts it, a few times.
    using detail::RetryInterrupted;
    handle.fd_ = RetryInterrupted(
        [&] { return sys.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (handle.fd_ < 0) {
        const int error = errno;
        return fail(OpenErrorFor(error), detail::ErrorText(error));
    }
    const int fd = handle.fd_;
    struct stat status {};
    if (RetryInterrupted([&] { return sys.fstat(fd, &status); }) < 0) {
        const int error = errno;
        return fail(OpenError::Other, detail::ErrorText(error));
    }
    if (!S_ISCHR(status.st_mode)) {
        return fail(OpenError::NotATty, "not a device");
    }
    // The lock keeps out every program that locks, root included; TIOCEXCL
    // keeps out programs that do not lock, unless they run as root.
    if (RetryInterrupted([&] { return sys.flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
        const int error = errno;
        // The system's text for a held lock ("Resource temporarily
        // unavailable") does not say who holds what.
        return fail(OpenErrorFor(error),
                    detail::ErrorText(error) +
                        (error == EWOULDBLOCK ? " (another program holds the port's lock)" : ""));
    }
    handle.locked_ = true;
    if (RetryInterrupted([&] { return sys.ioctl(fd, TIOCEXCL, nullptr); }) == 0) {
        handle.exclusive_ = true;
    } else if (errno != ENOTTY) {
        const int error = errno;
        return fail(OpenErrorFor(error), detail::ErrorText(error));
    }
    // A device that is not a terminal (ENOTTY) stays open under the lock:
    // its driver refuses the configuration, and that refusal is what the
    // caller reports.
    return handle;
}

PortHandle OpenPort(std::string_view numberText, const PortEnvironment& environment) {
    // The text only selects a row of the device table; it never becomes part
    // of a path, so "../x" or "/dev/null" cannot reach a file.
    const auto number = ParsePortNumber(numberText);
    const auto name = number ? DeviceNameForNumber(*number) : std::nullopt;
    if (!name) {
        PortHandle handle;
        handle.error_ = OpenError::BadNumber;
        handle.reason_ = QuotedForMessage(numberText) + " is not a port number from " +
                         std::to_string(kFirstPortNumber) + " to " +
                         std::to_string(kLastPortNumber);
        return handle;
    }
    return OpenDevice(JoinPath(environment.deviceDir, *name));
}

ConfigureOutcome ConfigurePort(PortHandle& handle, std::uint32_t value) {
    ConfigureOutcome outcome;
    outcome.requested = value;
    const auto refuse = [&](std::string reason) {
        outcome.accepted = false;
        outcome.message = "error configuring " + Decimal(value) + " (" + Hex8(value) + ")";
        outcome.reason = std::move(reason);
        return outcome;
    };
    if (!handle.IsValid()) {
        return refuse("the port is not open");
    }
    // kInputQueueSize and kOutputQueueSize have nothing to act on here: a
    // Linux tty's buffers belong to the driver and cannot be sized per port.
    handle.timeouts_ = PortTimeouts{};
    if (value == 0) {
        // B0 is not a rate: it drops DTR and hangs up the line.
        return refuse("a rate of 0 hangs up the line");
    }

    const int fd = handle.fd_;
    LineSettings settings;
    if (const int error = ReadLineSettings(fd, settings)) {
        return refuse(handle.device_ + ": " + detail::ErrorText(error));
    }
    ApplyTestFraming(settings, value);
    if (const int error = WriteLineSettings(fd, settings)) {
        return refuse(handle.device_ + ": " + detail::ErrorText(error));
    }
    LineSettings readBack;
    if (const int error = ReadLineSettings(fd, readBack)) {
        return refuse(handle.device_ + ": reading the settings back: " + detail::ErrorText(error));
    }
    outcome.accepted = true;
    outcome.readBack = readBack.outputSpeed;
    outcome.message =
        "Baud set to " + Decimal(outcome.readBack) + " (" + Hex8(outcome.readBack) + ")";
    return outcome;
}

CloseOutcome ClosePort(PortHandle& handle) {
    CloseOutcome outcome;
    if (!handle.IsValid()) {
        return outcome;
    }
    const auto& sys = Sys();
    const int fd = handle.fd_;
    using detail::RetryInterrupted;
    const auto report = [&](const std::string& what) {
        outcome.ok = false;
        outcome.reason += (outcome.reason.empty() ? handle.device_ + ": " : "; ") + what;
    };

    // A plain close on a UART whose output cannot drain waits closing_wait
    // (30 s by default); wait for the queue only as long as a write of what
    // is queued may take, then drop the rest. A queue that did drain is left
    // alone: flushing it would clip the last characters still in the UART's
    // FIFO (and, on a pseudo-terminal, data the other side has not read yet).
    int queued = 0;
    const auto readQueue = [&] {
        return RetryInterrupted([&] { return sys.ioctl(fd, TIOCOUTQ, &queued); }) == 0 ? 0 : errno;
    };
    int error = readQueue();
    if (error == 0 && queued > 0) {
        constexpr int kSleepMs = 10;
        const auto waitMs = WriteDeadlineMs(handle.timeouts_, static_cast<std::size_t>(queued));
        const auto deadline = detail::DeadlineAfter(waitMs);
        while (error == 0 && queued > 0) {
            const int sliceMs = detail::NextSliceMs(deadline, kSleepMs);
            if (sliceMs == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
            error = readQueue();
        }
        if (error == 0 && queued > 0) {
            report(std::to_string(queued) + " bytes still queued after " + std::to_string(waitMs) +
                   " ms");
        }
    }
    // A device without a tty's queue (ENOTTY) has nothing to drain or drop.
    const bool drained = error == ENOTTY || (error == 0 && queued <= 0);
    if (error != 0 && error != ENOTTY) {
        report("the output queue could not be read (" + detail::ErrorText(error) + ")");
    }
    if (!drained) {
        const auto flush = [&] {
            return sys.ioctl(fd, TCFLSH,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(TCOFLUSH)));
        };
        if (RetryInterrupted(flush) == 0) {
            outcome.reason += error == 0 ? " were dropped" : ", unsent output was dropped";
        } else {
            report("dropping unsent output failed (" + detail::ErrorText(errno) + ")");
        }
    }
    // Neither failure below is reported: the lock goes with the descriptor,
    // and a UART's tty drops TIOCEXCL on its last close (only a
    // pseudo-terminal's outlives it, while its master stays open).
    if (handle.exclusive_) {
        RetryInterrupted([&] { return sys.ioctl(fd, TIOCNXCL, nullptr); });
    }
    if (handle.locked_) {
        RetryInterrupted([&] { return sys.flock(fd, LOCK_UN); });
    }
    // Never retried: on Linux the descriptor is gone even when close fails.
    // A failure (EIO) may mean that written data did not go out.
    if (sys.close(fd) < 0) {
        report("close: " + detail::ErrorText(errno));
    }
    handle.fd_ = -1;
    handle.locked_ = false;
    handle.exclusive_ = false;
    return outcome;
}

}  // namespace ravok::port
