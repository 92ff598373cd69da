#pragma once

// The window's line check: a group of controls (the button that starts a
// check from port A to port B, its duration or until stopped, the framing,
// the flow control, the UART's internal loopback, whether to send the
// picked row's code word instead of its rate, a Stop button and a status
// line) and the worker thread that runs the check.
//
// The worker never touches a widget. It reports to the window through the
// test messages (WM_TEST_ERROR for each error line, WM_TEST_PROGRESS with
// the whole megabytes received since the last error) and to this panel
// through events of its own (the progress line, the result). Stopping,
// from the Stop button, the window's abort request or closing the window,
// sets a flag that the check sees within a few tens of milliseconds; the
// check then closes both ports before the worker ends.

#include <QGroupBox>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "linecheck/LineCheck.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QThread;

namespace ravok::ui {

// What one check is asked to do.
struct LineCheckRequest {
    linecheck::LineCheckPorts ports;
    port::PortEnvironment environment;
    linecheck::LineCheckSettings settings;
    char decimalSeparator = '.';  // for the progress line
};

// What the window says of a check it starts: the log line and the plot's
// title. `portB` is empty for the internal loopback.
struct LineCheckTexts {
    QString logLine;
    QString plotTitle;
};
LineCheckTexts DescribeLineCheck(const linecheck::LineCheckSettings& settings, const QString& portA,
                                 const QString& portB);

class LineCheckPanel : public QGroupBox {
    Q_OBJECT
  public:
    // `window` receives the test messages.
    LineCheckPanel(QObject* window, QWidget* parent);
    // Stops a running check and waits for its worker.
    ~LineCheckPanel() override;

    // Lines a check posts to the window at most: well past the window's
    // error limit, whose abort stops the check, so that a line that garbles
    // everything cannot flood the event queue before the abort arrives.
    static constexpr int kMaxErrorLines = 2048;

    bool Running() const { return thread_ != nullptr; }
    // Starts a check on a worker thread; false when one is running.
    bool Start(LineCheckRequest request);
    // Asks the running check to stop; it ends and reports soon after.
    void RequestStop();
    // Stops the running check and waits until its worker has closed the
    // ports and ended, at most `waitMs`; true when nothing runs any more.
    bool StopAndWait(int waitMs);

    // The settings on the controls. Zero seconds runs until stopped.
    port::Framing Framing() const;
    double Seconds() const;
    bool SendsCodeWord() const;
    port::FlowControl Flow() const;
    bool InternalLoopback() const;
    // Puts a setting on its control; false (and nothing changed) for a
    // framing or flow control the lists do not offer.
    bool SetFraming(const port::Framing& framing);
    bool SetFlow(port::FlowControl flow);

    // The framings the list offers, the check's default first.
    static const std::vector<port::Framing>& Framings();
    // What the log and the status line call a flow control.
    static QString FlowText(port::FlowControl flow);

    QPushButton* CheckButton() const { return check_; }
    QPushButton* StopButton() const { return stop_; }
    QSpinBox* SecondsBox() const { return seconds_; }
    QComboBox* FramingBox() const { return framing_; }
    QComboBox* FlowBox() const { return flow_; }
    QCheckBox* LoopbackBox() const { return loopback_; }
    QCheckBox* CodeWordBox() const { return codeWord_; }
    QLabel* Status() const { return status_; }

  signals:
    // The Check button was pressed: the window supplies what to check.
    void checkRequested();
    // A progress report of the running check, about four times a second.
    void progressed(const ravok::linecheck::LineCheckProgress& progress);
    // The check has ended and its worker is gone; the ports are closed.
    void finished(const ravok::linecheck::LineCheckResult& result);

  protected:
    void customEvent(QEvent* event) override;

  private:
    void Ended();
    void SetStatus(const QString& text);

    QObject* window_;
    QPushButton* check_;
    QSpinBox* seconds_;
    QComboBox* framing_;
    QComboBox* flow_;
    QCheckBox* loopback_;
    QCheckBox* codeWord_;
    QPushButton* stop_;
    QLabel* status_;

    QThread* thread_ = nullptr;
    std::shared_ptr<std::atomic<bool>> stopFlag_;
    std::shared_ptr<linecheck::LineCheckResult> result_;
};

}  // namespace ravok::ui
