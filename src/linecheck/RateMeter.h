#pragma once

// The line rate from the arrival times of what a receiver reads. Each read
// takes everything that has arrived and is timed when it returns, so the
// characters of the reads after the first arrived between the first read and
// the last: characters × bits per frame over that time. A busy machine can
// hold up the sender long enough for the line to fall idle, which would pull
// that figure down: so the time is cut into slices of at least kSlice (from
// read to read), and with three slices or more the rate is their median: a
// slice that caught the line idle, or a pause of the receiver (whose next
// read then brings more), moves it little.
//
// No clock of its own: the caller says when each read returned, so that the
// meter can be fed from a port or from a table of made-up arrival times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ravok::linecheck {

class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kSlice{250};
    // A long check keeps at most this many slices: neighbours are joined,
    // so that the slices grow with the check and memory stays bounded.
    static constexpr std::size_t kMostSlices = 4096;

    explicit RateMeter(unsigned bitsPerFrame) : bitsPerFrame_(bitsPerFrame) {}

    // A read that returned `count` characters at `when`; times never go
    // back. The first read only starts the clock: its characters arrived
    // before it, at a time unknown.
    void Arrived(std::size_t count, Clock::time_point when);

    // Enough slices for a median: a figure that can be judged.
    bool Judgeable() const { return slices_.size() >= 3; }

    // Bits per second; nothing before a hundredth of a second with data.
    std::optional<double> Rate() const;

    // Slices kept (at most kMostSlices).
    std::size_t Slices() const { return slices_.size(); }

  private:
    struct Slice {
        std::uint64_t chars;
        double seconds;
    };

    void MergeNeighbours();

    unsigned bitsPerFrame_;
    std::optional<Clock::time_point> first_;
    Clock::time_point last_;
    std::uint64_t counted_ = 0;
    Clock::time_point sliceStart_;
    std::uint64_t sliceChars_ = 0;
    std::vector<Slice> slices_;
};

}  // namespace ravok::linecheck
