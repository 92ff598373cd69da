// Faults injected into every system call the serial layer makes, driven
// through the window's output tests on pseudo-terminal ports: each call fails
// once or on every use with each of the errors a tty, a lock or a pulled
// adapter produces, and the device vanishes at each stage of a test. Whatever
// fails, the test must end within its deadlines, close what it opened, say
// what went wrong and still end with "Simple Test done." once port A opened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include "MainUnit.h"
#include "port/SerialPort.h"
#include "port/SystemCallsLinux.h"
#include "port/Termios2.h"
#include "portuse/TestFraming.h"
#include "support/Descriptors.h"
#include "support/FakePorts.h"
#include "support/SystemCallFaults.h"
#include "support/WindowFixture.h"
#include "ui_MainUnit.h"

// Readable texts in failure messages.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using namespace ravok;
using namespace ravok::port;
using ravok::portuse::kTestPattern;
using ravok::testing::k842105Row;
using ravok::testing::kPattern;
using ravok::testing::RowOf;
using ravok::testing::WindowTest;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- the injected calls

using ravok::testing::Call;
using ravok::testing::injection;
using ravok::testing::NameOf;
using ravok::testing::NameOfError;

enum class Mode { Once, Always };

// Readable parameters in failure messages.
void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::Once ? "once" : "always"); }

// One case of the matrix: a call failing with an error, on its first use or
// on every use.
struct Fault {
    Call call;
    int error;
    Mode mode;

    ravok::testing::Fault Injected() const {
        return mode == Mode::Once ? ravok::testing::Fault::Once(call, error)
                                  : ravok::testing::Fault::Always(call, error);
    }
};

// ---------------------------------------------------------------- checks

using ravok::testing::OpenDescriptors;

QString ErrorText(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

// A bound that proves a case does not hang: ten times the longest it may
// wait by design, the pattern's write deadline and a close's wait for a full
// output queue (22.65 s). The slowest case takes about 1 s even in the
// sanitizer build with both cores busy; how fast a case is, is not checked.
const long long kHangBoundMs =
    10 * static_cast<long long>(WriteDeadlineMs({}, kTestPattern.size()) +
                                WriteDeadlineMs({}, kOutputQueueSize));

// The slowest case, printed at the end of the run.
struct Slowest {
    long long ms = -1;
    std::string name;
} slowest;

const QString kDone = "Simple Test done.";
const QString k8N1 = "Driver set 8N1, not 7E1.";
const QString kTakenAsRate =
    "The driver took 0x71000304 as a plain rate of 1895826180 baud: it does not read code words. "
    "Use the rate 842105 instead.";
// What the driver of a pseudo-terminal did with the button's rate, and with
// the row test's rate and code word.
const QStringList kButtonVerdicts = {k8N1};
const QStringList kRowVerdicts = {k8N1, kTakenAsRate, k8N1};

class FaultTest : public WindowTest {
  protected:
    void SetUp() override {
        ports.AddPort("ttyS0");  // COM1, port A
        ports.AddPort("ttyS1");  // COM2, port B
        Show();
        injection = ravok::testing::Injection{};
    }
    void TearDown() override { injection = ravok::testing::Injection{}; }

    // Runs `click` with the faulty calls in place, timing it and counting
    // the open descriptors on either side.
    void RunInjected(const std::function<void()>& click) {
        descriptorsBefore_ = OpenDescriptors();
        const auto start = Clock::now();
        {
            ScopedSystemCalls seam(ravok::testing::FaultyCalls());
            click();
        }
        elapsedMs_ =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        descriptorsAfter_ = OpenDescriptors();
        if (elapsedMs_ > slowest.ms) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            slowest = {elapsedMs_, std::string(test->test_suite_name()) + "." + test->name()};
        }
    }

    void ClickButton() {
        RunInjected([this] { Form().Button3->click(); });
    }

    void ClickRowTest() {
        PickRate("  842105");
        const int row = RowOf(Form().lbWaysToGetBaud, k842105Row);
        ASSERT_GT(row, 0);
        RunInjected([this, row] { ClickRow(Form().lbWaysToGetBaud, row); });
    }

    // In time, and every descriptor the test opened closed again (less the
    // pseudo-terminal masters the case closed itself).
    void ExpectCleanEnd(int mastersClosed = 0) {
        EXPECT_LT(elapsedMs_, kHangBoundMs);
        EXPECT_EQ(descriptorsAfter_, descriptorsBefore_ - mastersClosed);
    }

    // Port `name` is free again: its lock is gone and, unless the case kept
    // TIOCNXCL from running, so is the exclusive flag (which on a
    // pseudo-terminal outlives the descriptor and would keep out every
    // program that does not run as root).
    void ExpectReleased(const std::string& name, bool exclusiveCleared = true) {
        const std::string path = ports.DevicePath(name);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << name << " still locked";
        int exclusive = -1;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
        if (exclusiveCleared) {
            EXPECT_EQ(exclusive, 0) << name << " still exclusive";
        }
        ::close(fd);
    }

    // The one log line that begins with `start`.
    QString LineStarting(const QString& start) {
        QStringList found;
        for (const QString& line : LogLines()) {
            if (line.startsWith(start)) found << line;
        }
        EXPECT_EQ(found.size(), 1) << start.toStdString() << " in " << Joined();
        return found.value(0);
    }

    std::string Joined() { return LogLines().join(" | ").toStdString(); }

    // The driver's answers as the boxes show them and, in the log, what it
    // really set (a pseudo-terminal forces 8N1 and takes a code word as a
    // number), then the end of the test and nothing else.
    void ExpectRanNormally(const std::vector<QString>& messages, const QStringList& verdicts) {
        EXPECT_EQ(presenter.messages, messages);
        EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
        EXPECT_EQ(LogLines(), verdicts + QStringList{kDone});
    }

    long long elapsedMs_ = 0;
    int descriptorsBefore_ = 0;
    int descriptorsAfter_ = 0;
};

// ---------------------------------------------------------------- what the user is told

enum class Outcome {
    Normal,         // the test runs as if nothing had happened
    OpenFails,      // "Failed to open COM1.", the reason in the edit's tooltip
    Refused,        // "error configuring ..." and the reason in the log; the test goes on
    WriteFails,     // "Write failed: ..." before "Simple Test done."
    CloseReported,  // "Close failed: ..." right before "Simple Test done."
};

bool InterruptedOnce(const Fault& fault) {
    return fault.error == EINTR && fault.mode == Mode::Once;
}

// What a fault must lead to in a button test on port A.
Outcome ButtonOutcome(const Fault& fault) {
    switch (fault.call) {
        case Call::Open:
        case Call::Fstat:
        case Call::IsTerminal:
        case Call::Lock:
        case Call::ReadExclusive:
        case Call::Exclusive:
            return InterruptedOnce(fault) ? Outcome::Normal : Outcome::OpenFails;
        case Call::PtyNumber:
        case Call::Session:
            // Only an answer refuses the port (a master, this program's own
            // terminal); a slave fails these anyway.
            return Outcome::Normal;
        case Call::ReadSettings:
        case Call::WriteSettings:
            return InterruptedOnce(fault) ? Outcome::Normal : Outcome::Refused;
        case Call::Write:
        case Call::Poll:
            // A full queue waits for room; an interruption tries again.
            if (fault.mode == Mode::Once && (fault.error == EINTR || fault.error == EAGAIN)) {
                return Outcome::Normal;
            }
            return Outcome::WriteFails;
        case Call::OutputQueue:
            // No queue of its own (ENOTTY): nothing to wait for, nothing lost.
            return InterruptedOnce(fault) || fault.error == ENOTTY ? Outcome::Normal
                                                                   : Outcome::CloseReported;
        case Call::Flush:
            return Outcome::CloseReported;  // in these cases the queue never drains
        case Call::Shared:
        case Call::Unlock:
            // The lock goes with the descriptor, and no data is at stake.
            return Outcome::Normal;
        case Call::Close:
            return Outcome::CloseReported;
        case Call::Read:
        case Call::ReadCounters:
            break;  // an output test neither reads nor counts
        case Call::ReadSerialInfo:
            break;  // a pseudo-terminal is no serial-core port: never asked
        case Call::SetModemBits:
        case Call::ClearModemBits:
        case Call::ReadModemBits:
        case Call::ReadRs485:
        case Call::WriteRs485:
            break;  // only a line check with internal loopback or RS-485 asks
    }
    return Outcome::Normal;
}

// The reason a write failure names: an error, or for a line that never had
// room, the deadline.
QString WriteReasonFor(const Fault& fault) {
    if (fault.call == Call::Write && fault.error == EAGAIN) return "timed out";
    return ErrorText(fault.error);
}

using FaultParam = std::tuple<Call, int, Mode>;

Fault FaultOf(const FaultParam& param) {
    return {std::get<0>(param), std::get<1>(param), std::get<2>(param)};
}

std::string CaseName(const ::testing::TestParamInfo<FaultParam>& info) {
    const Fault fault = FaultOf(info.param);
    return std::string(NameOf(fault.call)) + "_" + NameOfError(fault.error) + "_" +
           (fault.mode == Mode::Once ? "once" : "always");
}

const int kErrors[] = {EIO, EINTR, EAGAIN, ENOTTY, EBUSY};

// ---------------------------------------------------------------- a test button

class ButtonFaultTest : public FaultTest, public ::testing::WithParamInterface<FaultParam> {
  protected:
    void Arm(const Fault& fault) {
        injection.faults = {fault.Injected()};
        injection.fullUntilPolled = fault.call == Call::Poll;
        injection.neverDrains = fault.call == Call::Flush;
    }
};

TEST_P(ButtonFaultTest, EndsCleanlyAndSaysWhatFailed) {
    const Fault fault = FaultOf(GetParam());
    Arm(fault);
    ClickButton();

    EXPECT_GT(injection.fired, 0) << "the fault was never reached";
    ExpectCleanEnd();
    // A failed close is never made again: the descriptor is gone already,
    // and its number may belong to someone else by now.
    EXPECT_LE(injection.counts[Call::Close], 1);
    // Only a TIOCNXCL that never went through leaves the flag behind.
    ExpectReleased("ttyS0", !(fault.call == Call::Shared && !InterruptedOnce(fault)));

    const QString what = ErrorText(fault.error);
    const QStringList log = LogLines();
    switch (ButtonOutcome(fault)) {
        case Outcome::Normal:
            ExpectRanNormally({"Baud set to 842105 (000CD979)"}, kButtonVerdicts);
            break;
        case Outcome::OpenFails:
            EXPECT_EQ(log, OpenFailure("1", Form().COMEditA));
            EXPECT_TRUE(presenter.messages.empty());
            EXPECT_TRUE(Form().COMEditA->toolTip().startsWith("Last open failed: "));
            EXPECT_TRUE(Form().COMEditA->toolTip().contains(what))
                << Form().COMEditA->toolTip().toStdString();
            EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(50)).empty());
            break;
        case Outcome::Refused:
            EXPECT_EQ(presenter.messages,
                      std::vector<QString>{"error configuring 842105 (000CD979)"});
            EXPECT_TRUE(LineStarting("Configuration refused: ").contains(what)) << Joined();
            EXPECT_EQ(log.value(log.size() - 1), kDone) << Joined();
            EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);  // the test goes on
            break;
        case Outcome::WriteFails:
            EXPECT_EQ(presenter.messages, std::vector<QString>{"Baud set to 842105 (000CD979)"});
            EXPECT_TRUE(LineStarting("Write failed: ").contains(WriteReasonFor(fault))) << Joined();
            EXPECT_EQ(log.value(log.size() - 1), kDone) << Joined();
            break;
        case Outcome::CloseReported: {
            EXPECT_EQ(presenter.messages, std::vector<QString>{"Baud set to 842105 (000CD979)"});
            ASSERT_GE(log.size(), 2) << Joined();
            const QString& closing = log[log.size() - 2];
            EXPECT_TRUE(closing.startsWith("Close failed: ")) << Joined();
            // An interrupted flush is made again, and then it drops the bytes.
            const bool flushedOnRetry = fault.call == Call::Flush && InterruptedOnce(fault);
            EXPECT_TRUE(closing.contains(flushedOnRetry ? "was dropped" : what)) << Joined();
            EXPECT_EQ(log.last(), kDone);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, ButtonFaultTest,
    ::testing::Combine(::testing::Values(Call::Open, Call::Fstat, Call::IsTerminal, Call::PtyNumber,
                                         Call::Session, Call::Lock, Call::ReadExclusive,
                                         Call::Exclusive, Call::ReadSettings, Call::WriteSettings,
                                         Call::Write, Call::Poll, Call::OutputQueue, Call::Flush,
                                         Call::Shared, Call::Unlock, Call::Close),
                       ::testing::ValuesIn(kErrors), ::testing::Values(Mode::Once, Mode::Always)),
    CaseName);

// ---------------------------------------------------------------- the row test

// The row test opens both ports, so a fault there can hit port A, port B or
// both; it configures twice, so a single fault refuses one value of two.
class RowFaultTest : public FaultTest, public ::testing::WithParamInterface<FaultParam> {};

TEST_P(RowFaultTest, EndsCleanlyAndSaysWhatFailed) {
    const Fault fault = FaultOf(GetParam());
    injection.faults = {fault.Injected()};
    ClickRowTest();

    EXPECT_GT(injection.fired, 0) << "the fault was never reached";
    ExpectCleanEnd();
    ExpectReleased("ttyS0");
    ExpectReleased("ttyS1");

    const QString what = ErrorText(fault.error);
    const bool once = fault.mode == Mode::Once;
    const QStringList log = LogLines();
    const std::vector<QString> accepted = {"Baud set to 842105 (000CD979)",
                                           "Baud set to 1895826180 (71000304)"};
    if ((InterruptedOnce(fault) && fault.call != Call::Close) ||
        (fault.call == Call::Write && once && fault.error == EAGAIN)) {
        ExpectRanNormally(accepted, kRowVerdicts);
        return;
    }
    switch (fault.call) {
        case Call::Open:
        case Call::Lock:
        case Call::Exclusive:
            // Once: port A fails and B, opened after it, is closed again.
            EXPECT_EQ(log, once ? OpenFailure("1", Form().COMEditA)
                                : OpenFailure("1", Form().COMEditA) +
                                      OpenFailure("2", Form().COMEditB));
            EXPECT_TRUE(Form().COMEditA->toolTip().contains(what))
                << Form().COMEditA->toolTip().toStdString();
            EXPECT_EQ(Form().COMEditB->toolTip().contains("Last open failed"), !once);
            EXPECT_TRUE(presenter.messages.empty());
            EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(50)).empty());
            break;
        case Call::WriteSettings: {
            const std::vector<QString> refusedFirst = {"error configuring 842105 (000CD979)",
                                                       "Baud set to 1895826180 (71000304)"};
            const std::vector<QString> refusedBoth = {"error configuring 842105 (000CD979)",
                                                      "error configuring 1895826180 (71000304)"};
            EXPECT_EQ(presenter.messages, once ? refusedFirst : refusedBoth);
            EXPECT_EQ(log.filter("Configuration refused: ").size(), once ? 1 : 2) << Joined();
            EXPECT_EQ(log.filter(what).size(), once ? 1 : 2) << Joined();
            EXPECT_EQ(log.value(log.size() - 1), kDone);
            EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
            break;
        }
        case Call::Write:
            EXPECT_EQ(presenter.messages, accepted);
            EXPECT_TRUE(LineStarting("Write failed: ").contains(WriteReasonFor(fault))) << Joined();
            EXPECT_EQ(log.value(log.size() - 1), kDone);
            break;
        case Call::Close:
            // Only port A's close can lose data: port B never sends.
            EXPECT_EQ(presenter.messages, accepted);
            ASSERT_EQ(log.size(), kRowVerdicts.size() + 2) << Joined();
            EXPECT_EQ(log.mid(0, kRowVerdicts.size()), kRowVerdicts) << Joined();
            EXPECT_TRUE(log[kRowVerdicts.size()].startsWith("Close failed: ")) << Joined();
            EXPECT_TRUE(log[kRowVerdicts.size()].contains("ttyS0")) << Joined();
            EXPECT_TRUE(log[kRowVerdicts.size()].contains(what)) << Joined();
            EXPECT_EQ(log.last(), kDone);
            break;
        default:
            FAIL() << "no expectation for " << NameOf(fault.call);
    }
}

INSTANTIATE_TEST_SUITE_P(OpenConfigureWriteClose, RowFaultTest,
                         ::testing::Combine(::testing::Values(Call::Open, Call::Lock,
                                                              Call::Exclusive, Call::WriteSettings,
                                                              Call::Write, Call::Close),
                                            ::testing::ValuesIn(kErrors),
                                            ::testing::Values(Mode::Once, Mode::Always)),
                         CaseName);

// ---------------------------------------------------------------- the device vanishes

struct Vanishing {
    const char* name;
    bool beforeTheTest = false;  // gone before the button is pressed
    bool stopOutput = false;     // output held off first, so the write waits
    Call when = Call::Write;     // otherwise gone just before this call ...
    int occurrence = 1;          // ... is made for the n-th time
    std::size_t firstWriteLimit = 0;
    bool fullUntilPolled = false;
    const char* writeFailed = nullptr;  // how the "Write failed" line begins, if there is one
    bool refused = false;
};

const Vanishing kVanishings[] = {
    {.name = "before_the_test", .beforeTheTest = true},
    {.name = "while_configuring",
     .when = Call::WriteSettings,
     .writeFailed = "Write failed: 0 of 10 bytes sent (",
     .refused = true},
    {.name = "before_the_write",
     .when = Call::Write,
     .writeFailed = "Write failed: 0 of 10 bytes sent ("},
    {.name = "after_the_first_bytes",
     .when = Call::Write,
     .occurrence = 2,
     .firstWriteLimit = 4,
     .writeFailed = "Write failed: 4 of 10 bytes sent ("},
    {.name = "while_waiting_for_room",
     .when = Call::Poll,
     .fullUntilPolled = true,
     .writeFailed = "Write failed: 0 of 10 bytes sent ("},
    {.name = "output_stopped_then_gone",
     .stopOutput = true,
     .when = Call::Poll,
     .occurrence = 3,
     .writeFailed = "Write failed: 0 of 10 bytes sent ("},
    {.name = "while_closing", .when = Call::OutputQueue},
};

void PrintTo(const Vanishing& vanishing, std::ostream* out) { *out << vanishing.name; }

class VanishingTest : public FaultTest, public ::testing::WithParamInterface<Vanishing> {};

TEST_P(VanishingTest, EndsCleanlyAndSaysWhatFailed) {
    const Vanishing& c = GetParam();
    bool gone = false;
    if (c.beforeTheTest) {
        ports.CloseMaster("ttyS0");
        gone = true;
    }
    if (c.stopOutput) ports.StopOutput("ttyS0");
    injection.firstWriteLimit = c.firstWriteLimit;
    injection.fullUntilPolled = c.fullUntilPolled;
    injection.before = [&](Call call, int count) {
        if (!gone && call == c.when && count == c.occurrence) {
            ports.CloseMaster("ttyS0");
            gone = true;
        }
    };
    // A master closed before the click is missing from both counts.
    ClickButton();

    ASSERT_TRUE(gone) << "the device never vanished";
    ExpectCleanEnd(c.beforeTheTest ? 0 : 1);
    const QStringList log = LogLines();
    if (c.beforeTheTest) {
        EXPECT_EQ(log, OpenFailure("1", Form().COMEditA));
        EXPECT_TRUE(Form().COMEditA->toolTip().contains(ErrorText(ENOENT)))
            << Form().COMEditA->toolTip().toStdString();
        EXPECT_TRUE(presenter.messages.empty());
        return;
    }
    const QString goneText = ErrorText(EIO);
    EXPECT_EQ(presenter.messages,
              std::vector<QString>{c.refused ? "error configuring 842105 (000CD979)"
                                             : "Baud set to 842105 (000CD979)"});
    if (c.refused) {
        EXPECT_TRUE(LineStarting("Configuration refused: ").contains(goneText)) << Joined();
    }
    if (c.writeFailed) {
        EXPECT_TRUE(LineStarting(c.writeFailed).contains(goneText)) << Joined();
    } else {
        EXPECT_TRUE(log.filter("Write failed").isEmpty()) << Joined();
    }
    // Whatever had been sent may be lost with the device, and the close says so.
    EXPECT_TRUE(LineStarting("Close failed: ").contains(goneText)) << Joined();
    EXPECT_EQ(log.value(log.size() - 1), kDone) << Joined();
}

INSTANTIATE_TEST_SUITE_P(AtEachStage, VanishingTest, ::testing::ValuesIn(kVanishings),
                         [](const ::testing::TestParamInfo<Vanishing>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ravok");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (slowest.ms >= 0) {
        std::printf("Slowest case: %lld ms (%s)\n", slowest.ms, slowest.name.c_str());
    }
    return result;
}
