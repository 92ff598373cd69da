#include "Verifier.h"

#include <algorithm>
#include <bit>

namespace ravok::linecheck {

Verifier::Verifier(const PatternSequence& pattern, ErrorSink onError)
    : pattern_(pattern), onError_(std::move(onError)) {
    doubtful_.reserve(kMaxDoubtful);
}

void Verifier::Feed(const std::uint8_t* data, std::size_t count) {
    counts_.received += count;
    const std::uint8_t mask = pattern_.Mask();
    std::size_t i = 0;
    while (i < count) {
        if (doubtful_.empty()) {
            // In place: compare whole runs against the pattern, a period at
            // most at a time (the pattern is kept contiguous for that long).
            const std::size_t run = std::min(count - i, pattern_.Period());
            const std::uint8_t* expected = pattern_.From(next_);
            std::size_t matched = 0;
            if (mask == 0xFF) {
                matched = static_cast<std::size_t>(
                    std::mismatch(data + i, data + i + run, expected).first - (data + i));
            } else {
                while (matched < run && (data[i + matched] & mask) == expected[matched]) ++matched;
            }
            counts_.intact += matched;
            counts_.sinceLastError += matched;
            next_ += matched;
            i += matched;
            if (i == count || matched == run) continue;
        }
        Examine(static_cast<std::uint8_t>(data[i] & mask));
        ++i;
    }
}

void Verifier::Examine(std::uint8_t c) {
    if (doubtful_.empty()) {
        // Feed compared in place up to here: `c` differs from the character
        // expected at next_, and opens a doubtful stretch.
        doubtfulStart_ = next_;
        inPlaceRun_ = 0;
    }
    doubtful_.push_back(c);
    const std::uint64_t position = doubtfulStart_ + doubtful_.size() - 1;
    inPlaceRun_ = c == pattern_.At(position) ? inPlaceRun_ + 1 : 0;
    if (inPlaceRun_ >= pattern_.LockLength()) {
        SettleInPlace();
        return;
    }
    if (doubtful_.size() >= pattern_.LockLength() && TryResync()) return;
    if (doubtful_.size() >= kMaxDoubtful) SettleInPlace();
}

void Verifier::Check(std::uint8_t c, std::uint64_t position) {
    const std::uint8_t expected = pattern_.At(position);
    if (c == expected) {
        ++counts_.intact;
        ++counts_.sinceLastError;
        return;
    }
    ++counts_.corrupted;
    const auto bits = static_cast<unsigned>(std::popcount(static_cast<unsigned>(c ^ expected)));
    counts_.bitErrors += bits;
    Report({CharErrorKind::Corrupted, position, 1, expected, c, bits});
}

void Verifier::SettleInPlace() {
    for (std::size_t j = 0; j < doubtful_.size(); ++j) Check(doubtful_[j], doubtfulStart_ + j);
    next_ = doubtfulStart_ + doubtful_.size();
    doubtful_.clear();
    inPlaceRun_ = 0;
}

bool Verifier::TryResync() {
    const std::size_t lock = pattern_.LockLength();
    const std::size_t n = doubtful_.size();
    const auto found = pattern_.Locate(doubtful_.data() + (n - lock), lock);
    if (!found) return false;
    // How far the place moved, the short way round the period: a slip of
    // more than half a period cannot be told from one the other way.
    const std::uint64_t period = pattern_.Period();
    const std::uint64_t oldPlace = (doubtfulStart_ + (n - lock)) % period;
    const std::uint64_t ahead = (*found + period - oldPlace) % period;
    if (ahead == 0) return false;
    const std::int64_t shift =
        ahead <= period / 2 ? static_cast<std::int64_t>(ahead)
                            : static_cast<std::int64_t>(ahead) - static_cast<std::int64_t>(period);
    ResyncTo(shift);
    return true;
}

void Verifier::ResyncTo(std::int64_t shift) {
    const std::uint64_t start = doubtfulStart_;
    const std::size_t n = doubtful_.size();
    ++counts_.resyncs;
    if (shift > 0) {
        const auto lost = static_cast<std::uint64_t>(shift);
        counts_.lost += lost;
        Report({CharErrorKind::Lost, start, lost, 0, 0, 0});
        for (std::size_t j = 0; j < n; ++j) Check(doubtful_[j], start + lost + j);
        next_ = start + lost + n;
    } else {
        // The first characters of the stretch fit places already passed:
        // they were never sent there (or came twice).
        const std::size_t extra = std::min<std::size_t>(n, static_cast<std::size_t>(-shift));
        counts_.extra += extra;
        Report({CharErrorKind::Extra, start, extra, 0, 0, 0});
        for (std::size_t j = extra; j < n; ++j) Check(doubtful_[j], start + (j - extra));
        next_ = start + (n - extra);
    }
    doubtful_.clear();
    inPlaceRun_ = 0;
}

void Verifier::Report(const CharError& error) {
    counts_.sinceLastError = 0;
    if (onError_) onError_(error);
}

void Verifier::Finish(std::uint64_t sent, bool tailLost) {
    if (!doubtful_.empty()) {
        // Too few characters followed to decide by the rules above: take the
        // nearest slip that makes every one of them fit, if there is one;
        // otherwise they arrived corrupted.
        const std::size_t n = doubtful_.size();
        const auto fits = [&](std::int64_t shift) {
            const std::size_t skip = shift < 0 ? static_cast<std::size_t>(-shift) : 0;
            if (skip >= n) return false;
            const std::uint64_t first = doubtfulStart_ + (shift > 0 ? shift : 0);
            if (first + (n - skip) > sent) return false;
            for (std::size_t j = skip; j < n; ++j) {
                if (doubtful_[j] != pattern_.At(first + (j - skip))) return false;
            }
            return true;
        };
        bool settled = false;
        if (n < pattern_.LockLength()) {
            for (std::int64_t d = 1; d <= static_cast<std::int64_t>(kMaxDoubtful) && !settled;
                 ++d) {
                for (const std::int64_t shift : {d, -d}) {
                    if (fits(shift)) {
                        ResyncTo(shift);
                        settled = true;
                        break;
                    }
                }
            }
        }
        if (!settled) SettleInPlace();
    }
    if (tailLost && sent > next_) {
        const std::uint64_t lost = sent - next_;
        counts_.lost += lost;
        Report({CharErrorKind::Lost, next_, lost, 0, 0, 0});
        next_ = sent;
    }
}

}  // namespace ravok::linecheck
