#pragma once

// The characters a line check sends, and how a receiver finds its place in
// them from what it receives.
//
// PRBS-15 (x^15 + x^14 + 1, as bit-error-rate testers send it) is cut into
// characters of the line's data bits, least significant bit first, the order
// a UART puts them on the wire: the line then carries the bit sequence
// itself between start, parity and stop bits. Any 15 bits in a row occur
// once per period, so two or three characters tell where in the sequence
// they were taken, and a receiver locks on anywhere. The counting pattern
// (0, 1, 2, ... wrapping at the data bits) is easier to read on a scope or
// in a hex dump; one character tells its place. A pattern of one's own (a
// file, repeated) is cut to the data bits the same way, and a receiver finds
// its place wherever a short stretch of the file occurs only once in it.
//
// A rack gives each of its pairs a sequence of its own, so that a receiver
// wired to another pair's sender (crossed cables) can never lock onto that
// stream at any phase, and can tell whose it is. Sequence 0 is the one a
// single check sends. PRBS: sequence k is the maximal-length sequence of
// another primitive polynomial of degree 15. Two such sequences share no run
// of 30 bits or more: from a common 15-bit state, each further bit on which
// they agree is one more independent linear condition on that state, and
// after 15 of them only the all-zero state is left, which neither sequence
// holds. A receiver locks on with at least 32 bits (LockLength), so it never
// takes another pair's stream for its own. Counting: sequence k steps by
// 2k + 1 (odd, so every value comes once a period); two characters in a row
// tell the step, so no two sequences share a run a receiver locks on with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravok::linecheck {

enum class PatternKind { Prbs15, Count, File };

// "prbs", "count", "file"; and back (prbs and count), nothing for another
// text.
std::string PatternName(PatternKind kind);
std::optional<PatternKind> ParsePatternName(std::string_view text);

// A pattern file as the check sends it: its bytes, or why it cannot be used.
struct PatternFile {
    std::vector<std::uint8_t> bytes;
    std::string error;  // e.g. "no such file"; empty when read
};
// The largest pattern file taken: the receiver keeps an index of it.
inline constexpr std::size_t kMaxPatternFileBytes = 1 << 20;
PatternFile ReadPatternFile(const std::string& path);

// How many sequences of their own `kind` gives at `dataBits`, for a rack's
// pairs: 2^(dataBits - 1) counting ones, many more PRBS ones (kMaxSequences),
// none beyond the first for a file.
inline constexpr unsigned kMaxSequences = 256;
unsigned SequencesOf(PatternKind kind, unsigned dataBits);

class PatternSequence {
  public:
    // `dataBits` 5 to 8; characters carry no bits above them. `sequence`
    // below SequencesOf(kind, dataBits): which of the kind's own sequences.
    PatternSequence(PatternKind kind, unsigned dataBits, unsigned sequence = 0);
    // `file`'s bytes, repeated, each cut to the data bits. A file that is
    // itself a repetition ("ABAB") is sent as its shortest repeating part
    // ("AB"): the same characters, and a receiver can place them. Not empty.
    PatternSequence(const std::vector<std::uint8_t>& file, unsigned dataBits);

    PatternKind Kind() const { return kind_; }
    unsigned DataBits() const { return dataBits_; }
    unsigned Sequence() const { return sequence_; }
    std::uint8_t Mask() const { return static_cast<std::uint8_t>((1u << dataBits_) - 1); }

    // Characters until the sequence repeats: 32,767 for PRBS-15 in 8-bit
    // characters, 4,681 in 7-bit ones (7 divides 2^15 - 1), 2^dataBits
    // counting, the file's length (or its repeating part's) for a file.
    std::size_t Period() const { return period_; }

    std::uint8_t At(std::uint64_t position) const { return chars_[position % period_]; }

    // The characters from `position` on: `Period()` of them contiguous (and
    // at least kContiguous), so a run of up to a period can be compared in
    // one go.
    const std::uint8_t* From(std::uint64_t position) const {
        return chars_.data() + position % period_;
    }

    void Fill(std::uint64_t position, std::uint8_t* out, std::size_t count) const;

    // The same characters read backwards, a pattern of its own (as a file's):
    // for checking what came before a place found, from that place back.
    PatternSequence Reversed() const;

    // How many characters in a row a receiver needs to place itself with
    // confidence: at least 32 bits, so that noise matches by chance about
    // once in 2^17 tries (PRBS) or less. For a file, longer where that
    // makes each stretch of the file occur once (up to four times as long).
    std::size_t LockLength() const { return lockLength_; }

    // Where in the period `count` received characters (at least the few the
    // lookup needs) were taken, when all of them fit there, and there only.
    std::optional<std::size_t> Locate(const std::uint8_t* chars, std::size_t count) const;
    // The LockLength() characters at `chars` occur at more than one place in
    // the period: a file that repeats itself there cannot tell a receiver
    // where it is.
    bool Repeats(const std::uint8_t* chars) const;

    static constexpr std::size_t kContiguous = 256;

  private:
    std::uint32_t KeyOf(const std::uint8_t* chars) const;
    std::uint64_t HashOf(const std::uint8_t* chars) const;
    // File: the periods of the first `count` characters of the file's index
    // that hold `chars`, at most two (enough to tell one from several).
    std::size_t Places(const std::uint8_t* chars, std::size_t count, std::size_t* first) const;
    void FillCopies(const std::vector<std::uint8_t>& one);

    PatternKind kind_;
    unsigned dataBits_;
    unsigned sequence_ = 0;
    std::size_t period_ = 0;
    std::size_t keyLength_ = 1;  // characters that make a lookup key
    std::size_t lockLength_ = 4;
    std::vector<std::uint8_t> chars_;  // two periods, for contiguous runs
    std::vector<std::int32_t> place_;  // lookup key -> position, -1 for none
    // File: the hash of the LockLength() characters from each position, with
    // the position, sorted by hash.
    struct Window {
        std::uint64_t hash;
        std::uint32_t position;
    };
    std::vector<Window> windows_;
};

}  // namespace ravok::linecheck
