#pragma once

// Keeps the kernel's closing wait from holding the program. The last close
// of a tty waits until its output has gone, up to the port's closing_wait
// (30 s by default), and flushing does not shorten it on every driver:
// cdc_acm counts data already handed to the USB stack, which TCOFLUSH does
// not reach, so a device that does not read holds close() for the full
// 30 s. closing_wait itself is no way out: changing it needs CAP_SYS_ADMIN
// on the 8250, usb-serial and cdc_acm drivers, and it stays with the port
// for every later open, by any program. The wait is interruptible, though
// (tty_port_close_start waits in wait_event_interruptible_timeout), and a
// signal ends it: the port then shuts down, which kills the USB transfers
// still in flight. So the close runs with a timer that sends the closing
// thread a signal that does nothing, again and again until it returns.

#include <chrono>
#include <ctime>

namespace ravok::port {

class ClosingWaitCutter {
  public:
    // Starts sending the calling thread the signal after `first`, then every
    // `every`. Does nothing when no signal could be set aside for it (every
    // real-time signal has a handler of the program's own) or no timer could
    // be made: then the close waits as the kernel says.
    ClosingWaitCutter(std::chrono::milliseconds first, std::chrono::milliseconds every);
    // Stops the timer; a signal still on its way finds the handler, which
    // does nothing.
    ~ClosingWaitCutter();
    ClosingWaitCutter(const ClosingWaitCutter&) = delete;
    ClosingWaitCutter& operator=(const ClosingWaitCutter&) = delete;

    bool Armed() const { return armed_; }

  private:
    timer_t timer_{};
    bool armed_ = false;
    bool unblocked_ = false;  // the signal was blocked in this thread, and is let through meanwhile
    int signal_ = 0;
};

}  // namespace ravok::port
