// The line check: the pattern, the verifier's counts for every kind of
// fault, and the whole check over pseudo-terminals joined by a simulated
// line that paces characters and puts faults in on the way. Failures that a
// pseudo-terminal cannot produce are injected through the system-call seam.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "linecheck/LineCheck.h"
#include "linecheck/LineCheckTexts.h"
#include "linecheck/Pattern.h"
#include "linecheck/SoakReport.h"
#include "linecheck/Verifier.h"
#include "support/Descriptors.h"
#include "support/FakeSysfs.h"
#include "support/HangBound.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"
#include "support/SystemCallFaults.h"

using namespace ravok::linecheck;
using ravok::port::FlowControl;
using ravok::port::Framing;
using ravok::port::k7E1;
using ravok::port::k8N1;
using ravok::portuse::Target;
using ravok::testing::Call;
using ravok::testing::Fault;
using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::OpenDescriptors;
using ravok::testing::PseudoTerminal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A character device no sysfs lists, reported for a pseudo-terminal's
// slave: a serial port the check knows nothing of, which holds its writer
// only when its flow control does.
const dev_t kUnknownSerialPort = makedev(240, 7);

// ---------------------------------------------------------------- pattern

// The PRBS characters, unpacked least significant bit first as a UART sends
// them, are the sequence b[n] = b[n-14] xor b[n-15] itself, and every
// position is found again from the characters there.
TEST(linecheck_test, PrbsCharactersCarryTheSequenceAndLocateEverywhere) {
    for (const unsigned bits : {5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(bits);
        const PatternSequence pattern(PatternKind::Prbs15, bits);
        EXPECT_EQ(pattern.Period(), bits == 7 ? 4681u : 32767u);
        std::vector<int> stream;
        for (std::size_t j = 0; j < 2 * pattern.Period(); ++j) {
            const std::uint8_t c = pattern.At(j);
            ASSERT_EQ(c & ~pattern.Mask(), 0);
            for (unsigned k = 0; k < bits; ++k) stream.push_back((c >> k) & 1);
        }
        for (std::size_t n = 15; n < stream.size(); ++n) {
            ASSERT_EQ(stream[n], stream[n - 14] ^ stream[n - 15]) << "bit " << n;
        }
        EXPECT_EQ(std::count(stream.begin(), stream.begin() + 32767, 1), 16384);
        for (std::size_t j = 0; j < pattern.Period(); ++j) {
            const auto found = pattern.Locate(pattern.From(j), pattern.LockLength());
            ASSERT_TRUE(found.has_value()) << j;
            ASSERT_EQ(*found, j);
        }
    }
}

// A file of one's own: its bytes cut to the data bits, a file that repeats
// itself sent as its repeating part, and every place found again where a
// stretch of the file occurs once in it; where one occurs twice, no place.
std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t state = seed;
    for (std::uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// 3000 bytes where the 200 from 500 on are the 200 from 2000 on again.
std::vector<std::uint8_t> FileWithARepeat() {
    std::vector<std::uint8_t> file = RandomBytes(3000, 7);
    std::copy(file.begin() + 2000, file.begin() + 2200, file.begin() + 500);
    return file;
}

TEST(linecheck_test, AFileIsCutToTheDataBitsAndLocatedWhereItAllows) {
    const std::vector<std::uint8_t> ab = {'A', 'B', 'A', 'B', 'A', 'B'};
    EXPECT_EQ(PatternSequence(ab, 8).Period(), 2u);
    const std::vector<std::uint8_t> high = {0xFF, 0x80, 0x41};
    const PatternSequence seven(high, 7);
    EXPECT_EQ(seven.At(0), 0x7F);
    EXPECT_EQ(seven.At(1), 0x00);
    EXPECT_EQ(seven.At(5), 0x41);

    const std::vector<std::uint8_t> random = RandomBytes(5000, 1);
    for (const unsigned bits : {5u, 8u}) {
        SCOPED_TRACE(bits);
        const PatternSequence pattern(random, bits);
        EXPECT_EQ(pattern.Period(), 5000u);
        for (std::size_t j = 0; j < pattern.Period(); ++j) {
            ASSERT_EQ(pattern.Locate(pattern.From(j), pattern.LockLength()), j);
        }
    }

    const PatternSequence repeat(FileWithARepeat(), 8);
    EXPECT_FALSE(repeat.Locate(repeat.From(600), repeat.LockLength()));
    EXPECT_TRUE(repeat.Repeats(repeat.From(600)));
    EXPECT_EQ(repeat.Locate(repeat.From(1500), repeat.LockLength()), 1500u);
    EXPECT_FALSE(repeat.Repeats(repeat.From(1500)));
}

TEST(linecheck_test, CountingPatternWrapsAtTheDataBits) {
    const PatternSequence seven(PatternKind::Count, 7);
    EXPECT_EQ(seven.Period(), 128u);
    EXPECT_EQ(seven.At(127), 127);
    EXPECT_EQ(seven.At(128), 0);
    EXPECT_EQ(seven.At(300), 300 % 128);
    const std::uint8_t run[] = {254, 255, 0, 1};
    EXPECT_EQ(PatternSequence(PatternKind::Count, 8).Locate(run, 4), 254u);
    const std::uint8_t broken[] = {254, 255, 1, 2};
    EXPECT_FALSE(PatternSequence(PatternKind::Count, 8).Locate(broken, 4));
}

// A rack's pairs each send a sequence of their own: no run as long as a
// receiver locks on with occurs in two of them, at any phase and any data
// bits, so a receiver never takes another pair's stream for its own. Each
// is still a sequence a receiver places itself in, and read backwards, too.
TEST(linecheck_test, EachPairOfARackHasASequenceNoOtherShares) {
    for (const PatternKind kind : {PatternKind::Prbs15, PatternKind::Count}) {
        for (const unsigned bits : {5u, 6u, 7u, 8u}) {
            SCOPED_TRACE(PatternName(kind) + " " + std::to_string(bits));
            const unsigned pairs = std::min(16u,
                                            SequencesOf(kind, bits));
            std::vector<PatternSequence> sequences;
            for (unsigned k = 0; k < pairs; ++k) sequences.emplace_back(kind, bits, k);
            // Sequence 0 is what a check on its own sends.
            const PatternSequence single(kind, bits);
            EXPECT_TRUE(std::equal(single.From(0), single.From(0) + single.Period(),
                                   sequences[0].From(0)));
            // Every run a receiver locks on with, of every sequence, once.
            const std::size_t lock = single.LockLength();
            // (At most 8 characters of at most 8 bits: one number each.)
            std::unordered_map<std::uint64_t, unsigned> owner;
            owner.reserve(pairs * single.Period());
            for (unsigned k = 0; k < pairs; ++k) {
                const PatternSequence& sequence = sequences[k];
                ASSERT_EQ(sequence.LockLength(), lock);
                for (std::size_t j = 0; j < sequence.Period(); ++j) {
                    std::uint64_t run = 0;
                    for (std::size_t i = 0; i < lock; ++i) run = run << 8 | sequence.At(j + i);
                    const auto [at, fresh] = owner.emplace(run, k);
                    ASSERT_TRUE(fresh) << "sequences " << at->second << " and " << k
                                       << " share a run at " << j;
                    // It places a receiver where it was taken.
                    if (j % 97 == 0) {
                        EXPECT_EQ(sequence.Locate(sequence.From(j), lock), j);
                    }
                }
            }
            // Read backwards, the characters are a sequence a receiver
            // places itself in too.
            const PatternSequence backwards = sequences.back().Reversed();
            ASSERT_EQ(backwards.Period(), sequences.back().Period());
            for (std::size_t j = 0; j < backwards.Period(); j += 101) {
                EXPECT_EQ(backwards.At(j), sequences.back().At(backwards.Period() - 1 - j));
                EXPECT_EQ(backwards.Locate(backwards.From(j), backwards.LockLength()), j);
            }
        }
    }
    EXPECT_EQ(SequencesOf(PatternKind::File, 8), 1u);
}

// A receiver wired to another pair's sender counts nothing of it intact
// and names that pair; its own sender's sequence, heard, is no other's.
TEST(linecheck_test, AReceiverHearingAnotherPairNamesIt) {
    std::vector<PatternSequence> rack;
    for (unsigned k = 0; k < 4; ++k) rack.emplace_back(PatternKind::Prbs15, 8, k);
    std::vector<std::uint8_t> theirs(20000);
    rack[2].Fill(0, theirs.data(), theirs.size());
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed ? "both ends here" : "a receiver on its own");
        Verifier verifier(rack[0], nullptr);
        verifier.HearOthers({&rack[1], &rack[2], &rack[3]});
        if (placed) {
            verifier.SetBound(theirs.size());
        } else {
            verifier.FindPlace();
        }
        verifier.Feed(theirs.data(), theirs.size());
        verifier.Finish(placed ? theirs.size() : verifier.Position());
        if (placed) {
            ASSERT_TRUE(verifier.Heard());
            EXPECT_EQ(*verifier.Heard(), 1u);  // rack[2], the second of the others
            EXPECT_GT(verifier.HeardChars(), theirs.size() * 9 / 10);
        }
        // Nothing of theirs counts as this pair's.
        EXPECT_LT(verifier.Counts().intact, theirs.size() / 100);
        EXPECT_FALSE(verifier.Counts().Errors() == 0 && verifier.Counts().beforePlace == 0);
    }
    // Its own sender heard: nobody else's.
    std::vector<std::uint8_t> own(5000);
    rack[0].Fill(0, own.data(), own.size());
    Verifier verifier(rack[0], nullptr);
    verifier.HearOthers({&rack[1], &rack[2], &rack[3]});
    verifier.SetBound(own.size());
    verifier.Feed(own.data(), own.size());
    verifier.Finish(own.size());
    EXPECT_FALSE(verifier.Heard());
    EXPECT_EQ(verifier.Counts().intact, own.size());
}

// ---------------------------------------------------------------- verifier

// A received stream: the pattern from `first` to `sent`, with faults.
struct Received {
    std::uint64_t first = 0;
    std::map<std::uint64_t, std::uint8_t> flips{};
    std::set<std::uint64_t> drops{};
    std::map<std::uint64_t, std::vector<std::uint8_t>> inserts{};  // before the character
    std::vector<std::uint8_t> before{};  // stale bytes ahead of everything
    bool invert = false;
    std::uint8_t highBits = 0;  // set above the data bits, as noise on a 7-bit UART might
};

std::vector<std::uint8_t> Build(const PatternSequence& pattern, std::uint64_t sent,
                                const Received& r) {
    std::vector<std::uint8_t> bytes = r.before;
    for (std::uint64_t i = r.first; i < sent; ++i) {
        if (const auto in = r.inserts.find(i); in != r.inserts.end()) {
            bytes.insert(bytes.end(), in->second.begin(), in->second.end());
        }
        if (r.drops.count(i)) continue;
        std::uint8_t c = pattern.At(i);
        if (const auto flip = r.flips.find(i); flip != r.flips.end()) c ^= flip->second;
        if (r.invert) c = static_cast<std::uint8_t>(~c & pattern.Mask());
        bytes.push_back(c | r.highBits);
    }
    return bytes;
}

struct Expected {
    std::uint64_t corrupted = 0, bitErrors = 0, lost = 0, extra = 0, resyncs = 0;
};

struct VerifierCase {
    const char* name;
    PatternKind kind;
    unsigned dataBits;
    std::uint64_t sent;
    Received received;
    Expected expected;
    // The errors as the verifier reports them, in order.
    std::vector<std::string> lines;
    std::uint64_t missing = 0;  // sent, never arrived, and the line did not go on past them
};

std::set<std::uint64_t> Range(std::uint64_t from, std::uint64_t count) {
    std::set<std::uint64_t> positions;
    for (std::uint64_t i = 0; i < count; ++i) positions.insert(from + i);
    return positions;
}

const PatternSequence& Prbs8() {
    static const PatternSequence pattern(PatternKind::Prbs15, 8);
    return pattern;
}

const std::vector<VerifierCase> kVerifierCases = {
    {"clean", PatternKind::Prbs15, 8, 2000, {}, {}, {}},
    {"one_bit", PatternKind::Prbs15, 8, 2000, {.flips = {{100, 0x01}}}, {1, 1}, {}},
    {"neighbours_corrupted",
     PatternKind::Prbs15,
     8,
     2000,
     {.flips = {{100, 0x07}, {101, 0x80}}},
     {2, 4},
     {}},
    {"burst_of_ten",
     PatternKind::Prbs15,
     8,
     2000,
     {.flips = {{300, 1},
                {301, 1},
                {302, 1},
                {303, 1},
                {304, 1},
                {305, 1},
                {306, 1},
                {307, 1},
                {308, 1},
                {309, 1}}},
     {10, 10},
     {}},
    {"one_dropped",
     PatternKind::Prbs15,
     8,
     2000,
     {.drops = {700}},
     {0, 0, 1, 0, 1},
     {"Char 700 lost"}},
    {"five_dropped",
     PatternKind::Prbs15,
     8,
     2000,
     {.drops = Range(700, 5)},
     {0, 0, 5, 0, 1},
     {"Chars 700 to 704 lost (5)"}},
    {"one_inserted",
     PatternKind::Prbs15,
     8,
     2000,
     {.inserts = {{800, {0x00}}}},
     {0, 0, 0, 1, 1},
     {"1 extra character before char 800"}},
    {"one_repeated",
     PatternKind::Count,
     8,
     2000,
     {.inserts = {{800, {799 % 256}}}},
     {0, 0, 0, 1, 1},
     {"1 extra character before char 800"}},
    {"three_inserted_7bit",
     PatternKind::Count,
     7,
     2000,
     {.inserts = {{800, {0x7F, 0x7F, 0x7F}}}},
     {0, 0, 0, 3, 1},
     {"3 extra characters before char 800"}},
    {"mixed",
     PatternKind::Prbs15,
     7,
     3000,
     {.flips = {{1200, 0x10}}, .drops = {600, 2400, 2401}, .inserts = {{1800, {0x2A}}}},
     {1, 1, 3, 1, 3},
     {"Char 600 lost", "Char 1200: expected 0x" /* checked by prefix */,
      "1 extra character before char 1800", "Chars 2400 to 2401 lost (2)"}},
    {"dropped_at_the_wrap",
     PatternKind::Count,
     8,
     1000,
     {.drops = {255, 256}},
     {0, 0, 2, 0, 1},
     {"Chars 255 to 256 lost (2)"}},
    {"started_late",
     PatternKind::Prbs15,
     8,
     2000,
     {.first = 50},
     {0, 0, 50, 0, 1},
     {"Chars 0 to 49 lost (50)"}},
    {"stale_bytes_first",
     PatternKind::Prbs15,
     8,
     2000,
     {.before = {0xFF, 0xFF, 0xFF}},
     {0, 0, 0, 3, 1},
     {"3 extra characters before char 0"}},
    {"dropped_next_to_last",
     PatternKind::Prbs15,
     8,
     2000,
     {.drops = {1998}},
     {0, 0, 1, 0, 1},
     {"Char 1998 lost"}},
    {"tail_missing", PatternKind::Prbs15, 8, 2000, {.drops = Range(1990, 10)}, {}, {}, 10},
    {"high_bits_ignored_7bit", PatternKind::Prbs15, 7, 2000, {.highBits = 0x80}, {}, {}},
    {"inverted_line", PatternKind::Prbs15, 8, 1000, {.invert = true}, {1000, 8000}, {}},
};

class VerifierTest : public ::testing::TestWithParam<VerifierCase> {};

// Each case fed at once, a character at a time and in odd chunks: the
// counts and the errors never depend on how the reads cut the stream.
TEST_P(VerifierTest, CountsEachFaultOnceWhateverTheChunks) {
    const VerifierCase& c = GetParam();
    const PatternSequence pattern(c.kind, c.dataBits);
    const std::vector<std::uint8_t> bytes = Build(pattern, c.sent, c.received);
    for (const std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        std::vector<CharError> errors;
        Verifier verifier(pattern, [&](const CharError& e) { errors.push_back(e); });
        verifier.SetBound(c.sent);
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            verifier.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        }
        verifier.Finish(c.sent);
        const VerifierCounts& n = verifier.Counts();
        EXPECT_EQ(n.received, bytes.size());
        EXPECT_EQ(n.corrupted, c.expected.corrupted);
        EXPECT_EQ(n.bitErrors, c.expected.bitErrors);
        EXPECT_EQ(n.lost, c.expected.lost);
        EXPECT_EQ(n.extra, c.expected.extra);
        EXPECT_EQ(n.resyncs, c.expected.resyncs);
        EXPECT_EQ(verifier.Missing(), c.missing);
        EXPECT_TRUE(CountsAddUp(n, c.sent, verifier.Missing()));
        if (!c.lines.empty()) {
            ASSERT_EQ(errors.size(), c.lines.size());
            for (std::size_t i = 0; i < errors.size(); ++i) {
                EXPECT_EQ(ErrorLine(errors[i]).rfind(c.lines[i], 0), 0u) << ErrorLine(errors[i]);
            }
        } else {
            EXPECT_EQ(errors.size(),
                      c.expected.corrupted + (c.expected.lost > 0) + (c.expected.extra > 0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifierTest, ::testing::ValuesIn(kVerifierCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(linecheck_test, CharactersSinceTheLastErrorStartAgainAtEachError) {
    Received r{.flips = {{1000, 0x01}}};
    const std::vector<std::uint8_t> bytes = Build(Prbs8(), 5000, r);
    Verifier verifier(Prbs8(), nullptr);
    verifier.Feed(bytes.data(), 900);
    EXPECT_EQ(verifier.Counts().sinceLastError, 900u);
    verifier.Feed(bytes.data() + 900, bytes.size() - 900);
    EXPECT_EQ(verifier.Counts().sinceLastError, 3999u);
}

// A receiver on its own finds its place wherever the stream starts: what
// came before counts as neither intact nor wrong, and error positions count
// from the first character placed.
struct PlaceCase {
    const char* name;
    PatternKind kind;
    unsigned dataBits;
    std::uint64_t first;  // where the stream starts in the sender's count
    Received received;    // positions from `first` on
    Expected expected;
    std::vector<std::string> lines;
    // Positions before `first` that the walk back from the place took
    // (noise ahead of the stream, taken as corrupted characters there).
    std::uint64_t earlier = 0;
};

// A run of `count` characters of `pattern` from `from`: a replay of them.
std::vector<std::uint8_t> Run(const PatternSequence& pattern, std::uint64_t from,
                              std::size_t count) {
    std::vector<std::uint8_t> run(count);
    pattern.Fill(from, run.data(), count);
    return run;
}

std::map<std::uint64_t, std::uint8_t> FlipAll(std::uint64_t from, std::uint64_t count,
                                              std::uint8_t bits) {
    std::map<std::uint64_t, std::uint8_t> flips;
    for (std::uint64_t i = 0; i < count; ++i) flips[from + i] = bits;
    return flips;
}

// Every fault counts once wherever the receiver found its place: what came
// before it is checked from there back. Positions are told from the first
// character placed, the walk back included.
const std::vector<PlaceCase> kPlaceCases = {
    {"prbs_mid_period", PatternKind::Prbs15, 8, 12345, {}, {}, {}},
    // Noise ahead of the stream cannot be placed: it fails the check.
    {"prbs_5bit_noise_first",
     PatternKind::Prbs15,
     5,
     777,
     {.before = {0x1F, 0x00, 0x15}},
     {0, 0, 0, 2, 1},
     {"2 extra characters before char 1"},
     1},
    {"count_7bit_a_drop",
     PatternKind::Count,
     7,
     90,
     {.drops = {590}},
     {0, 0, 1, 0, 1},
     {"Char 500 lost"}},
    {"prbs_a_flip",
     PatternKind::Prbs15,
     7,
     4000,
     {.flips = {{4300, 0x02}}},
     {1, 1},
     {"Char 300: expected 0x"}},
    {"file_noise_first",
     PatternKind::File,
     8,
     1234,
     {.before = {0x00}},
     {1, 3, 0, 0, 0},
     {"Char 0: expected 0x"},
     1},
    // The first 300 characters all corrupted: no place until after them,
    // and every one of them counted.
    {"prbs_corrupted_before_its_place",
     PatternKind::Prbs15,
     8,
     5000,
     {.flips = FlipAll(5000, 300, 0x01)},
     {300, 300, 0, 0, 0},
     {"Char 0: expected 0x", "Char 1: expected 0x"}},
    // Which of two copies is the extra one, a receiver on its own cannot
    // tell: the one before the place it found is.
    {"count_duplicate_before_its_place",
     PatternKind::Count,
     8,
     100,
     {.inserts = {{102, {101}}}},
     {0, 0, 0, 1, 1},
     {"1 extra character before char 1"}},
    {"prbs_replay_before_its_place",
     PatternKind::Prbs15,
     8,
     5000,
     {.inserts = {{5006, Run(Prbs8(), 5000, 6)}}},
     {0, 0, 0, 6, 1},
     {"6 extra characters before char 0"}},
    // A replay after the place: extra, not a loss of most of a period.
    {"prbs_replay_after_its_place",
     PatternKind::Prbs15,
     8,
     5000,
     {.inserts = {{6500, Run(Prbs8(), 6000, 500)}}},
     {0, 0, 0, 500, 1},
     {"500 extra characters before char 1500"}},
    {"prbs_duplicate_after_its_place",
     PatternKind::Prbs15,
     8,
     5000,
     {.inserts = {{6000, Run(Prbs8(), 5999, 1)}}},
     {0, 0, 0, 1, 1},
     {"1 extra character before char 100"}},
};

class PlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceTest, FindsItsPlaceAndCountsFromThere) {
    const PlaceCase& c = GetParam();
    const PatternSequence pattern = c.kind == PatternKind::File
                                        ? PatternSequence(RandomBytes(3000, 3), c.dataBits)
                                        : PatternSequence(c.kind, c.dataBits);
    Received r = c.received;
    r.first = c.first;
    const std::uint64_t end = c.first + 2000;
    const std::vector<std::uint8_t> bytes = Build(pattern, end, r);
    for (const std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(chunk);
        std::vector<CharError> errors;
        Verifier verifier(pattern, [&](const CharError& e) { errors.push_back(e); });
        verifier.FindPlace();
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            verifier.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        }
        ASSERT_TRUE(verifier.Placed());
        const std::uint64_t reached = verifier.Position();
        verifier.Finish(reached);
        const std::uint64_t spanned = reached - verifier.Origin();
        const VerifierCounts& n = verifier.Counts();
        EXPECT_EQ(n.beforePlace, 0u);
        EXPECT_EQ(n.received, bytes.size());
        EXPECT_EQ(spanned, 2000u + c.earlier);
        EXPECT_EQ(n.corrupted, c.expected.corrupted);
        EXPECT_EQ(n.bitErrors, c.expected.bitErrors);
        EXPECT_EQ(n.lost, c.expected.lost);
        EXPECT_EQ(n.extra, c.expected.extra);
        EXPECT_EQ(n.resyncs, c.expected.resyncs);
        EXPECT_EQ(n.intact, spanned - c.expected.lost - c.expected.corrupted);
        EXPECT_TRUE(CountsAddUp(n, spanned, verifier.Missing()));
        ASSERT_EQ(errors.size(), c.expected.corrupted + c.expected.resyncs);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(ErrorLine(errors[i]).rfind(c.lines[i], 0), 0u) << ErrorLine(errors[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, PlaceTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise never places a receiver on its own: all of it came before its place.
TEST(linecheck_test, NoiseNeverGivesAReceiverItsPlace) {
    const std::vector<std::uint8_t> noise = RandomBytes(3000, 11);
    Verifier verifier(Prbs8(), nullptr);
    verifier.FindPlace();
    verifier.Feed(noise.data(), noise.size());
    EXPECT_FALSE(verifier.Placed());
    verifier.Finish(verifier.Position());
    EXPECT_EQ(verifier.Counts().beforePlace, 3000u);
    EXPECT_EQ(verifier.Counts().intact, 0u);
    EXPECT_TRUE(CountsAddUp(verifier.Counts(), 0, verifier.Missing()));
}

// A slip where the file is unique is placed exactly; one inside a stretch
// the file holds twice (longer than a doubtful stretch) cannot be, and the
// counts say so.
TEST(linecheck_test, AFilePatternPlacesASlipOnlyWhereTheFileAllows) {
    const PatternSequence pattern(FileWithARepeat(), 8);
    const struct {
        std::uint64_t drop;
        bool placeable;
    } cases[] = {{1500, true}, {520, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drop);
        const std::vector<std::uint8_t> bytes = Build(pattern, 4000, {.drops = {c.drop}});
        Verifier verifier(pattern, nullptr);
        verifier.SetBound(4000);
        verifier.Feed(bytes.data(), bytes.size());
        verifier.Finish(4000);
        const VerifierCounts& n = verifier.Counts();
        EXPECT_TRUE(CountsAddUp(n, 4000, verifier.Missing()));
        if (c.placeable) {
            EXPECT_EQ(n.lost, 1u);
            EXPECT_EQ(n.Errors(), 1u);
            EXPECT_EQ(n.unplaced, 0u);
        } else {
            EXPECT_GT(n.unplaced, 0u);
            EXPECT_EQ(n.unplacedInRepeats, n.unplaced);
            EXPECT_NE(UnplacedText(n).find("where the pattern file repeats itself, so that a "
                                           "slip there cannot be placed"),
                      std::string::npos)
                << UnplacedText(n);
        }
    }
}

// ---------------------------------------------------------------- texts

TEST(linecheck_test, ErrorLinesAndRegisterRates) {
    EXPECT_EQ(ErrorLine({CharErrorKind::Corrupted, 1234, 1, 0x5A, 0x5B, 1}),
              "Char 1234: expected 0x5A, received 0x5B (1 bit wrong)");
    EXPECT_EQ(ErrorLine({CharErrorKind::Corrupted, 7, 1, 0x00, 0x0F, 4}),
              "Char 7: expected 0x00, received 0x0F (4 bits wrong)");
    EXPECT_EQ(ErrorLine({CharErrorKind::Lost, 10, 3}), "Chars 10 to 12 lost (3)");
    EXPECT_EQ(ErrorLine({CharErrorKind::Extra, 10, 2}), "2 extra characters before char 10");

    // A code word runs at its registers' rate, a plain rate at itself.
    EXPECT_NEAR(ExpectedRate(0x71000304), 48e6 / 57, 1e-6);
    EXPECT_EQ(ExpectedRate(115200), 115200.0);
    EXPECT_EQ(BitsPerFrame(k7E1), 10u);
    EXPECT_EQ(BitsPerFrame(k8N1), 10u);
    EXPECT_EQ(BitsPerFrame({5, 'N', 1}), 7u);
    EXPECT_EQ(BitsPerFrame({8, 'E', 2}), 12u);
    EXPECT_EQ(BitsPerFrame({7, 'M', 2}), 11u);
}

TEST(linecheck_test, SummaryLineSaysWhatHappened) {
    LineCheckResult r;
    r.framing = k8N1;
    r.requested = 0x71000304;
    r.registerRate = 48e6 / 57;  // the registers of 0x71000304
    r.sent = 1000;
    r.counts.received = 1000;
    r.counts.intact = 1000;
    r.measuredRate = 842000;
    r.errorPpm = -125.4;
    EXPECT_EQ(SummaryLine(r),
              "Line check 8N1 at 1895826180 (842105 baud): 1000 of 1000 characters intact, 0 "
              "corrupted, 0 lost, 0 extra; 0 bit errors in 8000 bits (BER < 3.8e-04); line "
              "842000 baud (-125 ppm); completed.");
    EXPECT_TRUE(r.Intact());

    r.countersBefore = ravok::port::ReceiveCounters{};
    r.countersAfter = ravok::port::ReceiveCounters{3, 1, 0, 0, 0};
    EXPECT_FALSE(r.Intact());
    EXPECT_NE(SummaryLine(r).find("receiver counted frame 3, parity 1, overrun 0"),
              std::string::npos);

    LineCheckResult failed;
    failed.reason = StopReason::OpenFailed;
    failed.requested = 9600;
    failed.openFailureA = "/dev/ttyS9: No such file or directory";
    EXPECT_EQ(SummaryLine(failed),
              "Line check 7E1 at 9600: a port did not open: /dev/ttyS9: No such file or "
              "directory.");
    EXPECT_FALSE(failed.Intact());
}

// The description the JSON, the summary and the log line walk: a key or a
// label written twice would shadow a field in the JSON or the summary, and a
// field with nothing to give would be lost. A check that did not get its
// ports set shows what it was asked and why it ended, no counts.
TEST(linecheck_test, TheResultIsDescribedOnce) {
    std::vector<std::string_view> keys;
    std::vector<std::string_view> labels;
    for (const LineCheckField& field : LineCheckFields()) {
        EXPECT_TRUE(field.jsonKey || field.label);
        if (field.jsonKey) {
            keys.push_back(*field.jsonKey);
            EXPECT_NE(field.value, nullptr) << *field.jsonKey;
        }
        if (field.label) {
            labels.push_back(*field.label);
            EXPECT_TRUE(field.value || field.row) << *field.label;
        }
    }
    for (auto* names : {&keys, &labels}) {
        std::sort(names->begin(), names->end());
        EXPECT_EQ(std::adjacent_find(names->begin(), names->end()), names->end())
            << *std::adjacent_find(names->begin(), names->end());
    }

    LineCheckResult failed;
    failed.reason = StopReason::Refused;
    failed.requested = 9600;
    std::vector<std::string> shown;
    for (const auto& [label, value] : SummaryFields(failed)) shown.push_back(label);
    EXPECT_EQ(shown, (std::vector<std::string>{"ports", "framing", "requested", "result"}));
}

// What an ending found, as the engine keeps it, becomes one sentence, the
// same for the window, the text and the JSON.
TEST(linecheck_test, EndingFactsBecomeTheirDetail) {
    using ravok::port::WriteError;
    LineCheckResult base;
    base.deviceA = "/dev/ttyUSB0";
    base.deviceB = "/dev/ttyUSB1";
    base.requested = 9600;
    struct Case {
        StopReason reason;
        std::function<void(LineCheckResult&)> facts;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {StopReason::Completed, [](LineCheckResult&) {}, ""},
        {StopReason::Stalled,
         [](LineCheckResult& r) {
             r.ending.quietSeconds = 2.04;
             r.ending.noData = true;
             r.ending.receivedBy = 4096;
         },
         "/dev/ttyUSB1: no data for 2.0 s after 4096 characters"},
        {StopReason::Stalled,
         [](LineCheckResult& r) {
             r.ending.quietSeconds = 0.96;
             r.ending.receivedBy = 1;
         },
         "/dev/ttyUSB1: nothing placed for 1.0 s after 1 characters"},
        {StopReason::DeadLine, [](LineCheckResult& r) { r.ending.quietSeconds = 2; },
         "/dev/ttyUSB1: nothing placed for 2.0 s"},
        {StopReason::Deadline, [](LineCheckResult& r) { r.ending.ranSeconds = 13.25; },
         "not done after 13.2 s, the time the check may take at 9600 baud"},
        {StopReason::ReceiverGone,
         [](LineCheckResult& r) {
             r.ending.readError = {5, "Input/output error"};
         },
         "/dev/ttyUSB1: Input/output error"},
        {StopReason::ReadFailed, [](LineCheckResult&) {}, "/dev/ttyUSB1: not open"},
        {StopReason::WriteStalled,
         [](LineCheckResult& r) {
             r.ending.write =
                 ravok::port::WriteOutcome{WriteError::TimedOut, {}, "/dev/ttyUSB0", 1010};
         },
         "/dev/ttyUSB0: write timed out after 1010 ms"},
        {StopReason::OpenFailed,
         [](LineCheckResult& r) {
             r.openFailureA = "/dev/ttyUSB0: busy";
             r.openFailureB = "/dev/ttyUSB1: gone";
         },
         "/dev/ttyUSB0: busy; /dev/ttyUSB1: gone"},
    };
    for (const Case& c : cases) {
        LineCheckResult r = base;
        r.reason = c.reason;
        c.facts(r);
        EXPECT_EQ(StopDetail(r), c.detail) << StopReasonName(c.reason);
        // The stop text shows the same detail, its devices quoted.
        if (c.detail.starts_with("/dev/")) {
            EXPECT_NE(StopText(r).find(": '/dev/ttyUSB"), std::string::npos) << StopText(r);
        }
    }
}

// ---------------------------------------------------------------- the check

// Collects what a check reports.
class Recorder : public LineCheckObserver {
  public:
    void Started(const LineCheckResult&) override { ++started; }
    void Error(const CharError& error) override { errors.push_back(error); }
    void Progress(const LineCheckProgress& p) override {
        ++progress;
        if (onProgress) onProgress(p);
    }

    int started = 0;
    int progress = 0;
    std::vector<CharError> errors;
    std::function<void(const LineCheckProgress&)> onProgress;
};

LineCheckPorts Ports(const PseudoTerminal& a, const std::string& b) {
    return {Target::Device(a.SlavePath()), Target::Device(b)};
}

LineCheckPorts Ports(const PseudoTerminal& a, const PseudoTerminal& b) {
    return Ports(a, b.SlavePath());
}

LineCheckResult Check(const LineCheckPorts& ports, const LineCheckSettings& settings,
                      Recorder& recorder, const std::atomic<bool>& stop) {
    return RunLineCheck(ports, {}, settings, stop, recorder);
}

LineCheckResult Check(const LineCheckPorts& ports, const LineCheckSettings& settings,
                      Recorder& recorder) {
    std::atomic<bool> stop{false};
    return Check(ports, settings, recorder, stop);
}

struct LineCase {
    const char* name;
    Framing framing;
    PatternKind pattern;
    bool loopback;
    LineFaults faults;
    Expected expected;
};

const std::vector<LineCase> kLineCases = {
    {"clean_7E1_prbs", k7E1, PatternKind::Prbs15, false, {}, {}},
    {"clean_8N1_count_loopback", k8N1, PatternKind::Count, true, {}, {}},
    {"bits_flipped_7E1",
     k7E1,
     PatternKind::Prbs15,
     false,
     {.flips = {{500, 0x07}, {900, 0x40}}},
     {2, 4}},
    {"one_dropped_8N1", k8N1, PatternKind::Prbs15, false, {.drops = {700}}, {0, 0, 1, 0, 1}},
    {"run_dropped_loopback",
     k7E1,
     PatternKind::Prbs15,
     true,
     {.drops = {700, 701, 702, 703, 704}},
     {0, 0, 5, 0, 1}},
    {"one_inserted_count",
     k8N1,
     PatternKind::Count,
     false,
     {.inserts = {{800, {0x00}}}},
     {0, 0, 0, 1, 1}},
    {"mixed_7E1_count",
     k7E1,
     PatternKind::Count,
     false,
     {.flips = {{1200, 0x10}}, .drops = {600, 2400, 2401}, .inserts = {{1800, {0x2A}}}},
     {1, 1, 3, 1, 3}},
};

class LineTest : public ::testing::TestWithParam<LineCase> {};

// Unpaced, over real pseudo-terminals: exact counts for each fault put on
// the line, and the same descriptors open afterwards as before.
TEST_P(LineTest, CountsExactlyWhatTheLineDid) {
    const LineCase& c = GetParam();
    PseudoTerminal a;
    PseudoTerminal b;
    ravok::testing::TempDir dir;
    // The loopback plug is named twice, once through a symlink: it opens once.
    const std::string alias = (dir.Path() / "alias").string();
    std::filesystem::create_symlink(a.SlavePath(), alias);
    LineSimulator line(a, c.loopback ? a : b, {0, 10, c.framing.dataBits}, c.faults);
    const int descriptors = OpenDescriptors();

    LineCheckSettings settings;
    settings.value = 115200;
    settings.framing = c.framing;
    settings.pattern = c.pattern;
    settings.chars = 3000;
    settings.gapLimitMs = 10000;
    Recorder recorder;
    const LineCheckResult r = Check(c.loopback ? Ports(a, alias) : Ports(a, b), settings, recorder);

    EXPECT_EQ(r.reason, StopReason::Completed) << StopText(r);
    EXPECT_EQ(r.loopback, c.loopback);
    EXPECT_EQ(r.sent, 3000u);
    EXPECT_EQ(r.counts.corrupted, c.expected.corrupted);
    EXPECT_EQ(r.counts.bitErrors, c.expected.bitErrors);
    EXPECT_EQ(r.counts.lost, c.expected.lost);
    EXPECT_EQ(r.counts.extra, c.expected.extra);
    EXPECT_EQ(r.counts.resyncs, c.expected.resyncs);
    EXPECT_EQ(r.counts.received, 3000 - c.expected.lost + c.expected.extra);
    EXPECT_EQ(r.counts.intact, 3000 - c.expected.lost - c.expected.corrupted);
    // A pseudo-terminal keeps 8 data bits whatever is asked: all 8 are checked.
    EXPECT_EQ(r.bitsCompared, 8u);
    EXPECT_EQ(r.BitsChecked(), (3000 - c.expected.lost) * 8);
    EXPECT_EQ(r.inFlight, 0u);
    EXPECT_TRUE(r.countsAddUp);
    const bool clean = c.expected.corrupted + c.expected.lost + c.expected.extra == 0;
    EXPECT_EQ(r.Intact(), clean);
    EXPECT_EQ(r.BitErrorRateUpper95().has_value(), c.expected.bitErrors == 0);
    EXPECT_EQ(recorder.started, 1);
    EXPECT_EQ(recorder.errors.size(), c.expected.corrupted + c.expected.resyncs);
    EXPECT_EQ(r.readBack, 115200u);
    // A pseudo-terminal's driver keeps no receive counters.
    EXPECT_FALSE(r.countersBefore);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Faults, LineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PaceCase {
    const char* name;
    double rate;
    double ppm;
    double seconds;
    Framing framing = k8N1;
};

class PaceTest : public ::testing::TestWithParam<PaceCase> {};

// On a line paced like a real one the measured rate is within 1 % of what
// the line runs at, and the difference to the rate asked for shows. A
// machine too busy to run the check's sender in time lets the simulated
// line pause, and then it really runs slower than its pace: such a run says
// nothing of the measurement, and the check is run again, a few times at most.
TEST_P(PaceTest, MeasuresTheRateTheLineRunsAt) {
    const PaceCase& c = GetParam();
    const double lineRate = c.rate * (1 + c.ppm / 1e6);
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {c.rate, BitsPerFrame(c.framing), c.framing.dataBits},
                           LineFaults{.ppm = c.ppm});
        LineCheckSettings settings;
        settings.value = static_cast<std::uint32_t>(c.rate);
        settings.framing = c.framing;
        settings.seconds = c.seconds;
        Recorder recorder;
        const LineCheckResult r = Check(Ports(a, b), settings, recorder);
        line.Stop();
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
        ASSERT_TRUE(r.measuredRate) << SummaryLine(r);
        EXPECT_GE(recorder.progress, 3);
        if (line.RanDry() && attempt < 5) continue;
        if (line.RanDry()) GTEST_SKIP() << "the machine never let the simulated line keep its pace";
        EXPECT_NEAR(*r.measuredRate, lineRate, lineRate * 0.01) << SummaryLine(r);
        EXPECT_NEAR(*r.errorPpm, c.ppm, 10000) << SummaryLine(r);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PaceTest,
                         ::testing::Values(PaceCase{"at_9600", 9600, 0, 2.0},
                                           PaceCase{"at_115200", 115200, 0, 1.5},
                                           PaceCase{"at_115200_3pct_slow", 115200, -30000, 1.5},
                                           // 12 bits a frame: a check that took 10 would
                                           // measure 20 % slow.
                                           PaceCase{"at_115200_8E2", 115200, 0, 1.5, {8, 'E', 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every framing, every pattern: the line carries only the data bits, the
// receiver counts each fault once, and the read-back tells what the driver
// kept (a pseudo-terminal: 8 data bits and no parity, whatever is asked).
struct FramingCase {
    const char* name;
    Framing framing;
    PatternKind pattern;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, CutsThePatternToTheDataBitsAndCountsEachFault) {
    const FramingCase& c = GetParam();
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {0, BitsPerFrame(c.framing), c.framing.dataBits},
                       {.flips = {{400, 0x01}}, .drops = {900}});
    LineCheckSettings settings;
    settings.value = 115200;
    settings.framing = c.framing;
    settings.pattern = c.pattern;
    if (c.pattern == PatternKind::File) {
        settings.patternBytes =
            std::make_shared<const std::vector<std::uint8_t>>(RandomBytes(1000, 5));
        settings.patternFile = "/tmp/pattern.bin";
    }
    settings.chars = 3000;
    settings.gapLimitMs = 10000;
    Recorder recorder;
    const LineCheckResult r = Check(Ports(a, b), settings, recorder);

    EXPECT_EQ(r.reason, StopReason::Completed) << SummaryLine(r);
    EXPECT_EQ(r.sent, 3000u);
    EXPECT_EQ(r.counts.corrupted, 1u) << SummaryLine(r);
    EXPECT_EQ(r.counts.bitErrors, 1u);
    EXPECT_EQ(r.counts.lost, 1u);
    EXPECT_EQ(r.counts.extra, 0u);
    EXPECT_EQ(r.counts.unplaced, 0u);
    // The eighth bit the pseudo-terminal carries, and any above the data
    // bits, arrived clear.
    EXPECT_EQ(r.bitsCompared, 8u);
    const Framing kept{8, 'N', c.framing.stopBits};
    if (c.framing == kept) {
        EXPECT_FALSE(r.framingSetA);
    } else {
        EXPECT_EQ(r.framingSetA, kept);
        EXPECT_NE(SummaryFields(r)[1].second.find("port A's driver reports " +
                                                  ravok::port::FramingName(kept)),
                  std::string::npos)
            << SummaryFields(r)[1].second;
    }
    EXPECT_EQ(r.pattern, c.pattern);
    if (c.pattern == PatternKind::File) {
        EXPECT_NE(SummaryFields(r)[1].second.find("file '/tmp/pattern.bin'"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, FramingTest,
    ::testing::Values(FramingCase{"5N2_prbs", {5, 'N', 2}, PatternKind::Prbs15},
                      FramingCase{"6O1_count", {6, 'O', 1}, PatternKind::Count},
                      FramingCase{"7S1_file", {7, 'S', 1}, PatternKind::File},
                      FramingCase{"7E1_prbs", k7E1, PatternKind::Prbs15},
                      FramingCase{"8M1_count", {8, 'M', 1}, PatternKind::Count},
                      FramingCase{"8E2_file", {8, 'E', 2}, PatternKind::File},
                      FramingCase{"8N1_file", k8N1, PatternKind::File}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one end each

// The two ends as two checks of their own, on two threads: the sender alone
// on port A, the receiver alone on port B, started before or after it. The
// receiver ends once the line has been quiet for its gap limit, and counts
// the faults of the stretch it heard.
struct TwoEndsCase {
    const char* name;
    bool receiverFirst;
    PatternKind pattern;
    LineFaults faults;
    Expected expected;
};

class TwoEndsTest : public ::testing::TestWithParam<TwoEndsCase> {};

TEST_P(TwoEndsTest, TheReceiverFindsItsPlaceAndCountsWhatTheLineDid) {
    const TwoEndsCase& c = GetParam();
    PseudoTerminal a;
    PseudoTerminal b;
    // Paced, so that the line still runs when a receiver started second
    // comes: what the line carried before, nobody took.
    LineSimulator line(a, b, {460800, 10, 8}, c.faults);
    LineCheckSettings settings;
    settings.value = 460800;
    settings.framing = k8N1;
    settings.pattern = c.pattern;
    settings.gapLimitMs = 1000;
    LineCheckSettings sending = settings;
    sending.mode = LineCheckMode::SendOnly;
    sending.chars = 40000;
    LineCheckSettings receiving = settings;
    receiving.mode = LineCheckMode::ReceiveOnly;
    receiving.seconds = 0;

    LineCheckResult received;
    Recorder receiverSays;
    std::thread receiver;
    const auto startReceiver = [&] {
        receiver = std::thread([&] {
            received =
                Check({Target::Device(b.SlavePath()), std::nullopt}, receiving, receiverSays);
        });
    };
    if (c.receiverFirst) startReceiver();
    std::this_thread::sleep_for(300ms);
    Recorder senderSays;
    std::thread sender([&] {
        const LineCheckResult sent =
            Check({Target::Device(a.SlavePath()), std::nullopt}, sending, senderSays);
        EXPECT_EQ(sent.reason, StopReason::Completed) << SummaryLine(sent);
        EXPECT_EQ(sent.sent, 40000u);
        // A pseudo-terminal does not pace its writer: the sender cannot judge
        // its rate, and says that the receiving end must; it does not pass.
        EXPECT_EQ(sent.rateFinding, RateFinding::NotPaced) << SummaryLine(sent);
        EXPECT_FALSE(sent.Passed()) << SummaryLine(sent);
        EXPECT_NE(ResultText(sent).find(", rate not judged here: the receiving end must judge it"),
                  std::string::npos)
            << ResultText(sent);
        EXPECT_FALSE(sent.Intact());
        EXPECT_EQ(SummaryLine(sent).find("40000 characters sent (the receiving end judges them)"),
                  SummaryLine(sent).find("40000"));
    });
    if (!c.receiverFirst) {
        std::this_thread::sleep_for(300ms);
        startReceiver();
    }
    sender.join();
    receiver.join();

    const LineCheckResult& r = received;
    EXPECT_EQ(r.mode, LineCheckMode::ReceiveOnly);
    EXPECT_EQ(r.reason, StopReason::LineQuiet) << SummaryLine(r);
    EXPECT_EQ(r.counts.corrupted, c.expected.corrupted) << SummaryLine(r);
    EXPECT_EQ(r.counts.bitErrors, c.expected.bitErrors) << SummaryLine(r);
    EXPECT_EQ(r.counts.lost, c.expected.lost) << SummaryLine(r);
    EXPECT_EQ(r.counts.extra, c.expected.extra) << SummaryLine(r);
    EXPECT_EQ(r.counts.beforePlace, 0u);
    EXPECT_EQ(r.counts.received, r.counts.intact + r.counts.corrupted + r.counts.extra);
    // Started first, it heard everything; started second, from wherever the
    // line was (back-pressure held the rest).
    if (c.receiverFirst) {
        EXPECT_EQ(r.sent, 40000u);
    }
    EXPECT_LE(r.sent, 40000u);
    EXPECT_TRUE(r.countsAddUp);
    EXPECT_EQ(r.Intact(), c.expected.corrupted + c.expected.lost + c.expected.extra == 0)
        << SummaryLine(r);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, TwoEndsTest,
    ::testing::Values(
        TwoEndsCase{"receiver_first_clean", true, PatternKind::Prbs15, {}, {}},
        TwoEndsCase{"receiver_second_clean", false, PatternKind::Count, {}, {}},
        TwoEndsCase{"receiver_first_faults",
                    true,
                    PatternKind::Prbs15,
                    {.flips = {{25000, 0x10}}, .drops = {30000}, .inserts = {{35000, {0xAA}}}},
                    {1, 1, 1, 1}},
        TwoEndsCase{"receiver_second_faults",
                    false,
                    PatternKind::Prbs15,
                    {.flips = {{25000, 0x10}}, .drops = {30000}},
                    {1, 1, 1}},
        // What comes before the receiver finds its place is checked from
        // there back: every character of it counts.
        TwoEndsCase{"corrupted_before_its_place",
                    true,
                    PatternKind::Prbs15,
                    {.flips = FlipAll(0, 1000, 0x01)},
                    {1000, 1000}},
        TwoEndsCase{"duplicate_before_its_place",
                    true,
                    PatternKind::Prbs15,
                    {.duplicates = {3}},
                    {0, 0, 0, 1}},
        TwoEndsCase{"replay_before_its_place",
                    true,
                    PatternKind::Count,
                    {.replays = {{6, 6}}},
                    {0, 0, 0, 6}},
        // A replay once placed: extra, not most of a period lost.
        TwoEndsCase{"replay_after_its_place",
                    true,
                    PatternKind::Prbs15,
                    {.replays = {{1500, 500}}},
                    {0, 0, 0, 500}}),
    [](const auto& info) { return std::string(info.param.name); });

// A rack of two pairs, each check on a thread of its own as a rack runs
// them, wired straight or crossed (pair one's sender to pair two's receiver
// and the other way round): straight, each pair's own sequence arrives
// intact; crossed, each receiver names the pair it hears and fails.
TEST(linecheck_test, CrossedPairsOfARackNameEachOther) {
    for (const bool crossed : {false, true}) {
        SCOPED_TRACE(crossed ? "crossed" : "straight");
        PseudoTerminal a1, b1, a2, b2;
        LineSimulator one(a1, crossed ? b2 : b1, {115200, 10, 8});
        LineSimulator two(a2, crossed ? b1 : b2, {115200, 10, 8});
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.seconds = 1;
        settings.rack = RackSequencesFor(settings, {"pair-one", "pair-two"});
        ASSERT_TRUE(settings.rack);
        LineCheckResult results[2];
        std::vector<std::thread> pairs;
        for (std::size_t i = 0; i < 2; ++i) {
            pairs.emplace_back([&, i] {
                LineCheckSettings own = settings;
                own.rackPair = i;
                Recorder recorder;
                results[i] = Check(i == 0 ? Ports(a1, b1) : Ports(a2, b2), own, recorder);
            });
        }
        for (std::thread& pair : pairs) pair.join();
        for (std::size_t i = 0; i < 2; ++i) {
            const LineCheckResult& r = results[i];
            SCOPED_TRACE(i);
            if (crossed) {
                // Each sender waits on the other pair's receiver: once one
                // has sent all, the other may stall.
                EXPECT_TRUE(r.reason == StopReason::Completed || r.reason == StopReason::Stalled)
                    << SummaryLine(r);
                EXPECT_EQ(r.heardPair, i == 0 ? "pair-two" : "pair-one") << SummaryLine(r);
                EXPECT_FALSE(r.Intact());
                EXPECT_FALSE(r.Passed());
                EXPECT_LT(r.counts.intact, r.counts.received / 100) << SummaryLine(r);
                EXPECT_NE(ResultText(r).find(", receives the pattern of pair " +
                                             std::string(i == 0 ? "pair-two" : "pair-one") +
                                             ": crossed cables?"),
                          std::string::npos)
                    << ResultText(r);
            } else {
                EXPECT_EQ(r.reason, StopReason::Completed) << SummaryLine(r);
                EXPECT_FALSE(r.heardPair);
                EXPECT_TRUE(r.Intact()) << SummaryLine(r);
                EXPECT_EQ(r.counts.intact, r.sent);
            }
        }
    }
    // One pair is a check on its own: today's sequence.
    LineCheckSettings single;
    EXPECT_FALSE(RackSequencesFor(single, {"only"}));
}

// Flow control across two machines: the receiver alone pauses as it would
// with both ends here, and the sender alone measures its own holds. Here
// the seam's line holds the sender twice for 300 ms.
TEST(linecheck_test, TwoEndsPutTheFlowControlToTheTestBetweenThem) {
    using std::chrono::milliseconds;
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {460800, 10, 8});
    LineCheckSettings settings;
    settings.value = 460800;
    settings.framing = k8N1;
    settings.flow = FlowControl::RtsCts;
    settings.gapLimitMs = 2000;
    LineCheckSettings sending = settings;
    sending.mode = LineCheckMode::SendOnly;
    sending.chars = 80000;
    LineCheckSettings receiving = settings;
    receiving.mode = LineCheckMode::ReceiveOnly;
    receiving.seconds = 0;

    LineCheckResult sent;
    LineCheckResult received;
    {
        ravok::testing::InjectedCalls calls;
        ravok::testing::injection.deviceNumber = kUnknownSerialPort;
        const auto start = std::chrono::steady_clock::now();
        ravok::testing::injection.outputHeld = [start] {
            const auto now = std::chrono::steady_clock::now() - start;
            for (const milliseconds from : {milliseconds(600), milliseconds(1300)}) {
                if (now >= from && now < from + milliseconds(300)) return true;
            }
            return false;
        };
        Recorder receiverSays;
        std::thread receiver([&] {
            received =
                Check({Target::Device(b.SlavePath()), std::nullopt}, receiving, receiverSays);
        });
        std::this_thread::sleep_for(300ms);
        Recorder senderSays;
        sent = Check({Target::Device(a.SlavePath()), std::nullopt}, sending, senderSays);
        receiver.join();
    }
    EXPECT_EQ(sent.reason, StopReason::Completed) << SummaryLine(sent);
    EXPECT_GE(sent.heldSeconds, 0.3) << SummaryLine(sent);
    EXPECT_TRUE(sent.FlowControlHeld()) << SummaryLine(sent);
    EXPECT_TRUE(sent.Passed()) << SummaryLine(sent);
    EXPECT_EQ(FieldText(sent, "flowTested"), "yes");

    EXPECT_EQ(received.reason, StopReason::LineQuiet) << SummaryLine(received);
    EXPECT_EQ(received.sent, 80000u) << SummaryLine(received);
    EXPECT_GE(received.pauses, 1u);
    // Whether its sender was held, the receiver cannot know.
    EXPECT_EQ(FieldText(received, "flowTested"), "-");
    EXPECT_EQ(FieldText(received, "heldSeconds"), "-");
    EXPECT_TRUE(received.Intact()) << SummaryLine(received);
    EXPECT_TRUE(received.Passed()) << SummaryLine(received);
    EXPECT_EQ(received.rateFinding, RateFinding::NotJudged);
}

// A receiver on its own that hears nothing waits for its sender, and says
// so when its time is up; one that hears only noise never passes.
TEST(linecheck_test, AReceiverOnItsOwnNeedsTheSendersPattern) {
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {0, 10, 8}, {.garbleFrom = 0});
    LineCheckSettings receiving;
    receiving.value = 115200;
    receiving.framing = k8N1;
    receiving.mode = LineCheckMode::ReceiveOnly;
    receiving.seconds = 0.5;
    receiving.gapLimitMs = 1000;
    Recorder quiet;
    // Nothing sent at all: its time and the default wait, then "nothing arrived".
    LineCheckSettings waiting = receiving;
    waiting.seconds.reset();
    waiting.chars = 10;
    std::atomic<bool> stop{false};
    const auto started = Clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(1500ms);
        stop.store(true);
    });
    const LineCheckResult nothing =
        Check({Target::Device(b.SlavePath()), std::nullopt}, waiting, quiet, stop);
    stopper.join();
    // Still waiting after a gap limit and more: only the stop ended it.
    EXPECT_GE(Clock::now() - started, 1400ms);
    EXPECT_EQ(nothing.reason, StopReason::Stopped) << SummaryLine(nothing);
    EXPECT_FALSE(nothing.Passed());

    // The line inverts every character: nothing places the receiver.
    LineCheckSettings sending = receiving;
    sending.mode = LineCheckMode::SendOnly;
    sending.seconds.reset();
    sending.chars = 20000;
    std::thread writer([&] {
        std::this_thread::sleep_for(200ms);
        Recorder sender;
        Check({Target::Device(a.SlavePath()), std::nullopt}, sending, sender);
    });
    Recorder noise;
    const LineCheckResult r =
        Check({Target::Device(b.SlavePath()), std::nullopt}, receiving, noise);
    writer.join();
    EXPECT_GT(r.counts.received, 0u);
    EXPECT_EQ(r.counts.beforePlace, r.counts.received);
    EXPECT_EQ(r.sent, 0u);
    EXPECT_FALSE(r.Intact());
    EXPECT_FALSE(r.Passed());
    EXPECT_NE(ResultText(r).find("NOT intact"), std::string::npos) << ResultText(r);
    const auto fields = SummaryFields(r);
    const auto before = std::find_if(fields.begin(), fields.end(),
                                     [](const auto& f) { return f.first == "before its place"; });
    ASSERT_NE(before, fields.end());
    EXPECT_NE(before->second.find("its place in the pattern was never found"), std::string::npos);
}

// ---------------------------------------------------------------- long runs

// Zero seconds runs until stopped, never ending by a time of its own; with
// stopOnError the first error ends it.
TEST(linecheck_test, ALongRunEndsWhenStoppedOrAtTheFirstError) {
    for (const bool onError : {false, true}) {
        SCOPED_TRACE(onError);
        PseudoTerminal plug;
        LineFaults faults;
        if (onError) faults.drops = {20000};
        LineSimulator line(plug, plug, {0, 10, 8}, faults);
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.seconds = 0;
        settings.stopOnError = onError;
        std::atomic<bool> stop{false};
        Recorder recorder;
        std::uint64_t lastSent = 0;
        recorder.onProgress = [&](const LineCheckProgress& p) {
            EXPECT_GE(p.sent, lastSent);
            lastSent = p.sent;
            // Well past any time a check would take by default.
            if (!onError && p.seconds >= 1.0) stop.store(true);
        };
        const LineCheckResult r = Check(Ports(plug, plug.SlavePath()), settings, recorder, stop);
        if (onError) {
            EXPECT_EQ(r.reason, StopReason::FirstError) << SummaryLine(r);
            EXPECT_EQ(r.counts.lost, 1u) << SummaryLine(r);
            EXPECT_NE(SummaryLine(r).find("stopped at the first error"), std::string::npos);
            EXPECT_FALSE(r.Passed());
        } else {
            EXPECT_EQ(r.reason, StopReason::Stopped) << SummaryLine(r);
            EXPECT_GE(r.seconds, 1.0);
            EXPECT_TRUE(r.Intact()) << SummaryLine(r);
            // Until stopped: the stop is its planned end.
            EXPECT_FALSE(r.CutShort());
            EXPECT_TRUE(r.Passed()) << SummaryLine(r);
        }
        EXPECT_GT(r.sent, 20000u);
        EXPECT_TRUE(r.countsAddUp);
    }
}

// A line error only the receiving driver saw (an overrun, a framing
// error the line discipline dropped) ends a check run with stopOnError as
// soon as the counters show it, with every character still in order; both
// ends here and a receiver on its own alike.
TEST(linecheck_test, StopOnErrorStopsAtALineErrorTheDriverCounted) {
    for (const LineCheckMode mode : {LineCheckMode::Both, LineCheckMode::ReceiveOnly}) {
        SCOPED_TRACE(static_cast<int>(mode));
        PseudoTerminal a;
        PseudoTerminal b;
        std::optional<LineSimulator> line;
        if (mode == LineCheckMode::Both) line.emplace(a, b, LinePace{460800, 10, 8});
        LineCheckSettings settings;
        settings.value = 460800;
        settings.framing = k8N1;
        settings.seconds = 0;
        settings.stopOnError = true;
        std::atomic<bool> stop{false};
        std::atomic<bool> feeding{true};
        LineCheckResult r;
        std::thread sender;
        {
            ravok::testing::InjectedCalls calls;
            // The first read, before the check, finds none; every later one
            // an overrun.
            serial_icounter_struct overrun{};
            overrun.overrun = 1;
            ravok::testing::injection.counters = {serial_icounter_struct{}, overrun};
            Recorder recorder;
            // A check that missed the counters would run until stopped.
            recorder.onProgress = [&](const LineCheckProgress& p) {
                if (p.seconds >= 20) stop.store(true);
            };
            if (mode == LineCheckMode::Both) {
                r = Check(Ports(a, b), settings, recorder, stop);
            } else {
                // Its sender is the device side of the port, outside the seam.
                sender = std::thread([&] {
                    const PatternSequence pattern(PatternKind::Prbs15, 8);
                    std::vector<std::uint8_t> chunk(2048);
                    std::uint64_t at = 0;
                    while (feeding.load()) {
                        pattern.Fill(at, chunk.data(), chunk.size());
                        at += chunk.size();
                        b.Write(chunk);
                        std::this_thread::sleep_for(50ms);
                    }
                });
                settings.mode = mode;
                r = Check({Target::Device(b.SlavePath()), std::nullopt}, settings, recorder, stop);
            }
        }
        feeding.store(false);
        if (sender.joinable()) sender.join();
        EXPECT_EQ(r.reason, StopReason::FirstError) << SummaryLine(r);
        EXPECT_TRUE(r.ending.countedByDriver);
        EXPECT_EQ(r.counts.Errors(), 0u) << SummaryLine(r);
        EXPECT_FALSE(r.Passed());
        EXPECT_NE(SummaryLine(r).find("stopped at the first error, which the receiving driver "
                                      "counted"),
                  std::string::npos)
            << SummaryLine(r);
    }
}

// Reports come once per interval, however the progress falls: the totals
// are the check's, and the rises since the last report add up to them.
TEST(linecheck_test, SoakReportsAddUp) {
    SoakReporter reporter(1.0);
    std::vector<SoakReport> reports;
    const double times[] = {0.25, 0.5, 0.99, 1.0, 1.25, 2.1, 2.2, 3.7, 3.9, 4.0, 6.6};
    std::uint64_t received = 0;
    for (const double t : times) {
        LineCheckProgress p;
        p.seconds = t;
        received += 100;
        p.counts.received = received;
        p.counts.intact = received - 1;
        p.counts.lost = 1;
        p.sent = received + 10;
        if (auto report = reporter.Next(p)) reports.push_back(*report);
    }
    std::vector<double> at;
    for (const SoakReport& r : reports) at.push_back(r.seconds);
    EXPECT_EQ(at, (std::vector<double>{1.0, 2.1, 3.7, 4.0, 6.6}));
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].number, i + 1);
        sum += reports[i].sinceLast.received;
        EXPECT_EQ(reports[i].total.received, sum);
    }
    EXPECT_EQ(reports[0].sinceLast.lost, 1u);
    EXPECT_EQ(reports[1].sinceLast.lost, 0u);
    EXPECT_EQ(SoakReportLine(reports[1], true),
              "report 2 at 2.1 s: received 600 (+200), intact 599 (+200), corrupted 0 (+0), lost "
              "1 (+0), extra 0 (+0), bit errors 0 (+0)");
    EXPECT_EQ(SoakReportLine(reports[1], false), "report 2 at 2.1 s: sent 610 (+200)");
}

// ---------------------------------------------------------------- endings

struct EndingCase {
    const char* name;
    bool connected;  // a line joins the two ports
    LineFaults faults;
    unsigned gapLimitMs;
    StopReason reason;
    const char* detail;  // part of the reason's details
    bool stopAfterProgress = false;
};

const std::vector<EndingCase> kEndings = {
    {"nothing_connected", false, {}, 300, StopReason::DeadLine, "no data for"},
    {"long_stall",
     true,
     {.stallAt = 1000, .stallFor = 5000ms},
     400,
     StopReason::Stalled,
     "after 1000 characters"},
    {"short_stall", true, {.stallAt = 1000, .stallFor = 300ms}, 5000, StopReason::Completed, ""},
    {"receiver_vanishes",
     true,
     {.vanishAt = 1000},
     5000,
     StopReason::ReceiverGone,
     "Input/output error"},
    {"sender_vanishes",
     true,
     {.vanishAt = 1000, .vanishSender = true},
     5000,
     StopReason::WriteFailed,
     "Input/output error"},
    {"stop_request", true, {}, 5000, StopReason::Stopped, "", true},
};

class EndingTest : public ::testing::TestWithParam<EndingCase> {};

// A line that dies, stalls or loses a device, and a stop request, each end
// the check with its reason, in bounded time, with every descriptor closed.
TEST_P(EndingTest, EndsWithItsReasonAndClosesEverything) {
    const EndingCase& c = GetParam();
    PseudoTerminal a;
    PseudoTerminal b;
    std::optional<LineSimulator> line;
    // Paced, so that the check is still sending when the fault comes.
    if (c.connected) line.emplace(a, b, LinePace{115200, 10, 8}, c.faults);
    const int descriptors = OpenDescriptors();

    LineCheckSettings settings;
    settings.value = 115200;
    settings.framing = k8N1;
    settings.seconds = c.stopAfterProgress ? 60 : 1.0;
    settings.gapLimitMs = c.gapLimitMs;
    Recorder recorder;
    std::atomic<bool> stop{false};
    if (c.stopAfterProgress) {
        recorder.onProgress = [&](const LineCheckProgress&) { stop = true; };
    }
    const Clock::time_point start = Clock::now();
    const LineCheckResult r = Check(Ports(a, b), settings, recorder, stop);
    const auto took = Clock::now() - start;

    EXPECT_EQ(r.reason, c.reason) << SummaryLine(r);
    EXPECT_NE(StopDetail(r).find(c.detail), std::string::npos) << StopDetail(r);
    // A hang guard only: every wait of the check is bounded far below it.
    EXPECT_LT(took, ravok::testing::kHangBound);
    if (c.reason == StopReason::Completed) {
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
        EXPECT_GE(r.longestGapMs, 250);
    }
    if (c.reason == StopReason::Stopped) {
        EXPECT_LT(took, 20s);
        EXPECT_EQ(r.counts.Errors(), 0u);
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
        // Asked for 60 s and stopped long before: what it checked was
        // intact, but the check was not done.
        EXPECT_TRUE(r.CutShort());
        EXPECT_FALSE(r.Passed());
        EXPECT_EQ(ResultText(r), "stopped before its end, intact");
    }
    if (c.reason == StopReason::DeadLine || c.reason == StopReason::Stalled) {
        // Never arrived: missing, not proven lost, and never intact.
        EXPECT_GT(r.inFlight, 0u);
        EXPECT_TRUE(r.Incomplete());
        EXPECT_FALSE(r.Intact());
    }
    if (c.reason == StopReason::DeadLine) {
        EXPECT_EQ(r.counts.received, 0u);
        EXPECT_EQ(r.inFlight, r.sent);
    }
    EXPECT_TRUE(CountsAddUp(r.counts, r.sent, r.inFlight));
    // The line closed the master side of a device that vanished.
    const int vanished = line && line->Vanished() ? 1 : 0;
    line.reset();
    EXPECT_EQ(OpenDescriptors(), descriptors - vanished);
}

INSTANTIATE_TEST_SUITE_P(Reasons, EndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything went out and the last character never came: once the line has
// been silent for the gap limit the check ends stalled, with that character
// missing (the line may only have been late), never intact.
TEST(linecheck_test, ALastCharacterThatNeverComesLeavesTheCheckIncomplete) {
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {0, 10, 8}, LineFaults{.drops = {2999}});
    LineCheckSettings settings;
    settings.value = 115200;
    settings.framing = k8N1;
    settings.chars = 3000;
    settings.gapLimitMs = 1000;
    Recorder recorder;
    const LineCheckResult r = Check(Ports(a, b), settings, recorder);
    EXPECT_EQ(r.reason, StopReason::Stalled) << SummaryLine(r);
    EXPECT_EQ(r.sent, 3000u);
    EXPECT_EQ(r.counts.intact, 2999u);
    EXPECT_EQ(r.counts.lost, 0u);
    EXPECT_EQ(r.inFlight, 1u);
    EXPECT_FALSE(r.Intact());
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_NE(SummaryLine(r).find(", incomplete (1 character missing)."), std::string::npos)
        << SummaryLine(r);
}

// A stop asked for before the check (by the caller, or a stop signal) ends
// it before anything is opened: opening a port raises DTR and RTS, which
// resets many boards. Port B does not exist: had it been tried, the check
// would have ended with OpenFailed.
TEST(linecheck_test, AStopAskedForFirstOpensNothing) {
    PseudoTerminal a;
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "stop signal" : "caller's stop");
        LineCheckSettings settings;
        settings.value = 0x71000304;
        LineCheckResult r;
        Recorder recorder;
        {
            ravok::testing::InjectedCalls calls;
            std::atomic<bool> stop{!bySignal};
            if (bySignal) ravok::port::RequestStop(SIGTERM);
            r = Check(Ports(a, "/nonexistent/ttyS9"), settings, recorder, stop);
            ravok::port::ClearStopRequest();
            EXPECT_TRUE(ravok::testing::injection.opened.empty());
            EXPECT_TRUE(ravok::testing::injection.sequence.empty());
        }
        EXPECT_EQ(r.reason, StopReason::Stopped);
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.sent, 0u);
        EXPECT_FALSE(r.Intact());
        EXPECT_EQ(recorder.started, 0);
        EXPECT_EQ(r.deviceA, a.SlavePath());
        EXPECT_EQ(r.deviceB, "/nonexistent/ttyS9");
        EXPECT_EQ(r.requested, 0x71000304u);
        EXPECT_TRUE(r.registerRate);
        EXPECT_EQ(r.stopSignal, bySignal ? SIGTERM : 0);
        EXPECT_TRUE(SummaryLine(r).ends_with(
            std::string("0 of 0 characters intact, 0 corrupted, 0 lost, 0 extra; 0 bit errors "
                        "in 0 bits (no bits checked); ") +
            (bySignal ? "stopped by SIGTERM." : "stopped before its end.")))
            << SummaryLine(r);
    }
}

TEST(linecheck_test, PortsThatDoNotOpenOrConfigureEndItBeforeSending) {
    PseudoTerminal a;
    PseudoTerminal held;
    const int descriptors = OpenDescriptors();
    Recorder recorder;
    LineCheckSettings settings;
    settings.value = 9600;

    LineCheckResult r = Check(Ports(a, "/nonexistent/ttyS9"), settings, recorder);
    EXPECT_EQ(r.reason, StopReason::OpenFailed);
    EXPECT_FALSE(r.openFailureA);
    ASSERT_TRUE(r.openFailureB);
    // What is missing, then what there is instead.
    EXPECT_EQ(r.openFailureB->rfind("/nonexistent/ttyS9: No such file or directory; ", 0), 0u)
        << *r.openFailureB;

    // Port A holds its device while port B is tried: the same device named
    // for B would have been a loopback plug, so hold it from outside.
    {
        ravok::port::PortHandle holder = ravok::port::OpenDevice(held.SlavePath());
        ASSERT_TRUE(holder.IsValid());
        r = Check(Ports(a, held), settings, recorder);
        EXPECT_EQ(r.reason, StopReason::OpenFailed);
        EXPECT_NE(r.openFailureB.value_or("").find(held.SlavePath()), std::string::npos);
    }

    settings.value = 0;
    r = Check({Target::Device(a.SlavePath()), std::nullopt}, settings, recorder);
    EXPECT_EQ(r.reason, StopReason::Refused);
    EXPECT_EQ(StopDetail(r), "a rate of 0 hangs up the line");
    EXPECT_EQ(r.sent, 0u);
    EXPECT_EQ(recorder.started, 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// ---------------------------------------------------------------- injected

struct SeamCase {
    const char* name;
    Fault fault;
    StopReason reason;
    const char* detail;
    unsigned gapLimitMs = 2000;
};

const std::vector<SeamCase> kSeamCases = {
    {"read_EIO",
     {Call::Read, EIO, Fault::kEveryTime, 2},
     StopReason::ReceiverGone,
     "Input/output error"},
    {"read_EINVAL",
     {Call::Read, EINVAL, Fault::kEveryTime, 2},
     StopReason::ReadFailed,
     "Invalid argument"},
    {"read_EINTR_once", {Call::Read, EINTR, 1, 1}, StopReason::Completed, ""},
    {"poll_EINTR_once", {Call::Poll, EINTR, 1, 2}, StopReason::Completed, ""},
    {"write_EIO",
     {Call::Write, EIO, Fault::kEveryTime, 3},
     StopReason::WriteFailed,
     "Input/output error"},
    // Port A takes no more: each write waits out its deadline (a second and
    // more), far inside the gap limit, so the silence that follows is not
    // taken for a stalled line.
    {"write_EAGAIN",
     {Call::Write, EAGAIN, Fault::kEveryTime, 3},
     StopReason::WriteStalled,
     "write timed out after",
     60000},
};

class SeamTest : public ::testing::TestWithParam<SeamCase> {};

// Both of the check's threads make their port calls through the seam while
// the faults are in place; the simulated line itself calls the kernel
// directly, so only the check's calls are counted and failed.
TEST_P(SeamTest, ReadAndWriteFailuresEndTheCheckWithTheirReason) {
    const SeamCase& c = GetParam();
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {0, 10, 8});
    const int descriptors = OpenDescriptors();
    LineCheckResult r;
    {
        ravok::testing::InjectedCalls calls;
        ravok::testing::injection.faults = {c.fault};
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.chars = 20000;  // more than the check lets be on the way: several reads
        settings.gapLimitMs = c.gapLimitMs;
        Recorder recorder;
        r = Check(Ports(a, b), settings, recorder);
        EXPECT_GE(ravok::testing::injection.fired, 1) << "the fault never fired";
    }
    EXPECT_EQ(r.reason, c.reason) << SummaryLine(r);
    EXPECT_NE(StopDetail(r).find(c.detail), std::string::npos) << StopDetail(r);
    if (c.reason == StopReason::Completed) {
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Faults, SeamTest, ::testing::ValuesIn(kSeamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver that counts frame and parity errors fails the check even when
// every character compared equal: a wrong rate shows there first.
TEST(linecheck_test, ReceiverCountersThatRiseFailTheCheck) {
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {0, 10, 8});
    LineCheckResult r;
    {
        ravok::testing::InjectedCalls calls;
        serial_icounter_struct before{};
        before.frame = 7;
        serial_icounter_struct after = before;
        after.frame = 10;
        after.parity = 1;
        ravok::testing::injection.counters = {before, after};
        LineCheckSettings settings;
        settings.value = 115200;
        settings.chars = 1000;
        Recorder recorder;
        r = Check(Ports(a, b), settings, recorder);
    }
    EXPECT_EQ(r.reason, StopReason::Completed);
    EXPECT_EQ(r.counts.intact, 1000u);
    ASSERT_TRUE(r.CountersDuring());
    EXPECT_EQ(r.CountersDuring()->frame, 3u);
    EXPECT_EQ(r.CountersDuring()->parity, 1u);
    EXPECT_FALSE(r.Intact());
    EXPECT_NE(SummaryLine(r).find("receiver counted frame 3, parity 1"), std::string::npos);
}

// ---------------------------------------------------------------- flow control, loopback, RS-485

// With flow control the receiver stops reading now and then, and the result
// says whether the sender was held meanwhile: only a line that held it has
// put the flow control to the test. A pseudo-terminal may hold the sender
// by itself (it frees room only once its reader has nearly emptied it), so
// a line that holds the sender for sure is the seam's, and a line that
// never does is a result made up below.
TEST(linecheck_test, FlowControlPausesTheReceiverAndSaysWhetherTheSenderWasHeld) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        FlowControl flow;
        double pace;  // the line's rate; 0 unpaced
        // The line holds port A's output for 300 ms from each of these
        // times after the check starts.
        std::vector<milliseconds> holds;
        // The CTS changes port A's driver counts before and after; none:
        // a driver that counts none (a pseudo-terminal).
        std::optional<std::pair<int, int>> cts;
        bool held;
        const char* says;  // in the flow control row; none for no row
        // The ports are what they are, pseudo-terminals; otherwise they
        // look like a serial port the check knows nothing more of.
        bool pseudoTerminal = false;
    } cases[] = {
        {"no flow control", FlowControl::None, 0, {}, std::nullopt, false, nullptr},
        // Its own back-pressure holds a pseudo-terminal's writer, flow
        // control or not.
        {"a pseudo-terminal holds the sender", FlowControl::RtsCts, 0,
         {milliseconds(300), milliseconds(1300)}, std::nullopt, false,
         "rtscts; the sender was held ", true},
        {"the line holds the sender", FlowControl::RtsCts, 0,
         {milliseconds(300), milliseconds(1300)}, std::nullopt, true,
         "rtscts; the sender was held "},
        {"CTS drops while the line holds the sender", FlowControl::RtsCts, 0,
         {milliseconds(300), milliseconds(1300)}, std::pair{5, 9}, true,
         "rtscts; the sender was held "},
        // Held, but not by RTS/CTS: an emulator's own back-pressure.
        {"CTS never changes while the line holds the sender", FlowControl::RtsCts, 0,
         {milliseconds(300), milliseconds(1300)}, std::pair{5, 5}, false,
         "rtscts; the sender was held "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {c.pace, 10, 8});
        LineCheckResult r;
        {
            ravok::testing::InjectedCalls calls;
            const auto start = std::chrono::steady_clock::now();
            const std::vector<milliseconds> holds = c.holds;
            ravok::testing::injection.outputHeld = [start, holds] {
                const auto now = std::chrono::steady_clock::now() - start;
                for (const milliseconds from : holds) {
                    if (now >= from && now < from + milliseconds(300)) return true;
                }
                return false;
            };
            if (!c.pseudoTerminal) ravok::testing::injection.deviceNumber = kUnknownSerialPort;
            if (c.cts) {
                // Read in turn: port B before, port A before, then after.
                serial_icounter_struct before{};
                serial_icounter_struct senderBefore{};
                senderBefore.cts = c.cts->first;
                serial_icounter_struct senderAfter{};
                senderAfter.cts = c.cts->second;
                ravok::testing::injection.counters = {before, senderBefore, before, senderAfter};
            }
            LineCheckSettings settings;
            settings.value = 115200;
            settings.framing = k8N1;
            settings.flow = c.flow;
            settings.seconds = 2.5;
            settings.gapLimitMs = 10000;
            Recorder recorder;
            r = Check(Ports(a, b), settings, recorder);
        }
        EXPECT_EQ(r.reason, StopReason::Completed) << SummaryLine(r);
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
        EXPECT_EQ(r.flow, c.flow);
        EXPECT_FALSE(r.flowSetA);
        EXPECT_FALSE(r.flowSetB);
        // Read in bursts of 800 ms with pauses of 400 ms: two pauses in 2.5 s.
        if (c.flow == FlowControl::None) {
            EXPECT_EQ(r.pauses, 0u);
            EXPECT_EQ(FieldText(r, "heldSeconds"), "-");
        } else {
            EXPECT_GE(r.pauses, 1u);
            // The receiver's pauses shape the arrivals: no rate verdict.
            EXPECT_EQ(r.rateFinding, RateFinding::NotJudged);
            EXPECT_EQ(RateNote(r),
                      "not judged (the receiver paused to put the flow control to the test)");
        }
        EXPECT_EQ(r.FlowControlHeld(), c.held);
        EXPECT_EQ(FieldText(r, "flowTested"), c.held ? "yes" : "no");
        // An intact line passes only with the flow control asked for put to
        // the test: one that never needed it proves nothing of its wires.
        const bool asked = c.flow != FlowControl::None;
        EXPECT_EQ(r.Passed(), !asked || c.held) << SummaryLine(r);
        EXPECT_EQ(SummaryLine(r).find("flow control not put to the test") != std::string::npos,
                  asked && !c.held)
            << SummaryLine(r);
        // Two holds of 300 ms; the sender meets each a little late at most.
        EXPECT_EQ(r.heldSeconds >= 0.3, !c.holds.empty()) << r.heldSeconds;
        EXPECT_EQ(r.CtsNeverChanged(), c.cts && c.cts->first == c.cts->second);
        if (c.cts) {
            ASSERT_TRUE(r.SenderCountersDuring());
            EXPECT_EQ(r.SenderCountersDuring()->cts, std::uint64_t(c.cts->second - c.cts->first));
        }
        std::optional<std::string> row;
        for (const auto& [label, value] : SummaryFields(r)) {
            if (label == "flow control") row = value;
        }
        EXPECT_EQ(row.has_value(), c.says != nullptr);
        if (row && c.says) {
            EXPECT_EQ(row->rfind(c.says, 0), 0u) << *row;
            EXPECT_EQ(row->ends_with(": the flow control was not put to the test"), !c.held)
                << *row;
            EXPECT_EQ(row->find(", but CTS never changed") != std::string::npos,
                      r.CtsNeverChanged())
                << *row;
            EXPECT_EQ(row->find(", but by a pseudo-terminal") != std::string::npos,
                      c.pseudoTerminal)
                << *row;
        }
    }
}

// What the flow control row says of a check, whatever line it ran on.
TEST(linecheck_test, TheFlowControlRowSaysWhatWasProven) {
    const struct {
        const char* what;
        double held;
        std::optional<FlowControl> keptB;
        std::optional<std::pair<int, int>> cts;  // port A's CTS changes, before and after
        std::string row;
        LineCheckMode mode = LineCheckMode::Both;
        bool pseudoTerminal = false;
    } cases[] = {
        {"never held", 0, std::nullopt, std::nullopt,
         "rtscts; the sender was never held (receiver made 2 pauses): the flow control was not "
         "put to the test"},
        {"held a moment only", 0.01, std::nullopt, std::nullopt,
         "rtscts; the sender was never held (receiver made 2 pauses): the flow control was not "
         "put to the test"},
        {"held, CTS moved", 1.25, std::nullopt, std::pair{0, 4},
         "rtscts; the sender was held 1.25 s while the receiver made 2 pauses"},
        {"held, CTS still", 1.25, std::nullopt, std::pair{3, 3},
         "rtscts; the sender was held 1.25 s while the receiver made 2 pauses, but CTS never "
         "changed: the flow control was not put to the test"},
        {"a driver dropped it", 1.25, FlowControl::None, std::nullopt,
         "rtscts; port B's driver kept none; the sender was held 1.25 s while the receiver made "
         "2 pauses: the flow control was not put to the test"},
        // The two ends on two machines: the sender knows whether it was
        // held, the receiver only that it paused.
        {"a sender alone, never held", 0, std::nullopt, std::nullopt,
         "rtscts; the sender was never held: the flow control was not put to the test",
         LineCheckMode::SendOnly},
        {"a sender alone, held, its CTS moved", 1.25, std::nullopt, std::pair{0, 4},
         "rtscts; the sender was held 1.25 s", LineCheckMode::SendOnly},
        {"a sender alone, held, its CTS still", 1.25, std::nullopt, std::pair{3, 3},
         "rtscts; the sender was held 1.25 s, but CTS never changed: the flow control was not "
         "put to the test",
         LineCheckMode::SendOnly},
        {"a receiver alone", 0, std::nullopt, std::nullopt,
         "rtscts; the receiver made 2 pauses: the sending end tells whether it was held back",
         LineCheckMode::ReceiveOnly},
        {"held by a pseudo-terminal", 1.25, std::nullopt, std::nullopt,
         "rtscts; the sender was held 1.25 s while the receiver made 2 pauses, but by a "
         "pseudo-terminal, which holds its writer itself: the flow control was not put to the "
         "test",
         LineCheckMode::Both, true},
    };
    for (const auto& c : cases) {
        LineCheckResult r;
        r.mode = c.mode;
        r.pseudoTerminal = c.pseudoTerminal;
        r.flow = FlowControl::RtsCts;
        r.pauses = 2;
        r.heldSeconds = c.held;
        r.flowSetB = c.keptB;
        if (c.cts) {
            ravok::port::ReceiveCounters before;
            before.modemLines = true;
            before.cts = static_cast<std::uint64_t>(c.cts->first);
            ravok::port::ReceiveCounters after = before;
            after.cts = static_cast<std::uint64_t>(c.cts->second);
            r.senderCountersBefore = before;
            r.senderCountersAfter = after;
        }
        EXPECT_EQ(FlowText(r, '.'), c.row) << c.what;
        // Not proven fails the check; a receiver alone leaves that to its
        // sender.
        EXPECT_EQ(r.FlowControlUnproven(), c.row.ends_with("not put to the test")) << c.what;
    }
}

// The UART's internal loopback is set after the ports are configured and
// taken out at the close, whether the check ran to its end or was stopped;
// a driver that does not keep it is refused before anything is sent.
TEST(linecheck_test, TheInternalLoopbackIsSetForTheCheckAndTakenOutAfter) {
    const int kDtrRts = TIOCM_DTR | TIOCM_RTS;
    const struct {
        const char* what;
        bool keepsLoop;
        bool stop;  // the caller stops the check once it runs
        StopReason reason;
    } cases[] = {
        {"a 16550", true, false, StopReason::Completed},
        {"a 16550, stopped", true, true, StopReason::Stopped},
        {"a driver without the mode", false, false, StopReason::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PseudoTerminal a;
        // The plug stands for the chip's own loop: a pseudo-terminal has none.
        LineSimulator line(a, a, {0, 10, 8});
        LineCheckResult r;
        int bitsAfter = -1;
        {
            ravok::testing::InjectedCalls calls;
            ravok::testing::injection.modemBits = kDtrRts;
            ravok::testing::injection.keepsLoop = c.keepsLoop;
            LineCheckSettings settings;
            settings.value = 115200;
            settings.framing = k8N1;
            settings.internalLoopback = true;
            if (c.stop) settings.seconds = 60;
            else settings.chars = 5000;
            std::atomic<bool> stop{false};
            Recorder recorder;
            recorder.onProgress = [&](const LineCheckProgress&) {
                if (c.stop) stop.store(true);
            };
            r = RunLineCheck({Target::Device(a.SlavePath()), std::nullopt}, {}, settings, stop,
                             recorder);
            bitsAfter = *ravok::testing::injection.modemBits;
        }
        EXPECT_EQ(r.reason, c.reason) << SummaryLine(r);
        EXPECT_EQ(bitsAfter, kDtrRts) << "the loopback was left on";
        EXPECT_TRUE(r.internalLoopback);
        if (c.reason == StopReason::Refused) {
            EXPECT_EQ(r.sent, 0u);
            EXPECT_FALSE(r.Passed());
            EXPECT_EQ(StopText(r),
                      "the driver refused the settings: " + DeviceText(a.SlavePath()) +
                          ": the driver took the request for the UART's internal loopback but "
                          "does not report it set: it has no such mode");
        } else {
            EXPECT_GT(r.counts.intact, 0u);
            EXPECT_EQ(SummaryFields(r).front().second,
                      DeviceText(a.SlavePath()) + " (the UART's internal loopback)");
        }
        EXPECT_TRUE(!r.closeA || r.closeA->Ok()) << CloseProblem(r);
    }
}

// RS-485 on a loopback plug: the setup the driver read back is in the
// result, and the port gets its own setup back at the close.
TEST(linecheck_test, Rs485IsSetForTheCheckAndGivenBack) {
    PseudoTerminal a;
    LineSimulator line(a, a, {0, 10, 8});
    ravok::port::KernelRs485 own{};  // RS-485 off, as most ports are
    LineCheckResult r;
    std::vector<ravok::port::KernelRs485> written;
    {
        ravok::testing::InjectedCalls calls;
        ravok::testing::injection.rs485 = own;
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.chars = 3000;
        settings.rs485 = ravok::port::Rs485Request{true, false, 1u, std::nullopt};
        Recorder recorder;
        r = Check(Ports(a, a), settings, recorder);
        written = ravok::testing::injection.rs485Written;
    }
    EXPECT_TRUE(r.Passed()) << SummaryLine(r);
    ASSERT_TRUE(r.rs485A);
    EXPECT_EQ(*r.rs485A, (ravok::port::Rs485Settings{true, true, false, 1, 0}));
    EXPECT_EQ(FieldText(r, "rs485A"),
              "on, RTS high while sending and low after, 1 ms before and 0 ms after sending");
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), own);
}

// ---------------------------------------------------------------- hostile lines

// Faults a forwarder can make that a plain flip or drop cannot: each is
// counted once, bounded by what was sent, and none is ever intact.
struct HostileCase {
    const char* name;
    Framing framing;
    PatternKind pattern;
    std::uint64_t chars;
    LineFaults faults;
    Expected expected;
    std::uint64_t bitErrors = 0;  // when expected.bitErrors does not say
};

const std::vector<HostileCase> kHostileCases = {
    // A ring buffer that laps once: a whole period again is extra, not a pass.
    {"replay_of_a_period_count",
     k8N1,
     PatternKind::Count,
     5000,
     {.replays = {{2000, 256}}},
     {0, 0, 0, 256, 1}},
    {"replay_of_a_period_prbs_7bit",
     k7E1,
     PatternKind::Prbs15,
     12000,
     {.replays = {{6000, 4681}}},
     {0, 0, 0, 4681, 1}},
    // Longer than half the counting pattern's period, either way.
    {"burst_of_200_lost_count",
     k8N1,
     PatternKind::Count,
     5000,
     {.drops = Range(1000, 200)},
     {0, 0, 200, 0, 1}},
    {"replay_of_200_count",
     k8N1,
     PatternKind::Count,
     5000,
     {.replays = {{1000, 200}}},
     {0, 0, 0, 200, 1}},
    {"duplicate", k8N1, PatternKind::Prbs15, 3000, {.duplicates = {1500}}, {0, 0, 0, 1, 1}},
    // A swapped pair: one character in place, one lost and one extra.
    {"swapped_pairs",
     k8N1,
     PatternKind::Prbs15,
     3000,
     {.swaps = {500, 1000, 1500}},
     {0, 0, 3, 3, 3}},
    // A flip two characters before a drop: one corrupted, one lost.
    {"flip_then_drop",
     k8N1,
     PatternKind::Prbs15,
     3000,
     {.flips = {{998, 0x01}}, .drops = {1000}},
     {1, 1, 1, 0, 1}},
    // Dense, but farther apart than the lock length: still exact.
    {"flips_every_40_drops_every_41",
     k8N1,
     PatternKind::Prbs15,
     4090,
     {.dropEvery = 41, .flipEvery = 40, .flipEveryBits = 0x01},
     {100, 100, 99, 0, 99}},
    // The eighth bit of a 7-bit character, on a line that carries 8.
    {"eighth_bit_7E1",
     k7E1,
     PatternKind::Prbs15,
     2000,
     {.flipEvery = 100, .flipEveryBits = 0x80},
     {20, 20, 0, 0, 0}},
    // After the last character sent.
    {"extra_after_the_last",
     k8N1,
     PatternKind::Prbs15,
     3000,
     {.duplicates = {2999}},
     {0, 0, 0, 1, 1}},
};

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, CountsWhatTheLineDidAndNeverPasses) {
    const HostileCase& c = GetParam();
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {0, 10, 8}, c.faults);
    LineCheckSettings settings;
    settings.value = 115200;
    settings.framing = c.framing;
    settings.pattern = c.pattern;
    settings.chars = c.chars;
    settings.gapLimitMs = 10000;
    Recorder recorder;
    const LineCheckResult r = Check(Ports(a, b), settings, recorder);
    EXPECT_EQ(r.reason, StopReason::Completed) << SummaryLine(r);
    EXPECT_EQ(r.sent, c.chars);
    EXPECT_EQ(r.counts.corrupted, c.expected.corrupted) << SummaryLine(r);
    EXPECT_EQ(r.counts.bitErrors, c.expected.bitErrors) << SummaryLine(r);
    EXPECT_EQ(r.counts.lost, c.expected.lost) << SummaryLine(r);
    EXPECT_EQ(r.counts.extra, c.expected.extra) << SummaryLine(r);
    EXPECT_EQ(r.counts.resyncs, c.expected.resyncs) << SummaryLine(r);
    EXPECT_EQ(r.inFlight, 0u);
    EXPECT_TRUE(CountsAddUp(r.counts, r.sent, r.inFlight));
    EXPECT_LE(r.counts.intact, r.sent);
    EXPECT_FALSE(r.Intact()) << SummaryLine(r);
    if (std::string(c.name) == "extra_after_the_last") {
        ASSERT_EQ(recorder.errors.size(), 1u);
        EXPECT_EQ(ErrorLine(recorder.errors[0]),
                  "1 extra character after the last one sent (char 2999)");
    }
    if (std::string(c.name) == "swapped_pairs") {
        ASSERT_FALSE(recorder.errors.empty());
        EXPECT_EQ(ErrorLine(recorder.errors[0]), "Chars 500 and 501 swapped");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A check asked for a number of characters on a line that loses every
// second one ends by its deadline (the characters' time at the asked rate
// times 1.5, plus the gap limit), incomplete, however the sender is held.
TEST(linecheck_test, ALossyLineEndsByTheDeadline) {
    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, {10000, 10, 8}, LineFaults{.dropEvery = 2});
    LineCheckSettings settings;
    settings.value = 10000;
    settings.framing = k8N1;
    settings.chars = 1000;
    settings.gapLimitMs = 1000;
    Recorder recorder;
    const Clock::time_point start = Clock::now();
    const LineCheckResult r = Check(Ports(a, b), settings, recorder);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, ravok::testing::kHangBound);
    EXPECT_TRUE(r.reason == StopReason::Deadline || r.reason == StopReason::Stalled)
        << SummaryLine(r);
    EXPECT_FALSE(r.Intact());
    EXPECT_TRUE(CountsAddUp(r.counts, r.sent, r.inFlight));
    // 1000 characters take 1 s at 10000 baud: 1.5 s, plus 1 s.
    EXPECT_LT(r.seconds, 2.5 + 1.0) << SummaryLine(r);
}

// A stall longer than the gap limit shows as the longest gap, and a line
// that never delivers is a dead line, not a completed check.
TEST(linecheck_test, EndingsSayWhatHappened) {
    {
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {115200, 10, 8},
                           LineFaults{.stallAt = 2000, .stallFor = std::chrono::seconds(30)});
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.seconds = 5;
        settings.gapLimitMs = 1000;
        Recorder recorder;
        const LineCheckResult r = Check(Ports(a, b), settings, recorder);
        EXPECT_EQ(r.reason, StopReason::Stalled) << SummaryLine(r);
        EXPECT_GE(r.longestGapMs, 1000) << SummaryLine(r);
        EXPECT_TRUE(r.Incomplete());
    }
    {
        PseudoTerminal plug;  // nothing joins it to anything
        LineCheckSettings settings;
        settings.value = 115200;
        settings.seconds = 1;
        settings.gapLimitMs = 500;
        Recorder recorder;
        const LineCheckResult r =
            Check({Target::Device(plug.SlavePath()), std::nullopt}, settings, recorder);
        EXPECT_EQ(r.reason, StopReason::DeadLine) << SummaryLine(r);
        EXPECT_EQ(StopReasonName(r.reason), "deadLine");
        EXPECT_EQ(r.inFlight, r.sent);
        EXPECT_NE(SummaryLine(r).find(", incomplete ("), std::string::npos) << SummaryLine(r);
    }
}

// ---------------------------------------------------------------- the rate

// The one rule for a port's rate: past half a bit by the stop bit the line
// was checked at another rate; a code word is asked at its register rate.
TEST(linecheck_test, SetRatesAreJudgedAgainstTheRateAsked) {
    const struct {
        std::uint32_t asked;
        std::uint32_t readBack;
        std::optional<double> real;
        bool usable;
    } cases[] = {
        {842105, 842105, std::nullopt, true},
        {842105, 115200, std::nullopt, false},  // a 16550 that kept its old rate
        {100000, 100000, 115200.0, false},      // the divisor makes another rate
        {9600, 9600, 9600.0, true},
        {842105, 842105, 827586.0, true},               // -17,241 ppm: 0.16 bit
        {0x71000304, 0x71000304, std::nullopt, false},  // taken as 1.9 Gbaud
        {0x71000304, 842105, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const SetRateVerdict v = JudgeSetRate(c.asked, c.readBack, true, c.real, k7E1);
        EXPECT_EQ(v.Usable(), c.usable) << v.errorPpm;
        EXPECT_EQ(v.fromRealRate, c.real.has_value());
    }
    EXPECT_NEAR(DefaultRateTolerancePpm(k7E1), 26316, 1);
    EXPECT_NEAR(DefaultRateTolerancePpm(k8N1), 26316, 1);

    LineCheckResult r;
    r.requested = 842105;
    r.rateFinding = RateFinding::SetOff;
    r.rateSetOff = JudgeSetRate(842105, 115200, true, std::nullopt, k7E1);
    EXPECT_EQ(RateProblem(r),
              "Driver set 115200 baud, not 842105: the line was checked at another rate");
    r.rateSetOffPort = 'B';
    r.rateSetOffInput = true;
    EXPECT_EQ(RateProblem(r),
              "Port B's driver receives at 115200 baud, not 842105: the line was checked at "
              "another rate");
}

// A line paced far below the rate asked fails with its figure; an unpaced
// one (a pseudo-terminal) gets a note and passes.
TEST(linecheck_test, TheMeasuredRateIsJudged) {
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced at 66078" : "unpaced");
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {paced ? 66078.0 : 0.0, 10, 8});
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.seconds = 1.5;
        Recorder recorder;
        const LineCheckResult r = Check(Ports(a, b), settings, recorder);
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
        if (paced) {
            if (line.RanDry()) GTEST_SKIP() << "the machine did not let the line keep its pace";
            EXPECT_EQ(r.rateFinding, RateFinding::MeasuredOff) << SummaryLine(r);
            EXPECT_FALSE(r.Passed());
            EXPECT_NE(RateProblem(r).find("the line runs at "), std::string::npos);
        } else {
            EXPECT_EQ(r.rateFinding, RateFinding::NotPaced) << SummaryLine(r);
            EXPECT_TRUE(r.Passed());
        }
    }
}

// Lines paced steadily off the rate asked for, on pseudo-terminals joined
// by the simulated line: each fails with its figure, for a check of 1.5 s and
// for one of 0.4 s (too short for three slices), faster or slower. A line
// at the rate asked passes both. A machine too busy to run the sender in
// time lets the simulated line run dry, slower than its pace: such a run is
// done again, a few times at most.
struct OffPaceCase {
    const char* name;
    double factor;  // the line's pace over the rate asked for
    double seconds;
};

class OffPaceTest : public ::testing::TestWithParam<OffPaceCase> {};

TEST_P(OffPaceTest, ASteadyPaceOffTheRateAskedFails) {
    const OffPaceCase& c = GetParam();
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {115200 * c.factor, 10, 8});
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.seconds = c.seconds;
        Recorder recorder;
        const LineCheckResult r = Check(Ports(a, b), settings, recorder);
        line.Stop();
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
        if (line.RanDry() && attempt < 5) continue;
        if (line.RanDry()) GTEST_SKIP() << "the machine never let the simulated line keep its pace";
        ASSERT_TRUE(r.measuredRate) << SummaryLine(r);
        ASSERT_TRUE(r.rateUncertaintyPpm) << SummaryLine(r);
        if (c.factor == 1) {
            EXPECT_EQ(r.rateFinding, RateFinding::AsExpected) << SummaryLine(r);
            EXPECT_TRUE(r.Passed()) << SummaryLine(r);
        } else {
            EXPECT_EQ(r.rateFinding, RateFinding::MeasuredOff) << SummaryLine(r);
            EXPECT_FALSE(r.Passed());
            EXPECT_NE(RateProblem(r).find("the line runs at "), std::string::npos) << RateProblem(r);
            EXPECT_EQ(ResultText(r), "completed, intact, at another rate");
        }
        // The figure is as close as it says it is: a short check's is
        // coarser, and on a busy machine more than 2 % off.
        const double within = std::max(0.02, *r.rateUncertaintyPpm / 1e6);
        EXPECT_NEAR(*r.measuredRate, 115200 * c.factor, 115200 * c.factor * within)
            << SummaryLine(r);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Paces, OffPaceTest,
                         ::testing::Values(OffPaceCase{"half_long", 0.5, 1.5},
                                           OffPaceCase{"half_short", 0.5, 0.4},
                                           OffPaceCase{"slow_10pct_long", 0.9, 1.5},
                                           OffPaceCase{"slow_10pct_short", 0.9, 0.4},
                                           OffPaceCase{"fast_10pct_long", 1.1, 1.5},
                                           OffPaceCase{"fast_10pct_short", 1.1, 0.4},
                                           OffPaceCase{"twice_long", 2, 1.5},
                                           OffPaceCase{"twice_short", 2, 0.4},
                                           OffPaceCase{"as_asked_long", 1, 1.5},
                                           OffPaceCase{"as_asked_short", 1, 0.4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender on its own judges its rate from how its driver's output queue
// drains. A pseudo-terminal stands in for a UART through the system-call
// seam: its device number is a serial port's, and TIOCOUTQ answers what the
// simulated line has not yet taken of what was written (as a UART's driver
// counts what it has not yet sent). Without the seam it is a
// pseudo-terminal, which does not pace its writer.
struct SenderCase {
    const char* name;
    bool uart;
    double factor;  // the line's pace over the rate asked for
    double seconds;
    // The driver's count: whole buffers of this many bytes (0: exact), or
    // none at all.
    int buffer = 0;
    bool untold = false;
    RateFinding finding = RateFinding::AsExpected;
    bool passed = false;
};

class SenderTest : public ::testing::TestWithParam<SenderCase> {};

TEST_P(SenderTest, ASenderOnItsOwnPassesOnlyOnWhatItMeasured) {
    const SenderCase& c = GetParam();
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {115200 * c.factor, 10, 8});
        // What arrives at port B is read and dropped, so that the line goes on.
        std::atomic<bool> done{false};
        std::thread reader([&] {
            const int fd = ::open(b.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            termios raw{};
            ::tcgetattr(fd, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
            char buffer[4096];
            while (!done.load()) {
                pollfd in{fd, POLLIN, 0};
                if (::poll(&in, 1, 20) > 0) (void)!::read(fd, buffer, sizeof buffer);
            }
            ::close(fd);
        });
        LineCheckSettings settings;
        settings.value = 115200;
        settings.framing = k8N1;
        settings.mode = LineCheckMode::SendOnly;
        settings.seconds = c.seconds;
        LineCheckResult r;
        {
            ravok::testing::InjectedCalls calls;
            if (c.uart) {
                ravok::testing::injection.deviceNumber = kUnknownSerialPort;
                ravok::testing::injection.outputQueue =
                    [&](std::uint64_t written) -> std::optional<int> {
                    if (c.untold) return std::nullopt;
                    const std::uint64_t queued = written - std::min(written, line.Taken());
                    if (c.buffer == 0) return static_cast<int>(queued);
                    // Whole buffers, as a USB adapter's driver counts them.
                    return static_cast<int>((queued + c.buffer - 1) / c.buffer * c.buffer);
                };
            }
            Recorder recorder;
            r = Check({Target::Device(a.SlavePath()), std::nullopt}, settings, recorder);
        }
        done.store(true);
        reader.join();
        line.Stop();
        EXPECT_EQ(r.reason, StopReason::Completed) << SummaryLine(r);
        if (line.RanDry() && c.finding != RateFinding::NotPaced && attempt < 5) continue;
        EXPECT_EQ(r.rateFinding, c.finding) << SummaryLine(r) << " " << RateNote(r);
        EXPECT_EQ(r.Passed(), c.passed) << SummaryLine(r);
        // The text says what the exit status will.
        const std::string result = ResultText(r);
        if (c.passed) {
            EXPECT_NE(result.find("sent at the rate asked for"), std::string::npos) << result;
        } else if (c.finding == RateFinding::MeasuredOff) {
            EXPECT_NE(result.find(", at another rate"), std::string::npos) << result;
        } else {
            EXPECT_NE(result.find(", rate not judged here: the receiving end must judge it"),
                      std::string::npos)
                << result;
        }
        if (c.finding == RateFinding::AsExpected || c.finding == RateFinding::MeasuredOff) {
            ASSERT_TRUE(r.measuredRate) << SummaryLine(r);
            EXPECT_NEAR(*r.measuredRate, 115200 * c.factor, 115200 * c.factor * 0.03)
                << SummaryLine(r);
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SenderTest,
    ::testing::Values(
        SenderCase{"pseudo_terminal", false, 1, 1, 0, false, RateFinding::NotPaced, false},
        SenderCase{"uart_as_asked", true, 1, 1.5, 0, false, RateFinding::AsExpected, true},
        SenderCase{"uart_twice_as_fast", true, 2, 1.5, 0, false, RateFinding::MeasuredOff,
                   false},
        SenderCase{"uart_slow", true, 0.5, 1.5, 0, false, RateFinding::MeasuredOff, false},
        // A queue counted in whole 4 KB buffers, over 0.3 s: too coarse to
        // tell.
        SenderCase{"coarse_queue", true, 1, 0.3, 4096, false, RateFinding::NotJudged, false},
        SenderCase{"queue_untold", true, 1, 0.5, 0, true, RateFinding::NotJudged, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule for a measured rate, at 9600 baud 8N1 (tolerance 26316 ppm, the
// frame bears 52632): a steady pace is judged however far off it is, the
// tolerance widened by the figure's own uncertainty; only a line that held
// nothing back, arrivals in bursts far above the rate, or faster than any
// UART, are not paced. An emulator
// delivering in bursts (QEMU's USB serial, measured inside its guest) gave
// a median of 5985 baud while carrying eight times the rate: not paced, not
// slow.
TEST(linecheck_test, AMeasuredRateIsJudgedWithItsOwnPrecision) {
    struct Case {
        const char* name;
        RateMeasurement measured;
        RateFinding finding;
    };
    const Case cases[] = {
        {"paced, within the tolerance", {9650, 0.001, 9500, false}, RateFinding::AsExpected},
        {"3.1 % off, measured to 1 %", {9900, 0.01, 9800, false}, RateFinding::AsExpected},
        {"5 % slow", {9100, 0.001, 9000, false}, RateFinding::MeasuredOff},
        {"7 % fast", {10300, 0.001, 10100, false}, RateFinding::MeasuredOff},
        {"1.5x, steady", {14400, 0.001, 14300, false}, RateFinding::MeasuredOff},
        {"2x, steady", {19200, 0.001, 19000, false}, RateFinding::MeasuredOff},
        {"20x, steady: a wrong clock, not a pseudo-terminal",
         {194721, 0.001, 190000, false},
         RateFinding::MeasuredOff},
        {"20x in bursts", {194721, 0.001, 190000, true}, RateFinding::NotPaced},
        {"faster than any UART", {263e6, 0.001, 250e6, false}, RateFinding::NotPaced},
        {"slow median, carried 8x: an emulator's bursts",
         {5985, 0.01, 79760, false},
         RateFinding::NotPaced},
        {"slow median, slow carry: a slow line", {5985, 0.01, 5900, false},
         RateFinding::MeasuredOff},
        {"median as asked, carried 1.56x: no paced line does that",
         {9600, 0.001, 15000, false},
         RateFinding::MeasuredOff},
        // A short check: coarse, yet -27 % and +100 % fail.
        {"27 % slow, measured to 5 %", {7008, 0.05, 7000, false}, RateFinding::MeasuredOff},
        {"twice as fast, measured to 20 %", {19200, 0.2, 19000, false},
         RateFinding::MeasuredOff},
        {"as asked, measured to 6 %: more than the frame bears", {9600, 0.06, 9500, false},
         RateFinding::NotJudged},
        {"5 % fast, measured to 6 %", {10080, 0.06, 10000, false}, RateFinding::NotJudged},
        // Everything sent had arrived whenever the receiver looked: nothing
        // held it back, however steady the figure. A paced line keeps some
        // on its way at nearly every read, and is judged.
        {"20x steady, caught up at half the reads", {194721, 0.001, 190000, false, 0.5},
         RateFinding::NotPaced},
        {"2x steady, caught up at 3 % of the reads", {19200, 0.001, 19000, false, 0.03},
         RateFinding::MeasuredOff},
        {"as asked, caught up at 3 % of the reads", {9650, 0.001, 9500, false, 0.03},
         RateFinding::AsExpected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JudgeMeasuredRate(c.measured, 9600, 26316, FrameBearsPpm(k8N1)), c.finding);
    }
    EXPECT_NEAR(FrameBearsPpm(k8N1), 52632, 1);
}

// Every user text in the check's output is shown by one rule: quoted, cut
// to 60 bytes, control characters as '?'.
TEST(linecheck_test, DevicePathsAreQuotedInTheTexts) {
    LineCheckResult r;
    r.deviceA = "/tmp/\x1b[31mred-" + std::string(150, 'x');
    r.deviceB = r.deviceA;
    r.loopback = true;
    r.reason = StopReason::Stalled;
    r.ending.quietSeconds = 2.0;
    r.ending.noData = true;
    const std::string stop = StopText(r);
    EXPECT_EQ(stop.find('\x1b'), std::string::npos) << stop;
    EXPECT_EQ(stop.rfind("the line stalled: '/tmp/?[31mred-", 0), 0u) << stop;
    EXPECT_NE(stop.find("...': no data for 2.0 s"), std::string::npos) << stop;
    for (const auto& [label, value] : SummaryFields(r)) {
        EXPECT_EQ(value.find('\x1b'), std::string::npos) << label;
        EXPECT_LT(value.size(), 120u) << label << ": " << value;
    }
}

// What the drivers read back decides the rate's verdict, through a stand-in
// for real drivers that keep 7E1 (a real UART: the eighth bit is not on
// its wire, so it is not checked): one that kept an older rate (as a 16550
// does past its base rate), one that receives at another rate than it
// sends, and one that set what was asked.
TEST(linecheck_test, WhatTheDriversSetIsJudged) {
    using ravok::port::LineSettings;
    const struct {
        const char* name;
        std::function<LineSettings(const LineSettings&)> driver;
        const char* problem;  // empty: passes
    } cases[] = {
        {"kept an older rate",
         [](const LineSettings& w) {
             LineSettings s = w;
             s.outputSpeed = s.inputSpeed = 115200;
             return s;
         },
         "Driver set 115200 baud, not 842105: the line was checked at another rate"},
        {"receives at another rate",
         [](const LineSettings& w) {
             LineSettings s = w;
             s.inputSpeed = 115200;
             return s;
         },
         "Port B's driver receives at 115200 baud, not 842105: the line was checked at another "
         "rate"},
        {"as asked", [](const LineSettings& w) { return w; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {0, 10, 8}, LineFaults{.flipEvery = 50, .flipEveryBits = 0x80});
        LineCheckResult r;
        {
            ravok::testing::InjectedCalls calls;
            ravok::testing::injection.driver = c.driver;
            LineCheckSettings settings;
            settings.value = 842105;
            settings.framing = k7E1;
            settings.chars = 2000;
            Recorder recorder;
            r = Check(Ports(a, b), settings, recorder);
        }
        EXPECT_EQ(r.reason, StopReason::Completed) << SummaryLine(r);
        EXPECT_EQ(r.bitsCompared, 7u);
        EXPECT_EQ(RateProblem(r), c.problem) << SummaryLine(r);
        EXPECT_EQ(r.Passed(), std::string(c.problem).empty()) << SummaryLine(r);
        // The eighth bit, flipped in every 50th character, is no data bit here.
        EXPECT_EQ(r.counts.corrupted, 0u) << SummaryLine(r);
        EXPECT_TRUE(r.Intact()) << SummaryLine(r);
    }
}

// Where the drivers' rules tell the rate the hardware makes, that rate is
// judged, not the read-back: a 16550 (uartclk 1843200) asked for 100000
// reads back 100000 and runs at 115200. Pseudo-terminals stand in for the
// UARTs, described by a fake sysfs tree under the device number fstat
// reports for them.
TEST(linecheck_test, TheRateTheHardwareMakesIsJudged) {
    namespace fs = std::filesystem;
    ravok::testing::TempDir temp;
    const ravok::testing::FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
    const dev_t ttyS1 = makedev(4, 65);
    const fs::path node =
        sysfs.AddTty("ttyS1", sysfs.PlatformDevice("serial8250"), "serial8250", "4");
    sysfs.SerialCoreAttributes(node, 1843200);
    sysfs.CharDevice(node, ttyS1);
    const ravok::port::PortEnvironment environment{sysfs.Devices().string(), sysfs.Root().string()};
    const struct {
        std::uint32_t rate;
        const char* problem;  // empty: passes
    } cases[] = {
        {100000, "The UART runs at 115200 baud, not 100000: the line was checked at another rate"},
        {9600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator line(a, b, {0, 10, 8});
        LineCheckResult r;
        {
            ravok::testing::InjectedCalls calls;
            ravok::testing::injection.deviceNumber = ttyS1;
            LineCheckSettings settings;
            settings.value = c.rate;
            settings.framing = ravok::port::k8N1;
            settings.chars = 500;
            Recorder recorder;
            std::atomic<bool> stop{false};
            r = RunLineCheck(Ports(a, b), environment, settings, stop, recorder);
        }
        EXPECT_EQ(r.reason, StopReason::Completed) << SummaryLine(r);
        ASSERT_TRUE(r.realRateA && r.realRateB) << SummaryLine(r);
        EXPECT_EQ(r.realRateA->divisor, c.rate == 100000 ? 1u : 12u);
        EXPECT_EQ(RateProblem(r), c.problem) << SummaryLine(r);
        EXPECT_EQ(r.Passed(), std::string(c.problem).empty()) << SummaryLine(r);
        const auto fields = SummaryFields(r);
        const auto real = std::find_if(fields.begin(), fields.end(),
                                       [](const auto& f) { return f.first == "real rate"; });
        ASSERT_NE(real, fields.end());
        EXPECT_EQ(real->second, c.rate == 100000
                                    ? "115200 baud (the UART: uartclk 1843200, divisor 1)"
                                    : "9600 baud (the UART: uartclk 1843200, divisor 12)");
    }
}

}  // namespace
