// remote_bench [seconds] [pairs]: the line check through RFC 2217 on the
// loopback interface, against the same check on a local pseudo-terminal
// pair, and a rack of remote pairs.
//
// Ports: pseudo-terminals joined by the tests' simulated lines
// (tests/support/LineSimulator.h), run in a child process of their own so
// that this process's usage (getrusage) is the check's alone; a remote port
// is one of them served by Debian's ser2net (one server a port, started
// here on 127.0.0.1, stopped at the end), and its CPU time is read from
// /proc apart.
//
// Printed, for `seconds` each (default 5):
//   1. Unpaced throughput: characters a second and CPU time per character
//      of this process (the check) and of ser2net, with both ports local,
//      with port A (the sender) behind the server, and with port B (the
//      receiver) behind it.
//   2. A rack of `pairs` pairs (default 8), each a local sender and a
//      receiver behind its own server, paced at 115,200 baud 8N1: each
//      pair's measured rate against its pace, the network's share of the
//      rate's uncertainty the check reports, and the rack's CPU share.
//
// No goals are checked: the figures are for reading (and the note).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"
#include "support/Ser2net.h"

using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::PseudoTerminal;
using ravok::testing::Ser2net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPacedRate = 115200;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// A process's CPU time so far, from /proc/<pid>/stat (utime, stime).
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14 || n == 15) ticks += std::atol(field.c_str());
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
    int status = -1;
    nlohmann::json result;
    double wall = 0;
    double cpu = 0;
};

Run CheckWith(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ravok-cli", "line-check"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& arg : all) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    Run run;
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    run.status = ravok::cli::RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = CpuSeconds() - cpuBefore;
    try {
        run.result = nlohmann::json::parse(out.str());
    } catch (const std::exception&) {
        std::printf("no JSON (status %d): %s\n", run.status, err.str().c_str());
    }
    return run;
}

// The lines in a child process, forked before any thread exists here:
// `from[i]` to `to[i]`, at `pace` (0: unpaced).
pid_t RunLines(const std::vector<std::pair<PseudoTerminal*, PseudoTerminal*>>& lines, double pace) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::unique_ptr<LineSimulator>> running;
        for (const auto& [from, to] : lines) {
            running.push_back(std::make_unique<LineSimulator>(*from, *to, LinePace{pace, 10, 8}));
        }
        for (;;) ::pause();
    }
    return child;
}

void StopLines(pid_t child) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (!Ser2net::Available()) {
        std::printf("ser2net is missing (scripts/packages lists it)\n");
        return 1;
    }
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
    const int pairCount = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 32) : 8;
    const std::string secondsText = std::to_string(seconds);

    // 1. Unpaced: the same three ptys for all three checks (a sender's,
    // a receiver's, and one more to be the far end of each).
    std::printf("1. Unpaced line check, %.0f s each, 8N1 at 115200 baud asked for:\n", seconds);
    std::printf("   %-34s %14s %16s %16s\n", "ports", "chars/s", "check CPU/char",
                "ser2net CPU/char");
    for (const int kind : {0, 1, 2}) {
        PseudoTerminal a;
        PseudoTerminal b;
        const pid_t lines = RunLines({{&a, &b}}, 0);
        std::unique_ptr<Ser2net> server;
        std::string portA = a.SlavePath();
        std::string portB = b.SlavePath();
        if (kind == 1) {
            server = std::make_unique<Ser2net>(a.SlavePath());
            portA = server->Address();
        } else if (kind == 2) {
            server = std::make_unique<Ser2net>(b.SlavePath());
            portB = server->Address();
        }
        const double serverBefore = server ? ProcessCpuSeconds(server->Pid()) : 0;
        const Run run =
            CheckWith({"--device", portA, "--to-device", portB, "--rate", "115200", "--framing",
                       "8N1", "--seconds", secondsText, "--format", "json"});
        const double serverCpu = server ? ProcessCpuSeconds(server->Pid()) - serverBefore : 0;
        server.reset();
        StopLines(lines);
        const double chars = run.result.value("charsIntact", 0.0);
        const char* names[] = {"local -> local", "rfc2217 (sender) -> local",
                               "local -> rfc2217 (receiver)"};
        std::printf("   %-34s %14.0f %13.3f us %13.3f us   %s\n", names[kind],
                    chars / std::max(run.result.value("seconds", run.wall), 1e-9),
                    chars > 0 ? run.cpu / chars * 1e6 : 0.0,
                    chars > 0 ? serverCpu / chars * 1e6 : 0.0,
                    run.result.value("passed", false) ? "intact" : "FAILED");
    }

    // 2. A rack: each pair a local sender and a receiver behind a server.
    std::printf("\n2. A rack of %d pairs, local -> rfc2217, paced at %.0f baud 8N1, %.0f s:\n",
                pairCount, kPacedRate, seconds);
    std::vector<std::unique_ptr<PseudoTerminal>> ptys;
    std::vector<std::pair<PseudoTerminal*, PseudoTerminal*>> pairs;
    for (int i = 0; i < pairCount; ++i) {
        ptys.push_back(std::make_unique<PseudoTerminal>());
        ptys.push_back(std::make_unique<PseudoTerminal>());
        pairs.emplace_back(ptys[2 * i].get(), ptys[2 * i + 1].get());
    }
    const pid_t lines = RunLines(pairs, kPacedRate);
    std::vector<std::unique_ptr<Ser2net>> servers;
    std::vector<std::string> args;
    for (int i = 0; i < pairCount; ++i) {
        servers.push_back(std::make_unique<Ser2net>(ptys[2 * i + 1]->SlavePath()));
        args.push_back("--pair");
        args.push_back(ptys[2 * i]->SlavePath() + ":" + servers.back()->Address());
    }
    for (const char* arg : {"--rate", "115200", "--framing", "8N1", "--format", "json"}) {
        args.push_back(arg);
    }
    args.push_back("--seconds");
    args.push_back(secondsText);
    double serversBefore = 0;
    for (const auto& server : servers) serversBefore += ProcessCpuSeconds(server->Pid());
    const Run rack = CheckWith(args);
    double serversCpu = -serversBefore;
    for (const auto& server : servers) serversCpu += ProcessCpuSeconds(server->Pid());
    servers.clear();
    StopLines(lines);
    int failures = 0;
    double worst = 0;
    for (const auto& pair : rack.result) {
        const double measured =
            pair["measuredRate"].is_number() ? pair["measuredRate"].get<double>() : 0;
        const double ppm = (measured - kPacedRate) / kPacedRate * 1e6;
        worst = std::max(worst, std::fabs(ppm));
        const double network = pair["networkUncertaintyPpm"].is_number()
                                   ? pair["networkUncertaintyPpm"].get<double>()
                                   : -1;
        std::printf("   %-48s %9.0f baud (%+6.0f ppm; network +-%.0f ppm) %s, rate %s\n",
                    pair["pair"].get<std::string>().c_str(), measured, ppm, network,
                    pair["passed"].get<bool>() ? "passed" : "FAILED",
                    pair["rateVerdict"].get<std::string>().c_str());
        if (!pair["passed"].get<bool>()) ++failures;
    }
    std::printf(
        "   worst rate error %.0f ppm; rack process CPU %.2f s in %.2f s = %.2f %% of one "
        "core (%.3f %% per pair); the %d servers %.2f s\n",
        worst, rack.cpu, rack.wall, 100 * rack.cpu / rack.wall,
        100 * rack.cpu / rack.wall / pairCount, pairCount, serversCpu);
    return failures == 0 && rack.status == 0 ? 0 : 1;
}
