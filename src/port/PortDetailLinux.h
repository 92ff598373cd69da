#pragma once

// Helpers shared by the Linux backend files.

#include <cerrno>
#include <string>
#include <system_error>

#include "PortDetail.h"
#include "SerialPort.h"

namespace ravok::port {

namespace detail {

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
