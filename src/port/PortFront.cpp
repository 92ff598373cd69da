// The operations on an open port, the same on every platform: which
// arguments are refused before the system is asked, what each outcome says,
// how a stop request ends a wait, how long a write or a close may take, and
// what a close drops. The backend behind a handle (PortBackend.h) only makes
// the system's calls.

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "PortBackend.h"
#include "PortDetail.h"
#include "SerialPort.h"

namespace ravok::port {

namespace {

using detail::HandleAccess;
using Native = PortHandle::Native;

// The longest single wait for room in the output. A tty can free buffer
// space without waking a wait (the UART drains its FIFO quietly), so the
// write is tried again at least this often.
constexpr int kWriteSliceMs = 10;

// The pause before a write that a signal interrupted is made again: a
// signal on every attempt must not keep a core busy until the deadline.
constexpr int kInterruptedPauseMs = 1;

// The longest single wait for data: how late a stop request may be noticed.
constexpr int kReadSliceMs = 50;

// How often a close looks whether the output has drained.
constexpr int kDrainPollMs = 10;

bool Passed(detail::Clock::time_point deadline) { return detail::NextSliceMs(deadline, 1) == 0; }

}  // namespace

PortHandle::PortHandle() = default;

PortHandle::~PortHandle() {
    if (IsValid()) {
        ClosePort(*this);
    }
}

PortHandle::PortHandle(PortHandle&& other) noexcept
    : native_(std::move(other.native_)),
      requested_(std::move(other.requested_)),
      device_(std::move(other.device_)),
      error_(std::exchange(other.error_, OpenError::None)),
      failedStep_(std::exchange(other.failedStep_, OpenStep::None)),
      failure_(std::move(other.failure_)),
      timeouts_(other.timeouts_) {}

PortHandle& PortHandle::operator=(PortHandle&& other) noexcept {
    if (this != &other) {
        if (IsValid()) {
            ClosePort(*this);
        }
        native_ = std::move(other.native_);
        requested_ = std::move(other.requested_);
        device_ = std::move(other.device_);
        error_ = std::exchange(other.error_, OpenError::None);
        failedStep_ = std::exchange(other.failedStep_, OpenStep::None);
        failure_ = std::move(other.failure_);
        timeouts_ = other.timeouts_;
    }
    return *this;
}

ConfigureOutcome ConfigureLine(PortHandle& handle, const LineSetup& setup) {
    ConfigureOutcome outcome;
    outcome.device = handle.Device();
    outcome.requested = setup.value;
    outcome.framingAsked = setup.framing;
    Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        outcome.error = ConfigureError::NotOpen;
        return outcome;
    }
    if (setup.value == 0) {
        // 0 is no rate: a tty takes it as B0, which drops DTR and hangs up
        // the line, and some Windows drivers (Wine's among them) do the same.
        outcome.error = ConfigureError::ZeroRate;
        return outcome;
    }
    Native::SettingsAnswer answer = native->ApplySettings(setup);
    outcome.error = answer.error;
    outcome.system = std::move(answer.system);
    if (!outcome.Accepted()) {
        return outcome;
    }
    outcome.readBack = answer.readBack;
    outcome.readBackInput = answer.readBackInput;
    outcome.framingSet = answer.framingSet;
    outcome.ratesArePlain = answer.ratesArePlain;
    outcome.flowSet = answer.flowSet;
    return outcome;
}

WriteOutcome WriteAll(PortHandle& handle, const std::uint8_t* buffer, std::size_t count,
                      std::size_t& written) {
    written = 0;
    WriteOutcome outcome;
    outcome.device = handle.Device();
    outcome.deadlineMs = WriteDeadlineMs(handle.Timeouts(), count);
    std::optional<detail::Clock::time_point> noRoomSince;
    const auto roomAgain = [&] {
        if (!noRoomSince) return;
        outcome.noRoomMs +=
            std::chrono::duration<double, std::milli>(detail::Clock::now() - *noRoomSince).count();
        noRoomSince.reset();
    };
    const auto stop = [&](WriteError why, SystemError system) {
        roomAgain();
        outcome.error = why;
        outcome.system = std::move(system);
        return outcome;
    };
    Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        return stop(WriteError::NotOpen, {});
    }
    if (count > 0 && buffer == nullptr) {
        return stop(WriteError::NoBuffer, {});
    }

    const auto deadline = detail::DeadlineAfter(outcome.deadlineMs);
    // The last interruption or passing failure while waiting, named if the
    // deadline passes: a line that merely had no room times out without one.
    SystemError passing;
    while (written < count) {
        if (StopRequested() != 0) {
            return stop(WriteError::Stopped, {});
        }
        Native::WriteStep step = native->WriteSome(buffer + written, count - written);
        written += step.done;
        native->written += step.done;
        if (step.done > 0) roomAgain();
        if (step.end == Native::WriteEnd::NoRoom && !noRoomSince) {
            noRoomSince = detail::Clock::now();
        }
        switch (step.end) {
            case Native::WriteEnd::Taken:
                continue;
            case Native::WriteEnd::Failed:
                return stop(WriteError::Failed, std::move(step.system));
            case Native::WriteEnd::TimedOut:
                // The attempt waited itself: nothing taken in all that time,
                // or the deadline gone, ends the write; what remains of the
                // deadline is the rest's.
                if (step.done == 0 || Passed(deadline)) {
                    return stop(WriteError::TimedOut, std::move(passing));
                }
                continue;
            case Native::WriteEnd::NoRoom:
            case Native::WriteEnd::Interrupted:
                break;
        }
        const int sliceMs = detail::NextSliceMs(deadline, kWriteSliceMs);
        if (sliceMs == 0) {
            return stop(WriteError::TimedOut, std::move(passing));
        }
        if (step.end == Native::WriteEnd::Interrupted) {
            // Interrupted, not full: try again after a breath.
            passing = std::move(step.system);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min(sliceMs, kInterruptedPauseMs)));
            continue;
        }
        Native::RoomWait wait = native->WaitForRoom(sliceMs);
        if (wait.failed.Failed()) {
            return stop(WriteError::Failed, std::move(wait.failed));
        }
        if (wait.passing.Failed()) {
            passing = std::move(wait.passing);
        }
        // Whatever the wait saw (room, a slice gone, an error on the line),
        // the next attempt says what the line can take or what went wrong.
    }
    return outcome;
}

ReadOutcome ReadSome(PortHandle& handle, std::uint8_t* buffer, std::size_t capacity,
                     unsigned waitMs) {
    ReadOutcome outcome;
    Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        outcome.error = ReadError::NotOpen;
        return outcome;
    }
    if (capacity == 0 || buffer == nullptr) {
        return outcome;
    }
    const auto deadline = detail::DeadlineAfter(waitMs);
    for (;;) {
        if (StopRequested() != 0) {
            outcome.error = ReadError::Stopped;
            return outcome;
        }
        Native::ReadStep step =
            native->WaitAndRead(buffer, capacity, detail::NextSliceMs(deadline, kReadSliceMs));
        if (step.count > 0) {
            // Data first: an error that came with it meets the next read.
            outcome.count = step.count;
            return outcome;
        }
        if (step.error != ReadError::None) {
            outcome.error = step.error;
            outcome.system = std::move(step.system);
            return outcome;
        }
        if (Passed(deadline)) {
            return outcome;  // nothing in time
        }
    }
}

std::optional<ReceiveCounters> ReadReceiveCounters(PortHandle& handle) {
    Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        return std::nullopt;
    }
    return native->ReceiveCounts();
}

std::optional<std::size_t> QueuedOutput(PortHandle& handle) {
    Native* native = HandleAccess::NativeOf(handle);
    if (!native) return std::nullopt;
    const Native::QueueState queue = native->QueuedOutput();
    if (queue.kind != Native::QueueState::Kind::Counted) return std::nullopt;
    return queue.bytes;
}

LoopbackOutcome SetInternalLoopback(PortHandle& handle) {
    LoopbackOutcome outcome;
    outcome.device = handle.Device();
    Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        outcome.error = LoopbackError::NotOpen;
        return outcome;
    }
    Native::LoopbackAnswer answer = native->SetLoopback();
    outcome.error = answer.error;
    outcome.system = std::move(answer.system);
    return outcome;
}

Rs485Outcome SetRs485(PortHandle& handle, const Rs485Request& request) {
    Rs485Outcome outcome;
    outcome.device = handle.Device();
    Native* native = HandleAccess::NativeOf(handle);
    if (!native) {
        outcome.error = Rs485Error::NotOpen;
        return outcome;
    }
    Native::Rs485Answer answer = native->SetRs485(request);
    outcome.error = answer.error;
    outcome.system = std::move(answer.system);
    outcome.before = answer.before;
    outcome.set = answer.set;
    return outcome;
}

CloseOutcome ClosePort(PortHandle& handle) {
    CloseOutcome outcome;
    outcome.device = handle.Device();
    const std::unique_ptr<Native> native = HandleAccess::Release(handle);
    if (!native) {
        return outcome;
    }
    using Kind = Native::QueueState::Kind;

    // Wait for the output to drain only as long as writing what may still be
    // ours takes, then drop the rest: a line that cannot drain (flow control
    // held, a cable pulled) must not hold the close. The driver's count
    // bounds what is ours from above, never from below: cdc_acm counts whole
    // USB buffers (10240 after 10 bytes), and echoes of what arrived are
    // queued too. A queue that did drain is left alone: dropping it would
    // clip the last characters still in the UART's FIFO (and, on a
    // pseudo-terminal, data the other side has not read yet).
    Native::QueueState queue = native->QueuedOutput();
    const auto ours = [&] { return std::min(native->written, queue.bytes); };
    if (queue.kind == Kind::Counted && ours() > 0) {
        outcome.waitedMs = WriteDeadlineMs(handle.Timeouts(), ours());
        const auto deadline = detail::DeadlineAfter(outcome.waitedMs);
        while (queue.kind == Kind::Counted && queue.bytes > 0) {
            if (StopRequested() != 0) {
                outcome.stopped = true;  // what is left is dropped at once
                break;
            }
            const int sliceMs = detail::NextSliceMs(deadline, kDrainPollMs);
            if (sliceMs == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
            queue = native->QueuedOutput();
        }
    }
    if (queue.kind == Kind::Counted) {
        outcome.unsent = ours();
    } else if (queue.kind == Kind::Unreadable) {
        // Nothing tells what went out: all that was written may not have.
        outcome.queueUnreadable = queue.system;
        outcome.unsent = native->written;
    }
    const bool drained =
        queue.kind == Kind::NoQueue || (queue.kind == Kind::Counted && queue.bytes == 0);
    if (!drained) {
        if (SystemError dropFailed = native->Drop(); dropFailed.Failed()) {
            outcome.dropFailed = std::move(dropFailed);
        } else {
            outcome.dropped = true;
        }
    }
    // After the output: the last characters go out as they were sent, on
    // the loopback or with the RS-485 direction control they were sent with.
    outcome.restoreFailed = native->Restore();
    outcome.closeFailed = native->Close(!drained);
    return outcome;
}

}  // namespace ravok::port
