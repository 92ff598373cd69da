#pragma once

// ser2net (Debian's, 4.3) serving one pseudo-terminal as an RFC 2217 port
// on the loopback interface, for as long as the object lives: a real
// server for the remote-port tests and benchmarks. Its port is a free one
// the system picked; it is stopped (SIGTERM, then SIGKILL) and reaped when
// the object goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/PseudoTerminal.h"

namespace ravok::testing {

inline constexpr const char* kSer2net = "/usr/sbin/ser2net";

class Ser2net {
  public:
    // Whether ser2net is installed (scripts/packages lists it).
    static bool Available() { return ::access(kSer2net, X_OK) == 0; }

    // Serves `device` (a pseudo-terminal's slave) at 9600 8N1 until a
    // client sets it otherwise.
    explicit Ser2net(const std::string& device) {
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) Start(device);
        if (pid_ <= 0) throw std::runtime_error("ser2net did not start: " + Log());
    }
    ~Ser2net() { Stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    unsigned Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    std::string Address() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // What ser2net wrote (it says "Unable to start mdns", which is harmless).
    std::string Log() const {
        std::ifstream in(dir_.Path() / "log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

  private:
    // A port nothing listens on now; ser2net takes it a moment later.
    static unsigned FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        unsigned port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
        ::close(fd);
        return port;
    }

    // Whether something listens on the port now, from the kernel's table:
    // a connection to find out would be a session of ser2net's.
    bool Listening() const {
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, ":%04X", port_);
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
                return true;
            }
        }
        return false;
    }

    void Start(const std::string& device) {
        port_ = FreePort();
        const std::string config = (dir_.Path() / "ser2net.yaml").string();
        WriteFile(config,
                  "connection: &test\n"
                  "    accepter: telnet(rfc2217),tcp,127.0.0.1," +
                      std::to_string(port_) +
                      "\n"
                      "    enable: on\n"
                      "    connector: serialdev," +
                      device + ",9600n81,local\n");
        const std::string pidFile = (dir_.Path() / "pid").string();
        const std::string log = (dir_.Path() / "log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execl(kSer2net, kSer2net, "-n", "-c", config.c_str(), "-P", pidFile.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (Listening()) return;
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;  // it ended, reaped: the port was taken
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
    }

    TempDir dir_;
    unsigned port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace ravok::testing
