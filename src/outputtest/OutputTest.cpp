#include "OutputTest.h"

#include "portuse/TestFraming.h"

namespace ravok::outputtest {

using portuse::kTestPattern;

OutputTestResult RunOutputTest(const OutputTestPlan& plan, port::PortHandle& portA,
                               port::PortHandle& portB, const port::PortEnvironment& environment,
                               Reporter& reporter) {
    OutputTestResult result;
    portA = portuse::OpenTarget(plan.portA, environment);
    if (plan.portB) portB = portuse::OpenTarget(*plan.portB, environment);
    const bool failedA = !portA.IsValid();
    const bool failedB = plan.portB && !portB.IsValid();
    if (failedA || failedB) {
        // Reported while the other port is still held, as the open found it.
        if (failedA)
            reporter.OpenFailed(PortRole::A, portA, port::ExamineOpenFailure(portA, environment));
        if (failedB)
            reporter.OpenFailed(PortRole::B, portB, port::ExamineOpenFailure(portB, environment));
        port::ClosePort(portA);
        port::ClosePort(portB);
        return result;
    }
    result.opened = true;

    result.allAccepted = true;
    result.allAsAsked = true;
    // What the hardware makes of a rate stays the same for the test.
    const port::RateFacts facts = port::ReadRateFacts(portA, environment);
    for (const std::uint32_t value : plan.values) {
        const port::ConfigureOutcome configured = portuse::ConfigurePort(portA, value);
        const std::optional<portuse::DriverVerdict> verdict =
            portuse::JudgeConfiguration(configured, facts);
        result.allAccepted = result.allAccepted && configured.Accepted();
        result.allAsAsked = result.allAsAsked && (!verdict || verdict->AsAsked());
        reporter.Configured(configured, verdict);
    }

    // A refused value does not stop the test: the pattern still goes out at
    // whatever rate the port has.
    const port::WriteOutcome wrote =
        port::WriteAll(portA, kTestPattern.data(), kTestPattern.size(), result.written);
    result.wroteAll = wrote.Ok() && result.written == kTestPattern.size();
    reporter.Wrote(wrote, result.written, kTestPattern.size());

    const port::CloseOutcome closed = port::ClosePort(portA);
    result.closedCleanly = closed.Ok();
    reporter.Closed(closed);
    port::ClosePort(portB);
    reporter.Done();
    return result;
}

}  // namespace ravok::outputtest
