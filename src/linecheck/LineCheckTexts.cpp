/*
 * Turns the outcome of a line check into English text: one-line summaries and statuses, notes on
 * rate, flow control and network delays, single character errors, and progress while the check
 * runs. The data comes in as a const result, or as a part of one, and the functions keep no state
 * between calls, so they may be called in any order. Whole lines are put together from clauses:
 * StopDetail gives the raw reason, StopText quotes it through ShownDetail, and SummaryLine,
 * ResultText and StatusLine append further clauses to that. A clause function returns an empty
 * string when it has nothing to say, and clauses that get appended bring their own leading comma,
 * colon or space.
 */
#include "LineCheckTexts.h"

#include "model/NumberFormat.h"
#include "portuse/PortTexts.h"
#include "util/TextHelpers.h"

namespace ravok::linecheck {

namespace {

// Shows the low eight bits and drops the rest: 26 gives digits 1 and 10, so "0x1A", while 0x141
// would come out as "0x41".
std::string Hex2(unsigned value) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[(value >> 4) & 0xF] + kDigits[value & 0xF];
}

// The singular is taken for exactly 1, so zero reads as "0 pauses".
std::string Plural(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Rates, times and errors the check measured, and rates it worked out in
// doubles: written as the doubles stand.
std::string Measured(double value, int decimals, char decimalSeparator = '.') {
    return FormatReal(value, decimals, decimalSeparator, false, Rounding::Nearest);
}

}  // namespace

std::string DeviceText(const std::string& device) { return QuotedForMessage(device); }

// Tests the upper bound first, so a result that has both a bound and a rate shows the bound. With
// neither, a sentence stands in for the number, because a rate over no bits has no meaning.
std::string BerText(const LineCheckResult& result, char separator) {
    if (result.BitErrorRateUpper95()) return "BER < " + FieldText(result, "berUpper95", separator);
    if (result.BitErrorRate()) return "BER " + FieldText(result, "ber", separator);
    return "no bits checked";
}

// Quotes the device name at the head of a detail and passes the remainder through VisibleText. It
// relies on details being built as the raw device name, then ": ", then the reason, which is how
// StopDetail writes its own. A detail without such a head goes through VisibleText whole.
std::string ShownDetail(const std::string& detail, const LineCheckResult& result) {
    for (const std::string* device : {&result.deviceA, &result.deviceB}) {
        // The ": " belongs to the match: with device "COM1", a detail starting "COM10: " is not
        // taken for it. The empty test keeps an unset device from matching a detail that merely
        // begins with a colon.
        if (!device->empty() && detail.starts_with(*device + ": ")) {
            // Cutting at the name's length leaves the ": " in the remainder, so the separator does
            // not have to be added again.
            return DeviceText(*device) + VisibleText(detail.substr(device->size()));
        }
    }
    return VisibleText(detail);
}

std::string CountersText(const port::ReceiveCounters& c) {
    std::string text = "frame " + std::to_string(c.frame) + ", parity " +
                       std::to_string(c.parity) + ", overrun " + std::to_string(c.overrun) +
                       ", buffer overrun " + std::to_string(c.bufferOverrun) + ", break " +
                       std::to_string(c.breaks);
    if (c.modemLines) text += "; " + ModemLinesText(c);
    return text;
}

std::string ModemLinesText(const port::ReceiveCounters& c) {
    return "CTS " + std::to_string(c.cts) + ", DSR " + std::to_string(c.dsr) + ", RI " +
           std::to_string(c.ri) + ", DCD " + std::to_string(c.dcd) + " changes";
}

namespace {

// Why a sender that was held was not held by the flow control.
std::string HeldByWhat(const LineCheckResult& result) {
    // The clause follows directly on the words that say how long the sender was held, hence its
    // leading comma. One cause is given at most, the first that applies in this order, and a
    // sender that was not held gets none.
    if (!result.SenderHeld()) return {};
    if (result.CtsNeverChanged()) return ", but CTS never changed";
    if (result.pseudoTerminal) return ", but by a pseudo-terminal, which holds its writer itself";
    if (result.HeldThroughServer()) {
        return ", but through an RFC 2217 server, whose buffers and connection hold its writer "
               "too";
    }
    return {};
}

}  // namespace

std::string FlowText(const LineCheckResult& result, char separator) {
    std::string text = port::FlowControlName(result.flow);
    // Without flow control there is nothing to hold a sender, so the name alone is the whole text.
    if (result.flow == port::FlowControl::None) return text;
    // A port is mentioned when its optional holds a setting, meaning the driver kept something
    // other than what the check was set to use.
    for (const auto& [port, set] : {std::pair{'A', result.flowSetA}, std::pair{'B', result.flowSetB}}) {
        if (set) {
            // The loop variable named port does not get in the way of the namespace here: a name
            // before :: is looked up among namespaces and types, not variables.
            text += std::string("; port ") + port + "'s driver kept " + port::FlowControlName(*set);
        }
    }
    const std::string pauses = Plural(result.pauses, "pause", "pauses");
    if (result.mode == LineCheckMode::ReceiveOnly) {
        // Whether the sender was held is known only at the sending end.
        return text + "; the receiver made " + pauses +
               ": the sending end tells whether it was held back";
    }
    if (result.mode == LineCheckMode::SendOnly) {
        text += result.SenderHeld() ? "; the sender was held " +
                                          Measured(result.heldSeconds, 2, separator) + " s"
                                    : "; the sender was never held";
        text += HeldByWhat(result);
        // The verdict is added whether or not the sender was held: a hold explained by HeldByWhat
        // can still leave the flow control untested. It starts with a colon, so it has to come
        // after that clause.
        if (!result.FlowControlHeld()) text += ": the flow control was not put to the test";
        return text;
    }
    // With both ends in view, the receiver's pauses are given in either case, so the reader can
    // see whether there was something that should have held the sender.
    text += result.SenderHeld() ? "; the sender was held " +
                                      Measured(result.heldSeconds, 2, separator) +
                                      " s while the receiver made " + pauses
                                : "; the sender was never held (receiver made " + pauses + ")";
    text += HeldByWhat(result);
    if (!result.FlowControlHeld()) text += ": the flow control was not put to the test";
    return text;
}

std::string ErrorLine(const CharError& error) {
    const std::string at = std::to_string(error.position);
    switch (error.kind) {
        case CharErrorKind::Corrupted:
            return "Char " + at + ": expected " + Hex2(error.expected) + ", received " +
                   Hex2(error.received) + " (" + Plural(error.bitsWrong, "bit", "bits") + " wrong)";
        case CharErrorKind::Lost:
            if (error.count == 1) return "Char " + at + " lost";
            // The range includes its last character, hence the minus one: position 10 with count 3
            // gives "Chars 10 to 12 lost (3)". The count has to be at least 1, or the end would
            // come before the start.
            return "Chars " + at + " to " + std::to_string(error.position + error.count - 1) +
                   " lost (" + std::to_string(error.count) + ")";
        case CharErrorKind::Extra:
            // For characters after the end, position is one past the last character sent, so
            // position 500 reads "(char 499)". At position 0 there is no earlier character to name
            // and the parenthesis is left out.
            if (error.afterLast) {
                return Plural(error.count, "extra character", "extra characters") +
                       " after the last one sent" +
                       (error.position > 0 ? " (char " + std::to_string(error.position - 1) + ")"
                                           : "");
            }
            return Plural(error.count, "extra character", "extra characters") + " before char " +
                   at;
        case CharErrorKind::Swapped:
            // The record holds the first of the two; its partner is the character right after it.
            return "Chars " + at + " and " + std::to_string(error.position + 1) + " swapped";
    }
    // Reached for a value outside the enumerators. As the switch has no default label, a compiler
    // that warns about unhandled enumerators can point out a newly added kind.
    return {};
}

// Gives the reason behind a stop as raw text, with device names unquoted; StopText makes it
// presentable. An empty result means that the reason needs no detail or that none was recorded.
std::string StopDetail(const LineCheckResult& result) {
    const EndingFacts& e = result.ending;
    switch (result.reason) {
        case StopReason::Completed:
        case StopReason::Stopped:
        case StopReason::FirstError:
            return {};
        case StopReason::OpenFailed: {
            // Starts with port A's failure, or with port B's if A opened. The second failure is
            // joined on when both are present, so a lone failure of B is not written twice.
            std::string detail = result.openFailureA.value_or(result.openFailureB.value_or(""));
            if (result.openFailureA && result.openFailureB) detail += "; " + *result.openFailureB;
            return detail;
        }
        case StopReason::Refused:
            // The more specific refusals come first: loopback, then RS-485, then the general one.
            // The first that is present supplies the whole text.
            if (e.loopbackRefusal) return portuse::LoopbackFailureReason(*e.loopbackRefusal);
            if (e.rs485Refusal) return portuse::Rs485FailureReason(*e.rs485Refusal);
            return e.refusal ? portuse::RefusalReason(*e.refusal) : std::string();
        case StopReason::DeadLine:
        case StopReason::Stalled:
        case StopReason::LineQuiet:
            // Silence is told apart from data that came but could not be placed in the pattern.
            // With 1200 characters received before 2.5 s of silence this gives the device name and
            // ": no data for 2.5 s after 1200 characters"; with none received, the tail is
            // dropped.
            return result.deviceB + ": " + (e.noData ? "no data for " : "nothing placed for ") +
                   Measured(e.quietSeconds, 1) + " s" +
                   (e.receivedBy == 0 ? ""
                                      : " after " + std::to_string(e.receivedBy) + " characters");
        case StopReason::ReceiverGone:
        case StopReason::ReadFailed:
            // A read that ended without an error of its own is put down to the port no longer
            // being open.
            return result.deviceB + ": " +
                   (e.readError.Failed() ? e.readError.text : std::string("not open"));
        case StopReason::WriteFailed:
        case StopReason::WriteStalled:
            return e.write ? portuse::WriteFailureReason(*e.write) : std::string();
        case StopReason::Deadline:
            return "not done after " + Measured(e.ranSeconds, 1) +
                   " s, the time the check may take at " + RateText(ExpectedRate(result.requested));
    }
    return {};
}

std::string CloseProblem(const LineCheckResult& result) {
    std::string problems;
    for (const auto* close : {&result.closeA, &result.closeB}) {
        // Two tests are needed: the optional may be empty, and a close that is on record may still
        // yield no reason. Either way the port adds nothing, so an empty return means there is no
        // close problem to show.
        if (!*close) continue;
        const std::string problem = portuse::CloseFailureReason(**close);
        if (!problem.empty()) problems += (problems.empty() ? "" : "; ") + problem;
    }
    return problems;
}

std::string StopText(const LineCheckResult& result) {
    // Appends the detail after a colon, or returns the bare phrase when there is no detail, so
    // that no colon is left dangling.
    const auto with = [&](const char* what) {
        std::string detail;
        // Open failures are quoted one by one instead of through StopDetail. ShownDetail replaces
        // a device name at the start of its text alone, so in the joined form the second port's
        // name would stay unquoted.
        if (result.reason == StopReason::OpenFailed &&
            (result.openFailureA || result.openFailureB)) {
            for (const auto* failure : {&result.openFailureA, &result.openFailureB}) {
                if (!*failure) continue;
                detail += (detail.empty() ? "" : "; ") + ShownDetail(**failure, result);
            }
        } else {
            detail = ShownDetail(StopDetail(result), result);
        }
        return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
    };
    switch (result.reason) {
        case StopReason::Completed:
            return "completed";
        case StopReason::Stopped:
            // A signal takes precedence over the other wordings, because it names what ended the
            // check.
            if (result.Killed()) return "stopped by " + StopSignalName(result.stopSignal);
            return result.CutShort() ? "stopped before its end" : "stopped";
        case StopReason::OpenFailed:
            return with("a port did not open");
        case StopReason::Refused:
            return with("the driver refused the settings");
        case StopReason::DeadLine:
            return with("nothing arrived");
        case StopReason::Stalled:
            return with("the line stalled");
        case StopReason::ReceiverGone:
            return with("the receiving port vanished");
        case StopReason::ReadFailed:
            return with("reading failed");
        case StopReason::WriteFailed:
            return with("sending failed");
        case StopReason::WriteStalled:
            return with("the sending port took no data");
        case StopReason::Deadline:
            return with("the time was up");
        case StopReason::FirstError:
            // The driver's count is mentioned because such an error need not show up among the
            // characters compared.
            return result.ending.countedByDriver
                       ? "stopped at the first error, which the receiving driver counted"
                       : "stopped at the first error";
        case StopReason::LineQuiet:
            return with("the line fell quiet");
    }
    return {};
}

std::string SummaryLine(const LineCheckResult& result, char decimalSeparator) {
    // Every value in the sentence is written as the summary's fields write it.
    const auto field = [&](std::string_view key) {
        return FieldText(result, key, decimalSeparator);
    };
    std::string text = "Line check " + field("framing") + " at " + field("requested");
    if (result.registerRate) text += " (" + field("registerRate") + ")";
    text += ": ";
    // Nothing was sent in these two cases, so the sentence ends with the reason instead of going
    // on to a row of zeros.
    if (result.reason == StopReason::OpenFailed || result.reason == StopReason::Refused) {
        return text + StopText(result) + ".";
    }
    // A sending end on its own knows what it sent but not what arrived. It gives no intact, lost
    // or error counts and leaves the judgement to the other end.
    if (!result.Receives()) {
        text += field("charsSent") + " characters sent (the receiving end judges them); " +
                StopText(result);
        if (const std::string rate = RateProblem(result); !rate.empty()) text += "; " + rate;
        if (result.FlowControlUnproven()) text += "; flow control not put to the test";
        if (result.RateLeftToReceiver()) text += "; rate not judged here";
        return text + ".";
    }
    text += field("charsIntact") + " of " + field("charsSent") + " characters intact, " +
            field("charErrors") + " corrupted, " + field("lostChars") + " lost, " +
            field("extraChars") + " extra";
    text += "; " + field("bitErrors") + " bit errors in " + field("bitsChecked") + " bits (" +
            BerText(result, decimalSeparator) + ")";
    // The deviation and the remarks on pacing refer to the measured rate, so they are nested under
    // it and vanish with it.
    if (result.measuredRate) {
        text += "; line " + field("measuredRate");
        if (result.errorPpm) text += " (" + field("errorPpm") + ")";
        if (result.rateFinding == RateFinding::NotPaced) text += ", not paced";
        if (result.rateFinding == RateFinding::MeasuredOff) {
            text += ", more than " + field("rateTolerancePpm") + " off";
        }
    }
    if (result.CountersDuring()) text += "; receiver counted " + field("kernelCounters");
    if (result.counts.unplaced > 0) text += "; " + UnplacedText(result.counts);
    // IncompleteText brings its own comma and is empty for a complete check, so it can follow the
    // stop reason without a test.
    text += "; " + StopText(result) + IncompleteText(result);
    if (const std::string rate = RateProblem(result); !rate.empty()) text += "; " + rate;
    if (result.FlowControlUnproven()) text += "; flow control not put to the test";
    return text + ".";
}

std::string HeardText(const LineCheckResult& result) {
    // heardPair is set when the received data matched another pair's pattern; without it there is
    // nothing to report.
    if (!result.heardPair) return {};
    return "receives the pattern of pair " + VisibleText(*result.heardPair) + ": crossed cables?";
}

std::string IncompleteText(const LineCheckResult& result) {
    if (!result.Incomplete()) return {};
    return ", incomplete (" + Plural(result.inFlight, "character", "characters") + " missing)";
}

std::string UnplacedText(const VerifierCounts& counts) {
    std::string text = Plural(counts.unplaced, "character", "characters") +
                       " could not be placed for certain (no slip found there)";
    // The second number is worded as a share of the first, not as a further amount to be added to
    // it.
    if (counts.unplacedInRepeats > 0) {
        text += ", " + std::to_string(counts.unplacedInRepeats) +
                " where the pattern file repeats itself, so that a slip there cannot be placed";
    }
    return text;
}

// Words a rate that fails the check and returns an empty string for any other finding, which is
// what callers test before they add a separator. It needs the optionals that belong to the
// finding: rateSetOff for SetOff, measuredRate and errorPpm for MeasuredOff.
std::string RateProblem(const LineCheckResult& result) {
    if (result.rateFinding == RateFinding::SetOff && result.rateSetOff) {
        const SetRateVerdict& v = *result.rateSetOff;
        // The driver set what it read back; where the hardware makes
        // another rate than that, the hardware is named.
        const bool hardware = v.fromRealRate && v.set != v.readBack;
        const std::string what = hardware ? "UART" : "driver";
        std::string who = result.rateSetOffPort == 'B' ? "Port B's " + what
                          : hardware                   ? "The UART"
                                                       : "Driver";
        // Port A is named when its receiving side is the one that is off; otherwise the general
        // subject chosen above stands. Port B is named in both cases.
        if (result.rateSetOffInput && result.rateSetOffPort == 'A') who = "Port A's " + what;
        const std::string verb = result.rateSetOffInput ? " receives at "
                                 : hardware             ? " runs at "
                                                        : " set ";
        return who + verb + Measured(v.set, 0) + " baud, not " + Measured(v.asked, 0) +
               ": the line was checked at another rate";
    }
    if (result.rateFinding == RateFinding::MeasuredOff && result.measuredRate && result.errorPpm) {
        const double expected = ExpectedRate(result.requested);
        const std::string allowed = "more than the " + FieldText(result, "rateTolerancePpm") +
                                    " allowed" + MeasuredToText(result);
        // The rate carried over the whole check is preferred when known. Its deviation is worked
        // out afresh, because errorPpm goes with measuredRate: 9696 against an expected 9600 is 96
        // / 9600 * 1e6 = 10000 ppm. A slower line gives a negative number.
        if (result.carriedRate) {
            return "the line carried " + RateText(*result.carriedRate) + " over the check, " +
                   PpmText((*result.carriedRate - expected) / expected * 1e6) + " from " +
                   RateText(expected) + ": " + allowed;
        }
        return "the line runs at " + RateText(*result.measuredRate) + ", " +
               PpmText(*result.errorPpm) + " from " + RateText(expected) + ": " + allowed;
    }
    return {};
}

std::string MeasuredToText(const LineCheckResult& result) {
    // The text starts with a space so that it can be put straight after a word; without an
    // uncertainty nothing is added.
    if (!result.rateUncertaintyPpm) return {};
    return " (measured to +-" + Measured(*result.rateUncertaintyPpm, 0) + " ppm)";
}

namespace {

// Why a sender on its own did not judge its rate.
std::string SenderRateNote(const LineCheckResult& result) {
    // Flow control is tested first: its holds change how the output drains, so an uncertainty
    // figure would not be the real reason for leaving the rate unjudged.
    if (result.flow != port::FlowControl::None) {
        return "not judged: the flow control's holds shape the output (the receiving end judges "
               "what came)";
    }
    // An uncertainty on record means the queue was measured, but too coarsely for the frame's
    // tolerance. Without one, the last return says that the driver gave nothing to measure by.
    if (result.rateUncertaintyPpm) {
        std::string text = "not judged: the driver's output queue measured it to +-" +
                           Measured(*result.rateUncertaintyPpm, 0) + " ppm, more than the " +
                           Measured(FrameBearsPpm(result.framing), 0) + " ppm the frame bears";
        if (result.rateNeedsSeconds) {
            text += "; a check of " + Measured(*result.rateNeedsSeconds, 1) +
                    " s or more would judge it";
        }
        return text + " (the receiving end judges the rate)";
    }
    return "not judged: the driver did not tell how its output queue drained (the receiving end "
           "judges the rate)";
}

}  // namespace

// Explains the rate finding in one note. Within a finding the tests run from the most specific
// cause to a general fallback and the first match returns, so changing their order changes which
// cause the reader is told.
std::string RateNote(const LineCheckResult& result) {
    switch (result.rateFinding) {
        case RateFinding::NotJudged:
            if (!result.Receives()) return SenderRateNote(result);
            // The network is blamed when its uncertainty alone exceeds what the frame bears. With
            // 30000 ppm against 20000 this note is given; with 5000 the tests below look for
            // another cause.
            if (result.networkUncertaintyPpm && result.measuredRate &&
                *result.networkUncertaintyPpm > FrameBearsPpm(result.framing)) {
                return "not judged: the network's delays make the measured rate less certain (+-" +
                       Measured(*result.networkUncertaintyPpm, 0) + " ppm) than the " +
                       Measured(FrameBearsPpm(result.framing), 0) + " ppm the frame bears";
            }
            if (result.flow != port::FlowControl::None && result.measuredRate) {
                return "not judged (the receiver paused to put the flow control to the test)";
            }
            if (result.rateUncertaintyPpm) {
                std::string text = "not judged: measured to +-" +
                                   Measured(*result.rateUncertaintyPpm, 0) + " ppm, more than the " +
                                   Measured(FrameBearsPpm(result.framing), 0) +
                                   " ppm the frame bears";
                // The advice on a longer check appears when a needed duration was worked out;
                // otherwise the note ends with the comparison.
                if (result.rateNeedsSeconds) {
                    text += "; a check of " + Measured(*result.rateNeedsSeconds, 1) +
                            " s or more would judge it";
                }
                return text;
            }
            return "not judged (too little measured: a longer check would judge it)";
        case RateFinding::AsExpected:
            // The opening words are for a sending end, whose evidence is the output queue and not
            // arrivals. The uncertainty is placed inside the parenthesis, after the tolerance,
            // when there is one.
            return std::string(result.Receives() ? "" : "the driver's output queue drained ") +
                   "as expected (within " + FieldText(result, "rateTolerancePpm") +
                   (result.rateUncertaintyPpm
                        ? ", measured to +-" + Measured(*result.rateUncertaintyPpm, 0) + " ppm"
                        : std::string()) +
                   ")";
        case RateFinding::NotPaced:
            if (!result.Receives() && result.pseudoTerminal) {
                return "not judged: a pseudo-terminal does not pace its writer (the receiving end "
                       "judges the rate)";
            }
            if (!result.Receives()) {
                return "not judged: the driver's output queue drained in bursts far above the "
                       "rate asked for, as no UART does (an emulator; the receiving end judges "
                       "the rate)";
            }
            // Either rate may give an unpaced line away, so the larger is compared. A missing
            // carried rate counts as 0 and cannot win.
            if (result.measuredRate && std::max(*result.measuredRate, result.carriedRate.value_or(0)) >
                                           kFastestLine) {
                return "not judged: the line is not paced (measured far above what any UART runs "
                       "at: a pseudo-terminal or an emulator)";
            }
            // Reached when the rates themselves are plausible: the sign is then how often the
            // receiver found that what was sent had already arrived.
            if (result.caughtUpShare && *result.caughtUpShare > kCaughtUpShare) {
                return "not judged: the line is not paced (it held nothing back: what was sent "
                       "had arrived whenever the receiver looked, as on a pseudo-terminal fed as "
                       "fast as it goes or an emulator)";
            }
            return "not judged: the line is not paced (arrivals in bursts far above the rate "
                   "asked for: a pseudo-terminal or an emulator)";
        case RateFinding::MeasuredOff:
        case RateFinding::SetOff:
            // The text after the prefix comes from RateProblem, so the optionals it needs have to
            // be filled in along with the finding.
            return "FAILS: " + RateProblem(result);
    }
    return {};
}

std::string NetworkText(const LineCheckResult& result, char decimalSeparator) {
    if (!result.remoteA && !result.remoteB) return {};
    // The presence of a network uncertainty is what marks the receiving port as remote. A server
    // at the sending end alone does not disturb the arrival times.
    const bool receiverRemote = result.networkUncertaintyPpm.has_value();
    // The receiver is port B when two ports take part. In a loopback, or when a single end runs,
    // the one port in use is A.
    const char receiver = result.loopback || result.mode != LineCheckMode::Both ? 'A' : 'B';
    std::string text;
    if (result.remoteA && result.remoteB) {
        text = "ports A and B are behind RFC 2217 servers";
    } else {
        text = std::string("port ") + (result.remoteA ? "A" : "B") +
               " is behind an RFC 2217 server";
    }
    if (!receiverRemote) {
        // A sending end measures no arrivals, so the remark about where the line is measured would
        // not apply to it.
        if (!result.Receives()) return text;
        return text + "; port " + receiver +
               " measures the line as the far UART paces it, without the network's delays";
    }
    // networkRoundTripMs is read here without a test, so it has to be set whenever
    // networkUncertaintyPpm is.
    text += std::string(": the arrival times at port ") + receiver +
            " carry the network's delays (its server answers in " +
            Measured(*result.networkRoundTripMs, 2, decimalSeparator) + " ms), about " +
            Measured(*result.networkUncertaintyPpm, 0, decimalSeparator) +
            " ppm on the measured rate";
    if (const double bears = FrameBearsPpm(result.framing);
        *result.networkUncertaintyPpm > bears) {
        text += ", more than the " + Measured(bears, 0, decimalSeparator) + " ppm the frame bears";
    }
    return text;
}

std::string ResultText(const LineCheckResult& result) {
    std::string text = StopText(result);
    if (!result.Receives()) {
        // Statements about rate and flow control are made after a normal end with at least one
        // character sent. A check that broke off keeps to its reason and its count.
        const bool ended = (result.reason == StopReason::Completed ||
                            result.reason == StopReason::Stopped) &&
                           result.sent > 0;
        text += ", " + Plural(result.sent, "character", "characters") + " sent";
        if (ended && result.rateFinding == RateFinding::AsExpected) text += " at the rate asked for";
        text += " (the receiving end judges them)";
        if (ended && !result.RateAsAsked()) text += ", at another rate";
        if (ended && result.FlowControlUnproven()) text += ", flow control not put to the test";
        if (ended && result.RateLeftToReceiver()) {
            text += ", rate not judged here: the receiving end must judge it";
        }
        return text;
    }
    // The three outcomes exclude one another: intact, cut off with characters still missing, or
    // damaged. Incomplete is tested before the last so that characters still under way are not
    // reported as damage.
    if (result.Intact()) {
        text += ", intact";
    } else if (result.Incomplete()) {
        text += IncompleteText(result);
    } else {
        text += ", NOT intact";
    }
    if (result.heardPair) text += ", " + HeardText(result);
    // These remarks qualify a good result: the data came through, but not under the conditions
    // asked for. A failed result already says so and goes without them.
    if (result.Intact() && !result.RateAsAsked()) text += ", at another rate";
    if (result.Intact() && result.FlowControlUnproven()) {
        text += ", flow control not put to the test";
    }
    return text;
}

// Differs from ResultText in giving the full sentence from RateProblem whether or not the data was
// intact, and in adding no "NOT intact" to a damaged result.
std::string StatusLine(const LineCheckResult& result) {
    std::string text = StopText(result);
    if (result.Intact()) {
        text += ", intact";
    } else {
        text += IncompleteText(result);
    }
    if (const std::string rate = RateProblem(result); !rate.empty()) text += "; " + rate;
    if (result.FlowControlUnproven()) text += "; flow control not put to the test";
    return text;
}

// Until a rate has been measured, "- baud" keeps its place, so the line has the same four parts
// from the first update on, set apart by two spaces.
std::string ProgressLine(const LineCheckProgress& progress, char decimalSeparator) {
    return Measured(progress.seconds, 1, decimalSeparator) + " s  " +
           std::to_string(progress.counts.received) + " chars  " +
           (progress.measuredRate ? RateText(*progress.measuredRate) : "- baud") + "  " +
           Plural(progress.counts.Errors(), "error", "errors");
}

}  // namespace ravok::linecheck
