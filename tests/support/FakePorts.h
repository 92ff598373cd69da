#pragma once

// Pseudo-terminals dressed up as serial ports: a temporary device directory
// whose ttyS/ttyUSB names are symlinks to pseudo-terminal slaves, and a fake
// sysfs tree that lists them. Tests never touch the machine's own ports.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/SerialPort.h"

namespace ravok::testing {

class FakePorts {
  public:
    FakePorts() {
        char pattern[] = "/tmp/ravok-ports-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        std::filesystem::create_directories(root_ / "dev");
        std::filesystem::create_directories(root_ / "sys/class/tty");
        std::filesystem::create_directories(root_ / "sys/devices");
    }
    ~FakePorts() {
        for (auto& [name, fd] : masters_) close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakePorts(const FakePorts&) = delete;
    FakePorts& operator=(const FakePorts&) = delete;

    port::PortEnvironment Environment() const {
        return {(root_ / "dev").string(), (root_ / "sys").string()};
    }

    // Adds a port named `name` (e.g. "ttyS0", which is COM1) backed by a new
    // pseudo-terminal, listed in the fake sysfs.
    void AddPort(const std::string& name) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        masters_[name] = master;
        std::filesystem::create_symlink(ptsname(master), root_ / "dev" / name);
        ListInSysfs(name);
    }

    // Adds a node that is not a terminal (a symlink to /dev/null).
    void AddNullPort(const std::string& name) {
        std::filesystem::create_symlink("/dev/null", root_ / "dev" / name);
        ListInSysfs(name);
    }

    // Everything that reached the master side so far (waits up to `wait` for
    // at least `atLeast` bytes).
    std::vector<std::uint8_t> Received(const std::string& name, std::size_t atLeast = 1,
                                       std::chrono::milliseconds wait = std::chrono::seconds(2)) {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        const int fd = masters_.at(name);
        while (bytes.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

  private:
    void ListInSysfs(const std::string& name) {
        const auto device = root_ / "sys/devices" / name;
        std::filesystem::create_directories(device);
        const auto entry = root_ / "sys/class/tty" / name;
        std::filesystem::create_directories(entry);
        std::filesystem::create_directory_symlink(device, entry / "device");
        std::ofstream(entry / "type") << "4\n";  // a real UART type, not a placeholder
    }

    std::filesystem::path root_;
    std::map<std::string, int> masters_;
};

}  // namespace ravok::testing
