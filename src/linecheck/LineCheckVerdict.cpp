/*
 * Turns what a line check measured and counted into findings and a final pass or fail. The free
 * functions judge numbers they are given: the measured rate against the expected one, the rate a
 * driver set against the one asked, and the rise of two counter readings. The LineCheckResult
 * methods only read the result's fields, so the ending, counts, counters and rateFinding must be
 * filled in before they are asked. They build on each other up to Passed, which combines flow
 * control, the ending, intactness and the rate.
 */
#include "LineCheck.h"

// The judgement of a result: the names of its outcomes, the rules for the
// rates, and what the counts and endings mean for the verdict.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>

#include "LineCheckRunning.h"
#include "model/BaudCode.h"
#include "portuse/DriverVerdict.h"

namespace ravok::linecheck {

// "deadLine" and "deadline" are two different endings whose names differ only in the case of one
// letter, so a comparison of these names must be case-sensitive. The switch has no default, which
// lets a compiler warn about an enumerator left out; "?" is reached only by a value outside the
// cases.
std::string StopReasonName(StopReason reason) {
    switch (reason) {
        case StopReason::Completed:
            return "completed";
        case StopReason::Stopped:
            return "stopped";
        case StopReason::OpenFailed:
            return "openFailed";
        case StopReason::Refused:
            return "refused";
        case StopReason::DeadLine:
            return "deadLine";
        case StopReason::Stalled:
            return "stalled";
        case StopReason::ReceiverGone:
            return "receiverGone";
        case StopReason::ReadFailed:
            return "readFailed";
        case StopReason::WriteFailed:
            return "writeFailed";
        case StopReason::WriteStalled:
            return "writeStalled";
        case StopReason::Deadline:
            return "deadline";
        case StopReason::FirstError:
            return "firstError";
        case StopReason::LineQuiet:
            return "lineQuiet";
    }
    return "?";
}

std::string LineCheckModeName(LineCheckMode mode) {
    switch (mode) {
        case LineCheckMode::Both:
            return "both";
        case LineCheckMode::SendOnly:
            return "sendOnly";
        case LineCheckMode::ReceiveOnly:
            return "receiveOnly";
    }
    return "?";
}

std::string RateFindingName(RateFinding finding) {
    switch (finding) {
        case RateFinding::NotJudged:
            return "notJudged";
        case RateFinding::AsExpected:
            return "asExpected";
        case RateFinding::NotPaced:
            return "notPaced";
        case RateFinding::MeasuredOff:
            return "measuredOff";
        case RateFinding::SetOff:
            return "setOff";
    }
    return "?";
}

// The order of the tests matters: whether the line is paced is settled first, since an unpaced
// figure says nothing about the baud rate. Expected is a divisor and must be above zero.
RateFinding JudgeMeasuredRate(const RateMeasurement& m, double expected, double tolerancePpm,
                              double bearsPpm) {
    const bool carriedMore = m.carried > kCarriedAbove * m.measured;
    const double high = std::max(m.measured, m.carried);
    if (high > kFastestLine) return RateFinding::NotPaced;
    // An absent caughtUp skips this test; it does not count as zero or as a failure.
    if (m.caughtUp && *m.caughtUp > kCaughtUpShare) return RateFinding::NotPaced;
    // Bursts or a higher carried rate are not enough alone: the figure must also lie far above the
    // expected rate. Otherwise the line goes on to be judged by its distance from it.
    if ((m.bursts || carriedMore) && high > kFarAbove * expected) return RateFinding::NotPaced;
    // A paced line carries no more than its rate: where the check carried
    // more than the median, that is the line's rate at least.
    const double figure = carriedMore ? m.carried : m.measured;
    const double offPpm = std::fabs(figure - expected) / expected * 1e6;
    const double uncertaintyPpm = m.uncertainty * 1e6;
    // The uncertainty widens the limit, so a rate is called off only when the measuring error
    // cannot explain it. With 10000 expected, 9600 measured, a tolerance of 26316 ppm and an
    // uncertainty of 0.01, it is 40000 ppm off against a limit of 36316: MeasuredOff.
    if (offPpm > tolerancePpm + uncertaintyPpm) return RateFinding::MeasuredOff;
    // Comes after the test above so that a clear miss is still reported from a coarse measurement;
    // only an apparent match is withheld when the uncertainty exceeds what the caller accepts.
    if (uncertaintyPpm > bearsPpm) return RateFinding::NotJudged;
    return RateFinding::AsExpected;
}

double FrameBearsPpm(const port::Framing& framing) {
    // Bit times from the start edge to the middle of the first stop bit: 9.5 for 8N1 (10 - 1 +
    // 0.5) and also for 8N2 (11 - 2 + 0.5), as a second stop bit adds nothing to the distance.
    const double toStopMiddle = BitsPerFrame(framing) - framing.stopBits + 0.5;
    return portuse::kMaxStopBitDrift / toStopMiddle * 1e6;
}

double DefaultRateTolerancePpm(const port::Framing& framing) { return FrameBearsPpm(framing) / 2; }

// The drift carries a sign, negative for a rate set too slow; both directions have the same limit,
// and the limit itself still passes.
bool SetRateVerdict::Usable() const { return std::fabs(stopBitDrift) <= portuse::kMaxStopBitDrift; }

SetRateVerdict JudgeSetRate(std::uint32_t asked, std::uint32_t readBack, bool ratesArePlain,
                            std::optional<double> realRate, const port::Framing& framing) {
    // The output test's verdict reads the code word and the read-back.
    port::ConfigureOutcome outcome;
    outcome.requested = asked;
    outcome.readBack = readBack;
    outcome.ratesArePlain = ratesArePlain;
    // The same framing goes in as asked and as set, so that the two differ in nothing but the
    // rate.
    outcome.framingAsked = framing;
    outcome.framingSet = framing;
    const std::optional<portuse::DriverVerdict> driver = portuse::JudgeConfiguration(outcome);
    const auto rate = [](Ratio r) {
        return static_cast<double>(r.num) / static_cast<double>(r.den);
    };
    SetRateVerdict verdict;
    verdict.asked = rate(driver->askedRate);
    verdict.readBack = rate(driver->reportedRate);
    // A known real rate takes precedence over the read-back, and fromRealRate records which of the
    // two was judged.
    verdict.set = realRate.value_or(verdict.readBack);
    verdict.fromRealRate = realRate.has_value();
    // An asked rate of zero yields no error instead of a division by zero. Asked 100000 and set
    // 102000 gives 0.02: 20000 ppm, and for 8N1 a drift of 0.02 x 9.5 = 0.19 bit.
    const double error = verdict.asked > 0 ? (verdict.set - verdict.asked) / verdict.asked : 0;
    verdict.errorPpm = error * 1e6;
    verdict.stopBitDrift = error * (BitsPerFrame(framing) - framing.stopBits + 0.5);
    return verdict;
}

namespace detail {

std::optional<double> RegisterRateValue(std::uint32_t value) {
    const std::optional<Ratio> rate = RegisterRate(value);
    if (!rate) return std::nullopt;
    return static_cast<double>(rate->num) / static_cast<double>(rate->den);
}

// Changes of the modem lines are left out: they are not line errors and do not spoil an intact
// result.
bool LineErrorsIn(const port::ReceiveCounters& during) {
    return during.frame || during.parity || during.overrun || during.bufferOverrun ||
           during.breaks;
}

port::ReceiveCounters Rise(const port::ReceiveCounters& before,
                           const port::ReceiveCounters& after) {
    // The counters are unsigned: one that went down between the readings counts as no rise, where
    // a plain subtraction would wrap to a huge number.
    const auto rise = [](std::uint64_t from, std::uint64_t to) { return to >= from ? to - from : 0; };
    port::ReceiveCounters during;
    during.frame = rise(before.frame, after.frame);
    during.parity = rise(before.parity, after.parity);
    during.overrun = rise(before.overrun, after.overrun);
    during.bufferOverrun = rise(before.bufferOverrun, after.bufferOverrun);
    during.breaks = rise(before.breaks, after.breaks);
    // Modem line changes are known only if both readings had them; CtsNeverChanged checks this
    // flag before it trusts a count of zero.
    during.modemLines = before.modemLines && after.modemLines;
    if (during.modemLines) {
        during.cts = rise(before.cts, after.cts);
        during.dsr = rise(before.dsr, after.dsr);
        during.ri = rise(before.ri, after.ri);
        during.dcd = rise(before.dcd, after.dcd);
    }
    return during;
}

}  // namespace detail

using detail::LineErrorsIn;
using detail::Rise;

// A value without a register rate is taken as the plain number of baud.
double ExpectedRate(std::uint32_t value) {
    return detail::RegisterRateValue(value).value_or(static_cast<double>(value));
}

unsigned BitsPerFrame(const port::Framing& framing) {
    // One start bit, the data bits, a parity bit for anything but 'N', and the stop bits: 7E1
    // gives 1 + 7 + 1 + 1 = 10.
    return 1 + framing.dataBits + (framing.parity == 'N' ? 0 : 1) + framing.stopBits;
}

std::optional<double> LineCheckResult::BitErrorRate() const {
    const std::uint64_t bits = BitsChecked();
    if (bits == 0) return std::nullopt;
    return static_cast<double>(counts.bitErrors) / static_cast<double>(bits);
}

// Has a value only when bits were checked and none was wrong; 1178947 such bits give about
// 2.5e-06. Once there are errors, BitErrorRate gives the figure.
std::optional<double> LineCheckResult::BitErrorRateUpper95() const {
    const std::uint64_t bits = BitsChecked();
    if (bits == 0 || counts.bitErrors != 0) return std::nullopt;
    // P(no error in N bits) = (1 - p)^N = 0.05 gives p = -ln(0.05) / N,
    // about 3 / N.
    return 3.0 / static_cast<double>(bits);
}

std::optional<port::ReceiveCounters> LineCheckResult::CountersDuring() const {
    if (!countersBefore || !countersAfter) return std::nullopt;
    return Rise(*countersBefore, *countersAfter);
}

std::optional<port::ReceiveCounters> LineCheckResult::SenderCountersDuring() const {
    if (!senderCountersBefore || !senderCountersAfter) return std::nullopt;
    return Rise(*senderCountersBefore, *senderCountersAfter);
}

bool LineCheckResult::SenderHeld() const {
    // More than a few retries of a full output that came late.
    constexpr double kHeldSeconds = 0.05;
    return flow != port::FlowControl::None && heldSeconds >= kHeldSeconds;
}

// False also when counters are absent or modem lines were not reported, so false does not prove
// that CTS moved.
bool LineCheckResult::CtsNeverChanged() const {
    if (flow != port::FlowControl::RtsCts) return false;
    // In a loopback the sender's CTS is read from the receiving side's counters.
    const auto lines = loopback ? CountersDuring() : SenderCountersDuring();
    return lines && lines->modemLines && lines->cts == 0;
}

bool LineCheckResult::FlowControlHeld() const {
    // A sender held while its CTS never moved was held by something else:
    // an emulator's own back-pressure, a line slower than measured; on a
    // pseudo-terminal, by the pseudo-terminal.
    return SenderHeld() && !flowSetA && !flowSetB && !CtsNeverChanged() && !pseudoTerminal &&
           !HeldThroughServer();
}

// Tells from the setup alone that a hold could not be credited to the flow control; it does not
// say that a hold took place.
bool LineCheckResult::HeldThroughServer() const {
    return flow == port::FlowControl::XonXoff && remoteA && mode != LineCheckMode::ReceiveOnly;
}

bool LineCheckResult::Intact() const {
    if (!Receives()) return false;
    // A quiet line is a regular ending only for a receiver on its own; in the other modes it rules
    // out an intact result.
    const bool ended = reason == StopReason::Completed || reason == StopReason::Stopped ||
                       (mode == LineCheckMode::ReceiveOnly && reason == StopReason::LineQuiet);
    if (!ended) return false;
    // What came before a receiver on its own found its place is checked
    // from there back; characters it could not keep to check could hide a
    // fault.
    if (sent == 0 || counts.intact != sent || counts.received != sent ||
        counts.beforePlace != 0 || inFlight != 0 || counts.Errors() != 0 || !countsAddUp) {
        return false;
    }
    // Absent counters do not count against the result; only a rise that was seen does.
    if (const auto during = CountersDuring(); during && LineErrorsIn(*during)) return false;
    return !heardPair;
}

bool LineCheckResult::FlowControlUnproven() const {
    return flow != port::FlowControl::None && mode != LineCheckMode::ReceiveOnly &&
           !FlowControlHeld();
}

// NotJudged and NotPaced pass here, since neither shows a wrong rate. Passed asks for more when a
// sender runs alone without flow control.
bool LineCheckResult::RateAsAsked() const {
    return rateFinding != RateFinding::SetOff && rateFinding != RateFinding::MeasuredOff;
}

bool LineCheckResult::RateLeftToReceiver() const {
    return mode == LineCheckMode::SendOnly && flow == port::FlowControl::None && sent > 0 &&
           (rateFinding == RateFinding::NotJudged || rateFinding == RateFinding::NotPaced);
}

// SIGINT is the ordinary interrupt from the keyboard and counts as the user's own stop; a
// stopSignal of 0 means no signal was recorded.
bool LineCheckResult::Killed() const {
    return reason == StopReason::Stopped && stopSignal != 0 && stopSignal != SIGINT;
}

// With untilStopped set, a stop is the planned end: SIGINT does not cut such a check short, but
// SIGTERM does.
bool LineCheckResult::CutShort() const {
    return reason == StopReason::Stopped && (!untilStopped || Killed());
}

std::string StopSignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
#ifdef SIGHUP
        case SIGHUP:
            return "SIGHUP";
#endif
#ifdef SIGQUIT
        case SIGQUIT:
            return "SIGQUIT";
#endif
        default:
            return "signal " + std::to_string(signal);
    }
}

bool LineCheckResult::Passed() const {
    // A check with flow control that sends cannot pass without a hold credited to it, even if each
    // character arrived intact.
    if (FlowControlUnproven() || CutShort()) return false;
    if (mode == LineCheckMode::SendOnly) {
        // A sender on its own proves what it measured: the rate its driver
        // took the characters at, or, under flow control, the holds (the
        // holds then shape the output, and the receiving end judges what
        // came).
        const bool sentAll =
            (reason == StopReason::Completed || reason == StopReason::Stopped) && sent > 0;
        if (flow != port::FlowControl::None) return sentAll && RateAsAsked();
        return sentAll && rateFinding == RateFinding::AsExpected;
    }
    return Intact() && RateAsAsked();
}
}  // namespace ravok::linecheck
