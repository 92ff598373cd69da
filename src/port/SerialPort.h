#pragma once

// Serial port access: finding ports, opening one by its number, configuring
// its rate and framing (every other setting kept, or all of them raw),
// writing a buffer completely, reading what arrives, and closing again
// without hanging.
//
// One header for every platform; each platform has its own backend files.
// The functions here return facts (what the driver answered, how many bytes
// went out, which step failed and what the system said); the texts shown to
// the user are written elsewhere, once for every platform.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravok::port {

// How long a port behind an RFC 2217 server may take: to connect (the
// name's lookup included), to agree on the Telnet options, and to answer
// each setting asked for. Past these a server counts as absent or broken.
struct RemoteTimeouts {
    unsigned connectMs = 5000;
    unsigned negotiationMs = 5000;
    unsigned answerMs = 3000;
};

// Where the backend looks for ports: the directory (or namespace) where a
// port's device name resolves, where the system lists its ports and
// describes them, and the file that lists the system's consoles. The
// program uses SystemEnvironment(); tests point them at temporary trees, and
// the command line lets the user do the same with the first two.
struct PortEnvironment {
    std::string deviceDirectory;
    std::string inventoryRoot;
    // The kernel's list of consoles (/proc/consoles on Linux); none when
    // empty, as in an environment of the first two alone. The inventory may
    // name consoles too.
    std::string consoleList = {};
    // Where programs leave UUCP lock files (LCK..ttyS0) for the ports they
    // hold: checked before a port is opened, ours written in the first that
    // takes it. None when empty.
    std::vector<std::string> lockDirectories = {};
    // Ports behind RFC 2217 servers.
    RemoteTimeouts remoteTimeouts = {};
};

// The system's own places.
PortEnvironment SystemEnvironment();

// Where discovery looks for the list of ports, for messages ("no serial
// ports found in ...").
std::string InventoryLocation(const PortEnvironment& environment);

// Port numbers run from 1 to 255, as COM1 to COM255.
inline constexpr unsigned kFirstPortNumber = 1;
inline constexpr unsigned kLastPortNumber = 255;

// The number a port text names: plain decimal digits, no sign, spaces or
// leading zeros, from 1 to 255. Anything else names no port.
std::optional<unsigned> ParsePortNumber(std::string_view text);

// A port behind an RFC 2217 server (a serial device server, ser2net):
// "rfc2217://HOST:PORT", HOST a name, an IPv4 address or an IPv6 address in
// brackets, PORT 1 to 65535. Discovery never looks for such ports: the user
// names them.
struct RemoteAddress {
    std::string host;  // lower case, without brackets
    std::uint16_t port = 0;
    bool ipv6 = false;  // an IPv6 address, shown in brackets

    // "rfc2217://host:port": how every message and report shows the port.
    std::string Text() const;

    friend bool operator==(const RemoteAddress&, const RemoteAddress&) = default;
};

// Whether `text` means a port behind a server: it starts with "rfc2217://"
// (the scheme in any case). Such a text is never a path or a number.
bool IsRemoteText(std::string_view text);

// The address `text` gives, or why it gives none, e.g. "the port must be a
// number from 1 to 65535".
struct RemoteAddressParse {
    std::optional<RemoteAddress> address;
    std::string problem;
};
RemoteAddressParse ParseRemoteAddress(std::string_view text);

// The device a port number opens: a full path or device name. None for a
// number outside 1 to 255.
std::optional<std::string> DeviceForNumber(unsigned number, const PortEnvironment& environment);

// One port that discovery found.
struct PortInfo {
    unsigned number = 0;
    std::string device;        // what OpenPort opens for the number
    std::string driver;        // e.g. "ftdi_sio"; empty when unknown
    std::string usbId;         // vendor:product, e.g. "0403:6001"; empty when not USB
    std::string manufacturer;  // empty when unknown
    std::string product;       // empty when unknown
    // The system's console: the kernel writes its messages there and a login
    // may run on it, so it is never a test port.
    bool systemConsole = false;
    // One line for a tooltip or a listing: the device, then what is known of it.
    std::string Description() const;
};

struct Discovery {
    int count = 0;                      // 0, 1 or 2
    std::array<unsigned, 2> numbers{};  // port A and port B, the first `count` valid
    std::vector<PortInfo> ports;        // every port found, ascending number
    // Ports the system lists whose device node is missing (another device
    // directory, a container without nodes): the nodes' paths.
    std::vector<std::string> missingNodes = {};
};

// Lists the ports the system knows of without opening any: opening a serial
// port raises DTR and RTS, which resets many attached boards. A port that
// another program holds counts as present. The system console is listed but
// never becomes port A or B.
Discovery DiscoverPorts(const PortEnvironment& environment = SystemEnvironment());

// What the system said about a failed call.
struct SystemError {
    int code = 0;      // the system's error number (errno, or GetLastError()); 0 for none
    std::string text;  // its own words for it, e.g. "Device or resource busy"

    bool Failed() const { return code != 0; }
};

// Why an open failed.
enum class OpenError {
    None,
    BadNumber,     // the text names no port number
    NoSuchPort,    // no device node for the number
    NoDevice,      // a node without a device behind it
    Busy,          // another program (or this one) holds the port
    NoPermission,  // the user may not open the device
    NotATty,       // opened, but it is not a terminal device
    // Terminals that are no serial port: what is written there goes to a
    // program or a screen, never down a line.
    PseudoTerminalMaster,  // the master side of a pseudo-terminal (/dev/ptmx)
    OwnTerminal,           // this program's own terminal (/dev/tty, or its name)
    Console,               // a console of the system (/dev/console, /dev/tty1)
    // A serial port that is the system console (console=ttyS0): a test
    // would write into the kernel's messages or a login, and leave the
    // console at the test's settings.
    SystemConsole,
    // A port behind a server: its text is no rfc2217://HOST:PORT.
    BadAddress,
    // No server answers at the address: the name is unknown, nothing
    // listens, the network does not reach it, or not in time.
    Unreachable,
    // Something answers, but no RFC 2217 server: it refused the
    // COM-PORT-OPTION, never agreed to it, broke the protocol or closed.
    NotRfc2217,
    Other,
};

// The step of an open that failed.
enum class OpenStep {
    None,
    Name,       // the text names no port
    Open,       // the device itself
    Inspect,    // asking what the opened device is
    Lock,       // the lock every cooperating program takes
    Exclusive,  // the driver's exclusive mode: another program has it, or taking it failed
    Connect,    // a port behind a server: reaching the server
    Negotiate,  // a port behind a server: agreeing on the Telnet options
};

// The time-outs of the reads and writes on a port. The write deadline is writeConstantMs +
// writeMultiplierMs per byte.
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

namespace detail {
struct HandleAccess;
}

// An open port, or the invalid handle of a failed open (which keeps why).
// Move-only; a handle still open when destroyed is closed.
class PortHandle {
  public:
    PortHandle();
    ~PortHandle();
    PortHandle(PortHandle&& other) noexcept;
    PortHandle& operator=(PortHandle&& other) noexcept;
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;

    bool IsValid() const { return native_ != nullptr; }
    // What was asked for: the port text or the device path given.
    const std::string& Requested() const { return requested_; }
    // The device opened, or tried; empty when the text named no port.
    const std::string& Device() const { return device_; }
    OpenError Error() const { return error_; }
    OpenStep FailedStep() const { return failedStep_; }
    // What the system said when the open failed.
    const SystemError& Failure() const { return failure_; }
    const PortTimeouts& Timeouts() const { return timeouts_; }

    // The platform's side of an open port: the narrow calls each backend
    // supplies (PortBackend.h).
    struct Native;

  private:
    friend struct detail::HandleAccess;

    std::unique_ptr<Native> native_;
    std::string requested_;
    std::string device_;
    OpenError error_ = OpenError::None;
    OpenStep failedStep_ = OpenStep::None;
    SystemError failure_;
    PortTimeouts timeouts_;
};

// Opens the port whose number `numberText` names (see ParsePortNumber),
// exclusively: a second open of the same device fails while this one holds it.
PortHandle OpenPort(std::string_view numberText,
                    const PortEnvironment& environment = SystemEnvironment());

// Opens `device`, which the text `requested` was resolved to once (a port
// number's DeviceForNumber, or a path itself), the same way; the handle keeps
// `requested` as what was asked for. No device is a text that names no port:
// the open fails as OpenPort's does for it.
PortHandle OpenResolved(std::string_view requested, const std::optional<std::string>& device,
                        const PortEnvironment& environment = SystemEnvironment());

// Opens a device the user names by its path, the same way; `environment`
// says which ports are the system's consoles.
PortHandle OpenDevice(const std::string& path,
                      const PortEnvironment& environment = SystemEnvironment());

// What the system tells about a failed open beyond its error, so that the
// user can be told how to fix it. Each part is filled only for the errors it
// explains and only as far as the system tells without special rights.
struct OpenFailureFacts {
    // NoPermission: who may open the device.
    std::string group;           // the device's group; empty when unknown
    std::string user;            // the user this program runs as
    unsigned mode = 0;           // the device's permission bits, e.g. 0660
    bool groupMayOpen = false;   // they let the group read and write it
    bool inGroup = false;        // this program has the group's rights now
    bool listedInGroup = false;  // the user is a member, effective from its next login

    // Busy: the program that holds the port.
    long holderId = 0;       // its process id; 0 when unknown
    std::string holderName;  // its command name, e.g. "minicom"; empty when unknown
    bool heldHere = false;   // this program holds it itself

    // NoSuchPort, NoDevice: the ports that discovery finds instead.
    std::vector<PortInfo> existing;
};

// Finds out what the system tells about why `handle` failed to open (in
// `environment`, for the ports there are). Call it while the situation
// still holds: before closing another port of the same test.
OpenFailureFacts ExamineOpenFailure(const PortHandle& handle,
                                    const PortEnvironment& environment = SystemEnvironment());

// Data bits, parity and stop bits.
struct Framing {
    unsigned dataBits = 8;
    char parity = 'N';  // 'N', 'E', 'O', 'M' (mark) or 'S' (space)
    unsigned stopBits = 1;

    friend bool operator==(const Framing&, const Framing&) = default;
};
inline constexpr Framing k7E1{7, 'E', 1};
inline constexpr Framing k8N1{8, 'N', 1};

// "7E1", "8N1".
std::string FramingName(const Framing& framing);

// Who holds the sender back when the receiver cannot keep up: nobody, the
// RTS/CTS lines, or XON/XOFF characters in the data.
enum class FlowControl { None, RtsCts, XonXoff };

// "none", "rtscts", "xonxoff": the names the command line takes and shows.
std::string FlowControlName(FlowControl flow);

// What a configuration asks of the driver.
struct LineSetup {
    std::uint32_t value = 0;  // a plain baud rate or a baud code word, passed unchanged
    Framing framing = k7E1;
    // Raw: no echo, no line editing, no character translation and no flow
    // control but `flow`, so that every byte arrives as it was sent.
    // Otherwise every setting but the rate and the framing stays as read.
    bool raw = false;
    // Raw only. RTS/CTS works both ways by itself. With XON/XOFF, a port
    // that sends obeys the XOFF it receives, and a port that receives sends
    // XOFF when its buffer fills; a receiving port never obeys, or it would
    // take every XON and XOFF character out of the data it receives.
    FlowControl flow = FlowControl::None;
    bool sends = true;
    bool receives = true;
};

// Why a configuration was refused.
enum class ConfigureError {
    None,
    NotOpen,        // the handle holds no open port
    ZeroRate,       // 0 is no rate: it hangs the line up
    ReadSettings,   // the current settings could not be read
    WriteSettings,  // the driver refused the settings
    ReadBack,       // the settings could not be read back
};

// What the driver answered to a configuration.
struct ConfigureOutcome {
    ConfigureError error = ConfigureError::None;
    SystemError system;  // what the system said when a step failed
    std::string device;
    std::uint32_t requested = 0;
    Framing framingAsked;
    // As the driver left them; valid when accepted. `readBack` is the output
    // rate; `readBackInput` the input rate where the platform keeps one of
    // its own (termios2's c_ispeed), nothing where one setting serves both.
    std::uint32_t readBack = 0;
    std::optional<std::uint32_t> readBackInput;
    Framing framingSet;
    // The platform's interface defines the rate field as a number of baud,
    // so whatever a driver reads back there, a code word included, is the
    // plain rate it took. False where a driver may take a code word as
    // register values and report it back as such.
    bool ratesArePlain = false;
    // The flow control the driver kept: RTS/CTS, XON/XOFF in either
    // direction, or none.
    FlowControl flowSet = FlowControl::None;

    bool Accepted() const { return error == ConfigureError::None; }
};

// Sets up the port as `setup` says, then reads the settings back.
ConfigureOutcome ConfigureLine(PortHandle& handle, const LineSetup& setup);

// What makes the rate of an open port, as far as the system tells.
enum class RateMaker {
    // A driver whose hardware's rules are not known here (cdc_acm, g_serial,
    // a platform that does not tell): only the read-back is known.
    Unknown,
    // No hardware: a pseudo-terminal passes bytes on at no rate at all.
    PseudoTerminal,
    // A UART of the kernel's serial core (it reports uartclk): see driver,
    // which decides whether the serial core's divisor rule is the chip's.
    SerialCore,
    // An FTDI adapter driven by ftdi_sio.
    Ftdi,
    // A port behind an RFC 2217 server: only the server's answer is known,
    // not what its hardware makes of it.
    Remote,
};

// The plain facts of how a port's hardware makes a rate. The rules that turn
// them and a rate into the rate the line runs at live in the model.
struct RateFacts {
    RateMaker maker = RateMaker::Unknown;
    std::string driver =
        {};  // the driver of the port's hardware, e.g. "serial8250"; empty when unknown

    // SerialCore.
    std::uint32_t uartClock = 0;  // Hz: 16 times baud_base
    // The divisor used whenever 38400 baud is set (the custom-speed flag is
    // set); 0 when it is not.
    std::uint32_t customDivisor = 0;
    bool magicMultiplier = false;  // SMSC's special divisors above baud_base
    std::uint32_t portType = 0;    // the serial core's port type, e.g. 4 for a 16550A
    // The PCI device the UART sits on; 0 when it is on none.
    std::uint16_t pciVendor = 0;
    std::uint16_t pciDevice = 0;

    // Ftdi.
    std::uint16_t bcdDevice = 0;  // the chip's release number, e.g. 0x0600 for an FT232R
    bool latencyTimer = false;    // the driver gave the port a latency timer

    // Remote: the server's signature as it sent it (a text from the
    // network: quote it as a device's own strings), empty when it sent
    // none; and the time the server took to answer a setting (the median
    // of its answers so far): a round trip through the network.
    std::string server = {};
    double roundTripMs = 0;
};

// Finds out what makes the rate of the open port `handle`, from what the
// system (the inventory of `environment`) and the driver tell. Asks nothing
// of the line: no setting changes. Unknown for a port that is not open.
RateFacts ReadRateFacts(PortHandle& handle,
                        const PortEnvironment& environment = SystemEnvironment());

// Why a write stopped short.
enum class WriteError {
    None,
    NotOpen,   // the handle holds no open port
    NoBuffer,  // bytes to write but nothing to write them from
    TimedOut,  // the deadline passed before everything went out
    Failed,    // the system failed the write
    Stopped,   // a stop was requested (RequestStop)
};

struct WriteOutcome {
    WriteError error = WriteError::None;
    // Failed: why. TimedOut: the last passing failure (an interruption)
    // while waiting, if there was one.
    SystemError system;
    std::string device;
    std::uint64_t deadlineMs = 0;
    // How long the line had no room for the rest: from each attempt that
    // found none until one took some again. A line that takes everything at
    // once waited 0.
    double noRoomMs = 0;

    bool Ok() const { return error == WriteError::None; }
};

// Writes `count` bytes, bounded by the handle's write deadline; `written`
// receives the number of bytes written, also when the write stops short.
WriteOutcome WriteAll(PortHandle& handle, const std::uint8_t* buffer, std::size_t count,
                      std::size_t& written);

// Why a read ended without data.
enum class ReadError {
    None,      // data arrived, or the wait ended quietly
    NotOpen,   // the handle holds no open port
    Vanished,  // the device is gone (an adapter pulled out)
    Failed,    // the system failed the read
    Stopped,   // a stop was requested (RequestStop)
};

struct ReadOutcome {
    std::size_t count = 0;  // bytes placed in the buffer
    ReadError error = ReadError::None;
    SystemError system;
};

// Waits up to `waitMs` for data, then takes what has arrived, at most
// `capacity` bytes, without waiting further. A count of 0 with no error
// means nothing arrived in time.
ReadOutcome ReadSome(PortHandle& handle, std::uint8_t* buffer, std::size_t capacity,
                     unsigned waitMs);

// The receiver's error counts as the driver keeps them since it started,
// and how often the modem lines changed state.
struct ReceiveCounters {
    std::uint64_t frame = 0;
    std::uint64_t parity = 0;
    std::uint64_t overrun = 0;        // the UART's own FIFO overflowed
    std::uint64_t bufferOverrun = 0;  // the driver's buffer overflowed
    std::uint64_t breaks = 0;
    // Changes of the lines the far end drives: a sender held back by RTS/CTS
    // sees CTS drop and rise again. Only where `modemLines` says the driver
    // counts them (Linux's serial drivers do; Windows tells no counts).
    bool modemLines = false;
    std::uint64_t cts = 0;
    std::uint64_t dsr = 0;
    std::uint64_t ri = 0;
    std::uint64_t dcd = 0;
};

// None when the driver keeps no such counts (a pseudo-terminal, most USB
// adapters' drivers) or the port is not open.
std::optional<ReceiveCounters> ReadReceiveCounters(PortHandle& handle);

// What the driver counts as written and not yet sent (Linux: TIOCOUTQ;
// Windows: the output queue ClearCommError tells). None where the count
// cannot be read or the device keeps no such queue, or the port is not
// open. Some drivers count whole buffers (cdc_acm: 10240 after 10 bytes).
std::optional<std::size_t> QueuedOutput(PortHandle& handle);

// The UART's internal loopback: the chip turns what it sends back into its
// own receiver (the modem control register's loop bit), so that a port is
// checked without a plug; nothing goes out on the line meanwhile.
enum class LoopbackError {
    None,
    NotOpen,  // the handle holds no open port
    Refused,  // the driver refused to set the bit (it has no modem control)
    // The driver took the request but does not report the bit set: it has
    // no such mode (most USB adapters), and a check would prove nothing.
    Ignored,
};

struct LoopbackOutcome {
    LoopbackError error = LoopbackError::None;
    SystemError system;  // Refused: what the system said
    std::string device;

    bool Ok() const { return error == LoopbackError::None; }
};

// Puts the port's UART in its internal loopback until the port is closed:
// the close takes it out again, a stopped one too.
LoopbackOutcome SetInternalLoopback(PortHandle& handle);

// The kernel's RS-485 mode: the driver turns the transmitter on (by RTS)
// only while it sends, waiting before and after.
struct Rs485Settings {
    bool enabled = false;
    bool rtsOnSend = false;     // RTS is high while sending
    bool rtsAfterSend = false;  // RTS is high after sending
    std::uint32_t delayBeforeSendMs = 0;
    std::uint32_t delayAfterSendMs = 0;

    friend bool operator==(const Rs485Settings&, const Rs485Settings&) = default;
};

// RS-485 on, and what to change of the port's own setup; what is not
// asked for stays as the port had it.
struct Rs485Request {
    std::optional<bool> rtsOnSend;
    std::optional<bool> rtsAfterSend;
    std::optional<std::uint32_t> delayBeforeSendMs;
    std::optional<std::uint32_t> delayAfterSendMs;
};

enum class Rs485Error {
    None,
    NotOpen,      // the handle holds no open port
    Unsupported,  // the port has no RS-485 interface (its setup cannot be read)
    Refused,      // the driver refused the setup (no RS-485 support, or not this one)
    ReadBack,     // the setup could not be read back
};

struct Rs485Outcome {
    Rs485Error error = Rs485Error::None;
    SystemError system;  // what the system said when a step failed
    std::string device;
    Rs485Settings before;  // as the port had it; valid from Refused on
    Rs485Settings set;     // as the driver read it back; valid when ok

    bool Ok() const { return error == Rs485Error::None; }
};

// Turns the port's RS-485 mode on as `request` says, keeping the rest of its
// setup; the close gives the port its own setup back.
Rs485Outcome SetRs485(PortHandle& handle, const Rs485Request& request);

// What went wrong while closing, the first problem of the order below.
enum class CloseError {
    None,
    Dropped,         // output that did not drain in time was dropped
    QueueUnknown,    // the output queue could not be read, so it was dropped
    DropFailed,      // dropping unsent output failed
    RestoreFailed,   // the port's own loopback or RS-485 setup could not be given back
    CloseFailed,     // the close itself failed, so written data may be lost
};

struct CloseOutcome {
    std::string device;
    // At most this many of the bytes written to the port may not have gone
    // out: those not known to be sent when the wait for the output ended
    // (never more than the driver still counted as queued, nor more than
    // were written). The driver's count alone is no measure: some count
    // whole buffers (cdc_acm: 10240 after 10 bytes), or other output than
    // ours (echoes).
    std::size_t unsent = 0;
    // How long the wait for the output to drain was allowed to take: the
    // write deadline of the bytes not known to be sent.
    std::uint64_t waitedMs = 0;
    bool stopped = false;         // a stop request cut that wait short
    SystemError queueUnreadable;  // reading the output queue failed
    bool dropped = false;         // unsent output was dropped
    SystemError dropFailed;       // dropping it failed
    // Taking the UART out of its internal loopback, or giving the port its
    // own RS-485 setup back, failed.
    SystemError restoreFailed;
    SystemError closeFailed;  // the close itself failed

    CloseError Error() const;
    bool Ok() const { return Error() == CloseError::None; }
};

// Waits for the output to drain (at most the write deadline of what was
// written and is not known to be sent, not at all once a stop was
// requested), drops what is left and closes, cutting short any wait of the
// system's own for output that cannot go out: a close ends soon after that
// deadline on every driver. Before closing, the UART leaves an internal
// loopback this program set, and the port gets back the RS-485 setup it
// had. The handle becomes invalid, even when a step fails. Not ok when bytes
// written may have been dropped, when the queue could not be read (it is
// dropped then, as it may never drain), when the port's own setup could not
// be given back, or when the close itself failed.
CloseOutcome ClosePort(PortHandle& handle);

// A request to stop, from a signal handler or another thread: a write under
// way or to come ends at once (WriteError::Stopped), as does a read
// (ReadError::Stopped), and a close drops what is still queued instead of
// waiting for it. Opening and closing go on as usual, so that whatever was
// taken is given back. `reason` is not 0, e.g. the signal's number; safe to
// call from a signal handler.
void RequestStop(int reason);

// The reason of the stop requested; 0 when none was.
int StopRequested();

// Takes a stop request back, for a program that carries on after one.
void ClearStopRequest();

}  // namespace ravok::port
