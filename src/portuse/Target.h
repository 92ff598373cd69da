#pragma once

// A port as the user names it: by the number a port edit or an option holds
// ("3"), or by a device path given on purpose. The text is resolved to its
// device once, where it is typed; everything after works with the device
// and keeps the text for messages.

#include <optional>
#include <string>
#include <string_view>

#include "port/SerialPort.h"

namespace ravok::portuse {

class Target {
  public:
    // Names no port, as an empty text does.
    Target() = default;
    // The port that `numberText` names in `environment` (see
    // port::ParsePortNumber): a text that names none resolves to no device,
    // and opening it fails as a bad number.
    static Target Port(std::string_view numberText, const port::PortEnvironment& environment);
    // A device the user names by its path.
    static Target Device(std::string path);

    // As typed.
    const std::string& Text() const { return text_; }
    bool IsDevicePath() const { return isDevicePath_; }
    // The device it names; none for a text that names no port.
    const std::optional<std::string>& Device() const { return device_; }
    // The device, or the text when it names none: what a message shows.
    const std::string& DeviceOrText() const { return device_ ? *device_ : text_; }

  private:
    Target(std::string text, bool isDevicePath, std::optional<std::string> device)
        : text_(std::move(text)), isDevicePath_(isDevicePath), device_(std::move(device)) {}

    std::string text_;
    bool isDevicePath_ = false;
    std::optional<std::string> device_;
};

// Whether two targets name the same device, also through symbolic links
// (/dev/serial/by-id/...): a loopback plug, opened once. Never for a target
// that names no device.
bool SameDevice(const Target& a, const Target& b);

// Opens the device `target` names, exclusively; the handle keeps the text
// as what was asked for.
port::PortHandle OpenTarget(const Target& target, const port::PortEnvironment& environment);

}  // namespace ravok::portuse
