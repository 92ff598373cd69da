// Serial port access on Linux, tested on pseudo-terminals behind a temporary
// device directory and on a fake sysfs tree: never on the machine's own
// serial ports. Failures a pseudo-terminal cannot produce are injected
// through the system call seam.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/PortLinux.h"
#include "port/SerialPort.h"
#include "port/SystemCallsLinux.h"
#include "port/Termios2.h"
#include "portuse/PortTexts.h"
#include "portuse/TestFraming.h"
#include "support/FakeSysfs.h"
#include "support/PseudoTerminal.h"
#include "support/SystemCallFaults.h"

using namespace ravok::port;
using namespace ravok::portuse;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using ravok::testing::Call;
using ravok::testing::FakeSysfs;
using ravok::testing::Fault;
using ravok::testing::injection;
using ravok::testing::PseudoTerminal;
using ravok::testing::TempDir;
using ravok::testing::WriteFile;

// ---------------------------------------------------------------- helpers

// A device directory holding <dir>/ttyS2 -> a pseudo-terminal slave, so that
// port 3 is the pseudo-terminal.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(DeviceDir());
        fs::create_symlink(pty_.SlavePath(), DeviceDir() / "ttyS2");
        environment_.deviceDirectory = DeviceDir().string();
        environment_.inventoryRoot = (temp_.Path() / "sys").string();
    }
    fs::path DeviceDir() const { return temp_.Path() / "dev"; }

    TempDir temp_;
    PseudoTerminal pty_;
    PortEnvironment environment_;
};

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The bound that tells a write or a close that ended by its deadline from one
// that hangs: more than ten times the deadlines of about a second that end
// them here, whatever the build and however busy the machine, and still far
// below the 101 s deadline of the 100,000-byte write, which must not be what
// ends that one.
constexpr long long kHangMs = 20000;

// Failures a pseudo-terminal cannot produce, injected through the seam.
class InjectedTest : public PortTest {
  protected:
    ravok::testing::InjectedCalls seam_;
};

// ---------------------------------------------------------------- configure and write

TEST_F(PortTest, ConfiguredPortSendsTheTestPatternUnchanged) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    EXPECT_EQ(port.Device(), (DeviceDir() / "ttyS2").string());

    const ConfigureOutcome configured = ConfigurePort(port, 842105);
    EXPECT_TRUE(configured.Accepted()) << RefusalReason(configured);
    EXPECT_EQ(ConfiguredMessage(configured), "Baud set to 842105 (000CD979)");

    std::size_t written = 99;
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_TRUE(sent.Ok()) << WriteFailureReason(sent);
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(pty_.Read(10), std::vector<std::uint8_t>(10, 0x55));

    const CloseOutcome closed = ClosePort(port);
    EXPECT_TRUE(closed.Ok()) << CloseFailureReason(closed);
    EXPECT_EQ(CloseFailureReason(closed), "");
    EXPECT_FALSE(port.IsValid());
}

// Closing right after the write must not drop what was sent: a drained
// queue is not flushed (on a UART that would clip the FIFO's last characters;
// on a pseudo-terminal it would drop what the master has not read yet).
TEST_F(PortTest, CloseAfterTheWriteKeepsWhatWasSent) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    std::size_t written = 0;
    ASSERT_TRUE(WriteAll(port, kTestPattern.data(), kTestPattern.size(), written).Ok());
    ClosePort(port);
    EXPECT_EQ(pty_.Read(10), std::vector<std::uint8_t>(10, 0x55));
}

TEST_F(PortTest, ReadBackReportsTheRateTheDriverKept) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    const struct {
        std::uint32_t value;
        const char* message;
    } cases[] = {
        {842105, "Baud set to 842105 (000CD979)"},
        {833000, "Baud set to 833000 (000CB5E8)"},
        {0x70000303, "Baud set to 1879048963 (70000303)"},  // baud code words pass unchanged
        {0x71000304, "Baud set to 1895826180 (71000304)"},
    };
    for (const auto& c : cases) {
        const ConfigureOutcome outcome = ConfigurePort(port, c.value);
        EXPECT_TRUE(outcome.Accepted()) << c.value << ": " << RefusalReason(outcome);
        EXPECT_EQ(outcome.requested, c.value);
        EXPECT_EQ(outcome.readBack, c.value);
        EXPECT_EQ(ConfiguredMessage(outcome), c.message);
        EXPECT_EQ(RefusalReason(outcome), "");
    }

    // 0 would hang the line up: refused before the driver sees it, and the
    // rate stays as it was.
    const ConfigureOutcome zero = ConfigurePort(port, 0);
    EXPECT_FALSE(zero.Accepted());
    EXPECT_EQ(ConfiguredMessage(zero), "error configuring 0 (00000000)");
    EXPECT_NE(RefusalReason(zero), "");
    LineSettings now;
    ASSERT_EQ(ReadLineSettings(NativeDescriptor(port), now), 0);
    EXPECT_EQ(now.outputSpeed, 0x71000304u);
}

// A pseudo-terminal forces 8N1, so the framing asked of a real UART is
// checked on the settings themselves.
TEST(port_test, TestFramingIs7E1AtACustomRateAndKeepsEverythingElse) {
    for (const std::uint32_t start : {0x00000000u, 0xFFFFFFFFu}) {
        LineSettings settings;
        settings.inputFlags = 0x1234;
        settings.outputFlags = 0x5;
        settings.localFlags = 0x8a3b;
        settings.controlFlags = start;
        settings.controlChars[4] = 7;
        settings.inputSpeed = settings.outputSpeed = 9600;
        const FramingSummary before = SummarizeFraming(settings);

        LineSettings framed = settings;
        ApplyFraming(framed, 842105, kTestFraming);
        const FramingSummary after = SummarizeFraming(framed);
        EXPECT_EQ(after.dataBits, 7u) << std::hex << start;
        EXPECT_EQ(after.parity, 'E') << std::hex << start;
        EXPECT_EQ(after.stopBits, 1u) << std::hex << start;
        EXPECT_TRUE(after.customOutputRate);
        EXPECT_TRUE(after.customInputRate);
        EXPECT_EQ(framed.outputSpeed, 842105u);
        EXPECT_EQ(framed.inputSpeed, 842105u);
        EXPECT_EQ(after.receiverEnabled, before.receiverEnabled);
        EXPECT_EQ(after.ignoresModemLines, before.ignoresModemLines);
        EXPECT_EQ(after.hangsUpOnClose, before.hangsUpOnClose);
        EXPECT_EQ(after.hardwareFlowControl, before.hardwareFlowControl);
        EXPECT_EQ(framed.inputFlags, settings.inputFlags);
        EXPECT_EQ(framed.outputFlags, settings.outputFlags);
        EXPECT_EQ(framed.localFlags, settings.localFlags);
        EXPECT_EQ(framed.controlChars, settings.controlChars);
    }
}

TEST_F(PortTest, ARefusingDriverRefusesEveryValue) {
    const ravok::testing::RefusingDriver refusing;
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    const struct {
        std::uint32_t value;
        const char* message;
    } cases[] = {
        {842105, "error configuring 842105 (000CD979)"},
        {0x71000304, "error configuring 1895826180 (71000304)"},
        {0xFFFFFFFF, "error configuring 4294967295 (FFFFFFFF)"},
        {0, "error configuring 0 (00000000)"},
    };
    for (const auto& c : cases) {
        const ConfigureOutcome outcome = ConfigurePort(port, c.value);
        EXPECT_FALSE(outcome.Accepted()) << c.value;
        EXPECT_EQ(outcome.requested, c.value);
        EXPECT_EQ(ConfiguredMessage(outcome), c.message);
        EXPECT_NE(RefusalReason(outcome), "") << c.value;
    }
}

TEST(port_test, AClosedHandleIsRefusedAndWritesNothing) {
    PortHandle port;
    const ConfigureOutcome outcome = ConfigurePort(port, 9600);
    EXPECT_FALSE(outcome.Accepted());
    EXPECT_EQ(ConfiguredMessage(outcome), "error configuring 9600 (00002580)");
    std::size_t written = 7;
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_FALSE(sent.Ok());
    EXPECT_EQ(written, 0u);
    ClosePort(port);  // harmless
}

// ---------------------------------------------------------------- raw lines and reading

// What a line check needs: any framing in raw mode, the framing read back as
// the driver keeps it, reads bounded by a deadline, and the receive counters
// where the driver has them.
TEST_F(PortTest, ARawLineReadsBackItsFramingAndPassesEveryByte) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);

    const ConfigureOutcome eight = ConfigureLine(port, {115200, k8N1, true});
    ASSERT_TRUE(eight.Accepted()) << RefusalReason(eight);
    EXPECT_EQ(eight.readBack, 115200u);
    EXPECT_EQ(eight.framingAsked, k8N1);
    EXPECT_EQ(eight.framingSet, k8N1);

    termios settings{};
    ASSERT_EQ(::tcgetattr(NativeDescriptor(port), &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);

    // Bytes a cooked tty would translate, swallow or act on arrive as sent.
    const std::vector<std::uint8_t> awkward = {'\r', '\n', 0x03, 0x11, 0x13, 0x7f, 0x00, 0xff};
    pty_.Write(awkward);
    std::vector<std::uint8_t> received;
    std::uint8_t buffer[64];
    for (int i = 0; i < 50 && received.size() < awkward.size(); ++i) {
        const ReadOutcome got = ReadSome(port, buffer, sizeof buffer, 100);
        ASSERT_EQ(got.error, ReadError::None) << got.system.text;
        received.insert(received.end(), buffer, buffer + got.count);
    }
    EXPECT_EQ(received, awkward);

    // A pseudo-terminal makes 8N1 whatever it is asked: the read-back says
    // so instead of repeating the request.
    const ConfigureOutcome seven = ConfigureLine(port, {9600, k7E1, true});
    ASSERT_TRUE(seven.Accepted()) << RefusalReason(seven);
    EXPECT_EQ(seven.framingAsked, k7E1);
    EXPECT_EQ(seven.framingSet, k8N1);
    EXPECT_EQ(FramingName(seven.framingSet), "8N1");

    // Pseudo-terminals keep no receive counters.
    EXPECT_EQ(ReadReceiveCounters(port), std::nullopt);
}

TEST_F(PortTest, AReadEndsAtItsDeadlineOrWhenTheDeviceGoes) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    ASSERT_TRUE(ConfigureLine(port, {9600, k8N1, true}).Accepted());
    std::uint8_t buffer[16];

    const auto start = Clock::now();
    const ReadOutcome quiet = ReadSome(port, buffer, sizeof buffer, 100);
    EXPECT_GE(MsSince(start), 100);
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_EQ(quiet.count, 0u);
    EXPECT_EQ(quiet.error, ReadError::None);

    pty_.CloseMaster();  // the adapter is pulled out
    const auto pulled = Clock::now();
    const ReadOutcome gone = ReadSome(port, buffer, sizeof buffer, 60000);
    EXPECT_LT(MsSince(pulled), kHangMs);
    EXPECT_EQ(gone.error, ReadError::Vanished);
    EXPECT_EQ(gone.count, 0u);

    PortHandle closed;
    EXPECT_EQ(ReadSome(closed, buffer, sizeof buffer, 10).error, ReadError::NotOpen);
    EXPECT_EQ(ReadReceiveCounters(closed), std::nullopt);
}

TEST_F(InjectedTest, ReadFailuresEndTheReadWithTheirReason) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    ASSERT_TRUE(ConfigureLine(port, {9600, k8N1, true}).Accepted());
    const struct {
        Fault fault;
        ReadError error;
        bool data;  // the case needs data waiting, so that read() is reached
    } cases[] = {
        {Fault::Always(Call::Poll, EBADF), ReadError::Failed, false},
        {Fault::Once(Call::Read, EIO), ReadError::Vanished, true},
        {Fault::Once(Call::Read, EFAULT), ReadError::Failed, true},
    };
    std::uint8_t buffer[16];
    for (const auto& c : cases) {
        if (c.data) pty_.Write({'x'});
        injection.faults = {c.fault};
        injection.counts.clear();
        const ReadOutcome got = ReadSome(port, buffer, sizeof buffer, 1000);
        EXPECT_EQ(got.error, c.error) << NameOf(c.fault.call);
        EXPECT_EQ(got.system.code, c.fault.error);
        injection.faults.clear();
        while (ReadSome(port, buffer, sizeof buffer, 10).count > 0) {
        }
    }
    // Interrupted now and then, a read still gets its data.
    pty_.Write({'y'});
    injection.faults = {{Call::Poll, EINTR, 2}};
    const ReadOutcome interrupted = ReadSome(port, buffer, sizeof buffer, 1000);
    EXPECT_EQ(interrupted.error, ReadError::None);
    ASSERT_EQ(interrupted.count, 1u);
    EXPECT_EQ(buffer[0], 'y');
}

// ---------------------------------------------------------------- opening

TEST_F(PortTest, ASecondOpenFailsWhileTheFirstHoldsThePort) {
    PortHandle first = OpenPort("3", environment_);
    ASSERT_TRUE(first.IsValid()) << OpenFailureReason(first);

    PortHandle second = OpenPort("3", environment_);
    EXPECT_FALSE(second.IsValid());
    EXPECT_EQ(second.Error(), OpenError::Busy) << OpenFailureReason(second);
    EXPECT_EQ(OpenFailureReason(second).rfind(first.Device() + ": ", 0), 0u)
        << OpenFailureReason(second);

    // The same device under its own name is just as busy.
    PortHandle direct = OpenDevice(pty_.SlavePath());
    EXPECT_FALSE(direct.IsValid());
    EXPECT_EQ(direct.Error(), OpenError::Busy) << OpenFailureReason(direct);

    ClosePort(first);
    PortHandle again = OpenPort("3", environment_);
    EXPECT_TRUE(again.IsValid()) << OpenFailureReason(again);

    // Moving hands the hold over; destroying the last owner releases it.
    {
        PortHandle moved = std::move(again);
        EXPECT_FALSE(again.IsValid());
        EXPECT_TRUE(moved.IsValid());
        EXPECT_FALSE(OpenPort("3", environment_).IsValid());
    }
    EXPECT_TRUE(OpenPort("3", environment_).IsValid());
}

TEST_F(InjectedTest, BadPortTextsOpenNothing) {
    WriteFile(temp_.Path() / "null", "keep");
    WriteFile(temp_.Path() / "x", "keep");
    const std::string bad[] = {
        "",
        " 3",
        "3 ",
        "+3",
        "03",
        "0",
        "256",
        "-1",
        "1000",
        "3\n",
        "COM3",
        "0x3",
        "3.0",
        "../null",
        "/dev/null",
        "3/../../x",
        "4294967299" /* 3 after wrapping */,
        std::string("3\0", 2),
    };
    for (const std::string& text : bad) {
        EXPECT_EQ(ParsePortNumber(text), std::nullopt) << '"' << text << '"';
        PortHandle port = OpenPort(text, environment_);
        EXPECT_FALSE(port.IsValid()) << '"' << text << '"';
        EXPECT_EQ(port.Error(), OpenError::BadNumber) << '"' << text << '"';
        EXPECT_NE(OpenFailureReason(port), "");
    }
    EXPECT_TRUE(injection.opened.empty()) << injection.opened.front();

    // The reason is shown in a tooltip: a pasted page of text stays a short
    // line there.
    const PortHandle pasted = OpenPort(std::string(100000, '7') + "\n\t", environment_);
    EXPECT_EQ(OpenFailureReason(pasted),
              "'" + std::string(60, '7') + "...' is not a port number from 1 to 255");
    EXPECT_EQ(OpenFailureReason(OpenPort("3\t", environment_)),
              "'3?' is not a port number from 1 to 255");

    EXPECT_EQ(ParsePortNumber("1"), 1u);
    EXPECT_EQ(ParsePortNumber("255"), 255u);
    EXPECT_TRUE(OpenPort("3", environment_).IsValid());
    EXPECT_EQ(injection.opened, std::vector<std::string>{(DeviceDir() / "ttyS2").string()});
}

TEST_F(PortTest, AFailedOpenKeepsItsReason) {
    WriteFile(DeviceDir() / "ttyS4", "");           // a plain file where port 5 belongs
    fs::create_directories(DeviceDir() / "ttyS5");  // a directory for port 6
    const struct {
        const char* text;
        const char* node;
        OpenError error;
    } cases[] = {
        {"4", "ttyS3", OpenError::NoSuchPort},
        {"5", "ttyS4", OpenError::NotATty},
        {"6", "ttyS5", OpenError::NotATty},
        {"70", "ttyUSB5", OpenError::NoSuchPort},
    };
    for (const auto& c : cases) {
        PortHandle port = OpenPort(c.text, environment_);
        EXPECT_FALSE(port.IsValid()) << c.text;
        EXPECT_EQ(port.Error(), c.error) << c.text << ": " << OpenFailureReason(port);
        const std::string device = (DeviceDir() / c.node).string();
        EXPECT_EQ(port.Device(), device);
        EXPECT_EQ(OpenFailureReason(port).rfind(device + ": ", 0), 0u) << OpenFailureReason(port);
    }
}

// Devices that are no serial port are refused at the open, before anything
// is written to them, with a reason that says what they are.
TEST_F(PortTest, DevicesThatAreNoSerialPortAreRefused) {
    fs::create_symlink("/dev/ptmx", DeviceDir() / "ttyUSB0");  // port 65
    fs::create_symlink("/dev/zero", DeviceDir() / "ttyACM0");  // port 129
    const struct {
        std::string text;
        bool isPath;
        OpenError error;
        const char* reason;
    } cases[] = {
        {"/dev/null", true, OpenError::NotATty, "not a terminal (Inappropriate ioctl for device)"},
        {"/dev/zero", true, OpenError::NotATty, "not a terminal (Inappropriate ioctl for device)"},
        {"129", false, OpenError::NotATty, "not a terminal (Inappropriate ioctl for device)"},
        {"/dev/ptmx", true, OpenError::PseudoTerminalMaster,
         "the master side of a pseudo-terminal, not a serial port"},
        {"65", false, OpenError::PseudoTerminalMaster,
         "the master side of a pseudo-terminal, not a serial port"},
    };
    for (const auto& c : cases) {
        const PortHandle port = c.isPath ? OpenDevice(c.text) : OpenPort(c.text, environment_);
        EXPECT_FALSE(port.IsValid()) << c.text;
        EXPECT_EQ(port.Error(), c.error) << c.text << ": " << OpenFailureReason(port);
        EXPECT_EQ(port.FailedStep(), OpenStep::Inspect) << c.text;
        EXPECT_EQ(OpenFailureReason(port), port.Device() + ": " + c.reason);
    }
    // Without a controlling terminal /dev/tty names no device; with one, it
    // is this program's own terminal. Either way it is not taken.
    const PortHandle tty = OpenDevice("/dev/tty");
    EXPECT_FALSE(tty.IsValid());
    EXPECT_TRUE(tty.Error() == OpenError::NoDevice || tty.Error() == OpenError::OwnTerminal)
        << OpenFailureReason(tty);

    // A pseudo-terminal's slave stands in for a serial port, as it does
    // throughout these tests.
    EXPECT_TRUE(OpenPort("3", environment_).IsValid());
}

// The consoles and the other terminals of the system are told by the
// numbers Linux gives them; a test must not open them for real, so the
// pseudo-terminal's slave takes each number in turn.
TEST_F(InjectedTest, TerminalsOfTheSystemAreToldByTheirNumbers) {
    const struct {
        const char* node;
        unsigned major;
        unsigned minor;
        OpenError error;     // None: a port like any other
        const char* reason;  // after the device's name
    } cases[] = {
        {"/dev/tty", 5, 0, OpenError::OwnTerminal,
         "this program's own terminal, not a serial port"},
        {"/dev/console", 5, 1, OpenError::Console, "a console, not a serial port"},
        {"/dev/ptmx", 5, 2, OpenError::PseudoTerminalMaster,
         "the master side of a pseudo-terminal, not a serial port"},
        {"/dev/ttyprintk", 5, 3, OpenError::Console, "a console, not a serial port"},
        {"/dev/tty0", 4, 0, OpenError::Console, "a console, not a serial port"},
        {"/dev/tty63", 4, 63, OpenError::Console, "a console, not a serial port"},
        {"/dev/ptyp0", 2, 0, OpenError::PseudoTerminalMaster,
         "the master side of a pseudo-terminal, not a serial port"},
        {"/dev/ttyS0", 4, 64, OpenError::None, ""},
        {"/dev/ttyUSB0", 188, 0, OpenError::None, ""},
        {"/dev/ttyACM0", 166, 0, OpenError::None, ""},
        {"/dev/pts/0", 136, 0, OpenError::None, ""},
        {"/dev/ttyp0", 3, 0, OpenError::None, ""},
    };
    for (const auto& c : cases) {
        injection.deviceNumber = makedev(c.major, c.minor);
        injection.counts.clear();
        PortHandle port = OpenPort("3", environment_);
        EXPECT_EQ(port.Error(), c.error) << c.node << ": " << OpenFailureReason(port);
        EXPECT_EQ(port.IsValid(), c.error == OpenError::None) << c.node;
        if (c.error != OpenError::None) {
            EXPECT_EQ(OpenFailureReason(port), port.Device() + ": " + c.reason) << c.node;
            EXPECT_EQ(injection.counts[Call::Lock], 0) << c.node << " was locked";
        }
        ClosePort(port);
    }

    // A master whose node carries no telling number still knows the number
    // of its pseudo-terminal, which a slave does not.
    injection.deviceNumber = makedev(128, 0);
    const PortHandle master = OpenDevice("/dev/ptmx");
    EXPECT_EQ(master.Error(), OpenError::PseudoTerminalMaster) << OpenFailureReason(master);
}

// Another program that takes the port in exclusive mode without locking it:
// root passes the flag at the open, and would write into that program's
// session and clear its flag on close. The port counts as busy instead, and
// only a flag this program set is ever cleared.
TEST_F(PortTest, APortAnotherProgramHoldsExclusivelyIsBusy) {
    pty_.TakeExclusive();
    const PortHandle busy = OpenPort("3", environment_);
    EXPECT_FALSE(busy.IsValid());
    EXPECT_EQ(busy.Error(), OpenError::Busy) << OpenFailureReason(busy);
    // Root is stopped by the check, anyone else by the open itself.
    EXPECT_EQ(busy.FailedStep(), ::geteuid() == 0 ? OpenStep::Exclusive : OpenStep::Open);
    EXPECT_EQ(OpenFailureReason(busy).rfind(busy.Device() + ": Device or resource busy", 0), 0u)
        << OpenFailureReason(busy);
    EXPECT_TRUE(pty_.IsExclusive()) << "the other program's flag was cleared";
    EXPECT_TRUE(pty_.Read(1, milliseconds(50)).empty());

    pty_.ReleaseExclusive();
    PortHandle ours = OpenPort("3", environment_);
    ASSERT_TRUE(ours.IsValid()) << OpenFailureReason(ours);
    EXPECT_TRUE(pty_.IsExclusive());
    ClosePort(ours);
    EXPECT_FALSE(pty_.IsExclusive());
}

// A program killed while it had a pseudo-terminal in exclusive mode leaves
// the mode set while the pseudo-terminal stays open (here, its master side):
// the port is busy with nobody to name, and the failure says what may have
// caused it and how to clear it.
TEST_F(PortTest, AnExclusiveModeAKilledProgramLeftSaysHowToClearIt) {
    // Held here, so that the mode can be cleared after.
    const int held = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        ::ioctl(fd, TIOCEXCL);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(pty_.IsExclusive());
    const PortHandle busy = OpenPort("3", environment_);
    EXPECT_EQ(busy.Error(), OpenError::Busy) << OpenFailureReason(busy);
    const std::string reason = OpenFailureReason(busy);
    EXPECT_NE(reason.find("one that was killed while it had the port may have left the mode set"),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("close what holds it open to clear it"), std::string::npos) << reason;
    ::ioctl(held, TIOCNXCL);
    ::close(held);
    EXPECT_FALSE(pty_.IsExclusive());
}

// ---------------------------------------------------------------- stop requests

// Takes a stop request back when it goes out of scope, so that a failed
// assertion never leaves one set for the tests that follow.
struct StopRequestCleared {
    ~StopRequestCleared() { ClearStopRequest(); }
};

// A stop request (a signal, in the programs) ends whatever waits at once, at
// each stage of a test, and the port is given back as usual: its lock and
// its exclusive mode released.
TEST_F(InjectedTest, AStopRequestEndsEachWaitAndReleasesThePort) {
    const struct {
        const char* stage;
        bool stopFirst;      // requested before the port is opened
        Call at;             // otherwise just before this call ...
        int occurrence;      // ... is made for the n-th time
        bool stopOutput;     // the line is held off, so the write waits
        bool neverDrains;    // the output queue never drains, so the close waits
        bool read;           // a read waits instead of the write
        WriteError write;    // what the write ends with
        bool closeCutShort;  // the close's wait was cut short
    } cases[] = {
        {"before_the_test", true, Call::Open, 0, false, false, false, WriteError::Stopped, false},
        {"while_the_write_waits", false, Call::Poll, 1, true, false, false, WriteError::Stopped,
         false},
        {"while_the_close_waits", false, Call::OutputQueue, 2, false, true, false, WriteError::None,
         true},
        {"while_a_read_waits", false, Call::Poll, 1, false, false, true, WriteError::None, false},
    };
    for (const auto& c : cases) {
        const StopRequestCleared cleared;
        PseudoTerminal pty;
        if (c.stopOutput) pty.StopOutput();
        injection = ravok::testing::Injection{};
        injection.neverDrains = c.neverDrains;
        injection.before = [&](Call call, int count) {
            if (call == c.at && count == c.occurrence) RequestStop(15);
        };
        if (c.stopFirst) RequestStop(2);

        PortHandle port = OpenDevice(pty.SlavePath());
        ASSERT_TRUE(port.IsValid()) << c.stage << ": " << OpenFailureReason(port);
        EXPECT_TRUE(ConfigurePort(port, 9600).Accepted()) << c.stage;
        if (c.read) {
            std::uint8_t buffer[16];
            // So long that only the stop can end it within the test's time.
            const ReadOutcome got = ReadSome(port, buffer, sizeof buffer, 600000);
            EXPECT_EQ(got.error, ReadError::Stopped) << c.stage;
            EXPECT_EQ(got.count, 0u) << c.stage;
        } else {
            std::size_t written = 99;
            const WriteOutcome sent =
                WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
            EXPECT_EQ(sent.error, c.write) << c.stage << ": " << WriteFailureReason(sent);
            if (c.write == WriteError::Stopped) {
                EXPECT_EQ(written, 0u) << c.stage;
                EXPECT_EQ(WriteFailureReason(sent), port.Device() + ": write stopped");
            }
        }
        const CloseOutcome closed = ClosePort(port);
        EXPECT_EQ(closed.stopped, c.closeCutShort) << c.stage;
        if (c.closeCutShort) {
            EXPECT_EQ(CloseFailureReason(closed),
                      port.Device() +
                          ": up to 5 bytes may not have been sent: the output still queued at "
                          "the stop was dropped");
        } else {
            EXPECT_TRUE(closed.Ok()) << c.stage << ": " << CloseFailureReason(closed);
        }
        EXPECT_NE(StopRequested(), 0) << c.stage << ": the stop was never requested";

        injection.neverDrains = false;
        const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.stage;
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << c.stage << ": still locked";
        ::close(fd);
        EXPECT_FALSE(pty.IsExclusive()) << c.stage;
    }
}

// ---------------------------------------------------------------- deadlines

TEST_F(PortTest, StoppedOutputEndsTheWriteAtTheDeadline) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    ASSERT_EQ(::tcflow(NativeDescriptor(port), TCOOFF), 0);

    std::size_t written = 99;
    const auto start = Clock::now();
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    const long long elapsed = MsSince(start);
    EXPECT_FALSE(sent.Ok());
    EXPECT_LT(written, kTestPattern.size());
    EXPECT_EQ(sent.error, WriteError::TimedOut) << WriteFailureReason(sent);
    EXPECT_NE(WriteFailureReason(sent).find("timed out"), std::string::npos);
    const auto deadline = WriteDeadlineMs(port.Timeouts(), kTestPattern.size());
    EXPECT_EQ(deadline, 1010u);
    EXPECT_GE(elapsed, static_cast<long long>(deadline));
    EXPECT_LT(elapsed, kHangMs);

    const auto closing = Clock::now();
    ClosePort(port);
    EXPECT_LT(MsSince(closing), kHangMs);
}

TEST_F(PortTest, AVanishedDeviceEndsTheWriteAtOnce) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    pty_.CloseMaster();  // the adapter is pulled out

    // So large that its deadline (101 s) cannot be what ends it.
    const std::vector<std::uint8_t> data(100000, 0x55);
    std::size_t written = 99;
    const auto start = Clock::now();
    const WriteOutcome sent = WriteAll(port, data.data(), data.size(), written);
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_FALSE(sent.Ok());
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(sent.error, WriteError::Failed);
    EXPECT_NE(WriteFailureReason(sent).find("Input/output error"), std::string::npos)
        << WriteFailureReason(sent);

    const auto closing = Clock::now();
    ClosePort(port);
    EXPECT_LT(MsSince(closing), kHangMs);
    EXPECT_FALSE(port.IsValid());
}

// The wait for the output at the close is the write deadline of what was
// written, whatever the driver counts as queued (cdc_acm counts a whole USB
// buffer, 10240 bytes, after 10), and the report says only what is known:
// up to so many of the bytes written may not have gone out. Then the rest is
// dropped and the port released, in that order, and the kernel's closing
// wait, which here would hold the close for a minute, is cut short.
TEST_F(InjectedTest, CloseWaitsOnlyForWhatWasWrittenAndNeverForTheKernel) {
    const struct {
        const char* what;
        std::size_t write;   // bytes written before the close
        int queued;          // what TIOCOUTQ reports from then on
        std::uint64_t wait;  // the wait allowed, in ms
        std::size_t unsent;
        std::string reason;  // after the device's name; empty: closed cleanly
    } cases[] = {
        {"cdc_acm counts a whole USB buffer", 10, 10240, 1010, 10,
         ": up to 10 bytes may not have been sent: the output had not drained after 1010 ms and "
         "was dropped"},
        {"an 8250 counts what is left of it", 10, 5, 1005, 5,
         ": up to 5 bytes may not have been sent: the output had not drained after 1005 ms and "
         "was dropped"},
        {"output that is not ours, such as echoes", 0, 5, 0, 0, ""},
    };
    for (const auto& c : cases) {
        PortHandle port = OpenPort("3", environment_);
        ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
        std::size_t written = 0;
        const std::vector<std::uint8_t> bytes(c.write, 0x55);
        ASSERT_TRUE(WriteAll(port, bytes.data(), bytes.size(), written).Ok()) << c.what;
        injection.neverDrains = true;
        injection.queuedBytes = c.queued;
        injection.closeWaits = true;
        injection.closeWaitCut = false;
        injection.sequence.clear();

        const auto start = Clock::now();
        const CloseOutcome closed = ClosePort(port);
        const long long elapsed = MsSince(start);
        EXPECT_GE(elapsed, static_cast<long long>(c.wait)) << c.what;
        EXPECT_LT(elapsed, kHangMs) << c.what;
        EXPECT_TRUE(injection.closeWaitCut) << c.what << ": the kernel's wait was not cut short";
        EXPECT_FALSE(port.IsValid());
        EXPECT_EQ(closed.waitedMs, c.wait) << c.what;
        EXPECT_EQ(closed.unsent, c.unsent) << c.what;
        EXPECT_TRUE(closed.dropped) << c.what;
        EXPECT_EQ(closed.Error(), c.reason.empty() ? CloseError::None : CloseError::Dropped)
            << c.what;
        EXPECT_EQ(CloseFailureReason(closed), c.reason.empty() ? "" : port.Device() + c.reason)
            << c.what;
        std::vector<Call> afterWaiting;
        for (const Call call : injection.sequence) {
            if (call != Call::OutputQueue) afterWaiting.push_back(call);
        }
        EXPECT_EQ(afterWaiting,
                  (std::vector<Call>{Call::Flush, Call::Shared, Call::Unlock, Call::Close}))
            << c.what;
        injection.neverDrains = false;
        injection.closeWaits = false;
        EXPECT_TRUE(OpenPort("3", environment_).IsValid()) << c.what;
        pty_.Read(c.write);
    }
}

// ---------------------------------------------------------------- injected failures

TEST_F(InjectedTest, InterruptedWritesAreRetried) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    injection.faults = {{Call::Write, EINTR, 3}};
    std::size_t written = 0;
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_TRUE(sent.Ok()) << WriteFailureReason(sent);
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(injection.counts[Call::Write], 4);  // three interrupted, then all ten bytes at once
    EXPECT_EQ(pty_.Read(10), std::vector<std::uint8_t>(10, 0x55));

    // Interrupted without end, it still ends at the deadline, pausing
    // between the attempts instead of keeping a core busy: a millisecond
    // each allows about a thousand in the 1010 ms.
    injection.faults = {Fault::Always(Call::Write, EINTR)};
    injection.counts.clear();
    const auto start = Clock::now();
    const WriteOutcome stuck = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_EQ(stuck.error, WriteError::TimedOut);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(WriteFailureReason(stuck),
              port.Device() + ": write timed out after 1010 ms (Interrupted system call)");
    EXPECT_LE(injection.counts[Call::Write], 1100);
}

TEST_F(InjectedTest, ALockHeldElsewhereIsReportedAsBusy) {
    injection.faults = {Fault::Always(Call::Lock, EBUSY)};
    PortHandle port = OpenPort("3", environment_);
    EXPECT_FALSE(port.IsValid());
    EXPECT_EQ(port.Error(), OpenError::Busy);
    EXPECT_EQ(port.FailedStep(), OpenStep::Lock);
    EXPECT_NE(OpenFailureReason(port).find("Device or resource busy"), std::string::npos)
        << OpenFailureReason(port);
    EXPECT_EQ(injection.sequence,
              (std::vector<Call>{Call::Open, Call::Fstat, Call::IsTerminal, Call::PtyNumber,
                                 Call::Session, Call::Lock, Call::Close}));

    // The error flock gives for a held lock says too little on its own.
    injection.faults = {Fault::Always(Call::Lock, EWOULDBLOCK)};
    PortHandle locked = OpenPort("3", environment_);
    EXPECT_EQ(locked.Error(), OpenError::Busy);
    EXPECT_EQ(OpenFailureReason(locked),
              locked.Device() +
                  ": Resource temporarily unavailable (another program holds the port's lock)");

    injection.faults.clear();
    EXPECT_TRUE(OpenPort("3", environment_).IsValid());
}

TEST_F(InjectedTest, ADriverThatFailsTheSettingsRefusesTheRate) {
    const struct {
        Fault fault;
        ConfigureError error;
        const char* reason;
    } cases[] = {
        {{Call::ReadSettings, ENOTTY},
         ConfigureError::ReadSettings,
         ": Inappropriate ioctl for device"},
        // A rate it cannot make.
        {{Call::WriteSettings, EINVAL}, ConfigureError::WriteSettings, ": Invalid argument"},
        // Gone before the read-back.
        {{Call::ReadSettings, EIO, 1, 2},
         ConfigureError::ReadBack,
         ": reading the settings back: Input/output error"},
    };
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    for (const auto& c : cases) {
        injection.faults = {c.fault};
        injection.counts.clear();
        const ConfigureOutcome outcome = ConfigurePort(port, 0x71000304);
        EXPECT_EQ(outcome.error, c.error) << c.reason;
        EXPECT_EQ(ConfiguredMessage(outcome), "error configuring 1895826180 (71000304)");
        EXPECT_EQ(RefusalReason(outcome), port.Device() + c.reason);
    }
}

// ---------------------------------------------------------------- flow control, loopback, RS-485

// Which side of the check does what: a receiving port that obeyed XON/XOFF
// would take the pattern's own DC1 and DC3 out of its data.
TEST_F(PortTest, FlowControlIsSetAsEachPortsRoleAsks) {
    const struct {
        FlowControl flow;
        bool sends;
        bool receives;
        bool crtscts;
        bool ixon;
        bool ixoff;
    } cases[] = {
        {FlowControl::RtsCts, true, false, true, false, false},
        {FlowControl::XonXoff, true, false, false, true, false},
        {FlowControl::XonXoff, false, true, false, false, true},
        {FlowControl::XonXoff, true, true, false, true, true},
        // Last, so that a raw line without flow control is seen to clear
        // what the cases before set.
        {FlowControl::None, true, true, false, false, false},
    };
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    for (const auto& c : cases) {
        const std::string what = FlowControlName(c.flow) + (c.sends ? " sends" : "") +
                                 (c.receives ? " receives" : "");
        LineSetup setup{115200, k8N1, true};
        setup.flow = c.flow;
        setup.sends = c.sends;
        setup.receives = c.receives;
        const ConfigureOutcome set = ConfigureLine(port, setup);
        ASSERT_TRUE(set.Accepted()) << what << ": " << RefusalReason(set);
        EXPECT_EQ(set.flowSet, c.flow) << what;
        termios settings{};
        ASSERT_EQ(::tcgetattr(NativeDescriptor(port), &settings), 0);
        EXPECT_EQ((settings.c_cflag & CRTSCTS) != 0, c.crtscts) << what;
        EXPECT_EQ((settings.c_iflag & IXON) != 0, c.ixon) << what;
        EXPECT_EQ((settings.c_iflag & IXOFF) != 0, c.ixoff) << what;
        EXPECT_EQ(settings.c_iflag & IXANY, 0u) << what;
        if (c.flow == FlowControl::XonXoff) {
            EXPECT_EQ(settings.c_cc[VSTART], 0x11) << what;
            EXPECT_EQ(settings.c_cc[VSTOP], 0x13) << what;
        }
    }
    // Flow control belongs to a raw line: a plain configuration keeps what
    // the port had.
    LineSetup kept{9600, k8N1, false};
    kept.flow = FlowControl::RtsCts;
    EXPECT_EQ(ConfigureLine(port, kept).flowSet, FlowControl::None);
}

TEST_F(InjectedTest, TheInternalLoopbackIsTakenOutAtTheClose) {
    const int kDtrRts = TIOCM_DTR | TIOCM_RTS;
    const struct {
        const char* what;
        std::optional<int> modemBits;  // none: the pseudo-terminal's own answer
        bool keepsLoop;
        bool stopBeforeClose;    // a signal ends the check
        bool clearFails;         // taking the bit out fails at the close
        LoopbackError error;
        std::string reason;      // after the device's name
        bool clearedAtClose;     // TIOCMBIC made at the close
    } cases[] = {
        {"a 16550", kDtrRts, true, false, false, LoopbackError::None, "", true},
        {"a 16550, stopped by a signal", kDtrRts, true, true, false, LoopbackError::None, "",
         true},
        {"a driver without the mode", kDtrRts, false, false, false, LoopbackError::Ignored,
         ": the driver took the request for the UART's internal loopback but does not report "
         "it set: it has no such mode",
         true},
        {"a pseudo-terminal", std::nullopt, true, false, false, LoopbackError::Refused,
         ": the driver refused the UART's internal loopback (Inappropriate ioctl for device)",
         false},
        {"a 16550 that fails at the close", kDtrRts, true, false, true, LoopbackError::None, "",
         true},
    };
    for (const auto& c : cases) {
        const StopRequestCleared cleared;
        injection = ravok::testing::Injection{};
        injection.modemBits = c.modemBits;
        injection.keepsLoop = c.keepsLoop;
        PortHandle port = OpenPort("3", environment_);
        ASSERT_TRUE(port.IsValid()) << c.what << ": " << OpenFailureReason(port);
        const LoopbackOutcome loop = SetInternalLoopback(port);
        EXPECT_EQ(loop.error, c.error) << c.what;
        EXPECT_EQ(LoopbackFailureReason(loop), c.reason.empty() ? "" : port.Device() + c.reason)
            << c.what;
        if (c.modemBits && c.keepsLoop) {
            EXPECT_EQ(*injection.modemBits, kDtrRts | kLoopbackModemBit) << c.what;
        }
        if (c.stopBeforeClose) RequestStop(SIGINT);
        if (c.clearFails) injection.faults = {Fault::Always(Call::ClearModemBits, EIO)};
        injection.sequence.clear();
        const CloseOutcome closed = ClosePort(port);
        const auto& seq = injection.sequence;
        const auto clear = std::find(seq.begin(), seq.end(), Call::ClearModemBits);
        EXPECT_EQ(clear != seq.end(), c.clearedAtClose) << c.what;
        if (clear != seq.end()) {
            // Before the port is given up: another program could open it
            // in between.
            EXPECT_LT(clear - seq.begin(),
                      std::find(seq.begin(), seq.end(), Call::Shared) - seq.begin())
                << c.what;
        }
        if (c.clearFails) {
            EXPECT_EQ(closed.Error(), CloseError::RestoreFailed) << c.what;
            EXPECT_EQ(CloseFailureReason(closed),
                      port.Device() + ": the port's own loopback and RS-485 setup could not be "
                                      "given back (Input/output error)");
        } else {
            EXPECT_TRUE(closed.Ok()) << c.what << ": " << CloseFailureReason(closed);
            if (c.modemBits) {
                EXPECT_EQ(*injection.modemBits, kDtrRts) << c.what;
            }
        }
    }
    PortHandle closed;
    EXPECT_EQ(SetInternalLoopback(closed).error, LoopbackError::NotOpen);
    EXPECT_EQ(SetRs485(closed, {}).error, Rs485Error::NotOpen);
}

// The kernel's struct serial_rs485 with these fields, the rest zero.
KernelRs485 Rs485Block(std::uint32_t flags, std::uint32_t before, std::uint32_t after) {
    serial_rs485 k{};
    k.flags = flags;
    k.delay_rts_before_send = before;
    k.delay_rts_after_send = after;
    KernelRs485 block{};
    std::memcpy(block.data(), &k, sizeof k);
    return block;
}

// A port's RS-485 setup is the user's: only what is asked for changes, and
// the close writes back exactly what was there, flags this program does not
// know of included.
TEST_F(InjectedTest, Rs485ChangesOnlyWhatIsAskedAndGivesThePortsSetupBack) {
    const KernelRs485 own = Rs485Block(SER_RS485_RTS_AFTER_SEND | SER_RS485_TERMINATE_BUS, 3, 7);
    const struct {
        const char* what;
        Rs485Request request;
        Rs485Settings set;
    } cases[] = {
        {"nothing but RS-485 on", {}, {true, false, true, 3, 7}},
        {"RTS on send", {true, false, std::nullopt, std::nullopt}, {true, true, false, 3, 7}},
        {"delays", {std::nullopt, std::nullopt, 0u, 10u}, {true, false, true, 0, 10}},
    };
    for (const auto& c : cases) {
        injection = ravok::testing::Injection{};
        injection.rs485 = own;
        PortHandle port = OpenPort("3", environment_);
        ASSERT_TRUE(port.IsValid()) << c.what << ": " << OpenFailureReason(port);
        const Rs485Outcome outcome = SetRs485(port, c.request);
        ASSERT_TRUE(outcome.Ok()) << c.what << ": " << Rs485FailureReason(outcome);
        EXPECT_EQ(outcome.before, (Rs485Settings{false, false, true, 3, 7})) << c.what;
        EXPECT_EQ(outcome.set, c.set) << c.what << ": " << Rs485Text(outcome.set);
        // The bus terminator the port had stays on while RS-485 is.
        serial_rs485 written{};
        std::memcpy(&written, injection.rs485->data(), sizeof written);
        EXPECT_NE(written.flags & SER_RS485_TERMINATE_BUS, 0u) << c.what;
        const CloseOutcome closed = ClosePort(port);
        EXPECT_TRUE(closed.Ok()) << c.what << ": " << CloseFailureReason(closed);
        ASSERT_EQ(injection.rs485Written.size(), 2u) << c.what;
        EXPECT_EQ(injection.rs485Written.back(), own) << c.what << ": not given back at the close";
    }
    EXPECT_EQ(Rs485Text({true, true, false, 0, 10}),
              "on, RTS high while sending and low after, 0 ms before and 10 ms after sending");
}

TEST_F(InjectedTest, APortWithoutRs485IsRefusedByName) {
    const struct {
        const char* what;
        bool standIn;  // a driver that reads a setup (the serial core does, always)
        std::vector<Fault> faults;
        Rs485Error error;
        std::string reason;
    } cases[] = {
        // A pseudo-terminal has no RS-485 interface at all.
        {"no interface", false, {}, Rs485Error::Unsupported,
         ": the port has no RS-485 support (Inappropriate ioctl for device)"},
        // A 16550 on the serial core without RS-485 support reads zeros and
        // refuses the setup.
        {"refused", true, {Fault::Always(Call::WriteRs485, ENOTTY)}, Rs485Error::Refused,
         ": the driver refused RS-485 mode (Inappropriate ioctl for device)"},
        {"gone before the read-back", true, {{Call::ReadRs485, EIO, 1, 2}}, Rs485Error::ReadBack,
         ": reading the RS-485 setup back (Input/output error)"},
    };
    for (const auto& c : cases) {
        injection = ravok::testing::Injection{};
        if (c.standIn) injection.rs485 = Rs485Block(0, 0, 0);
        injection.faults = c.faults;
        PortHandle port = OpenPort("3", environment_);
        ASSERT_TRUE(port.IsValid()) << c.what << ": " << OpenFailureReason(port);
        const Rs485Outcome outcome = SetRs485(port, {true, false, std::nullopt, std::nullopt});
        EXPECT_EQ(outcome.error, c.error) << c.what;
        EXPECT_EQ(Rs485FailureReason(outcome), port.Device() + c.reason) << c.what;
        const std::size_t writtenBefore = injection.rs485Written.size();
        injection.faults.clear();
        const CloseOutcome closed = ClosePort(port);
        EXPECT_TRUE(closed.Ok()) << c.what << ": " << CloseFailureReason(closed);
        // A setup that was never changed is not written back; one that was
        // (and could not be read back) is.
        const std::size_t restored = c.error == Rs485Error::ReadBack ? 1 : 0;
        EXPECT_EQ(injection.rs485Written.size(), writtenBefore + restored) << c.what;
    }
}

// ---------------------------------------------------------------- discovery

TEST(port_test, EveryPortNumberHasOneDeviceName) {
    const struct {
        unsigned number;
        const char* name;
    } edges[] = {
        {1, "ttyS0"},     {64, "ttyS63"},    {65, "ttyUSB0"},  {128, "ttyUSB63"},
        {129, "ttyACM0"}, {192, "ttyACM63"}, {193, "ttyAMA0"}, {255, "ttyAMA62"},
    };
    for (const auto& e : edges) {
        EXPECT_EQ(DeviceNameForNumber(e.number), e.name);
    }
    for (unsigned n = kFirstPortNumber; n <= kLastPortNumber; ++n) {
        const auto name = DeviceNameForNumber(n);
        ASSERT_TRUE(name) << n;
        EXPECT_EQ(NumberForDeviceName(*name), n) << *name;
    }
    EXPECT_EQ(DeviceNameForNumber(0), std::nullopt);
    EXPECT_EQ(DeviceNameForNumber(256), std::nullopt);
}

// One entry of a fake /sys/class/tty for the discovery cases.
struct FakeTty {
    FakeTty(std::string name, bool hasDevice = true, std::string type = {}, bool hasNode = true)
        : name(std::move(name)), hasDevice(hasDevice), type(std::move(type)), hasNode(hasNode) {}
    std::string name;
    bool hasDevice;
    std::string type;  // the ttyS type attribute; none when empty
    bool hasNode;      // its node is in the device directory
};

TEST(port_test, DiscoveryTakesTheFirstTwoPortsInNumberOrder) {
    const struct {
        const char* what;
        std::vector<FakeTty> ttys;
        std::vector<unsigned> found;
    } cases[] = {
        {"ports 1, 4 and 7",
         {{"ttyS6", true, "4"}, {"ttyS0", true, "4"}, {"ttyS3", true, "4"}},
         {1, 4, 7}},
        {"placeholders",
         {{"ttyS0", true, "0"}, {"ttyS1", true, "4"}, {"ttyS2", true, ""}, {"ttyS3", true, "x"}},
         {2}},
        {"every block",
         {{"ttyAMA62"},
          {"ttyUSB63"},
          {"ttyACM0"},
          {"ttyS63", true, "1"},
          {"ttyUSB0"},
          {"ttyACM63"}},
         {64, 65, 128, 129, 192, 255}},
        {"outside the table or without a device",
         {{"tty0", false},
          {"ttyS0", false, "4"},
          {"ttyUSB1", false},
          {"ttyS64", true, "4"},
          {"ttyUSB64"},
          {"ttyAMA63"},
          {"ttyS01", true, "4"},
          {"ttySAC0", true, "4"},
          {"ttyprintk"},
          {"console", false}},
         {}},
        {"an empty tree", {}, {}},
        // Listed by the kernel but without a node here: it cannot be opened,
        // and must not take the place of port A from one that can.
        {"nodes missing",
         {{"ttyS0", true, "4", false},
          {"ttyS1", true, "4"},
          {"ttyUSB0", true, "", false},
          {"ttyUSB1"}},
         {2, 66}},
    };
    for (const auto& c : cases) {
        TempDir temp;
        const FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
        for (const auto& tty : c.ttys) {
            const fs::path device = tty.hasDevice ? sysfs.PlatformDevice("serial" + tty.name) : "";
            sysfs.AddTty(tty.name, device, "", tty.type);
            if (!tty.hasNode) fs::remove(sysfs.Devices() / tty.name);
        }
        const Discovery discovery =
            DiscoverPorts({sysfs.Devices().string(), sysfs.Root().string()});

        std::vector<unsigned> found;
        for (const auto& port : discovery.ports) {
            found.push_back(port.number);
            EXPECT_EQ(port.device, (sysfs.Devices() / *DeviceNameForNumber(port.number)).string());
        }
        EXPECT_EQ(found, c.found) << c.what;
        const int expectedCount = static_cast<int>(std::min<std::size_t>(c.found.size(), 2));
        ASSERT_EQ(discovery.count, expectedCount) << c.what;
        for (int i = 0; i < expectedCount; ++i) {
            EXPECT_EQ(discovery.numbers[i], c.found[i]) << c.what;
        }
    }

    const Discovery none = DiscoverPorts({"/dev", "/nonexistent/ravok/sys"});
    EXPECT_EQ(none.count, 0);
    EXPECT_TRUE(none.ports.empty());
}

TEST(port_test, DiscoveryDescribesUsbAdaptersFromSysfs) {
    TempDir temp;
    const FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "devices");
    // An FTDI adapter: the tty hangs below its usb-serial port, below the
    // interface, below the USB device.
    const fs::path ftdi = sysfs.UsbDevice("1-2", "0403", "6001", "FTDI", "FT232R USB UART");
    sysfs.AddTty("ttyUSB0", ftdi / "1-2:1.0" / "ttyUSB0", "ftdi_sio");
    // A CDC-ACM board without a manufacturer string: the tty hangs below the
    // interface.
    const fs::path pico = sysfs.UsbDevice("1-3", "2e8a", "000a", "", "Pico");
    sysfs.AddTty("ttyACM0", pico / "1-3:1.0", "cdc_acm");
    // An on-board UART: a driver, nothing USB.
    sysfs.AddTty("ttyS0", sysfs.PlatformDevice("serial8250"), "serial8250", "4");

    // On current kernels a UART's tty hangs below the serial core's own
    // devices, bound to "port" and "ctrl"; the driver that runs the UART is
    // bound above them.
    sysfs.AddTty("ttyS1", sysfs.SerialCore(sysfs.PlatformDevice("serial8250.1")), "", "4");
    fs::create_directory_symlink(sysfs.Root() / "bus" / "drivers" / "serial8250",
                                 sysfs.Root() / "devices" / "platform" / "serial8250.1" / "driver");

    const std::string devices = (temp.Path() / "devices").string();
    const Discovery discovery = DiscoverPorts({devices, sysfs.Root().string()});
    ASSERT_EQ(discovery.ports.size(), 4u);
    EXPECT_EQ(discovery.count, 2);
    EXPECT_EQ(discovery.numbers, (std::array<unsigned, 2>{1, 2}));

    const PortInfo& s0 = discovery.ports[0];
    EXPECT_EQ(s0.device, devices + "/ttyS0");
    EXPECT_EQ(s0.driver, "serial8250");
    EXPECT_EQ(s0.usbId, "");
    EXPECT_EQ(s0.Description(), devices + "/ttyS0 (serial8250)");
    EXPECT_EQ(discovery.ports[1].driver, "serial8250");

    const PortInfo& usb = discovery.ports[2];
    EXPECT_EQ(usb.number, 65u);
    EXPECT_EQ(usb.driver, "ftdi_sio");
    EXPECT_EQ(usb.usbId, "0403:6001");
    EXPECT_EQ(usb.manufacturer, "FTDI");
    EXPECT_EQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(usb.Description(), devices + "/ttyUSB0: FTDI FT232R USB UART (0403:6001, ftdi_sio)");

    const PortInfo& acm = discovery.ports[3];
    EXPECT_EQ(acm.number, 129u);
    EXPECT_EQ(acm.driver, "cdc_acm");
    EXPECT_EQ(acm.usbId, "2e8a:000a");
    EXPECT_EQ(acm.manufacturer, "");
    EXPECT_EQ(acm.Description(), devices + "/ttyACM0: Pico (2e8a:000a, cdc_acm)");
}

// ---------------------------------------------------------------- what makes the rate

// What ReadRateFacts finds for a port in a fake sysfs tree: the tty found by
// the device number fstat reports (injected, so that a pseudo-terminal can
// stand in for each device), its driver, and the serial core's or
// ftdi_sio's facts; TIOCGSERIAL answers where a serial-core driver would.
TEST(port_test, RateFactsComeFromTheTtysEntryAndItsDriver) {
    using Setup = std::function<void(const FakeSysfs&)>;
    const dev_t ttyS0 = makedev(4, 64);
    const dev_t ttyUSB0 = makedev(188, 0);
    const auto uart = [&](const std::string& driver, const std::string& flags,
                          std::uint32_t custom) {
        return [=](const FakeSysfs& sysfs) {
            const fs::path node =
                sysfs.AddTty("ttyS0", sysfs.PlatformDevice("serial8250"), driver, "4");
            sysfs.SerialCoreAttributes(node, 1843200, flags, custom);
            sysfs.CharDevice(node, ttyS0);
        };
    };
    const auto ftdi = [&](const std::string& release, bool latencyTimer) {
        return [=](const FakeSysfs& sysfs) {
            const fs::path port =
                sysfs.UsbDevice("1-2", "0403", "6001", "", "", release) / "1-2:1.0" / "ttyUSB0";
            const fs::path node = sysfs.AddTty("ttyUSB0", port, "ftdi_sio");
            if (latencyTimer) WriteFile(port / "latency_timer", "16\n");
            sysfs.CharDevice(node, ttyUSB0);
        };
    };
    const struct {
        const char* what;
        Setup setup;
        dev_t device;  // what fstat reports
        std::optional<SerialInfo> serialInfo;
        RateFacts expected;
    } cases[] = {
        {"a 16550 of the 8250 driver",
         uart("serial8250", "0x0", 0),
         ttyS0,
         std::nullopt,
         {RateMaker::SerialCore, "serial8250", 1843200, 0, false, 4}},
        {"its custom divisor, selected by the flags",
         uart("serial8250", "0x30", 32),
         ttyS0,
         std::nullopt,
         {RateMaker::SerialCore, "serial8250", 1843200, 32, false, 4}},
        {"a custom divisor the flags do not select",
         uart("serial8250", "0x10", 32),
         ttyS0,
         std::nullopt,
         {RateMaker::SerialCore, "serial8250", 1843200, 0, false, 4}},
        {"SMSC's magic multiplier",
         uart("serial8250", "0x10000", 0),
         ttyS0,
         std::nullopt,
         {RateMaker::SerialCore, "serial8250", 1843200, 0, true, 4}},
        {"the port's own answer first",
         uart("serial8250", "0x0", 0),
         ttyS0,
         SerialInfo{10, 921600, 4, 0x30},
         {RateMaker::SerialCore, "serial8250", 14745600, 4, false, 10}},
        {"a UART on a PCI board",
         [&](const FakeSysfs& sysfs) {
             const fs::path node = sysfs.AddTty(
                 "ttyS0", sysfs.PciDevice("0000:00:04.0", "0x1415", "0xc138"), "serial", "4");
             sysfs.SerialCoreAttributes(node, 62500000);
             sysfs.CharDevice(node, ttyS0);
         },
         ttyS0,
         std::nullopt,
         {RateMaker::SerialCore, "serial", 62500000, 0, false, 4, 0x1415, 0xc138}},
        // Kernels from 6.5 on hang the tty below the serial core's devices.
        {"below the serial core's own devices",
         [&](const FakeSysfs& sysfs) {
             const fs::path node = sysfs.AddTty(
                 "ttyS0", sysfs.SerialCore(sysfs.PlatformDevice("serial8250")), "", "4");
             fs::create_directory_symlink(
                 sysfs.Root() / "bus" / "drivers" / "serial8250",
                 sysfs.Root() / "devices" / "platform" / "serial8250" / "driver");
             sysfs.SerialCoreAttributes(node, 1843200);
             sysfs.CharDevice(node, ttyS0);
         },
         ttyS0,
         std::nullopt,
         {RateMaker::SerialCore, "serial8250", 1843200, 0, false, 4}},
        {"an FT232R",
         ftdi("0600", true),
         ttyUSB0,
         std::nullopt,
         {RateMaker::Ftdi, "ftdi_sio", 0, 0, false, 0, 0, 0, 0x0600, true}},
        {"an FT232AM, which has no latency timer",
         ftdi("0200", false),
         ttyUSB0,
         std::nullopt,
         {RateMaker::Ftdi, "ftdi_sio", 0, 0, false, 0, 0, 0, 0x0200, false}},
        {"an FTDI chip without a release number",
         ftdi("", true),
         ttyUSB0,
         std::nullopt,
         {RateMaker::Unknown, "ftdi_sio"}},
        {"a CDC-ACM device",
         [&](const FakeSysfs& sysfs) {
             const fs::path node = sysfs.AddTty(
                 "ttyACM0", sysfs.UsbDevice("1-3", "2e8a", "000a", "", "", "0100") / "1-3:1.0",
                 "cdc_acm");
             sysfs.CharDevice(node, makedev(166, 0));
         },
         makedev(166, 0),
         std::nullopt,
         {RateMaker::Unknown, "cdc_acm"}},
        {"a tty the tree does not list",
         [](const FakeSysfs&) {},
         makedev(188, 3),
         std::nullopt,
         {RateMaker::Unknown}},
        {"a pseudo-terminal",
         [](const FakeSysfs&) {},
         makedev(136, 7),
         std::nullopt,
         {RateMaker::PseudoTerminal}},
    };
    for (const auto& c : cases) {
        TempDir temp;
        const FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
        c.setup(sysfs);
        PseudoTerminal pty;
        const ravok::testing::InjectedCalls seam;
        injection.deviceNumber = c.device;
        injection.serialInfo = c.serialInfo;
        PortHandle port =
            OpenDevice(pty.SlavePath(), {sysfs.Devices().string(), sysfs.Root().string()});
        ASSERT_TRUE(port.IsValid()) << c.what << ": " << OpenFailureReason(port);
        const RateFacts facts =
            ReadRateFacts(port, {sysfs.Devices().string(), sysfs.Root().string()});
        const RateFacts& e = c.expected;
        EXPECT_EQ(facts.maker, e.maker) << c.what;
        EXPECT_EQ(facts.driver, e.driver) << c.what;
        EXPECT_EQ(facts.uartClock, e.uartClock) << c.what;
        EXPECT_EQ(facts.customDivisor, e.customDivisor) << c.what;
        EXPECT_EQ(facts.magicMultiplier, e.magicMultiplier) << c.what;
        EXPECT_EQ(facts.portType, e.portType) << c.what;
        EXPECT_EQ(facts.pciVendor, e.pciVendor) << c.what;
        EXPECT_EQ(facts.pciDevice, e.pciDevice) << c.what;
        EXPECT_EQ(facts.bcdDevice, e.bcdDevice) << c.what;
        EXPECT_EQ(facts.latencyTimer, e.latencyTimer) << c.what;
        // Facts are only read: nothing was set on the port.
        EXPECT_EQ(injection.counts[Call::WriteSettings], 0) << c.what;
    }

    // A real pseudo-terminal, as the system lists it (not at all).
    PseudoTerminal pty;
    PortHandle port = OpenDevice(pty.SlavePath());
    ASSERT_TRUE(port.IsValid()) << OpenFailureReason(port);
    EXPECT_EQ(ReadRateFacts(port).maker, RateMaker::PseudoTerminal);
    ClosePort(port);
    EXPECT_EQ(ReadRateFacts(port).maker, RateMaker::Unknown);
}

// ---------------------------------------------------------------- the system console

// The system console is found by its device number, in the kernel's list of
// consoles or through the names class/tty/console/active gives; discovery
// lists it without making it port A or B, and opening it is refused before
// anything is written, whatever name or link leads to it.
TEST(port_test, TheSystemConsoleIsNeverATestPort) {
    TempDir temp;
    const FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
    for (const char* name : {"ttyS0", "ttyS1", "ttyS2"}) {
        sysfs.AddTty(name, sysfs.PlatformDevice(std::string("serial-") + name), "serial8250", "4");
    }
    // The nodes are pseudo-terminals, so that each has a device number.
    PseudoTerminal s0, s1, s2;
    for (const auto& [name, pty] : {std::pair{"ttyS0", &s0}, {"ttyS1", &s1}, {"ttyS2", &s2}}) {
        fs::remove(sysfs.Devices() / name);
        fs::create_symlink(pty->SlavePath(), sysfs.Devices() / name);
    }
    const auto numberOf = [](const PseudoTerminal& pty) {
        struct stat status {};
        EXPECT_EQ(::stat(pty.SlavePath().c_str(), &status), 0);
        return std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    };
    const fs::path consoles = temp.Path() / "consoles";
    const struct {
        const char* what;
        std::string list;    // the kernel's list of consoles
        std::string active;  // class/tty/console/active; none when empty
        bool devAttribute;   // the inventory gives ttyS1's device number
        unsigned console;    // the port that is the console; 0: none
        std::vector<unsigned> portsAB;
    } cases[] = {
        {"no console", "", "", false, 0, {1, 2}},
        {"ttyS0 in the kernel's list",
         "tty0                 -WU (E  p  )    4:1\nnetcon0              -W- (E     )\nttyS0    "
         "            -W- (EC p a)    " +
             numberOf(s0) + "\n",
         "",
         false,
         1,
         {2, 3}},
        {"ttyS0 named active, its node giving the number", "", "tty0 ttyS0", false, 1, {2, 3}},
        {"ttyS1 named active, its dev attribute giving the number", "", "ttyS1", true, 2, {1, 3}},
        {"an unreadable line and a name that climbs out",
         "ttyS0 garbage 4:x\n",
         "../ttyS0 tty0",
         false,
         0,
         {1, 2}},
    };
    for (const auto& c : cases) {
        WriteFile(consoles, c.list);
        fs::remove(sysfs.Root() / "class" / "tty" / "console" / "active");
        if (!c.active.empty()) sysfs.ActiveConsoles(c.active);
        fs::remove(sysfs.Root() / "class" / "tty" / "ttyS1" / "dev");
        if (c.devAttribute)
            WriteFile(sysfs.Root() / "class" / "tty" / "ttyS1" / "dev", numberOf(s1) + "\n");
        const PortEnvironment environment{sysfs.Devices().string(), sysfs.Root().string(),
                                          consoles.string()};

        const Discovery discovery = DiscoverPorts(environment);
        ASSERT_EQ(discovery.ports.size(), 3u) << c.what;
        ASSERT_EQ(discovery.count, 2) << c.what;
        EXPECT_EQ(discovery.numbers[0], c.portsAB[0]) << c.what;
        EXPECT_EQ(discovery.numbers[1], c.portsAB[1]) << c.what;
        for (const PortInfo& info : discovery.ports) {
            const bool console = info.number == c.console;
            EXPECT_EQ(info.systemConsole, console) << c.what << ": " << info.device;
            EXPECT_EQ(info.Description().find("system console") != std::string::npos, console)
                << info.Description();

            const ravok::testing::InjectedCalls seam;
            PortHandle port = OpenPort(std::to_string(info.number), environment);
            EXPECT_EQ(port.IsValid(), !console) << c.what << ": " << info.device;
            if (console) {
                EXPECT_EQ(port.Error(), OpenError::SystemConsole) << c.what;
                EXPECT_EQ(OpenFailureReason(port),
                          info.device + ": the system console, not a test port");
                // Not even opened: that would raise its modem lines.
                EXPECT_EQ(injection.counts[Call::Open], 0) << c.what;
            }
            ClosePort(port);
        }
    }
    EXPECT_TRUE(s0.Read(1, milliseconds(50)).empty()) << "something was written to a console";

    // Any path to it, and the numbers a real serial console has: the device
    // opened is checked too, in case the node was swapped after it was looked at.
    WriteFile(consoles, "ttyS0                -W- (EC p a)    4:64\n");
    const PortEnvironment environment{sysfs.Devices().string(), sysfs.Root().string(),
                                      consoles.string()};
    {
        const ravok::testing::InjectedCalls seam;
        injection.deviceNumber = makedev(4, 64);
        const PortHandle console = OpenDevice(s2.SlavePath(), environment);
        EXPECT_EQ(console.Error(), OpenError::SystemConsole) << OpenFailureReason(console);
        EXPECT_EQ(injection.counts[Call::Lock], 0) << "the console was locked";
        injection.deviceNumber = makedev(4, 65);
        EXPECT_TRUE(OpenDevice(s2.SlavePath(), environment).IsValid());
    }
    // The program's own environment reads the kernel's list.
    EXPECT_EQ(SystemEnvironment().consoleList, "/proc/consoles");
}

// ---------------------------------------------------------------- crafted sysfs trees

// What discovery made of a tree, run in a child process: a tree that made
// it block is stopped after kHangBoundSeconds instead of hanging the suite,
// and (where the sanitizers leave the address space alone) one that made it
// read without end runs out of a bounded address space.
struct ChildDiscovery {
    bool finished = false;             // it returned, in time
    std::vector<PortInfo> ports;       // number, driver, usbId, manufacturer, product
    unsigned long long bytesRead = 0;  // by read() and its kind, over the call
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitable = false;  // the sanitizers reserve terabytes
#else
constexpr bool kAddressSpaceLimitable = true;
#endif
constexpr unsigned kHangBoundSeconds = 30;

// The bytes this process has read so far ("rchar" of /proc/self/io).
unsigned long long BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        unsigned long long value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

ChildDiscovery DiscoverInChild(const PortEnvironment& environment) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(kHangBoundSeconds);
        if (kAddressSpaceLimitable) {
            const rlimit limit{std::size_t{2} << 30, std::size_t{2} << 30};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        const unsigned long long before = BytesReadSoFar();
        const Discovery discovery = DiscoverPorts(environment);
        std::string report = std::to_string(BytesReadSoFar() - before) + "\n";
        for (const PortInfo& p : discovery.ports) {
            report += std::to_string(p.number) + "\t" + p.driver + "\t" + p.usbId + "\t" +
                      p.manufacturer + "\t" + p.product + "\n";
        }
        for (std::size_t done = 0; done < report.size();) {
            const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) ::_exit(3);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    ChildDiscovery result;
    result.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(report);
    std::string line;
    if (std::getline(lines, line)) result.bytesRead = std::stoull(line);
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        fields.resize(5);
        PortInfo info;
        info.number = static_cast<unsigned>(std::stoul(fields[0]));
        info.driver = fields[1];
        info.usbId = fields[2];
        info.manufacturer = fields[3];
        info.product = fields[4];
        result.ports.push_back(info);
    }
    return result;
}

// `ports` names the command line lets the user point discovery at any tree,
// so a crafted one must not make it block, open devices, or read without
// end. Each shape puts one hostile entry where an attribute belongs.
TEST(port_test, DiscoveryReadsOnlySmallRegularFilesOfACraftedTree) {
    struct Shape {
        const char* what;
        std::function<void(const FakeSysfs&, const fs::path& uart, const fs::path& usb,
                           PseudoTerminal& tty)>
            craft;
        bool uartListed;
        bool needsAddressLimit = false;
    };
    const auto replace = [](const fs::path& attribute) {
        fs::remove(attribute);
        return attribute;
    };
    const Shape shapes[] = {
        // Opening a FIFO for reading waits for a writer; reading one waits
        // for data.
        {"a FIFO as a UART's type",
         [&](const FakeSysfs&, const fs::path& uart, const fs::path&, PseudoTerminal&) {
             ASSERT_EQ(::mkfifo(replace(uart / "type").c_str(), 0644), 0);
         },
         false},
        // Opening a tty raises its modem lines and may make it the
        // controlling terminal; what waits there would be taken as the
        // attribute.
        {"a manufacturer linked to a tty",
         [&](const FakeSysfs&, const fs::path&, const fs::path& usb, PseudoTerminal& tty) {
             tty.Write({'E', 'v', 'i', 'l', '\n'});
             fs::create_symlink(tty.SlavePath(), replace(usb / "manufacturer"));
         },
         true},
        // Read whole, a file without a line end costs its size in memory.
        {"a 256 MiB product without a line end",
         [&](const FakeSysfs&, const fs::path&, const fs::path& usb, PseudoTerminal&) {
             WriteFile(replace(usb / "product"), "");
             fs::resize_file(usb / "product", std::uintmax_t{256} << 20);
         },
         true},
        // Read whole, /dev/zero never ends.
        {"an idVendor linked to /dev/zero",
         [&](const FakeSysfs&, const fs::path&, const fs::path& usb, PseudoTerminal&) {
             fs::create_symlink("/dev/zero", replace(usb / "idVendor"));
         },
         true, true},
    };
    for (const Shape& shape : shapes) {
        if (shape.needsAddressLimit && !kAddressSpaceLimitable) {
            std::printf("skipped with the sanitizers: %s\n", shape.what);
            continue;
        }
        TempDir temp;
        const FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
        const fs::path uart =
            sysfs.AddTty("ttyS0", sysfs.PlatformDevice("serial8250"), "serial8250", "4");
        const fs::path usb = sysfs.UsbDevice("1-2", "0403", "6001", "FTDI", "FT232R USB UART");
        sysfs.AddTty("ttyUSB0", usb / "1-2:1.0" / "ttyUSB0", "ftdi_sio");
        PseudoTerminal tty(/*holdSlave=*/true);
        shape.craft(sysfs, uart, usb, tty);

        const ChildDiscovery found =
            DiscoverInChild({sysfs.Devices().string(), sysfs.Root().string()});
        EXPECT_TRUE(found.finished)
            << shape.what << ": did not return within " << kHangBoundSeconds << " s";
        if (!found.finished) continue;
        // A few attributes of at most a page each.
        EXPECT_LT(found.bytesRead, 64u * 1024) << shape.what;

        // Whatever was hostile reads as unknown; the rest as it stands.
        std::vector<unsigned> numbers;
        for (const PortInfo& p : found.ports) numbers.push_back(p.number);
        const std::vector<unsigned> listed =
            shape.uartListed ? std::vector<unsigned>{1, 65} : std::vector<unsigned>{65};
        EXPECT_EQ(numbers, listed) << shape.what;
        ASSERT_FALSE(found.ports.empty()) << shape.what;
        const PortInfo& adapter = found.ports.back();
        const bool vendorCrafted = fs::is_symlink(usb / "idVendor");
        EXPECT_EQ(adapter.usbId, vendorCrafted ? "" : "0403:6001") << shape.what;
        EXPECT_EQ(adapter.driver, "ftdi_sio") << shape.what;
        EXPECT_EQ(adapter.manufacturer, fs::is_regular_file(usb / "manufacturer") ? "FTDI" : "")
            << shape.what;
        EXPECT_EQ(adapter.product, fs::file_size(usb / "product") < 4096 ? "FT232R USB UART" : "")
            << shape.what;
    }
}

// ---------------------------------------------------------------- why an open failed

// A child process that takes the port's lock as a program of that name.
class LockHolder {
  public:
    LockHolder(const std::string& device, const char* name) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            ::prctl(PR_SET_NAME, name);
            PortHandle held = OpenDevice(device);
            const char ok = held.IsValid() ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char ignored;
            (void)!::read(release_[0], &ignored, 1);  // until the test lets go
            ClosePort(held);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        holding_ = ok == 'y';
    }
    ~LockHolder() {
        ::close(release_[1]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Holding() const { return holding_; }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holding_ = false;
};

TEST_F(PortTest, ABusyPortNamesTheProgramThatHoldsIt) {
    {
        LockHolder holder(pty_.SlavePath(), "ravok-holder");
        ASSERT_TRUE(holder.Holding());
        PortHandle port = OpenPort("3", environment_);
        ASSERT_FALSE(port.IsValid());
        EXPECT_EQ(port.Error(), OpenError::Busy);
        const OpenFailureFacts facts = ExamineOpenFailure(port, environment_);
        EXPECT_EQ(facts.holderId, holder.Pid());
        EXPECT_EQ(facts.holderName, "ravok-holder");
        EXPECT_FALSE(facts.heldHere);
        const std::string reason = OpenFailureReason(port, facts);
        EXPECT_NE(reason.find("(another program holds it: ravok-holder, process " +
                              std::to_string(holder.Pid()) + ")"),
                  std::string::npos)
            << reason;
    }
    // Held by this program itself: port A and port B the same.
    PortHandle first = OpenPort("3", environment_);
    ASSERT_TRUE(first.IsValid()) << OpenFailureReason(first);
    const PortHandle second = OpenPort("3", environment_);
    const OpenFailureFacts facts = ExamineOpenFailure(second, environment_);
    EXPECT_TRUE(facts.heldHere);
    EXPECT_EQ(facts.holderId, ::getpid());
}

// Tried as a user without the right to open the device, for real: as root
// a child drops to the unprivileged user "nobody", which is in no group
// of the node; otherwise the node's permissions shut out even its owner.
TEST(port_test, PermissionDeniedNamesTheDevicesGroupAndTheWayIn) {
    TempDir temp;
    fs::permissions(temp.Path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const fs::path dev = temp.Path() / "dev";
    fs::create_directories(dev);
    fs::permissions(dev, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path node = dev / "ttyS0";
    WriteFile(node, "");
    const PortEnvironment environment{dev.string(), (temp.Path() / "sys").string()};

    const bool root = ::geteuid() == 0;
    const group* dialout = ::getgrnam("dialout");
    const gid_t deviceGroup = dialout ? dialout->gr_gid : 0;
    if (root) {
        ASSERT_EQ(::chown(node.c_str(), 0, deviceGroup), 0);
        ::chmod(node.c_str(), 0660);
    } else {
        ::chmod(node.c_str(), 0);
    }
    const group* entry = ::getgrgid(root ? deviceGroup : ::getegid());
    ASSERT_NE(entry, nullptr);
    const std::string groupName = entry->gr_name;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        const PortHandle port = OpenPort("1", environment);
        const std::string reason = std::to_string(static_cast<int>(port.Error())) + "\n" +
                                   OpenFailureReason(port, ExamineOpenFailure(port, environment));
        (void)!::write(fds[1], reason.data(), reason.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char chunk[1024];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string error = report.substr(0, report.find('\n'));
    const std::string reason = report.substr(report.find('\n') + 1);
    EXPECT_EQ(error, std::to_string(static_cast<int>(OpenError::NoPermission))) << reason;
    const std::string expected =
        root ? node.string() + ": Permission denied: add your user to the group " + groupName +
                   ", then log in again (sudo usermod -aG " + groupName + " nobody)"
             : node.string() + ": Permission denied (its permissions 0000 give its group " +
                   groupName + " no read and write access)";
    EXPECT_EQ(reason, expected);
}

}  // namespace
