#pragma once

// SIGINT and SIGTERM end the window cleanly instead of at once. A test runs
// on the window's own thread and blocks while it writes, so the signal does
// two things: it asks the serial layer to stop (a write or a close under
// way ends at once, and the test gives its ports back), and it wakes the
// event loop through a pipe, which calls `onSignal` at the next safe point.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace ravok::ui {

class StopSignals : public QObject {
  public:
    // Catches the signals for the object's lifetime; one object at a time.
    explicit StopSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    void Deliver();

    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace ravok::ui
