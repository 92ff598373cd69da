/*
 * Gathers the consoles' device numbers from two sources, the console list file and the names under
 * class/tty, into one vector. Both readers only append and skip what they cannot resolve, so a
 * source that yields nothing leaves the other's result intact.
 */
#include "ConsolesLinux.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "SysfsLinux.h"

namespace ravok::port {

namespace {

namespace fs = std::filesystem;

// A tty's name as the kernel makes them: no path, nothing to climb out with.
bool PlainName(const std::string& name) {
    // An empty name passes all_of, and "." and ".." consist of allowed characters, so these need
    // their own refusal.
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

void FromConsoleList(const std::string& list, std::vector<dev_t>& devices) {
    if (list.empty()) return;
    std::istringstream lines(sysfs::ReadSmallFile(list).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // The device number, when there is one, is the line's last word.
        std::istringstream words(line);
        // The flags contain spaces, so position tells nothing: "(EC p a) 4:64" leaves "4:64", but
        // without a number "a)" remains.
        std::string last;
        for (std::string word; words >> word;) last = word;
        if (const auto device = sysfs::ParseDeviceNumber(last)) devices.push_back(*device);
    }
}

void FromActiveList(const PortEnvironment& environment, std::vector<dev_t>& devices) {
    const fs::path ttys = fs::path(environment.inventoryRoot) / "class" / "tty";
    std::istringstream names(sysfs::ReadAttribute(ttys / "console" / "active"));
    for (std::string name; names >> name;) {
        if (!PlainName(name)) continue;
        if (const auto device =
                sysfs::ParseDeviceNumber(sysfs::ReadAttribute(ttys / name / "dev"))) {
            devices.push_back(*device);
            continue;
        }
        struct stat status {};
        const fs::path node = fs::path(environment.deviceDirectory) / name;
        // st_rdev is the device a node stands for, meaningful here only for a character device.
        if (::stat(node.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
            devices.push_back(status.st_rdev);
        }
    }
}

}  // namespace

// A console found through both sources appears twice.
std::vector<dev_t> ConsoleDevices(const PortEnvironment& environment) {
    std::vector<dev_t> devices;
    FromConsoleList(environment.consoleList, devices);
    FromActiveList(environment, devices);
    return devices;
}

}  // namespace ravok::port
