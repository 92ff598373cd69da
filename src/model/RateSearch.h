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

// Every table combination whose rate from one of `clocks` lies within
// `maxRelativeError` of `target` (bound included; pass infinity for all of
// them). `target` must be positive. Ordered by the size of the error, smallest
// first; equal errors keep the order of `clocks`, then the lower rate comes
// first, then the lower code word, so the result never depends on the sort.
std::vector<RateMatch> FindSettings(Ratio target, std::span<const std::int64_t> clocks,
                                    double maxRelativeError);

}  // namespace ravok
