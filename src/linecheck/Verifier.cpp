#include "Verifier.h"

#include <algorithm>
#include <bit>

namespace ravok::linecheck {

bool CountsAddUp(const VerifierCounts& c, std::uint64_t sent, std::uint64_t missing) {
    return c.intact <= sent && c.received == c.intact + c.corrupted + c.extra + c.beforePlace &&
           sent == c.intact + c.corrupted + c.lost + missing;
}

Verifier::Verifier(const PatternSequence& pattern, ErrorSink onError, std::uint8_t compareMask)
    : pattern_(pattern),
      onError_(std::move(onError)),
      mask_(compareMask != 0 ? compareMask : pattern.Mask()),
      maxDoubtful_(std::min(kMaxDoubtful, pattern.Period())) {
    doubtful_.reserve(maxDoubtful_);
}

void Verifier::Feed(const std::uint8_t* data, std::size_t count) {
    counts_.received += count;
    const std::uint64_t period = pattern_.Period();
    std::size_t i = 0;
    while (i < count && seeking_) Seek(static_cast<std::uint8_t>(data[i++] & mask_));
    while (i < count) {
        if (replay_) {
            // The line sends again what it sent before: extra characters
            // for as long as they follow the earlier ones.
            const std::size_t run = static_cast<std::size_t>(
                std::min<std::uint64_t>({count - i, period, next_ - *replay_}));
            const std::uint8_t* expected = pattern_.From(*replay_);
            std::size_t matched = 0;
            while (matched < run && (data[i + matched] & mask_) == expected[matched]) ++matched;
            counts_.extra += matched;
            replayExtra_ += matched;
            *replay_ += matched;
            i += matched;
            if (*replay_ == next_) {
                EndReplay();
                continue;
            }
            if (matched == run) continue;
            EndReplay();
            Examine(static_cast<std::uint8_t>(data[i] & mask_));
            ++i;
            continue;
        }
        if (doubtful_.empty()) {
            // In place: compare whole runs against the pattern, a period at
            // most at a time (the pattern is kept contiguous for that long),
            // and never past what was sent.
            const std::uint64_t room = bound_ > next_ ? bound_ - next_ : 0;
            const auto run =
                static_cast<std::size_t>(std::min<std::uint64_t>({count - i, period, room}));
            const std::uint8_t* expected = pattern_.From(next_);
            std::size_t matched = 0;
            if (mask_ == 0xFF) {
                matched = static_cast<std::size_t>(
                    std::mismatch(data + i, data + i + run, expected).first - (data + i));
            } else {
                while (matched < run && (data[i + matched] & mask_) == expected[matched]) {
                    ++matched;
                }
            }
            counts_.intact += matched;
            counts_.sinceLastError += matched;
            next_ += matched;
            i += matched;
            if (i == count) break;
            if (run > 0 && matched == run) continue;
            // A character past what was sent: a slip taken for a loss was a
            // replay after all.
            if (run == 0 && pending_ && FlipPending()) continue;
        }
        Examine(static_cast<std::uint8_t>(data[i] & mask_));
        ++i;
    }
}

const std::uint8_t* Verifier::PlainTail() const {
    const std::size_t lock = pattern_.LockLength();
    const std::size_t n = doubtful_.size();
    if (n < lock) return nullptr;
    const std::uint8_t* tail = doubtful_.data() + (n - lock);
    const bool plain =
        std::all_of(tail, tail + lock, [&](std::uint8_t t) { return (t & ~pattern_.Mask()) == 0; });
    return plain ? tail : nullptr;
}

void Verifier::Seek(std::uint8_t c) {
    doubtful_.push_back(c);
    const std::size_t lock = pattern_.LockLength();
    const std::size_t need = 2 * lock;
    const std::size_t n = doubtful_.size();
    if (const std::uint8_t* tail = PlainTail()) {
        if (const auto found = pattern_.Locate(tail, lock)) {
            // Far enough from 0 that no walk back from the place can reach
            // it: only the place in the period matters.
            const std::uint64_t period = pattern_.Period();
            const std::uint64_t end = *found + lock + period * (kFarFromStart / period);
            const std::size_t run = FitsBefore(end, 0);
            if (run >= need) {
                // What came before the run is checked from the place back.
                std::vector<std::uint8_t> earlier = std::move(before_);
                earlier.insert(earlier.end(), doubtful_.begin(),
                               doubtful_.begin() + static_cast<std::ptrdiff_t>(n - run));
                before_.clear();
                counts_.intact += run;
                counts_.sinceLastError += run;
                origin_ = end - run;
                next_ = end;
                doubtful_.clear();
                seeking_ = false;
                if (!earlier.empty()) CheckBackwards(earlier, run);
                seenFrom_ = origin_;
                return;
            }
        }
    }
    if (n >= need) {
        // Kept to be checked once the place is found, within a bound: past
        // it the oldest half is given up, never checked.
        if (before_.size() >= kMostBeforePlace) {
            const std::size_t half = before_.size() / 2;
            counts_.beforePlace += half;
            before_.erase(before_.begin(), before_.begin() + static_cast<std::ptrdiff_t>(half));
        }
        before_.push_back(doubtful_.front());
        doubtful_.erase(doubtful_.begin());
    }
}

// The characters that came before the place was found, `earlier` in the
// order they came, end just before the origin: the pattern is known, so a
// verifier of the pattern read backwards takes them from the last one back,
// and each counts as intact, corrupted, lost or extra like any other. Its
// errors are told with their positions forwards, in order.
void Verifier::CheckBackwards(const std::vector<std::uint8_t>& earlier, std::size_t placed) {
    const PatternSequence backwards = pattern_.Reversed();
    const std::uint64_t period = pattern_.Period();
    std::vector<CharError> errors;
    Verifier back(backwards, [&](const CharError& error) { errors.push_back(error); }, mask_);
    // Forward position p is the reversed pattern's period - 1 - p (mod the
    // period); the walk starts at the character just before the origin.
    const std::uint64_t start = period - 1 - (origin_ - 1) % period + period * (kFarFromStart / period);
    back.StartAt(start);
    // The `placed` characters from the origin on were seen already: read
    // backwards, they come before the walk's start.
    back.seenFrom_ = start - placed;
    std::vector<std::uint8_t> reversed(earlier.rbegin(), earlier.rend());
    back.Feed(reversed.data(), reversed.size());
    back.Finish(back.Position());
    // Positions it placed characters at (or found lost); what it could not
    // place at the far end is in its counts, in no position.
    const std::uint64_t reached = back.Position();
    const VerifierCounts& b = back.Counts();
    counts_.intact += b.intact;
    counts_.corrupted += b.corrupted;
    counts_.bitErrors += b.bitErrors;
    counts_.lost += b.lost;
    counts_.extra += b.extra;
    counts_.resyncs += b.resyncs;
    counts_.unplaced += b.unplaced;
    counts_.unplacedInRepeats += b.unplacedInRepeats;
    if (b.Errors() != 0) counts_.sinceLastError = 0;
    const std::uint64_t last = origin_ - 1;  // the walk's position 0
    origin_ -= reached - start;
    for (auto error = errors.rbegin(); error != errors.rend(); ++error) {
        CharError told = *error;
        const std::uint64_t k = error->position;  // back from `last`
        switch (error->kind) {
            case CharErrorKind::Corrupted:
                told.position = last - k;
                break;
            case CharErrorKind::Lost:
                told.position = last - k - (error->count - 1);
                break;
            case CharErrorKind::Extra:
                // They came, read forwards, after `last - k`.
                told.position = last - k + 1;
                break;
            case CharErrorKind::Swapped:
                told.position = last - k - 1;
                break;
        }
        told.afterLast = false;
        Deliver(told);
    }
}

void Verifier::Examine(std::uint8_t c) {
    doubtful_.push_back(c);
    const std::size_t n = doubtful_.size();
    const std::size_t lock = pattern_.LockLength();
    if (const std::uint8_t* tail = PlainTail()) {
        if (const auto found = pattern_.Locate(tail, lock)) {
            const std::uint64_t period = pattern_.Period();
            // The first place at or after the one expected where the tail
            // fits: the line went on from there.
            const std::uint64_t ahead = (*found + period - next_ % period) % period;
            const std::uint64_t anchor = next_ + ahead;
            // A tail that also fits across the place expected (extra
            // characters just before it, a duplicate): one character more
            // shows where the line goes on.
            const bool straddles = anchor >= period && anchor - period + lock > next_;
            if (straddles && n < maxDoubtful_) return;
            // A place far from where the stretch would put the tail (a slip
            // of more than two characters) needs twice the lock: a pattern
            // with as regular a structure as PRBS-15 matches rearranged
            // characters (a run of swapped pairs) by chance far more often
            // than noise does.
            const std::uint64_t estimate = next_ + (n - lock);
            const bool far = anchor > estimate + 2 || anchor + 2 < estimate;
            const std::size_t need = far ? 2 * lock : lock;
            // The same tail where the line has been already: the line sends
            // again what it sent (a replay).
            std::uint64_t back = anchor;
            while (back >= period && back + lock > next_) back -= period;
            const bool beenThere = back + lock <= next_ && back >= seenFrom_;
            // Where nothing bounds what was sent (a receiver on its own), a
            // slip that a replay explains with fewer extra characters than a
            // loss would lose is a replay.
            const std::uint64_t skipped = anchor - next_;  // lost, or doubtful
            const std::uint64_t slip =
                skipped > n - lock ? skipped - (n - lock) : (n - lock) - skipped;
            const bool fewerAsReplay =
                bound_ == kUnbounded && beenThere && n + (next_ - back - lock) < slip;
            if (anchor + lock <= bound_ && !fewerAsReplay) {
                const std::size_t run = FitsBefore(anchor + lock, next_);
                if (run >= need) Resolve(anchor + lock - run, run);
                if (run >= need || n < maxDoubtful_) return;
            } else {
                // Not sent yet: the tail fits only where the line has been.
                if (beenThere && FitsBefore(back + lock, 0) >= 2 * lock) {
                    counts_.extra += n;
                    replayExtra_ += n;
                    replay_ = back + lock;
                    doubtful_.clear();
                    if (*replay_ == next_) EndReplay();
                    return;
                }
            }
        } else if (pattern_.Repeats(tail)) {
            metRepeat_ = true;
        }
    }
    if (n >= maxDoubtful_) SettleUnlocked();
}

// How many of the last doubtful characters are the pattern's characters
// just before position `end`, from `first` on at most.
std::size_t Verifier::FitsBefore(std::uint64_t end, std::uint64_t first) const {
    std::size_t run = 0;
    const std::size_t n = doubtful_.size();
    while (run < n && end - run > first && doubtful_[n - 1 - run] == pattern_.At(end - 1 - run)) {
        ++run;
    }
    return run;
}

void Verifier::Resolve(std::uint64_t anchor, std::size_t lock) {
    const std::size_t before = doubtful_.size() - lock;
    const std::uint64_t span = anchor - next_;
    const std::uint64_t period = pattern_.Period();
    if (before == 0 && span > 0 && anchor >= period && span + lock <= period &&
        period - span <= kMaxReplay && bound_ != kUnbounded) {
        // Characters lost, or as well the last period - span characters
        // sent again: held open until the count sent tells which.
        CommitPending();
        pending_ = Pending{next_, span};
        counts_.lost += span;
        ++counts_.resyncs;
        counts_.sinceLastError = 0;
    } else {
        std::vector<Op> ops;
        Align(before, span, ops);
        Apply(ops, before);
    }
    counts_.intact += lock;
    counts_.sinceLastError += lock;
    next_ = anchor + lock;
    doubtful_.clear();
    metRepeat_ = false;
}

// At the end, a stretch too short to lock on twice over that fits the
// pattern, all of it, only where the line has been already: it came again
// (the start of a replay, or a replay at the start of what a receiver on its
// own heard), extra.
void Verifier::SettleReplay() {
    const std::size_t lock = pattern_.LockLength();
    const std::uint8_t* tail = PlainTail();
    if (tail == nullptr || next_ < lock) return;
    const std::optional<std::size_t> found = pattern_.Locate(tail, lock);
    if (!found) return;
    const std::uint64_t period = pattern_.Period();
    const std::uint64_t latest = next_ - lock;  // the last place the tail can have been
    const std::uint64_t behind = (latest % period + period - *found) % period;
    if (latest < behind) return;
    const std::uint64_t back = latest - behind;
    if (back < seenFrom_) return;  // where the line was never seen
    const std::size_t n = doubtful_.size();
    if (FitsBefore(back + lock, 0) < n) return;
    counts_.extra += n;
    ++counts_.resyncs;
    Report({CharErrorKind::Extra, next_, n, 0, 0, 0});
    doubtful_.clear();
}

// A stretch that fits nowhere in the own sequence may be another pair's: its
// last characters, twice the lock in a row, are looked for in theirs.
void Verifier::LookInOthers() {
    const std::size_t n = doubtful_.size();
    for (std::size_t i = 0; i < others_.size(); ++i) {
        const std::size_t run = 2 * others_[i]->LockLength();
        if (n < run) continue;
        const std::uint8_t* tail = doubtful_.data() + (n - run);
        if (std::any_of(tail, tail + run,
                        [&](std::uint8_t t) { return (t & ~others_[i]->Mask()) != 0; })) {
            continue;
        }
        if (others_[i]->Locate(tail, run)) {
            heard_ = i;
            heardChars_ += n;
            return;
        }
    }
}

void Verifier::SettleUnlocked() {
    // Nothing in the stretch fits the pattern for LockLength() characters
    // in a row, so nothing says where a slip would be (a made-up slip finds
    // chance matches in noise): the characters are taken in place, as far
    // as characters were sent, and as extra past that.
    const std::size_t n = doubtful_.size();
    if (!others_.empty()) LookInOthers();
    if (n >= pattern_.LockLength()) {
        counts_.unplaced += n;
        if (metRepeat_) counts_.unplacedInRepeats += n;
    }
    metRepeat_ = false;
    const std::uint64_t room = bound_ > next_ ? bound_ - next_ : 0;
    const auto inPlace = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
    std::vector<Op> ops;
    ops.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= inPlace) {
            ops.push_back(Op::Ins);
        } else {
            ops.push_back(doubtful_[i] == pattern_.At(next_ + i) ? Op::Match : Op::Sub);
        }
    }
    Apply(ops, n);
    doubtful_.clear();
}

// The fewest faults that turn the sent characters next_ .. next_ + span
// into the first `count` doubtful ones: an edit distance where a corrupted, lost or extra character
// or a swapped pair costs one; of equal costs, the one with fewer characters lost or extra, then
// the one with fewer wrong bits.
void Verifier::Align(std::size_t count, std::uint64_t span, std::vector<Op>& ops) const {
    const std::size_t b = static_cast<std::size_t>(span);
    std::vector<std::uint8_t> sent(b);
    pattern_.Fill(next_, sent.data(), b);
    const std::uint8_t* got = doubtful_.data();
    constexpr std::int64_t kFault = std::int64_t{1} << 20;
    // Of equal faults: a corrupted character before a slip, and the
    // corrupted character with the fewest wrong bits.
    constexpr std::int64_t kSlip = kFault + 16;
    const std::size_t width = b + 1;
    std::vector<Op> step((count + 1) * width);
    std::vector<std::int64_t> older(width), prev(width), cur(width);
    for (std::size_t j = 0; j <= b; ++j) {
        prev[j] = static_cast<std::int64_t>(j) * kSlip;
        step[j] = Op::Del;
    }
    for (std::size_t i = 1; i <= count; ++i) {
        cur[0] = static_cast<std::int64_t>(i) * kSlip;
        step[i * width] = Op::Ins;
        for (std::size_t j = 1; j <= b; ++j) {
            const bool same = got[i - 1] == sent[j - 1];
            std::int64_t best =
                prev[j - 1] +
                (same ? 0
                      : kFault + std::popcount(static_cast<unsigned>(got[i - 1] ^ sent[j - 1])));
            Op op = same ? Op::Match : Op::Sub;
            if (i >= 2 && j >= 2 && got[i - 1] == sent[j - 2] && got[i - 2] == sent[j - 1] &&
                got[i - 1] != got[i - 2] && older[j - 2] + kSlip < best) {
                best = older[j - 2] + kSlip;
                op = Op::Swap;
            }
            if (cur[j - 1] + kSlip < best) {
                best = cur[j - 1] + kSlip;
                op = Op::Del;
            }
            if (prev[j] + kSlip < best) {
                best = prev[j] + kSlip;
                op = Op::Ins;
            }
            cur[j] = best;
            step[i * width + j] = op;
        }
        std::swap(older, prev);
        std::swap(prev, cur);
    }
    ops.clear();
    std::size_t i = count;
    std::size_t j = b;
    while (i > 0 || j > 0) {
        const Op op = step[i * width + j];
        ops.push_back(op);
        switch (op) {
            case Op::Match:
            case Op::Sub:
                --i;
                --j;
                break;
            case Op::Swap:
                i -= 2;
                j -= 2;
                break;
            case Op::Del:
                --j;
                break;
            case Op::Ins:
                --i;
                break;
        }
    }
    std::reverse(ops.begin(), ops.end());
}

void Verifier::Apply(const std::vector<Op>& ops, std::size_t count) {
    std::uint64_t position = next_;
    std::size_t index = 0;
    std::uint64_t lostFrom = 0;
    std::uint64_t lostCount = 0;
    std::uint64_t extraCount = 0;
    const auto flush = [&] {
        if (lostCount > 0) {
            counts_.lost += lostCount;
            ++counts_.resyncs;
            Report({CharErrorKind::Lost, lostFrom, lostCount, 0, 0, 0});
            lostCount = 0;
        }
        if (extraCount > 0) {
            counts_.extra += extraCount;
            ++counts_.resyncs;
            Report({CharErrorKind::Extra, position, extraCount, 0, 0, 0});
            extraCount = 0;
        }
    };
    for (const Op op : ops) {
        switch (op) {
            case Op::Match:
                flush();
                ++counts_.intact;
                ++counts_.sinceLastError;
                ++position;
                ++index;
                break;
            case Op::Sub: {
                flush();
                const std::uint8_t expected = pattern_.At(position);
                const std::uint8_t received = doubtful_[index];
                const auto bits = static_cast<unsigned>(
                    std::popcount(static_cast<unsigned>(expected ^ received)));
                ++counts_.corrupted;
                counts_.bitErrors += bits;
                Report({CharErrorKind::Corrupted, position, 1, expected, received, bits});
                ++position;
                ++index;
                break;
            }
            case Op::Swap:
                flush();
                ++counts_.intact;
                ++counts_.lost;
                ++counts_.extra;
                ++counts_.resyncs;
                Report({CharErrorKind::Swapped, position, 1, pattern_.At(position),
                        doubtful_[index], 0});
                position += 2;
                index += 2;
                break;
            case Op::Del:
                if (extraCount > 0) flush();
                if (lostCount == 0) lostFrom = position;
                ++lostCount;
                ++position;
                break;
            case Op::Ins:
                if (lostCount > 0) flush();
                ++extraCount;
                ++index;
                break;
        }
    }
    flush();
    (void)count;
    next_ = position;
}

void Verifier::EndReplay() {
    replay_.reset();
    if (replayExtra_ == 0) return;
    ++counts_.resyncs;
    Report({CharErrorKind::Extra, next_, replayExtra_, 0, 0, 0});
    replayExtra_ = 0;
}

bool Verifier::FlipPending() {
    const Pending slip = *pending_;
    const std::uint64_t period = pattern_.Period();
    const std::uint64_t reached = next_;
    pending_.reset();
    counts_.lost -= slip.lost;
    if (reached >= slip.at + period) {
        // The replay and all of it placed: the characters after it move
        // back a period.
        const std::uint64_t extra = period - slip.lost;
        counts_.intact -= extra;
        counts_.extra += extra;
        next_ = reached - period;
        Deliver({CharErrorKind::Extra, slip.at, extra, 0, 0, 0});
        for (CharError& error : held_) {
            error.position -= period;
            Deliver(error);
        }
        held_.clear();
        return true;
    }
    // Still inside the replay (nothing else was held there). Its end
    // reports it, and counts the slip already counted.
    --counts_.resyncs;
    const std::uint64_t placed = reached - (slip.at + slip.lost);
    counts_.intact -= placed;
    counts_.extra += placed;
    replayExtra_ = placed;
    replay_ = reached - period;
    next_ = slip.at;
    held_.clear();
    return true;
}

void Verifier::CommitPending() {
    if (!pending_) return;
    const Pending slip = *pending_;
    pending_.reset();
    Deliver({CharErrorKind::Lost, slip.at, slip.lost, 0, 0, 0});
    for (const CharError& error : held_) Deliver(error);
    held_.clear();
}

void Verifier::Report(const CharError& error) {
    counts_.sinceLastError = 0;
    if (pending_) {
        // Within the period after the slip the two readings differ in what
        // the error is: the slip is taken as a loss from here on.
        if (error.position < pending_->at + pattern_.Period() || held_.size() >= 1024) {
            CommitPending();
        } else {
            held_.push_back(error);
            return;
        }
    }
    Deliver(error);
}

void Verifier::Deliver(const CharError& error) {
    if (!onError_) return;
    CharError told = error;
    told.position -= origin_;
    told.afterLast = finished_ && error.kind == CharErrorKind::Extra && error.position >= sent_;
    onError_(told);
}

void Verifier::Finish(std::uint64_t sent) {
    if (seeking_) {
        // Never found its place: nothing it received can be judged.
        counts_.beforePlace += before_.size() + doubtful_.size();
        before_.clear();
        doubtful_.clear();
        seeking_ = false;
        sent = next_;
    }
    finished_ = true;
    sent_ = sent;
    // Everything received was sent by now.
    bound_ = sent;
    if (pending_ && next_ > bound_) FlipPending();
    if (!doubtful_.empty() && doubtful_.size() < 2 * pattern_.LockLength()) {
        // Too few characters followed to lock on for certain: the nearest
        // slip that makes every one of them fit what was sent, if there is
        // one.
        const std::size_t n = doubtful_.size();
        std::vector<Op> ops;
        for (std::size_t d = 1; d <= maxDoubtful_ && ops.empty(); ++d) {
            if (next_ + d + n <= sent &&
                std::equal(doubtful_.begin(), doubtful_.end(), pattern_.From(next_ + d))) {
                ops.assign(d, Op::Del);
                ops.insert(ops.end(), n, Op::Match);
            } else if (d < n && next_ + (n - d) <= sent &&
                       std::equal(doubtful_.begin() + static_cast<std::ptrdiff_t>(d),
                                  doubtful_.end(), pattern_.From(next_))) {
                ops.assign(d, Op::Ins);
                ops.insert(ops.end(), n - d, Op::Match);
            }
        }
        if (!ops.empty()) {
            Apply(ops, n);
            doubtful_.clear();
        }
    }
    if (!replay_ && doubtful_.size() >= pattern_.LockLength()) SettleReplay();
    if (!doubtful_.empty()) SettleUnlocked();
    if (replay_) EndReplay();
    CommitPending();
    missing_ = sent > next_ ? sent - next_ : 0;
}

}  // namespace ravok::linecheck
