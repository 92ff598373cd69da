#include "StopSignals.h"

namespace ravok::ui {

// Windows sends a window program no SIGINT or SIGTERM: it is asked to close
// through its window (WM_CLOSE, WM_ENDSESSION), which closes the ports on
// the way out like any other close. Nothing to catch here.
StopSignals::StopSignals(std::function<void(int signal)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {}

StopSignals::~StopSignals() = default;

void StopSignals::Deliver() {}

}  // namespace ravok::ui
