// The line rate from arrival times, on made-up times: no port, no thread,
// no clock. Each case is a line of known rate read in a known rhythm, with
// the hiccups a busy machine puts in.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "linecheck/OutputDrain.h"
#include "linecheck/RateMeter.h"

using ravok::linecheck::OutputDrain;
using ravok::linecheck::RateMeter;
using namespace std::chrono_literals;

namespace {

using Clock = RateMeter::Clock;

struct Read {
    std::size_t count;
    Clock::duration at;  // since the start
};

RateMeter Fed(const std::vector<Read>& reads, unsigned bitsPerFrame = 10) {
    RateMeter meter(bitsPerFrame);
    for (const Read& read : reads) meter.Arrived(read.count, Clock::time_point{} + read.at);
    return meter;
}

// A line of `charsPerSecond`, read every `every` for `reads` reads: each
// read brings what arrived since the last.
std::vector<Read> Steady(double charsPerSecond, Clock::duration every, int reads,
                         Clock::duration start = 0ms) {
    std::vector<Read> out;
    const double perRead = charsPerSecond * std::chrono::duration<double>(every).count();
    for (int i = 0; i < reads; ++i) {
        out.push_back({static_cast<std::size_t>(perRead), start + every * i});
    }
    return out;
}

TEST(ratemeter_test, NothingToTellWithoutTimeOrData) {
    EXPECT_FALSE(Fed({}).Rate());
    // The first read only starts the clock: its characters arrived at a
    // time unknown.
    EXPECT_FALSE(Fed({{4000, 0ms}}).Rate());
    // A span too short to divide by.
    EXPECT_FALSE(Fed({{10, 0ms}, {10, 5ms}}).Rate());
    // Time, but nothing after the first read.
    EXPECT_FALSE(Fed({{10, 0ms}, {0, 100ms}, {0, 200ms}}).Rate());
    EXPECT_FALSE(Fed({{10, 0ms}, {10, 5ms}}).Judgeable());
}

TEST(ratemeter_test, MeasuresASteadyLine) {
    struct Case {
        const char* name;
        double charsPerSecond;
        Clock::duration every;
        int reads;
        unsigned bitsPerFrame;
        bool judgeable;
    };
    const Case cases[] = {
        // Less than three slices: the whole span, first read excluded.
        {"short, one figure", 11520, 20ms, 20, 10, false},
        {"at 115200 in 10-bit frames", 11520, 20ms, 200, 10, true},
        {"at 842105, reads 4 ms apart", 84210.5, 4ms, 1000, 10, true},
        {"at 9600 in 11-bit frames", 9600.0 / 11, 100ms, 50, 11, true},
        // Reads further apart than a slice: each read closes one.
        {"reads a second apart", 1000, 1000ms, 10, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Read> reads = Steady(c.charsPerSecond, c.every, c.reads);
        const RateMeter meter = Fed(reads, c.bitsPerFrame);
        // Whole characters a read: the figure is off by at most one
        // character a read.
        const double perRead = c.charsPerSecond * std::chrono::duration<double>(c.every).count();
        const double expected = static_cast<double>(static_cast<std::size_t>(perRead)) / perRead *
                                c.charsPerSecond * c.bitsPerFrame;
        ASSERT_TRUE(meter.Rate());
        EXPECT_NEAR(*meter.Rate(), expected, expected * 1e-9);
        EXPECT_EQ(meter.Judgeable(), c.judgeable);
    }
}

// The median of the slices: a stretch where the sender was held up (the
// line idle), and the burst that a receiver brings after a pause of its own,
// move the figure little; the whole span's average would be far off.
TEST(ratemeter_test, IdleStretchesAndLateReadsMoveTheMedianLittle) {
    std::vector<Read> reads = Steady(10000, 10ms, 100);  // 1 s at 100 kbit/s
    // The sender held up for 0.6 s: reads return nothing.
    for (int i = 1; i <= 60; ++i) reads.push_back({0, 990ms + 10ms * i});
    for (const Read& read : Steady(10000, 10ms, 100, 1600ms)) reads.push_back(read);
    // The receiver asleep for 0.5 s; its next read brings all of it.
    reads.push_back({5000, 2600ms + 500ms});
    for (const Read& read : Steady(10000, 10ms, 100, 3110ms)) reads.push_back(read);
    const RateMeter meter = Fed(reads);
    ASSERT_TRUE(meter.Judgeable());
    EXPECT_NEAR(*meter.Rate(), 100000, 100000 * 0.01);
}

// An even number of slices: the mean of the two middle ones.
TEST(ratemeter_test, AnEvenNumberOfSlicesTakesTheMiddlePair) {
    // Four slices of 250 ms: 1000, 2000, 3000 and 4000 characters (the
    // first read only starts the clock).
    const RateMeter meter =
        Fed({{1, 0ms}, {1000, 250ms}, {2000, 500ms}, {3000, 750ms}, {4000, 1000ms}}, 10);
    ASSERT_TRUE(meter.Judgeable());
    EXPECT_DOUBLE_EQ(*meter.Rate(), (2000 + 3000) * 10 / 0.25 / 2);
}

// A check of hours keeps a bounded number of slices, and joining them keeps
// the figure.
TEST(ratemeter_test, ALongCheckKeepsBoundedSlices) {
    RateMeter meter(10);
    const auto start = Clock::time_point{};
    for (int i = 0; i <= 3 * static_cast<int>(RateMeter::kMostSlices); ++i) {
        meter.Arrived(2880, start + 250ms * i);
    }
    EXPECT_LT(meter.Slices(), RateMeter::kMostSlices);
    EXPECT_GE(meter.Slices(), 3u);
    EXPECT_DOUBLE_EQ(*meter.Rate(), 115200);
}

// The figure's own uncertainty: the timing at both ends of the span, from
// how long a read's characters can have waited, over the span. A steady line
// read often is known to a small share, and the longer the check the
// smaller; one whose reads come far apart, or a short check, more coarsely.
TEST(ratemeter_test, TheFigureKnowsItsOwnPrecision) {
    // 115200 8N1 read every 4 ms: each read's characters fill its wait.
    const RateMeter long3s = Fed(Steady(11520, 4ms, 750));
    const RateMeter short300ms = Fed(Steady(11520, 4ms, 75));
    ASSERT_TRUE(long3s.Uncertainty() && short300ms.Uncertainty());
    EXPECT_TRUE(long3s.Steady());
    EXPECT_FALSE(long3s.Bursts());
    // Both ends known to the millisecond the system can vouch for.
    EXPECT_NEAR(*long3s.Uncertainty(), 2 * 0.001 / 2.996, 1e-4);
    EXPECT_NEAR(*short300ms.Uncertainty(), 2 * 0.001 / 0.296, 1e-3);
    EXPECT_LT(*long3s.Uncertainty(), *short300ms.Uncertainty());
    // A check of this length would be measured to 0.5 %.
    ASSERT_TRUE(short300ms.SecondsFor(0.005));
    EXPECT_NEAR(*short300ms.SecondsFor(0.005), 0.4, 0.05);

    // 300 baud read as each character comes: a character every 33 ms, so
    // each could have waited that long.
    const RateMeter slow = Fed(Steady(31, 33ms, 31));
    ASSERT_TRUE(slow.Uncertainty());
    EXPECT_NEAR(*slow.Uncertainty(), 2 * 0.033 / 0.99, 0.01);

    // Reads that found nothing bound the wait of the next: 300 baud, polled
    // every 5 ms.
    RateMeter polled(10);
    for (int i = 0; i <= 31; ++i) {
        const auto at = Clock::time_point{} + 33ms * i;
        // The first read only starts the clock.
        if (i > 0) polled.Arrived(0, at - 5ms);
        polled.Arrived(1, at);
    }
    ASSERT_TRUE(polled.Uncertainty());
    EXPECT_NEAR(*polled.Uncertainty(), 2 * 0.005 / 1.023, 0.002);
}

// Steady and bursty lines: a paced line held up now and then by a busy
// machine is not bursts (its middle slices agree), and its figure is their
// median; a line that delivers in bursts has slices that disagree even in
// the middle.
TEST(ratemeter_test, TellsASteadyPaceFromBursts) {
    std::vector<Read> hiccup = Steady(10000, 10ms, 300);
    hiccup[150].at += 200ms;  // one late read, the rest on time after it
    for (std::size_t i = 151; i < hiccup.size(); ++i) hiccup[i].at += 200ms;
    const RateMeter held = Fed(hiccup);
    EXPECT_FALSE(held.Steady());
    EXPECT_FALSE(held.Bursts());
    EXPECT_NEAR(*held.Rate(), 100000, 1000);

    // Bursts: a 250 ms slice of 20000 characters, then one of 1000, again
    // and again.
    std::vector<Read> bursts{{1, 0ms}};
    for (int i = 1; i <= 12; ++i) bursts.push_back({i % 2 ? 20000u : 1000u, 250ms * i});
    EXPECT_TRUE(Fed(bursts).Bursts());

    // A short check: its quarters.
    EXPECT_FALSE(Fed(Steady(11520, 4ms, 100)).Bursts());
    // The second quarter's characters all in one read at its end.
    std::vector<Read> lumpy = Steady(11520, 4ms, 100);
    for (std::size_t i = 25; i < 50; ++i) {
        lumpy[50].count += lumpy[i].count;
        lumpy[i].count = 0;
    }
    EXPECT_TRUE(Fed(lumpy).Bursts());
}

// A sender's output queue, drained at the line's pace: the slope of what
// left it while it was busy, known to the queue count's steps.
TEST(ratemeter_test, AnOutputQueueDrainsAtTheLinesPace) {
    const auto at = [](double seconds) {
        return OutputDrain::Clock::time_point{} +
               std::chrono::duration_cast<OutputDrain::Clock::duration>(
                   std::chrono::duration<double>(seconds));
    };
    // 11520 characters a second, the queue kept at about 4000, sampled
    // after each write of 1152.
    OutputDrain smooth;
    for (int i = 0; i <= 30; ++i) {
        const double t = 0.1 * i;
        const auto handed = static_cast<std::uint64_t>(4000 + 11520 * t);
        smooth.Sample(handed, handed - static_cast<std::uint64_t>(11520 * t), at(t));
    }
    const auto figure = smooth.Measure();
    ASSERT_TRUE(figure);
    EXPECT_NEAR(figure->charsPerSecond, 11520, 1);
    EXPECT_FALSE(figure->bursts);
    // A FIFO's worth at either end, over what drained.
    EXPECT_NEAR(figure->uncertainty, 2 * 16.0 / 34560 + 2 * 0.001 / 3, 1e-4);

    // A driver that counts whole 10240-byte transfers: steps, not a pace.
    OutputDrain whole;
    for (int i = 0; i <= 30; ++i) {
        const double t = 0.1 * i;
        const auto left = static_cast<std::uint64_t>(40000 - 11520 * t);
        whole.Sample(40000, (left + 10239) / 10240 * 10240, at(t));
    }
    ASSERT_TRUE(whole.Measure());
    EXPECT_GT(whole.Measure()->uncertainty, 0.1);

    // Nothing to tell: no queue count, or never busy.
    OutputDrain untold;
    untold.Sample(1000, std::nullopt, at(0));
    untold.Sample(2000, std::nullopt, at(1));
    EXPECT_FALSE(untold.Measure());
    EXPECT_TRUE(untold.Untold());
    OutputDrain idle;
    for (int i = 0; i < 10; ++i) idle.Sample(100 * i, 0, at(0.1 * i));
    EXPECT_FALSE(idle.Measure());
}

}  // namespace
