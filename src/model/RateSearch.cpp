#include "RateSearch.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "BaudCode.h"

namespace ravok {

namespace {

// The table grouped by divider: the dividers in DistinctDividers() order,
// and for each the combinations that make it, lowest code word first.
struct RateLadder {
    std::vector<std::uint32_t> dividers;
    std::vector<std::size_t> first;  // settings[first[i]] to settings[first[i + 1]]
    std::vector<DivisorSetting> settings;

    RateLadder() {
        // Larger dividers (lower rates) first, then the code word. The window
        // builds this on its way to the first paint, where a comparison sort
        // of the 14,400 settings cost over a millisecond; a counting sort by
        // divider does it in one pass. Its input is in code-word order (the
        // loops run over the word's fields from the top down), and a stable
        // counting sort keeps that order among settings of one divider.
        static_assert(kTableMaxSCR <= 0xF && kTableMaxDLL <= 0xFF && kTableMaxM <= 0x1F &&
                      kTableMaxN <= 0x7);
        std::vector<DivisorSetting> byCode;
        byCode.reserve(kTableRowCount);
        for (int SCR = 0; SCR <= kTableMaxSCR; ++SCR) {
            for (int DLL = kTableMinDLL; DLL <= kTableMaxDLL; ++DLL) {
                for (int M = 0; M <= kTableMaxM; ++M) {
                    for (int N = 0; N <= kTableMaxN; ++N) {
                        byCode.push_back(
                            {static_cast<std::uint8_t>(DLL), static_cast<std::uint8_t>(N),
                             static_cast<std::uint8_t>(M), static_cast<std::uint8_t>(SCR)});
                    }
                }
            }
        }
        constexpr std::uint32_t kLargest = ComputeDivider(
            {kTableMaxDLL, kTableMaxN, kTableMaxM, 0});  // SCR 0 gives the largest prescaler
        std::vector<std::size_t> start(kLargest + 1, 0);
        for (const DivisorSetting& s : byCode) ++start[ComputeDivider(s)];
        // Counts into first positions, from the largest divider down.
        std::size_t position = 0;
        for (std::uint32_t divider = kLargest + 1; divider-- > 0;) {
            const std::size_t count = start[divider];
            if (count == 0) continue;
            start[divider] = position;
            dividers.push_back(divider);
            first.push_back(position);
            position += count;
        }
        first.push_back(position);
        settings.resize(byCode.size());
        for (const DivisorSetting& s : byCode) settings[start[ComputeDivider(s)]++] = s;
    }

    std::span<const DivisorSetting> SettingsAt(std::size_t index) const {
        return std::span(settings).subspan(first[index], first[index + 1] - first[index]);
    }
};

const RateLadder& Ladder() {
    static const RateLadder ladder;
    return ladder;
}

// Denominator made positive.
Ratio Normalized(Ratio target) { return target.den < 0 ? Ratio{-target.num, -target.den} : target; }

// (rate - target) / target for rate = clock / divider; `target` normalized.
// The difference is taken in integers, wide enough for any clock times any
// target denominator, so an exact match has an error of exactly 0 and a
// rate just below the target never shows as above it. Moving away from the
// target along the ladder never makes the result smaller (every step of it
// rounds monotonically), so the rates within a bound are one run of it.
double RelativeError(std::int64_t clock, std::uint32_t divider, Ratio target) {
    return ravok::RelativeError(Ratio{clock, divider}, target);
}

RateMatch MatchOf(std::int64_t clock, const DivisorSetting& s, std::uint32_t divider,
                  double error) {
    return {clock,
            s,
            ComputePrescaler(s.SCR, s.N, s.M),
            divider,
            Ratio{clock, divider},
            error,
            BuildBaudCode(s.DLL, s.N, s.M, s.SCR)};
}

std::size_t NearestIndex(const RateLadder& ladder, Ratio target, std::int64_t clock) {
    const std::vector<std::uint32_t>& d = ladder.dividers;
    // The first rate not below the target: clock / divider >= num / den.
    const auto above = std::partition_point(d.begin(), d.end(), [&](std::uint32_t divider) {
        return __int128{clock} * target.den < __int128{target.num} * divider;
    });
    const auto index = static_cast<std::size_t>(above - d.begin());
    if (index == 0) return 0;
    if (index == d.size()) return index - 1;
    const double below = std::fabs(RelativeError(clock, d[index - 1], target));
    return below <= std::fabs(RelativeError(clock, d[index], target)) ? index - 1 : index;
}

}  // namespace

std::vector<DivisorSetting> TableSettings() {
    std::vector<DivisorSetting> settings;
    settings.reserve(kTableRowCount);
    for (int DLL = kTableMinDLL; DLL <= kTableMaxDLL; ++DLL) {
        for (int N = 0; N <= kTableMaxN; ++N) {
            for (int M = 0; M <= kTableMaxM; ++M) {
                for (int SCR = 0; SCR <= kTableMaxSCR; ++SCR) {
                    settings.push_back({static_cast<std::uint8_t>(DLL),
                                        static_cast<std::uint8_t>(N), static_cast<std::uint8_t>(M),
                                        static_cast<std::uint8_t>(SCR)});
                }
            }
        }
    }
    return settings;
}

double RelativeError(Ratio rate, Ratio target) {
    // Wide enough for any 64-bit numerator times any denominator, so an
    // exact match gives exactly 0 and a rate just below the target never
    // shows as above it.
    using Wide = __int128;
    const Wide rateNum = Wide{rate.num} * target.den;  // both over rate.den * target.den
    const Wide targetNum = Wide{target.num} * rate.den;
    return static_cast<double>(rateNum - targetNum) / static_cast<double>(targetNum);
}

std::span<const std::uint32_t> DistinctDividers() { return Ladder().dividers; }

std::size_t NearestRate(Ratio target, std::int64_t clock) {
    return NearestIndex(Ladder(), Normalized(target), clock);
}

RateMatch RateAt(std::size_t index, Ratio target, std::int64_t clock) {
    const RateLadder& ladder = Ladder();
    const std::uint32_t divider = ladder.dividers.at(index);
    return MatchOf(clock, ladder.SettingsAt(index).front(), divider,
                   RelativeError(clock, divider, Normalized(target)));
}

std::vector<RateMatch> FindSettings(Ratio target, std::span<const std::int64_t> clocks,
                                    double maxRelativeError) {
    target = Normalized(target);
    const RateLadder& ladder = Ladder();

    // One entry per rate within the bound. The combinations of one rate
    // share its error, clock and rate, so the order of the rates, with the
    // combinations of each in code order, is the order of all of them.
    struct Rate {
        std::size_t clockIndex;  // position in `clocks`, for the tie rule
        std::size_t index;       // in the ladder
        double error;
    };
    std::vector<Rate> rates;
    std::size_t count = 0;
    for (std::size_t c = 0; c < clocks.size(); ++c) {
        const std::int64_t clock = clocks[c];
        const auto within = [&](std::size_t i) {
            return std::fabs(RelativeError(clock, ladder.dividers[i], target)) <= maxRelativeError;
        };
        // From the nearest rate outwards, as far as the bound reaches.
        const std::size_t nearest = NearestIndex(ladder, target, clock);
        if (!within(nearest)) continue;
        std::size_t low = nearest;
        std::size_t high = nearest;
        while (low > 0 && within(low - 1)) --low;
        while (high + 1 < ladder.dividers.size() && within(high + 1)) ++high;
        for (std::size_t i = low; i <= high; ++i) {
            rates.push_back({c, i, RelativeError(clock, ladder.dividers[i], target)});
            count += ladder.SettingsAt(i).size();
        }
    }

    std::sort(rates.begin(), rates.end(), [&](const Rate& a, const Rate& b) {
        const std::int64_t clockA = clocks[a.clockIndex];
        const std::int64_t clockB = clocks[b.clockIndex];
        // a's rate is below b's when clock_a * divider_b < clock_b * divider_a.
        return std::make_tuple(std::fabs(a.error), a.clockIndex,
                               clockA * ladder.dividers[b.index]) <
               std::make_tuple(std::fabs(b.error), b.clockIndex, clockB * ladder.dividers[a.index]);
    });
    std::vector<RateMatch> matches;
    matches.reserve(count);
    for (const Rate& rate : rates) {
        const std::uint32_t divider = ladder.dividers[rate.index];
        for (const DivisorSetting& s : ladder.SettingsAt(rate.index)) {
            matches.push_back(MatchOf(clocks[rate.clockIndex], s, divider, rate.error));
        }
    }
    return matches;
}

}  // namespace ravok
