#pragma once

// A fake sysfs tree, as the kernel lays out what it knows of its ttys:
// class/tty/<name> links to the tty's node below its device, the node's
// "device" link points back at the device, the device's "driver" link at
// its driver, and a USB device directory carries idVendor, idProduct and
// the strings the device reports.

#include <filesystem>
#include <string>

#include "support/PseudoTerminal.h"

namespace ravok::testing {

class FakeSysfs {
  public:
    explicit FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "class" / "tty");
    }

    const std::filesystem::path& Root() const { return root_; }

    // A platform device, e.g. an on-board UART: devices/platform/<name>.
    std::filesystem::path PlatformDevice(const std::string& name) const {
        const auto device = root_ / "devices" / "platform" / name;
        std::filesystem::create_directories(device);
        return device;
    }

    // A USB device below a root hub, with its identity; `manufacturer` and
    // `product` are left out when empty.
    std::filesystem::path UsbDevice(const std::string& name, const std::string& vendor,
                                    const std::string& productId,
                                    const std::string& manufacturer = {},
                                    const std::string& product = {}) const {
        const auto device = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / name;
        WriteFile(device / "idVendor", vendor + "\n");
        WriteFile(device / "idProduct", productId + "\n");
        if (!manufacturer.empty()) WriteFile(device / "manufacturer", manufacturer + "\n");
        if (!product.empty()) WriteFile(device / "product", product + "\n");
        return device;
    }

    // Lists tty `name` below `device` (none for a virtual terminal or a
    // pseudo-terminal), the device bound to `driver` and, for a ttyS entry,
    // with its "type" attribute (none when empty). Returns the tty's node.
    std::filesystem::path AddTty(const std::string& name, const std::filesystem::path& device,
                                 const std::string& driver = {},
                                 const std::string& type = {}) const {
        namespace fs = std::filesystem;
        const fs::path node =
            device.empty() ? root_ / "devices" / "virtual" / "tty" / name : device / "tty" / name;
        fs::create_directories(node);
        if (!device.empty()) {
            fs::create_directory_symlink(fs::relative(device, node), node / "device");
        }
        if (!driver.empty() && !fs::exists(device / "driver")) {
            const fs::path target = root_ / "bus" / "drivers" / driver;
            fs::create_directories(target);
            fs::create_directory_symlink(fs::relative(target, device), device / "driver");
        }
        if (!type.empty()) WriteFile(node / "type", type + "\n");
        fs::create_directory_symlink(fs::relative(node, root_ / "class" / "tty"),
                                     root_ / "class" / "tty" / name);
        return node;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace ravok::testing
