#include "RateMeter.h"

#include <algorithm>

namespace ravok::linecheck {

namespace {

double SecondsOf(RateMeter::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void RateMeter::Arrived(std::size_t count, Clock::time_point when) {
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

std::optional<double> RateMeter::Rate() const {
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
