#include "OutputTestLog.h"

#include "MessagePresenter.h"
#include "portuse/PortTexts.h"

namespace ravok::ui {

void OutputTestLog::OpenFailed(outputtest::PortRole role, const port::PortHandle& handle,
                               const port::OpenFailureFacts& facts) {
    openFailed_(role, portuse::OpenFailureReason(handle, facts));
}

void OutputTestLog::Configured(const port::ConfigureOutcome& outcome,
                               const std::optional<portuse::DriverVerdict>& verdict) {
    boxes_.ShowMessage(QString::fromStdString(portuse::ConfiguredMessage(outcome)));
    // The box says that the value was refused; the log keeps why.
    if (!outcome.Accepted()) {
        log_(QStringLiteral("Configuration refused: %1.")
                 .arg(QString::fromStdString(portuse::RefusalReason(outcome))));
    }
    // The box shows the rate as read back; the log says what that, and the
    // framing read back, mean for the line.
    if (verdict) {
        for (const std::string& line : portuse::VerdictLines(*verdict, decimalSeparator_)) {
            log_(QString::fromStdString(line));
        }
    }
}

void OutputTestLog::Wrote(const port::WriteOutcome& outcome, std::size_t written,
                          std::size_t count) {
    if (outcome.Ok()) return;
    log_(QStringLiteral("Write failed: %1 of %2 bytes sent (%3).")
             .arg(written)
             .arg(count)
             .arg(QString::fromStdString(portuse::WriteFailureReason(outcome))));
}

// Closing drops what a dead or stopped line still holds; the log says so
// when the test pattern may not have gone out.
void OutputTestLog::Closed(const port::CloseOutcome& outcome) {
    if (outcome.Ok()) return;
    log_(QStringLiteral("Close failed: %1.")
             .arg(QString::fromStdString(portuse::CloseFailureReason(outcome))));
}

void OutputTestLog::Done() { log_(QStringLiteral("Simple Test done.")); }

}  // namespace ravok::ui
