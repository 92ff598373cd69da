#pragma once

// A port as the user names it: by the number a port edit or an option holds
// ("3"), by a device path given on purpose, or as a port behind an RFC 2217
// server ("rfc2217://HOST:PORT"). The text is resolved to its device once,
// where it is typed; everything after works with the device and keeps the
// text for messages. A server's port keeps its address, as every output
// shows it, in place of a device.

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
    // A port behind an RFC 2217 server, typed as `text`.
    static Target Remote(std::string text, const port::RemoteAddress& address);

    // As typed.
    const std::string& Text() const { return text_; }
    bool IsDevicePath() const { return isDevicePath_; }
    // A port behind a server: Device() is its address, "rfc2217://host:port".
    bool IsRemote() const { return isRemote_; }
    // The device it names; none for a text that names no port.
    const std::optional<std::string>& Device() const { return device_; }
    // The device, or the text when it names none: what a message shows.
    const std::string& DeviceOrText() const { return device_ ? *device_ : text_; }

  private:
    Target(std::string text, bool isDevicePath, std::optional<std::string> device,
           bool isRemote = false)
        : text_(std::move(text)),
          isDevicePath_(isDevicePath),
          isRemote_(isRemote),
          device_(std::move(device)) {}

    std::string text_;
    bool isDevicePath_ = false;
    bool isRemote_ = false;
    std::optional<std::string> device_;
};

// Whether two targets name the same device, also through symbolic links
// (/dev/serial/by-id/...): a loopback plug, opened once. Never for a target
// that names no device. Two server ports are the same when their addresses
// read the same (a name and its address are not compared).
bool SameDevice(const Target& a, const Target& b);

// Opens the device `target` names, exclusively; the handle keeps the text
// as what was asked for.
port::PortHandle OpenTarget(const Target& target, const port::PortEnvironment& environment);

}  // namespace ravok::portuse
