#pragma once

// Small helpers shared by the Linux backend files.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace ravok::port::detail {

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

// The system's text for an errno value, e.g. "Device or resource busy".
inline std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace ravok::port::detail
