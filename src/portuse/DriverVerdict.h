#pragma once

// What the driver really did with a configuration, judged from what it read
// back: the rate it reports against the rate that was asked for, what that
// difference does to a receiver, and the framing it kept.

#include <cstdint>
#include <optional>
#include <string>

#include "model/NumberFormat.h"
#include "model/UartDivisors.h"
#include "port/SerialPort.h"

namespace ravok::portuse {

// How the rate the hardware really makes was found.
enum class RealRateSource {
    SerialCore,     // the serial core's nearest integer divisor of uartclk / 16
    CustomDivisor,  // a serial-core port's custom divisor, which stands in for 38400 baud
    Ftdi,           // the divisor rule of the FTDI chip's class
};

// A stable name for scripts: "serialCore", "customDivisor", "ftdi".
const char* RealRateSourceName(RealRateSource source);

// The rate the hardware makes, and how.
struct RealRate {
    Ratio rate;
    RealRateSource source = RealRateSource::SerialCore;
    // The clock divided: uartclk, or the FTDI chip's base clock, in Hz.
    std::uint32_t clock = 0;
    // The divisor: the 8250's divisor latch, or an FTDI divisor in eighths.
    std::uint32_t divisor = 0;
    std::optional<FtdiChipClass> chip;  // Ftdi
};

// Whether a serial-core port's driver makes its divisor by the serial core's
// rule: the 8250 drivers for legacy, PNP and PCI ports ("serial8250",
// "serial"), except on the PCI boards whose Oxford Tornado UARTs divide in
// their own way. Other serial-core drivers (amba-pl011, dw-apb-uart, ...)
// have rules of their own, not known here.
bool UsesSerialCoreDivisor(const port::RateFacts& facts);

// The rate the hardware really makes with the configuration `outcome`, from
// `facts`: none when the configuration was refused, or the rules of the
// port's hardware are not known (see port::RateMaker), or they do not say.
std::optional<RealRate> RealRateOf(const port::ConfigureOutcome& outcome,
                                   const port::RateFacts& facts);

struct DriverVerdict {
    std::uint32_t requested = 0;
    std::uint32_t readBack = 0;
    // When the value asked for is a code word of this UART family (fields in
    // the table's ranges): the exact rate its registers give from 48 MHz.
    std::optional<Ratio> registerRate;

    // The rate asked for: the plain rate, or the code word's register rate.
    Ratio askedRate;
    // The rate the driver reports: the read-back as a number of baud, or the
    // register rate of a code word the driver may have taken as registers.
    Ratio reportedRate;
    // A code word of the family that the driver reports back as registers
    // rather than as a plain rate (only where the platform allows drivers to).
    std::optional<std::uint32_t> reportedCode;

    // The rate the hardware really makes, where its driver's rules are
    // known; it may differ from what the driver reports.
    std::optional<RealRate> realRate;
    // Facts were gathered, yet they do not tell what rate the hardware makes
    // (a driver whose rules are not known; not a pseudo-terminal, which
    // makes none): the verdict rests on the read-back.
    bool realRateUnknown = false;
    // A port behind an RFC 2217 server: the rate and framing are the
    // server's answers, and this is its signature as it sent it (empty
    // when it sent none): a text from the network, quoted when shown.
    std::optional<std::string> server;

    // (judged - asked) / asked, in parts per million, where judged is the
    // real rate when known, else the reported one.
    double errorPpm = 0;
    // How far a receiver at the asked rate has drifted by the middle of the
    // (first) stop bit of the framing asked for, in bit times; positive when
    // the line is faster.
    double stopBitDrift = 0;

    port::Framing framingAsked;
    port::Framing framingSet;

    // The driver read the code word back as the same number on an interface
    // whose rate field is a number of baud: it took it as a plain rate.
    bool codeWordTakenAsRate = false;
    // The driver read the code word back unchanged where drivers may take
    // code words as registers: it either runs the register rate or took the
    // number as a rate, and the read-back cannot tell which.
    bool codeWordKept = false;

    bool FramingAsAsked() const { return framingSet == framingAsked; }
    // Past half a bit by the stop bit a receiver samples the wrong bit.
    bool RateUsable() const;
    bool AsAsked() const { return FramingAsAsked() && RateUsable(); }
    // The hardware makes another rate than the driver reports.
    bool RealRateDiffers() const;
};

// Half a bit: the most a receiver's sampling point may drift by the middle
// of the stop bit.
inline constexpr double kMaxStopBitDrift = 0.5;

// From a frame's start edge to the middle of its first stop bit, in bit
// times: the start bit, the data bits and the parity bit, then half the stop
// bit; 9.5 for 7E1 and 8N1, 10.5 for 8E1.
double StopBitMiddle(const port::Framing& framing);

// The verdict on an accepted configuration; none for a refused one, which
// read nothing back. With the port's rate facts, it judges the rate the
// hardware really makes where those tell it; without them, the read-back.
std::optional<DriverVerdict> JudgeConfiguration(
    const port::ConfigureOutcome& outcome,
    const std::optional<port::RateFacts>& facts = std::nullopt);

}  // namespace ravok::portuse
