#pragma once

// Port B's side of a line check (port A's, through a loopback plug): takes
// what arrives, times it for the rate meter, feeds the verifier, and tells
// the sender how far the check has come. It keeps the times the check's
// endings are decided on: when data last arrived, when the check last
// advanced, and the longest gap between arrivals.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "RateMeter.h"
#include "Sender.h"
#include "Verifier.h"
#include "port/SerialPort.h"

namespace ravok::linecheck {

class Receiver {
  public:
    using Clock = std::chrono::steady_clock;

    // Times count from `start`, when sending begins.
    Receiver(port::PortHandle& port, Verifier& verifier, RateMeter& meter, Sender& sender,
             Clock::time_point start);
    // With the sender elsewhere: nothing bounds what can have been sent, and
    // nobody here is told how far the check has come.
    Receiver(port::PortHandle& port, Verifier& verifier, RateMeter& meter, Clock::time_point start);

    // Reads and drops input left over from before the check (a glitch while
    // the ports were set up), for at most `most`.
    static void DropStaleInput(port::PortHandle& port, Clock::duration most);

    // Waits up to `waitMs` for data and takes what has arrived; the
    // outcome's count says how much, its error why the read ended.
    port::ReadOutcome Take(unsigned waitMs);

    Clock::time_point LastData() const { return lastData_; }
    // When the verifier last decided a character: a line that only brings
    // what cannot be placed does not advance the check.
    Clock::time_point LastAdvance() const { return lastAdvance_; }
    // Without data, from the start on, in milliseconds.
    double LongestGapMs() const { return longestGapMs_; }
    // The silence the check ended on, from the last data to `end`, is a gap
    // too.
    void EndedQuiet(Clock::time_point end);
    // Of the reads with data while port A was sending, the share after which
    // everything written before the read began had arrived: a line that
    // paces holds some of it back; one that does not (a pseudo-terminal fed
    // as fast as it goes) has often delivered it all. Nothing with too few
    // such reads.
    std::optional<double> CaughtUpShare() const {
        if (sendingReads_ < 8) return std::nullopt;  // too few to tell
        return static_cast<double>(caughtUp_) / static_cast<double>(sendingReads_);
    }

  private:
    port::PortHandle& port_;
    Verifier& verifier_;
    RateMeter& meter_;
    Sender* sender_;
    std::vector<std::uint8_t> buffer_;
    Clock::time_point lastData_;
    Clock::time_point lastAdvance_;
    std::uint64_t decided_ = 0;
    std::uint64_t sendingReads_ = 0;
    std::uint64_t caughtUp_ = 0;
    double longestGapMs_ = 0;
};

}  // namespace ravok::linecheck
