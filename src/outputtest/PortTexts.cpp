/*
 * Turns the outcome records of the serial layer into one-line messages. Each reason function picks
 * its wording from the record's error fields, puts the device name in front through OnDevice where
 * the failure belongs to a device, and returns an empty string when there is nothing to explain.
 * No state is kept between calls. The order of the checks matters for opening and closing, where
 * one record can carry several facts.
 */
#include "PortTexts.h"

#include "model/NumberFormat.h"
#include "util/TextHelpers.h"

namespace ravok::outputtest {

namespace {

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
        case ConfigureError::ReadBack:
            return OnDevice(outcome.device, "reading the settings back: " + outcome.system.text);
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // when a new error has no case.
    return {};
}

std::string OpenFailureReason(const port::PortHandle& handle) {
    using port::OpenError;
    using port::OpenStep;
    if (handle.IsValid() || handle.Error() == OpenError::None) return {};
    // Quotes the input as it was requested, since the complaint is about that text and not about a
    // device.
    if (handle.Error() == OpenError::BadNumber) {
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
        // The other errors are told apart below by the system's failure and the step that failed.
        // The kinds above must be settled first, because the next test looks only at whether the
        // system reported a failure.
        default:
            break;
    }
    if (!handle.Failure().Failed()) {
        // Opened, but a plain file or a directory.
        return OnDevice(handle.Device(), "not a device");
    }
    if (handle.Error() == OpenError::NotATty) {
        // A device such as /dev/null, which would take the pattern.
        return OnDevice(handle.Device(), "not a terminal (" + handle.Failure().text + ")");
    }
    std::string text = OnDevice(handle.Device(), handle.Failure().text);
    // The system's text for a held lock ("Resource temporarily unavailable")
    // does not say who holds what.
    if (handle.FailedStep() == OpenStep::Lock && handle.Error() == OpenError::Busy) {
        text += " (another program holds the port's lock)";
    }
    // There is one failed step, so at most one of the two hints is added. Busy at some other step
    // keeps the system's text alone.
    if (handle.FailedStep() == OpenStep::Exclusive && handle.Error() == OpenError::Busy) {
        text += " (another program has the port in exclusive mode)";
    }
    return text;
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
            // The system's error is added only if one was recorded along with the timeout.
            if (outcome.system.Failed()) text += " (" + outcome.system.text + ")";
            return text;
        }
        case WriteError::Stopped:
            return OnDevice(outcome.device, "write stopped");
    }
    return {};
}

std::string CloseFailureReason(const port::CloseOutcome& outcome) {
    std::string text;
    // Starts the text with the device name for the first clause and joins later ones with "; ", so
    // the device is named once however many things went wrong.
    const auto add = [&](const std::string& what) {
        text += (text.empty() ? outcome.device + ": " : "; ") + what;
    };
    // A stopped wait leaves out the milliseconds, which are given only when the wait was not
    // stopped.
    if (outcome.undrained > 0 && outcome.stopped) {
        add(std::to_string(outcome.undrained) + " bytes still queued at the stop");
    } else if (outcome.undrained > 0) {
        add(std::to_string(outcome.undrained) + " bytes still queued after " +
            std::to_string(outcome.waitedMs) + " ms");
    }
    if (outcome.queueUnreadable.Failed()) {
        add("the output queue could not be read (" + outcome.queueUnreadable.text + ")");
    }
    // Finishes the clause before it instead of starting a new one, hence no call to add; it counts
    // on one of the clauses above being there. After a byte count it reads "5 bytes still queued
    // after 1005 ms were dropped". After an unreadable queue the last clause is about the queue,
    // so the dropped output has to be named.
    if (outcome.dropped) {
        text += outcome.queueUnreadable.Failed() ? ", unsent output was dropped" : " were dropped";
    }
    if (outcome.dropFailed.Failed()) {
        add("dropping unsent output failed (" + outcome.dropFailed.text + ")");
    }
    // Comes last, as a clause of its own: 5 bytes dropped after 1005 ms and a failed close give
    // "/dev/ttyS0: 5 bytes still queued after 1005 ms were dropped; close: " and the system's
    // text.
    if (outcome.closeFailed.Failed()) {
        add("close: " + outcome.closeFailed.text);
    }
    return text;
}

}  // namespace ravok::outputtest
