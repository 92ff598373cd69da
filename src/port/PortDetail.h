#pragma once

// Helpers shared by every backend: the way into a handle's private state,
// and deadlines counted in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SerialPort.h"

namespace ravok::port {

namespace detail {

// The backend's way into a handle's private state.
struct HandleAccess {
    static PortHandle::Native* NativeOf(const PortHandle& handle) { return handle.native_.get(); }
    // Templates, so that only a file that knows what a Native is
    // (PortBackend.h) instantiates what may destroy one.
    template <typename NativePtr>
    static void Adopt(PortHandle& handle, NativePtr native) {
        handle.native_ = std::move(native);
    }
    template <typename Handle = PortHandle>
    static auto Release(Handle& handle) {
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
};

// Opens `path` into `handle`, which already names what was asked for: the
// one step of opening that each backend does its own way. A port that
// `environment` lists as the system console is refused.
void OpenInto(PortHandle& handle, const std::string& path, const PortEnvironment& environment);

// Sorts the ports found by number and makes the first two that are not the
// system console ports A and B.
void RankPorts(Discovery& discovery);

// Plain decimal digits without a leading zero (a lone "0" is fine), at most
// `maxDigits` of them; none for anything else.
inline std::optional<unsigned> PlainDecimal(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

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
