// The serial layer of a platform that has no backend yet: it finds no port
// and opens none, and every test step says so. Everything else of the
// program (the tables, the code words, ravok-cli's table commands) works.

#include <string>

#include "SerialPort.h"

namespace ravok::port {

namespace {

constexpr const char* kNoBackend = "no serial port access on this platform yet";

}  // namespace

Discovery DiscoverPorts(const PortEnvironment&) { return {}; }

PortHandle OpenDevice(const std::string& path) {
    PortHandle handle;
    handle.device_ = path;
    handle.error_ = OpenError::Other;
    handle.reason_ = path + ": " + kNoBackend;
    return handle;
}

PortHandle OpenPort(std::string_view numberText, const PortEnvironment&) {
    PortHandle handle;
    handle.error_ = ParsePortNumber(numberText) ? OpenError::Other : OpenError::BadNumber;
    handle.reason_ = kNoBackend;
    return handle;
}

ConfigureOutcome ConfigurePort(PortHandle&, std::uint32_t value) {
    ConfigureOutcome outcome;
    outcome.requested = value;
    outcome.reason = kNoBackend;
    return outcome;
}

WriteOutcome WriteAll(PortHandle&, const std::uint8_t*, std::size_t, std::size_t& written) {
    written = 0;
    return {false, 0, kNoBackend};
}

CloseOutcome ClosePort(PortHandle&) { return {}; }

}  // namespace ravok::port
