#pragma once

// Helpers shared by every backend: the way into a handle's private state,
// and deadlines counted in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "SerialPort.h"

namespace ravok::port {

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

}  // namespace detail
}  // namespace ravok::port
