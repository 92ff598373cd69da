// Port discovery on Linux: the ports sysfs lists, described from what sysfs
// knows of their devices, without opening any port.
//
// The command line lets the user point discovery at any tree, so nothing in
// it is trusted: attributes are read only when they are regular files, never
// through a link, without blocking and at most a page each, and every walk
// up the tree stays inside it and has a bound.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "PortDetail.h"
#include "PortLinux.h"
#include "SerialPort.h"

namespace ravok::port {

namespace {

namespace fs = std::filesystem;

// A sysfs attribute fills at most one page.
constexpr std::size_t kMaxAttributeBytes = 4096;
// What a listing keeps of one.
constexpr std::size_t kMaxAttributeLength = 256;
// How far up the tree a walk from a tty's device goes.
constexpr int kMaxLevels = 16;

// The bytes of a regular file, at most kMaxAttributeBytes of them, and
// whether the file ended within them. False when it is no regular file or
// cannot be read. A FIFO would block the open or the read, a link may lead
// to a device (opening a tty wakes its modem lines; /dev/zero never ends):
// the entry is checked before the open, which follows no link and does not
// wait, and what was opened is checked again in case the entry was swapped.
bool ReadRegularFile(const fs::path& file, std::string& bytes, bool& complete) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    char buffer[kMaxAttributeBytes + 1];  // one byte more tells whether the file goes on
    std::size_t got = 0;
    while (ok && got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    complete = got <= kMaxAttributeBytes;
    bytes.assign(buffer, std::min(got, kMaxAttributeBytes));
    return ok;
}

// The first line of a small sysfs attribute, without trailing white space
// and cut at kMaxAttributeLength; empty when it cannot be read safely or
// when its first line does not end within a page (no attribute is longer).
std::string ReadAttribute(const fs::path& file) {
    std::string bytes;
    bool complete = false;
    if (!ReadRegularFile(file, bytes, complete)) {
        return {};
    }
    const std::size_t end = bytes.find('\n');
    if (end == std::string::npos && !complete) {
        return {};
    }
    std::string line = bytes.substr(0, end);
    if (line.size() > kMaxAttributeLength) {
        line.resize(kMaxAttributeLength);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// A ttyS entry exists for every possible 8250 port; an empty placeholder
// says so with type 0 (PORT_UNKNOWN).
bool HasUart(const fs::path& entry) {
    const auto type = detail::PlainDecimal(ReadAttribute(entry / "type"), 9);
    return type && *type != 0;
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

// The name a link of `directory` points at ("serial8250" for a driver link
// to .../drivers/serial8250); empty when there is no such link.
std::string LinkName(const fs::path& directory, const char* link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(directory / link, error);
    return error ? std::string() : target.filename().string();
}

// The driver that runs the port's hardware. On current kernels a UART's tty
// hangs below the serial core's own devices, on the bus "serial-base": a
// port device bound to the driver "port" below a controller bound to "ctrl".
// The real driver (serial8250, a PCI or PNP serial driver) is bound to the
// first device above them. `device` is canonical and inside `root`.
std::string DriverOf(fs::path device, const fs::path& root) {
    for (int level = 0; level < kMaxLevels && IsInside(device, root); ++level) {
        if (LinkName(device, "subsystem") != "serial-base") {
            return LinkName(device, "driver");
        }
        device = device.parent_path();
    }
    return {};
}

// Driver and, for a USB device, its identity: the USB device directory is
// the nearest ancestor of the tty's device that holds idVendor and
// idProduct (ttyUSB hangs below a port below the interface, ttyACM below
// the interface). `root` is the sysfs tree's canonical path.
void DescribeFromSysfs(const fs::path& entry, const fs::path& root, PortInfo& info) {
    std::error_code error;
    fs::path directory = fs::canonical(entry / "device", error);
    if (error) {
        return;
    }
    info.driver = DriverOf(directory, root);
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
    // The tree every walk up from a device stays inside, resolved once; when
    // it cannot be, the ports are listed without descriptions.
    std::error_code rootError;
    const fs::path root = fs::canonical(environment.inventoryRoot, rootError);
    std::error_code error;
    fs::directory_iterator entries(InventoryLocation(environment), error);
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
        // A port the kernel knows but whose node is missing from the device
        // directory (another device directory, a container, a node removed)
        // cannot be opened: offered as port A, it would stand in the way of
        // one that can.
        PortInfo info;
        info.number = *number;
        info.device = *DeviceForNumber(*number, environment);
        std::error_code nodeError;
        if (!fs::exists(info.device, nodeError)) {
            continue;
        }
        if (!rootError) {
            DescribeFromSysfs(entry, root, info);
        }
        discovery.ports.push_back(std::move(info));
    }
    detail::RankPorts(discovery);
    return discovery;
}

}  // namespace ravok::port
