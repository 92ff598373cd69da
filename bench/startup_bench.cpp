// startup_bench [runs]: starts `first_paint ravok`, `first_paint text` (a
// plain Qt window with a label, a 50-row fixed-pitch list and an edit: the
// baseline) and `first_paint empty` in turn, each until its first paint, and
// prints the median times, the window's ratio to the text window (and to the
// empty one) and the peak memory of each. Then runs `first_paint click`.
// Uses the offscreen platform unless QT_QPA_PLATFORM says otherwise.
// The wall-clock time is the goal's figure; the processor time each process
// used until its first paint is printed beside it because it hardly moves
// when other work keeps the cores busy, where the wall-clock time does.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample {
    double ms = 0;
    double cpuMs = 0;  // processor time until the first paint
    long peakKb = 0;
};

Sample RunOnce(const std::string& program, const char* mode) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buffer[64] = {};
    Sample sample;
    if (read(out[0], buffer, sizeof buffer - 1) > 0) {
        sample.ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::sscanf(buffer, "painted %lf", &sample.cpuMs);
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    sample.peakKb = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sample.ms == 0) {
        std::fprintf(stderr, "%s %s failed\n", program.c_str(), mode);
        std::exit(1);
    }
    return sample;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    std::vector<double> ms, cpuMs, kb;
    void Add(const Sample& s) {
        ms.push_back(s.ms);
        cpuMs.push_back(s.cpuMs);
        kb.push_back(static_cast<double>(s.peakKb));
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string self = argv[0];
    const std::string program = self.substr(0, self.rfind('/') + 1) + "first_paint";

    const char* const modes[] = {"ravok", "text", "empty"};
    Figures figures[3];
    for (const char* mode : modes) RunOnce(program, mode);  // warm the file cache
    for (int i = 0; i < runs; ++i) {
        for (int m = 0; m < 3; ++m) figures[m].Add(RunOnce(program, modes[m]));
    }
    const auto& [ravok, text, empty] = figures;
    std::printf("start-up to first paint, median of %d interleaved runs (platform %s):\n", runs,
                std::getenv("QT_QPA_PLATFORM"));
    std::printf("  window %.1f ms, text window %.1f ms, empty window %.1f ms\n", Median(ravok.ms),
                Median(text.ms), Median(empty.ms));
    std::printf("  ratio to the text window %.2f (goal: at most 1.10), to the empty window %.2f\n",
                Median(ravok.ms) / Median(text.ms), Median(ravok.ms) / Median(empty.ms));
    std::printf(
        "  processor time until then: window %.1f ms, text window %.1f ms, empty window %.1f ms, "
        "ratio to the text window %.2f\n",
        Median(ravok.cpuMs), Median(text.cpuMs), Median(empty.cpuMs),
        Median(ravok.cpuMs) / Median(text.cpuMs));
    std::printf(
        "  peak memory: window %.1f MB, text window %.1f MB, empty window %.1f MB; window minus "
        "text window %.1f MB\n",
        Median(ravok.kb) / 1024, Median(text.kb) / 1024, Median(empty.kb) / 1024,
        (Median(ravok.kb) - Median(text.kb)) / 1024);
    std::fflush(stdout);
    return std::system((program + " click").c_str()) == 0 ? 0 : 1;
}
