#pragma once

// Pseudo-terminals dressed up as serial ports: a temporary device directory
// whose ttyS/ttyUSB names are symlinks to pseudo-terminal slaves, and a fake
// sysfs tree that lists them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port/SerialPort.h"
#include "support/FakeSysfs.h"
#include "support/PseudoTerminal.h"

namespace ravok::testing {

class FakePorts {
  public:
    FakePorts() { std::filesystem::create_directories(Dev()); }

    port::PortEnvironment Environment() const { return {Dev().string(), sysfs_.Root().string()}; }

    // The path of port `name`'s node in the device directory.
    std::string DevicePath(const std::string& name) const { return (Dev() / name).string(); }

    // Adds a port named `name` (e.g. "ttyS0", which is COM1) backed by a new
    // pseudo-terminal, listed in the fake sysfs.
    void AddPort(const std::string& name) {
        auto& pty = ptys_[name] = std::make_unique<PseudoTerminal>();
        std::filesystem::create_symlink(pty->SlavePath(), Dev() / name);
        ListInSysfs(name);
    }

    // Adds port `name` as a USB adapter whose device reports `manufacturer`
    // and `product`, strings the device chooses itself.
    void AddUsbPort(const std::string& name, const std::string& manufacturer,
                    const std::string& product) {
        auto& pty = ptys_[name] = std::make_unique<PseudoTerminal>();
        std::filesystem::create_symlink(pty->SlavePath(), Dev() / name);
        const auto usb = sysfs_.UsbDevice("1-" + std::to_string(ptys_.size()), "0403", "6001",
                                          manufacturer, product);
        sysfs_.AddTty(name, usb / "1-1:1.0" / name, "ftdi_sio");
    }

    // Adds a node that links to `target`, a device of the system that is no
    // serial port (/dev/null, /dev/ptmx).
    void AddDeviceLink(const std::string& name, const std::string& target) {
        std::filesystem::create_symlink(target, Dev() / name);
        ListInSysfs(name);
    }

    // The pseudo-terminal behind port `name`, e.g. to connect a line to it.
    PseudoTerminal& Pty(const std::string& name) { return *ptys_.at(name); }

    void StopOutput(const std::string& name) { ptys_.at(name)->StopOutput(); }

    // As if the adapter behind port `name` were pulled out.
    void CloseMaster(const std::string& name) { ptys_.at(name)->CloseMaster(); }

    // What reached the master side of port `name`, waiting up to `wait` for
    // at least `atLeast` bytes.
    std::vector<std::uint8_t> Received(const std::string& name, std::size_t atLeast = 1,
                                       std::chrono::milliseconds wait = kReadBound) {
        return ptys_.at(name)->Read(atLeast, wait);
    }

  private:
    std::filesystem::path Dev() const { return temp_.Path() / "dev"; }

    void ListInSysfs(const std::string& name) {
        // A real UART type, not an empty placeholder.
        sysfs_.AddTty(name, sysfs_.PlatformDevice(name), "", "4");
    }

    TempDir temp_;
    FakeSysfs sysfs_{temp_.Path() / "sys"};
    std::map<std::string, std::unique_ptr<PseudoTerminal>> ptys_;
};

}  // namespace ravok::testing
