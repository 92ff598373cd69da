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
// With flow control the receiver pauses for as long as this many characters
// take at the asked rate, within these bounds: more than the 4 KB a Linux
// tty takes before it throttles the sender, and short of the gap limit and
// of a write's deadline. Between two pauses it reads for twice as long.
constexpr double kPauseChars = 6144;
constexpr auto kShortestPause = 20ms;
constexpr auto kLongestPause = 400ms;
constexpr int kBurstsPerPause = 2;
// With flow control the characters in flight go past what the receiving
// side buffers (its tty and the sender's output, 4 KB each, and the FIFOs)
// by this much, so that what holds the sender during a pause is the line,
// not the check's own window; at most kFlowWindowSeconds of line time, so
// that a slow line's end and stop stay short.
constexpr double kFlowWindowSlack = 12288;
constexpr double kFlowWindowSeconds = 2;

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

// What one port does in the check: the read-backs it fills in.
struct PortRole {
    bool sends = true;
    bool receives = true;
    std::optional<std::uint32_t>& readBack;
    std::optional<port::Framing>& framingSet;
    std::optional<port::FlowControl>& flowSet;
    std::optional<port::Rs485Settings>& rs485;
};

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

PatternSequence PatternFor(const LineCheckSettings& settings) {
    if (settings.pattern == PatternKind::File && settings.patternBytes) {
        return PatternSequence(*settings.patternBytes, settings.framing.dataBits);
    }
    return PatternSequence(
        settings.pattern == PatternKind::File ? PatternKind::Prbs15 : settings.pattern,
        settings.framing.dataBits);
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

namespace {

// A line error as the receiving driver counts them (modem line changes are
// no error).
bool LineErrorsIn(const port::ReceiveCounters& during) {
    return during.frame || during.parity || during.overrun || during.bufferOverrun ||
           during.breaks;
}

// What the counters rose by between two reads; a counter the driver reset
// meanwhile rose by nothing.
port::ReceiveCounters Rise(const port::ReceiveCounters& before,
                           const port::ReceiveCounters& after) {
    const auto rise = [](std::uint64_t from, std::uint64_t to) { return to >= from ? to - from : 0; };
    port::ReceiveCounters during;
    during.frame = rise(before.frame, after.frame);
    during.parity = rise(before.parity, after.parity);
    during.overrun = rise(before.overrun, after.overrun);
    during.bufferOverrun = rise(before.bufferOverrun, after.bufferOverrun);
    during.breaks = rise(before.breaks, after.breaks);
    during.modemLines = before.modemLines && after.modemLines;
    if (during.modemLines) {
        during.cts = rise(before.cts, after.cts);
        during.dsr = rise(before.dsr, after.dsr);
        during.ri = rise(before.ri, after.ri);
        during.dcd = rise(before.dcd, after.dcd);
    }
    return during;
}

}  // namespace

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

bool LineCheckResult::CtsNeverChanged() const {
    if (flow != port::FlowControl::RtsCts) return false;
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

bool LineCheckResult::HeldThroughServer() const {
    return flow == port::FlowControl::XonXoff && remoteA && mode != LineCheckMode::ReceiveOnly;
}

bool LineCheckResult::Intact() const {
    if (!Receives()) return false;
    const bool ended = reason == StopReason::Completed || reason == StopReason::Stopped ||
                       (mode == LineCheckMode::ReceiveOnly && reason == StopReason::LineQuiet);
    if (!ended) return false;
    if (sent == 0 || counts.intact != sent || counts.received != sent + counts.beforePlace ||
        inFlight != 0 || counts.Errors() != 0 || !countsAddUp) {
        return false;
    }
    if (const auto during = CountersDuring(); during && LineErrorsIn(*during)) return false;
    return true;
}

bool LineCheckResult::FlowControlUnproven() const {
    return flow != port::FlowControl::None && mode != LineCheckMode::ReceiveOnly &&
           !FlowControlHeld();
}

bool LineCheckResult::RateAsAsked() const {
    return rateFinding != RateFinding::SetOff && rateFinding != RateFinding::MeasuredOff;
}

bool LineCheckResult::CutShort() const { return reason == StopReason::Stopped && !untilStopped; }

bool LineCheckResult::Passed() const {
    if (FlowControlUnproven() || CutShort()) return false;
    if (mode == LineCheckMode::SendOnly) {
        return (reason == StopReason::Completed || reason == StopReason::Stopped) && sent > 0 &&
               RateAsAsked();
    }
    return Intact() && RateAsAsked();
}

namespace {

// A result that says what was asked for, on which devices; every way the
// check ends starts from it.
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

// What the check knows of its line once both ports are set up: what is sent,
// how it is compared, and how long it may all take.
struct CheckPlan {
    SendPlan send;
    unsigned bitsPerFrame = 10;
    double charsPerSecond = 0;  // at the asked rate
    std::size_t inFlight = Sender::kMinInFlight;
    std::uint8_t compareMask = 0;
    // With flow control, how long the receiver pauses and reads between
    // pauses; zero without.
    Clock::duration pause{};
    Clock::duration burst{};
    // The most the check may take, from the first character sent: the
    // characters' time at the asked rate (or the time asked for, and what
    // is on the way then), with a margin, and the gap limit.
    double budgetSeconds = 0;
};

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

// The rate measured, against the rate expected: judged unless a driver set
// another rate already, and only with enough measured.
void SetMeasuredRate(const LineCheckSettings& settings, const RateMeter& meter,
                     LineCheckResult& result) {
    result.measuredRate = meter.Rate();
    if (!result.measuredRate) return;
    const double expected = ExpectedRate(settings.value);
    result.errorPpm = (*result.measuredRate - expected) / expected * 1e6;
    if (result.rateFinding == RateFinding::SetOff || !meter.Judgeable()) return;
    // The receiver's pauses shape the arrivals: they tell nothing of the
    // line's rate.
    if (settings.flow != port::FlowControl::None) return;
    const double carried = result.seconds > 0 ? static_cast<double>(result.counts.received) *
                                                    BitsPerFrame(settings.framing) / result.seconds
                                              : 0;
    result.rateFinding =
        JudgeMeasuredRate(*result.measuredRate, carried, expected, result.rateTolerancePpm);
}

// Which ports are behind a server, and, when the receiving one is, what
// the network's delays may do to the rate measured there: a read's time
// may be late by up to about a round trip, at either end of a slice.
void NoteServers(const port::RateFacts& factsA, const port::RateFacts* factsB,
                 const port::RateFacts& receiverFacts, LineCheckResult& result) {
    result.remoteA = factsA.maker == port::RateMaker::Remote;
    result.remoteB = factsB && factsB->maker == port::RateMaker::Remote;
    if (receiverFacts.maker != port::RateMaker::Remote || !result.Receives()) return;
    result.networkRoundTripMs = receiverFacts.roundTripMs;
    const double sliceMs = std::chrono::duration<double, std::milli>(RateMeter::kSlice).count();
    result.networkUncertaintyPpm = 2 * receiverFacts.roundTripMs / sliceMs * 1e6;
}

// A measured rate whose uncertainty from the network is beyond the
// tolerance proves neither way: it is not judged.
void AllowForNetwork(LineCheckResult& result) {
    if (!result.networkUncertaintyPpm ||
        *result.networkUncertaintyPpm <= result.rateTolerancePpm) {
        return;
    }
    if (result.rateFinding == RateFinding::AsExpected ||
        result.rateFinding == RateFinding::MeasuredOff) {
        result.rateFinding = RateFinding::NotJudged;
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
    result.seconds = SecondsOf(end - start);
    result.longestGapMs = receiver.LongestGapMs();
    SetMeasuredRate(settings, meter, result);
    AllowForNetwork(result);
    result.countersAfter = port::ReadReceiveCounters(receiverPort);
    if (portB) result.senderCountersAfter = port::ReadReceiveCounters(portA);
    return result;
}

// Port A alone sends, the receiver elsewhere: nothing here places what is
// sent, so the driver's output queue paces the sender.
void SendAlone(port::PortHandle& port, const CheckPlan& plan, const PatternSequence& pattern,
               const std::atomic<bool>& stop, LineCheckObserver& observer,
               LineCheckResult& result) {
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
    result.sent = sender.Sent();
    result.heldSeconds = sender.HeldSeconds();
    result.seconds = SecondsOf(Clock::now() - start);
    result.senderCountersAfter = port::ReadReceiveCounters(port);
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
    AllowForNetwork(result);
    result.countersAfter = port::ReadReceiveCounters(port);
}

// One end of a line whose other end runs elsewhere, on port A alone, open
// already; the caller closes it.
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
        SendAlone(port, plan, pattern, stop, observer, result);
    } else {
        ReceiveAlone(port, settings, plan, pattern, stop, observer, result);
    }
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
    LineCheckResult result = oneEnd ? RunOneEndOn(portA, environment, settings, stop, observer)
                                    : RunLineCheckOn(portA, loopback ? nullptr : &portB,
                                                     environment, settings, stop, observer);
    if (portA.IsValid()) result.closeA = port::ClosePort(portA);
    if (portB.IsValid()) result.closeB = port::ClosePort(portB);
    return result;
}

}  // namespace ravok::linecheck
