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
// The figure is as precise as the arrival times: the characters of a read
// arrived after the read before it returned, and on a paced line the last of
// them arrived no earlier than the read's wait less the line time of the
// others. That bound, over the reads (the receive timing granularity), at
// both ends of what was measured gives the figure's own uncertainty: a
// slice's ends for the median, or, where every slice kept one pace, the
// whole span's and what the median and the whole span differ by, which
// shrinks as the check grows longer.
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
    // Reads kept for the timing granularity and, for a short check, for
    // telling a steady line from bursts; past this, neighbours are joined.
    static constexpr std::size_t kMostReads = 4096;
    // How precisely a read is timed at best: the system's wake-up after the
    // data came.
    static constexpr double kFinestSeconds = 0.001;
    // Slices (or, for a short check, quarters of it) that differ by more
    // than this from their middle are no steady line.
    static constexpr double kSteadySpread = 0.25;

    explicit RateMeter(unsigned bitsPerFrame) : bitsPerFrame_(bitsPerFrame) {}

    // A read that returned `count` characters at `when`; times never go
    // back. The first read with data only starts the clock: its characters
    // arrived before it, at a time unknown. A read that brought nothing
    // tells that what the next one brings came after it.
    void Arrived(std::size_t count, Clock::time_point when);

    // Enough slices for a median.
    bool Judgeable() const { return slices_.size() >= 3; }

    // Bits per second; nothing before a hundredth of a second with data. The
    // slices' median, with three of them; before, the whole span's figure.
    std::optional<double> Rate() const;

    // The figure's own uncertainty, as a share of it (0.01 for 1 %): the
    // granularity at both ends of what it was measured over.
    std::optional<double> Uncertainty() const;

    // How long a check would have to be for the figure's uncertainty to come
    // down to `share`, at the granularity seen.
    std::optional<double> SecondsFor(double share) const;

    // The arrivals kept one pace: the slices agree (or, with fewer than
    // three, the quarters of the span).
    bool Steady() const;
    // The arrivals came in bursts: even the middle half of the slices (with
    // fewer than three, the quarters) disagree. A paced line that a busy
    // machine held up now and then does not.
    bool Bursts() const;

    // Slices kept (at most kMostSlices).
    std::size_t Slices() const { return slices_.size(); }

    // The time measured over: the first read to the last.
    double Span() const;

  private:
    struct Slice {
        std::uint64_t chars;
        double seconds;
    };
    struct Read {
        double at;       // seconds since the first read
        double waited;   // since the read before
        std::uint64_t chars;
    };

    void MergeNeighbours();
    double SliceRate(const Slice& slice) const;
    std::optional<double> Median() const;
    std::optional<double> Whole() const;
    // The latest the last character of a read can have arrived before it
    // was timed, on a line of `charSeconds` a character.
    static double Latency(const Read& read, double charSeconds);
    double Granularity(double charSeconds) const;
    double SliceSpread(bool middleHalf) const;
    bool QuartersSteady() const;

    unsigned bitsPerFrame_;
    std::optional<Clock::time_point> first_;
    Clock::time_point last_;     // the last read with data
    Clock::time_point lastAny_;  // the last read
    std::uint64_t counted_ = 0;
    Clock::time_point sliceStart_;
    std::uint64_t sliceChars_ = 0;
    std::vector<Slice> slices_;
    std::vector<Read> reads_;  // after the first
    Read lastRead_{};
};

}  // namespace ravok::linecheck
