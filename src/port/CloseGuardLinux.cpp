#include "CloseGuardLinux.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ravok::port {

namespace {

void DoNothing(int) {}

// A real-time signal set aside for the cutter, its handler one that does
// nothing; 0 when every one has a handler of the program's own. Chosen from
// the top, away from the low ones libraries tend to take; SA_RESTART, so that
// a signal that comes at another moment restarts what it interrupts (the
// kernel's wait inside close() ends whatever the flag says).
int CutterSignal() {
    static int chosen = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = DoNothing;
            sigemptyset(&ours.sa_mask);
            ours.sa_flags = SA_RESTART;
            if (::sigaction(signal, &ours, nullptr) == 0) {
                chosen = signal;
                return;
            }
        }
    });
    return chosen;
}

timespec Span(std::chrono::milliseconds ms) {
    const auto count = ms.count() < 0 ? 0 : ms.count();
    return {static_cast<time_t>(count / 1000), static_cast<long>(count % 1000) * 1'000'000};
}

}  // namespace

ClosingWaitCutter::ClosingWaitCutter(std::chrono::milliseconds first,
                                     std::chrono::milliseconds every) {
    signal_ = CutterSignal();
    if (signal_ == 0) return;
    // The signal must reach this thread, the one about to close: glibc's
    // sigevent has no name for the thread's id field, hence _sigev_un._tid.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal_;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_);
    sigset_t before;
    if (::pthread_sigmask(SIG_UNBLOCK, &only, &before) == 0) {
        unblocked_ = sigismember(&before, signal_) == 1;
    }
    itimerspec when{};
    when.it_value = Span(first);
    when.it_interval = Span(every);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    if (::timer_settime(timer_, 0, &when, nullptr) != 0) {
        ::timer_delete(timer_);
        return;
    }
    armed_ = true;
}

ClosingWaitCutter::~ClosingWaitCutter() {
    const int saved = errno;
    if (armed_) ::timer_delete(timer_);
    if (unblocked_) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_);
        ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    }
    errno = saved;
}

}  // namespace ravok::port
