#include "LineCheck.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "RateMeter.h"
#include "Receiver.h"
#include "Sender.h"
#include "model/BaudCode.h"
#include "portuse/DriverVerdict.h"
#include "portuse/PortTexts.h"

namespace ravok::linecheck {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double SecondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The longest a read waits: how soon a stop request or a dead line is seen.
constexpr unsigned kReadWaitMs = 20;
// After a small read, while plenty is still on the way, the receiver lets
// characters gather for this long, so that a fast line costs a few hundred
// wake-ups a second, not one per interrupt. The arrival times stay exact:
// each read takes everything there is, and is timed when it returns.
constexpr auto kGatherTime = 4ms;
constexpr std::size_t kSmallRead = 512;
// Characters in flight (sent but not yet placed by the receiver) are kept
// to about this much line time: enough to keep the line busy while the
// receiver gathers, little enough that stopping or closing never waits on
// a long queue. At the rate asked for at most Sender::kMaxInFlight; a line
// measured more than kFasterThanAsked times faster than that (a
// pseudo-terminal, a rate the driver rounded up a long way) gets more, up
// to kMaxInFlightMeasured. A real UART a little fast (its clock a few ppm
// or percent off) stays below its output buffer.
constexpr double kInFlightSeconds = 0.2;
constexpr std::size_t kMaxInFlightMeasured = 65536;
constexpr double kFasterThanAsked = 1.5;
constexpr auto kProgressEvery = 250ms;
// After a stop, or when port A fails, characters already on the way are
// waited for: as long as they take at the asked rate, with a margin, and at
// least this long; at most kMostGrace.
constexpr auto kGrace = 200ms;
constexpr auto kMostGrace = 1500ms;
// Once every character sent is accounted for, the line is listened to for
// this long more (as long as a full sending window takes): characters that
// still come were never sent (a replay, a duplicate) and fail the check.
constexpr auto kSettle = 250ms;
// A check may take the time its characters take at the asked rate, times
// this, plus the gap limit: a lossy line that keeps the sender waiting
// cannot make it run for hours.
constexpr double kDeadlineMargin = 1.5;
// Input left over from before the check (a glitch while the ports were
// set up) is read and dropped for at most this long.
constexpr auto kStaleInputTime = 100ms;

// A stop signal ends every read at once: it is taken back while the
// characters on the way are read, and asked for again afterwards (the ports
// then close without waiting). Checks running side by side (a rack of
// pairs) share the one stop request: the first to take it back holds it
// for all of them, each check that catches up joins the hold, a check still
// running takes the held signal as its stop, and the last one out asks for
// it again. A second signal meanwhile ends the waits.
class HeldStop {
  public:
    HeldStop() {
        std::lock_guard<std::mutex> lock(mutex_);
        const int signal = port::StopRequested();
        if (held_.load() == 0) {
            if (signal == 0) return;
            held_.store(signal);
            port::ClearStopRequest();
        } else if (signal != 0) {
            return;  // a second signal: this check waits for nothing
        }
        holding_ = true;
        ++holders_;
    }
    ~HeldStop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!holding_ || --holders_ > 0) return;
        if (port::StopRequested() == 0) port::RequestStop(held_.load());
        held_.store(0);
    }
    HeldStop(const HeldStop&) = delete;
    HeldStop& operator=(const HeldStop&) = delete;

    // A stop signal some check holds back while it catches up.
    static bool Pending() { return held_.load() != 0; }

  private:
    static inline std::mutex mutex_;
    static inline int holders_ = 0;  // under mutex_
    static inline std::atomic<int> held_{0};
    bool holding_ = false;
};

// The caller's stop, or a stop signal the serial layer was told of.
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
                                                std::optional<std::uint32_t>& readBack,
                                                std::optional<port::Framing>& framingSet,
                                                LineCheckResult& result) {
    port::ConfigureOutcome outcome =
        port::ConfigureLine(handle, {settings.value, settings.framing, true});
    if (!outcome.Accepted()) {
        result.reason = StopReason::Refused;
        result.ending.refusal = outcome;
        return std::nullopt;
    }
    readBack = outcome.readBack;
    if (!(outcome.framingSet == settings.framing)) framingSet = outcome.framingSet;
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

}  // namespace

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

RateFinding JudgeMeasuredRate(double measured, double carried, double expected,
                              double tolerancePpm) {
    if (measured > kFasterThanAsked * expected || carried > kFasterThanAsked * expected) {
        return RateFinding::NotPaced;
    }
    if (std::fabs((measured - expected) / expected * 1e6) > tolerancePpm) {
        return RateFinding::MeasuredOff;
    }
    return RateFinding::AsExpected;
}

double DefaultRateTolerancePpm(const port::Framing& framing) {
    const double toStopMiddle = BitsPerFrame(framing) - framing.stopBits + 0.5;
    return portuse::kMaxStopBitDrift / 2 / toStopMiddle * 1e6;
}

bool SetRateVerdict::Usable() const { return std::fabs(stopBitDrift) <= portuse::kMaxStopBitDrift; }

SetRateVerdict JudgeSetRate(std::uint32_t asked, std::uint32_t readBack, bool ratesArePlain,
                            std::optional<double> realRate, const port::Framing& framing) {
    // The output test's verdict reads the code word and the read-back.
    port::ConfigureOutcome outcome;
    outcome.requested = asked;
    outcome.readBack = readBack;
    outcome.ratesArePlain = ratesArePlain;
    outcome.framingAsked = framing;
    outcome.framingSet = framing;
    const std::optional<portuse::DriverVerdict> driver = portuse::JudgeConfiguration(outcome);
    const auto rate = [](Ratio r) {
        return static_cast<double>(r.num) / static_cast<double>(r.den);
    };
    SetRateVerdict verdict;
    verdict.asked = rate(driver->askedRate);
    verdict.readBack = rate(driver->reportedRate);
    verdict.set = realRate.value_or(verdict.readBack);
    verdict.fromRealRate = realRate.has_value();
    const double error = verdict.asked > 0 ? (verdict.set - verdict.asked) / verdict.asked : 0;
    verdict.errorPpm = error * 1e6;
    verdict.stopBitDrift = error * (BitsPerFrame(framing) - framing.stopBits + 0.5);
    return verdict;
}

namespace {

// The code word's register rate as the check's figures take it.
std::optional<double> RegisterRateValue(std::uint32_t value) {
    const std::optional<Ratio> rate = RegisterRate(value);
    if (!rate) return std::nullopt;
    return static_cast<double>(rate->num) / static_cast<double>(rate->den);
}

}  // namespace

double ExpectedRate(std::uint32_t value) {
    return RegisterRateValue(value).value_or(static_cast<double>(value));
}

unsigned BitsPerFrame(const port::Framing& framing) {
    return 1 + framing.dataBits + (framing.parity == 'N' ? 0 : 1) + framing.stopBits;
}

std::optional<double> LineCheckResult::BitErrorRate() const {
    const std::uint64_t bits = BitsChecked();
    if (bits == 0) return std::nullopt;
    return static_cast<double>(counts.bitErrors) / static_cast<double>(bits);
}

std::optional<double> LineCheckResult::BitErrorRateUpper95() const {
    const std::uint64_t bits = BitsChecked();
    if (bits == 0 || counts.bitErrors != 0) return std::nullopt;
    // P(no error in N bits) = (1 - p)^N = 0.05 gives p = -ln(0.05) / N,
    // about 3 / N.
    return 3.0 / static_cast<double>(bits);
}

std::optional<port::ReceiveCounters> LineCheckResult::CountersDuring() const {
    if (!countersBefore || !countersAfter) return std::nullopt;
    const auto rise = [](std::uint64_t before, std::uint64_t after) {
        return after >= before ? after - before : 0;
    };
    port::ReceiveCounters during;
    during.frame = rise(countersBefore->frame, countersAfter->frame);
    during.parity = rise(countersBefore->parity, countersAfter->parity);
    during.overrun = rise(countersBefore->overrun, countersAfter->overrun);
    during.bufferOverrun = rise(countersBefore->bufferOverrun, countersAfter->bufferOverrun);
    during.breaks = rise(countersBefore->breaks, countersAfter->breaks);
    return during;
}

bool LineCheckResult::Intact() const {
    if (reason != StopReason::Completed && reason != StopReason::Stopped) return false;
    if (sent == 0 || counts.intact != sent || counts.received != sent || inFlight != 0 ||
        counts.Errors() != 0 || !countsAddUp) {
        return false;
    }
    if (const auto during = CountersDuring()) {
        if (during->frame || during->parity || during->overrun || during->bufferOverrun ||
            during->breaks) {
            return false;
        }
    }
    return true;
}

bool LineCheckResult::Passed() const {
    return Intact() && rateFinding != RateFinding::SetOff &&
           rateFinding != RateFinding::MeasuredOff;
}

namespace {

// A result that says what was asked for, on which devices; every way the
// check ends starts from it.
LineCheckResult ResultFor(const LineCheckSettings& settings, std::string deviceA,
                          std::optional<std::string> deviceB) {
    LineCheckResult result;
    result.loopback = !deviceB;
    result.deviceB = deviceB.value_or(deviceA);
    result.deviceA = std::move(deviceA);
    result.framing = settings.framing;
    result.pattern = settings.pattern;
    result.requested = settings.value;
    result.registerRate = RegisterRateValue(settings.value);
    result.bitsCompared = settings.framing.dataBits;
    result.rateTolerancePpm =
        settings.rateTolerancePpm.value_or(DefaultRateTolerancePpm(settings.framing));
    return result;
}

// What the check knows of its line once both ports are set up: what is sent,
// how it is compared, and how long it may all take.
struct CheckPlan {
    SendPlan send;
    unsigned bitsPerFrame = 10;
    double charsPerSecond = 0;  // at the asked rate
    std::size_t inFlight = Sender::kMinInFlight;
    std::uint8_t compareMask = 0;
    // The most the check may take, from the first character sent: the
    // characters' time at the asked rate (or the time asked for, and what
    // is on the way then), with a margin, and the gap limit.
    double budgetSeconds = 0;
};

CheckPlan PlanFor(const LineCheckSettings& settings, const PatternSequence& pattern,
                  const port::ConfigureOutcome& receiverSet, LineCheckResult& result) {
    CheckPlan plan;
    plan.send.chars = settings.chars;
    plan.send.seconds = settings.seconds;
    if (!plan.send.chars && !plan.send.seconds) plan.send.seconds = kDefaultSeconds;
    plan.bitsPerFrame = BitsPerFrame(settings.framing);
    plan.charsPerSecond = ExpectedRate(settings.value) / plan.bitsPerFrame;
    plan.inFlight = InFlightFor(plan.charsPerSecond, Sender::kMaxInFlight);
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
    double budget = plan.send.seconds ? *plan.send.seconds + kInFlightSeconds * kDeadlineMargin
                                      : std::numeric_limits<double>::infinity();
    if (plan.send.chars) {
        budget = std::min(
            budget, static_cast<double>(*plan.send.chars) / plan.charsPerSecond * kDeadlineMargin);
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

// A check under way: the sender on its thread; the receiver on this one,
// feeding the verifier and the rate meter.
struct Running {
    Sender& sender;
    Receiver& receiver;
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
    std::optional<Clock::time_point> settledSince;
    for (;;) {
        if (StopAsked(stop)) {
            result.reason = StopReason::Stopped;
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
            LineCheckProgress progress;
            progress.seconds = SecondsOf(now - start);
            progress.counts = verifier.Counts();
            progress.measuredRate = run.meter.Rate();
            observer.Progress(progress);
            nextProgress = now + kProgressEvery;
            const std::optional<double> measured = progress.measuredRate;
            if (measured && *measured > kFasterThanAsked * expectedRate) {
                sender.Widen(std::max(plan.inFlight, InFlightFor(*measured / plan.bitsPerFrame,
                                                                 kMaxInFlightMeasured)),
                             Sender::kMaxChunkMeasured);
            }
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

// The rate measured, against the rate expected: judged unless a driver set
// another rate already, and only with enough measured.
void SetMeasuredRate(const LineCheckSettings& settings, const RateMeter& meter,
                     LineCheckResult& result) {
    result.measuredRate = meter.Rate();
    if (!result.measuredRate) return;
    const double expected = ExpectedRate(settings.value);
    result.errorPpm = (*result.measuredRate - expected) / expected * 1e6;
    if (result.rateFinding == RateFinding::SetOff || !meter.Judgeable()) return;
    const double carried = result.seconds > 0 ? static_cast<double>(result.counts.received) *
                                                    BitsPerFrame(settings.framing) / result.seconds
                                              : 0;
    result.rateFinding =
        JudgeMeasuredRate(*result.measuredRate, carried, expected, result.rateTolerancePpm);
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

    const std::optional<port::ConfigureOutcome> setA =
        SetUpPort(portA, settings, result.readBack, result.framingSetA, result);
    if (!setA) return result;
    std::optional<port::ConfigureOutcome> setB;
    if (portB) {
        setB = SetUpPort(*portB, settings, result.readBackB, result.framingSetB, result);
        if (!setB) return result;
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
    result.countersBefore = port::ReadReceiveCounters(receiverPort);
    Receiver::DropStaleInput(receiverPort, kStaleInputTime);

    const PatternSequence pattern(settings.pattern, settings.framing.dataBits);
    const CheckPlan plan = PlanFor(settings, pattern, setReceiver, result);
    observer.Started(result);
    Verifier verifier(
        pattern, [&](const CharError& error) { observer.Error(error); }, plan.compareMask);
    verifier.SetBound(0);
    RateMeter meter(plan.bitsPerFrame);
    Sender sender(portA, pattern, plan.send, plan.inFlight);
    const Clock::time_point start = Clock::now();
    Receiver receiver(receiverPort, verifier, meter, sender, start);
    sender.Start();

    Clock::time_point end = start;
    const bool receiverFailed = SendAndReceive(
        settings, plan, stop, observer, {sender, receiver, verifier, meter, start}, end, result);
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
        result.reason == StopReason::WriteStalled || result.reason == StopReason::Deadline;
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
    result.counts = verifier.Counts();
    result.inFlight = verifier.Missing();
    result.countsAddUp = CountsAddUp(result.counts, result.sent, result.inFlight);
    result.seconds = SecondsOf(end - start);
    result.longestGapMs = receiver.LongestGapMs();
    SetMeasuredRate(settings, meter, result);
    result.countersAfter = port::ReadReceiveCounters(receiverPort);
    return result;
}

}  // namespace
LineCheckResult RunLineCheck(const LineCheckPorts& ports, const port::PortEnvironment& environment,
                             const LineCheckSettings& settings, const std::atomic<bool>& stop,
                             LineCheckObserver& observer) {
    const bool loopback = !ports.portB || portuse::SameDevice(ports.portA, *ports.portB);
    // A stop that came first leaves the ports alone: opening one raises DTR
    // and RTS, which resets many boards.
    if (StopAsked(stop)) {
        LineCheckResult result =
            ResultFor(settings, ports.portA.DeviceOrText(),
                      loopback ? std::nullopt : std::optional(ports.portB->DeviceOrText()));
        result.reason = StopReason::Stopped;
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
    LineCheckResult result =
        RunLineCheckOn(portA, loopback ? nullptr : &portB, environment, settings, stop, observer);
    if (portA.IsValid()) result.closeA = port::ClosePort(portA);
    if (portB.IsValid()) result.closeB = port::ClosePort(portB);
    return result;
}

}  // namespace ravok::linecheck
