// What makes an open port's rate on Linux: the tty's entry in sysfs (found
// by its device number, so any name or link that led to it will do), its
// driver, and the serial core's or ftdi_sio's own facts.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "LineLinux.h"
#include "PortDetailLinux.h"
#include "RemoteLine.h"
#include "SerialPort.h"
#include "SysfsLinux.h"
#include "SystemCallsLinux.h"
#include "Termios2.h"

namespace ravok::port {

namespace {

namespace fs = std::filesystem;

// Unix98 pseudo-terminal slaves (/dev/pts/N) and the old BSD ones.
bool IsPseudoTerminalSlave(dev_t device) {
    const unsigned group = major(device);
    return (group >= 136 && group <= 143) || group == 3;
}

// The tty's own directory in the inventory, e.g. .../tty/ttyS0, from its
// device number; none when the inventory does not list it.
std::optional<fs::path> TtyEntry(dev_t device, const fs::path& root) {
    const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::error_code error;
    const fs::path entry = fs::canonical(root / "dev" / "char" / number, error);
    if (error || !sysfs::IsInside(entry, root)) return std::nullopt;
    return entry;
}

// The serial core's facts, from the port itself where it answers
// TIOCGSERIAL, else from its attributes in the inventory.
void SerialCoreFacts(int fd, const fs::path& entry, const fs::path& device, const fs::path& root,
                     RateFacts& facts) {
    facts.maker = RateMaker::SerialCore;
    SerialInfo info;
    if (ReadSerialInfo(fd, info) != 0 || info.baudBase == 0) {
        info.baudBase = sysfs::ReadNumber(entry / "uartclk").value_or(0) / 16;
        info.customDivisor = sysfs::ReadNumber(entry / "custom_divisor").value_or(0);
        info.flags = sysfs::ReadNumber(entry / "flags").value_or(0);
        info.type = sysfs::ReadNumber(entry / "type").value_or(0);
    }
    facts.uartClock = info.baudBase <= UINT32_MAX / 16 ? info.baudBase * 16 : 0;
    facts.customDivisor =
        (info.flags & kSpeedFlagsMask) == kCustomSpeedFlags ? info.customDivisor : 0;
    facts.magicMultiplier = (info.flags & kMagicMultiplierFlag) != 0;
    facts.portType = info.type;
    // Some PCI boards' UARTs divide in their own way: the vendor tells.
    if (const auto pci = sysfs::NearestWith(device, root, "vendor", "device");
        pci && sysfs::LinkName(*pci, "subsystem") == "pci") {
        facts.pciVendor =
            static_cast<std::uint16_t>(sysfs::ReadNumber(*pci / "vendor").value_or(0));
        facts.pciDevice =
            static_cast<std::uint16_t>(sysfs::ReadNumber(*pci / "device").value_or(0));
    }
}

}  // namespace

RateFacts ReadRateFacts(PortHandle& handle, const PortEnvironment& environment) {
    if (const RemoteLine* remote = RemoteOf(handle)) return remote->Facts();
    RateFacts facts;
    const TtyLine* tty = TtyOf(handle);
    if (!tty) return facts;
    struct stat status {};
    if (detail::RetryInterrupted([&] { return Sys().fstat(tty->fd, &status); }) != 0 ||
        !S_ISCHR(status.st_mode)) {
        return facts;
    }
    std::error_code error;
    const fs::path root = fs::canonical(environment.inventoryRoot, error);
    const std::optional<fs::path> entry = error ? std::nullopt : TtyEntry(status.st_rdev, root);
    if (!entry) {
        if (IsPseudoTerminalSlave(status.st_rdev)) facts.maker = RateMaker::PseudoTerminal;
        return facts;
    }
    const fs::path device = fs::canonical(*entry / "device", error);
    if (error || !sysfs::IsInside(device, root)) return facts;
    facts.driver = sysfs::DriverOf(device, root);
    // The serial core gives every port of its own these attributes.
    if (fs::exists(*entry / "uartclk", error)) {
        SerialCoreFacts(tty->fd, *entry, device, root, facts);
    } else if (facts.driver == "ftdi_sio") {
        const auto usb = sysfs::NearestWith(device, root, "idVendor", "idProduct");
        const auto release = usb ? sysfs::ReadHex16(*usb / "bcdDevice") : std::nullopt;
        if (release) {
            facts.maker = RateMaker::Ftdi;
            facts.bcdDevice = *release;
            // ftdi_sio gives the port a latency timer unless the chip has none.
            facts.latencyTimer = fs::exists(device / "latency_timer", error);
        }
    }
    return facts;
}

}  // namespace ravok::port
