#pragma once

// A serial line between two pseudo-terminals, for line-check tests and
// benchmarks: a thread takes what port A sends from A's master side and
// hands it to port B's master side (or back to A's own, a loopback plug),
// at the pace of a real line if asked, with faults put in on the way.
//
// Characters are counted from 0 in the order port A sent them; every fault
// names the character it hits. Paced, each character takes its frame time
// (bits per frame / rate); the line takes only a few characters ahead from
// port A, as a UART's shift register and FIFO would, so that port A's
// output queue backs up when the line is slow or stalled.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/PseudoTerminal.h"

namespace ravok::testing {

struct LinePace {
    double rate = 0;  // bits per second; 0 hands characters on as fast as they come
    unsigned bitsPerFrame = 10;
    unsigned dataBits = 8;  // the line carries no bit above them
};

struct LineFaults {
    std::map<std::uint64_t, std::uint8_t> flips{};  // character -> bits flipped
    std::set<std::uint64_t> drops{};                // characters that never arrive
    // Characters put on the line before the given one.
    std::map<std::uint64_t, std::vector<std::uint8_t>> inserts{};
    // Characters that arrive twice in a row.
    std::set<std::uint64_t> duplicates{};
    // Characters that arrive after the one that follows them.
    std::set<std::uint64_t> swaps{};
    // Before the given character, the line sends again the given number of
    // characters that went just before it (a ring buffer that laps).
    std::map<std::uint64_t, std::uint64_t> replays{};
    // Every n-th character (n, 2n, ... counting from 1) is dropped, or has
    // the given bits flipped; 0 for none.
    std::uint64_t dropEvery = 0;
    std::uint64_t flipEvery = 0;
    std::uint8_t flipEveryBits = 0x01;
    // The line stops before this character for this long.
    std::optional<std::uint64_t> stallAt{};
    std::chrono::milliseconds stallFor{0};
    // The device goes away before this character: port B's (the receiver),
    // or port A's with `vanishSender`.
    std::optional<std::uint64_t> vanishAt{};
    bool vanishSender = false;
    // The line runs this many millionths fast (positive) or slow.
    double ppm = 0;
    // Every character from this one on arrives with all its bits inverted.
    std::optional<std::uint64_t> garbleFrom{};
};

class LineSimulator {
  public:
    // `from` and `to` may be the same pseudo-terminal: a loopback plug.
    LineSimulator(PseudoTerminal& from, PseudoTerminal& to, LinePace pace, LineFaults faults = {})
        : from_(from), to_(to), pace_(pace), faults_(std::move(faults)) {
        mask_ = static_cast<std::uint8_t>((1u << std::min(pace_.dataBits, 8u)) - 1);
        if (pace_.rate > 0) {
            const double rate = pace_.rate * (1 + faults_.ppm / 1e6);
            charTime_ = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(pace_.bitsPerFrame / rate));
            // About 20 ms of characters, at least 16: more than the line
            // sends between two wake-ups of this thread on a busy machine,
            // so that it seldom runs dry while port A has more, yet little
            // against port A's own output queue.
            const double perSecond = rate / pace_.bitsPerFrame;
            ahead_ = std::max<std::size_t>(16, static_cast<std::size_t>(perSecond / 50));
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~LineSimulator() { Stop(); }
    LineSimulator(const LineSimulator&) = delete;
    LineSimulator& operator=(const LineSimulator&) = delete;

    void Stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }

    // Characters taken from port A so far.
    std::uint64_t Taken() const { return taken_.load(); }
    bool Vanished() const { return vanished_.load(); }
    // Port A had nothing to send for a while after the first character, so
    // the line paused: on a machine too busy to run the sender in time, the
    // line's average rate is below its pace.
    bool RanDry() const { return ranDry_.load(); }

  private:
    using Clock = std::chrono::steady_clock;

    void Run() {
        std::vector<std::uint8_t> chunk(65536);
        std::deque<std::uint8_t> queue;     // taken from A, not yet on the line
        std::vector<std::uint8_t> out;      // on the line, not yet taken by B
        std::vector<std::uint8_t> history;  // what port A sent, for replays
        std::uint8_t held = 0;              // a swapped character, sent after the next
        bool holding = false;
        std::uint64_t longestReplay = 0;
        for (const auto& [at, count] : faults_.replays)
            longestReplay = std::max(longestReplay, count);
        Clock::time_point lineFree = Clock::now();
        Clock::time_point stallUntil{};  // while stalling
        bool stalling = false;
        bool stalled = false;
        bool lineIdle = true;  // port A had nothing to send when last asked
        const bool paced = pace_.rate > 0;
        const std::size_t ahead = paced ? ahead_ : chunk.size();
        while (running_.load()) {
            const Clock::time_point now = Clock::now();
            if (stalling) {
                if (now < stallUntil) {
                    std::this_thread::sleep_for(
                        std::min<Clock::duration>(stallUntil - now, std::chrono::milliseconds(5)));
                    continue;
                }
                lineFree = std::max(lineFree, stallUntil);
                stalling = false;
            }
            bool idleInput = false;
            if (queue.size() < ahead && out.size() < chunk.size()) {
                const ssize_t n = ::read(from_.MasterFd(), chunk.data(), ahead - queue.size());
                if (n > 0) {
                    // A line that went idle starts again now; one that ran
                    // dry only because this thread woke late keeps its
                    // schedule and catches up.
                    if (queue.empty() && lineIdle && lineFree < now) {
                        if (taken_.load() > 0) ranDry_.store(true);
                        lineFree = now;
                    }
                    lineIdle = false;
                    queue.insert(queue.end(), chunk.begin(), chunk.begin() + n);
                } else {
                    // EAGAIN: nothing sent; EIO: nobody holds port A open.
                    idleInput = true;
                    if (queue.empty()) lineIdle = true;
                }
            }
            while (!queue.empty() && out.size() < chunk.size() &&
                   (!paced || lineFree + charTime_ <= now)) {
                const std::uint64_t index = taken_.load();
                if (faults_.stallAt == index && !stalled) {
                    stalled = true;
                    stalling = true;
                    stallUntil = now + faults_.stallFor;
                    break;
                }
                if (faults_.vanishAt == index) {
                    Flush(out);
                    (faults_.vanishSender ? from_ : to_).CloseMaster();
                    vanished_.store(true);
                    return;
                }
                const std::uint8_t c = queue.front();
                queue.pop_front();
                taken_.store(index + 1);
                if (paced) lineFree += charTime_;
                if (const auto insert = faults_.inserts.find(index);
                    insert != faults_.inserts.end()) {
                    for (std::uint8_t extra : insert->second) out.push_back(extra & mask_);
                }
                if (const auto replay = faults_.replays.find(index);
                    replay != faults_.replays.end()) {
                    const auto count = static_cast<std::size_t>(
                        std::min<std::uint64_t>(replay->second, history.size()));
                    for (std::size_t k = history.size() - count; k < history.size(); ++k) {
                        out.push_back(history[k] & mask_);
                    }
                }
                if (longestReplay > 0) {
                    history.push_back(c);
                    if (history.size() > 2 * longestReplay) {
                        history.erase(history.begin(),
                                      history.end() - static_cast<std::ptrdiff_t>(longestReplay));
                    }
                }
                const std::uint64_t nth = index + 1;
                const bool dropped = faults_.drops.count(index) ||
                                     (faults_.dropEvery && nth % faults_.dropEvery == 0);
                if (dropped) continue;
                std::uint8_t sent = c;
                if (const auto flip = faults_.flips.find(index); flip != faults_.flips.end()) {
                    sent ^= flip->second;
                }
                if (faults_.flipEvery && nth % faults_.flipEvery == 0)
                    sent ^= faults_.flipEveryBits;
                if (faults_.garbleFrom && index >= *faults_.garbleFrom) sent = ~sent;
                sent &= mask_;
                if (faults_.swaps.count(index)) {
                    held = sent;
                    holding = true;
                    continue;
                }
                out.push_back(sent);
                if (faults_.duplicates.count(index)) out.push_back(sent);
                if (holding) {
                    out.push_back(held);
                    holding = false;
                }
            }
            Flush(out);
            // Wait for the next character's time, for input, or for room at B.
            if (paced && !queue.empty()) {
                const auto due = lineFree + charTime_;
                const auto wait =
                    std::max<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(1));
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(wait, std::chrono::milliseconds(5)));
                continue;
            }
            if (!out.empty()) {
                pollfd room{to_.MasterFd(), POLLOUT, 0};
                ::poll(&room, 1, 5);
                continue;
            }
            if (!idleInput) continue;
            pollfd input{from_.MasterFd(), POLLIN, 0};
            if (::poll(&input, 1, 5) > 0 && !(input.revents & POLLIN)) {
                // Nobody holds port A open (POLLHUP): poll would not wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    void Flush(std::vector<std::uint8_t>& out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(to_.MasterFd(), out.data() + done, out.size() - done);
            if (n <= 0) break;  // port B's input is full: it stays on the line
            done += static_cast<std::size_t>(n);
        }
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
    }

    PseudoTerminal& from_;
    PseudoTerminal& to_;
    LinePace pace_;
    LineFaults faults_;
    std::uint8_t mask_ = 0xFF;
    Clock::duration charTime_{};
    std::size_t ahead_ = 16;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> vanished_{false};
    std::atomic<bool> ranDry_{false};
    std::thread thread_;
};

}  // namespace ravok::testing
