// rack_bench [seconds] [pairs]: the cost of a test rack, line-check --pair,
// over pseudo-terminals joined by the simulated lines of the tests
// (tests/support/LineSimulator.h), paced at 921,600 baud 8N1.
//
// The lines run in a child process of their own, so that this process's
// usage (getrusage) is the rack's alone: the command line's own rack code,
// run in this process as ravok-cli runs it, for `seconds` (default 10) on
// `pairs` pairs (default 16). Printed: each pair's measured line rate
// against its pace, and the process's CPU time as a share of one core, in
// all and per pair, with the share of its threads by kind (each pair's
// receiving thread and its sending thread, read from /proc while they run).
//
// Goals: every pair's measured rate within 0.5 % of 921,600 baud; at most
// 1 % of one core per pair.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"

using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::PseudoTerminal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 921600;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// The CPU time of each thread of this process so far, in clock ticks, from
// /proc/self/task/<tid>/stat (utime and stime, fields 14 and 15).
std::map<long, long> ThreadTicks() {
    std::map<long, long> ticks;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ticks;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        // After the name: state is field 3; utime is 14, stime 15.
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) utime = std::atol(field.c_str());
            if (n == 15) stime = std::atol(field.c_str());
        }
        ticks[std::atol(entry->d_name)] = utime + stime;
    }
    ::closedir(tasks);
    return ticks;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    const int pairCount = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 64) : 16;

    std::vector<std::unique_ptr<PseudoTerminal>> ptys;
    for (int i = 0; i < 2 * pairCount; ++i) ptys.push_back(std::make_unique<PseudoTerminal>());
    // The lines in a child process, forked before any thread exists here.
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::unique_ptr<LineSimulator>> lines;
        for (int i = 0; i < pairCount; ++i) {
            lines.push_back(std::make_unique<LineSimulator>(*ptys[2 * i], *ptys[2 * i + 1],
                                                            LinePace{kRate, 10, 8}));
        }
        for (;;) ::pause();  // until the parent ends it
    }

    std::vector<std::string> args = {"ravok-cli", "line-check"};
    for (int i = 0; i < pairCount; ++i) {
        args.push_back("--pair");
        args.push_back(ptys[2 * i]->SlavePath() + ":" + ptys[2 * i + 1]->SlavePath());
    }
    for (const char* arg : {"--rate", "921600", "--framing", "8N1", "--format", "json"}) {
        args.push_back(arg);
    }
    args.push_back("--seconds");
    args.push_back(std::to_string(seconds));
    std::vector<const char*> argv2;
    for (const std::string& arg : args) argv2.push_back(arg.c_str());

    // Each thread's CPU time as last seen while it ran. The rack starts a
    // thread for each pair, which starts that pair's sending thread only
    // once its ports are open and set: the first `pairCount` threads to
    // appear (by their ascending ids) receive, the others send.
    std::map<long, long> seen;
    std::vector<long> order;
    std::atomic<bool> sampling{true};
    const long self = static_cast<long>(::gettid());
    std::thread sampler([&] {
        const long me = static_cast<long>(::gettid());
        while (sampling.load()) {
            for (const auto& [tid, ticks] : ThreadTicks()) {
                if (tid == self || tid == me) continue;
                if (!seen.count(tid)) order.push_back(tid);
                seen[tid] = std::max(seen[tid], ticks);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    std::ostringstream out;
    std::ostringstream err;
    const double cpuBefore = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const int status = ravok::cli::RunCli(static_cast<int>(argv2.size()), argv2.data(), out, err);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    sampling.store(false);
    sampler.join();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);

    int failures = 0;
    nlohmann::json results;
    try {
        results = nlohmann::json::parse(out.str());
    } catch (const std::exception&) {
        std::printf("the rack wrote no JSON (status %d): %s\n", status, err.str().c_str());
        return 1;
    }
    double worstPpm = 0;
    for (const auto& pair : results) {
        const double measured = pair["measuredRate"].is_number() ? pair["measuredRate"].get<double>()
                                                                 : 0;
        const double ppm = (measured - kRate) / kRate * 1e6;
        worstPpm = std::max(worstPpm, std::fabs(ppm));
        const bool kept = std::fabs(ppm) <= 5000;
        std::printf("%-24s %8.0f baud (%+6.0f ppm) %s, %s\n",
                    pair["pair"].get<std::string>().c_str(), measured, ppm,
                    kept ? "kept its pace" : "OFF PACE", pair["passed"] ? "passed" : "FAILED");
        if (!kept || !pair["passed"].get<bool>()) ++failures;
    }
    const double share = 100 * cpu / wall;
    const double perPair = share / pairCount;
    std::printf("%d pairs at 921600 baud 8N1 for %.1f s: worst rate error %.0f ppm (goal <= 5000)\n",
                pairCount, wall, worstPpm);
    std::printf("rack process CPU: %.2f s in %.2f s = %.2f %% of one core, %.3f %% per pair "
                "(goal <= 1 %%)\n",
                cpu, wall, share, perPair);

    // Where it went, by kind of thread.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double receiving = 0;
    double sending = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const double used = seen[order[i]] / tick;
        (i < static_cast<std::size_t>(pairCount) ? receiving : sending) += used;
    }
    std::printf("  by thread (from /proc, %.0f ticks a second): receiving %.2f s (%.3f %% per "
                "pair), sending %.2f s (%.3f %% per pair)\n",
                tick, receiving, 100 * receiving / wall / pairCount, sending,
                100 * sending / wall / pairCount);
    if (status != 0 || perPair > 1) ++failures;
    return failures == 0 ? 0 : 1;
}
