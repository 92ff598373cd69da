// Finding ports on Windows: from the registry without opening any, or, where
// the registry cannot be read, by opening them one after another.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PortDetailWin32.h"
#include "SerialPort.h"
// After windows.h (PortDetailWin32.h), which it needs.
#include <setupapi.h>

namespace ravok::port {

namespace {

// The registry key a PortEnvironment's inventory names, e.g.
// "HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM"; tests use a key of
// their own under HKEY_CURRENT_USER.
bool OpenInventoryKey(const std::string& location, HKEY& key) {
    static const std::pair<const char*, HKEY> kRoots[] = {
        {"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE},
        {"HKLM\\", HKEY_LOCAL_MACHINE},
        {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
        {"HKCU\\", HKEY_CURRENT_USER}};
    for (const auto& [prefix, root] : kRoots) {
        const std::string_view p(prefix);
        if (location.size() > p.size() && location.compare(0, p.size(), p) == 0) {
            return RegOpenKeyExA(root, location.c_str() + p.size(), 0, KEY_READ, &key) ==
                   ERROR_SUCCESS;
        }
    }
    return false;
}

// "COM7" -> 7, under the strict number rule; anything else names no port.
std::optional<unsigned> NumberOfPortName(std::string_view name) {
    if (name.size() < 4 || (name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' ||
        (name[2] | 0x20) != 'm') {
        return std::nullopt;
    }
    return ParsePortNumber(name.substr(3));
}

// Every value of the key whose data names a port: value "\Device\Serial0",
// data "COM1". False when the key cannot be read.
bool PortsFromRegistry(const PortEnvironment& environment, std::vector<PortInfo>& ports) {
    HKEY key{};
    if (!OpenInventoryKey(environment.inventoryRoot, key)) return false;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameLength = sizeof name;
        BYTE data[256];
        DWORD dataLength = sizeof data - 1;
        DWORD type = 0;
        const LONG result =
            RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        std::string text(reinterpret_cast<const char*>(data), dataLength);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        const auto number = NumberOfPortName(text);
        if (!number) continue;
        const bool known = std::any_of(ports.begin(), ports.end(),
                                       [&](const PortInfo& p) { return p.number == *number; });
        if (known) continue;
        PortInfo info;
        info.number = *number;
        info.device = *DeviceForNumber(*number, environment);
        ports.push_back(std::move(info));
    }
    RegCloseKey(key);
    return true;
}

// Without the registry: open COM1 upwards, as the system's own tools did. A
// port that opens, or that another program holds (access denied), is
// present; the probe stops at the second.
void PortsByProbing(const PortEnvironment& environment, std::vector<PortInfo>& ports) {
    for (unsigned number = kFirstPortNumber; number <= kLastPortNumber && ports.size() < 2;
         ++number) {
        const std::string device = *DeviceForNumber(number, environment);
        SetLastError(ERROR_SUCCESS);
        const HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        const DWORD code = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        if (handle != INVALID_HANDLE_VALUE || code == ERROR_ACCESS_DENIED) {
            ports.push_back({number, device, {}, {}, {}, {}});
        }
    }
}

// The names Device Manager shows ("USB Serial Port (COM3)") and the makers,
// by port number, from the Ports class of the device installer; none where
// it lists nothing (Wine's COM ports are not devices of that class).
std::map<unsigned, std::pair<std::string, std::string>> FriendlyNames() {
    // GUID_DEVCLASS_PORTS, defined here: devguid.h only declares it.
    static const GUID kPortsClass = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    std::map<unsigned, std::pair<std::string, std::string>> names;
    const HDEVINFO devices = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) return names;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        const HKEY key =
            SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char portName[64] = {};
        DWORD size = sizeof portName - 1;
        DWORD type = 0;
        const bool named =
            RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ;
        RegCloseKey(key);
        if (!named) continue;
        const auto number = NumberOfPortName(std::string_view(portName, strnlen(portName, size)));
        if (!number) continue;
        const auto property = [&](DWORD which) {
            char text[256] = {};
            DWORD kind = 0;
            if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, which, &kind,
                                                   reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                                   nullptr) ||
                kind != REG_SZ) {
                return std::string();
            }
            return std::string(text, strnlen(text, sizeof text));
        };
        names[*number] = {property(SPDRP_MFG), property(SPDRP_FRIENDLYNAME)};
    }
    SetupDiDestroyDeviceInfoList(devices);
    return names;
}

}  // namespace

Discovery DiscoverPorts(const PortEnvironment& environment) {
    Discovery discovery;
    if (!PortsFromRegistry(environment, discovery.ports)) {
        PortsByProbing(environment, discovery.ports);
    }
    const auto names = FriendlyNames();
    for (PortInfo& info : discovery.ports) {
        const auto found = names.find(info.number);
        if (found == names.end()) continue;
        info.manufacturer = found->second.first;
        info.product = found->second.second;
    }
    detail::RankPorts(discovery);
    return discovery;
}

}  // namespace ravok::port
