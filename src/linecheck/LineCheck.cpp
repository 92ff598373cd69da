#include "LineCheck.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "LineCheckTexts.h"
#include "model/BaudCode.h"
#include "model/RateTable.h"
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
constexpr std::size_t kReadBuffer = 65536;
// Characters in flight (sent but not yet placed by the receiver) are kept
// to about this much line time: enough to keep the line busy while the
// receiver gathers, little enough that stopping or closing never waits on
// a long queue. At the rate asked for at most 4000, below a UART's 4 KB
// output buffer; a line measured more than kFasterThanAsked times faster
// than that (a pseudo-terminal, a rate the driver rounded up a long way)
// gets more, up to kMaxInFlightMeasured. A real UART a little fast (its
// clock a few ppm or percent off) stays below its output buffer.
constexpr double kInFlightSeconds = 0.2;
constexpr std::size_t kMinInFlight = 16;
constexpr std::size_t kMaxInFlight = 4000;
constexpr std::size_t kMaxInFlightMeasured = 65536;
constexpr double kFasterThanAsked = 1.5;
// Characters per write: a write that finds no room waits its deadline of
// 1 s plus 1 ms a character, so a stalled line holds the sender at most
// about 2 s; on a line measured faster than asked (no real UART), 5 s.
constexpr std::size_t kMaxChunk = 1024;
constexpr std::size_t kMaxChunkMeasured = 4096;
constexpr auto kProgressEvery = 250ms;
// With the window full and nothing written for this long, the sender
// writes one character to see whether port A is still there.
constexpr auto kProbeEvery = 250ms;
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

// What the sending thread and the receiving one share.
struct Shared {
    std::atomic<std::uint64_t> sent{0};
    // Characters handed to a write, at least as many as went out: nothing
    // at or after this position can have arrived.
    std::atomic<std::uint64_t> offered{0};
    std::atomic<std::uint64_t> placed{0};             // the receiver's position
    std::atomic<std::size_t> inFlight{kMinInFlight};  // sent, not yet placed, at most
    std::atomic<std::size_t> chunk{kMinInFlight};     // characters per write, at most
    std::atomic<bool> waiting{false};                 // the sender waits for room
    std::atomic<bool> quit{false};                    // the receiver is done: stop sending
    std::atomic<bool> done{false};                    // the sender has finished
    std::mutex mutex;
    std::condition_variable wake;
    // Why sending ended early, under `mutex`.
    std::optional<StopReason> failure;
    std::string failureDetail;

    // Wakes the sender if it waits. It sets `waiting` before it looks at
    // what it waits for, and the receiver stores what changed before it
    // looks at `waiting`: one of the two always sees the other.
    void Wake() {
        if (!waiting.load()) return;
        { std::lock_guard<std::mutex> lock(mutex); }
        wake.notify_all();
    }
};

struct SendPlan {
    std::optional<double> seconds;
    std::optional<std::uint64_t> chars;
};

void Send(port::PortHandle& port, const PatternSequence& pattern, const SendPlan& plan,
          Shared& shared) {
    std::vector<std::uint8_t> buffer(kMaxChunkMeasured);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = plan.seconds
                                      ? start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*plan.seconds))
                                      : Clock::time_point::max();
    Clock::time_point lastWrite = start;
    for (;;) {
        if (shared.quit.load()) break;
        const std::uint64_t sent = shared.sent.load();
        if (plan.chars && sent >= *plan.chars) break;
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        // Placed by the receiver can run ahead of sent after a slip that
        // was taken for characters lost.
        const auto inFlight = [&] { return sent - std::min(sent, shared.placed.load()); };
        std::uint64_t count = 1;
        const std::size_t limit = shared.inFlight.load();
        if (inFlight() < limit) {
            count = std::min<std::uint64_t>(limit - inFlight(), shared.chunk.load());
        } else if (now - lastWrite < kProbeEvery) {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.waiting.store(true);
            shared.wake.wait_until(lock, std::min({end, now + 20ms, lastWrite + kProbeEvery}), [&] {
                return shared.quit.load() || inFlight() < shared.inFlight.load();
            });
            shared.waiting.store(false);
            continue;
        }
        // Otherwise the line has not moved for a while: one character more
        // than the window allows tells whether port A is still there (a
        // pulled adapter fails the write) without disturbing the pattern.
        if (plan.chars) count = std::min<std::uint64_t>(count, *plan.chars - sent);
        pattern.Fill(sent, buffer.data(), count);
        std::size_t written = 0;
        shared.offered.store(sent + count);
        const port::WriteOutcome outcome = port::WriteAll(port, buffer.data(), count, written);
        shared.sent.fetch_add(written);
        shared.offered.store(sent + written);
        lastWrite = Clock::now();
        if (outcome.Ok()) continue;
        // Asked to stop (a signal): the receiver sees the same request.
        if (outcome.error == port::WriteError::Stopped) break;
        // A slow line that took part of it is still a line that moves.
        if (outcome.error == port::WriteError::TimedOut && written > 0) continue;
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.failure = outcome.error == port::WriteError::TimedOut ? StopReason::WriteStalled
                                                                     : StopReason::WriteFailed;
        shared.failureDetail = portuse::WriteFailureReason(outcome);
        break;
    }
    shared.done.store(true);
}

// Joins the sending thread on every way out.
class SenderThread {
  public:
    SenderThread(Shared& shared, std::thread thread)
        : shared_(shared), thread_(std::move(thread)) {}
    ~SenderThread() { Join(); }
    SenderThread(const SenderThread&) = delete;
    SenderThread& operator=(const SenderThread&) = delete;
    void Join() {
        if (!thread_.joinable()) return;
        shared_.quit.store(true);
        shared_.Wake();
        thread_.join();
    }

  private:
    Shared& shared_;
    std::thread thread_;
};

// The line rate from the arrival times. Each read takes everything that has
// arrived and is timed when it returns, so the characters of the reads after
// the first arrived between the first read and the last: characters × bits
// per frame over that time. A busy machine can hold up the sender long
// enough for the line to fall idle, which would pull that figure down: so
// the time is cut into slices of at least kSlice (from read to read), and
// with three slices or more the rate is their median: a slice that caught
// the line idle, or a pause of the receiver (whose next read then brings
// more), moves it little.
class RateMeter {
  public:
    explicit RateMeter(unsigned bitsPerFrame) : bitsPerFrame_(bitsPerFrame) {}

    void Arrived(std::size_t count, Clock::time_point when) {
        if (!first_) {
            first_ = when;
            sliceStart_ = when;
            return;
        }
        counted_ += count;
        last_ = when;
        sliceChars_ += count;
        if (when - sliceStart_ >= kSlice) {
            slices_.push_back({sliceChars_, SecondsOf(when - sliceStart_)});
            sliceStart_ = when;
            sliceChars_ = 0;
            if (slices_.size() >= kMostSlices) MergeNeighbours();
        }
    }

    // Enough slices for a median: a figure that can be judged.
    bool Judgeable() const { return slices_.size() >= 3; }

    std::optional<double> Rate() const {
        if (slices_.size() >= 3) {
            std::vector<double> rates;
            rates.reserve(slices_.size());
            for (const Slice& slice : slices_) {
                rates.push_back(static_cast<double>(slice.chars) * bitsPerFrame_ / slice.seconds);
            }
            const auto middle = rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2);
            std::nth_element(rates.begin(), middle, rates.end());
            if (rates.size() % 2 == 1) return *middle;
            return (*middle + *std::max_element(rates.begin(), middle)) / 2;
        }
        if (!first_ || counted_ == 0) return std::nullopt;
        const double span = SecondsOf(last_ - *first_);
        if (span < 0.01) return std::nullopt;
        return static_cast<double>(counted_) * bitsPerFrame_ / span;
    }

  private:
    static constexpr auto kSlice = 250ms;
    // A long check keeps at most this many slices: neighbours are joined,
    // so that the slices grow with the check and memory stays bounded.
    static constexpr std::size_t kMostSlices = 4096;

    struct Slice {
        std::uint64_t chars;
        double seconds;
    };

    void MergeNeighbours() {
        std::vector<Slice> merged;
        merged.reserve(slices_.size() / 2 + 1);
        for (std::size_t i = 0; i + 1 < slices_.size(); i += 2) {
            merged.push_back({slices_[i].chars + slices_[i + 1].chars,
                              slices_[i].seconds + slices_[i + 1].seconds});
        }
        if (slices_.size() % 2 == 1) merged.push_back(slices_.back());
        slices_ = std::move(merged);
    }

    unsigned bitsPerFrame_;
    std::optional<Clock::time_point> first_;
    Clock::time_point last_;
    std::uint64_t counted_ = 0;
    Clock::time_point sliceStart_;
    std::uint64_t sliceChars_ = 0;
    std::vector<Slice> slices_;
};

std::string Seconds1(double seconds) { return FixedText(seconds, 1) + " s"; }

std::optional<port::ConfigureOutcome> SetUpPort(port::PortHandle& handle,
                                                const LineCheckSettings& settings,
                                                std::optional<std::uint32_t>& readBack,
                                                std::optional<port::Framing>& framingSet,
                                                LineCheckResult& result) {
    port::ConfigureOutcome outcome =
        port::ConfigureLine(handle, {settings.value, settings.framing, true});
    if (!outcome.Accepted()) {
        result.reason = StopReason::Refused;
        result.detail = portuse::RefusalReason(outcome);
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

// The check on ports already open; `portB` null for a loopback plug. The
// caller closes them.
LineCheckResult RunLineCheckOn(port::PortHandle& portA, port::PortHandle* portB,
                               const port::PortEnvironment& environment,
                               const LineCheckSettings& settings, const std::atomic<bool>& stop,
                               LineCheckObserver& observer) {
    LineCheckResult result =
        ResultFor(settings, portA.Device(), portB ? std::optional(portB->Device()) : std::nullopt);
    result.opened = true;
    port::PortHandle& receiver = portB ? *portB : portA;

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
    result.countersBefore = port::ReadReceiveCounters(receiver);

    std::vector<std::uint8_t> buffer(kReadBuffer);
    const Clock::time_point staleUntil = Clock::now() + kStaleInputTime;
    while (Clock::now() < staleUntil) {
        const port::ReadOutcome stale = port::ReadSome(receiver, buffer.data(), buffer.size(), 10);
        if (stale.count == 0) break;
    }

    const PatternSequence pattern(settings.pattern, settings.framing.dataBits);
    const unsigned bitsPerFrame = BitsPerFrame(settings.framing);
    const double charsPerSecond = ExpectedRate(settings.value) / bitsPerFrame;
    SendPlan plan;
    plan.chars = settings.chars;
    plan.seconds = settings.seconds;
    if (!plan.chars && !plan.seconds) plan.seconds = kDefaultSeconds;
    const auto inFlightFor = [&](double perSecond, std::size_t most) {
        return static_cast<std::size_t>(
            std::clamp(perSecond * kInFlightSeconds, double(kMinInFlight), double(most)));
    };
    const std::size_t inFlight = inFlightFor(charsPerSecond, kMaxInFlight);
    // Where the receiving driver keeps more data bits than were asked for
    // (a pseudo-terminal always does, and drivers that cannot do 7 bits),
    // those bits are on the wire too: the characters sent have them clear,
    // and so must what arrives.
    const unsigned receivedBits = setReceiver.framingSet.dataBits;
    std::uint8_t compareMask = pattern.Mask();
    if (receivedBits > settings.framing.dataBits && receivedBits <= 8) {
        compareMask = static_cast<std::uint8_t>((1u << receivedBits) - 1);
        result.bitsCompared = receivedBits;
    }
    // The most the check may take: the characters' time at the asked rate
    // (or the time asked for, and what is on the way then), with a margin,
    // and the gap limit.
    const auto gapLimit = std::chrono::milliseconds(settings.gapLimitMs);
    double budgetSeconds = plan.seconds ? *plan.seconds + kInFlightSeconds * kDeadlineMargin
                                        : std::numeric_limits<double>::infinity();
    if (plan.chars) {
        budgetSeconds = std::min(
            budgetSeconds, static_cast<double>(*plan.chars) / charsPerSecond * kDeadlineMargin);
    }
    budgetSeconds += SecondsOf(gapLimit);

    observer.Started(result);
    Verifier verifier(
        pattern, [&](const CharError& error) { observer.Error(error); }, compareMask);
    verifier.SetBound(0);
    RateMeter meter(bitsPerFrame);
    Shared shared;
    shared.inFlight.store(inFlight);
    shared.chunk.store(std::clamp<std::size_t>(inFlight / 4, kMinInFlight / 2, kMaxChunk));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        budgetSeconds < 1e9 ? start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(budgetSeconds))
                            : Clock::time_point::max();
    SenderThread sender(shared, std::thread([&] { Send(portA, pattern, plan, shared); }));

    Clock::time_point lastData = start;
    Clock::time_point lastAdvance = start;
    std::uint64_t decided = 0;
    Clock::time_point nextProgress = start + kProgressEvery;
    double longestGap = 0;
    std::optional<Clock::time_point> settledSince;

    // Takes what has arrived; false when the read failed (reason set).
    const auto receive = [&](unsigned waitMs, std::size_t& count) {
        const port::ReadOutcome read =
            port::ReadSome(receiver, buffer.data(), buffer.size(), waitMs);
        const Clock::time_point now = Clock::now();
        count = read.count;
        if (read.count > 0) {
            longestGap = std::max(longestGap, SecondsOf(now - lastData) * 1000);
            lastData = now;
            meter.Arrived(read.count, now);
            // Read after the data: everything that arrived was offered by then.
            verifier.SetBound(shared.offered.load());
            verifier.Feed(buffer.data(), read.count);
            if (verifier.Decided() != decided) {
                decided = verifier.Decided();
                lastAdvance = now;
            }
            shared.placed.store(verifier.Position());
            shared.Wake();
        }
        if (read.error == port::ReadError::None) return true;
        if (read.error == port::ReadError::Stopped) {
            result.reason = StopReason::Stopped;
            return false;
        }
        result.reason = read.error == port::ReadError::Vanished ? StopReason::ReceiverGone
                                                                : StopReason::ReadFailed;
        result.detail = result.deviceB + ": " +
                        (read.system.Failed() ? read.system.text : std::string("not open"));
        return false;
    };
    // Tells the observer; returns the rate measured so far.
    const auto progress = [&] {
        LineCheckProgress p;
        p.seconds = SecondsOf(Clock::now() - start);
        p.counts = verifier.Counts();
        p.measuredRate = meter.Rate();
        observer.Progress(p);
        return p.measuredRate;
    };

    bool receiverFailed = false;
    Clock::time_point end = start;
    for (;;) {
        // The caller's stop, or a stop signal the serial layer was told of.
        if (stop.load() || port::StopRequested() != 0) {
            result.reason = StopReason::Stopped;
            break;
        }
        const bool senderDone = shared.done.load();
        if (senderDone) {
            std::lock_guard<std::mutex> lock(shared.mutex);
            if (shared.failure) {
                result.reason = *shared.failure;
                result.detail = shared.failureDetail;
                break;
            }
        }
        if (senderDone && verifier.Position() >= shared.sent.load()) {
            // Everything sent is accounted for; what still comes is extra.
            const Clock::time_point now = Clock::now();
            if (!settledSince) {
                settledSince = now;
                end = lastData;
            }
            if (now - std::max(*settledSince, lastData) >= kSettle) {
                result.reason = StopReason::Completed;
                break;
            }
        } else {
            settledSince.reset();
        }
        std::size_t count = 0;
        if (!receive(kReadWaitMs, count)) {
            // A stop signal ends a read too; that port still works.
            receiverFailed = result.reason != StopReason::Stopped;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (settledSince) {
            if (now >= deadline) {
                result.reason = StopReason::Completed;
                break;
            }
            continue;
        }
        if (now - lastAdvance >= gapLimit) {
            const std::uint64_t received = verifier.Counts().received;
            // Characters are owed, sent or not: the line stopped, whether
            // or not the sender had finished.
            result.reason = received == 0 ? StopReason::DeadLine : StopReason::Stalled;
            result.detail =
                result.deviceB + ": " +
                (now - lastData >= gapLimit ? "no data for " : "nothing placed for ") +
                Seconds1(SecondsOf(now - lastAdvance)) +
                (received == 0 ? "" : " after " + std::to_string(received) + " characters");
            break;
        }
        if (now >= deadline) {
            result.reason = StopReason::Deadline;
            result.detail = "not done after " + Seconds1(SecondsOf(now - start)) +
                            ", the time the check may take at " +
                            FixedText(ExpectedRate(settings.value), 0) + " baud";
            break;
        }
        if (now >= nextProgress) {
            const std::optional<double> measured = progress();
            nextProgress = now + kProgressEvery;
            if (measured && *measured > kFasterThanAsked * ExpectedRate(settings.value)) {
                const std::size_t more =
                    std::max(inFlight, inFlightFor(*measured / bitsPerFrame, kMaxInFlightMeasured));
                shared.inFlight.store(more);
                shared.chunk.store(
                    std::clamp<std::size_t>(more / 4, kMinInFlight / 2, kMaxChunkMeasured));
            }
        }
        // Gathering pays only while the line, not the sender, sets the pace.
        const std::uint64_t sentNow = shared.sent.load();
        const std::uint64_t onTheWay = sentNow - std::min(sentNow, verifier.Position());
        if (count > 0 && count < kSmallRead && onTheWay >= shared.inFlight.load() / 2) {
            std::this_thread::sleep_for(kGatherTime);
        }
    }
    const Clock::time_point stopped = Clock::now();
    sender.Join();
    const std::uint64_t sent = shared.sent.load();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (result.reason == StopReason::Completed && shared.failure) {
            result.reason = *shared.failure;
            result.detail = shared.failureDetail;
        }
    }

    // Characters already on the way when sending stopped early still count.
    const bool early =
        result.reason == StopReason::Stopped || result.reason == StopReason::WriteFailed ||
        result.reason == StopReason::WriteStalled || result.reason == StopReason::Deadline;
    // A stop signal ends every read at once: it is taken back while the
    // characters on the way are read, and asked for again afterwards (the
    // ports then close without waiting). A second signal meanwhile ends
    // the wait.
    const int signalled = port::StopRequested();
    if (signalled != 0) port::ClearStopRequest();
    if (early && !receiverFailed) {
        const std::uint64_t onTheWay = sent - std::min(sent, verifier.Position());
        const auto lineTime =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(onTheWay) / charsPerSecond * kDeadlineMargin));
        const Clock::time_point graceEnd =
            Clock::now() + std::clamp<Clock::duration>(lineTime + 100ms, kGrace, kMostGrace);
        // A silent read is no end: below about 500 baud a character takes
        // longer than one read's wait.
        while (verifier.Position() < sent && Clock::now() < graceEnd) {
            std::size_t count = 0;
            if (!receive(kReadWaitMs, count)) break;
        }
    }
    if (signalled != 0 && port::StopRequested() == 0) port::RequestStop(signalled);
    // The silence the check ended on is a gap too.
    if (result.reason != StopReason::Completed) {
        longestGap = std::max(longestGap, SecondsOf(stopped - lastData) * 1000);
        end = Clock::now();
    }
    verifier.Finish(sent);
    result.sent = sent;
    result.counts = verifier.Counts();
    result.inFlight = verifier.Missing();
    result.countsAddUp = CountsAddUp(result.counts, result.sent, result.inFlight);
    result.seconds = SecondsOf(end - start);
    result.longestGapMs = longestGap;
    result.measuredRate = meter.Rate();
    if (result.measuredRate) {
        const double expected = ExpectedRate(settings.value);
        result.errorPpm = (*result.measuredRate - expected) / expected * 1e6;
        if (result.rateFinding != RateFinding::SetOff && meter.Judgeable()) {
            if (*result.measuredRate > kFasterThanAsked * expected) {
                result.rateFinding = RateFinding::NotPaced;
            } else if (std::fabs(*result.errorPpm) > result.rateTolerancePpm) {
                result.rateFinding = RateFinding::MeasuredOff;
            } else {
                result.rateFinding = RateFinding::AsExpected;
            }
        }
    }
    result.countersAfter = port::ReadReceiveCounters(receiver);
    return result;
}

}  // namespace
LineCheckResult RunLineCheck(const LineCheckPorts& ports, const port::PortEnvironment& environment,
                             const LineCheckSettings& settings, const std::atomic<bool>& stop,
                             LineCheckObserver& observer) {
    const bool loopback = !ports.portB || portuse::SameDevice(ports.portA, *ports.portB);
    // A stop that came first leaves the ports alone: opening one raises DTR
    // and RTS, which resets many boards.
    if (stop.load() || port::StopRequested() != 0) {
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
        result.detail = result.openFailureA.value_or(result.openFailureB.value_or(""));
        if (result.openFailureA && result.openFailureB)
            result.detail += "; " + *result.openFailureB;
        port::ClosePort(portA);
        port::ClosePort(portB);
        return result;
    }
    LineCheckResult result =
        RunLineCheckOn(portA, loopback ? nullptr : &portB, environment, settings, stop, observer);
    std::string problems;
    for (port::PortHandle* handle : {&portA, &portB}) {
        if (!handle->IsValid()) continue;
        const std::string problem = portuse::CloseFailureReason(port::ClosePort(*handle));
        if (!problem.empty()) problems += (problems.empty() ? "" : "; ") + problem;
    }
    result.closeProblem = problems;
    return result;
}

}  // namespace ravok::linecheck
