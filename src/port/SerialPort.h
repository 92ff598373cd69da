#pragma once

// Serial port access: finding ports, opening one by its number, configuring
// it for a test (7E1 and a rate value, reporting the driver's answer),
// writing a buffer completely and closing it again without hanging.
// One header; each platform has its own backend file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravok::port {

// Where the backend looks for devices and their descriptions. The program
// uses the defaults; tests point both at temporary trees.
struct PortEnvironment {
    std::string deviceDir = "/dev";
    std::string sysfsRoot = "/sys";
};

// Port numbers run from 1 to 255, as COM1 to COM255.
inline constexpr unsigned kFirstPortNumber = 1;
inline constexpr unsigned kLastPortNumber = 255;

// The number a port text names: plain decimal digits, no sign, spaces or
// leading zeros, from 1 to 255. Anything else names no port.
std::optional<unsigned> ParsePortNumber(std::string_view text);

// The one mapping between port numbers and device names (without directory):
//   COM1-COM64     ttyS0-ttyS63      on-board and PCI/PCIe UARTs
//   COM65-COM128   ttyUSB0-ttyUSB63  USB serial adapters
//   COM129-COM192  ttyACM0-ttyACM63  USB CDC-ACM devices
//   COM193-COM255  ttyAMA0-ttyAMA62  ARM PrimeCell UARTs
std::optional<std::string> DeviceNameForNumber(unsigned number);
std::optional<unsigned> NumberForDeviceName(std::string_view name);

// One port that discovery found.
struct PortInfo {
    unsigned number = 0;
    std::string device;        // full path, e.g. "/dev/ttyUSB0"
    std::string driver;        // e.g. "ftdi_sio"; empty when unknown
    std::string usbId;         // vendor:product, e.g. "0403:6001"; empty when not USB
    std::string manufacturer;  // empty when unknown
    std::string product;       // empty when unknown
    // One line for a tooltip or a listing: the device, then what is known of it.
    std::string Description() const;
};

struct Discovery {
    int count = 0;                       // 0, 1 or 2
    std::array<unsigned, 2> numbers{};   // port A and port B, the first `count` valid
    std::vector<PortInfo> ports;         // every port found, ascending number
};

// Lists the ports the system knows of without opening any: opening a tty
// raises DTR and RTS, which resets many attached boards. A port that another
// program holds counts as present.
Discovery DiscoverPorts(const PortEnvironment& environment = {});

// Why an open failed.
enum class OpenError {
    None,
    BadNumber,     // the text names no port number
    NoSuchPort,    // no device node for the number
    NoDevice,      // a node without a device behind it
    Busy,          // another program (or this one) holds the port
    NoPermission,  // the user may not open the device
    NotATty,       // opened, but it is not a terminal device
    Other,
};

// The time-outs a test uses. Reads are not used by the tests; the write
// deadline is writeConstantMs + writeMultiplierMs per byte.
struct PortTimeouts {
    unsigned readIntervalMs = 5;
    unsigned readMultiplierMs = 1;
    unsigned readConstantMs = 1000;
    unsigned writeMultiplierMs = 1;
    unsigned writeConstantMs = 1000;
};

// The write deadline for `count` bytes in milliseconds: writeConstantMs +
// writeMultiplierMs * count, saturating instead of wrapping.
std::uint64_t WriteDeadlineMs(const PortTimeouts& timeouts, std::size_t count);

inline constexpr std::size_t kInputQueueSize = 1026;
inline constexpr std::size_t kOutputQueueSize = 255;

// An open port, or the invalid handle of a failed open (which keeps the
// reason). Move-only; a handle still open when destroyed is closed.
class PortHandle {
public:
    PortHandle() = default;
    ~PortHandle();
    PortHandle(PortHandle&& other) noexcept;
    PortHandle& operator=(PortHandle&& other) noexcept;
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;

    bool IsValid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    const std::string& Device() const { return device_; }
    OpenError Error() const { return error_; }
    // The system's text for a failed open, e.g. "/dev/ttyS3: Device or resource busy".
    const std::string& Reason() const { return reason_; }
    const PortTimeouts& Timeouts() const { return timeouts_; }

private:
    friend PortHandle OpenDevice(const std::string&);
    friend PortHandle OpenPort(std::string_view, const PortEnvironment&);
    friend struct ConfigureOutcome ConfigurePort(PortHandle&, std::uint32_t);
    friend struct CloseOutcome ClosePort(PortHandle&);

    int fd_ = -1;
    bool locked_ = false;     // flock held
    bool exclusive_ = false;  // TIOCEXCL set
    std::string device_;
    OpenError error_ = OpenError::None;
    std::string reason_;
    PortTimeouts timeouts_;
};

// Opens the port whose number `numberText` names (see ParsePortNumber),
// exclusively: a second open of the same device fails while this one holds it.
PortHandle OpenPort(std::string_view numberText, const PortEnvironment& environment = {});

// Opens a device the user names by its path, the same way.
PortHandle OpenDevice(const std::string& path);

// What the driver answered to a configuration.
struct ConfigureOutcome {
    bool accepted = false;
    std::uint32_t requested = 0;
    std::uint32_t readBack = 0;  // the rate as the driver left it (when accepted)
    // "Baud set to R (HHHHHHHH)" or "error configuring V (HHHHHHHH)"
    std::string message;
    std::string reason;  // why it was refused; empty when accepted
};

// Sets 7 data bits, even parity, one stop bit and `value` as the rate (a plain
// baud rate or a baud code word, passed through unchanged), keeping every
// other line setting as read; then reads the settings back. Shows nothing:
// the caller shows the message.
ConfigureOutcome ConfigurePort(PortHandle& handle, std::uint32_t value);

struct WriteOutcome {
    bool ok = false;           // every byte was written
    std::size_t written = 0;
    std::string reason;        // why it stopped short; empty when ok
};

// Writes `count` bytes, bounded by the handle's write deadline; `written`
// receives the number of bytes written.
WriteOutcome WriteAll(PortHandle& handle, const std::uint8_t* buffer, std::size_t count,
                      std::size_t& written);

struct CloseOutcome {
    bool ok = true;      // as far as the driver tells, everything written went out
    std::string reason;  // why data may not have gone out; empty when ok
};

// Waits for the output to drain (at most the write deadline), drops what is
// left and closes; never blocks for long. The handle becomes invalid, even
// when a step fails. Not ok when queued bytes were dropped, when the queue
// could not be read (it is dropped then, as it may never drain), or when
// close() itself failed.
CloseOutcome ClosePort(PortHandle& handle);

// The test pattern: ten "U" characters. In 7E1 each is a start bit followed
// by alternating levels, so the line toggles on every bit.
inline constexpr std::array<std::uint8_t, 10> kTestPattern = {0x55, 0x55, 0x55, 0x55, 0x55,
                                                               0x55, 0x55, 0x55, 0x55, 0x55};

}  // namespace ravok::port
