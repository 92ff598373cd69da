#pragma once

// The output test, one sequence for the window and the command line: open
// port A (and port B, when the test needs both), configure port A with each
// value in turn, send the test pattern, close. Each step is reported to a
// Reporter as it happens; the caller decides how to show it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port/SerialPort.h"
#include "portuse/DriverVerdict.h"
#include "portuse/Target.h"

namespace ravok::outputtest {

enum class PortRole { A, B };

// Receives each step of a test as it happens.
class Reporter {
  public:
    virtual ~Reporter() = default;
    // A port failed to open: called for port A, then for port B, before the
    // one that did open is closed again, with what the system tells about
    // why. The test ends after these.
    virtual void OpenFailed(PortRole role, const port::PortHandle& handle,
                            const port::OpenFailureFacts& facts) = 0;
    // The driver of port A answered one configuration; `verdict` says what
    // it really set, when it accepted.
    virtual void Configured(const port::ConfigureOutcome& outcome,
                            const std::optional<portuse::DriverVerdict>& verdict) = 0;
    // The pattern was written to port A, or part of it.
    virtual void Wrote(const port::WriteOutcome& outcome, std::size_t written,
                       std::size_t count) = 0;
    // Port A was closed. Port B never sends, so its close has nothing to
    // report.
    virtual void Closed(const port::CloseOutcome& outcome) = 0;
    // Both ports are closed again; not called when an open failed.
    virtual void Done() {}
};

struct OutputTestPlan {
    portuse::Target portA;
    // Opened and closed again, but never configured or written: it must
    // open for the test to run.
    std::optional<portuse::Target> portB;
    // Configured on port A one after another; a refused value does not stop
    // the test.
    std::vector<std::uint32_t> values;
};

struct OutputTestResult {
    bool opened = false;       // every port of the plan opened
    bool allAccepted = false;  // the driver accepted every value
    // The driver set the framing asked for and a rate a receiver at the
    // rate asked for can read, with every value it accepted.
    bool allAsAsked = false;
    std::size_t written = 0;
    bool wroteAll = false;
    bool closedCleanly = false;  // port A's close dropped nothing and did not fail

    bool Passed() const { return opened && allAccepted && allAsAsked && wroteAll && closedCleanly; }
};

// Runs the test on `portA` and `portB`, which hold the open ports for the
// length of the test and are closed when it returns.
OutputTestResult RunOutputTest(const OutputTestPlan& plan, port::PortHandle& portA,
                               port::PortHandle& portB, const port::PortEnvironment& environment,
                               Reporter& reporter);

}  // namespace ravok::outputtest
