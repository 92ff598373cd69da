#include "Receiver.h"

#include <algorithm>

namespace ravok::linecheck {

namespace {

constexpr std::size_t kReadBuffer = 65536;

double MillisecondsOf(Receiver::Clock::duration d) {
    return std::chrono::duration<double>(d).count() * 1000;
}

}  // namespace

Receiver::Receiver(port::PortHandle& port, Verifier& verifier, RateMeter& meter, Sender& sender,
                   Clock::time_point start)
    : port_(port),
      verifier_(verifier),
      meter_(meter),
      sender_(&sender),
      buffer_(kReadBuffer),
      lastData_(start),
      lastAdvance_(start) {}

Receiver::Receiver(port::PortHandle& port, Verifier& verifier, RateMeter& meter,
                   Clock::time_point start)
    : port_(port),
      verifier_(verifier),
      meter_(meter),
      sender_(nullptr),
      buffer_(kReadBuffer),
      lastData_(start),
      lastAdvance_(start) {}

void Receiver::DropStaleInput(port::PortHandle& port, Clock::duration most) {
    std::vector<std::uint8_t> buffer(kReadBuffer);
    const Clock::time_point until = Clock::now() + most;
    while (Clock::now() < until) {
        const port::ReadOutcome stale = port::ReadSome(port, buffer.data(), buffer.size(), 10);
        if (stale.count == 0) break;
    }
}

port::ReadOutcome Receiver::Take(unsigned waitMs) {
    // Written in full before this read began: on a line that paces, some of
    // it is still on its way when the read returns.
    const bool sending = sender_ && !sender_->Done();
    const std::uint64_t writtenBefore = sender_ ? sender_->Sent() : 0;
    const port::ReadOutcome read = port::ReadSome(port_, buffer_.data(), buffer_.size(), waitMs);
    // Each read takes everything there is and is timed when it returns: the
    // rate meter's arrival times stay exact however long the reads wait.
    const Clock::time_point now = Clock::now();
    if (read.count == 0) {
        // Nothing had come by now: the rate meter times the next data from here.
        if (read.error == port::ReadError::None) meter_.Arrived(0, now);
        return read;
    }
    longestGapMs_ = std::max(longestGapMs_, MillisecondsOf(now - lastData_));
    lastData_ = now;
    meter_.Arrived(read.count, now);
    // Read after the data: everything that arrived was offered by then.
    if (sender_) verifier_.SetBound(sender_->Offered());
    verifier_.Feed(buffer_.data(), read.count);
    if (verifier_.Decided() != decided_) {
        decided_ = verifier_.Decided();
        lastAdvance_ = now;
    }
    if (sending && writtenBefore > 0) {
        ++sendingReads_;
        if (verifier_.Position() >= writtenBefore) ++caughtUp_;
    }
    if (sender_) sender_->Placed(verifier_.Position());
    return read;
}

void Receiver::EndedQuiet(Clock::time_point end) {
    longestGapMs_ = std::max(longestGapMs_, MillisecondsOf(end - lastData_));
}

}  // namespace ravok::linecheck
