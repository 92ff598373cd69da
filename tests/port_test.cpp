// Serial port access on Linux, tested on pseudo-terminals behind a temporary
// device directory and on a fake sysfs tree: never on the machine's own
// serial ports. Failures a pseudo-terminal cannot produce are injected
// through the system call seam.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/SerialPort.h"
#include "port/SystemCallsLinux.h"
#include "port/Termios2.h"
#include "support/PseudoTerminal.h"

using namespace ravok::port;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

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
        environment_.deviceDir = DeviceDir().string();
        environment_.sysfsRoot = (temp_.Path() / "sys").string();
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

// ---------------------------------------------------------------- injected failures

// What the injected calls do and saw. Function pointers cannot capture, so
// the seam's replacements read this one global.
struct Injection {
    std::vector<std::string> opened;
    std::vector<std::string> calls;  // close, flock and ioctl requests, in order
    int flockError = 0;              // fail flock(LOCK_EX) with this errno
    int interruptedWrites = 0;       // fail this many writes with EINTR
    int writeCalls = 0;
    unsigned long failRequest = 0;  // fail this ioctl request ...
    int failOccurrence = 0;         // ... on its n-th use (1-based) ...
    int failError = 0;              // ... with this errno
    int requestSeen = 0;
    bool outputNeverDrains = false;  // TIOCOUTQ always reports bytes queued
};
Injection injection;

std::string RequestName(unsigned long request) {
    if (request == TIOCEXCL) return "TIOCEXCL";
    if (request == TIOCNXCL) return "TIOCNXCL";
    if (request == TIOCOUTQ) return "TIOCOUTQ";
    if (request == TCFLSH) return "TCFLSH";
    if (request == kReadLineSettingsRequest) return "TCGETS2";
    if (request == kWriteLineSettingsRequest) return "TCSETS2";
    return "ioctl";
}

SystemCalls InjectedCalls() {
    SystemCalls calls = RealSystemCalls();
    calls.open = [](const char* path, int flags) {
        injection.opened.emplace_back(path);
        return RealSystemCalls().open(path, flags);
    };
    calls.close = [](int fd) {
        injection.calls.push_back("close");
        return RealSystemCalls().close(fd);
    };
    calls.flock = [](int fd, int operation) {
        injection.calls.push_back((operation & LOCK_UN) ? "unlock" : "lock");
        if (injection.flockError != 0 && (operation & LOCK_EX)) {
            errno = injection.flockError;
            return -1;
        }
        return RealSystemCalls().flock(fd, operation);
    };
    calls.ioctl = [](int fd, unsigned long request, void* argument) {
        std::string name = RequestName(request);
        if (request == TCFLSH) {
            name += reinterpret_cast<std::uintptr_t>(argument) == TCOFLUSH ? "(TCOFLUSH)" : "(?)";
        }
        injection.calls.push_back(name);
        if (request == injection.failRequest &&
            ++injection.requestSeen == injection.failOccurrence) {
            errno = injection.failError;
            return -1;
        }
        if (request == TIOCOUTQ && injection.outputNeverDrains) {
            *static_cast<int*>(argument) = 5;
            return 0;
        }
        return RealSystemCalls().ioctl(fd, request, argument);
    };
    calls.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
        ++injection.writeCalls;
        if (injection.interruptedWrites > 0) {
            --injection.interruptedWrites;
            errno = EINTR;
            return -1;
        }
        return RealSystemCalls().write(fd, data, size);
    };
    return calls;
}

class InjectedTest : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        injection = Injection{};
    }
    ScopedSystemCalls seam_{InjectedCalls()};
};

// ---------------------------------------------------------------- configure and write

TEST_F(PortTest, ConfiguredPortSendsTheTestPatternUnchanged) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
    EXPECT_EQ(port.Device(), (DeviceDir() / "ttyS2").string());

    const ConfigureOutcome configured = ConfigurePort(port, 842105);
    EXPECT_TRUE(configured.accepted) << configured.reason;
    EXPECT_EQ(configured.message, "Baud set to 842105 (000CD979)");

    std::size_t written = 99;
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_TRUE(sent.ok) << sent.reason;
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(sent.written, 10u);
    EXPECT_EQ(pty_.Read(10), std::vector<std::uint8_t>(10, 0x55));

    const CloseOutcome closed = ClosePort(port);
    EXPECT_TRUE(closed.ok) << closed.reason;
    EXPECT_EQ(closed.reason, "");
    EXPECT_FALSE(port.IsValid());
}

// Closing right after the write must not drop what was sent: a drained
// queue is not flushed (on a UART that would clip the FIFO's last characters;
// on a pseudo-terminal it would drop what the master has not read yet).
TEST_F(PortTest, CloseAfterTheWriteKeepsWhatWasSent) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
    std::size_t written = 0;
    ASSERT_TRUE(WriteAll(port, kTestPattern.data(), kTestPattern.size(), written).ok);
    ClosePort(port);
    EXPECT_EQ(pty_.Read(10), std::vector<std::uint8_t>(10, 0x55));
}

TEST_F(PortTest, ReadBackReportsTheRateTheDriverKept) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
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
        EXPECT_TRUE(outcome.accepted) << c.value << ": " << outcome.reason;
        EXPECT_EQ(outcome.requested, c.value);
        EXPECT_EQ(outcome.readBack, c.value);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.reason, "");
    }

    // 0 would hang the line up: refused before the driver sees it, and the
    // rate stays as it was.
    const ConfigureOutcome zero = ConfigurePort(port, 0);
    EXPECT_FALSE(zero.accepted);
    EXPECT_EQ(zero.message, "error configuring 0 (00000000)");
    EXPECT_NE(zero.reason, "");
    LineSettings now;
    ASSERT_EQ(ReadLineSettings(port.Fd(), now), 0);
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
        ApplyTestFraming(framed, 842105);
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

TEST_F(PortTest, ADeviceThatIsNoTerminalRefusesTheConfiguration) {
    fs::create_symlink("/dev/null", DeviceDir() / "ttyS0");
    PortHandle port = OpenPort("1", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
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
        EXPECT_FALSE(outcome.accepted) << c.value;
        EXPECT_EQ(outcome.requested, c.value);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_NE(outcome.reason, "") << c.value;
    }
}

TEST(port_test, AClosedHandleIsRefusedAndWritesNothing) {
    PortHandle port;
    const ConfigureOutcome outcome = ConfigurePort(port, 9600);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.message, "error configuring 9600 (00002580)");
    std::size_t written = 7;
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(written, 0u);
    ClosePort(port);  // harmless
}

// ---------------------------------------------------------------- opening

TEST_F(PortTest, ASecondOpenFailsWhileTheFirstHoldsThePort) {
    PortHandle first = OpenPort("3", environment_);
    ASSERT_TRUE(first.IsValid()) << first.Reason();

    PortHandle second = OpenPort("3", environment_);
    EXPECT_FALSE(second.IsValid());
    EXPECT_EQ(second.Error(), OpenError::Busy) << second.Reason();
    EXPECT_EQ(second.Reason().rfind(first.Device() + ": ", 0), 0u) << second.Reason();

    // The same device under its own name is just as busy.
    PortHandle direct = OpenDevice(pty_.SlavePath());
    EXPECT_FALSE(direct.IsValid());
    EXPECT_EQ(direct.Error(), OpenError::Busy) << direct.Reason();

    ClosePort(first);
    PortHandle again = OpenPort("3", environment_);
    EXPECT_TRUE(again.IsValid()) << again.Reason();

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
        EXPECT_NE(port.Reason(), "");
    }
    EXPECT_TRUE(injection.opened.empty()) << injection.opened.front();

    // The reason is shown in a tooltip: a pasted page of text stays a short
    // line there.
    const PortHandle pasted = OpenPort(std::string(100000, '7') + "\n\t", environment_);
    EXPECT_EQ(pasted.Reason(),
              "'" + std::string(60, '7') + "...' is not a port number from 1 to 255");
    EXPECT_EQ(OpenPort("3\t", environment_).Reason(), "'3?' is not a port number from 1 to 255");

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
        EXPECT_EQ(port.Error(), c.error) << c.text << ": " << port.Reason();
        const std::string device = (DeviceDir() / c.node).string();
        EXPECT_EQ(port.Device(), device);
        EXPECT_EQ(port.Reason().rfind(device + ": ", 0), 0u) << port.Reason();
    }
}

// ---------------------------------------------------------------- deadlines

TEST_F(PortTest, StoppedOutputEndsTheWriteAtTheDeadline) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
    ASSERT_EQ(::tcflow(port.Fd(), TCOOFF), 0);

    std::size_t written = 99;
    const auto start = Clock::now();
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    const long long elapsed = MsSince(start);
    EXPECT_FALSE(sent.ok);
    EXPECT_LT(written, kTestPattern.size());
    EXPECT_EQ(sent.written, written);
    EXPECT_NE(sent.reason.find("timed out"), std::string::npos) << sent.reason;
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
    ASSERT_TRUE(port.IsValid()) << port.Reason();
    pty_.CloseMaster();  // the adapter is pulled out

    // So large that its deadline (101 s) cannot be what ends it.
    const std::vector<std::uint8_t> data(100000, 0x55);
    std::size_t written = 99;
    const auto start = Clock::now();
    const WriteOutcome sent = WriteAll(port, data.data(), data.size(), written);
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(written, 0u);
    EXPECT_NE(sent.reason.find("Input/output error"), std::string::npos) << sent.reason;

    const auto closing = Clock::now();
    ClosePort(port);
    EXPECT_LT(MsSince(closing), kHangMs);
    EXPECT_FALSE(port.IsValid());
}

TEST_F(InjectedTest, CloseGivesUpOnOutputThatNeverDrains) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
    injection.outputNeverDrains = true;
    injection.calls.clear();

    const auto start = Clock::now();
    const CloseOutcome closed = ClosePort(port);
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 1005);  // waited as long as writing the 5 queued bytes may take
    EXPECT_LT(elapsed, kHangMs);
    EXPECT_FALSE(port.IsValid());
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.reason, port.Device() + ": 5 bytes still queued after 1005 ms were dropped");

    // Then the rest is dropped and the port released, in that order.
    std::vector<std::string> afterWaiting;
    for (const auto& call : injection.calls) {
        if (call != "TIOCOUTQ") {
            afterWaiting.push_back(call);
        }
    }
    EXPECT_EQ(afterWaiting,
              (std::vector<std::string>{"TCFLSH(TCOFLUSH)", "TIOCNXCL", "unlock", "close"}));
    injection.outputNeverDrains = false;
    EXPECT_TRUE(OpenPort("3", environment_).IsValid());
}

// ---------------------------------------------------------------- injected failures

TEST_F(InjectedTest, InterruptedWritesAreRetried) {
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
    injection.interruptedWrites = 3;
    std::size_t written = 0;
    const WriteOutcome sent = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_TRUE(sent.ok) << sent.reason;
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(injection.writeCalls, 4);  // three interrupted, then all ten bytes at once
    EXPECT_EQ(pty_.Read(10), std::vector<std::uint8_t>(10, 0x55));

    // Interrupted without end, it still ends at the deadline.
    injection.interruptedWrites = 1 << 30;
    const auto start = Clock::now();
    const WriteOutcome stuck = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_FALSE(stuck.ok);
    EXPECT_EQ(written, 0u);
    EXPECT_NE(stuck.reason.find("timed out"), std::string::npos) << stuck.reason;
}

TEST_F(InjectedTest, ALockHeldElsewhereIsReportedAsBusy) {
    injection.flockError = EBUSY;
    PortHandle port = OpenPort("3", environment_);
    EXPECT_FALSE(port.IsValid());
    EXPECT_EQ(port.Error(), OpenError::Busy);
    EXPECT_NE(port.Reason().find("Device or resource busy"), std::string::npos) << port.Reason();
    EXPECT_EQ(injection.calls, (std::vector<std::string>{"lock", "close"}));

    // The error flock gives for a held lock says too little on its own.
    injection.flockError = EWOULDBLOCK;
    PortHandle locked = OpenPort("3", environment_);
    EXPECT_EQ(locked.Error(), OpenError::Busy);
    EXPECT_NE(locked.Reason().find("another program holds the port's lock"), std::string::npos)
        << locked.Reason();

    injection.flockError = 0;
    EXPECT_TRUE(OpenPort("3", environment_).IsValid());
}

TEST_F(InjectedTest, ADriverThatFailsTheSettingsRefusesTheRate) {
    const struct {
        unsigned long request;
        int occurrence;
        int error;
        const char* reason;
    } cases[] = {
        {kReadLineSettingsRequest, 1, ENOTTY, "Inappropriate ioctl for device"},
        {kWriteLineSettingsRequest, 1, EINVAL, "Invalid argument"},  // a rate it cannot make
        {kReadLineSettingsRequest, 2, EIO, "Input/output error"},    // gone before the read-back
    };
    PortHandle port = OpenPort("3", environment_);
    ASSERT_TRUE(port.IsValid()) << port.Reason();
    for (const auto& c : cases) {
        injection.failRequest = c.request;
        injection.failOccurrence = c.occurrence;
        injection.failError = c.error;
        injection.requestSeen = 0;
        const ConfigureOutcome outcome = ConfigurePort(port, 0x71000304);
        EXPECT_FALSE(outcome.accepted) << c.reason;
        EXPECT_EQ(outcome.message, "error configuring 1895826180 (71000304)");
        EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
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

// One entry of a fake /sys/class/tty.
struct FakeTty {
    FakeTty(std::string name, bool hasDevice = true, std::string type = {})
        : name(std::move(name)), hasDevice(hasDevice), type(std::move(type)) {}
    std::string name;
    bool hasDevice;
    std::string type;  // the ttyS type attribute; none when empty
};

void AddTty(const fs::path& sys, const FakeTty& tty) {
    const fs::path node = sys / "devices" / "platform" / "serial" / "tty" / tty.name;
    fs::create_directories(node);
    if (tty.hasDevice) {
        fs::create_directories(sys / "devices" / "platform" / "serial" / "port");
        fs::create_directory_symlink("../../port", node / "device");
    }
    if (!tty.type.empty()) {
        WriteFile(node / "type", tty.type + "\n");
    }
    fs::create_directories(sys / "class" / "tty");
    fs::create_directory_symlink(node, sys / "class" / "tty" / tty.name);
}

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
    };
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path sys = temp.Path() / "sys";
        fs::create_directories(sys / "class" / "tty");
        for (const auto& tty : c.ttys) {
            AddTty(sys, tty);
        }
        const Discovery discovery = DiscoverPorts({"/dev", sys.string()});

        std::vector<unsigned> found;
        for (const auto& port : discovery.ports) {
            found.push_back(port.number);
            EXPECT_EQ(port.device, "/dev/" + *DeviceNameForNumber(port.number));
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
    const fs::path sys = temp.Path() / "sys";
    const fs::path devices = sys / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
    const fs::path drivers = sys / "bus" / "usb" / "drivers";
    for (const char* driver : {"ftdi_sio", "cdc_acm", "serial8250"}) {
        fs::create_directories(drivers / driver);
    }
    const auto usbDevice = [&](const std::string& dir, const std::string& vendor,
                               const std::string& product, const std::string& manufacturer,
                               const std::string& productName) {
        const fs::path device = devices / dir;
        WriteFile(device / "idVendor", vendor + "\n");
        WriteFile(device / "idProduct", product + "\n");
        if (!manufacturer.empty()) WriteFile(device / "manufacturer", manufacturer + "\n");
        if (!productName.empty()) WriteFile(device / "product", productName + "\n");
        return device;
    };
    const auto tty = [&](const fs::path& deviceDir, const std::string& name,
                         const std::string& driver) {
        const fs::path node = deviceDir / "tty" / name;
        fs::create_directories(node);
        fs::create_directory_symlink(fs::relative(deviceDir, node), node / "device");
        fs::create_directory_symlink(fs::relative(drivers / driver, deviceDir),
                                     deviceDir / "driver");
        fs::create_directories(sys / "class" / "tty");
        fs::create_directory_symlink(fs::relative(node, sys / "class" / "tty"),
                                     sys / "class" / "tty" / name);
        return node;
    };

    // An FTDI adapter: the tty hangs below its usb-serial port, below the
    // interface, below the USB device.
    const fs::path ftdi = usbDevice("1-2", "0403", "6001", "FTDI", "FT232R USB UART");
    tty(ftdi / "1-2:1.0" / "ttyUSB0", "ttyUSB0", "ftdi_sio");
    // A CDC-ACM board without a manufacturer string: the tty hangs below the
    // interface.
    const fs::path pico = usbDevice("1-3", "2e8a", "000a", "", "Pico");
    tty(pico / "1-3:1.0", "ttyACM0", "cdc_acm");
    // An on-board UART: a driver, nothing USB.
    const fs::path onBoard = sys / "devices" / "platform" / "serial8250";
    const fs::path uart = tty(onBoard, "ttyS0", "serial8250");
    WriteFile(uart / "type", "4\n");

    const Discovery discovery = DiscoverPorts({"/tmp/devices", sys.string()});
    ASSERT_EQ(discovery.ports.size(), 3u);
    EXPECT_EQ(discovery.count, 2);
    EXPECT_EQ(discovery.numbers, (std::array<unsigned, 2>{1, 65}));

    const PortInfo& s0 = discovery.ports[0];
    EXPECT_EQ(s0.device, "/tmp/devices/ttyS0");
    EXPECT_EQ(s0.driver, "serial8250");
    EXPECT_EQ(s0.usbId, "");
    EXPECT_EQ(s0.Description(), "/tmp/devices/ttyS0 (serial8250)");

    const PortInfo& usb = discovery.ports[1];
    EXPECT_EQ(usb.number, 65u);
    EXPECT_EQ(usb.driver, "ftdi_sio");
    EXPECT_EQ(usb.usbId, "0403:6001");
    EXPECT_EQ(usb.manufacturer, "FTDI");
    EXPECT_EQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(usb.Description(),
              "/tmp/devices/ttyUSB0: FTDI FT232R USB UART (0403:6001, ftdi_sio)");

    const PortInfo& acm = discovery.ports[2];
    EXPECT_EQ(acm.number, 129u);
    EXPECT_EQ(acm.driver, "cdc_acm");
    EXPECT_EQ(acm.usbId, "2e8a:000a");
    EXPECT_EQ(acm.manufacturer, "");
    EXPECT_EQ(acm.Description(), "/tmp/devices/ttyACM0: Pico (2e8a:000a, cdc_acm)");
}

}  // namespace
