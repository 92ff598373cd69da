#include "Sender.h"

#include <algorithm>
#include <vector>

namespace ravok::linecheck {

namespace {

using namespace std::chrono_literals;

// With the window full and nothing written for this long, the sender
// writes one character to see whether port A is still there.
constexpr auto kProbeEvery = 250ms;

// A write may wait this much longer than its characters' line time before
// the rest counts as held: the port front retries a full output every 10 ms.
constexpr double kHoldSlackMs = 20;

std::size_t ChunkFor(std::size_t inFlight, std::size_t most) {
    return std::clamp<std::size_t>(inFlight / 4, Sender::kMinInFlight / 2, most);
}

}  // namespace

Sender::Sender(port::PortHandle& port, const PatternSequence& pattern, SendPlan plan,
               std::size_t inFlight)
    : port_(port),
      pattern_(pattern),
      plan_(plan),
      inFlight_(inFlight),
      chunk_(ChunkFor(inFlight, kMaxChunk)) {}

Sender::~Sender() { Join(); }

void Sender::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Sender::Join() {
    if (!thread_.joinable()) return;
    quit_.store(true);
    Wake();
    thread_.join();
}

void Sender::Placed(std::uint64_t position) {
    placed_.store(position);
    if (!waiting_.load()) return;
    // Woken only once there is room for the write it waits to make: a
    // receiver that places a few hundred characters at a time would
    // otherwise wake it for each, to write a few hundred.
    const std::uint64_t sent = sent_.load();
    const std::uint64_t inFlight = sent - std::min(sent, position);
    if (inFlight + wanted_.load() <= inFlight_.load()) Wake();
}

void Sender::Widen(std::size_t inFlight, std::size_t chunkMost) {
    inFlight_.store(inFlight);
    chunk_.store(ChunkFor(inFlight, chunkMost));
}

void Sender::MeasureHolds(double charsPerSecond) { pace_.store(charsPerSecond); }

double Sender::HeldSeconds() const { return static_cast<double>(heldNs_.load()) / 1e9; }

std::optional<SendFailure> Sender::Failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

OutputDrain Sender::Drain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drain_;
}

void Sender::AddSample(std::optional<std::size_t> queued) {
    std::lock_guard<std::mutex> lock(mutex_);
    drain_.Sample(sent_.load(), queued, Clock::now());
}

void Sender::Wake() {
    if (!waiting_.load()) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
}

void Sender::Run() {
    std::vector<std::uint8_t> buffer(kMaxChunkMeasured);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = plan_.seconds
                                      ? start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*plan_.seconds))
                                      : Clock::time_point::max();
    Clock::time_point lastWrite = start;
    for (;;) {
        if (quit_.load()) break;
        const std::uint64_t sent = sent_.load();
        if (plan_.chars && sent >= *plan_.chars) break;
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        // Placed by the receiver can run ahead of sent after a slip that
        // was taken for characters lost.
        const auto inFlight = [this, sent] { return sent - std::min(sent, placed_.load()); };
        // A write carries a whole chunk, or all that is left to send: on a
        // line that moves, the sender waits until the window has room for
        // that much, so that it writes (and wakes) once a chunk.
        std::uint64_t wanted = chunk_.load();
        if (plan_.chars) wanted = std::min<std::uint64_t>(wanted, *plan_.chars - sent);
        const auto room = [this, &inFlight] {
            const std::uint64_t limit = inFlight_.load();
            return limit - std::min(limit, inFlight());
        };
        std::uint64_t count = 1;
        if (room() >= wanted) {
            count = std::min<std::uint64_t>(room(), chunk_.load());
        } else if (now - lastWrite < kProbeEvery) {
            std::unique_lock<std::mutex> lock(mutex_);
            wanted_.store(wanted);
            waiting_.store(true);
            wake_.wait_until(lock, std::min({end, now + 20ms, lastWrite + kProbeEvery}),
                             [&] { return quit_.load() || room() >= wanted; });
            waiting_.store(false);
            continue;
        } else if (room() > 0) {
            count = room();  // a line that crawls: what room there is
        }
        // Otherwise the line has not moved for a while: one character more
        // than the window allows tells whether port A is still there (a
        // pulled adapter fails the write) without disturbing the pattern.
        if (plan_.chars) count = std::min<std::uint64_t>(count, *plan_.chars - sent);
        pattern_.Fill(sent, buffer.data(), count);
        std::size_t written = 0;
        offered_.store(sent + count);
        const port::WriteOutcome outcome = port::WriteAll(port_, buffer.data(), count, written);
        sent_.fetch_add(written);
        offered_.store(sent + written);
        lastWrite = Clock::now();
        if (sampleQueue_) {
            // Right after the write: everything handed over is counted.
            const std::optional<std::size_t> queued = port::QueuedOutput(port_);
            std::lock_guard<std::mutex> lock(mutex_);
            drain_.Sample(sent + written, queued, Clock::now());
        }
        if (const double pace = pace_.load(); pace > 0 && outcome.noRoomMs > 0) {
            // A full output waits for the line to send what is ahead of
            // it: only the wait beyond that is the line holding it back.
            const double lineMs = static_cast<double>(written) / pace * 1000;
            const double heldMs = outcome.noRoomMs - lineMs - kHoldSlackMs;
            if (heldMs > 0) heldNs_.fetch_add(static_cast<std::int64_t>(heldMs * 1e6));
        }
        if (outcome.Ok()) continue;
        // Asked to stop (a signal): the receiver sees the same request.
        if (outcome.error == port::WriteError::Stopped) break;
        // A slow line that took part of it is still a line that moves.
        if (outcome.error == port::WriteError::TimedOut && written > 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = SendFailure{outcome.error == port::WriteError::TimedOut, outcome};
        break;
    }
    done_.store(true);
}

}  // namespace ravok::linecheck
