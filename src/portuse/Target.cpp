#include "Target.h"

#include <filesystem>
#include <system_error>

namespace ravok::portuse {

Target Target::Port(std::string_view numberText, const port::PortEnvironment& environment) {
    // The text only selects a port number; it never becomes part of a path
    // itself, so "../x", "/dev/null" or "COM 3" cannot reach anything.
    const auto number = port::ParsePortNumber(numberText);
    return Target(std::string(numberText), false,
                  number ? port::DeviceForNumber(*number, environment) : std::nullopt);
}

Target Target::Device(std::string path) {
    std::string device = path;
    return Target(std::move(path), true, std::move(device));
}

Target Target::Remote(std::string text, const port::RemoteAddress& address) {
    return Target(std::move(text), false, address.Text(), true);
}

bool SameDevice(const Target& a, const Target& b) {
    if (!a.Device() || !b.Device()) return false;
    const std::string& pathA = *a.Device();
    const std::string& pathB = *b.Device();
    if (pathA == pathB) return true;
    if (a.IsRemote() || b.IsRemote()) return false;
    // The library's equivalent() refuses device files, so compare where the
    // names lead.
    std::error_code errorA;
    std::error_code errorB;
    const auto canonicalA = std::filesystem::canonical(pathA, errorA);
    const auto canonicalB = std::filesystem::canonical(pathB, errorB);
    return !errorA && !errorB && canonicalA == canonicalB;
}

port::PortHandle OpenTarget(const Target& target, const port::PortEnvironment& environment) {
    return port::OpenResolved(target.Text(), target.Device(), environment);
}

}  // namespace ravok::portuse
