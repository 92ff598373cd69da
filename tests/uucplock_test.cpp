// UUCP lock files (LCK..ttyS2), as minicom and its kind write and honour
// them: on pseudo-terminals behind a temporary device directory, with a
// temporary lock directory, and against minicom itself in the system's.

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
#include "support/ChildProcess.h"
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

// The stable names udev gives the port, here in a private device directory.
const std::string kById = "usb-Ravok_Test_" + std::to_string(::getpid()) + "-if00-port0";
const std::string kByPath = "pci-0000:00:14.0-usb-0:1:1.0-port0";

class UucpLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(temp_.Path() / "dev" / "serial" / "by-id");
        fs::create_directories(temp_.Path() / "dev" / "serial" / "by-path");
        fs::create_directories(LockDir());
        fs::create_symlink(pty_.SlavePath(), temp_.Path() / "dev" / "ttyS2");
        fs::create_symlink(pty_.SlavePath(), ById());
        fs::create_symlink(pty_.SlavePath(), temp_.Path() / "dev" / "serial" / "by-path" / kByPath);
        environment_.deviceDirectory = (temp_.Path() / "dev").string();
        environment_.inventoryRoot = (temp_.Path() / "sys").string();
        environment_.lockDirectories = {LockDir().string()};
    }
    fs::path LockDir() const { return temp_.Path() / "lock"; }
    fs::path ById() const { return temp_.Path() / "dev" / "serial" / "by-id" / kById; }
    // Every name of the port's lock, the device's first: a program started
    // on /dev/pts/N, on .../ttyS2 or on one of the links (outside /dev, a
    // link's lock is named after its last part).
    std::vector<fs::path> LockFiles() const {
        return {LockFile(), LockDir() / "LCK..ttyS2", LockDir() / ("LCK.." + kById),
                LockDir() / ("LCK.." + kByPath)};
    }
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
    // Under every name a program may give the port, so that minicom started
    // on any of them finds it locked.
    for (const fs::path& file : LockFiles()) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(Contents(file), Ascii(::getpid()));
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0644u);  // other programs must read it
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(LockDir()), fs::directory_iterator()),
              static_cast<long>(LockFiles().size()))
        << "a temporary file was left";

    // A second open of the same port in this process is busy.
    PortHandle again = OpenPort("3", environment_);
    EXPECT_FALSE(again.IsValid());
    EXPECT_EQ(again.Error(), OpenError::Busy);
    EXPECT_EQ(Contents(LockFile()), Ascii(::getpid())) << "the failed open took our lock away";

    ClosePort(port);
    EXPECT_TRUE(fs::is_empty(LockDir()));
}

// A live lock under any name of the port keeps it busy, whichever name the
// port is opened by (ttyS2 is a name of its own only to a program that
// opens it by that name); at the close only the locks this program wrote go.
TEST_F(UucpLockTest, ALockUnderAnyNameOfThePortKeepsItBusy) {
    Holder holder;
    for (const fs::path& file : LockFiles()) {
        for (const std::string& opened : {std::string("3"), ById().string()}) {
            if (file.filename() == "LCK..ttyS2" && opened != "3") continue;
            SCOPED_TRACE(file.filename().string() + ", opened as " + opened);
            std::ofstream(file) << Ascii(holder.Pid());
            PortHandle port = opened == "3" ? OpenPort(opened, environment_)
                                            : OpenDevice(opened, environment_);
            ASSERT_FALSE(port.IsValid());
            EXPECT_EQ(port.FailedStep(), OpenStep::Lock);
            const std::string reason =
                ravok::portuse::OpenFailureReason(port, ExamineOpenFailure(port, environment_));
            EXPECT_TRUE(reason.ends_with("(another program holds it: lockholder, process " +
                                         std::to_string(holder.Pid()) + ")"))
                << reason;
            EXPECT_EQ(std::distance(fs::directory_iterator(LockDir()), fs::directory_iterator()), 1)
                << "a lock of ours was left";
            fs::remove(file);
        }
    }

    // A lock of ours that another program replaced while we held the port
    // is theirs: it stays.
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << ravok::portuse::OpenFailureReason(port);
    const fs::path replaced = LockFiles()[2];
    fs::remove(replaced);
    std::ofstream(replaced) << Ascii(holder.Pid());
    ClosePort(port);
    EXPECT_EQ(Contents(replaced), Ascii(holder.Pid()));
    for (const fs::path& file : LockFiles()) {
        if (file != replaced) {
            EXPECT_FALSE(fs::exists(file)) << file;
        }
    }
}

// minicom itself, on a by-id link, both ways: it locks the link's name,
// which keeps Ravok out of the port whatever name Ravok opens it by; and
// while Ravok holds the port, minicom started on the link finds it locked.
// minicom keeps its locks in the system's lock directory.
TEST_F(UucpLockTest, MinicomOnALinkAndRavokSeeEachOthersLock) {
    const std::string minicom = "/usr/bin/minicom";
    ASSERT_EQ(::access(minicom.c_str(), X_OK), 0)
        << "minicom is missing: install what scripts/packages lists (scripts/test does)";
    environment_.lockDirectories = {"/run/lock", "/var/lock"};
    const fs::path theirs = fs::path("/run/lock") / ("LCK.." + kById);
    ASSERT_FALSE(fs::exists(theirs));
    // minicom on a terminal of its own, in a session it leads.
    PseudoTerminal terminal;
    const auto onTerminal = [&] {
        ::setsid();
        const int tty = ::open(terminal.SlavePath().c_str(), O_RDWR);
        if (tty < 0 || ::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0) ::_exit(126);
        ::setenv("TERM", "vt100", 1);
        ::setenv("HOME", temp_.Path().c_str(), 1);  // none of the user's settings
    };
    const auto until = std::chrono::steady_clock::now() + ravok::testing::kChildHangBound;
    {
        ravok::testing::ChildProcess running(minicom, {"-D", ById().string()}, onTerminal);
        while (Contents(theirs) != Ascii(running.Pid()) && std::chrono::steady_clock::now() < until) {
            terminal.Drain(std::chrono::milliseconds(20));  // minicom draws its screen there
        }
        ASSERT_EQ(Contents(theirs), Ascii(running.Pid())) << "minicom never locked the port";
        for (const std::string& opened : {std::string("3"), pty_.SlavePath()}) {
            SCOPED_TRACE("opened as " + opened);
            PortHandle port = opened == "3" ? OpenPort(opened, environment_)
                                            : OpenDevice(opened, environment_);
            ASSERT_FALSE(port.IsValid()) << "opened the port minicom holds";
            EXPECT_EQ(port.FailedStep(), OpenStep::Lock);
            const std::string reason =
                ravok::portuse::OpenFailureReason(port, ExamineOpenFailure(port, environment_));
            EXPECT_TRUE(reason.ends_with("(another program holds it: minicom, process " +
                                         std::to_string(running.Pid()) + ")"))
                << reason;
        }
        ::kill(running.Pid(), SIGKILL);
        running.Finish();
    }
    // Killed, minicom left its lock: a stale lock, taken over.
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << ravok::portuse::OpenFailureReason(port);
    EXPECT_EQ(Contents(theirs), Ascii(::getpid()));
    ravok::testing::ChildProcess refused(minicom, {"-D", ById().string()}, onTerminal);
    const ravok::testing::ChildResult result = refused.Finish();
    EXPECT_NE(result.err.find("Device " + ById().string() + " is locked."), std::string::npos)
        << result.err;
    EXPECT_EQ(Contents(theirs), Ascii(::getpid())) << "minicom took our lock away";
    ClosePort(port);
    EXPECT_FALSE(fs::exists(theirs));
    EXPECT_FALSE(fs::exists(fs::path("/run/lock") / LockFile().filename()));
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
