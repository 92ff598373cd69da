// startup_bench [runs]: starts `first_paint ravok` and `first_paint empty`
// alternately, each until its first paint, and prints the median times, the
// ratio and the peak memory of each. Then runs `first_paint click`.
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

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string self = argv[0];
    const std::string program = self.substr(0, self.rfind('/') + 1) + "first_paint";

    std::vector<double> ravokMs, emptyMs, ravokCpu, emptyCpu, ravokKb, emptyKb;
    RunOnce(program, "empty");  // warm the file cache for both
    RunOnce(program, "ravok");
    for (int i = 0; i < runs; ++i) {
        const Sample e = RunOnce(program, "empty");
        const Sample r = RunOnce(program, "ravok");
        emptyMs.push_back(e.ms);
        ravokMs.push_back(r.ms);
        emptyCpu.push_back(e.cpuMs);
        ravokCpu.push_back(r.cpuMs);
        emptyKb.push_back(static_cast<double>(e.peakKb));
        ravokKb.push_back(static_cast<double>(r.peakKb));
    }
    const double r = Median(ravokMs), e = Median(emptyMs);
    std::printf("start-up to first paint, median of %d (platform %s):\n", runs,
                std::getenv("QT_QPA_PLATFORM"));
    std::printf("  filled window %.1f ms, empty window %.1f ms, ratio %.2f (goal: at most 1.25)\n",
                r, e, r / e);
    const double rc = Median(ravokCpu), ec = Median(emptyCpu);
    std::printf(
        "  processor time until then: filled window %.1f ms, empty window %.1f ms, ratio %.2f\n",
        rc, ec, rc / ec);
    std::printf(
        "  peak memory: filled window %.1f MB, empty window %.1f MB, difference %.1f MB "
        "(goal: at most 10 MB)\n",
        Median(ravokKb) / 1024, Median(emptyKb) / 1024, (Median(ravokKb) - Median(emptyKb)) / 1024);
    std::fflush(stdout);
    return std::system((program + " click").c_str()) == 0 ? 0 : 1;
}
