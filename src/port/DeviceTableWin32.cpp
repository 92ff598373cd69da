// Where ports are on Windows: "\\.\COM" + number, listed in the registry.

#include "PortDetailWin32.h"
#include "SerialPort.h"

namespace ravok::port {

PortEnvironment SystemEnvironment() {
    return {"\\\\.\\", "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM"};
}

std::string InventoryLocation(const PortEnvironment& environment) {
    return environment.inventoryRoot;
}

std::optional<std::string> DeviceForNumber(unsigned number, const PortEnvironment& environment) {
    if (number < kFirstPortNumber || number > kLastPortNumber) return std::nullopt;
    return environment.deviceDirectory + "COM" + std::to_string(number);
}

}  // namespace ravok::port
