// The output test's one sequence, driven on pseudo-terminal ports with a
// reporter that records each step, and the texts that tell what the serial
// layer did.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outputtest/OutputTest.h"
#include "outputtest/PortTexts.h"
#include "support/FakePorts.h"
#include "support/SystemCallFaults.h"

using namespace ravok;
using namespace ravok::outputtest;

namespace {

using ravok::testing::FakePorts;

const std::vector<std::uint8_t> kPattern(10, 0x55);

// Writes each step down as a line, and whether port A was still open when
// an open failure was reported.
class RecordingReporter : public Reporter {
  public:
    explicit RecordingReporter(const port::PortHandle& portA) : portA_(portA) {}

    void OpenFailed(PortRole role, const port::PortHandle& handle) override {
        steps.push_back(std::string("open failed ") + (role == PortRole::A ? "A" : "B") + ": " +
                        OpenFailureReason(handle));
        portAHeldWhenReported = portA_.IsValid();
    }
    void Configured(const port::ConfigureOutcome& outcome) override {
        steps.push_back(ConfiguredMessage(outcome));
    }
    void Wrote(const port::WriteOutcome& outcome, std::size_t written, std::size_t count) override {
        steps.push_back("wrote " + std::to_string(written) + " of " + std::to_string(count) +
                        (outcome.Ok() ? "" : ": " + WriteFailureReason(outcome)));
    }
    void Closed(const port::CloseOutcome& outcome) override {
        steps.push_back("closed" + (outcome.Ok() ? "" : ": " + CloseFailureReason(outcome)));
    }
    void Done() override { steps.push_back("done"); }

    std::vector<std::string> steps;
    bool portAHeldWhenReported = false;

  private:
    const port::PortHandle& portA_;
};

class OutputTestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ports.AddPort("ttyS0");  // COM1
        ports.AddPort("ttyS1");  // COM2
    }

    OutputTestResult Run(const OutputTestPlan& plan) {
        port::PortHandle portA, portB;
        RecordingReporter reporter(portA);
        const OutputTestResult result =
            RunOutputTest(plan, portA, portB, ports.Environment(), reporter);
        steps = reporter.steps;
        portAHeldWhenReported = reporter.portAHeldWhenReported;
        EXPECT_FALSE(portA.IsValid());
        EXPECT_FALSE(portB.IsValid());
        return result;
    }

    FakePorts ports;
    std::vector<std::string> steps;
    bool portAHeldWhenReported = false;
};

TEST_F(OutputTestTest, RowTestConfiguresPortATwiceAndSendsThePatternOnce) {
    const OutputTestResult result = Run({{"1"}, PortTarget{"2"}, {842105, 0x71000304}});
    EXPECT_EQ(steps, (std::vector<std::string>{"Baud set to 842105 (000CD979)",
                                               "Baud set to 1895826180 (71000304)",
                                               "wrote 10 of 10", "closed", "done"}));
    EXPECT_TRUE(result.Passed());
    EXPECT_EQ(result.written, 10u);
    EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
    // Port B is opened and closed, never written.
    EXPECT_TRUE(ports.Received("ttyS1", 1, std::chrono::milliseconds(50)).empty());
}

TEST_F(OutputTestTest, OpenFailuresAreReportedAAfterBWhileTheOtherIsStillHeld) {
    const std::string missing = ports.DevicePath("ttyS4");
    const struct {
        const char* what;
        OutputTestPlan plan;
        std::vector<std::string> steps;
        bool portAHeld;
    } cases[] = {
        {"port B missing",
         {{"1"}, PortTarget{"5"}, {842105}},
         {"open failed B: " + missing + ": No such file or directory"},
         true},
        {"both missing",
         {{"5"}, PortTarget{"x"}, {842105}},
         {"open failed A: " + missing + ": No such file or directory",
          "open failed B: 'x' is not a port number from 1 to 255"},
         false},
        // Port A holds the device exclusively, so B cannot have it too.
        {"the same port twice",
         {{"1"}, PortTarget{"1"}, {842105}},
         {"open failed B: " + ports.DevicePath("ttyS0") +
          ": Resource temporarily unavailable (another program holds the port's lock)"},
         true},
    };
    for (const auto& c : cases) {
        const OutputTestResult result = Run(c.plan);
        EXPECT_EQ(steps, c.steps) << c.what;
        EXPECT_EQ(portAHeldWhenReported, c.portAHeld) << c.what;
        EXPECT_FALSE(result.opened) << c.what;
        EXPECT_FALSE(result.Passed()) << c.what;
        EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(50)).empty()) << c.what;
    }
}

TEST_F(OutputTestTest, ARefusedValueDoesNotStopTheTestButFailsIt) {
    {
        const ravok::testing::RefusingDriver refusing;
        const OutputTestResult result = Run({{"1"}, std::nullopt, {842105}});
        EXPECT_EQ(steps, (std::vector<std::string>{"error configuring 842105 (000CD979)",
                                                   "wrote 10 of 10", "closed", "done"}));
        EXPECT_TRUE(result.opened);
        EXPECT_FALSE(result.allAccepted);
        EXPECT_TRUE(result.wroteAll);
        EXPECT_FALSE(result.Passed());
        EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);  // the test goes on
    }

    // A device named by its path on purpose.
    const OutputTestResult byPath =
        Run({{ports.DevicePath("ttyS1"), true}, std::nullopt, {0x70000303}});
    EXPECT_TRUE(byPath.Passed());
    EXPECT_EQ(steps.front(), "Baud set to 1879048963 (70000303)");
    EXPECT_EQ(ports.Received("ttyS1", 10), kPattern);
}

// ---------------------------------------------------------------- texts

TEST(outputtest_test, RefusalsWriteAndCloseFailuresReadAsBefore) {
    using namespace ravok::port;
    const SystemError io{5, "Input/output error"};
    const SystemError busy{16, "Device or resource busy"};

    ConfigureOutcome refused;
    refused.device = "/dev/ttyS0";
    refused.requested = 0x71000304;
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
        EXPECT_EQ(ConfiguredMessage(refused), "error configuring 1895826180 (71000304)");
        EXPECT_EQ(RefusalReason(refused), c.reason);
    }

    WriteOutcome wrote;
    wrote.device = "/dev/ttyS0";
    wrote.deadlineMs = 1010;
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
        CloseOutcome outcome;
        outcome.device = "/dev/ttyS0";
        edit(outcome);
        return outcome;
    };
    const struct {
        CloseOutcome outcome;
        CloseError error;
        const char* reason;
    } closes[] = {
        {close([](CloseOutcome&) {}), CloseError::None, ""},
        {close([](CloseOutcome& o) { o.undrained = 5, o.waitedMs = 1005, o.dropped = true; }),
         CloseError::Dropped, "/dev/ttyS0: 5 bytes still queued after 1005 ms were dropped"},
        {close([&](CloseOutcome& o) { o.queueUnreadable = io, o.dropped = true; }),
         CloseError::QueueUnknown,
         "/dev/ttyS0: the output queue could not be read (Input/output error), unsent output "
         "was dropped"},
        {close([&](CloseOutcome& o) {
             o.undrained = 5, o.waitedMs = 1005, o.dropFailed = io, o.closeFailed = busy;
         }),
         CloseError::DropFailed,
         "/dev/ttyS0: 5 bytes still queued after 1005 ms; dropping unsent output failed "
         "(Input/output error); close: Device or resource busy"},
        {close([&](CloseOutcome& o) { o.closeFailed = io; }), CloseError::CloseFailed,
         "/dev/ttyS0: close: Input/output error"},
    };
    for (const auto& c : closes) {
        EXPECT_EQ(c.outcome.Error(), c.error) << c.reason;
        EXPECT_EQ(CloseFailureReason(c.outcome), c.reason);
    }
}

}  // namespace
