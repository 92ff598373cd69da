#pragma once

// Line settings through the kernel's termios2 interface, in plain types.
// Only termios2 (TCGETS2/TCSETS2 with BOTHER) sets an arbitrary rate with the
// glibc in use here, and its kernel header cannot share a file with glibc's
// <termios.h>; Termios2.cpp holds everything that needs the kernel struct.

#include <array>
#include <cstdint>

#include "SerialPort.h"

namespace ravok::port {

// The kernel's struct termios2, field for field.
struct LineSettings {
    std::uint32_t inputFlags = 0;
    std::uint32_t outputFlags = 0;
    std::uint32_t controlFlags = 0;
    std::uint32_t localFlags = 0;
    std::uint8_t lineDiscipline = 0;
    std::array<std::uint8_t, 32> controlChars{};  // the kernel uses the first NCCS
    std::uint32_t inputSpeed = 0;
    std::uint32_t outputSpeed = 0;
};

// The ioctl requests that read and write the settings (TCGETS2, TCSETS2),
// for tests that watch or fail them.
extern const unsigned long kReadLineSettingsRequest;
extern const unsigned long kWriteLineSettingsRequest;

// The kernel's struct termios2 that a TCGETS2 or TCSETS2 request points at,
// for tests that stand in for a driver.
LineSettings FromKernelStruct(const void* kernelSettings);
void ToKernelStruct(const LineSettings& settings, void* kernelSettings);

// Reads or writes the settings of `fd`: 0, or the errno of the failed ioctl.
int ReadLineSettings(int fd, LineSettings& settings);
int WriteLineSettings(int fd, const LineSettings& settings);

// `framing` and `rate` as a custom rate for both directions (BOTHER); every
// other bit stays as it was.
void ApplyFraming(LineSettings& settings, std::uint32_t rate, const Framing& framing);

// No echo, no line editing or signals, no character translation in either
// direction, no software or hardware flow control, the receiver on and the
// modem lines ignored; a read returns as soon as one byte is there.
void MakeRaw(LineSettings& settings);

// The flow control `setup` asks for (LineSetup's flow, sends, receives)
// on settings made raw: RTS/CTS (CRTSCTS), or XON/XOFF with the start and
// stop characters DC1 and DC3 (IXON for a port that sends, IXOFF for one
// that receives).
void ApplyFlowControl(LineSettings& settings, const LineSetup& setup);

// The flow control `settings` hold: RTS/CTS when CRTSCTS is set, else
// XON/XOFF when IXON or IXOFF is, else none.
FlowControl FlowControlOf(const LineSettings& settings);

// What `settings` say about the framing, for checks and listings.
struct FramingSummary {
    unsigned dataBits = 8;
    char parity = 'N';  // 'N', 'E', 'O', 'M' (mark) or 'S' (space)
    unsigned stopBits = 1;
    bool customOutputRate = false;     // BOTHER: the rate is outputSpeed
    bool customInputRate = false;      // BOTHER: the rate is inputSpeed
    bool receiverEnabled = false;      // CREAD
    bool ignoresModemLines = false;    // CLOCAL
    bool hangsUpOnClose = false;       // HUPCL
    bool hardwareFlowControl = false;  // CRTSCTS
    bool obeysXoff = false;            // IXON
    bool sendsXoff = false;            // IXOFF
};
FramingSummary SummarizeFraming(const LineSettings& settings);

// The receiver's error counts (TIOCGICOUNT): 0, or the errno of the failed
// ioctl (ENOTTY, EINVAL where the driver keeps none).
extern const unsigned long kReadCountersRequest;
int ReadCounters(int fd, ReceiveCounters& counters);

// The modem control bit of a UART's internal loopback (TIOCM_LOOP), which
// only the kernel's <asm/termios.h> defines.
extern const int kLoopbackModemBit;

// The kernel's struct serial_rs485 (TIOCGRS485, TIOCSRS485) as it is, so
// that the setup a port had goes back to it whole, flags this program does
// not know of included.
using KernelRs485 = std::array<std::uint8_t, 32>;
extern const unsigned long kReadRs485Request;
extern const unsigned long kWriteRs485Request;
// 0, or the errno of the failed ioctl (ENOTTY where the driver has none).
int ReadRs485(int fd, KernelRs485& setup);
int WriteRs485(int fd, const KernelRs485& setup);
// What the struct says, and the struct changed to say `settings`, every
// other bit kept.
Rs485Settings Rs485Of(const KernelRs485& setup);
KernelRs485 WithRs485(const KernelRs485& setup, const Rs485Settings& settings);

// What the kernel's struct serial_struct (TIOCGSERIAL) tells of a port's
// clock: every driver fills in what it knows, the rest stays 0.
struct SerialInfo {
    std::uint32_t type = 0;           // the serial core's port type, 4 for a 16550A
    std::uint32_t baudBase = 0;       // the UART's clock / 16
    std::uint32_t customDivisor = 0;  // used for 38400 baud when the flags select it
    std::uint32_t flags = 0;          // ASYNC_* flags
};

// Which of SerialInfo's flags say what, as plain numbers.
extern const std::uint32_t kSpeedFlagsMask;       // ASYNC_SPD_MASK
extern const std::uint32_t kCustomSpeedFlags;     // ASYNC_SPD_CUST
extern const std::uint32_t kMagicMultiplierFlag;  // ASYNC_MAGIC_MULTIPLIER

// Reads `fd`'s serial_struct: 0, or the errno of the failed ioctl (ENOTTY
// where the driver has none, as a pseudo-terminal).
extern const unsigned long kReadSerialInfoRequest;
int ReadSerialInfo(int fd, SerialInfo& info);

// Puts `info` into the kernel's serial_struct that a TIOCGSERIAL request
// points at, for tests that stand in for a driver.
void ToKernelSerialStruct(const SerialInfo& info, void* kernelInfo);

}  // namespace ravok::port
