// The parts of serial port access that are the same on every platform: port
// numbers, the number-to-device table, descriptions and the handle's lifetime.

#include "SerialPort.h"

#include <utility>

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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal digits without a leading zero (a lone "0" is fine), at most
// `maxDigits` of them.
std::optional<unsigned> PlainDecimal(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<unsigned> ParsePortNumber(std::string_view text) {
    const auto value = PlainDecimal(text, 3);
    if (!value || *value < kFirstPortNumber || *value > kLastPortNumber) {
        return std::nullopt;
    }
    return value;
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
        const auto index = PlainDecimal(name.substr(block.prefix.size()), 2);
        if (index && *index < block.count) {
            return block.firstNumber + *index;
        }
    }
    return std::nullopt;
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

PortHandle::~PortHandle() {
    if (IsValid()) {
        ClosePort(*this);
    }
}

PortHandle::PortHandle(PortHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      locked_(std::exchange(other.locked_, false)),
      exclusive_(std::exchange(other.exclusive_, false)),
      device_(std::move(other.device_)),
      error_(std::exchange(other.error_, OpenError::None)),
      reason_(std::move(other.reason_)),
      timeouts_(other.timeouts_) {}

PortHandle& PortHandle::operator=(PortHandle&& other) noexcept {
    if (this != &other) {
        if (IsValid()) {
            ClosePort(*this);
        }
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
        exclusive_ = std::exchange(other.exclusive_, false);
        device_ = std::move(other.device_);
        error_ = std::exchange(other.error_, OpenError::None);
        reason_ = std::move(other.reason_);
        timeouts_ = other.timeouts_;
    }
    return *this;
}

}  // namespace ravok::port
