#pragma once

// The receiving end of a line check: compares what arrives with the pattern
// and counts what went wrong, without I/O, so that it can be fed from a
// port, a file or a test.
//
// Positions are the sender's: character n is the n-th character sent,
// counting from 0. The verifier starts out expecting character 0 and keeps
// its place from what it receives. A character that differs opens a
// doubtful stretch, decided when enough characters have followed:
//   - the old place holds again for LockLength() characters in a row: the
//     differing ones were corrupted on the way (bit errors);
//   - the last LockLength() characters fit the pattern further on or further
//     back: characters were lost, or extra ones arrived (a slip), and the
//     verifier resynchronises there. One dropped character then counts as
//     one lost character, not as every later character being wrong.
// A stretch that never settles (noise, a wrong rate) is counted as
// corrupted characters every kMaxDoubtful characters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Pattern.h"

namespace ravok::linecheck {

enum class CharErrorKind {
    Corrupted,  // arrived with bits wrong
    Lost,       // never arrived
    Extra,      // arrived without having been sent (or twice)
};

struct CharError {
    CharErrorKind kind = CharErrorKind::Corrupted;
    // Corrupted: the character's position. Lost: the first position lost.
    // Extra: the position the extra characters arrived before.
    std::uint64_t position = 0;
    std::uint64_t count = 1;  // characters lost or extra; 1 when corrupted
    std::uint8_t expected = 0;
    std::uint8_t received = 0;
    unsigned bitsWrong = 0;
};

struct VerifierCounts {
    std::uint64_t received = 0;   // every character that arrived
    std::uint64_t intact = 0;     // arrived as sent
    std::uint64_t corrupted = 0;  // arrived with bits wrong
    std::uint64_t bitErrors = 0;  // wrong bits in the corrupted ones
    std::uint64_t lost = 0;       // sent, never arrived
    std::uint64_t extra = 0;      // arrived, never sent
    std::uint64_t resyncs = 0;    // places found again after a slip
    // Characters received since the last error of any kind.
    std::uint64_t sinceLastError = 0;

    // Bits compared: every data bit of the characters checked in place.
    std::uint64_t BitsChecked(unsigned dataBits) const { return (intact + corrupted) * dataBits; }
    std::uint64_t Errors() const { return corrupted + lost + extra; }
};

class Verifier {
  public:
    using ErrorSink = std::function<void(const CharError&)>;

    // `onError` hears of every error as it is decided, in order of position.
    Verifier(const PatternSequence& pattern, ErrorSink onError);

    void Feed(const std::uint8_t* data, std::size_t count);

    // The sender's position of the next character expected: every
    // character sent before it has arrived or is known to be lost (or is
    // still being decided).
    std::uint64_t Position() const {
        return doubtful_.empty() ? next_ : doubtfulStart_ + doubtful_.size();
    }

    // Ends the check with `sent` characters sent: decides the stretch still
    // open, and with `tailLost` counts every character after the last one
    // placed as lost (a check that ran to its end); without it they are
    // taken as still on the way (a check stopped early).
    void Finish(std::uint64_t sent, bool tailLost);

    const VerifierCounts& Counts() const { return counts_; }

    // A doubtful stretch longer than this is counted as corrupted characters.
    static constexpr std::size_t kMaxDoubtful = 64;

  private:
    void Examine(std::uint8_t c);
    void Check(std::uint8_t c, std::uint64_t position);
    void SettleInPlace();
    bool TryResync();
    void ResyncTo(std::int64_t shift);
    void Report(const CharError& error);

    const PatternSequence& pattern_;
    ErrorSink onError_;
    VerifierCounts counts_;
    std::uint64_t next_ = 0;
    // The doubtful stretch: characters since the first one that differed,
    // doubtful_[i] received where position doubtfulStart_ + i was expected.
    std::vector<std::uint8_t> doubtful_;
    std::uint64_t doubtfulStart_ = 0;
    std::size_t inPlaceRun_ = 0;  // trailing doubtful characters that fit the old place
};

}  // namespace ravok::linecheck
