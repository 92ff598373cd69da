// UUCP lock files (LCK..ttyS2), as minicom and its kind write and honour
// them: on pseudo-terminals behind a temporary device directory, with a
// temporary lock directory.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "port/SerialPort.h"
#include "port/UucpLockLinux.h"
#include "portuse/PortTexts.h"
#include "support/PseudoTerminal.h"

using namespace ravok::port;
namespace fs = std::filesystem;

namespace {

using ravok::testing::PseudoTerminal;
using ravok::testing::TempDir;

// A process that waits until killed, under a name of its own.
class Holder {
  public:
    Holder() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, "lockholder");
            for (;;) ::pause();
        }
        // Its name is set once /proc shows it.
        for (int i = 0; i < 2000 && Comm() != "lockholder"; ++i) ::usleep(1000);
    }
    ~Holder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    pid_t Pid() const { return pid_; }

  private:
    std::string Comm() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
        std::string line;
        std::getline(in, line);
        return line;
    }
    pid_t pid_;
};

// The id of a process that has ended.
pid_t DeadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A process id of four digits that no process has.
pid_t DeadPidOfFourDigits() {
    for (pid_t pid = 9999;; --pid) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
    }
}

// A process id no process has whose low bytes are ASCII digits ("00"), as
// a binary lock's may be.
pid_t DeadPidOfDigitBytes() {
    for (pid_t pid = 0x3030;; pid += 0x10000) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
    }
}

std::string Ascii(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

std::string Binary(int pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); }

std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class UucpLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(temp_.Path() / "dev");
        fs::create_directories(LockDir());
        fs::create_symlink(pty_.SlavePath(), temp_.Path() / "dev" / "ttyS2");
        environment_.deviceDirectory = (temp_.Path() / "dev").string();
        environment_.inventoryRoot = (temp_.Path() / "sys").string();
        environment_.lockDirectories = {LockDir().string()};
    }
    fs::path LockDir() const { return temp_.Path() / "lock"; }
    // The lock file of the pseudo-terminal, named as every program names it.
    fs::path LockFile() const {
        std::string name = pty_.SlavePath().substr(std::strlen("/dev/"));
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        return LockDir() / ("LCK.." + name);
    }
    void WriteLock(const std::string& content) const {
        std::ofstream(LockFile(), std::ios::binary) << content;
    }

    TempDir temp_;
    PseudoTerminal pty_;
    PortEnvironment environment_;
};

TEST_F(UucpLockTest, LockNameIsTheDeviceUnderDevWithSlashesAsUnderscores) {
    const std::string expected = "LCK.." + LockFile().filename().string().substr(5);
    // The link in the device directory and the node itself find one lock.
    EXPECT_EQ(detail::UucpLockName((temp_.Path() / "dev" / "ttyS2").string()), expected);
    EXPECT_EQ(detail::UucpLockName(pty_.SlavePath()), expected);
    EXPECT_EQ(detail::UucpLockName((temp_.Path() / "dev" / "ttyS9").string()), "");
}

// While the port is open its lock file holds our process id as the
// convention writes it; it is gone once the port is closed.
TEST_F(UucpLockTest, OpenPortWritesItsLockAndTheCloseRemovesIt) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << ravok::portuse::OpenFailureReason(port);
    EXPECT_EQ(Contents(LockFile()), Ascii(::getpid()));
    struct stat status {};
    ASSERT_EQ(::stat(LockFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);  // other programs must read it
    EXPECT_EQ(std::distance(fs::directory_iterator(LockDir()), fs::directory_iterator()), 1)
        << "a temporary file was left";

    // A second open of the same port in this process is busy.
    PortHandle again = OpenPort("3", environment_);
    EXPECT_FALSE(again.IsValid());
    EXPECT_EQ(again.Error(), OpenError::Busy);
    EXPECT_EQ(Contents(LockFile()), Ascii(::getpid())) << "the failed open took our lock away";

    ClosePort(port);
    EXPECT_FALSE(fs::exists(LockFile()));
}

// What a lock file found before the open holds, and what the open makes of it.
TEST_F(UucpLockTest, ExistingLockFiles) {
    Holder holder;
    const pid_t dead = DeadPid();
    const std::string holderText = "(another program holds it: lockholder, process " +
                                   std::to_string(holder.Pid()) + ")";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool busy;
        std::string reasonEnd;  // of a busy port's message
    };
    const Case cases[] = {
        {"live process, ASCII", [&] { WriteLock(Ascii(holder.Pid())); }, true, holderText},
        {"live process, no padding", [&] { WriteLock(std::to_string(holder.Pid()) + "\n"); },
         true, holderText},
        {"live process, binary", [&] { WriteLock(Binary(holder.Pid())); }, true, holderText},
        {"dead process, ASCII", [&] { WriteLock(Ascii(dead)); }, false, ""},
        {"dead process, binary", [&] { WriteLock(Binary(dead)); }, false, ""},
        {"dead process, binary, digits among its bytes",
         [&] { WriteLock(Binary(DeadPidOfDigitBytes())); }, false, ""},
        // Four bytes of text are the ASCII form: a process 4567 that is gone.
        {"four ASCII digits", [&] { WriteLock(std::to_string(DeadPidOfFourDigits())); }, false,
         ""},
        // Only a lock proven stale is taken over.
        {"no process id in it", [&] { WriteLock("garbage\n"); }, true,
         "(another program holds the port's lock)"},
        {"empty", [&] { WriteLock(""); }, true, "(another program holds the port's lock)"},
        // A link is never followed, whatever it points to.
        {"a link to a stale lock",
         [&] {
             std::ofstream(temp_.Path() / "elsewhere") << Ascii(dead);
             fs::create_symlink(temp_.Path() / "elsewhere", LockFile());
         },
         true, "(another program holds the port's lock)"},
        {"a directory", [&] { fs::create_directory(LockFile()); }, true,
         "(another program holds the port's lock)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(LockFile());
        c.make();
        PortHandle port = OpenPort("3", environment_);
        if (!c.busy) {
            ASSERT_TRUE(port.IsValid()) << ravok::portuse::OpenFailureReason(port);
            EXPECT_EQ(Contents(LockFile()), Ascii(::getpid()));
            ClosePort(port);
            EXPECT_FALSE(fs::exists(LockFile()));
            continue;
        }
        ASSERT_FALSE(port.IsValid());
        EXPECT_EQ(port.Error(), OpenError::Busy);
        const std::string reason =
            ravok::portuse::OpenFailureReason(port, ExamineOpenFailure(port, environment_));
        EXPECT_TRUE(reason.ends_with(c.reasonEnd)) << reason;
        // Nothing of it was changed, and nothing written through a link.
        EXPECT_TRUE(fs::exists(fs::symlink_status(LockFile())));
        if (fs::is_symlink(fs::symlink_status(LockFile()))) {
            EXPECT_EQ(Contents(temp_.Path() / "elsewhere"), Ascii(dead));
        }
        EXPECT_EQ(port.FailedStep(), OpenStep::Lock);
    }
}

// A file that cannot be read says nothing of its holder: the port stays
// busy. Root reads every file, so only a user sees this case.
TEST_F(UucpLockTest, UnreadableLockKeepsThePortBusy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
    WriteLock(Ascii(DeadPid()));
    fs::permissions(LockFile(), fs::perms::none);
    PortHandle port = OpenPort("3", environment_);
    EXPECT_EQ(port.Error(), OpenError::Busy);
}

// A run killed while it held the port leaves its lock behind; the next run
// takes it over.
TEST_F(UucpLockTest, LockOfAKilledRunIsTakenOver) {
    const pid_t child = ::fork();
    if (child == 0) {
        // No close, no destructor: as if killed while it held the port.
        const auto attempt =
            detail::TakeUucpLock(pty_.SlavePath(), environment_.lockDirectories);
        ::_exit(attempt.lock.File().empty() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Contents(LockFile()), Ascii(child));

    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << ravok::portuse::OpenFailureReason(port);
    EXPECT_EQ(Contents(LockFile()), Ascii(::getpid()));
}

// A lock directory that is missing or that we may not write is no reason
// to refuse the port; the locks found in the others still count.
TEST_F(UucpLockTest, LockDirectoryWeCannotWrite) {
    environment_.lockDirectories = {(temp_.Path() / "missing").string()};
    {
        PortHandle port = OpenPort("3", environment_);
        EXPECT_TRUE(port.IsValid()) << ravok::portuse::OpenFailureReason(port);
    }
    if (::geteuid() == 0) return;  // root writes a directory of mode 555
    fs::permissions(LockDir(), fs::perms::owner_read | fs::perms::owner_exec);
    environment_.lockDirectories = {LockDir().string()};
    PortHandle port = OpenPort("3", environment_);
    EXPECT_TRUE(port.IsValid()) << ravok::portuse::OpenFailureReason(port);
    EXPECT_FALSE(fs::exists(LockFile()));
    fs::permissions(LockDir(), fs::perms::owner_all);
}

}  // namespace
