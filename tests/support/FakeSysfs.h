#pragma once

// A fake sysfs tree, as the kernel lays out what it knows of its ttys:
// class/tty/<name> links to the tty's node below its device, the node's
// "device" link points back at the device, the device's "driver" link at
// its driver, and a USB device directory carries idVendor, idProduct and
// the strings the device reports. With a device directory, each tty listed
// also gets a node there, as udev makes them.

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/PseudoTerminal.h"

namespace ravok::testing {

class FakeSysfs {
  public:
    // `devices`: where listed ttys get their nodes; none when empty (the
    // caller makes them).
    explicit FakeSysfs(std::filesystem::path root, std::filesystem::path devices = {})
        : root_(std::move(root)), devices_(std::move(devices)) {
        std::filesystem::create_directories(root_ / "class" / "tty");
        if (!devices_.empty()) std::filesystem::create_directories(devices_);
    }

    const std::filesystem::path& Root() const { return root_; }
    const std::filesystem::path& Devices() const { return devices_; }

    // A platform device, e.g. an on-board UART: devices/platform/<name>.
    std::filesystem::path PlatformDevice(const std::string& name) const {
        const auto device = root_ / "devices" / "platform" / name;
        std::filesystem::create_directories(device);
        return device;
    }

    // A USB device below a root hub, with its identity; `manufacturer`,
    // `product` and the release number `bcdDevice` ("0600") are left out
    // when empty.
    std::filesystem::path UsbDevice(const std::string& name, const std::string& vendor,
                                    const std::string& productId,
                                    const std::string& manufacturer = {},
                                    const std::string& product = {},
                                    const std::string& bcdDevice = {}) const {
        const auto device = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / name;
        WriteFile(device / "idVendor", vendor + "\n");
        WriteFile(device / "idProduct", productId + "\n");
        if (!manufacturer.empty()) WriteFile(device / "manufacturer", manufacturer + "\n");
        if (!product.empty()) WriteFile(device / "product", product + "\n");
        if (!bcdDevice.empty()) WriteFile(device / "bcdDevice", bcdDevice + "\n");
        return device;
    }

    // A PCI device on the PCI bus, with its vendor and device ids ("0x1b36").
    std::filesystem::path PciDevice(const std::string& slot, const std::string& vendor,
                                    const std::string& device) const {
        namespace fs = std::filesystem;
        const fs::path directory = root_ / "devices" / "pci0000:00" / slot;
        WriteFile(directory / "vendor", vendor + "\n");
        WriteFile(directory / "device", device + "\n");
        const fs::path bus = root_ / "bus" / "pci";
        fs::create_directories(bus);
        fs::create_directory_symlink(fs::relative(bus, directory), directory / "subsystem");
        return directory;
    }

    // What the serial core shows of a UART in its tty's directory `node`
    // (as AddTty returns it): uartclk, the flags ("0x10030"), the custom
    // divisor and the port type.
    void SerialCoreAttributes(const std::filesystem::path& node, std::uint32_t uartclk,
                              const std::string& flags = "0x0", std::uint32_t customDivisor = 0,
                              std::uint32_t type = 4) const {
        WriteFile(node / "uartclk", std::to_string(uartclk) + "\n");
        WriteFile(node / "flags", flags + "\n");
        WriteFile(node / "custom_divisor", std::to_string(customDivisor) + "\n");
        WriteFile(node / "type", std::to_string(type) + "\n");
    }

    // Lists the tty at `node` (as AddTty returns it) under its device number
    // in dev/char, as the kernel lists every character device.
    void CharDevice(const std::filesystem::path& node, dev_t number) const {
        namespace fs = std::filesystem;
        const fs::path directory = root_ / "dev" / "char";
        fs::create_directories(directory);
        fs::create_directory_symlink(
            fs::relative(node, directory),
            directory / (std::to_string(major(number)) + ":" + std::to_string(minor(number))));
    }

    // The consoles the kernel names in class/tty/console/active, e.g. "tty0 ttyS0".
    void ActiveConsoles(const std::string& names) const {
        WriteFile(root_ / "class" / "tty" / "console" / "active", names + "\n");
    }

    // The serial core's devices below a UART's `device`, as kernels since
    // 6.5 have them on the bus serial-base: a controller "<name>:0" bound to
    // the driver "ctrl" and below it a port "<name>:0.0" bound to "port",
    // where the tty hangs. Returns the port device.
    std::filesystem::path SerialCore(const std::filesystem::path& device) const {
        namespace fs = std::filesystem;
        const std::string name = device.filename().string();
        const fs::path controller = device / (name + ":0");
        const fs::path port = controller / (name + ":0.0");
        const fs::path bus = root_ / "bus" / "serial-base";
        for (const auto& [child, driver] :
             {std::pair{controller, "ctrl"}, std::pair{port, "port"}}) {
            fs::create_directories(child);
            fs::create_directories(bus / "drivers" / driver);
            fs::create_directory_symlink(fs::relative(bus / "drivers" / driver, child),
                                         child / "driver");
            fs::create_directory_symlink(fs::relative(bus, child), child / "subsystem");
        }
        return port;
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
        // Discovery only looks whether the node is there.
        if (!devices_.empty()) WriteFile(devices_ / name, "");
        return node;
    }

  private:
    std::filesystem::path root_;
    std::filesystem::path devices_;
};

}  // namespace ravok::testing
