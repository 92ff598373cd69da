#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "NumberFormat.h"
#include "RateTable.h"

namespace ravok {

// Every combination the rate table enumerates (DLL 1 to 50, N 0 to 7, M 0 to 2,
// SCR 0 to 11), in the table's loop order: DLL outermost, SCR innermost.
std::vector<DivisorSetting> TableSettings();

// One combination's rate from one reference clock, measured against a target.
struct RateMatch {
    std::int64_t clock = 0;  // Hz
    DivisorSetting setting;
    std::uint32_t prescaler = 0;
    std::uint32_t divider = 0;
    Ratio rate;                // clock / divider, exact
    double relativeError = 0;  // (rate - target) / target; its sign is exact
    std::uint32_t code = 0;    // the baud code word of the setting
};

// (rate - target) / target for two exact rates with positive denominators.
// The difference is taken in integers, so equal rates give exactly 0 and
// the sign is always right.
double RelativeError(Ratio rate, Ratio target);

// From the start edge of a 7E1 frame to the middle of its stop bit: the start
// bit, seven data bits and the parity bit, then half the stop bit.
inline constexpr double kStopBitMiddle = 9.5;  // bit times

// How far a receiver sampling at the target rate has drifted from the middle
// of the stop bit, in bit times, when the line runs at a rate off by
// `relativeError` (to first order). Positive: the line is faster, the stop bit comes early.
// Past 0.5 the receiver samples the wrong bit.
constexpr double StopBitDrift(double relativeError) { return kStopBitMiddle * relativeError; }

// The targets a search takes: 1 baud to 1000 Mbaud.
inline constexpr std::int64_t kMinTarget = 1;
inline constexpr std::int64_t kMaxTarget = 1'000'000'000;
constexpr bool IsSearchTarget(Ratio target) {
    if (target.den < 0) target = {-target.num, -target.den};
    // In 128 bits: a target with many decimals has a denominator that times
    // the bound does not fit in 64.
    return __int128{target.num} >= __int128{kMinTarget} * target.den &&
           __int128{target.num} <= __int128{kMaxTarget} * target.den;
}

// The table's distinct rates, lowest first, given as the dividers that make
// them: a rate is its clock divided by the divider, so the order is the
// same for every clock. 853 dividers, from 4600 down to 5.
std::span<const std::uint32_t> DistinctDividers();

// The position in DistinctDividers() of the rate from `clock` nearest to
// `target` (positive): the smallest relative error, a tie going to the
// lower rate, as in FindSettings.
std::size_t NearestRate(Ratio target, std::int64_t clock);

// The rate at `index` of DistinctDividers() from `clock`, measured against
// `target` (positive), with the combination of the lowest code word that
// makes it.
RateMatch RateAt(std::size_t index, Ratio target, std::int64_t clock);

// Every table combination whose rate from one of `clocks` lies within
// `maxRelativeError` of `target` (bound included; pass infinity for all of
// them). `target` must be positive. Ordered by the size of the error, smallest
// first; equal errors keep the order of `clocks`, then the lower rate comes
// first, then the lower code word, so the result never depends on the sort.
std::vector<RateMatch> FindSettings(Ratio target, std::span<const std::int64_t> clocks,
                                    double maxRelativeError);

}  // namespace ravok
