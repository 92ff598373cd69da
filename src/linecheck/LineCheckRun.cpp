#include "LineCheck.h"

// The runs of a check: the stop request, setting the ports up, the plan,
// and the check with both ends in this process, port A sending and port B
// (or port A, through a loopback plug) receiving.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "LineCheckRunning.h"
#include "RateMeter.h"
#include "Receiver.h"
#include "Sender.h"
#include "portuse/DriverVerdict.h"
#include "portuse/PortTexts.h"

namespace ravok::linecheck {

namespace detail {

int SignalThatStopped() {
    const int signal = port::StopRequested();
    return signal != 0 ? signal : HeldStop::Held();
}

bool StopAsked(const std::atomic<bool>& stop) {
    return stop.load() || port::StopRequested() != 0 || HeldStop::Pending();
}

Clock::duration DurationOf(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Characters in flight for a line of `perSecond` characters a second.
std::size_t InFlightFor(double perSecond, std::size_t most) {
    return static_cast<std::size_t>(
        std::clamp(perSecond * kInFlightSeconds, double(Sender::kMinInFlight), double(most)));
}

std::optional<port::ConfigureOutcome> SetUpPort(port::PortHandle& handle,
                                                const LineCheckSettings& settings,
                                                const PortRole& role, LineCheckResult& result) {
    port::LineSetup setup{settings.value, settings.framing, true};
    setup.flow = settings.flow;
    setup.sends = role.sends;
    setup.receives = role.receives;
    port::ConfigureOutcome outcome = port::ConfigureLine(handle, setup);
    if (!outcome.Accepted()) {
        result.reason = StopReason::Refused;
        result.ending.refusal = outcome;
        return std::nullopt;
    }
    role.readBack = outcome.readBack;
    if (!(outcome.framingSet == settings.framing)) role.framingSet = outcome.framingSet;
    if (outcome.flowSet != settings.flow) role.flowSet = outcome.flowSet;
    if (settings.rs485) {
        const port::Rs485Outcome rs485 = port::SetRs485(handle, *settings.rs485);
        if (!rs485.Ok()) {
            result.reason = StopReason::Refused;
            result.ending.rs485Refusal = rs485;
            return std::nullopt;
        }
        role.rs485 = rs485.set;
    }
    return outcome;
}

// The first port rate a driver set elsewhere: port A's output, then the
// receiver's output and input.
void JudgePortRates(const LineCheckSettings& settings, const port::ConfigureOutcome& a,
                    const port::RateFacts& factsA, const port::ConfigureOutcome* b,
                    const port::RateFacts* factsB, LineCheckResult& result) {
    struct Direction {
        const port::ConfigureOutcome* outcome;
        const port::RateFacts* facts;
        char port;
        bool input;
    };
    const port::ConfigureOutcome& receiver = b ? *b : a;
    const port::RateFacts& receiverFacts = b ? *factsB : factsA;
    const char receiverPort = b ? 'B' : 'A';
    for (const Direction& d : {Direction{&a, &factsA, 'A', false}, Direction{b, factsB, 'B', false},
                               Direction{&receiver, &receiverFacts, receiverPort, true}}) {
        if (!d.outcome) continue;
        port::ConfigureOutcome set = *d.outcome;
        if (d.input) {
            if (!set.readBackInput) continue;
            set.readBack = *set.readBackInput;
        }
        // The rate the hardware makes where the driver's rules tell it;
        // otherwise the read-back stands for it.
        std::optional<double> realRate;
        if (const auto real = portuse::RealRateOf(set, *d.facts)) {
            realRate = static_cast<double>(real->rate.num) / static_cast<double>(real->rate.den);
        }
        const SetRateVerdict verdict = JudgeSetRate(settings.value, set.readBack, set.ratesArePlain,
                                                    realRate, settings.framing);
        if (verdict.Usable()) continue;
        result.rateFinding = RateFinding::SetOff;
        result.rateSetOff = verdict;
        result.rateSetOffPort = d.port;
        result.rateSetOffInput = d.input;
        return;
    }
}

LineCheckResult ResultFor(const LineCheckSettings& settings, std::string deviceA,
                          std::optional<std::string> deviceB) {
    LineCheckResult result;
    result.mode = settings.mode;
    result.loopback = !deviceB && settings.mode == LineCheckMode::Both;
    result.deviceB = deviceB.value_or(deviceA);
    result.deviceA = std::move(deviceA);
    result.framing = settings.framing;
    result.pattern = settings.pattern;
    if (settings.pattern == PatternKind::File) result.patternFile = settings.patternFile;
    result.flow = settings.flow;
    result.internalLoopback = settings.internalLoopback;
    result.untilStopped = settings.seconds == 0.0 && !settings.chars;
    result.requested = settings.value;
    result.registerRate = RegisterRateValue(settings.value);
    result.bitsCompared = settings.framing.dataBits;
    result.rateTolerancePpm =
        settings.rateTolerancePpm.value_or(DefaultRateTolerancePpm(settings.framing));
    return result;
}

// How much longer the line takes when a held sender waits out every pause.
double PausedShare(const CheckPlan& plan) {
    if (plan.burst == Clock::duration::zero()) return 1;
    return std::chrono::duration<double>(plan.burst + plan.pause) /
           std::chrono::duration<double>(plan.burst);
}

CheckPlan PlanFor(const LineCheckSettings& settings, const PatternSequence& pattern,
                  const port::ConfigureOutcome& receiverSet, LineCheckResult& result) {
    CheckPlan plan;
    plan.send.chars = settings.chars;
    plan.send.seconds = settings.seconds;
    if (!plan.send.chars && !plan.send.seconds) plan.send.seconds = kDefaultSeconds;
    // Zero seconds: until stopped (or, with a count, until it is sent).
    if (plan.send.seconds == 0.0) plan.send.seconds.reset();
    plan.bitsPerFrame = BitsPerFrame(settings.framing);
    plan.charsPerSecond = ExpectedRate(settings.value) / plan.bitsPerFrame;
    plan.inFlight = InFlightFor(plan.charsPerSecond, Sender::kMaxInFlight);
    double inFlightSeconds = kInFlightSeconds;
    if (settings.flow != port::FlowControl::None) {
        const auto gapShare = std::chrono::milliseconds(settings.gapLimitMs / 4);
        plan.pause = std::clamp<Clock::duration>(DurationOf(kPauseChars / plan.charsPerSecond),
                                                 kShortestPause,
                                                 std::max<Clock::duration>(
                                                     std::min<Clock::duration>(kLongestPause,
                                                                               gapShare),
                                                     kShortestPause));
        plan.burst = kBurstsPerPause * plan.pause;
        const double pauseSeconds = std::chrono::duration<double>(plan.pause).count();
        const double window =
            std::min(plan.charsPerSecond * (kInFlightSeconds + pauseSeconds) + kFlowWindowSlack,
                     plan.charsPerSecond * kFlowWindowSeconds);
        plan.inFlight = static_cast<std::size_t>(std::clamp(
            window, double(plan.inFlight), double(kMaxInFlightMeasured)));
        inFlightSeconds = static_cast<double>(plan.inFlight) / plan.charsPerSecond;
    }
    // Where the receiving driver keeps more data bits than were asked for
    // (a pseudo-terminal always does, and drivers that cannot do 7 bits),
    // those bits are on the wire too: the characters sent have them clear,
    // and so must what arrives.
    const unsigned receivedBits = receiverSet.framingSet.dataBits;
    plan.compareMask = pattern.Mask();
    if (receivedBits > settings.framing.dataBits && receivedBits <= 8) {
        plan.compareMask = static_cast<std::uint8_t>((1u << receivedBits) - 1);
        result.bitsCompared = receivedBits;
    }
    double budget = plan.send.seconds ? *plan.send.seconds + inFlightSeconds * kDeadlineMargin
                                      : std::numeric_limits<double>::infinity();
    if (plan.send.chars) {
        budget = std::min(
            budget, static_cast<double>(*plan.send.chars) / plan.charsPerSecond * kDeadlineMargin *
                        PausedShare(plan));
    }
    plan.budgetSeconds = budget + settings.gapLimitMs / 1000.0;
    return plan;
}

// A read that ends the check: its reason in `result`.
bool EndedBy(const port::ReadOutcome& read, LineCheckResult& result) {
    switch (read.error) {
        case port::ReadError::None:
            return false;
        case port::ReadError::Stopped:
            result.reason = StopReason::Stopped;
            return true;
        case port::ReadError::Vanished:
            result.reason = StopReason::ReceiverGone;
            break;
        case port::ReadError::NotOpen:
        case port::ReadError::Failed:
            result.reason = StopReason::ReadFailed;
            break;
    }
    result.ending.readError = read.system;
    return true;
}

// With stopOnError: whether the receiving driver has counted a line error
// since the check began. Polled with the progress, so that a check ends at
// an overrun or a framing error too, not only at a wrong character.
bool DriverCountedAnError(const LineCheckSettings& settings, port::PortHandle& port,
                          LineCheckResult& result) {
    if (!settings.stopOnError || !result.countersBefore) return false;
    const std::optional<port::ReceiveCounters> now = port::ReadReceiveCounters(port);
    if (!now || !LineErrorsIn(Rise(*result.countersBefore, *now))) return false;
    result.reason = StopReason::FirstError;
    result.ending.countedByDriver = true;
    return true;
}

// A receiver's pause under flow control: reads nothing for `pause`, or
// until a stop is asked for.
void PauseReading(Clock::duration pause, const std::atomic<bool>& stop) {
    const Clock::time_point resume = Clock::now() + pause;
    while (Clock::now() < resume && !StopAsked(stop)) {
        std::this_thread::sleep_for(std::min<Clock::duration>(
            resume - Clock::now(), std::chrono::milliseconds(kReadWaitMs)));
    }
}

void SetMeasuredRate(const LineCheckSettings& settings, const RateMeter& meter,
                     LineCheckResult& result, std::optional<double> caughtUp) {
    result.measuredRate = meter.Rate();
    if (!result.measuredRate) return;
    const double expected = ExpectedRate(settings.value);
    result.errorPpm = (*result.measuredRate - expected) / expected * 1e6;
    if (result.rateFinding == RateFinding::SetOff) return;
    // The receiver's pauses shape the arrivals: they tell nothing of the
    // line's rate.
    if (settings.flow != port::FlowControl::None) return;
    std::optional<double> uncertainty = meter.Uncertainty();
    if (!uncertainty) return;
    // A receiver behind a server times its reads late by up to a round trip:
    // the network's share adds to the figure's own.
    if (result.networkUncertaintyPpm) *uncertainty += *result.networkUncertaintyPpm / 1e6;
    RateMeasurement measurement;
    measurement.measured = *result.measuredRate;
    measurement.uncertainty = *uncertainty;
    measurement.carried = result.seconds > 0 ? static_cast<double>(result.counts.received) *
                                                   BitsPerFrame(settings.framing) / result.seconds
                                             : 0;
    measurement.bursts = meter.Bursts();
    measurement.caughtUp = caughtUp;
    result.caughtUpShare = caughtUp;
    if (measurement.carried > kCarriedAbove * measurement.measured) {
        result.carriedRate = measurement.carried;
    }
    result.rateUncertaintyPpm = *uncertainty * 1e6;
    const double bears = FrameBearsPpm(settings.framing);
    result.rateFinding =
        JudgeMeasuredRate(measurement, expected, result.rateTolerancePpm, bears);
    // A longer check shrinks the timing's share, not the network's.
    const bool networkBeyond = result.networkUncertaintyPpm && *result.networkUncertaintyPpm > bears;
    if (result.rateFinding == RateFinding::NotJudged && !networkBeyond) {
        result.rateNeedsSeconds = meter.SecondsFor(bears / 1e6);
    }
}

void NoteServers(const port::RateFacts& factsA, const port::RateFacts* factsB,
                 const port::RateFacts& receiverFacts, LineCheckResult& result) {
    result.remoteA = factsA.maker == port::RateMaker::Remote;
    result.remoteB = factsB && factsB->maker == port::RateMaker::Remote;
    if (receiverFacts.maker != port::RateMaker::Remote || !result.Receives()) return;
    result.networkRoundTripMs = receiverFacts.roundTripMs;
    const double sliceMs = std::chrono::duration<double, std::milli>(RateMeter::kSlice).count();
    result.networkUncertaintyPpm = 2 * receiverFacts.roundTripMs / sliceMs * 1e6;
}

}  // namespace detail

PatternSequence PatternFor(const LineCheckSettings& settings) {
    if (settings.rack && settings.rackPair < settings.rack->sequences.size()) {
        return settings.rack->sequences[settings.rackPair];
    }
    if (settings.pattern == PatternKind::File && settings.patternBytes) {
        return PatternSequence(*settings.patternBytes, settings.framing.dataBits);
    }
    return PatternSequence(
        settings.pattern == PatternKind::File ? PatternKind::Prbs15 : settings.pattern,
        settings.framing.dataBits);
}

std::shared_ptr<const RackSequences> RackSequencesFor(const LineCheckSettings& settings,
                                                      std::vector<std::string> pairs) {
    if (pairs.size() < 2) return nullptr;
    auto rack = std::make_shared<RackSequences>();
    rack->sequences.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        rack->sequences.emplace_back(settings.pattern, settings.framing.dataBits,
                                     static_cast<unsigned>(i));
    }
    rack->pairs = std::move(pairs);
    return rack;
}

namespace {

using namespace detail;

// A check under way: the sender on its thread; the receiver on this one,
// feeding the verifier and the rate meter.
struct Running {
    Sender& sender;
    Receiver& receiver;
    port::PortHandle& receiverPort;
    const Verifier& verifier;
    const RateMeter& meter;
    Clock::time_point start;  // when sending began
};

// Sends and receives until the check ends, and says why in `result`; `end`
// becomes the time the last character came when everything sent was
// accounted for. True when the receiver failed (then nothing more is read
// from it).
bool SendAndReceive(const LineCheckSettings& settings, const CheckPlan& plan,
                    const std::atomic<bool>& stop, LineCheckObserver& observer, const Running& run,
                    Clock::time_point& end, LineCheckResult& result) {
    Sender& sender = run.sender;
    Receiver& receiver = run.receiver;
    const Verifier& verifier = run.verifier;
    const Clock::time_point start = run.start;
    const auto gapLimit = std::chrono::milliseconds(settings.gapLimitMs);
    const Clock::time_point deadline = plan.budgetSeconds < 1e9
                                           ? start + DurationOf(plan.budgetSeconds)
                                           : Clock::time_point::max();
    const double expectedRate = ExpectedRate(settings.value);
    Clock::time_point nextProgress = start + kProgressEvery;
    Clock::time_point burstStart = start;
    std::optional<Clock::time_point> settledSince;
    for (;;) {
        if (StopAsked(stop)) {
            result.reason = StopReason::Stopped;
            return false;
        }
        // Counted as soon as decided, a slip still held open included.
        if (settings.stopOnError && verifier.Counts().Errors() != 0) {
            result.reason = StopReason::FirstError;
            return false;
        }
        const bool senderDone = sender.Done();
        if (senderDone) {
            if (const std::optional<SendFailure> failure = sender.Failure()) {
                result.reason =
                    failure->stalled ? StopReason::WriteStalled : StopReason::WriteFailed;
                result.ending.write = failure->write;
                return false;
            }
        }
        if (senderDone && verifier.Position() >= sender.Sent()) {
            // Everything sent is accounted for; what still comes is extra.
            const Clock::time_point now = Clock::now();
            if (!settledSince) {
                settledSince = now;
                end = receiver.LastData();
            }
            if (now - std::max(*settledSince, receiver.LastData()) >= kSettle) {
                result.reason = StopReason::Completed;
                return false;
            }
        } else {
            settledSince.reset();
        }
        const port::ReadOutcome read = receiver.Take(kReadWaitMs);
        if (EndedBy(read, result)) {
            // A stop signal ends a read too; that port still works.
            return result.reason != StopReason::Stopped;
        }
        const Clock::time_point now = Clock::now();
        if (settledSince) {
            if (now >= deadline) {
                result.reason = StopReason::Completed;
                return false;
            }
            continue;
        }
        if (now - receiver.LastAdvance() >= gapLimit) {
            // Characters are owed, sent or not: the line stopped, whether
            // or not the sender had finished.
            const std::uint64_t received = verifier.Counts().received;
            result.reason = received == 0 ? StopReason::DeadLine : StopReason::Stalled;
            result.ending.quietSeconds = SecondsOf(now - receiver.LastAdvance());
            result.ending.noData = now - receiver.LastData() >= gapLimit;
            result.ending.receivedBy = received;
            return false;
        }
        if (now >= deadline) {
            result.reason = StopReason::Deadline;
            result.ending.ranSeconds = SecondsOf(now - start);
            return false;
        }
        if (now >= nextProgress) {
            if (DriverCountedAnError(settings, run.receiverPort, result)) return false;
            LineCheckProgress progress;
            progress.seconds = SecondsOf(now - start);
            progress.sent = sender.Sent();
            progress.counts = verifier.Counts();
            progress.measuredRate = run.meter.Rate();
            observer.Progress(progress);
            nextProgress = now + kProgressEvery;
            const std::optional<double> measured = progress.measuredRate;
            if (measured && *measured > kFasterThanAsked * expectedRate) {
                sender.Widen(std::max(plan.inFlight, InFlightFor(*measured / plan.bitsPerFrame,
                                                                 kMaxInFlightMeasured)),
                             Sender::kMaxChunkMeasured);
                if (plan.pause > Clock::duration::zero()) {
                    sender.MeasureHolds(*measured / plan.bitsPerFrame);
                }
            }
        }
        if (plan.pause > Clock::duration::zero() && !senderDone && now - burstStart >= plan.burst) {
            // Nothing is read meanwhile: the receiving side's buffers fill
            // and only the flow control holds the sender back.
            PauseReading(plan.pause, stop);
            ++result.pauses;
            burstStart = Clock::now();
            continue;
        }
        // Gathering pays only while the line, not the sender, sets the pace.
        const std::uint64_t sentNow = sender.Sent();
        const std::uint64_t onTheWay = sentNow - std::min(sentNow, verifier.Position());
        if (read.count > 0 && read.count < kSmallRead && onTheWay >= sender.InFlightLimit() / 2) {
            std::this_thread::sleep_for(kGatherTime);
        }
    }
}

// Characters already on the way when sending stopped early still count:
// they are waited for as long as they take at the asked rate, with a margin.
void CatchUp(const CheckPlan& plan, std::uint64_t sent, Receiver& receiver,
             const Verifier& verifier, LineCheckResult& result) {
    const std::uint64_t onTheWay = sent - std::min(sent, verifier.Position());
    const auto lineTime =
        DurationOf(static_cast<double>(onTheWay) / plan.charsPerSecond * kDeadlineMargin);
    const Clock::time_point graceEnd =
        Clock::now() + std::clamp<Clock::duration>(lineTime + 100ms, kGrace, kMostGrace);
    // A silent read is no end: below about 500 baud a character takes
    // longer than one read's wait.
    while (verifier.Position() < sent && Clock::now() < graceEnd) {
        if (EndedBy(receiver.Take(kReadWaitMs), result)) break;
    }
}

// The check on ports already open; `portB` null for a loopback plug. The
// caller closes them.
LineCheckResult RunLineCheckOn(port::PortHandle& portA, port::PortHandle* portB,
                               const port::PortEnvironment& environment,
                               const LineCheckSettings& settings, const std::atomic<bool>& stop,
                               LineCheckObserver& observer) {
    LineCheckResult result =
        ResultFor(settings, portA.Device(), portB ? std::optional(portB->Device()) : std::nullopt);
    result.opened = true;
    port::PortHandle& receiverPort = portB ? *portB : portA;

    const std::optional<port::ConfigureOutcome> setA = SetUpPort(
        portA, settings,
        {true, portB == nullptr, result.readBack, result.framingSetA, result.flowSetA,
         result.rs485A},
        result);
    if (!setA) return result;
    std::optional<port::ConfigureOutcome> setB;
    if (portB) {
        setB = SetUpPort(*portB, settings,
                         {false, true, result.readBackB, result.framingSetB, result.flowSetB,
                          result.rs485B},
                         result);
        if (!setB) return result;
    }
    if (settings.internalLoopback) {
        const port::LoopbackOutcome loop = port::SetInternalLoopback(portA);
        if (!loop.Ok()) {
            result.reason = StopReason::Refused;
            result.ending.loopbackRefusal = loop;
            return result;
        }
    }
    const port::ConfigureOutcome& setReceiver = setB ? *setB : *setA;
    result.readBackInputB = setReceiver.readBackInput;
    const port::RateFacts factsA = port::ReadRateFacts(portA, environment);
    const std::optional<port::RateFacts> factsB =
        portB ? std::optional(port::ReadRateFacts(*portB, environment)) : std::nullopt;
    result.realRateA = portuse::RealRateOf(*setA, factsA);
    if (setB) result.realRateB = portuse::RealRateOf(*setB, *factsB);
    JudgePortRates(settings, *setA, factsA, setB ? &*setB : nullptr, factsB ? &*factsB : nullptr,
                   result);
    result.pseudoTerminal = factsA.maker == port::RateMaker::PseudoTerminal ||
                            (factsB && factsB->maker == port::RateMaker::PseudoTerminal);
    NoteServers(factsA, factsB ? &*factsB : nullptr, factsB ? *factsB : factsA, result);
    result.countersBefore = port::ReadReceiveCounters(receiverPort);
    if (portB) result.senderCountersBefore = port::ReadReceiveCounters(portA);
    Receiver::DropStaleInput(receiverPort, kStaleInputTime);

    const PatternSequence pattern = PatternFor(settings);
    const CheckPlan plan = PlanFor(settings, pattern, setReceiver, result);
    observer.Started(result);
    Verifier verifier(
        pattern, [&](const CharError& error) { observer.Error(error); }, plan.compareMask);
    verifier.SetBound(0);
    // The other pairs of a rack, by their place in the rack.
    std::vector<std::size_t> otherPairs;
    if (settings.rack) {
        std::vector<const PatternSequence*> others;
        for (std::size_t i = 0; i < settings.rack->sequences.size(); ++i) {
            if (i == settings.rackPair) continue;
            others.push_back(&settings.rack->sequences[i]);
            otherPairs.push_back(i);
        }
        verifier.HearOthers(std::move(others));
    }
    RateMeter meter(plan.bitsPerFrame);
    Sender sender(portA, pattern, plan.send, plan.inFlight);
    if (plan.pause > Clock::duration::zero()) sender.MeasureHolds(plan.charsPerSecond);
    const Clock::time_point start = Clock::now();
    Receiver receiver(receiverPort, verifier, meter, sender, start);
    sender.Start();

    Clock::time_point end = start;
    const bool receiverFailed =
        SendAndReceive(settings, plan, stop, observer,
                       {sender, receiver, receiverPort, verifier, meter, start}, end, result);
    const Clock::time_point stopped = Clock::now();
    sender.Join();
    const std::uint64_t sent = sender.Sent();
    // A write that failed as the line settled still fails the check.
    if (result.reason == StopReason::Completed) {
        if (const std::optional<SendFailure> failure = sender.Failure()) {
            result.reason = failure->stalled ? StopReason::WriteStalled : StopReason::WriteFailed;
            result.ending.write = failure->write;
        }
    }

    const bool early =
        result.reason == StopReason::Stopped || result.reason == StopReason::WriteFailed ||
        result.reason == StopReason::WriteStalled || result.reason == StopReason::Deadline ||
        result.reason == StopReason::FirstError;
    {
        const HeldStop held;
        if (early && !receiverFailed) CatchUp(plan, sent, receiver, verifier, result);
    }
    if (result.reason != StopReason::Completed) {
        receiver.EndedQuiet(stopped);
        end = Clock::now();
    }
    verifier.Finish(sent);
    result.sent = sent;
    result.heldSeconds = sender.HeldSeconds();
    result.counts = verifier.Counts();
    result.inFlight = verifier.Missing();
    result.countsAddUp = CountsAddUp(result.counts, result.sent, result.inFlight);
    if (const std::optional<std::size_t> heard = verifier.Heard()) {
        result.heardPair = settings.rack->pairs[otherPairs[*heard]];
    }
    result.seconds = SecondsOf(end - start);
    result.longestGapMs = receiver.LongestGapMs();
    SetMeasuredRate(settings, meter, result, receiver.CaughtUpShare());
    result.countersAfter = port::ReadReceiveCounters(receiverPort);
    if (portB) result.senderCountersAfter = port::ReadReceiveCounters(portA);
    return result;
}

}  // namespace

LineCheckResult RunLineCheck(const LineCheckPorts& ports, const port::PortEnvironment& environment,
                             const LineCheckSettings& settings, const std::atomic<bool>& stop,
                             LineCheckObserver& observer) {
    const bool oneEnd = settings.mode != LineCheckMode::Both;
    const bool loopback = oneEnd || !ports.portB || portuse::SameDevice(ports.portA, *ports.portB);
    // A stop that came first leaves the ports alone: opening one raises DTR
    // and RTS, which resets many boards.
    if (StopAsked(stop)) {
        LineCheckResult result =
            ResultFor(settings, ports.portA.DeviceOrText(),
                      loopback ? std::nullopt : std::optional(ports.portB->DeviceOrText()));
        result.reason = StopReason::Stopped;
        result.stopSignal = SignalThatStopped();
        return result;
    }
    port::PortHandle portA = portuse::OpenTarget(ports.portA, environment);
    port::PortHandle portB;
    if (!loopback) portB = portuse::OpenTarget(*ports.portB, environment);
    if (!portA.IsValid() || (!loopback && !portB.IsValid())) {
        LineCheckResult result = ResultFor(settings, portA.Device(),
                                           loopback ? std::nullopt : std::optional(portB.Device()));
        result.reason = StopReason::OpenFailed;
        // Examined while the other port is still held, as the open found it.
        if (!portA.IsValid()) {
            result.openFailureA =
                portuse::OpenFailureReason(portA, port::ExamineOpenFailure(portA, environment));
        }
        if (!loopback && !portB.IsValid()) {
            result.openFailureB =
                portuse::OpenFailureReason(portB, port::ExamineOpenFailure(portB, environment));
        }
        port::ClosePort(portA);
        port::ClosePort(portB);
        return result;
    }
    LineCheckResult result = oneEnd ? detail::RunOneEndOn(portA, environment, settings, stop, observer)
                                    : RunLineCheckOn(portA, loopback ? nullptr : &portB,
                                                     environment, settings, stop, observer);
    if (portA.IsValid()) result.closeA = port::ClosePort(portA);
    if (portB.IsValid()) result.closeB = port::ClosePort(portB);
    if (result.reason == StopReason::Stopped) result.stopSignal = SignalThatStopped();
    return result;
}

}  // namespace ravok::linecheck
