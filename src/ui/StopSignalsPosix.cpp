#include "StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

#include "port/SerialPort.h"

namespace ravok::ui {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// Where the handler writes the signal's number; -1 while no object lives.
volatile sig_atomic_t wakeFd = -1;
struct sigaction previous[std::size(kSignals)];

void OnSignal(int signal) {
    const int saved = errno;
    port::RequestStop(signal);
    const auto number = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up: nothing is lost when this fails.
    if (wakeFd >= 0 && ::write(wakeFd, &number, 1) < 0) {
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // then the signals keep their way
    wakeFd = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Deliver(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &action, &previous[i]);
    }
}

StopSignals::~StopSignals() {
    if (pipe_[0] < 0) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &previous[i], nullptr);
    }
    wakeFd = -1;
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void StopSignals::Deliver() {
    unsigned char numbers[16];
    const ssize_t n = ::read(pipe_[0], numbers, sizeof numbers);
    // One call however many arrived: the first decides.
    if (n > 0 && onSignal_) onSignal_(numbers[0]);
}

}  // namespace ravok::ui
