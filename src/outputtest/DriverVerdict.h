#pragma once

// What the driver really did with a configuration, judged from what it read
// back: the rate it reports against the rate that was asked for, what that
// difference does to a receiver, and the framing it kept.

#include <cstdint>
#include <optional>

#include "model/NumberFormat.h"
#include "port/SerialPort.h"

namespace ravok::outputtest {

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

    // (reported - asked) / asked, in parts per million.
    double errorPpm = 0;
    // How far a receiver at the asked rate has drifted by the middle of the
    // stop bit, in bit times; positive when the line is faster.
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
};

// Half a bit: the most a receiver's sampling point may drift by the middle
// of the stop bit.
inline constexpr double kMaxStopBitDrift = 0.5;

// The exact rate the registers of a code word of this UART family give from
// 48 MHz; none for a value that is no such code word (see DecodeBaudCode).
std::optional<Ratio> RegisterRate(std::uint32_t value);

// The verdict on an accepted configuration; none for a refused one, which
// read nothing back.
std::optional<DriverVerdict> JudgeConfiguration(const port::ConfigureOutcome& outcome);

}  // namespace ravok::outputtest
