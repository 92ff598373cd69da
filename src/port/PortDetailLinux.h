#pragma once

// Helpers shared by the Linux backend files.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "SerialPort.h"

namespace ravok::port {

// An open tty: its descriptor, and what this program took on it, so that
// closing gives back exactly that.
struct PortHandle::Native {
    int fd = -1;
    bool locked = false;     // flock held
    bool exclusive = false;  // TIOCEXCL set by this program
};

namespace detail {

// The backend's way into a handle's private state.
struct HandleAccess {
    static PortHandle::Native* NativeOf(const PortHandle& handle) { return handle.native_.get(); }
    static void Adopt(PortHandle& handle, std::unique_ptr<PortHandle::Native> native) {
        handle.native_ = std::move(native);
    }
    static std::unique_ptr<PortHandle::Native> Release(PortHandle& handle) {
        return std::move(handle.native_);
    }
    static void SetTarget(PortHandle& handle, std::string requested, std::string device) {
        handle.requested_ = std::move(requested);
        handle.device_ = std::move(device);
    }
    static void SetFailure(PortHandle& handle, OpenError error, OpenStep step,
                           SystemError failure) {
        handle.error_ = error;
        handle.failedStep_ = step;
        handle.failure_ = std::move(failure);
    }
    static void ResetTimeouts(PortHandle& handle) { handle.timeouts_ = PortTimeouts{}; }
};

using Clock = std::chrono::steady_clock;

// The point `ms` milliseconds from now. A deadline past a year is cut to a
// year so that the clock arithmetic cannot overflow.
inline Clock::time_point DeadlineAfter(std::uint64_t ms) {
    constexpr std::uint64_t kYearMs = 365ull * 24 * 3600 * 1000;
    return Clock::now() + std::chrono::milliseconds(std::min(ms, kYearMs));
}

// How long to wait next: the time left until `deadline` in whole
// milliseconds (rounded up), at most `sliceMs`; 0 once it has passed.
inline int NextSliceMs(Clock::time_point deadline, int sliceMs) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, sliceMs));
}

// Makes `call` (a system call wrapped in a lambda: -1 and errno on failure)
// again while it fails with EINTR, at most kInterruptedAttempts times in all,
// and returns its last result with errno as that attempt left it. A signal
// now and then must not fail a test; one on every call must not hang it.
// Never for close(): on Linux the descriptor is gone even when close fails,
// and a second close could hit a descriptor opened since.
inline constexpr int kInterruptedAttempts = 3;

template <typename Call>
auto RetryInterrupted(Call&& call) {
    auto result = call();
    for (int attempt = 1; attempt < kInterruptedAttempts && result < 0 && errno == EINTR;
         ++attempt) {
        result = call();
    }
    return result;
}

// The system's text for an errno value, e.g. "Device or resource busy".
inline std::string ErrorText(int error) { return std::generic_category().message(error); }

inline SystemError ErrnoError(int error) { return {error, ErrorText(error)}; }

}  // namespace detail
}  // namespace ravok::port
