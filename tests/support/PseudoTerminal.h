#pragma once

// Test fixtures shared by the port, window and command-line tests: a
// temporary directory, and a pseudo-terminal pair standing in for a serial
// port. Tests never touch the machine's own serial ports.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravok::testing {

// How long a read waits by default for the bytes it expects. They arrive
// within a second or two even in the sanitizer build on a busy machine: the
// bound only ends a hang, in time for the test to say so itself.
inline constexpr std::chrono::milliseconds kReadBound = std::chrono::minutes(1);

// A directory under the system's temporary directory, removed with everything
// in it when the object goes.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ravok_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Writes `text` to `file`, creating the directories it needs.
inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A pseudo-terminal pair. The test keeps the master; the slave is what a
// device node of a temporary device directory points at. With `holdSlave`
// the test also keeps a slave descriptor, to read its settings.
class PseudoTerminal {
  public:
    explicit PseudoTerminal(bool holdSlave = false) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        slavePath_ = ::ptsname(master_);
        if (holdSlave) slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal() {
        if (slave_ >= 0) ::close(slave_);
        CloseMaster();
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return slavePath_; }

    // The master side, where a test plays the device or the line; -1 once
    // it is closed.
    int MasterFd() const { return master_; }

    // As if the adapter were pulled out.
    void CloseMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    // Stops the slave's output, as a receiver holding off the line would:
    // writes then wait until they time out.
    void StopOutput() {
        if (slave_ < 0) slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::tcflow(slave_, TCOOFF);
    }

    // Takes the slave in exclusive mode (TIOCEXCL), as a program does that
    // does not lock; until then only root may open it.
    void TakeExclusive() {
        if (slave_ < 0) slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::ioctl(slave_, TIOCEXCL);
    }

    void ReleaseExclusive() {
        if (slave_ >= 0) ::ioctl(slave_, TIOCNXCL);
    }

    // Whether the slave is in exclusive mode now, whoever set it.
    bool IsExclusive() const {
        const int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno == EBUSY;  // only root passes the flag
        int exclusive = 0;
        ::ioctl(fd, TIOCGEXCL, &exclusive);
        ::close(fd);
        return exclusive != 0;
    }

    // The output rate of the held slave descriptor.
    speed_t OutputSpeed() const {
        termios settings{};
        ::tcgetattr(slave_, &settings);
        return ::cfgetospeed(&settings);
    }

    // Everything the slave sent, waiting up to `wait` for `expected` bytes
    // and then briefly for any excess.
    std::vector<std::uint8_t> Read(std::size_t expected,
                                   std::chrono::milliseconds wait = kReadBound) {
        std::vector<std::uint8_t> bytes;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            const bool haveAll = bytes.size() >= expected;
            pollfd readable{master_, POLLIN, 0};
            if (::poll(&readable, 1, haveAll ? 50 : 20) <= 0) {
                if (haveAll) break;
                continue;
            }
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // Sends `bytes` from the master side, as a device would send them to the
    // port.
    void Write(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd writable{master_, POLLOUT, 0};
                if (::poll(&writable, 1, 1000) <= 0) throw std::runtime_error("master stuck");
            }
        }
    }

    // What arrives at the master, reading until it stays quiet for `quiet`.
    std::string Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        std::string bytes;
        pollfd readable{master_, POLLIN, 0};
        while (::poll(&readable, 1, static_cast<int>(quiet.count())) > 0) {
            char chunk[256];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace ravok::testing
