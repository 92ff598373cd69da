#pragma once

// Small helpers shared by the Linux backend files.

#include <algorithm>
#include <cerrno>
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

}  // namespace ravok::port::detail
