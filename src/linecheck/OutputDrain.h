#pragma once

// How fast a sender's driver drains its output queue while the sender keeps
// it fed: the rate the line takes characters at, seen from the sending end
// alone. Each sample says how many characters had been handed to the driver
// and how many it still counted as queued (TIOCOUTQ) at a time; the
// difference left the queue. The slope over the samples taken while the
// queue was not empty (the line busy all the while) is the rate.
//
// The queue's count is coarse where a driver counts whole buffers (a USB
// adapter's transfers) or the UART's FIFO holds some of what left it: the
// largest distance of a sample from the straight line, and at least a FIFO's
// worth, is how far a count may be off, and gives the figure's uncertainty
// with the time measured over. No clock of its own, no port: fed from the
// sender or from a table.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ravok::linecheck {

class OutputDrain {
  public:
    using Clock = std::chrono::steady_clock;

    // A count is off by at least this many characters: a UART's FIFO.
    static constexpr double kLeastGranularity = 16;
    // Samples kept; past this, every other one is dropped.
    static constexpr std::size_t kMostSamples = 4096;

    // `handed` characters handed to the driver so far, `queued` of them
    // counted as not yet sent (none: the driver does not tell), at `when`.
    void Sample(std::uint64_t handed, std::optional<std::size_t> queued, Clock::time_point when);

    struct Figure {
        double charsPerSecond = 0;
        double uncertainty = 0;  // as a share of it
        bool bursts = false;     // the queue drained in steps, not at a pace
        double seconds = 0;      // measured over
        // How long a check would need for its uncertainty to come down to
        // a share, at this granularity: (seconds x uncertainty) / share.
        double SecondsFor(double share) const { return seconds * uncertainty / share; }
    };
    // Nothing where the driver never told its queue, or too little was
    // measured while the line was busy.
    std::optional<Figure> Measure() const;
    // The driver never told its queue.
    bool Untold() const { return untold_ && samples_.empty(); }

  private:
    struct Point {
        double at;              // seconds from the first sample
        double drained;         // characters that had left the queue
        bool busy;              // the queue was not empty then
    };

    std::optional<Clock::time_point> first_;
    std::vector<Point> samples_;
    bool untold_ = false;
};

}  // namespace ravok::linecheck
