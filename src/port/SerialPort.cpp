// The parts of serial port access that are the same on every platform: port
// numbers, deadlines, descriptions and the outcomes' summaries.

#include "SerialPort.h"

#include "PortDetail.h"
#include "RemoteLine.h"

#include <algorithm>
#include <atomic>

namespace ravok::port {

namespace {

// Set from a signal handler: only a lock-free atomic may be.
std::atomic<int> stopReason{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

// Relaxed order is enough because the flag publishes no other data, only its own value. A later
// request replaces the reason of an earlier one, and a reason of 0 would read as no request at
// all.
void RequestStop(int reason) { stopReason.store(reason, std::memory_order_relaxed); }

int StopRequested() { return stopReason.load(std::memory_order_relaxed); }

void ClearStopRequest() { stopReason.store(0, std::memory_order_relaxed); }

std::optional<unsigned> ParsePortNumber(std::string_view text) {
    const auto value = detail::PlainDecimal(text, 3);
    // Both ends are accepted: "1" and "255" name ports, while "0" and "256" give none just as text
    // that is no number does.
    if (!value || *value < kFirstPortNumber || *value > kLastPortNumber) {
        return std::nullopt;
    }
    return value;
}

namespace {

// The backend for the text: a server's port for rfc2217://, the platform's
// own device otherwise.
void OpenEither(PortHandle& handle, std::string_view requested, const std::string& device,
                const PortEnvironment& environment) {
    if (!IsRemoteText(device)) {
        detail::HandleAccess::SetTarget(handle, std::string(requested), device);
        detail::OpenInto(handle, device, environment);
        return;
    }
    const RemoteAddressParse parse = ParseRemoteAddress(device);
    if (!parse.address) {
        detail::HandleAccess::SetTarget(handle, std::string(requested), device);
        // No system call failed here, so the code is -1: SystemError::Failed() tests for nonzero,
        // and the parser's explanation travels as the text.
        detail::HandleAccess::SetFailure(handle, OpenError::BadAddress, OpenStep::Name,
                                         {-1, parse.problem});
        return;
    }
    // Every message names the port as the address reads.
    detail::HandleAccess::SetTarget(handle, std::string(requested), parse.address->Text());
    detail::OpenRemote(handle, *parse.address, environment);
}

}  // namespace

PortHandle OpenDevice(const std::string& path, const PortEnvironment& environment) {
    PortHandle handle;
    OpenEither(handle, path, path, environment);
    return handle;
}

PortHandle OpenPort(std::string_view numberText, const PortEnvironment& environment) {
    // The text only selects a port number; it never becomes part of a path
    // or a device name itself, so "../x", "/dev/null" or "COM 3" cannot
    // reach anything.
    const auto number = ParsePortNumber(numberText);
    // A number that does not parse and one without a device both arrive as an empty optional, so
    // OpenResolved reports BadNumber for either.
    return OpenResolved(numberText, number ? DeviceForNumber(*number, environment) : std::nullopt,
                        environment);
}

PortHandle OpenResolved(std::string_view requested, const std::optional<std::string>& device,
                        const PortEnvironment& environment) {
    PortHandle handle;
    if (!device) {
        detail::HandleAccess::SetTarget(handle, std::string(requested), "");
        detail::HandleAccess::SetFailure(handle, OpenError::BadNumber, OpenStep::Name, {});
        return handle;
    }
    OpenEither(handle, requested, *device, environment);
    return handle;
}

// Sorts first, so that the two lowest numbers that are not system consoles become ports A and B.
// With ports 5, 1 and 3, where 1 is the console, numbers becomes {3, 5} and count 2.
void detail::RankPorts(Discovery& discovery) {
    std::sort(discovery.ports.begin(), discovery.ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.number < b.number; });
    discovery.count = 0;
    for (const auto& port : discovery.ports) {
        // Must come before the store below: a third usable port would write past the two-element
        // array.
        if (discovery.count == 2) {
            break;
        }
        if (!port.systemConsole) discovery.numbers[discovery.count++] = port.number;
    }
}

std::uint64_t WriteDeadlineMs(const PortTimeouts& timeouts, std::size_t count) {
    const std::uint64_t perByte = timeouts.writeMultiplierMs;
    const std::uint64_t room = UINT64_MAX - timeouts.writeConstantMs;
    // Dividing the room left above the constant avoids a product that could wrap before it is
    // compared; the zero test guards the division. With the default time-outs, 10 bytes give 1000
    // + 1 * 10 = 1010 ms.
    if (perByte != 0 && count > room / perByte) {
        return UINT64_MAX;
    }
    return timeouts.writeConstantMs + perByte * count;
}

// Unknown parts leave no stray separators: without a manufacturer the line may read "/dev/ttyUSB0:
// FT232R USB UART (0403:6001, ftdi_sio)", and with nothing known it is the device alone.
std::string PortInfo::Description() const {
    std::string text = device;
    std::string name = manufacturer;
    if (!product.empty()) {
        name += name.empty() ? product : " " + product;
    }
    if (!name.empty()) {
        text += ": " + name;
    }
    std::string details = usbId;
    if (!driver.empty()) {
        details += details.empty() ? driver : ", " + driver;
    }
    if (systemConsole) {
        details += details.empty() ? "system console" : ", system console";
    }
    if (!details.empty()) {
        text += " (" + details + ")";
    }
    return text;
}

std::string FramingName(const Framing& framing) {
    // The leading std::string makes the parity append as a character; added to a bare number it
    // would count as its character code.
    return std::to_string(framing.dataBits) + framing.parity + std::to_string(framing.stopBits);
}

std::string FlowControlName(FlowControl flow) {
    switch (flow) {
        case FlowControl::None: return "none";
        case FlowControl::RtsCts: return "rtscts";
        case FlowControl::XonXoff: return "xonxoff";
    }
    // Reached only by a value outside the enumerators.
    return "none";
}

// Returns one problem, so an earlier test hides later ones: 5 unsent bytes that were dropped give
// Dropped even when the close failed as well. A caller that needs every failure reads the fields.
CloseError CloseOutcome::Error() const {
    if (queueUnreadable.Failed()) return CloseError::QueueUnknown;
    if (unsent > 0) return dropped ? CloseError::Dropped : CloseError::DropFailed;
    // Covers a failed drop that left no byte counted as unsent.
    if (dropFailed.Failed()) return CloseError::DropFailed;
    if (restoreFailed.Failed()) return CloseError::RestoreFailed;
    if (closeFailed.Failed()) return CloseError::CloseFailed;
    return CloseError::None;
}

}  // namespace ravok::port
