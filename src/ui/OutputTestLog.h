#pragma once

#include <QString>
#include <functional>
#include <string>

#include "outputtest/OutputTest.h"

namespace ravok::ui {

class MessagePresenter;

// The window's rendering of an output test: each answer of the driver in a
// message box, and in the result log whatever else went wrong.
class OutputTestLog : public outputtest::Reporter {
  public:
    // `log` appends a line to the result log; `openFailed` reports a port
    // that did not open, with the reason in words.
    OutputTestLog(MessagePresenter& boxes, char decimalSeparator,
                  std::function<void(const QString&)> log,
                  std::function<void(outputtest::PortRole, const std::string&)> openFailed)
        : boxes_(boxes),
          decimalSeparator_(decimalSeparator),
          log_(std::move(log)),
          openFailed_(std::move(openFailed)) {}

    void OpenFailed(outputtest::PortRole role, const port::PortHandle& handle,
                    const port::OpenFailureFacts& facts) override;
    void Configured(const port::ConfigureOutcome& outcome,
                    const std::optional<portuse::DriverVerdict>& verdict) override;
    void Wrote(const port::WriteOutcome& outcome, std::size_t written, std::size_t count) override;
    void Closed(const port::CloseOutcome& outcome) override;
    void Done() override;

  private:
    MessagePresenter& boxes_;
    char decimalSeparator_;
    std::function<void(const QString&)> log_;
    std::function<void(outputtest::PortRole, const std::string&)> openFailed_;
};

}  // namespace ravok::ui
