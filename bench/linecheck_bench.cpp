// linecheck_bench [seconds]: the line check's cost, over pseudo-terminals
// joined by the simulated line of the tests (tests/support/LineSimulator.h).
//
//   paced 3 Mbaud  the line paced at 3,000,000 baud 8N1 by a child process;
//                  the check runs for `seconds` (default 3) in this one, and
//                  getrusage gives the share of one core it used.
//   unpaced        the same two devices joined as fast as the kernel goes: a
//                  plain read/write pump (one thread writes, one reads, no
//                  checking) against the check, five rounds each, taking
//                  turns; characters per second, and the check's rate over
//                  the pump's in each round (neighbours share the machine's
//                  load) with their median.
//
// Goals: at most 3 % of one core at 3 Mbaud; unpaced, the check verifies at
// least 0.8 times as many characters per second as the pump moves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "linecheck/LineCheck.h"
#include "linecheck/LineCheckTexts.h"
#include "model/NumberFormat.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"

using namespace ravok;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::PseudoTerminal;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

class Quiet : public linecheck::LineCheckObserver {};

linecheck::LineCheckResult Check(const PseudoTerminal& a, const PseudoTerminal& b, double seconds,
                                 std::uint32_t rate) {
    linecheck::LineCheckSettings settings;
    settings.value = rate;
    settings.framing = port::k8N1;
    settings.seconds = seconds;
    Quiet quiet;
    std::atomic<bool> stop{false};
    return linecheck::RunLineCheck(
        {portuse::Target::Device(a.SlavePath()), portuse::Target::Device(b.SlavePath())}, {},
        settings, stop, quiet);
}

int OpenRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Characters per second a plain pump moves from A to B in `seconds`.
double Pump(const PseudoTerminal& a, const PseudoTerminal& b, double seconds) {
    const int in = OpenRaw(a.SlavePath());
    const int out = OpenRaw(b.SlavePath());
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::vector<std::uint8_t> buffer(4096, 0x55);
        while (writing.load()) {
            if (::write(in, buffer.data(), buffer.size()) > 0) continue;
            pollfd room{in, POLLOUT, 0};
            ::poll(&room, 1, 20);
        }
    });
    std::vector<std::uint8_t> buffer(16384);
    std::uint64_t moved = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point last = start;
    while (Clock::now() < end) {
        pollfd ready{out, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = ::read(out, buffer.data(), buffer.size());
        if (n > 0) {
            moved += static_cast<std::uint64_t>(n);
            last = Clock::now();
        }
    }
    writing = false;
    writer.join();
    // What is still on the way is read and dropped, so that the next round
    // starts on an empty line.
    pollfd ready{out, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0 && ::read(out, buffer.data(), buffer.size()) > 0) {
    }
    ::close(in);
    ::close(out);
    return static_cast<double>(moved) / Seconds(last - start);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
    int failures = 0;

    // Paced 3 Mbaud, the line in a child process of its own so that this
    // process's usage is the check's alone. Forked before any thread exists.
    {
        PseudoTerminal a;
        PseudoTerminal b;
        const pid_t child = ::fork();
        if (child == 0) {
            LineSimulator line(a, b, LinePace{3'000'000, 10, 8});
            for (;;) ::pause();  // until the parent ends it
        }
        const double cpuBefore = CpuSeconds();
        const Clock::time_point start = Clock::now();
        const linecheck::LineCheckResult r = Check(a, b, seconds, 3'000'000);
        const double wall = Seconds(Clock::now() - start);
        const double cpu = CpuSeconds() - cpuBefore;
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        const double share = 100 * cpu / wall;
        std::printf("paced 3 Mbaud 8N1, %.1f s: %llu characters checked, %s; line %s baud\n", wall,
                    static_cast<unsigned long long>(r.counts.intact),
                    r.Intact() ? "intact" : linecheck::StopText(r).c_str(),
                    r.measuredRate
                        ? FormatReal(*r.measuredRate, 0, '.', false, Rounding::Nearest).c_str()
                        : "-");
        std::printf("  check process CPU: %.2f s in %.2f s = %.2f %% of one core (goal <= 3 %%)\n",
                    cpu, wall, share);
        if (!r.Intact() || share > 3) ++failures;
    }

    // Unpaced: the pump and the check take turns on the same two devices.
    {
        PseudoTerminal a;
        PseudoTerminal b;
        LineSimulator bridge(a, b, LinePace{0, 10, 8});
        std::vector<double> pumped;
        std::vector<double> checked;
        std::vector<double> ratios;
        for (int round = 1; round <= 5; ++round) {
            pumped.push_back(Pump(a, b, seconds));
            const linecheck::LineCheckResult r = Check(a, b, seconds, 3'000'000);
            checked.push_back(static_cast<double>(r.counts.intact) / r.seconds);
            ratios.push_back(checked.back() / pumped.back());
            std::printf(
                "unpaced round %d: pump %.0f chars/s, check %.0f chars/s verified: %.2f x (%s)\n",
                round, pumped.back(), checked.back(), ratios.back(),
                r.Intact() ? "intact" : linecheck::StopText(r).c_str());
            if (!r.Intact()) ++failures;
        }
        const double ratio = Median(ratios);
        std::printf(
            "unpaced median: pump %.0f chars/s, check %.0f chars/s; median of the rounds' "
            "ratios %.2f x (goal >= 0.8)\n",
            Median(pumped), Median(checked), ratio);
        if (ratio < 0.8) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
