#pragma once

// A server's name looked up within a deadline. The system's lookup
// (getaddrinfo) takes no deadline and may wait for a name service for many
// seconds, so for a name it runs on a thread of its own, which the caller
// stops waiting for at the deadline and leaves to finish alone. An address
// typed as numbers needs no name service and is taken at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PortDetail.h"
#include "RemoteSocket.h"

namespace ravok::port::detail {

// One address of the server: the socket family and the system's address
// structure as bytes.
struct LookedUp {
    int family = 0;
    std::vector<std::uint8_t> bytes;
};

struct LookupOutcome {
    std::vector<LookedUp> addresses;
    ConnectOutcome::Failure failure = ConnectOutcome::Failure::None;
    SystemError system;
};

// The platform's lookup of `address`, blocking: `numeric` when the host is
// an address, which is then not looked up in any name service.
LookupOutcome ResolveNow(const RemoteAddress& address, bool numeric);

// `address` looked up by the deadline.
inline LookupOutcome LookUp(const RemoteAddress& address, Clock::time_point deadline) {
    const bool numeric =
        address.ipv6 || address.host.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric) return ResolveNow(address, true);
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        LookupOutcome outcome;
    };
    const auto shared = std::make_shared<Shared>();
    std::thread([shared, address] {
        LookupOutcome outcome = ResolveNow(address, false);
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->outcome = std::move(outcome);
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_until(lock, deadline, [&] { return shared->finished; })) {
        LookupOutcome late;
        late.failure = ConnectOutcome::Failure::TimedOut;
        late.system = {-1, "the name was not looked up in time"};
        return late;
    }
    return std::move(shared->outcome);
}

}  // namespace ravok::port::detail
