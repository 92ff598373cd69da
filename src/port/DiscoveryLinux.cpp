// Port discovery on Linux: the ports sysfs lists, described from what sysfs
// knows of their devices, without opening any port.
//
// The command line lets the user point discovery at any tree, so nothing in
// it is trusted (see SysfsLinux.h).

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "ConsolesLinux.h"
#include "PortDetail.h"
#include "PortLinux.h"
#include "SerialPort.h"
#include "SysfsLinux.h"

namespace ravok::port {

namespace {

namespace fs = std::filesystem;

// A ttyS entry exists for every possible 8250 port; an empty placeholder
// says so with type 0 (PORT_UNKNOWN).
bool HasUart(const fs::path& entry) {
    const auto type = detail::PlainDecimal(sysfs::ReadAttribute(entry / "type"), 9);
    return type && *type != 0;
}

// Driver and, for a USB device, its identity: the USB device directory is
// the nearest ancestor of the tty's device that holds idVendor and
// idProduct (ttyUSB hangs below a port below the interface, ttyACM below
// the interface). `root` is the sysfs tree's canonical path.
void DescribeFromSysfs(const fs::path& entry, const fs::path& root, PortInfo& info) {
    std::error_code error;
    const fs::path directory = fs::canonical(entry / "device", error);
    if (error) {
        return;
    }
    info.driver = sysfs::DriverOf(directory, root);
    if (const auto usb = sysfs::NearestWith(directory, root, "idVendor", "idProduct")) {
        const std::string vendor = sysfs::ReadAttribute(*usb / "idVendor");
        const std::string product = sysfs::ReadAttribute(*usb / "idProduct");
        if (!vendor.empty() && !product.empty()) {
            info.usbId = vendor + ":" + product;
        }
        info.manufacturer = sysfs::ReadAttribute(*usb / "manufacturer");
        info.product = sysfs::ReadAttribute(*usb / "product");
    }
}

}  // namespace

Discovery DiscoverPorts(const PortEnvironment& environment) {
    Discovery discovery;
    // The tree every walk up from a device stays inside, resolved once; when
    // it cannot be, the ports are listed without descriptions.
    std::error_code rootError;
    const fs::path root = fs::canonical(environment.inventoryRoot, rootError);
    const std::vector<dev_t> consoles = ConsoleDevices(environment);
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
        struct stat node {};
        if (::stat(info.device.c_str(), &node) != 0) {
            discovery.missingNodes.push_back(info.device);
            continue;
        }
        // The console by the device its node opens, which stat tells without
        // opening it.
        info.systemConsole = S_ISCHR(node.st_mode) && std::find(consoles.begin(), consoles.end(),
                                                                node.st_rdev) != consoles.end();
        if (!rootError) {
            DescribeFromSysfs(entry, root, info);
        }
        discovery.ports.push_back(std::move(info));
    }
    detail::RankPorts(discovery);
    return discovery;
}

}  // namespace ravok::port
