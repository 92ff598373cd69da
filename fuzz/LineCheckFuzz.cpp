// The line check's verifier: a fault script applied to the exact stream
// sent, fed to the verifier in chunks.
// Input: byte 0 picks the pattern (bit 0: counting, else PRBS-15), the data
// bits (bit 1: 7, else 8), a receiver on its own (bit 2: it finds its place,
// the sender having started (byte 1's top three bits) x 300 characters
// before it listened) and crossed cables (bit 3: the stream is another
// pair's of a rack); bytes 1-2 the characters sent (at most 8191); byte 3
// the chunk size the stream is fed in (0: all at once); then faults of four
// bytes each: kind, and a 16-bit gap to the character it hits after the
// previous fault, and a parameter (bits flipped, a byte inserted, a length).
// Properties: every character received is counted, and the counts always
// add up (intact <= sent, received = intact + corrupted + extra + before the
// place, sent = intact + corrupted + lost + missing), lost <= sent and extra
// <= received; the check is intact if and only if the stream received is
// the stream sent (for a receiver on its own: a run of the pattern); a
// receiver on its own that found its place checked everything it received,
// what came before its place too; where faults are single flips and drops
// far apart (more than twice the lock length, and from the first character
// a receiver on its own heard), the counts are exact; another pair's stream
// is never taken for one's own, and, heard with both ends here, is named.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "linecheck/Pattern.h"
#include "linecheck/Verifier.h"

using namespace ravok::linecheck;

namespace {

enum Kind : std::uint8_t { Flip, Drop, Insert, Duplicate, Swap, Replay, Burst, KindCount };

struct Fault {
    Kind kind;
    std::uint64_t at;
    std::uint8_t parameter;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const PatternKind kind = (data[0] & 1) ? PatternKind::Count : PatternKind::Prbs15;
    const unsigned bits = (data[0] & 2) ? 7 : 8;
    const bool alone = (data[0] & 4) != 0;
    const bool crossed = (data[0] & 8) != 0;
    const std::uint64_t sent = ((std::uint64_t{data[1]} << 8) | data[2]) & 0x1FFF;
    const std::uint64_t first = alone ? (data[1] >> 5) * std::uint64_t{300} : 0;
    if (first >= sent && alone) return 0;
    const std::size_t chunk = data[3];
    // A rack's first two sequences: the receiver's own, and the one it hears
    // when the cables are crossed. Made once for each choice.
    static const auto made = [] {
        std::vector<PatternSequence> all;
        for (const PatternKind k : {PatternKind::Prbs15, PatternKind::Count}) {
            for (const unsigned b : {7u, 8u}) {
                all.emplace_back(k, b, 0);
                all.emplace_back(k, b, 1);
            }
        }
        return all;
    }();
    const std::size_t choice = (kind == PatternKind::Count ? 4 : 0) + (bits == 8 ? 2 : 0);
    const PatternSequence& pattern = made[choice];
    const PatternSequence& other = made[choice + 1];
    const PatternSequence& line = crossed ? other : pattern;

    std::vector<Fault> faults;
    std::uint64_t at = 0;
    for (std::size_t i = 4; i + 4 <= size; i += 4) {
        at += (std::uint64_t{data[i + 1]} << 8) | data[i + 2];
        if (at >= sent) break;
        faults.push_back({static_cast<Kind>(data[i] % KindCount), at, data[i + 3]});
    }

    // The stream as it arrives: the faults applied in order of position.
    std::vector<std::uint8_t> sentStream(sent);
    line.Fill(0, sentStream.data(), sentStream.size());
    std::vector<std::uint8_t> received;
    std::size_t next = 0;
    while (next < faults.size() && faults[next].at < first) ++next;
    std::uint64_t skipUntil = 0;
    for (std::uint64_t p = first; p < sent; ++p) {
        bool dropped = p < skipUntil;
        std::uint8_t c = sentStream[p];
        bool swapped = false;
        while (next < faults.size() && faults[next].at == p) {
            const Fault& f = faults[next++];
            switch (f.kind) {
                case Flip:
                    c ^= f.parameter & pattern.Mask();
                    break;
                case Drop:
                    dropped = true;
                    break;
                case Insert:
                    received.push_back(f.parameter & pattern.Mask());
                    break;
                case Duplicate:
                    received.push_back(c);
                    break;
                case Swap:
                    swapped = p + 1 < sent;
                    break;
                case Replay: {
                    const std::uint64_t count = std::min<std::uint64_t>(p, f.parameter + 1u);
                    received.insert(received.end(), sentStream.begin() + (p - count),
                                    sentStream.begin() + p);
                    break;
                }
                case Burst:
                    skipUntil = std::max(skipUntil, p + f.parameter + 1u);
                    dropped = true;
                    break;
                default:
                    break;
            }
        }
        if (dropped) continue;
        if (swapped) {
            received.push_back(sentStream[p + 1]);
            received.push_back(c);
            ++p;
            continue;
        }
        received.push_back(c);
    }

    Verifier verifier(pattern, nullptr);
    if (crossed) verifier.HearOthers({&other});
    if (alone) {
        verifier.FindPlace();
    } else {
        verifier.SetBound(sent);
    }
    const std::size_t step = chunk == 0 ? std::max<std::size_t>(received.size(), 1) : chunk;
    for (std::size_t i = 0; i < received.size(); i += step) {
        verifier.Feed(received.data() + i, std::min(step, received.size() - i));
    }
    // A receiver on its own counts what was sent from the first character
    // it placed to the last.
    const bool placed = verifier.Placed();
    const std::uint64_t reached = alone ? verifier.Position() : sent;
    verifier.Finish(reached);
    const std::uint64_t spanned = !alone ? sent : placed ? reached - verifier.Origin() : 0;
    const VerifierCounts& c = verifier.Counts();
    const std::uint64_t missing = verifier.Missing();

    FUZZ_CHECK(c.received == received.size(), "every character received is counted");
    FUZZ_CHECK(CountsAddUp(c, spanned, missing), "the counts add up");
    FUZZ_CHECK(c.lost <= spanned && c.extra <= c.received,
               "lost and extra stay within the streams");
    const bool clean = c.Errors() == 0 && missing == 0 && c.beforePlace == 0 &&
                       c.intact == spanned && c.intact == c.received;
    if (crossed) {
        // No run of the other pair's stream is a run of this pair's.
        FUZZ_CHECK(!clean || received.size() < 2 * pattern.LockLength(),
                   "another pair's stream is never intact");
        if (!alone && received.size() >= 4 * std::size_t{64} && faults.empty()) {
            FUZZ_CHECK(verifier.Heard() == std::optional<std::size_t>(0),
                       "another pair's stream is named");
        }
        return 0;
    }
    if (alone) {
        // Placed: everything it received was checked, before its place too.
        if (spanned > 0) FUZZ_CHECK(c.beforePlace == 0, "a receiver on its own checks everything");
        const std::vector<std::uint8_t> run(sentStream.begin() + static_cast<std::ptrdiff_t>(first),
                                            sentStream.end());
        if (received == run && received.size() >= 2 * pattern.LockLength()) {
            FUZZ_CHECK(clean, "a clean run of the pattern is intact for a receiver on its own");
        }
        if (clean) {
            std::vector<std::uint8_t> expected(received.size());
            pattern.Fill(verifier.Origin(), expected.data(), expected.size());
            FUZZ_CHECK(received == expected, "intact only where the stream is a run of the pattern");
        }
    } else {
        FUZZ_CHECK(clean == (received == sentStream),
                   "intact if and only if the stream received is the stream sent");
    }

    // Sparse single flips and drops of PRBS characters: exact counts.
    const std::uint64_t lock = pattern.LockLength();
    bool sparse = kind == PatternKind::Prbs15 && !faults.empty();
    std::uint64_t flips = 0, flipBits = 0, drops = 0;
    for (std::size_t i = 0; i < faults.size() && sparse; ++i) {
        const Fault& f = faults[i];
        if (f.at < first) continue;  // before the receiver listened
        // A receiver on its own cannot tell a fault at the very start of
        // what it heard from a later start.
        const std::uint64_t previous = i == 0 || faults[i - 1].at < first
                                           ? (alone ? first : 0)
                                           : faults[i - 1].at;
        const bool farApart = ((i == 0 && !alone) || f.at - previous > 2 * lock + 2) &&
                              f.at + 2 * lock + 2 < sent;
        if (!farApart || (f.kind != Flip && f.kind != Drop)) sparse = false;
        if (f.kind == Flip) {
            const auto wrong = static_cast<unsigned>(
                std::popcount(static_cast<unsigned>(f.parameter & pattern.Mask())));
            flips += wrong > 0;
            flipBits += wrong;
        }
        drops += f.kind == Drop;
    }
    if (sparse) {
        FUZZ_CHECK(c.corrupted == flips && c.bitErrors == flipBits,
                   "sparse flips are counted exactly");
        FUZZ_CHECK(c.lost == drops && c.extra == 0 && missing == 0,
                   "sparse drops are counted exactly");
    }
    return 0;
}
