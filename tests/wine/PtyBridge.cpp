// pty-bridge: serial ports for the Windows programs under Wine, which cannot
// make pseudo-terminals themselves. A Linux program, built with the build
// machine's compiler.
//
//   pty-bridge --prefix WINEPREFIX --captures DIR [--echo] --port N [--port M ...]
//              [--busy K] [--stalled L] [--line A:B:RATE] -- COMMAND [ARGUMENTS...]
//
// For each port N it makes a pseudo-terminal pair, points the prefix's COMN
// (WINEPREFIX/dosdevices/comN) at the slave, and runs COMMAND. What the
// Windows side writes to COMN is saved in DIR/comN.bin; with --echo it is also
// sent back, so that the Windows side reads what it wrote. The slave starts
// raw (no echo, no line editing, 8 bits). --busy K points COMK at a
// directory, which Wine refuses with error 5 (access denied), as Windows
// refuses a port that another program holds. --stalled L is a port whose
// other end never reads, so that writes to it time out. --line A:B:RATE
// joins COMA to COMB through the tests' simulated serial line
// (tests/support/LineSimulator.h), paced at RATE baud with 10 bits a
// character (0: as fast as it goes), for a line check between two Windows
// ports. The links are removed at the end; the exit status is COMMAND's.
//
// COMMAND learns the ports and the capture directory from the environment:
// RAVOK_WINE_PORTS ("5,6") and RAVOK_PTY_CAPTURES (a Unix path; under Wine,
// drive Z: is the Unix root).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"

namespace fs = std::filesystem;

namespace {

struct Port {
    unsigned number = 0;
    int master = -1;
    int slave = -1;  // held, so that the master never reads EIO between opens
    bool stalled = false;
    fs::path link;
    std::ofstream capture;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "pty-bridge: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: pty-bridge --prefix WINEPREFIX --captures DIR [--echo] --port N "
                 "[--port M ...] [--busy K] [--stalled L] [--line A:B:RATE] -- COMMAND "
                 "[ARGUMENTS...]\n");
    std::exit(2);
}

void OpenPair(Port& port) {
    port.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.master < 0 || ::grantpt(port.master) != 0 || ::unlockpt(port.master) != 0) {
        Fail("no pseudo-terminal");
    }
    const char* slaveName = ::ptsname(port.master);
    if (slaveName == nullptr) Fail("ptsname");
    port.slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.slave < 0) Fail(slaveName);
    termios raw{};
    if (::tcgetattr(port.slave, &raw) != 0) Fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(port.slave, TCSANOW, &raw) != 0) Fail("tcsetattr");
    std::error_code ignored;
    fs::remove(port.link, ignored);
    fs::create_symlink(slaveName, port.link, ignored);
    if (ignored) {
        errno = ignored.value();
        Fail(port.link.string());
    }
    ::fcntl(port.master, F_SETFL, ::fcntl(port.master, F_GETFL) | O_NONBLOCK);
}

// Moves what the Windows side wrote to the capture, and back with `echo`.
void Pump(Port& port, bool echo) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(port.master, buffer, sizeof buffer);
        if (got <= 0) return;
        port.capture.write(buffer, got);
        port.capture.flush();
        if (echo) {
            // What does not fit into the Windows side's input queue is lost,
            // as on a line whose receiver is not reading; the bridge itself
            // never stops reading.
            ssize_t sent = 0;
            while (sent < got) {
                const ssize_t now = ::write(port.master, buffer + sent, got - sent);
                if (now < 0 && errno == EINTR) continue;
                if (now <= 0) break;
                sent += now;
            }
        }
    }
}

// A simulated line between two Windows ports: a pseudo-terminal for each,
// with a slave held so that the line's reads never see a hang-up between
// the Windows side's opens.
struct Line {
    unsigned from = 0;
    unsigned to = 0;
    double rate = 0;
    std::unique_ptr<ravok::testing::PseudoTerminal> a, b;
    std::unique_ptr<ravok::testing::LineSimulator> simulator;
    fs::path linkA, linkB;
};

void Link(const std::string& slave, const fs::path& link) {
    std::error_code error;
    fs::remove(link, error);
    fs::create_symlink(slave, link, error);
    if (error) {
        errno = error.value();
        Fail(link.string());
    }
}

void MakeRaw(const std::string& slave) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Fail(slave);
    termios raw{};
    if (::tcgetattr(fd, &raw) != 0) Fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) Fail("tcsetattr");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path prefix, captures;
    bool echo = false;
    std::vector<unsigned> numbers;
    std::vector<unsigned> busy;
    std::vector<unsigned> stalled;
    std::vector<Line> lines;
    int arg = 1;
    for (; arg < argc; ++arg) {
        const std::string option = argv[arg];
        if (option == "--") {
            ++arg;
            break;
        }
        if (option == "--echo") {
            echo = true;
        } else if (arg + 1 < argc && option == "--prefix") {
            prefix = argv[++arg];
        } else if (arg + 1 < argc && option == "--captures") {
            captures = argv[++arg];
        } else if (arg + 1 < argc && option == "--line") {
            Line line;
            char tail = 0;
            if (std::sscanf(argv[++arg], "%u:%u:%lf%c", &line.from, &line.to, &line.rate, &tail) !=
                    3 ||
                line.from < 1 || line.from > 255 || line.to < 1 || line.to > 255 ||
                line.from == line.to || line.rate < 0) {
                Usage();
            }
            lines.push_back(std::move(line));
        } else if (arg + 1 < argc &&
                   (option == "--port" || option == "--busy" || option == "--stalled")) {
            const char* text = argv[++arg];
            char* end = nullptr;
            const unsigned long number = std::strtoul(text, &end, 10);
            if (end == text || *end != '\0' || number < 1 || number > 255) Usage();
            auto& list = option == "--port" ? numbers : option == "--busy" ? busy : stalled;
            list.push_back(static_cast<unsigned>(number));
        } else {
            Usage();
        }
    }
    if (prefix.empty() || captures.empty() ||
        numbers.size() + busy.size() + stalled.size() + lines.size() == 0 || arg >= argc) {
        Usage();
    }

    std::error_code ignored;
    fs::create_directories(prefix / "dosdevices", ignored);
    fs::create_directories(captures, ignored);
    const std::size_t echoing = numbers.size();
    numbers.insert(numbers.end(), stalled.begin(), stalled.end());
    std::vector<Port> ports(numbers.size());
    std::string portList;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        Port& port = ports[i];
        port.number = numbers[i];
        port.stalled = i >= echoing;
        port.link = prefix / "dosdevices" / ("com" + std::to_string(port.number));
        const fs::path file = captures / ("com" + std::to_string(port.number) + ".bin");
        port.capture.open(file, std::ios::binary | std::ios::trunc);
        if (!port.capture) Fail(file.string());
        OpenPair(port);
        if (!port.stalled) portList += (i ? "," : "") + std::to_string(port.number);
    }
    std::vector<fs::path> busyLinks;
    for (unsigned number : busy) {
        busyLinks.push_back(prefix / "dosdevices" / ("com" + std::to_string(number)));
        fs::remove(busyLinks.back(), ignored);
        fs::create_directory_symlink(fs::absolute(captures), busyLinks.back(), ignored);
        if (ignored) {
            errno = ignored.value();
            Fail(busyLinks.back().string());
        }
    }
    for (Line& line : lines) {
        line.a = std::make_unique<ravok::testing::PseudoTerminal>(true);
        line.b = std::make_unique<ravok::testing::PseudoTerminal>(true);
        MakeRaw(line.a->SlavePath());
        MakeRaw(line.b->SlavePath());
        line.linkA = prefix / "dosdevices" / ("com" + std::to_string(line.from));
        line.linkB = prefix / "dosdevices" / ("com" + std::to_string(line.to));
        Link(line.a->SlavePath(), line.linkA);
        Link(line.b->SlavePath(), line.linkB);
        line.simulator = std::make_unique<ravok::testing::LineSimulator>(
            *line.a, *line.b, ravok::testing::LinePace{line.rate, 10, 8});
        for (unsigned number : {line.from, line.to}) {
            portList += (portList.empty() ? "" : ",") + std::to_string(number);
        }
    }
    ::setenv("RAVOK_WINE_PORTS", portList.c_str(), 1);
    ::setenv("RAVOK_PTY_CAPTURES", fs::absolute(captures).string().c_str(), 1);

    const pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        ::execvp(argv[arg], argv + arg);
        // Not Fail(): in this copy of the bridge std::exit would flush
        // buffers and run exit handlers that belong to the parent. 127, as
        // a shell answers a command it cannot run.
        std::fprintf(stderr, "pty-bridge: %s: %s\n", argv[arg], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    for (;;) {
        std::vector<pollfd> fds;
        for (const Port& port : ports) {
            if (!port.stalled) fds.push_back({port.master, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 20);
        for (Port& port : ports) {
            if (!port.stalled) Pump(port, echo);
        }
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) Fail("waitpid");
    }
    for (Port& port : ports) {
        if (!port.stalled) Pump(port, false);
        fs::remove(port.link, ignored);
    }
    for (const fs::path& link : busyLinks) fs::remove(link, ignored);
    for (Line& line : lines) {
        line.simulator->Stop();
        fs::remove(line.linkA, ignored);
        fs::remove(line.linkB, ignored);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
