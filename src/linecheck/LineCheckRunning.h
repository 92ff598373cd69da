#pragma once

// The line check's runs share these: the stop request, setting a port up,
// the plan of a check, reading and pausing, the measured rate. Inside the
// line check only (LineCheckRun.cpp, LineCheckOneEnd.cpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "LineCheck.h"
#include "RateMeter.h"
#include "Sender.h"

namespace ravok::linecheck::detail {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double SecondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
    // That signal's number; 0 when none is held.
    static int Held() { return held_.load(); }

  private:
    static inline std::mutex mutex_;
    static inline int holders_ = 0;  // under mutex_
    static inline std::atomic<int> held_{0};
    bool holding_ = false;
};


// The caller's stop, or a stop signal the serial layer was told of.
bool StopAsked(const std::atomic<bool>& stop);

// The stop signal that stopped a check, held back or asked for again; 0
// where its caller stopped it.
int SignalThatStopped();

Clock::duration DurationOf(double seconds);

// Characters in flight for a line of `perSecond` characters a second.
std::size_t InFlightFor(double perSecond, std::size_t most);

// What one port does in the check: the read-backs it fills in.
struct PortRole {
    bool sends = true;
    bool receives = true;
    std::optional<std::uint32_t>& readBack;
    std::optional<port::Framing>& framingSet;
    std::optional<port::FlowControl>& flowSet;
    std::optional<port::Rs485Settings>& rs485;
};

// Sets the port up as `settings` ask, filling in what `role` names; nothing
// (and the refusal in `result`) when the driver refused.
std::optional<port::ConfigureOutcome> SetUpPort(port::PortHandle& handle,
                                                const LineCheckSettings& settings,
                                                const PortRole& role, LineCheckResult& result);

// The first port rate a driver set elsewhere: port A's output, then the
// receiver's output and input.
void JudgePortRates(const LineCheckSettings& settings, const port::ConfigureOutcome& a,
                    const port::RateFacts& factsA, const port::ConfigureOutcome* b,
                    const port::RateFacts* factsB, LineCheckResult& result);

// A result that says what was asked for, on which devices; every way the
// check ends starts from it.
LineCheckResult ResultFor(const LineCheckSettings& settings, std::string deviceA,
                          std::optional<std::string> deviceB);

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


CheckPlan PlanFor(const LineCheckSettings& settings, const PatternSequence& pattern,
                  const port::ConfigureOutcome& receiverSet, LineCheckResult& result);

// A read that ends the check: its reason in `result`.
bool EndedBy(const port::ReadOutcome& read, LineCheckResult& result);

// With stopOnError: whether the receiving driver has counted a line error
// since the check began. Polled with the progress, so that a check ends at
// an overrun or a framing error too, not only at a wrong character.
bool DriverCountedAnError(const LineCheckSettings& settings, port::PortHandle& port,
                          LineCheckResult& result);

// A receiver's pause under flow control: reads nothing for `pause`, or
// until a stop is asked for.
void PauseReading(Clock::duration pause, const std::atomic<bool>& stop);

// The rate measured, against the rate expected: judged unless a driver set
// another rate already, and only with enough measured.
void SetMeasuredRate(const LineCheckSettings& settings, const RateMeter& meter,
                     LineCheckResult& result, std::optional<double> caughtUp = std::nullopt);

// Which ports are behind a server, and, when the receiving one is, what
// the network's delays may do to the rate measured there: a read's time
// may be late by up to about a round trip, at either end of a slice.
void NoteServers(const port::RateFacts& factsA, const port::RateFacts* factsB,
                 const port::RateFacts& receiverFacts, LineCheckResult& result);

// A line error as the receiving driver counts them (modem line changes are
// no error).
bool LineErrorsIn(const port::ReceiveCounters& during);

// What the counters rose by between two reads; a counter the driver reset
// meanwhile rose by nothing.
port::ReceiveCounters Rise(const port::ReceiveCounters& before, const port::ReceiveCounters& after);

// The code word's register rate as the check's figures take it.
std::optional<double> RegisterRateValue(std::uint32_t value);

// One end of a line whose other end runs elsewhere, on port A alone, open
// already; the caller closes it.
LineCheckResult RunOneEndOn(port::PortHandle& port, const port::PortEnvironment& environment,
                            const LineCheckSettings& settings, const std::atomic<bool>& stop,
                            LineCheckObserver& observer);

}  // namespace ravok::linecheck::detail
