#include "OutputDrain.h"

#include <algorithm>
#include <cmath>

namespace ravok::linecheck {

void OutputDrain::Sample(std::uint64_t handed, std::optional<std::size_t> queued,
                         Clock::time_point when) {
    if (!queued) {
        untold_ = true;
        return;
    }
    if (!first_) first_ = when;
    const double at = std::chrono::duration<double>(when - *first_).count();
    const double drained =
        static_cast<double>(handed) - static_cast<double>(std::min<std::uint64_t>(*queued, handed));
    samples_.push_back({at, drained, *queued > 0});
    if (samples_.size() >= kMostSamples) {
        std::vector<Point> kept;
        kept.reserve(samples_.size() / 2 + 1);
        for (std::size_t i = 0; i < samples_.size(); i += 2) kept.push_back(samples_[i]);
        if (samples_.size() % 2 == 0) kept.push_back(samples_.back());
        samples_ = std::move(kept);
    }
}

std::optional<OutputDrain::Figure> OutputDrain::Measure() const {
    // The stretch from the first sample with the queue busy to the last
    // one whose queue was busy before and after: the line never idled in it.
    std::size_t from = samples_.size();
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        if (samples_[i].busy) {
            from = i;
            break;
        }
    }
    std::size_t to = from;
    for (std::size_t i = from + 1; i < samples_.size() && samples_[i - 1].busy; ++i) to = i;
    if (from >= samples_.size() || to <= from + 1) return std::nullopt;
    const Point& a = samples_[from];
    const Point& b = samples_[to];
    const double seconds = b.at - a.at;
    const double chars = b.drained - a.drained;
    if (seconds < 0.01 || chars <= 0) return std::nullopt;
    Figure figure;
    figure.seconds = seconds;
    figure.charsPerSecond = chars / seconds;
    double off = 0;
    for (std::size_t i = from; i <= to; ++i) {
        const double line = a.drained + figure.charsPerSecond * (samples_[i].at - a.at);
        off = std::max(off, std::fabs(samples_[i].drained - line));
    }
    const double granularity = std::max(off, kLeastGranularity);
    // The count at either end, and the times: taken right after a write
    // returned, to within a millisecond.
    constexpr double kTimed = 0.001;
    figure.uncertainty = 2 * granularity / chars + 2 * kTimed / seconds;
    // Steps of more than a quarter of what drained in all: no pace.
    figure.bursts = off > chars / 4;
    return figure;
}

}  // namespace ravok::linecheck
