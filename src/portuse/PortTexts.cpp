/*
 * Turns what the serial layer reports (outcomes of configuring, opening, writing, loopback, RS-485
 * and closing) and the figures of a DriverVerdict into English text for the user. The functions
 * only read their arguments and build new strings, with no shared mutable state, so they can be
 * called in any order. In the failure texts an empty string means that there is nothing to report;
 * otherwise the device name usually comes first, then the cause, then for a failed open a hint
 * picked from the gathered facts. The verdict lines and RealRateText share the same small rate
 * helpers, so a rate reads alike in both.
 */
#include "PortTexts.h"

#include <cerrno>
#include <cstdio>

#include "model/NumberFormat.h"
#include "util/TextHelpers.h"

namespace ravok::portuse {

namespace {

// Shared by the configure and write reasons, which name no device in this case; the loopback and
// RS-485 reasons put the device in front of their own wording.
constexpr const char* kNotOpen = "the port is not open";

// "device: what the system said"
std::string OnDevice(const std::string& device, const std::string& what) {
    return device + ": " + what;
}

}  // namespace

std::string ConfiguredMessage(const port::ConfigureOutcome& outcome) {
    if (outcome.Accepted()) {
        return "Baud set to " + Decimal(outcome.readBack) + " (" + Hex8(outcome.readBack) + ")";
    }
    // The value asked for, because a refused configuration has no read-back to show.
    return "error configuring " + Decimal(outcome.requested) + " (" + Hex8(outcome.requested) + ")";
}

std::string RefusalReason(const port::ConfigureOutcome& outcome) {
    using port::ConfigureError;
    switch (outcome.error) {
        case ConfigureError::None:
            return {};
        case ConfigureError::NotOpen:
            return kNotOpen;
        case ConfigureError::ZeroRate:
            return "a rate of 0 hangs up the line";
        case ConfigureError::ReadSettings:
        case ConfigureError::WriteSettings:
            return OnDevice(outcome.device, outcome.system.text);
        // The prefix tells this case from ReadSettings and WriteSettings, which give the system's
        // text alone: here it is the check after the write that failed.
        case ConfigureError::ReadBack:
            return OnDevice(outcome.device, "reading the settings back: " + outcome.system.text);
    }
    // The switch has no default, so a compiler's switch warning can point out an enumerator added
    // later; this return only serves a value outside the enum. The other outcome switches below
    // end the same way.
    return {};
}

namespace {

// The ports there are, for a port that is not: "ports found: COM1
// (/dev/ttyS0), COM65 (/dev/ttyUSB0)". The system console is none of them:
// a test on it is refused.
std::string PortsFound(const std::vector<port::PortInfo>& found) {
    // Filtered into a list of its own first, so that the count, the commas and the "more" figure
    // below all leave out the system console.
    std::vector<port::PortInfo> ports;
    for (const port::PortInfo& port : found) {
        if (!port.systemConsole) ports.push_back(port);
    }
    // With nothing left after the filter, equal sizes mean that `found` was empty too. If it held
    // only the console, the sizes are 0 and 1 and the text says that the console is there.
    if (ports.empty()) {
        return ports.size() == found.size() ? "no serial ports found"
                                            : "no serial ports found besides the system console";
    }
    constexpr std::size_t kMaxListed = 8;  // the text goes into a tooltip
    std::string text = "ports found: ";
    for (std::size_t i = 0; i < ports.size() && i < kMaxListed; ++i) {
        if (i > 0) text += ", ";
        text += "COM" + std::to_string(ports[i].number) + " (" + ports[i].device + ")";
    }
    // The test also keeps the unsigned subtraction from wrapping. With 10 ports, 8 are listed and
    // the text ends in " and 2 more".
    if (ports.size() > kMaxListed) {
        text += " and " + std::to_string(ports.size() - kMaxListed) + " more";
    }
    return text;
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops any file type bits:
// 020660 becomes "0660". At most four digits and the terminator are written, so 8 bytes are
// enough.
std::string Octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

// How to get the right to open the device, when its group has it.
std::string AccessHint(const port::OpenFailureFacts& facts) {
    // The order of the tests matters: each later hint relies on the earlier ones having been ruled
    // out. Advice to join the group makes sense only once the group is known, has access, and the
    // user is neither in it now nor listed for the next login. Each hint brings its own leading
    // punctuation, since the caller appends it directly to the system's text.
    if (facts.group.empty()) return {};
    if (!facts.groupMayOpen) {
        return " (its permissions " + Octal(facts.mode) + " give its group " + facts.group +
               " no read and write access)";
    }
    if (facts.inGroup) return {};  // something else forbids it
    if (facts.listedInGroup) {
        return ": your user " + facts.user + " is in the group " + facts.group +
               " only from its next login on: log in again";
    }
    return ": add your user to the group " + facts.group +
           ", then log in again (sudo usermod -aG " + facts.group + " " + facts.user + ")";
}

// Goes from the most certain knowledge to the least: this program itself, a process that was
// found, then what the failed step implies, and last a general statement. A new case belongs
// before the first weaker one that would also match.
std::string HolderHint(const port::PortHandle& handle, const port::OpenFailureFacts& facts) {
    if (facts.heldHere) {
        return " (this program has it open already: port A and port B must be two different "
               "ports)";
    }
    // An id of 0 or below counts as no holder found. The name is optional: with it the text reads
    // "minicom, process 4242", without it "process 4242".
    if (facts.holderId > 0) {
        const std::string process = "process " + std::to_string(facts.holderId);
        return " (another program holds it: " +
               (facts.holderName.empty() ? process : facts.holderName + ", " + process) + ")";
    }
    // The system's text for a held lock ("Resource temporarily unavailable")
    // does not say who holds what.
    if (handle.FailedStep() == port::OpenStep::Lock) {
        return " (another program holds the port's lock)";
    }
    // The driver's exclusive mode (TIOCEXCL) with nobody found holding the
    // port: whoever set it may be gone. A program killed while it had the
    // port leaves the mode set for as long as the port stays open anywhere,
    // and a pseudo-terminal stays open while its master side is.
    const bool exclusive = handle.FailedStep() == port::OpenStep::Exclusive ||
                           (handle.FailedStep() == port::OpenStep::Open &&
                            handle.Failure().code == EBUSY);
    // Reached only when no holder was found and the lock was not the failed step, so the text can
    // offer a leftover mode as an explanation without contradicting a known holder.
    if (exclusive) {
        return " (another program has the port in exclusive mode; if none runs, one that was "
               "killed while it had the port may have left the mode set, which lasts while "
               "anything keeps the port open, on a pseudo-terminal its master side too: close "
               "what holds it open to clear it)";
    }
    return " (another program holds it)";
}

}  // namespace

// Works in stages: bad input and refused kinds of terminal return first, then files that are no
// device, and only then the errors whose system text gets a hint. The later stages take for
// granted that the earlier ones have returned.
std::string OpenFailureReason(const port::PortHandle& handle, const port::OpenFailureFacts& facts) {
    using port::OpenError;
    if (handle.IsValid() || handle.Error() == OpenError::None) return {};
    if (handle.Error() == OpenError::BadNumber) {
        // Quotes what the user typed rather than a device name, since a number out of range leads
        // to no device.
        return QuotedForMessage(handle.Requested()) + " is not a port number from " +
               std::to_string(port::kFirstPortNumber) + " to " +
               std::to_string(port::kLastPortNumber);
    }
    // Terminals that are no serial port, refused before anything was written.
    switch (handle.Error()) {
        case OpenError::PseudoTerminalMaster:
            return OnDevice(handle.Device(),
                            "the master side of a pseudo-terminal, not a serial port");
        case OpenError::OwnTerminal:
            return OnDevice(handle.Device(), "this program's own terminal, not a serial port");
        case OpenError::Console:
            return OnDevice(handle.Device(), "a console, not a serial port");
        case OpenError::SystemConsole:
            return OnDevice(handle.Device(), "the system console, not a test port");
        case OpenError::BadAddress:
            return QuotedForMessage(handle.Requested()) + " is not rfc2217://HOST:PORT: " +
                   handle.Failure().text;
        case OpenError::Unreachable:
        case OpenError::NotRfc2217:
            // What the connection and the server did, said as the port layer
            // found it; a server's own words in it are quoted already.
            return OnDevice(handle.Device(), handle.Failure().text);
        default:
            break;
    }
    // Has to follow the switch above: a refusal listed there that carries no system error would
    // otherwise be reported as "not a device".
    if (!handle.Failure().Failed()) {
        // Opened, but a plain file or a directory.
        return OnDevice(handle.Device(), "not a device");
    }
    if (handle.Error() == OpenError::NotATty) {
        // A device such as /dev/null, which would take the pattern.
        return OnDevice(handle.Device(), "not a terminal (" + handle.Failure().text + ")");
    }
    const std::string text = OnDevice(handle.Device(), handle.Failure().text);
    switch (handle.Error()) {
        case OpenError::Busy:
            return text + HolderHint(handle, facts);
        case OpenError::NoPermission:
            return text + AccessHint(facts);
        case OpenError::NoSuchPort:
        case OpenError::NoDevice:
            // An empty `facts.existing` reads as "no serial ports found", so a caller that wants a
            // true list here must have gathered the facts.
            return text + "; " + PortsFound(facts.existing);
        default:
            return text;
    }
}

namespace {

// "0x71000304 (842105.263 baud)" for a code word, "842105 baud" for a rate.
std::string RateValue(std::uint32_t value, const std::optional<Ratio>& registers,
                      char decimalSeparator) {
    if (!registers) return Decimal(value) + " baud";
    return "0x" + Hex8(value) + " (" + Fixed(*registers, 3, decimalSeparator) + " baud)";
}

// A rate as a number of baud: whole, or with three decimals.
std::string RateNumber(Ratio rate, char decimalSeparator) {
    // Testing den first keeps the remainder from dividing by zero. 115200/1 leaves no remainder
    // and prints as "115200"; 24000000/29 leaves 6 and prints as "827586.207".
    if (rate.den != 0 && rate.num % rate.den == 0) return Decimal(rate.num / rate.den);
    return Fixed(rate, 3, decimalSeparator);
}

// What makes the real rate: "the UART", "the FTDI chip (BM/R class)".
std::string RateMakerName(const RealRate& real) {
    // RealRateOf fills in the chip only for FTDI rates, so a plain and a custom serial-core
    // divisor both come out as "the UART".
    if (real.chip)
        return std::string("the FTDI chip (") + FtdiChipClassName(*real.chip) + " class)";
    return "the UART";
}

// How it is made: "uartclk 1843200, divisor 1", "3 MHz / 3.625".
std::string RateMaking(const RealRate& real, char decimalSeparator) {
    switch (real.source) {
        case RealRateSource::SerialCore:
            return "uartclk " + Decimal(real.clock) + ", divisor " + Decimal(real.divisor);
        case RealRateSource::CustomDivisor:
            return "uartclk " + Decimal(real.clock) + ", custom divisor " + Decimal(real.divisor);
        // The clock is cut to whole megahertz. A divisor of 29 eighths times 125 is 3625
        // thousandths, shown as 3.625; widening to 64 bits before the multiplication keeps a large
        // divisor from overflowing.
        case RealRateSource::Ftdi:
            // Eighths: three decimals say them exactly.
            return Decimal(real.clock / 1'000'000) + " MHz / " +
                   General(std::int64_t{real.divisor} * 125, 3, decimalSeparator);
    }
    return {};
}

}  // namespace

std::string RealRateText(const RealRate& real, char decimalSeparator) {
    return RateNumber(real.rate, decimalSeparator) + " baud (" + RateMakerName(real) + ": " +
           RateMaking(real, decimalSeparator) + ")";
}

namespace {

// ": -124.7 ppm, stop-bit drift -0.0012 bit." and, past half a bit, what that
// does to a receiver.
std::string Deviation(const DriverVerdict& verdict, char decimalSeparator, const char* pastHalf) {
    std::string text = ": " + FormatReal(verdict.errorPpm, 1, decimalSeparator) +
                       " ppm, stop-bit drift " +
                       FormatReal(verdict.stopBitDrift, 4, decimalSeparator) + " bit.";
    // The limit works on the size of the drift, so a slow line counts like a fast one, and exactly
    // half a bit still passes. For 8N1, with its 9.5 bit times, it is crossed at about 52632 ppm
    // (0.5 / 9.5).
    if (!verdict.RateUsable()) text += pastHalf;
    return text;
}

// Two wordings of one warning: this one follows the rate the driver reports, the other follows the
// real rate where that differs from the report.
constexpr const char* kPastHalfBit =
    " Past half a bit a receiver at the rate asked for reads the wrong bit.";
constexpr const char* kTooFarOff =
    " Too far off: past half a bit a receiver at the rate asked for reads the wrong bit.";

}  // namespace

// Adds at most one line from each of three groups, in this order: the driver's answer, the real
// rate or why it is unknown, and the framing. Expects a verdict as JudgeConfiguration fills it:
// both code word flags imply that registerRate is set, which the first two branches dereference
// unchecked.
std::vector<std::string> VerdictLines(const DriverVerdict& verdict, char decimalSeparator) {
    std::vector<std::string> lines;
    const std::string code = "0x" + Hex8(verdict.requested);
    // What the hardware really makes, where it is not what the driver says.
    const auto real = [&] {
        return RateNumber(verdict.realRate->rate, decimalSeparator) + " baud (" +
               RateMaking(*verdict.realRate, decimalSeparator) + ")";
    };
    // Set once the first line has given the real rate, so that the second group does not repeat
    // it.
    bool realSaid = false;
    if (verdict.codeWordTakenAsRate) {
        lines.push_back(std::string(verdict.server ? "The server" : "The driver") + " took " +
                        code + " as a plain rate of " +
                        Decimal(verdict.readBack) +
                        " baud: it does not read code words. Use the rate " +
                        Decimal(Round(*verdict.registerRate)) + " instead.");
    } else if (verdict.codeWordKept) {
        lines.push_back(
            "The driver kept " + code + " as it was: a driver that reads code words runs " +
            Fixed(*verdict.registerRate, 3, decimalSeparator) +
            " baud; one that does not took it as " + Decimal(verdict.readBack) + " baud.");
    } else if (verdict.readBack != verdict.requested) {
        // reportedRate is a register rate only when reportedCode is set; otherwise it is just the
        // read-back over 1, and passing none makes RateValue print a plain number.
        const std::optional<Ratio> reportedRegisters =
            verdict.reportedCode ? std::optional<Ratio>(verdict.reportedRate) : std::nullopt;
        std::string line =
            "Driver set " + RateValue(verdict.readBack, reportedRegisters, decimalSeparator) +
            ", not " + RateValue(verdict.requested, verdict.registerRate, decimalSeparator);
        // RealRateDiffers is true only with a realRate present, which makes it the guard for
        // calling `real` and RateMakerName here and below.
        if (verdict.RealRateDiffers()) {
            // One line, so that its numbers plainly compare the real rate
            // with the rate asked for.
            line += ", and " + RateMakerName(*verdict.realRate) + " runs at " + real() +
                    Deviation(verdict, decimalSeparator, kTooFarOff);
            realSaid = true;
        } else {
            line += Deviation(verdict, decimalSeparator, kPastHalfBit);
        }
        lines.push_back(std::move(line));
    }
    if (verdict.RealRateDiffers() && !realSaid) {
        std::string maker = RateMakerName(*verdict.realRate);
        // Capitalises the start of the sentence; this relies on each name from RateMakerName
        // beginning with "the".
        maker[0] = 'T';
        lines.push_back(maker + " runs at " + real() + ", not " + Decimal(verdict.readBack) +
                        " baud" + Deviation(verdict, decimalSeparator, kTooFarOff));
    } else if (verdict.server) {
        const std::string server = verdict.server->empty()
                                       ? "The server"
                                       : "The server " + QuotedForMessage(*verdict.server);
        lines.push_back(server +
                        " does not say what rate its hardware really makes: this verdict rests on "
                        "the server's answer.");
    } else if (verdict.realRateUnknown) {
        lines.push_back(
            "The driver does not say what rate the hardware really makes: this verdict rests on "
            "the read-back.");
    }
    if (!verdict.FramingAsAsked()) {
        lines.push_back("Driver set " + port::FramingName(verdict.framingSet) + ", not " +
                        port::FramingName(verdict.framingAsked) + ".");
    }
    return lines;
}

std::string WriteFailureReason(const port::WriteOutcome& outcome) {
    using port::WriteError;
    switch (outcome.error) {
        case WriteError::None:
            return {};
        case WriteError::NotOpen:
            return kNotOpen;
        case WriteError::NoBuffer:
            return "nothing to write from";
        case WriteError::Failed:
            return OnDevice(outcome.device, outcome.system.text);
        case WriteError::TimedOut: {
            std::string text =
                OnDevice(outcome.device,
                         "write timed out after " + std::to_string(outcome.deadlineMs) + " ms");
            // The system's text is added only if a system error came with the timeout; a plain
            // expiry shows just the deadline.
            if (outcome.system.Failed()) text += " (" + outcome.system.text + ")";
            return text;
        }
        case WriteError::Stopped:
            return OnDevice(outcome.device, "write stopped");
    }
    return {};
}

// Collects every problem instead of stopping at the first, because a close can fail in several
// ways at once. The text stays empty if nothing is added.
std::string CloseFailureReason(const port::CloseOutcome& outcome) {
    std::string text;
    const auto add = [&](const std::string& what) {
        // The first problem gets the device name in front, later ones a semicolon: "/dev/ttyS0:
        // close: ..." alone, or "...; close: ..." after another.
        text += (text.empty() ? outcome.device + ": " : "; ") + what;
    };
    // Only the bytes written count, and only as an upper bound: the driver's
    // queue does not say which of them went out.
    const std::string unsent = outcome.unsent == 0
                                   ? std::string()
                                   : "up to " + std::to_string(outcome.unsent) +
                                         (outcome.unsent == 1 ? " byte" : " bytes") +
                                         " may not have been sent: ";
    // An unreadable queue is reported even with no bytes unsent, since nobody can tell then what
    // remained. With a readable queue and unsent at 0, neither a stop nor a drop is mentioned.
    if (outcome.queueUnreadable.Failed()) {
        add(unsent + "the output queue could not be read (" + outcome.queueUnreadable.text + ")" +
            (outcome.dropped ? ", so it was dropped" : ""));
    } else if (outcome.unsent > 0) {
        // After a stop no waiting time is given, since it was the stop and not an expired wait
        // that left output in the queue.
        if (outcome.stopped) {
            add(unsent + "the output still queued at the stop" +
                (outcome.dropped ? " was dropped" : ""));
        } else {
            add(unsent + "the output had not drained after " + std::to_string(outcome.waitedMs) +
                " ms" + (outcome.dropped ? " and was dropped" : ""));
        }
    }
    if (outcome.dropFailed.Failed()) {
        add("dropping unsent output failed (" + outcome.dropFailed.text + ")");
    }
    if (outcome.restoreFailed.Failed()) {
        add("the port's own loopback and RS-485 setup could not be given back (" +
            outcome.restoreFailed.text + ")");
    }
    if (outcome.closeFailed.Failed()) {
        add("close: " + outcome.closeFailed.text);
    }
    return text;
}

std::string LoopbackFailureReason(const port::LoopbackOutcome& outcome) {
    // Carries its own leading space and brackets, so it can be appended to a sentence and vanishes
    // when there is no system error.
    const std::string said = outcome.system.Failed() ? " (" + outcome.system.text + ")" : "";
    switch (outcome.error) {
        case port::LoopbackError::None:
            return {};
        case port::LoopbackError::NotOpen:
            return outcome.device + ": the port is not open";
        case port::LoopbackError::Refused:
            return outcome.device + ": the driver refused the UART's internal loopback" + said;
        case port::LoopbackError::Ignored:
            return outcome.device +
                   ": the driver took the request for the UART's internal loopback but does not "
                   "report it set: it has no such mode" +
                   said;
    }
    return {};
}

std::string Rs485FailureReason(const port::Rs485Outcome& outcome) {
    const std::string said = outcome.system.Failed() ? " (" + outcome.system.text + ")" : "";
    switch (outcome.error) {
        case port::Rs485Error::None:
            return {};
        case port::Rs485Error::NotOpen:
            return outcome.device + ": the port is not open";
        case port::Rs485Error::Unsupported:
            return outcome.device + ": the port has no RS-485 support" + said;
        case port::Rs485Error::Refused:
            return outcome.device + ": the driver refused RS-485 mode" + said;
        case port::Rs485Error::ReadBack:
            return outcome.device + ": reading the RS-485 setup back" + said;
    }
    return {};
}

std::string Rs485Text(const port::Rs485Settings& settings) {
    // While the mode is off, the RTS levels and delays are left out, even if they hold values.
    if (!settings.enabled) return "off";
    return std::string("on, RTS ") + (settings.rtsOnSend ? "high" : "low") +
           " while sending and " + (settings.rtsAfterSend ? "high" : "low") + " after, " +
           std::to_string(settings.delayBeforeSendMs) + " ms before and " +
           std::to_string(settings.delayAfterSendMs) + " ms after sending";
}

}  // namespace ravok::portuse
