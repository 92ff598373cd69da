// The parts of serial port access that are the same on every platform: port
// numbers, deadlines, descriptions and the outcomes' summaries.

#include "SerialPort.h"

#include <atomic>

namespace ravok::port {

namespace {

// Set from a signal handler: only a lock-free atomic may be.
std::atomic<int> stopReason{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void RequestStop(int reason) { stopReason.store(reason, std::memory_order_relaxed); }

int StopRequested() { return stopReason.load(std::memory_order_relaxed); }

void ClearStopRequest() { stopReason.store(0, std::memory_order_relaxed); }

std::optional<unsigned> ParsePortNumber(std::string_view text) {
    // Plain decimal digits without a leading zero, at most three of them.
    if (text.empty() || text.size() > 3 || text[0] == '0') {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < kFirstPortNumber || value > kLastPortNumber) {
        return std::nullopt;
    }
    return value;
}

std::uint64_t WriteDeadlineMs(const PortTimeouts& timeouts, std::size_t count) {
    const std::uint64_t perByte = timeouts.writeMultiplierMs;
    const std::uint64_t room = UINT64_MAX - timeouts.writeConstantMs;
    if (perByte != 0 && count > room / perByte) {
        return UINT64_MAX;
    }
    return timeouts.writeConstantMs + perByte * count;
}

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
    if (!details.empty()) {
        text += " (" + details + ")";
    }
    return text;
}

std::string FramingName(const Framing& framing) {
    return std::to_string(framing.dataBits) + framing.parity + std::to_string(framing.stopBits);
}

CloseError CloseOutcome::Error() const {
    if (queueUnreadable.Failed()) return CloseError::QueueUnknown;
    if (undrained > 0) return dropped ? CloseError::Dropped : CloseError::DropFailed;
    if (dropFailed.Failed()) return CloseError::DropFailed;
    if (closeFailed.Failed()) return CloseError::CloseFailed;
    return CloseError::None;
}

}  // namespace ravok::port
