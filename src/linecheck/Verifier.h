#pragma once

// The receiving end of a line check: compares what arrives with the pattern
// and counts what went wrong, without I/O, so that it can be fed from a
// port, a file or a test.
//
// Positions are the sender's, absolute: character n is the n-th character
// sent, counting from 0, and each can be accounted for once. The verifier
// starts out expecting character 0 and keeps its place from what it
// receives. A character that differs opens a doubtful stretch, decided when
// the last LockLength() characters of it fit the pattern somewhere:
//   - at or after the place expected (and within what was sent): the
//     stretch before them is aligned against the characters sent up to
//     there with the fewest faults (a corrupted, lost or extra character,
//     or two swapped, each counting one), so that a dropped character
//     counts as one lost character, not as every later character wrong;
//   - only before it: the line sends again what it sent already (a replay,
//     a ring buffer that laps): every such character is extra until the
//     line comes back to the place expected.
// A stretch that never settles (noise, a wrong rate) is taken in place
// every kMaxDoubtful characters, and counted as characters that could not
// be placed for certain.
//
// A receiver on its own (the sender on another machine) first finds its
// place (FindPlace): the characters before twice LockLength() of them in a
// row fit the pattern are taken as arriving before the check, and positions
// count from the first one placed.
//
// Since every character sent is accounted for once, the counts add up by
// construction (CountsAddUp): intact <= sent, received = intact + corrupted
// + extra + before the place was found, sent = intact + corrupted + lost +
// still missing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "Pattern.h"

namespace ravok::linecheck {

enum class CharErrorKind {
    Corrupted,  // arrived with bits wrong
    Lost,       // never arrived
    Extra,      // arrived without having been sent (or twice)
    Swapped,    // arrived after the character that follows it
};

struct CharError {
    CharErrorKind kind = CharErrorKind::Corrupted;
    // Corrupted: the character's position. Lost: the first position lost.
    // Extra: the position the extra characters arrived before. Swapped: the
    // first of the two.
    std::uint64_t position = 0;
    std::uint64_t count = 1;  // characters lost or extra; 1 when corrupted or swapped
    std::uint8_t expected = 0;
    std::uint8_t received = 0;
    unsigned bitsWrong = 0;
    // Extra: they came after the last character sent (`position` is the
    // count sent).
    bool afterLast = false;
};

struct VerifierCounts {
    std::uint64_t received = 0;   // every character that arrived
    std::uint64_t intact = 0;     // arrived as sent, in order
    std::uint64_t corrupted = 0;  // arrived with bits wrong
    std::uint64_t bitErrors = 0;  // wrong bits in the corrupted ones
    // Sent, and the line went on past them without them: never arrived. A
    // swapped pair counts one intact, one lost and one extra character.
    std::uint64_t lost = 0;
    std::uint64_t extra = 0;    // arrived, never sent (or again)
    std::uint64_t resyncs = 0;  // places found again after a slip
    // Characters received since the last error of any kind.
    std::uint64_t sinceLastError = 0;
    // Characters whose place was decided without the pattern confirming it
    // (a stretch that never settled): their counts are a best guess.
    std::uint64_t unplaced = 0;
    // Of those, the ones where the pattern (a file) repeats itself, so that
    // no stretch of them could tell where the line went on.
    std::uint64_t unplacedInRepeats = 0;
    // A receiver on its own: characters that came before it found its place.
    std::uint64_t beforePlace = 0;

    // Bits compared: every bit compared of the characters checked in place.
    std::uint64_t BitsChecked(unsigned bitsPerChar) const {
        return (intact + corrupted) * bitsPerChar;
    }
    std::uint64_t Errors() const { return corrupted + lost + extra; }
};

// The invariants every ending keeps: intact <= sent; received = intact +
// corrupted + extra + before the place was found; sent = intact + corrupted
// + lost + missing.
bool CountsAddUp(const VerifierCounts& counts, std::uint64_t sent, std::uint64_t missing);

class Verifier {
  public:
    using ErrorSink = std::function<void(const CharError&)>;

    // `onError` hears of every error as it is decided. `compareMask`: the
    // bits of a received character that are compared, by default the
    // pattern's data bits; 0xFF checks a 7-bit pattern's eighth bit too,
    // where the line carries one (it must then be clear).
    Verifier(const PatternSequence& pattern, ErrorSink onError, std::uint8_t compareMask = 0);

    // Characters sent so far, at least: nothing received can have been sent
    // at or after this position. Unbounded until set.
    void SetBound(std::uint64_t sentSoFar) { bound_ = sentSoFar; }

    // The sequences of the other pairs of a rack: what this receiver cannot
    // place in its own is looked for in theirs, so that crossed cables show
    // (Heard). None of them shares a run with the own one that a receiver
    // locks on with (Pattern.h). Before Feed; they outlive the verifier.
    void HearOthers(std::vector<const PatternSequence*> others) { others_ = std::move(others); }
    // Which of those (its index there) this receiver heard last, if any, and
    // how many characters it has placed in theirs.
    std::optional<std::size_t> Heard() const { return heard_; }
    std::uint64_t HeardChars() const { return heardChars_; }

    // A receiver whose sender started elsewhere: the place in the pattern is
    // found from what arrives, not taken to be its start; what came before
    // it is then checked from there back, as far as kMostBeforePlace
    // characters (beyond that, the oldest are never checked: beforePlace).
    // Before Feed.
    void FindPlace() { seeking_ = true; }
    // Starts at `position` (an absolute one, its place in the period is what
    // counts) instead of 0, as the origin errors are told from. Before Feed.
    void StartAt(std::uint64_t position) { next_ = origin_ = position; }
    bool Placed() const { return !seeking_; }
    // The position of the first character placed: 0 unless FindPlace. Error
    // positions are told from here.
    std::uint64_t Origin() const { return origin_; }

    void Feed(const std::uint8_t* data, std::size_t count);

    // How far the receiver has come: every position before it is intact,
    // corrupted, lost, or being decided. For pacing the sender.
    std::uint64_t Position() const { return doubtful_.empty() ? next_ : next_ + doubtful_.size(); }
    // Received characters decided so far (intact, corrupted or extra): it
    // grows only with characters that advance the check.
    std::uint64_t Decided() const { return counts_.intact + counts_.corrupted + counts_.extra; }

    // Ends the check with `sent` characters sent: decides everything still
    // open. Characters after the last one placed never arrived: they are
    // missing, not lost (the line may only have been slow).
    void Finish(std::uint64_t sent);
    // After Finish: characters sent that never arrived and that the line
    // did not go on past.
    std::uint64_t Missing() const { return missing_; }

    const VerifierCounts& Counts() const { return counts_; }
    std::uint8_t CompareMask() const { return mask_; }

    // A doubtful stretch longer than this (or than the period) is decided
    // without a lock.
    static constexpr std::size_t kMaxDoubtful = 64;
    // A slip that a replay of at most this many characters explains as well
    // as a loss is held open: only the count of characters sent tells the
    // two apart (the pattern repeats). Errors after it are held with it.
    static constexpr std::uint64_t kMaxReplay = 4096;
    // What a receiver on its own keeps of what arrives before it finds its
    // place, to check it then.
    static constexpr std::size_t kMostBeforePlace = std::size_t{1} << 22;

  private:
    enum class Op : std::uint8_t { Match, Sub, Ins, Del, Swap };

    // The last LockLength() doubtful characters, when there are that many
    // and none has a bit above the pattern's: only those can be placed.
    const std::uint8_t* PlainTail() const;
    void Seek(std::uint8_t c);
    void Examine(std::uint8_t c);
    std::size_t FitsBefore(std::uint64_t end, std::uint64_t first) const;
    void Resolve(std::uint64_t anchor, std::size_t lock);
    void SettleUnlocked();
    void SettleReplay();
    void CheckBackwards(const std::vector<std::uint8_t>& earlier, std::size_t placed);
    void LookInOthers();
    void Align(std::size_t count, std::uint64_t span, std::vector<Op>& ops) const;
    void Apply(const std::vector<Op>& ops, std::size_t count);
    void EndReplay();
    bool FlipPending();
    void CommitPending();
    void Report(const CharError& error);
    void Deliver(const CharError& error);

    const PatternSequence& pattern_;
    ErrorSink onError_;
    std::uint8_t mask_;
    std::size_t maxDoubtful_;
    VerifierCounts counts_;
    static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
    // A place found on its own is put this far from 0 (rounded to the
    // period), so that a walk back from it never reaches 0.
    static constexpr std::uint64_t kFarFromStart = std::uint64_t{1} << 48;
    std::uint64_t bound_ = kUnbounded;
    std::uint64_t next_ = 0;  // every position before it is decided
    // The doubtful stretch: characters since the first one that differed
    // from position next_.
    std::vector<std::uint8_t> doubtful_;
    // A replay under way: the line sends position replay_ again; extra
    // characters so far, reported when the line is back at next_.
    std::optional<std::uint64_t> replay_;
    std::uint64_t replayExtra_ = 0;
    // A slip taken as characters lost that a replay explains as well.
    struct Pending {
        std::uint64_t at = 0;    // the first position taken as lost
        std::uint64_t lost = 0;  // how many
    };
    std::optional<Pending> pending_;
    std::vector<CharError> held_;  // errors after the pending slip
    std::uint64_t missing_ = 0;
    std::uint64_t sent_ = 0;  // after Finish
    bool finished_ = false;
    bool seeking_ = false;
    // Positions from here on were seen on the line: a stretch that fits
    // there again was sent again.
    std::uint64_t seenFrom_ = 0;
    std::vector<std::uint8_t> before_;  // while seeking: what came before the window
    std::uint64_t origin_ = 0;
    // The doubtful stretch met the pattern where it repeats itself.
    bool metRepeat_ = false;
    std::vector<const PatternSequence*> others_;
    std::optional<std::size_t> heard_;
    std::uint64_t heardChars_ = 0;
};

}  // namespace ravok::linecheck
