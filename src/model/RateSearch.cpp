#include "RateSearch.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "BaudCode.h"

namespace ravok {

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

std::vector<RateMatch> FindSettings(Ratio target, std::span<const std::int64_t> clocks,
                                    double maxRelativeError) {
    if (target.den < 0) target = {-target.num, -target.den};

    struct Candidate {
        RateMatch match;
        std::size_t clockIndex;  // position in `clocks`, for the tie rule
    };
    std::vector<Candidate> candidates;
    const std::vector<DivisorSetting> settings = TableSettings();
    for (std::size_t c = 0; c < clocks.size(); ++c) {
        for (const DivisorSetting& s : settings) {
            const std::uint32_t divider = ComputeDivider(s);
            const double error = RelativeError(Ratio{clocks[c], divider}, target);
            if (!(std::fabs(error) <= maxRelativeError)) continue;
            candidates.push_back(
                {{clocks[c], s, ComputePrescaler(s.SCR, s.N, s.M), divider,
                  Ratio{clocks[c], divider}, error, BuildBaudCode(s.DLL, s.N, s.M, s.SCR)},
                 c});
        }
    }

    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        const RateMatch& x = a.match;
        const RateMatch& y = b.match;
        // x's rate is below y's when clock_x * divider_y < clock_y * divider_x.
        return std::make_tuple(std::fabs(x.relativeError), a.clockIndex, x.clock * y.divider,
                               x.code) < std::make_tuple(std::fabs(y.relativeError), b.clockIndex,
                                                         y.clock * x.divider, y.code);
    });
    std::vector<RateMatch> matches;
    matches.reserve(candidates.size());
    for (const Candidate& candidate : candidates) matches.push_back(candidate.match);
    return matches;
}

}  // namespace ravok
