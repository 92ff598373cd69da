// The line rate from arrival times, on made-up times: no port, no thread,
// no clock. Each case is a line of known rate read in a known rhythm, with
// the hiccups a busy machine puts in.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "linecheck/RateMeter.h"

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

}  // namespace
