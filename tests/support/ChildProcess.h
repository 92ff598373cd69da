#pragma once

// Runs one of the real programs as a child process: its exit status, what it
// wrote to stdout and stderr, and a look at what it does meanwhile (whether
// it catches a signal yet, whether it waits in poll()), so that a test can
// send it a signal at a chosen stage.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PseudoTerminal.h"

namespace ravok::testing {

struct ChildResult {
    int status = -1;  // the exit status; -1 when the child did not exit by itself
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// A bound that only catches a hang: far beyond what any run here takes, even
// in the sanitizer build on a busy machine.
inline constexpr std::chrono::seconds kChildHangBound{60};

class ChildProcess {
  public:
    // Starts `program` with `args`, stdout and stderr in files. `setup` runs
    // in the child after that redirection, just before the program starts:
    // it may close descriptors, put others in their place or start a
    // session. Only calls a signal handler may make belong there.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::function<void()>& setup = {}) {
        const std::string outPath = (temp_.Path() / "out").string();
        const std::string errPath = (temp_.Path() / "err").string();
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
            ::close(out);
            ::close(err);
            if (setup) setup();
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits until the child has a handler for `signal` in place: until then
    // the signal would simply end it. False if it never does, or ends first.
    bool WaitUntilCatching(int signal) const {
        return WaitFor([&] {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigCgt:", 0) == 0) {
                    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                    return ((caught >> (signal - 1)) & 1u) != 0;
                }
            }
            return false;
        });
    }

    // Waits until the child sits in poll(), as a write waiting for room
    // does. Where the system does not say which call a process is in, it
    // waits a little instead. False if the child ends first.
    bool WaitUntilPolling() const {
        std::ifstream probe("/proc/" + std::to_string(pid_) + "/syscall");
        std::string first;
        if (!(probe >> first)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return Running();
        }
        return WaitFor([&] {
            std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
            long number = -1;
            if (!(syscall >> number)) return false;  // "running"
#ifdef SYS_poll
            if (number == SYS_poll) return true;
#endif
            return number == SYS_ppoll;
        });
    }

    // Waits for the child to end, killing it after kChildHangBound.
    ChildResult Finish() {
        ChildResult result;
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + kChildHangBound;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ADD_FAILURE() << "the child hung; killed";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        reaped_ = true;
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        result.out = Slurp(temp_.Path() / "out");
        result.err = Slurp(temp_.Path() / "err");
        return result;
    }

  private:
    bool Running() const { return ::kill(pid_, 0) == 0 && !Zombie(); }

    bool Zombie() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const std::size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
    }

    bool WaitFor(const std::function<bool()>& reached) const {
        const auto until = std::chrono::steady_clock::now() + kChildHangBound;
        while (std::chrono::steady_clock::now() < until) {
            if (reached()) return true;
            if (!Running()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }

    static std::string Slurp(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir temp_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace ravok::testing
