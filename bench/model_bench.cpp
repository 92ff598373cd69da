// Fill of the two lists, against a straightforward reference: every row
// formatted with snprintf, then sorted with a case-insensitive comparison.
// Prints the ratio of the two after the benchmark table.

#include <benchmark/benchmark.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "model/RateSearch.h"
#include "model/RateTable.h"

namespace {

// The lists are built anew in each iteration, so their construction and destruction are timed
// along with the fill. Handing the size to DoNotOptimize keeps the compiler from dropping work
// whose result is otherwise unused.
void BM_FillUnfiltered(benchmark::State& state) {
    for (auto _ : state) {
        ravok::PlainBaudLists lists;
        ravok::FillBaudLists("", lists, '.');
        benchmark::DoNotOptimize(lists.settings.size());
    }
}
BENCHMARK(BM_FillUnfiltered)->Unit(benchmark::kMicrosecond);

// The fill keeps references and writes a row when asked; this is the cost
// when every row is asked for (as printing the whole list does).
void BM_FillAndWriteEveryRow(benchmark::State& state) {
    for (auto _ : state) {
        ravok::PlainBaudLists lists;
        ravok::FillBaudLists("", lists, '.');
        // Summing the lengths makes the loop use the text of every settings row; the rates list is
        // not read here.
        std::size_t characters = 0;
        for (std::size_t i = 0; i < lists.settings.size(); ++i) {
            characters += lists.settings[i].size();
        }
        benchmark::DoNotOptimize(characters);
    }
}
BENCHMARK(BM_FillAndWriteEveryRow)->Unit(benchmark::kMicrosecond);

// One pair of lists serves all iterations and is filled unfiltered before timing starts. The first
// timed fill therefore replaces the full list, and later ones replace an already filtered one.
void BM_FillFiltered(benchmark::State& state) {
    ravok::PlainBaudLists lists;
    ravok::FillBaudLists("", lists, '.');
    for (auto _ : state) {
        ravok::FillBaudLists("  842105", lists, '.');
        benchmark::DoNotOptimize(lists.settings.size());
    }
}
BENCHMARK(BM_FillFiltered)->Unit(benchmark::kMicrosecond);

// Builds 50 * 8 * 3 * 12 = 14,400 rows in each iteration, with vectors that start empty, so their
// growth is part of the measured time.
void BM_ReferenceFill(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> rows;
        std::vector<std::string> rates;
        char buffer[128];
        for (int dll = 1; dll <= 50; ++dll)
            for (int n = 0; n <= 7; ++n)
                for (int m = 0; m <= 2; ++m)
                    for (int scr = 0; scr <= 11; ++scr) {
                        // p runs from 5 (scr 11, n 0, m 0) to 92 (scr 0, n 7, m 2). With scr, n
                        // and m all 0 and dll 1, p is 16, which gives 3,000,000 baud at 48 MHz,
                        // 921,600 at 14.7456 MHz and a bit of 1085.069 ns.
                        const int p = ((16 - scr) + n) << m;
                        const double divider = double(p) * dll;
                        const double rate48 = 48e6 / divider;
                        const double rate14 = 14745600.0 / divider;
                        const double bit = divider * 1e9 / 14745600.0;
                        // Padding to 8 places makes text order agree with numeric order, since a
                        // space sorts before a digit. The highest rate, 48e6 / 5 = 9,600,000,
                        // still fits.
                        std::snprintf(buffer, sizeof buffer, "%8.0f", rate48);
                        rates.emplace_back(buffer);
                        std::snprintf(buffer, sizeof buffer,
                                      "%8.0f= /%d\t%d\t%d\t%d\t%d\t%.0f\t  (%.3fns)", rate48, p, n,
                                      m, scr, dll, rate14, bit);
                        rows.emplace_back(buffer);
                    }
        auto less = [](const std::string& a, const std::string& b) {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        };
        std::sort(rows.begin(), rows.end(), less);
        std::sort(rates.begin(), rates.end(), less);
        // unique drops only adjacent equals, so the sort has to come first. Repeats are common:
        // scr 0, m 0 and scr 8, m 1, both with n 0, give p = 16.
        rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
        benchmark::DoNotOptimize(rows.data());
        benchmark::DoNotOptimize(rates.data());
    }
}
BENCHMARK(BM_ReferenceFill)->Unit(benchmark::kMicrosecond);

// ravok-cli find's search with its default bound (1 %), both clocks; and
// with no bound, every combination ranked.
void BM_FindSettings(benchmark::State& state) {
    const std::int64_t clocks[] = {ravok::kClock48, ravok::kClock14};
    // Arg(0) selects the unbounded search, Arg(1) the 1 % one.
    const double bound = state.range(0) == 0 ? std::numeric_limits<double>::infinity() : 0.01;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ravok::FindSettings({921600, 1}, clocks, bound).size());
    }
}
BENCHMARK(BM_FindSettings)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// What the window's answer line asks of the search on every keystroke.
void BM_NearestRateBothClocks(benchmark::State& state) {
    // The ratio states 3686.4 baud exactly, without a floating-point value.
    const ravok::Ratio target{36864, 10};
    for (auto _ : state) {
        // NearestRate yields an index that RateAt turns into a rate, so each index must go back
        // with the same target and clock.
        const std::size_t nearest48 = ravok::NearestRate(target, ravok::kClock48);
        const std::size_t nearest14 = ravok::NearestRate(target, ravok::kClock14);
        benchmark::DoNotOptimize(ravok::RateAt(nearest48, target, ravok::kClock48));
        benchmark::DoNotOptimize(ravok::RateAt(nearest14, target, ravok::kClock14));
    }
}
BENCHMARK(BM_NearestRateBothClocks)->Unit(benchmark::kNanosecond);

// Keeps the real time per iteration of each benchmark as it is reported.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // When a benchmark is repeated, its median is reported after the single runs and
            // overwrites their entry.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
                // function_name leaves out the arguments, so both BM_FindSettings runs share one
                // key and the later one stays. The time is in the unit the benchmark was
                // registered with, so ratios need equal units.
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    // A benchmark filter on the command line can leave either one out, and at() would throw on a
    // missing name.
    if (t.count("BM_FillUnfiltered") && t.count("BM_ReferenceFill")) {
        std::printf("\nunfiltered fill / reference fill = %.3f (goal: at most 0.15)\n",
                    t.at("BM_FillUnfiltered") / t.at("BM_ReferenceFill"));
    }
    if (t.count("BM_FillAndWriteEveryRow") && t.count("BM_ReferenceFill")) {
        std::printf("fill and write every row / reference fill = %.3f\n",
                    t.at("BM_FillAndWriteEveryRow") / t.at("BM_ReferenceFill"));
    }
    // Printed as microseconds without conversion, which relies on BM_FillFiltered being registered
    // with kMicrosecond. The goals are only printed and do not affect the exit status.
    if (t.count("BM_FillFiltered")) {
        std::printf("filtered fill = %.1f us (goal: under 50 us)\n", t.at("BM_FillFiltered"));
    }
    benchmark::Shutdown();
    return 0;
}
