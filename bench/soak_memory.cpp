// soak_memory [hours] [baud]: what a day-long soak does to memory, without
// the day. The line check runs over two pseudo-terminals joined by the
// tests' simulated line (tests/support/LineSimulator.h), unpaced, for as
// many characters as `hours` (default 24) of a soak at `baud` 8N1 (default
// 115200) carry: 995,328,000 for a day at 115200. The line flips a bit in
// every 400,000th character and drops one in every ten million, so that
// errors keep coming past the 1024 error lines a front end keeps.
//
// Prints the resident memory at the first progress after a minute's worth
// of characters, and at the end, with the difference.
// Goal: at the end within 1 MB of what it was after the first minute.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "linecheck/LineCheck.h"
#include "linecheck/LineCheckTexts.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"

using namespace ravok;
using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::PseudoTerminal;
using Clock = std::chrono::steady_clock;

namespace {

// Resident memory in bytes, as the kernel counts it.
double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0;
    double resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Keeps error lines as the command line does (the first 1024) and samples
// memory once a minute's worth of characters has arrived.
class Sampler : public linecheck::LineCheckObserver {
  public:
    explicit Sampler(std::uint64_t minuteChars) : minuteChars_(minuteChars) {}

    void Error(const linecheck::CharError& error) override {
        if (lines.size() < 1024) lines.push_back(linecheck::ErrorLine(error));
        ++errors;
    }
    void Progress(const linecheck::LineCheckProgress& progress) override {
        if (!afterMinute && progress.counts.received >= minuteChars_) {
            afterMinute = ResidentBytes();
            sampledAt = progress.counts.received;
        }
    }

    std::vector<std::string> lines;
    std::uint64_t errors = 0;
    std::optional<double> afterMinute;
    std::uint64_t sampledAt = 0;

  private:
    std::uint64_t minuteChars_;
};

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 24;
    const double baud = argc > 2 ? std::atof(argv[2]) : 115200;
    const double charsPerSecond = baud / 10;
    const auto chars = static_cast<std::uint64_t>(hours * 3600 * charsPerSecond);
    const auto minuteChars = static_cast<std::uint64_t>(60 * charsPerSecond);

    PseudoTerminal a;
    PseudoTerminal b;
    LineSimulator line(a, b, LinePace{0, 10, 8},
                       LineFaults{.dropEvery = 10'000'000, .flipEvery = 400'000});
    linecheck::LineCheckSettings settings;
    settings.value = static_cast<std::uint32_t>(baud);
    settings.framing = port::k8N1;
    settings.chars = chars;
    settings.gapLimitMs = 10000;
    Sampler sampler(minuteChars);
    std::atomic<bool> stop{false};
    const double before = ResidentBytes();
    const Clock::time_point start = Clock::now();
    const linecheck::LineCheckResult r = linecheck::RunLineCheck(
        {portuse::Target::Device(a.SlavePath()), portuse::Target::Device(b.SlavePath())}, {},
        settings, stop, sampler);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double atEnd = ResidentBytes();

    std::printf(
        "soak of %.1f h at %.0f baud 8N1 simulated: %llu characters in %.1f s unpaced "
        "(%.0f chars/s)\n",
        hours, baud, static_cast<unsigned long long>(r.sent), wall,
        static_cast<double>(r.counts.received) / wall);
    std::printf("  %s\n", linecheck::SummaryLine(r).c_str());
    std::printf("  errors told %llu, error lines kept %zu\n",
                static_cast<unsigned long long>(sampler.errors), sampler.lines.size());
    std::printf("  resident memory: %.0f kB before the check\n", before / 1024);
    if (!sampler.afterMinute) {
        std::printf("  no progress after a minute's worth of characters: nothing to compare\n");
        return 1;
    }
    const double grown = atEnd - *sampler.afterMinute;
    std::printf(
        "  resident memory: %.0f kB after %llu characters (a minute's worth: %llu), "
        "%.0f kB at the end: %+.0f kB (goal within 1024 kB)\n",
        *sampler.afterMinute / 1024, static_cast<unsigned long long>(sampler.sampledAt),
        static_cast<unsigned long long>(minuteChars), atEnd / 1024, grown / 1024);
    const bool ok = r.reason == linecheck::StopReason::Completed && r.countsAddUp &&
                    grown <= 1024.0 * 1024 && grown >= -1024.0 * 1024;
    return ok ? 0 : 1;
}
