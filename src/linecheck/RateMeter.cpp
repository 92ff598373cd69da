/*
 * Turns the times and sizes of reads into a line rate, its uncertainty, and a judgement of whether
 * the line kept one pace. Arrived is the way in: it adds each read after the first to a running
 * total, to the list of reads and to the open slice, and halves either list when it fills. The
 * queries change nothing and work out their figures afresh from that state, so they can be asked
 * at any point. They rest on the slices once there are three, and before that on the whole span
 * and its quarters.
 */
#include "RateMeter.h"

#include <algorithm>
#include <cmath>

namespace ravok::linecheck {

namespace {

double SecondsOf(RateMeter::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Needs at least one value. With an even count, nth_element leaves the lower half in front of the
// upper middle value, so the largest of that half is the other middle: 4, 1, 3, 2 gives (3 + 2) /
// 2 = 2.5.
double MedianOf(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

}  // namespace

void RateMeter::Arrived(std::size_t count, Clock::time_point when) {
    if (!first_) {
        if (count == 0) return;  // nothing has come yet
        first_ = when;
        sliceStart_ = when;
        last_ = when;
        lastRead_ = {0, 0, count};
        lastAny_ = when;
        return;
    }
    // Counted from the last read of either kind, so an empty read shortens the wait of the next
    // one with data.
    const double waited = SecondsOf(when - lastAny_);
    lastAny_ = when;
    if (count == 0) return;
    counted_ += count;
    last_ = when;
    lastRead_ = {SecondsOf(when - *first_), waited, count};
    reads_.push_back(lastRead_);
    if (reads_.size() >= kMostReads) {
        std::vector<Read> merged;
        merged.reserve(reads_.size() / 2 + 1);
        for (std::size_t i = 0; i + 1 < reads_.size(); i += 2) {
            // The pair becomes one read that ended when the later one did; waits and characters
            // add up, so the totals stay the same.
            merged.push_back({reads_[i + 1].at, reads_[i].waited + reads_[i + 1].waited,
                              reads_[i].chars + reads_[i + 1].chars});
        }
        if (reads_.size() % 2 == 1) merged.push_back(reads_.back());
        reads_ = std::move(merged);
    }
    sliceChars_ += count;
    // A slice closes only on a read with data and includes that read: reads at 100, 200 and 300 ms
    // make one slice of 0.3 s. Characters of the open slice count in the whole figure but not yet
    // in the median.
    if (when - sliceStart_ >= kSlice) {
        slices_.push_back({sliceChars_, SecondsOf(when - sliceStart_)});
        sliceStart_ = when;
        sliceChars_ = 0;
        if (slices_.size() >= kMostSlices) MergeNeighbours();
    }
}

double RateMeter::SliceRate(const Slice& slice) const {
    return static_cast<double>(slice.chars) * bitsPerFrame_ / slice.seconds;
}

std::optional<double> RateMeter::Median() const {
    if (slices_.size() < 3) return std::nullopt;
    std::vector<double> rates;
    rates.reserve(slices_.size());
    for (const Slice& slice : slices_) rates.push_back(SliceRate(slice));
    return MedianOf(std::move(rates));
}

std::optional<double> RateMeter::Whole() const {
    if (!first_ || counted_ == 0) return std::nullopt;
    const double span = Span();
    if (span < 0.01) return std::nullopt;
    return static_cast<double>(counted_) * bitsPerFrame_ / span;
}

double RateMeter::Span() const { return first_ ? SecondsOf(last_ - *first_) : 0; }

std::optional<double> RateMeter::Rate() const {
    if (const std::optional<double> median = Median()) return median;
    return Whole();
}

// Ten milliseconds waited for 5 characters of 1 ms each gives 10 - 4 = 6 ms. The upper limit is
// raised to kFinestSeconds for very short waits, since clamp needs its limits in order.
double RateMeter::Latency(const Read& read, double charSeconds) {
    // All of the read's characters came after the read before; on a paced
    // line they took their line time, the last coming that much after the
    // first.
    const double latest = read.waited - (static_cast<double>(read.chars) - 1) * charSeconds;
    return std::clamp(latest, kFinestSeconds, std::max(read.waited, kFinestSeconds));
}

double RateMeter::Granularity(double charSeconds) const {
    std::vector<double> latencies;
    latencies.reserve(reads_.size());
    for (const Read& read : reads_) latencies.push_back(Latency(read, charSeconds));
    const double typical = latencies.empty() ? kFinestSeconds : MedianOf(std::move(latencies));
    // The last read marks the end of the span, so a coarser one there outweighs the typical read.
    return std::max(typical, Latency(lastRead_, charSeconds));
}

std::optional<double> RateMeter::Uncertainty() const {
    const std::optional<double> rate = Rate();
    if (!rate || *rate <= 0) return std::nullopt;
    const double granularity = Granularity(bitsPerFrame_ / *rate);
    const double span = Span();
    if (span <= 0) return std::nullopt;
    const std::optional<double> median = Median();
    // With 2 ms granularity over 1 s this is 0.004, or 0.4 %.
    if (!median) return 2 * granularity / span;
    // The median is as precise as a slice, whose own ends count.
    std::vector<double> lengths;
    for (const Slice& slice : slices_) lengths.push_back(slice.seconds);
    const double slice = 2 * granularity / MedianOf(std::move(lengths));
    // Where every slice kept one pace, the whole span measured it too, as
    // precisely as its ends, and the median lies within what the two differ.
    const std::optional<double> whole = Whole();
    if (!Steady() || !whole) return slice;
    return std::min(slice, 2 * granularity / span + std::fabs(*whole - *median) / *median);
}

std::optional<double> RateMeter::SecondsFor(double share) const {
    const std::optional<double> rate = Rate();
    if (!rate || *rate <= 0 || share <= 0) return std::nullopt;
    // 2 g / T = share
    return 2 * Granularity(bitsPerFrame_ / *rate) / share;
}

// Needs at least one slice; both callers ask only with three or more. Of 8 sorted rates the middle
// half compares the sixth with the third; with 3, nothing is skipped.
double RateMeter::SliceSpread(bool middleHalf) const {
    std::vector<double> rates;
    for (const Slice& slice : slices_) rates.push_back(SliceRate(slice));
    std::sort(rates.begin(), rates.end());
    const std::size_t k = rates.size();
    const double middle = MedianOf(rates);
    if (middle <= 0) return 1e9;
    // The middle half leaves out the quarter of slices at either end, which
    // may have caught a hiccup of the machine.
    const std::size_t skip = middleHalf ? k / 4 : 0;
    return (rates[k - 1 - skip] - rates[skip]) / middle;
}

bool RateMeter::QuartersSteady() const {
    const double span = Span();
    if (span <= 0 || reads_.size() < 8) return false;
    double quarters[4] = {0, 0, 0, 0};
    for (const Read& read : reads_) {
        // The last read lies at the span's very end, where the division gives 4, hence the cap at
        // 3.
        const auto q = std::min<std::size_t>(3, static_cast<std::size_t>(read.at / span * 4));
        quarters[q] += static_cast<double>(read.chars);
    }
    const double mean = static_cast<double>(counted_) / 4;
    return std::all_of(std::begin(quarters), std::end(quarters), [&](double q) {
        return std::fabs(q - mean) <= kSteadySpread * mean;
    });
}

bool RateMeter::Steady() const {
    return slices_.size() >= 3 ? SliceSpread(false) <= kSteadySpread : QuartersSteady();
}

bool RateMeter::Bursts() const {
    return slices_.size() >= 3 ? SliceSpread(true) > kSteadySpread : !QuartersSteady();
}

// Sums characters and seconds rather than averaging rates, so a longer slice keeps its weight.
void RateMeter::MergeNeighbours() {
    std::vector<Slice> merged;
    merged.reserve(slices_.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < slices_.size(); i += 2) {
        merged.push_back(
            {slices_[i].chars + slices_[i + 1].chars, slices_[i].seconds + slices_[i + 1].seconds});
    }
    if (slices_.size() % 2 == 1) merged.push_back(slices_.back());
    slices_ = std::move(merged);
}

}  // namespace ravok::linecheck
