// Where ports live on Linux: the table between port numbers and tty names,
// and the directories the backend reads.

#include "PortDetail.h"
#include "PortLinux.h"

namespace ravok::port {

namespace {

// One block of port numbers served by one kind of device. The table is the
// only place that knows how numbers and device names relate; opening and
// discovery both go through it.
struct DeviceBlock {
    std::string_view prefix;
    unsigned firstNumber;
    unsigned count;
};

constexpr DeviceBlock kDeviceBlocks[] = {
    {"ttyS", 1, 64},      // on-board and PCI/PCIe UARTs: COM1 is ttyS0
    {"ttyUSB", 65, 64},   // USB serial adapters
    {"ttyACM", 129, 64},  // USB CDC-ACM devices
    {"ttyAMA", 193, 63},  // ARM PrimeCell UARTs, up to COM255
};

static_assert(kDeviceBlocks[3].firstNumber + kDeviceBlocks[3].count - 1 == kLastPortNumber);

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

}  // namespace

PortEnvironment SystemEnvironment() {
    return {"/dev", "/sys", "/proc/consoles", {"/run/lock", "/var/lock"}};
}

std::string InventoryLocation(const PortEnvironment& environment) {
    return JoinPath(environment.inventoryRoot, "class/tty");
}

std::optional<std::string> DeviceNameForNumber(unsigned number) {
    for (const auto& block : kDeviceBlocks) {
        if (number >= block.firstNumber && number - block.firstNumber < block.count) {
            return std::string(block.prefix) + std::to_string(number - block.firstNumber);
        }
    }
    return std::nullopt;
}

std::optional<unsigned> NumberForDeviceName(std::string_view name) {
    for (const auto& block : kDeviceBlocks) {
        if (name.size() <= block.prefix.size() ||
            name.substr(0, block.prefix.size()) != block.prefix) {
            continue;
        }
        // Prefixes are not prefix-free ("ttyS" begins "ttySAC0"), so a name
        // belongs to a block only when digits alone follow its prefix.
        const auto index = detail::PlainDecimal(name.substr(block.prefix.size()), 2);
        if (index && *index < block.count) {
            return block.firstNumber + *index;
        }
    }
    return std::nullopt;
}

std::optional<std::string> DeviceForNumber(unsigned number, const PortEnvironment& environment) {
    const auto name = DeviceNameForNumber(number);
    if (!name) {
        return std::nullopt;
    }
    return JoinPath(environment.deviceDirectory, *name);
}

}  // namespace ravok::port
