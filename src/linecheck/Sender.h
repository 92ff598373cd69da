#pragma once

// Port A's side of a line check: a thread of its own that sends the pattern
// for the time or the character count planned, keeping the characters in
// flight (sent, not yet placed by the receiver) within a window, so that the
// line stays busy and a stop or a close never waits on a long queue.
//
// The receiver tells it how far it has come (Placed) and may widen the
// window for a line measured far faster than asked (Widen); the sender
// tells what it sent, what it handed to a write (Offered), whether it is
// done and, when a write failed, how.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "OutputDrain.h"
#include "Pattern.h"
#include "port/SerialPort.h"

namespace ravok::linecheck {

struct SendPlan {
    // How long to send, or how many characters; with both, whichever ends
    // first; with neither, until told to quit.
    std::optional<double> seconds;
    std::optional<std::uint64_t> chars;
};

// A write that ended sending early.
struct SendFailure {
    bool stalled = false;  // port A took no data until its write deadline
    port::WriteOutcome write;
};

class Sender {
  public:
    // Characters in flight at least and, for a line that runs at the asked
    // rate, at most (below a UART's 4 KB output buffer).
    static constexpr std::size_t kMinInFlight = 16;
    static constexpr std::size_t kMaxInFlight = 4000;
    // Characters per write: a write that finds no room waits its deadline
    // of 1 s plus 1 ms a character, so a stalled line holds the sender at
    // most about 2 s; on a line measured faster than asked (no real UART),
    // 5 s.
    static constexpr std::size_t kMaxChunk = 1024;
    static constexpr std::size_t kMaxChunkMeasured = 4096;

    // `inFlight` characters in flight at most, to begin with.
    Sender(port::PortHandle& port, const PatternSequence& pattern, SendPlan plan,
           std::size_t inFlight);
    // Joins the thread on every way out.
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void Start();
    // Tells the thread to quit and waits for it.
    void Join();

    // The receiver's position: every character before it is placed.
    void Placed(std::uint64_t position);
    // More characters in flight, `chunkMost` at most a write.
    void Widen(std::size_t inFlight, std::size_t chunkMost);
    std::size_t InFlightLimit() const { return inFlight_.load(); }
    // Adds up how long port A held the sender beyond what its characters
    // take at `charsPerSecond` (the line's pace, asked or measured): the
    // time flow control held it back. Called again as the pace is measured.
    void MeasureHolds(double charsPerSecond);
    double HeldSeconds() const;
    // After each write, how far port A's driver has drained its output
    // queue (OutputDrain): a sender on its own measures its rate so. Before
    // Start.
    void SampleQueue() { sampleQueue_ = true; }
    // The samples so far; the caller may add its own once the thread is done.
    OutputDrain Drain() const;
    void AddSample(std::optional<std::size_t> queued);

    std::uint64_t Sent() const { return sent_.load(); }
    // Characters handed to a write, at least as many as went out: nothing
    // at or after this position can have arrived.
    std::uint64_t Offered() const { return offered_.load(); }
    bool Done() const { return done_.load(); }
    // Why sending ended early; nothing while it goes on or when it ended as
    // planned (or for a stop request).
    std::optional<SendFailure> Failure() const;

  private:
    using Clock = std::chrono::steady_clock;

    void Run();
    // Wakes the thread if it waits. It sets `wanted_` and `waiting_` before it
    // looks at what it waits for, and the receiver stores what changed before
    // it looks at `waiting_`: one of the two always sees the other.
    void Wake();

    port::PortHandle& port_;
    const PatternSequence& pattern_;
    SendPlan plan_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> offered_{0};
    std::atomic<std::uint64_t> placed_{0};
    std::atomic<std::size_t> inFlight_;  // sent, not yet placed, at most
    std::atomic<std::size_t> chunk_;     // characters per write, at most
    std::atomic<bool> waiting_{false};   // the thread waits for room
    std::atomic<std::uint64_t> wanted_{0};  // for this much of it
    std::atomic<bool> quit_{false};      // stop sending
    std::atomic<bool> done_{false};      // the thread has finished
    std::atomic<double> pace_{0};        // characters a second; 0: holds not measured
    std::atomic<std::int64_t> heldNs_{0};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<SendFailure> failure_;  // under mutex_
    bool sampleQueue_ = false;
    OutputDrain drain_;  // under mutex_
    std::thread thread_;
};

}  // namespace ravok::linecheck
