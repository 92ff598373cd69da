#include "LineCheck.h"

// One end of a line whose other end runs elsewhere (another machine): port A
// alone sends, or port A alone receives and finds its place in the pattern.

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "LineCheckRunning.h"
#include "RateMeter.h"
#include "Receiver.h"
#include "Sender.h"
#include "portuse/DriverVerdict.h"

namespace ravok::linecheck::detail {

namespace {

// Port A alone sends, the receiver elsewhere: nothing here places what is
// sent, so the driver's output queue paces the sender.
// How often the queue is read while it drains after the last write.
constexpr auto kDrainSampleEvery = 10ms;

// A sender's own rate, from how fast its driver's output queue drained.
void SetSentRate(const LineCheckSettings& settings, const OutputDrain& drain,
                 LineCheckResult& result) {
    if (result.rateFinding == RateFinding::SetOff) return;
    const std::optional<OutputDrain::Figure> figure = drain.Measure();
    if (!figure) return;
    const unsigned bits = BitsPerFrame(settings.framing);
    const double expected = ExpectedRate(settings.value);
    result.measuredRate = figure->charsPerSecond * bits;
    result.errorPpm = (*result.measuredRate - expected) / expected * 1e6;
    result.rateUncertaintyPpm = figure->uncertainty * 1e6;
    RateMeasurement measurement;
    measurement.measured = *result.measuredRate;
    measurement.uncertainty = figure->uncertainty;
    measurement.bursts = figure->bursts;
    const double bears = FrameBearsPpm(settings.framing);
    result.rateFinding = JudgeMeasuredRate(measurement, expected, result.rateTolerancePpm, bears);
    if (result.rateFinding == RateFinding::NotJudged) {
        result.rateNeedsSeconds = figure->SecondsFor(bears / 1e6);
    }
}

void SendAlone(port::PortHandle& port, const LineCheckSettings& settings, const CheckPlan& plan,
               const PatternSequence& pattern, const std::atomic<bool>& stop,
               LineCheckObserver& observer, LineCheckResult& result) {
    Sender sender(port, pattern, plan.send, std::numeric_limits<std::size_t>::max());
    // About a tenth of a second of line time a write, so that a stop is seen
    // soon at any rate.
    sender.Widen(std::numeric_limits<std::size_t>::max(),
                 std::clamp<std::size_t>(static_cast<std::size_t>(plan.charsPerSecond / 10),
                                         Sender::kMinInFlight, Sender::kMaxChunk));
    // Under flow control the receiver elsewhere pauses as it would here:
    // the writes that wait longer than the line takes show the hold, and
    // this port's CTS changes show who held it.
    if (plan.pause > Clock::duration::zero()) sender.MeasureHolds(plan.charsPerSecond);
    // Without flow control the driver's output queue drains at the line's
    // pace on a real port: that is the rate this end can judge. A
    // pseudo-terminal has no line: it drains as fast as its reader reads.
    const bool measure = settings.flow == port::FlowControl::None && !result.pseudoTerminal;
    if (measure) sender.SampleQueue();
    result.senderCountersBefore = port::ReadReceiveCounters(port);
    const Clock::time_point start = Clock::now();
    Clock::time_point nextProgress = start + kProgressEvery;
    sender.Start();
    while (!sender.Done()) {
        if (StopAsked(stop)) {
            result.reason = StopReason::Stopped;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        if (const Clock::time_point now = Clock::now(); now >= nextProgress) {
            LineCheckProgress progress;
            progress.seconds = SecondsOf(now - start);
            progress.sent = sender.Sent();
            observer.Progress(progress);
            nextProgress = now + kProgressEvery;
        }
    }
    sender.Join();
    if (const std::optional<SendFailure> failure = sender.Failure()) {
        result.reason = failure->stalled ? StopReason::WriteStalled : StopReason::WriteFailed;
        result.ending.write = failure->write;
    }
    if (measure && result.reason == StopReason::Completed) {
        // The rest of the queue drains at the same pace: as long as it
        // takes at the rate asked for, with a margin.
        const std::optional<std::size_t> left = port::QueuedOutput(port);
        const Clock::time_point until =
            Clock::now() + kGrace +
            DurationOf(static_cast<double>(left.value_or(0)) / plan.charsPerSecond * kDeadlineMargin);
        for (std::optional<std::size_t> queued = left; queued && *queued > 0 &&
                                                       Clock::now() < until && !StopAsked(stop);) {
            std::this_thread::sleep_for(kDrainSampleEvery);
            queued = port::QueuedOutput(port);
            sender.AddSample(queued);
        }
    }
    result.sent = sender.Sent();
    result.heldSeconds = sender.HeldSeconds();
    result.seconds = SecondsOf(Clock::now() - start);
    result.senderCountersAfter = port::ReadReceiveCounters(port);
    if (measure) SetSentRate(settings, sender.Drain(), result);
    if (result.pseudoTerminal && settings.flow == port::FlowControl::None &&
        result.rateFinding != RateFinding::SetOff) {
        result.rateFinding = RateFinding::NotPaced;
    }
}

// Port A alone receives, the sender elsewhere, started before or after it:
// the verifier finds its place in the pattern from what arrives. The time
// asked for counts from the first character; until then the receiver waits
// for the sender as long as the check would take, at least the default
// time (until stopped, with zero seconds). Once data came, a line quiet for
// the gap limit ends the check: the sender stopped, or the line did.
void ReceiveAlone(port::PortHandle& port, const LineCheckSettings& settings, const CheckPlan& plan,
                  const PatternSequence& pattern, const std::atomic<bool>& stop,
                  LineCheckObserver& observer, LineCheckResult& result) {
    result.countersBefore = port::ReadReceiveCounters(port);
    // What came before the port was set up went through the settings it had
    // (another rate, a line discipline that takes XON and XOFF): a sender
    // that started first goes on sending, and the receiver joins from here.
    Receiver::DropStaleInput(port, kStaleInputTime);
    Verifier verifier(
        pattern, [&](const CharError& error) { observer.Error(error); }, plan.compareMask);
    verifier.FindPlace();
    RateMeter meter(plan.bitsPerFrame);
    const Clock::time_point start = Clock::now();
    Receiver receiver(port, verifier, meter, start);
    const auto gapLimit = std::chrono::milliseconds(settings.gapLimitMs);
    const double wait = std::max(plan.budgetSeconds, kDefaultSeconds);
    const bool untilStopped = settings.seconds == 0.0 || !(wait < 1e9);
    const Clock::duration waitLimit = untilStopped ? Clock::duration::max() : DurationOf(wait);
    std::optional<Clock::time_point> firstData;
    Clock::time_point nextProgress = start + kProgressEvery;
    Clock::time_point burstStart = start;
    for (;;) {
        if (StopAsked(stop)) {
            result.reason = StopReason::Stopped;
            break;
        }
        if (settings.stopOnError && verifier.Counts().Errors() != 0) {
            result.reason = StopReason::FirstError;
            break;
        }
        const port::ReadOutcome read = receiver.Take(kReadWaitMs);
        if (EndedBy(read, result)) break;
        const Clock::time_point now = Clock::now();
        const std::uint64_t received = verifier.Counts().received;
        if (!firstData && received > 0) firstData = receiver.LastData();
        if (!firstData) {
            if (!untilStopped && now - start >= waitLimit) {
                result.reason = StopReason::DeadLine;
                result.ending.quietSeconds = SecondsOf(now - start);
                result.ending.noData = true;
                break;
            }
        } else {
            // The time planned: the default one when neither a time nor a
            // count was asked for, none when running until stopped.
            const std::optional<double> seconds = plan.send.seconds;
            const bool timeUp = seconds && now - *firstData >= DurationOf(*seconds);
            if (timeUp || (settings.chars && received >= *settings.chars)) {
                result.reason = StopReason::Completed;
                break;
            }
            const Clock::time_point advanced = std::max(receiver.LastAdvance(), *firstData);
            if (now - receiver.LastData() >= gapLimit || now - advanced >= gapLimit) {
                const bool quiet = now - receiver.LastData() >= gapLimit;
                result.reason = quiet ? StopReason::LineQuiet : StopReason::Stalled;
                result.ending.quietSeconds =
                    SecondsOf(now - (quiet ? receiver.LastData() : advanced));
                result.ending.noData = quiet;
                result.ending.receivedBy = received;
                break;
            }
        }
        if (now >= nextProgress) {
            if (DriverCountedAnError(settings, port, result)) break;
            LineCheckProgress progress;
            progress.seconds = firstData ? SecondsOf(now - *firstData) : 0;
            progress.counts = verifier.Counts();
            progress.measuredRate = meter.Rate();
            observer.Progress(progress);
            nextProgress = now + kProgressEvery;
        }
        if (!firstData) {
            burstStart = now;
        } else if (plan.pause > Clock::duration::zero() && now - burstStart >= plan.burst) {
            // As with both ends here: nothing is read meanwhile, so only the
            // flow control holds the sender elsewhere back. Its own summary
            // says whether it was held.
            PauseReading(plan.pause, stop);
            ++result.pauses;
            burstStart = Clock::now();
        }
    }
    const bool placed = verifier.Placed();
    const std::uint64_t reached = verifier.Position();
    verifier.Finish(reached);
    result.sent = placed ? reached - verifier.Origin() : 0;
    result.counts = verifier.Counts();
    result.inFlight = verifier.Missing();
    result.countsAddUp = CountsAddUp(result.counts, result.sent, result.inFlight);
    const Clock::time_point from = firstData.value_or(start);
    result.seconds = SecondsOf(std::max(receiver.LastData(), from) - from);
    result.longestGapMs = receiver.LongestGapMs();
    SetMeasuredRate(settings, meter, result);
    result.countersAfter = port::ReadReceiveCounters(port);
}

}  // namespace

LineCheckResult RunOneEndOn(port::PortHandle& port, const port::PortEnvironment& environment,
                            const LineCheckSettings& settings, const std::atomic<bool>& stop,
                            LineCheckObserver& observer) {
    LineCheckResult result = ResultFor(settings, port.Device(), std::nullopt);
    result.opened = true;
    const std::optional<port::ConfigureOutcome> set =
        SetUpPort(port, settings,
                  {settings.mode == LineCheckMode::SendOnly,
                   settings.mode == LineCheckMode::ReceiveOnly, result.readBack,
                   result.framingSetA, result.flowSetA, result.rs485A},
                  result);
    if (!set) return result;
    if (settings.mode == LineCheckMode::ReceiveOnly) result.readBackInputB = set->readBackInput;
    const port::RateFacts facts = port::ReadRateFacts(port, environment);
    result.realRateA = portuse::RealRateOf(*set, facts);
    JudgePortRates(settings, *set, facts, nullptr, nullptr, result);
    result.pseudoTerminal = facts.maker == port::RateMaker::PseudoTerminal;
    NoteServers(facts, nullptr, facts, result);
    const PatternSequence pattern = PatternFor(settings);
    const CheckPlan plan = PlanFor(settings, pattern, *set, result);
    observer.Started(result);
    if (settings.mode == LineCheckMode::SendOnly) {
        SendAlone(port, settings, plan, pattern, stop, observer, result);
    } else {
        ReceiveAlone(port, settings, plan, pattern, stop, observer, result);
    }
    return result;
}

}  // namespace ravok::linecheck::detail
