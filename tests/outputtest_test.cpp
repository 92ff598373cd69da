// The output test's one sequence, driven on pseudo-terminal ports with a
// reporter that records each step, and the texts that tell what the serial
// layer did.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outputtest/OutputTest.h"
#include "portuse/PortTexts.h"
#include "support/FakePorts.h"
#include "support/SystemCallFaults.h"

using namespace ravok;
using namespace ravok::outputtest;
using namespace ravok::portuse;

namespace {

using ravok::testing::FakePorts;

// The ten bytes that a run is expected to put on port A. The parentheses choose the constructor
// that takes a count and a value; braces would make a vector of two bytes, 10 and 0x55.
const std::vector<std::uint8_t> kPattern(10, 0x55);

// Writes each step down as a line, and whether port A was still open when
// an open failure was reported.
class RecordingReporter : public Reporter {
  public:
    // Keeps a reference, not a copy, so that OpenFailed can ask for the port's state at the moment
    // of the report. The handle must therefore outlive the reporter.
    explicit RecordingReporter(const port::PortHandle& portA) : portA_(portA) {}

    // Turns the role and the finished reason text into one step, such as "open failed B: ...", so
    // a test compares both the order of the reports and their wording.
    void OpenFailed(PortRole role, const port::PortHandle& handle,
                    const port::OpenFailureFacts& facts) override {
        steps.push_back(std::string("open failed ") + (role == PortRole::A ? "A" : "B") + ": " +
                        OpenFailureReason(handle, facts));
        // Each report overwrites the last one. When both ports fail, the value kept is the one
        // seen at the report for port B.
        portAHeldWhenReported = portA_.IsValid();
    }
    // Writes the driver's answer first and then one step for each verdict line, so a single
    // configure call can add several steps. A verdict without lines adds nothing, which is how a
    // run that went as asked stays short.
    void Configured(const port::ConfigureOutcome& outcome,
                    const std::optional<DriverVerdict>& verdict) override {
        steps.push_back(ConfiguredMessage(outcome));
        // A verdict compares what was read back with what was asked, so it has to come with an
        // accepted configuration and be absent from a refused one. The check runs on each
        // configure call of each run, whatever the test itself looks at.
        EXPECT_EQ(verdict.has_value(), outcome.Accepted());
        if (verdict) {
            for (const std::string& line : VerdictLines(*verdict, '.')) steps.push_back(line);
        }
    }
    void Wrote(const port::WriteOutcome& outcome, std::size_t written, std::size_t count) override {
        // The reason is added only on failure, so a good write reads "wrote 10 of 10" and a failed
        // one goes on with a colon and the text from WriteFailureReason.
        steps.push_back("wrote " + std::to_string(written) + " of " + std::to_string(count) +
                        (outcome.Ok() ? "" : ": " + WriteFailureReason(outcome)));
    }
    void Closed(const port::CloseOutcome& outcome) override {
        // One branch of the conditional is a std::string, so the whole of it is one too, and the
        // plus sign joins strings instead of moving a pointer into the literal "closed".
        steps.push_back("closed" + (outcome.Ok() ? "" : ": " + CloseFailureReason(outcome)));
    }
    void Done() override { steps.push_back("done"); }

    // The record in call order. The tests compare the whole vector, so an extra, missing or
    // swapped step fails them.
    std::vector<std::string> steps;
    bool portAHeldWhenReported = false;

  private:
    // Watched, not owned: RunOutputTest opens and closes the handle behind this reference.
    const port::PortHandle& portA_;
};

class OutputTestTest : public ::testing::Test {
  protected:
    // Gives the environment two ports, numbered from 1 while the devices count from 0. Port("5")
    // therefore names ttyS4, which the missing-port cases rely on not being there.
    void SetUp() override {
        ports.AddPort("ttyS0");  // COM1
        ports.AddPort("ttyS1");  // COM2
    }

    // Does one complete run with fresh handles and leaves its record in the fixture's members,
    // replacing that of the run before. A test that runs twice must check the steps of the first
    // run before it starts the second.
    OutputTestResult Run(const OutputTestPlan& plan) {
        port::PortHandle portA, portB;
        // Made after the handles, so it is destroyed before them and its reference to port A stays
        // valid throughout.
        RecordingReporter reporter(portA);
        const OutputTestResult result =
            RunOutputTest(plan, portA, portB, ports.Environment(), reporter);
        // The reporter dies with this call, so its record is copied out for the test to read.
        steps = reporter.steps;
        portAHeldWhenReported = reporter.portAHeldWhenReported;
        // Holds for each run, also for one where an open failed: RunOutputTest must hand back both
        // ports closed, with no help from the handles' destructors.
        EXPECT_FALSE(portA.IsValid());
        EXPECT_FALSE(portB.IsValid());
        return result;
    }

    // A port number as a port edit holds it.
    Target Port(const char* text) const { return Target::Port(text, ports.Environment()); }

    FakePorts ports;
    // Steps of the latest Run only.
    std::vector<std::string> steps;
    bool portAHeldWhenReported = false;
};

// The verdict line for a driver that forces its own framing. 7E1 is what the sequence asks for, so
// each accepted configure on a plain pseudo-terminal brings this line.
const std::string k8N1Line = "Driver set 8N1, not 7E1.";
// The number is the code word read as an integer: 0x71000304 is 1895826180. The rate advised is
// what the word's registers stand for, 48000000 / 57 = 842105.263, rounded to a whole baud.
const std::string kTakenAsRate =
    "The driver took 0x71000304 as a plain rate of 1895826180 baud: it does not read code "
    "words. Use the rate 842105 instead.";

TEST_F(OutputTestTest, RowTestConfiguresPortATwiceAndSendsThePatternOnce) {
    // A pseudo-terminal forces 8N1 and keeps any number as a rate: each
    // answer is followed by what the driver really did, and the test ran,
    // but not as asked.
    const OutputTestResult result = Run({Port("1"), Port("2"), {842105, 0x71000304}});
    // Both values are configured before the single write, and each "Baud set" line is followed by
    // its own verdict lines. The rate 842105 brings just the framing line; the code word brings
    // the rate line first and the framing line after it.
    EXPECT_EQ(steps, (std::vector<std::string>{"Baud set to 842105 (000CD979)", k8N1Line,
                                               "Baud set to 1895826180 (71000304)", kTakenAsRate,
                                               k8N1Line, "wrote 10 of 10", "closed", "done"}));
    EXPECT_TRUE(result.opened);
    // Accepted and as asked are separate answers: the driver took both values, so allAccepted
    // holds, but the forced 8N1 and the code word kept as a number clear allAsAsked, and with it
    // Passed().
    EXPECT_TRUE(result.allAccepted);
    EXPECT_FALSE(result.allAsAsked);
    EXPECT_FALSE(result.Passed());
    EXPECT_EQ(result.written, 10u);
    EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
    // Port B is opened and closed, never written.
    EXPECT_TRUE(ports.Received("ttyS1", 1, std::chrono::milliseconds(50)).empty());
}

// A UART whose driver keeps what it is told: 7E1 and the plain rate pass
// without a word; a code word it keeps as a number still gets its line.
TEST_F(OutputTestTest, ADriverThatKeepsTheSettingsPassesWithoutAWord) {
    // Must outlive both runs below, since the driver set on the next line serves the two of them.
    ravok::testing::InjectedCalls seam;
    // Returns the written settings unchanged, so the read-back shows 7E1 and the exact number.
    // That removes the framing line a pseudo-terminal would bring and leaves the rate as the one
    // thing to judge.
    ravok::testing::injection.driver = [](const port::LineSettings& written) { return written; };
    // No port B in the plan: std::nullopt leaves it out, and the steps show neither an open
    // failure nor a second close for it.
    const OutputTestResult plain = Run({Port("1"), std::nullopt, {842105}});
    EXPECT_EQ(steps, (std::vector<std::string>{"Baud set to 842105 (000CD979)", "wrote 10 of 10",
                                               "closed", "done"}));
    EXPECT_TRUE(plain.Passed());

    const OutputTestResult code = Run({Port("1"), std::nullopt, {0x71000304}});
    EXPECT_EQ(steps, (std::vector<std::string>{"Baud set to 1895826180 (71000304)", kTakenAsRate,
                                               "wrote 10 of 10", "closed", "done"}));
    // Here the framing was kept, so the code word taken as a plain rate is enough by itself to
    // fail the run.
    EXPECT_FALSE(code.allAsAsked);
    EXPECT_FALSE(code.Passed());
}

TEST_F(OutputTestTest, OpenFailuresAreReportedAAfterBWhileTheOtherIsStillHeld) {
    const std::string missing = ports.DevicePath("ttyS4");
    // Root passes the exclusive mode and meets the lock; anyone else meets
    // the exclusive mode first.
    const std::string kHeldText =
        ::geteuid() == 0 ? "Resource temporarily unavailable" : "Device or resource busy";
    // A missing port names the ports there are.
    const std::string found = "; ports found: COM1 (" + ports.DevicePath("ttyS0") + "), COM2 (" +
                              ports.DevicePath("ttyS1") + ")";
    // Each row gives a plan, the exact steps it must leave, and whether port A was open at the
    // last report. No row ends in "closed" or "done", so a failed open ends the run right after
    // the reports.
    const struct {
        const char* what;
        OutputTestPlan plan;
        std::vector<std::string> steps;
        bool portAHeld;
    } cases[] = {
        {"port B missing",
         {Port("1"), Port("5"), {842105}},
         {"open failed B: " + missing + ": No such file or directory" + found},
         true},
        {"both missing",
         {Port("5"), Port("x"), {842105}},
         {"open failed A: " + missing + ": No such file or directory" + found,
          "open failed B: 'x' is not a port number from 1 to 255"},
         false},
        // Port A holds the device exclusively, so B cannot have it too, and
        // the reason says that it is this program that holds it.
        {"the same port twice",
         {Port("1"), Port("1"), {842105}},
         {"open failed B: " + ports.DevicePath("ttyS0") + ": " + kHeldText +
          " (this program has it open already: port A and port B must be two different ports)"},
         true},
    };
    for (const auto& c : cases) {
        // The rows share the fixture's ports. The same ttyS0 can be opened again in a later row
        // because Run checks that port A was closed.
        const OutputTestResult result = Run(c.plan);
        EXPECT_EQ(steps, c.steps) << c.what;
        EXPECT_EQ(portAHeldWhenReported, c.portAHeld) << c.what;
        EXPECT_FALSE(result.opened) << c.what;
        EXPECT_FALSE(result.Passed()) << c.what;
        // Port A opens in two of the rows, yet nothing may be sent on it when port B fails. The 50
        // ms wait bounds how long the test looks for bytes that should not come.
        EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(50)).empty()) << c.what;
    }
}

TEST_F(OutputTestTest, ARefusedValueDoesNotStopTheTestButFailsIt) {
    {
        // Lives just for this block, so the run by path further down meets the ordinary
        // pseudo-terminal again.
        const ravok::testing::RefusingDriver refusing;
        const OutputTestResult result = Run({Port("1"), std::nullopt, {842105}});
        // A refusal leaves one line and no verdict lines, since nothing was read back to compare.
        // The write follows all the same.
        EXPECT_EQ(steps, (std::vector<std::string>{"error configuring 842105 (000CD979)",
                                                   "wrote 10 of 10", "closed", "done"}));
        EXPECT_TRUE(result.opened);
        EXPECT_FALSE(result.allAccepted);
        // The write succeeded although the configuration did not, so wroteAll cannot stand for
        // success; Passed() has to take allAccepted into account as well.
        EXPECT_TRUE(result.wroteAll);
        EXPECT_FALSE(result.Passed());
        EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);  // the test goes on
    }

    // A device named by its path on purpose.
    const OutputTestResult byPath =
        Run({Target::Device(ports.DevicePath("ttyS1")), std::nullopt, {0x70000303}});
    EXPECT_TRUE(byPath.wroteAll);
    // Only the first step is pinned here. The verdict lines that may follow belong to the tests of
    // JudgeConfiguration.
    EXPECT_EQ(steps.front(), "Baud set to 1879048963 (70000303)");
    EXPECT_EQ(ports.Received("ttyS1", 10), kPattern);
}

// ---------------------------------------------------------------- texts

TEST(outputtest_test, RefusalsWriteAndCloseFailuresReadAsBefore) {
    using namespace ravok::port;
    // EIO and EBUSY with their Linux numbers. The text travels beside the number and is what the
    // reasons print.
    const SystemError io{5, "Input/output error"};
    const SystemError busy{16, "Device or resource busy"};

    // One outcome is reused for the whole table: the device and the requested value stay, and the
    // loop swaps in the error and the system text of each row.
    ConfigureOutcome refused;
    refused.device = "/dev/ttyS0";
    refused.requested = 0x71000304;
    // The first two refusals come from the request or the handle and name no device. The last two
    // come from a system call, so they begin with the device and end with the system's text; a
    // failed read-back also says which half of the work failed.
    const struct {
        ConfigureError error;
        SystemError system;
        const char* reason;
    } refusals[] = {
        {ConfigureError::NotOpen, {}, "the port is not open"},
        {ConfigureError::ZeroRate, {}, "a rate of 0 hangs up the line"},
        {ConfigureError::WriteSettings, io, "/dev/ttyS0: Input/output error"},
        {ConfigureError::ReadBack, io, "/dev/ttyS0: reading the settings back: Input/output error"},
    };
    for (const auto& c : refusals) {
        refused.error = c.error;
        refused.system = c.system;
        // The headline is the same for each kind of error; what went wrong is told by
        // RefusalReason alone.
        EXPECT_EQ(ConfiguredMessage(refused), "error configuring 1895826180 (71000304)");
        EXPECT_EQ(RefusalReason(refused), c.reason);
    }

    WriteOutcome wrote;
    wrote.device = "/dev/ttyS0";
    // Appears just in the timeout texts. The other rows carry it too and must not print it.
    wrote.deadlineMs = 1010;
    // A timeout may come with or without a system error. With one, its text is added in
    // parentheses after the time; without one, the sentence ends at "ms" and no empty parentheses
    // are left.
    const struct {
        WriteError error;
        SystemError system;
        const char* reason;
    } writes[] = {
        {WriteError::None, {}, ""},
        {WriteError::NotOpen, {}, "the port is not open"},
        {WriteError::Failed, io, "/dev/ttyS0: Input/output error"},
        {WriteError::TimedOut, {}, "/dev/ttyS0: write timed out after 1010 ms"},
        {WriteError::TimedOut,
         {4, "Interrupted system call"},
         "/dev/ttyS0: write timed out after 1010 ms (Interrupted system call)"},
    };
    for (const auto& c : writes) {
        wrote.error = c.error;
        wrote.system = c.system;
        EXPECT_EQ(WriteFailureReason(wrote), c.reason);
    }

    // Each problem of a close in the order it happened, joined by "; ".
    const auto close = [](auto&& edit) {
        // Begins with a default outcome for each row, so a field the row does not set says that
        // this problem did not happen. A row shows just what differs from a faultless close.
        CloseOutcome outcome;
        outcome.device = "/dev/ttyS0";
        edit(outcome);
        return outcome;
    };
    // The error is not stored but worked out by Error() from the fields, so rows with several
    // problems also fix which one wins: an unreadable queue goes before dropped output, and a
    // failed drop goes before a failed close. Unsent bytes are worded "up to", with "byte" in the
    // singular for 1.
    const struct {
        CloseOutcome outcome;
        CloseError error;
        const char* reason;
    } closes[] = {
        {close([](CloseOutcome&) {}), CloseError::None, ""},
        {close([](CloseOutcome& o) { o.unsent = 10, o.waitedMs = 1010, o.dropped = true; }),
         CloseError::Dropped,
         "/dev/ttyS0: up to 10 bytes may not have been sent: the output had not drained after "
         "1010 ms and was dropped"},
        {close([](CloseOutcome& o) { o.unsent = 1, o.stopped = true, o.dropped = true; }),
         CloseError::Dropped,
         "/dev/ttyS0: up to 1 byte may not have been sent: the output still queued at the stop "
         "was dropped"},
        // Output queued that was not ours (echoes) is dropped without a word.
        {close([](CloseOutcome& o) { o.dropped = true; }), CloseError::None, ""},
        {close([&](CloseOutcome& o) { o.queueUnreadable = io, o.unsent = 10, o.dropped = true; }),
         CloseError::QueueUnknown,
         "/dev/ttyS0: up to 10 bytes may not have been sent: the output queue could not be read "
         "(Input/output error), so it was dropped"},
        {close([&](CloseOutcome& o) { o.queueUnreadable = io, o.dropped = true; }),
         CloseError::QueueUnknown,
         "/dev/ttyS0: the output queue could not be read (Input/output error), so it was "
         "dropped"},
        {close([&](CloseOutcome& o) {
             // Three problems in one close. Error() names the failed drop, while the reason still
             // lists the undrained output, the drop and the close in that order.
             o.unsent = 5, o.waitedMs = 1005, o.dropFailed = io, o.closeFailed = busy;
         }),
         CloseError::DropFailed,
         "/dev/ttyS0: up to 5 bytes may not have been sent: the output had not drained after "
         "1005 ms; dropping unsent output failed (Input/output error); close: Device or "
         "resource busy"},
        {close([&](CloseOutcome& o) { o.closeFailed = io; }), CloseError::CloseFailed,
         "/dev/ttyS0: close: Input/output error"},
    };
    for (const auto& c : closes) {
        // Checks the single error code and the full text on the same outcome, so a change in how
        // the code is picked cannot pass unseen because the text still reads well.
        EXPECT_EQ(c.outcome.Error(), c.error) << c.reason;
        EXPECT_EQ(CloseFailureReason(c.outcome), c.reason);
    }
}

// ---------------------------------------------------------------- the driver's verdict

port::ConfigureOutcome Accepted(std::uint32_t requested, std::uint32_t readBack,
                                port::Framing set = port::k7E1, bool ratesArePlain = true) {
    // Builds the outcome of a configuration that went through: the error field stays at its
    // default, which JudgeConfiguration takes as accepted. Tests of a refusal set the error
    // afterwards. By default the framing was kept as 7E1 and the port is one where rates are plain
    // numbers.
    port::ConfigureOutcome outcome;
    outcome.device = "/dev/ttyS0";
    outcome.requested = requested;
    outcome.readBack = readBack;
    // Fixed to 7E1, so the stop-bit checks can use the constant 9.5: one start bit, seven data
    // bits, a parity bit and half of the stop bit.
    outcome.framingAsked = port::k7E1;
    outcome.framingSet = set;
    outcome.ratesArePlain = ratesArePlain;
    return outcome;
}

TEST(outputtest_test, TheVerdictComparesWhatTheDriverReportsWithWhatWasAsked) {
    // The expected error is written as the formula, not as a rounded number, so it is checked
    // apart from the printed text. For 842000 read back instead of 842105 it is (842000 / 842105 -
    // 1) * 1e6 = -124.7 ppm, and 9.5 bits of that make a drift of -0.0012 bit, far inside the half
    // bit that still counts as asked.
    const struct {
        const char* what;
        port::ConfigureOutcome outcome;
        std::vector<std::string> lines;
        double errorPpm;
        bool takenAsRate;
        bool asAsked;
    } cases[] = {
        {"a plain rate kept", Accepted(842105, 842105), {}, 0, false, true},
        {"a plain rate kept, 8N1 forced",
         Accepted(842105, 842105, port::k8N1),
         {"Driver set 8N1, not 7E1."},
         0,
         false,
         false},
        {"a code word kept as a number where rates are plain",
         Accepted(0x71000304, 0x71000304, port::k8N1),
         {kTakenAsRate, "Driver set 8N1, not 7E1."},
         (1895826180.0 / (48e6 / 57) - 1) * 1e6,
         true,
         false},
        // Where a driver may read code words, the read-back cannot tell
        // which it did: said so, and not counted against the test.
        {"a code word kept where drivers may read code words",
         Accepted(0x71000304, 0x71000304, port::k7E1, false),
         {"The driver kept 0x71000304 as it was: a driver that reads code words runs 842105.263 "
          "baud; one that does not took it as 1895826180 baud."},
         0,
         false,
         true},
        // A UART rounds to what its divisor makes: a small error works.
        {"a plain rate rounded",
         Accepted(842105, 842000),
         {"Driver set 842000 baud, not 842105 baud: -124.7 ppm, stop-bit drift -0.0012 bit."},
         (842000.0 / 842105 - 1) * 1e6,
         false,
         true},
        {"a plain rate replaced",
         Accepted(115200, 9600),
         {"Driver set 9600 baud, not 115200 baud: -916666.7 ppm, stop-bit drift -8.7083 bit. "
          "Past half a bit a receiver at the rate asked for reads the wrong bit."},
         (9600.0 / 115200 - 1) * 1e6,
         false,
         false},
        // A UART's driver that cannot make 1.9 Gbaud falls back to another
        // rate: compared with the rate the code word's registers give.
        {"a code word read back as another rate",
         Accepted(0x71000304, 9600),
         {"Driver set 9600 baud, not 0x71000304 (842105.263 baud): -988600.0 ppm, stop-bit "
          "drift -9.3917 bit. Past half a bit a receiver at the rate asked for reads the wrong "
          "bit."},
         (9600 / (48e6 / 57) - 1) * 1e6,
         false,
         false},
        {"a code word read back as its rate",
         Accepted(0x71000304, 842105),
         {"Driver set 842105 baud, not 0x71000304 (842105.263 baud): -0.3 ppm, stop-bit drift "
          "0.0000 bit."},
         (842105 / (48e6 / 57) - 1) * 1e6,
         false,
         true},
        {"another code word for the same rate",
         Accepted(0x70000303, 0x71000304, port::k7E1, false),
         {"Driver set 0x71000304 (842105.263 baud), not 0x70000303 (842105.263 baud): 0.0 ppm, "
          "stop-bit drift 0.0000 bit."},
         0,
         false,
         true},
        // Fields outside the table's ranges (SCR 12) make no code word of
        // the family: a plain rate, kept.
        {"no code word of the family", Accepted(0x7C000304, 0x7C000304), {}, 0, false, true},
    };
    for (const auto& c : cases) {
        // Called without port facts, so the verdict rests on the read-back alone.
        const std::optional<DriverVerdict> verdict = JudgeConfiguration(c.outcome);
        // Stops the test when there is no verdict, because the lines below dereference it.
        ASSERT_TRUE(verdict) << c.what;
        EXPECT_EQ(VerdictLines(*verdict, '.'), c.lines) << c.what;
        // The tolerance grows with the value: one millionth of the expected error, but no less
        // than 1e-6 ppm, so that rows expecting 0 do not demand an exact match of doubles.
        EXPECT_NEAR(verdict->errorPpm, c.errorPpm, 1e-6 * std::max(1.0, std::fabs(c.errorPpm)))
            << c.what;
        // Drift is the relative error added up over the 9.5 bits from the start edge to the middle
        // of the stop bit. At -916666.7 ppm that is -8.7083 bit.
        EXPECT_DOUBLE_EQ(verdict->stopBitDrift, 9.5 * verdict->errorPpm / 1e6) << c.what;
        EXPECT_EQ(verdict->codeWordTakenAsRate, c.takenAsRate) << c.what;
        EXPECT_EQ(verdict->AsAsked(), c.asAsked) << c.what;
    }

    const DriverVerdict code = *JudgeConfiguration(Accepted(0x71000304, 0x71000304));
    ASSERT_TRUE(code.registerRate);
    // Compares the fractions by cross-multiplying, so it holds whether the rate is kept as
    // 48000000/57 or reduced to 16000000/19, and no rounding can hide a wrong divisor.
    EXPECT_EQ(code.registerRate->num * 57, 48'000'000 * code.registerRate->den);
    // A plain rate has no registers behind it, so registerRate stays empty.
    EXPECT_FALSE(JudgeConfiguration(Accepted(842105, 842105)).value().registerRate);

    // Numbers follow the decimal separator of the user's settings.
    EXPECT_EQ(VerdictLines(*JudgeConfiguration(Accepted(0x71000304, 842105)), ','),
              std::vector<std::string>{"Driver set 842105 baud, not 0x71000304 (842105,263 baud): "
                                       "-0,3 ppm, stop-bit drift 0,0000 bit."});

    // A refused configuration read nothing back: no verdict.
    port::ConfigureOutcome refused = Accepted(842105, 0);
    // The error alone makes this outcome a refusal. Without it, the read-back of 0 would be judged
    // as a rate.
    refused.error = port::ConfigureError::WriteSettings;
    EXPECT_FALSE(JudgeConfiguration(refused));
}

// What the hardware really makes, from the port's facts: the verdict
// judges that rate, says it where it differs from the read-back, and says
// when the driver does not tell it. A pseudo-terminal makes no rate at all
// and gets no word about it.
TEST(outputtest_test, TheVerdictJudgesTheRateTheHardwareReallyMakes) {
    using port::RateFacts;
    using port::RateMaker;
    // A clock of 1843200 divided by 16 gives 115200, the highest rate of this UART; lower ones are
    // 115200 over a whole divisor. Asked for 100000, the quotient 1.152 rounds to divisor 1, so it
    // really runs at 115200.
    const RateFacts k16550{RateMaker::SerialCore, "serial8250", 1843200};
    RateFacts custom = k16550;
    // Replaces the divisor worked out from the rate: 115200 / 32 = 3600 baud, even though the
    // driver reports 38400.
    custom.customDivisor = 32;
    RateFacts ft232r{RateMaker::Ftdi, "ftdi_sio"};
    ft232r.bcdDevice = 0x0600;
    ft232r.latencyTimer = true;
    RateFacts ft2232h = ft232r;
    // The sole difference from ft232r, and enough to change the chip class: the same request gives
    // 24000000 / 29 = 827586.207 on one and 96000000 / 114 = 842105.263 on the other.
    ft2232h.bcdDevice = 0x0700;
    RateFacts tornado{RateMaker::SerialCore, "serial", 62500000};
    tornado.pciVendor = 0x1415;
    RateFacts pciUart = tornado;
    // Differs from tornado in the vendor alone. With this one the plain divisor rule applies,
    // 62500000 / 16 / 39 = 100160.256; with the other no real rate is claimed and the verdict says
    // so.
    pciUart.pciVendor = 0x1b36;
    // Begins with a space because it is appended to a finished sentence. Lines that name the
    // hardware's real rate end with this wording; a line about the read-back alone uses the
    // shorter one, without "Too far off".
    const std::string tooFarOff =
        " Too far off: past half a bit a receiver at the rate asked for reads the wrong bit.";
    const std::string notSaid =
        "The driver does not say what rate the hardware really makes: this verdict rests on the "
        "read-back.";
    // The real rate is worked out from the read-back, while the error is taken against the
    // request. With 842105 asked and 100000 read back, 115200 / 100000 rounds to divisor 1, so the
    // UART runs at 115200, and 115200 / 842105 - 1 gives -863200 ppm. A row without a real rate
    // must also have no source.
    const struct {
        const char* what;
        port::ConfigureOutcome outcome;
        RateFacts facts;
        std::optional<Ratio> real;
        std::optional<RealRateSource> source;
        std::vector<std::string> lines;
        bool asAsked;
    } cases[] = {
        {"100000 on a 16550",
         Accepted(100000, 100000),
         k16550,
         Ratio{115200, 1},
         RealRateSource::SerialCore,
         {"The UART runs at 115200 baud (uartclk 1843200, divisor 1), not 100000 baud: 152000.0 "
          "ppm, stop-bit drift 1.4440 bit." +
          tooFarOff},
         false},
        {"9600 on a 16550",
         Accepted(9600, 9600),
         k16550,
         Ratio{9600, 1},
         RealRateSource::SerialCore,
         {},
         true},
        // Asked for more than it makes, the 8250 keeps the rate it had.
        {"842105 on a 16550 that kept 115200",
         Accepted(842105, 115200),
         k16550,
         Ratio{115200, 1},
         RealRateSource::SerialCore,
         {"Driver set 115200 baud, not 842105 baud: -863200.0 ppm, stop-bit drift -8.2004 bit. "
          "Past half a bit a receiver at the rate asked for reads the wrong bit."},
         false},
        {"842105 on a 16550 that kept 100000",
         Accepted(842105, 100000),
         k16550,
         Ratio{115200, 1},
         RealRateSource::SerialCore,
         {"Driver set 100000 baud, not 842105 baud, and the UART runs at 115200 baud (uartclk "
          "1843200, divisor 1): -863200.0 ppm, stop-bit drift -8.2004 bit." +
          tooFarOff},
         false},
        {"38400 with a custom divisor",
         Accepted(38400, 38400),
         custom,
         Ratio{3600, 1},
         RealRateSource::CustomDivisor,
         {"The UART runs at 3600 baud (uartclk 1843200, custom divisor 32), not 38400 baud: "
          "-906250.0 ppm, stop-bit drift -8.6094 bit." +
          tooFarOff},
         false},
        {"842105 on an FT232R",
         Accepted(842105, 842105),
         ft232r,
         Ratio{24'000'000, 29},
         RealRateSource::Ftdi,
         {"The FTDI chip (BM/R class) runs at 827586.207 baud (3 MHz / 3.625), not 842105 baud: "
          "-17241.1 ppm, stop-bit drift -0.1638 bit."},
         true},
        {"842105 on an FT2232H",
         Accepted(842105, 842105),
         ft2232h,
         Ratio{96'000'000, 114},
         RealRateSource::Ftdi,
         {"The FTDI chip (H class) runs at 842105.263 baud (12 MHz / 14.25), not 842105 baud: "
          "0.3 ppm, stop-bit drift 0.0000 bit."},
         true},
        {"a UART on a PCI board",
         Accepted(100000, 100000),
         pciUart,
         Ratio{62500000, 16 * 39},
         RealRateSource::SerialCore,
         {"The UART runs at 100160.256 baud (uartclk 62500000, divisor 39), not 100000 baud: "
          "1602.6 ppm, stop-bit drift 0.0152 bit."},
         true},
        {"an Oxford Tornado's own divisors",
         Accepted(100000, 100000),
         tornado,
         std::nullopt,
         std::nullopt,
         {notSaid},
         true},
        {"a serial-core driver of its own rules",
         Accepted(100000, 100000),
         {RateMaker::SerialCore, "uart-pl011", 24000000},
         std::nullopt,
         std::nullopt,
         {notSaid},
         true},
        {"cdc_acm",
         Accepted(842105, 842105),
         {RateMaker::Unknown, "cdc_acm"},
         std::nullopt,
         std::nullopt,
         {notSaid},
         true},
        {"cdc_acm with 8N1",
         Accepted(842105, 842105, port::k8N1),
         {RateMaker::Unknown, "cdc_acm"},
         std::nullopt,
         std::nullopt,
         {notSaid, "Driver set 8N1, not 7E1."},
         false},
        {"a pseudo-terminal",
         Accepted(842105, 842105, port::k8N1),
         {RateMaker::PseudoTerminal},
         std::nullopt,
         std::nullopt,
         {"Driver set 8N1, not 7E1."},
         false},
    };
    for (const auto& c : cases) {
        const std::optional<DriverVerdict> verdict = JudgeConfiguration(c.outcome, c.facts);
        ASSERT_TRUE(verdict) << c.what;
        EXPECT_EQ(VerdictLines(*verdict, '.'), c.lines) << c.what;
        // An unknown real rate does not count against the run: the cdc_acm row still passes, and
        // its twin fails because of the 8N1 framing.
        EXPECT_EQ(verdict->AsAsked(), c.asAsked) << c.what;
        // Must stop the test on a mismatch, since the checks below dereference the real rate
        // whenever the row has one.
        ASSERT_EQ(verdict->realRate.has_value(), c.real.has_value()) << c.what;
        // Unknown means that hardware makes a rate and the driver does not tell it. A
        // pseudo-terminal has no real rate either but must not set this flag, or it would get the
        // line about the driver's silence.
        EXPECT_EQ(verdict->realRateUnknown,
                  !c.real && c.facts.maker != port::RateMaker::PseudoTerminal)
            << c.what;
        if (!c.real) continue;
        // Cross-multiplied so that the table may give fractions that are not in lowest terms, such
        // as 62500000 / 624. The 128-bit type keeps the products from overflowing.
        EXPECT_EQ(__int128{verdict->realRate->rate.num} * c.real->den,
                  __int128{c.real->num} * verdict->realRate->rate.den)
            << c.what;
        EXPECT_EQ(verdict->realRate->source, c.source) << c.what;
        // The error is the real rate's, against the rate asked for.
        const double real = static_cast<double>(c.real->num) / static_cast<double>(c.real->den);
        // The requested value can serve as the reference directly because each row here asks for a
        // plain rate. For a code word the reference would be the rate of its registers.
        EXPECT_NEAR(verdict->errorPpm, (real / c.outcome.requested - 1) * 1e6, 1e-3) << c.what;
        // RealRateOf is the same answer, for the line check.
        const std::optional<RealRate> direct = RealRateOf(c.outcome, c.facts);
        // A missing answer would make the next line dereference an empty optional, so the test
        // stops here.
        ASSERT_TRUE(direct) << c.what;
        EXPECT_EQ(direct->source, verdict->realRate->source) << c.what;
    }
    // Compares the characters, not the pointers. The names are fixed texts, so a changed spelling
    // shows up here.
    EXPECT_STREQ(RealRateSourceName(RealRateSource::SerialCore), "serialCore");
    EXPECT_STREQ(RealRateSourceName(RealRateSource::CustomDivisor), "customDivisor");
    EXPECT_STREQ(RealRateSourceName(RealRateSource::Ftdi), "ftdi");

    // Numbers follow the decimal separator of the user's settings.
    EXPECT_EQ(VerdictLines(*JudgeConfiguration(Accepted(842105, 842105), ft2232h), ','),
              std::vector<std::string>{"The FTDI chip (H class) runs at 842105,263 baud (12 MHz / "
                                       "14,25), not 842105 baud: 0,3 ppm, stop-bit drift 0,0000 "
                                       "bit."});
    // The drift is counted to the stop bit of the framing asked for: 10.5
    // bits into an 8E1 frame, so the 5 % that 7E1 bears is too much there.
    port::ConfigureOutcome framed = Accepted(842105, 800000);
    // Sets the asked and the kept framing to the same value, so no framing mismatch plays a part
    // and the rate alone is judged.
    framed.framingAsked = framed.framingSet = port::Framing{8, 'E', 1};
    const DriverVerdict eightE1 = *JudgeConfiguration(framed);
    // 8E1 has one data bit more than 7E1, so the middle of its stop bit lies at 1 + 8 + 1 + 0.5 =
    // 10.5 bits.
    EXPECT_DOUBLE_EQ(eightE1.stopBitDrift, 10.5 * eightE1.errorPpm / 1e6);
    // 800000 instead of 842105 is 5 % slow. Over 10.5 bits that is a drift of 0.525 bit, past the
    // half; over the 9.5 bits of 7E1 on the next line it is 0.475 bit, which still works.
    EXPECT_FALSE(eightE1.RateUsable());
    EXPECT_TRUE(JudgeConfiguration(Accepted(842105, 800000))->RateUsable());
    // 8N1 has one data bit more than 7E1 but no parity bit, so its stop bit sits at the same
    // place.
    EXPECT_EQ(StopBitMiddle(port::k8N1), 9.5);
    // One start bit, five data bits, no parity and half a bit: the count goes to the first of the
    // two stop bits.
    EXPECT_EQ(StopBitMiddle(port::Framing{5, 'N', 2}), 6.5);

    // A refused configuration runs at no new rate.
    port::ConfigureOutcome refused = Accepted(100000, 0);
    // The 16550 facts would be enough to work out a rate, so the empty answer on the next line
    // comes from the outcome.
    refused.error = port::ConfigureError::WriteSettings;
    EXPECT_FALSE(RealRateOf(refused, k16550));
}

// The C library's numbers in a locale whose decimal point is ",", while it
// lives: an installed one, or one that localedef makes in a temporary
// directory, which setlocale finds through LOCPATH (no root needed). Not
// Active() when neither can be had.
class CommaNumericLocale {
  public:
    // With a null name setlocale just reports the current setting. The string it returns may be
    // overwritten by a later call, so it is copied before the first attempt to change the locale.
    CommaNumericLocale() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
        // The same locale may be installed under either spelling of UTF-8, so both are tried for
        // each language. The first that really has a decimal comma ends the search.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (Use(name)) return;
        }
        MakeOne();
    }
    // Puts the locale back before the directory it may have been loaded from is removed.
    ~CommaNumericLocale() {
        std::setlocale(LC_NUMERIC, saved_.c_str());
        // An empty dir_ means that MakeOne did not run or got no directory, so LOCPATH was left
        // untouched and there is nothing to undo. Once dir_ is set, MakeOne goes on to set
        // LOCPATH, so the two are undone together.
        if (dir_.empty()) return;
        // A LOCPATH that was not set before must be removed again, not set to an empty string,
        // which would be a different state for later lookups.
        if (hadLocPath_) {
            ::setenv("LOCPATH", savedLocPath_.c_str(), 1);
        } else {
            ::unsetenv("LOCPATH");
        }
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the program.
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would restore the locale and remove the directory a second time, so the object stays
    // tied to one scope.
    CommaNumericLocale(const CommaNumericLocale&) = delete;
    CommaNumericLocale& operator=(const CommaNumericLocale&) = delete;

    bool Active() const { return active_; }

  private:
    // Tries one locale and keeps it only if its decimal point is a comma. On failure the numeric
    // locale is as it was saved, so the caller can go on to the next name.
    bool Use(const char* name) {
        if (!std::setlocale(LC_NUMERIC, name)) return false;
        // The single equals sign is meant: it sets the flag and returns true.
        if (std::string(std::localeconv()->decimal_point) == ",") return active_ = true;
        // The locale exists but has another decimal point, so it has to be taken out again.
        std::setlocale(LC_NUMERIC, saved_.c_str());
        return false;
    }

    void MakeOne() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a buffer of its
        // own that can be changed.
        std::string dir = (std::filesystem::temp_directory_path() / "ravok-locale-XXXXXX").string();
        if (!::mkdtemp(dir.data())) return;
        // Set as soon as the directory exists, since the destructor goes by it when it cleans up.
        dir_ = dir;
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // localedef finds the complete file. U002C is the comma and U002E the full stop.
        std::ofstream(dir_ / "comma.src") << "LC_NUMERIC\n"
                                             "decimal_point \"<U002C>\"\n"
                                             "thousands_sep \"<U002E>\"\n"
                                             "grouping 3;3\n"
                                             "END LC_NUMERIC\n";
        // -c: the categories left out only warn. The exit status says so
        // too; whether setlocale takes the result is what counts.
        const std::string command = "localedef -c -i '" + (dir_ / "comma.src").string() +
                                    "' -f ANSI_X3.4-1968 '" + (dir_ / "comma").string() +
                                    "' >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(command.c_str());
        if (const char* old = std::getenv("LOCPATH")) {
            // Records that the variable existed, which an empty savedLocPath_ could not tell,
            // since LOCPATH may be set to an empty value.
            hadLocPath_ = true;
            // Copied now because the pointer from getenv may no longer be valid after the setenv
            // below.
            savedLocPath_ = old;
        }
        ::setenv("LOCPATH", dir_.c_str(), 1);
        // The result can be dropped: Use sets active_ itself, and Active() is what the test asks.
        Use("comma");
    }

    std::string saved_;
    // Also the sign that LOCPATH was changed and has to be restored; empty otherwise.
    std::filesystem::path dir_;
    bool hadLocPath_ = false;
    std::string savedLocPath_;
    bool active_ = false;
};

// The programs run in the user's locale (setlocale(LC_ALL, "")). Its decimal
// point must not reach the verdict's numbers, nor turn a drift that rounds
// to zero into "-0,0000".
TEST(outputtest_test, TheVerdictsNumbersIgnoreTheCLocale) {
    // Has to stay alive to the end of the test, because its destructor brings the old decimal
    // point back.
    const CommaNumericLocale comma;
    // Without a decimal comma in the C library the checks below would pass for any way of
    // formatting, so the test is skipped rather than passed.
    if (!comma.Active()) GTEST_SKIP() << "no locale with a decimal comma, and localedef made none";
    // Rows with "." show that the locale's comma does not leak in, and the row with "," that the
    // separator still comes from the argument. In the code word rows the drift is about -0.000003
    // bit, which must print as 0.0000 without a minus sign.
    const struct {
        port::ConfigureOutcome outcome;
        char separator;
        std::string line;
    } cases[] = {
        {Accepted(842105, 842000), '.',
         "Driver set 842000 baud, not 842105 baud: -124.7 ppm, stop-bit drift -0.0012 bit."},
        {Accepted(0x71000304, 842105), '.',
         "Driver set 842105 baud, not 0x71000304 (842105.263 baud): -0.3 ppm, stop-bit drift "
         "0.0000 bit."},
        {Accepted(0x71000304, 842105), ',',
         "Driver set 842105 baud, not 0x71000304 (842105,263 baud): -0,3 ppm, stop-bit drift "
         "0,0000 bit."},
        {Accepted(115200, 9600), '.',
         "Driver set 9600 baud, not 115200 baud: -916666.7 ppm, stop-bit drift -8.7083 bit. "
         "Past half a bit a receiver at the rate asked for reads the wrong bit."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VerdictLines(*JudgeConfiguration(c.outcome), c.separator),
                  std::vector<std::string>{c.line});
    }
}

// ---------------------------------------------------------------- open failures

TEST(outputtest_test, OpenFailuresTellHowToFixThem) {
    using ravok::testing::Call;
    using ravok::testing::Fault;
    ravok::testing::FakePorts ports;
    ports.AddPort("ttyS0");
    const std::string device = ports.DevicePath("ttyS0");

    // Real failed handles, the failures injected.
    const auto failed = [&](Fault fault) {
        // Local to the lambda, so it covers a single open. The handle is returned by value and
        // carries its own failure, which the table reads later.
        ravok::testing::InjectedCalls seam;
        // Replaces the list, so exactly one fault is set for each call.
        ravok::testing::injection.faults = {fault};
        return port::OpenPort("1", ports.Environment());
    };
    // Three ways for an existing device to fail: the open is not permitted, the open succeeds but
    // the lock is taken, or the open finds the port busy. Each needs different advice, though the
    // port is the same.
    const port::PortHandle denied = failed(Fault::Always(Call::Open, EACCES));
    const port::PortHandle locked = failed(Fault::Always(Call::Lock, EWOULDBLOCK));
    const port::PortHandle busy = failed(Fault::Always(Call::Open, EBUSY));
    // Needs no fault: COM5 is ttyS4, and just ttyS0 was added.
    const port::PortHandle missing = port::OpenPort("5", ports.Environment());

    const auto facts = [](auto&& edit) {
        // Starts with default facts, so a row states what is known and leaves the rest unset.
        port::OpenFailureFacts f;
        edit(f);
        return f;
    };
    // Builds the facts about permissions for one user. inGroup is about the running process and
    // listedInGroup about the user's entry; they differ after the user was added to a group but
    // has not logged in again.
    const auto access = [&](const char* group, unsigned mode, bool inGroup, bool listed) {
        return facts([&](port::OpenFailureFacts& f) {
            f.group = group;
            f.user = "alice";
            f.mode = mode;
            // Both the read and the write bit of the group are needed. 0660 & 060 is 060, so the
            // group may open the port; 0600 & 060 is 0, so joining the group would not help and
            // the text must not advise it.
            f.groupMayOpen = (mode & 060) == 060;
            f.inGroup = inGroup;
            f.listedInGroup = listed;
        });
    };
    std::vector<port::PortInfo> many;
    const auto info = [](unsigned number, std::string device) {
        // This local hides the namespace port from here to the end of the lambda. Fields not set
        // keep their defaults, so the port does not count as the system console.
        port::PortInfo port;
        port.number = number;
        port.device = std::move(device);
        return port;
    };
    // Ten ports, COM1 at /dev/ttyS0 up to COM10 at /dev/ttyS9. The message names eight and counts
    // the others, hence "and 2 more".
    for (unsigned n = 1; n <= 10; ++n) many.push_back(info(n, "/dev/ttyS" + std::to_string(n - 1)));

    const std::string deniedText = device + ": Permission denied";
    const struct {
        const char* what;
        // A reference to one of the four handles above, so several rows can pair the same failure
        // with different facts.
        const port::PortHandle& handle;
        port::OpenFailureFacts facts;
        std::string reason;
    } cases[] = {
        {"not in the group", denied, access("dialout", 0660, false, false),
         deniedText + ": add your user to the group dialout, then log in again (sudo usermod "
                      "-aG dialout alice)"},
        {"in the group from the next login", denied, access("dialout", 0660, false, true),
         deniedText + ": your user alice is in the group dialout only from its next login on: "
                      "log in again"},
        {"a group without rights", denied, access("root", 0600, false, false),
         deniedText + " (its permissions 0600 give its group root no read and write access)"},
        {"in the group, and still denied", denied, access("dialout", 0660, true, true), deniedText},
        {"nothing known", denied, {}, deniedText},
        {"a lock held by a program", locked,
         facts([](port::OpenFailureFacts& f) { f.holderId = 4242, f.holderName = "minicom"; }),
         device + ": Resource temporarily unavailable (another program holds it: minicom, "
                  "process 4242)"},
        {"a lock held by a process without a name", locked,
         facts([](port::OpenFailureFacts& f) { f.holderId = 4242; }),
         device + ": Resource temporarily unavailable (another program holds it: process 4242)"},
        {"a lock held here", locked,
         facts([](port::OpenFailureFacts& f) { f.holderId = 1, f.heldHere = true; }),
         device + ": Resource temporarily unavailable (this program has it open already: port A "
                  "and port B must be two different ports)"},
        {"a lock held by someone unknown",
         locked,
         {},
         device + ": Resource temporarily unavailable (another program holds the port's lock)"},
        // Exclusive mode with nobody found holding the port: whoever set it
        // may be gone, and the mode lasts while anything keeps the port open.
        {"busy", busy, {},
         device + ": Device or resource busy (another program has the port in exclusive mode; if "
                  "none runs, one that was killed while it had the port may have left the mode "
                  "set, which lasts while anything keeps the port open, on a pseudo-terminal its "
                  "master side too: close what holds it open to clear it)"},
        {"no port there", missing,
         facts([&](port::OpenFailureFacts& f) { f.existing = {info(1, device)}; }),
         ports.DevicePath("ttyS4") + ": No such file or directory; ports found: COM1 (" + device +
             ")"},
        {"no port anywhere",
         missing,
         {},
         ports.DevicePath("ttyS4") + ": No such file or directory; no serial ports found"},
        // The console is no port to offer: a test on it is refused.
        {"the console and a port", missing,
         facts([&](port::OpenFailureFacts& f) {
             f.existing = {info(1, "/dev/ttyS0"), info(2, "/dev/ttyS1")};
             // The console is left out of the list but the numbering stays: the other port is
             // still offered as COM2.
             f.existing[0].systemConsole = true;
         }),
         ports.DevicePath("ttyS4") + ": No such file or directory; ports found: COM2 (/dev/ttyS1)"},
        {"the console alone", missing,
         facts([&](port::OpenFailureFacts& f) {
             f.existing = {info(1, "/dev/ttyS0")};
             // Ports exist here, but none to offer, so the text has to differ from the one for an
             // empty list.
             f.existing[0].systemConsole = true;
         }),
         ports.DevicePath("ttyS4") +
             ": No such file or directory; no serial ports found besides the system console"},
        {"many ports", missing, facts([&](port::OpenFailureFacts& f) { f.existing = many; }),
         ports.DevicePath("ttyS4") +
             ": No such file or directory; ports found: COM1 (/dev/ttyS0), COM2 (/dev/ttyS1), "
             "COM3 (/dev/ttyS2), COM4 (/dev/ttyS3), COM5 (/dev/ttyS4), COM6 (/dev/ttyS5), COM7 "
             "(/dev/ttyS6), COM8 (/dev/ttyS7) and 2 more"},
    };
    for (const auto& c : cases) {
        // Guards the table itself: a handle that had opened after all would make the comparison of
        // its reason meaningless.
        EXPECT_FALSE(c.handle.IsValid()) << c.what;
        EXPECT_EQ(OpenFailureReason(c.handle, c.facts), c.reason) << c.what;
    }
}

}  // namespace
