// A connection to an RFC 2217 server with Linux's sockets: non-blocking
// from the start, every wait a poll() with a bound, no SIGPIPE for a
// server that is gone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "PortDetailLinux.h"
#include "RemoteLookup.h"
#include "RemoteSocket.h"

namespace ravok::port::detail {

namespace {

class LinuxSocket final : public RemoteSocket {
  public:
    explicit LinuxSocket(int fd) : fd_(fd) {}
    ~LinuxSocket() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Io Send(const std::uint8_t* data, std::size_t size) override {
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return {static_cast<std::size_t>(n), Io::End::Done, {}};
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return {0, Io::End::WouldBlock, {}};
        }
        return {0, Io::End::Failed, ErrnoError(errno)};
    }

    Io Receive(std::uint8_t* buffer, std::size_t capacity) override {
        const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return {static_cast<std::size_t>(n), Io::End::Done, {}};
        if (n == 0) return {0, Io::End::Closed, {}};
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return {0, Io::End::WouldBlock, {}};
        }
        return {0, Io::End::Failed, ErrnoError(errno)};
    }

    Ready Wait(bool forRead, bool forWrite, int ms) override {
        // With no event asked for, poll() still reports errors and hang-ups:
        // those are for the next receive, which is not wanted now.
        if (!forRead && !forWrite) {
            ::poll(nullptr, 0, ms);
            return {};
        }
        pollfd waitFor{fd_, static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0)),
                       0};
        const int ready = ::poll(&waitFor, 1, ms);
        if (ready < 0) {
            // Interrupted: the caller's deadline bounds the retries.
            if (errno == EINTR || errno == EAGAIN) return {};
            return {false, false, ErrnoError(errno)};
        }
        Ready answer;
        // An error or a hang-up is for the next receive to tell.
        answer.readable = (waitFor.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && forRead;
        answer.writable = (waitFor.revents & (POLLOUT | POLLERR)) != 0;
        return answer;
    }

    std::optional<std::size_t> Unsent() override {
        // For a TCP socket: bytes sent but not yet acknowledged, and not
        // yet sent.
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return std::nullopt;
        return static_cast<std::size_t>(queued < 0 ? 0 : queued);
    }

    SystemError Close(int lingerMs) override {
        ::shutdown(fd_, SHUT_WR);
        // Closing with unread data would reset the connection, and a reset
        // drops what is still on its way to the server: take what comes
        // until the server closes too, or the linger is over.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
        std::uint8_t scratch[4096];
        for (;;) {
            const Io taken = Receive(scratch, sizeof scratch);
            if (taken.end == Io::End::Closed || taken.end == Io::End::Failed) break;
            if (taken.end == Io::End::Done) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd waitFor{fd_, POLLIN, 0};
            if (::poll(&waitFor, 1, static_cast<int>(left.count())) == 0) break;
        }
        const int fd = fd_;
        fd_ = -1;
        // Never retried: the descriptor is gone even when close fails.
        if (::close(fd) != 0) return ErrnoError(errno);
        return {};
    }

  private:
    int fd_ = -1;
};

ConnectOutcome::Failure FailureFor(int error) {
    switch (error) {
        case ECONNREFUSED:
            return ConnectOutcome::Failure::Refused;
        case ETIMEDOUT:
            return ConnectOutcome::Failure::TimedOut;
        default:
            return ConnectOutcome::Failure::Other;
    }
}

// One attempt at one address, within `ms`: the descriptor, or -1 with the
// outcome's failure set.
int ConnectOne(const LookedUp& address, int ms, ConnectOutcome& outcome) {
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        outcome.failure = ConnectOutcome::Failure::Other;
        outcome.system = ErrnoError(errno);
        return -1;
    }
    const auto fail = [&](ConnectOutcome::Failure failure, SystemError system) {
        ::close(fd);
        outcome.failure = failure;
        outcome.system = std::move(system);
        return -1;
    };
    const auto* where = reinterpret_cast<const sockaddr*>(address.bytes.data());
    if (::connect(fd, where, static_cast<socklen_t>(address.bytes.size())) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            const int error = errno;
            return fail(FailureFor(error), ErrnoError(error));
        }
        pollfd waitFor{fd, POLLOUT, 0};
        const int ready = ::poll(&waitFor, 1, ms);
        if (ready == 0) {
            return fail(ConnectOutcome::Failure::TimedOut,
                        {ETIMEDOUT, "no connection within " + std::to_string(ms) + " ms"});
        }
        if (ready < 0) {
            const int error = errno;
            return fail(ConnectOutcome::Failure::Other, ErrnoError(error));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) return fail(FailureFor(error), ErrnoError(error));
    }
    // Commands and their answers are a few bytes each: no waiting to fill
    // a segment.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

LookupOutcome ResolveNow(const RemoteAddress& address, bool numeric) {
    LookupOutcome outcome;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const int error =
        ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    if (error != 0) {
        const bool unknown = error == EAI_NONAME || error == EAI_NODATA || error == EAI_FAIL ||
                             error == EAI_ADDRFAMILY;
        outcome.failure =
            unknown ? ConnectOutcome::Failure::NoSuchHost : ConnectOutcome::Failure::Other;
        outcome.system = {error == EAI_SYSTEM ? errno : -1,
                          error == EAI_SYSTEM ? ErrorText(errno) : ::gai_strerror(error)};
        return outcome;
    }
    for (const addrinfo* one = found; one != nullptr; one = one->ai_next) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(one->ai_addr);
        outcome.addresses.push_back({one->ai_family, {bytes, bytes + one->ai_addrlen}});
    }
    ::freeaddrinfo(found);
    return outcome;
}

ConnectOutcome Connect(const RemoteAddress& address, unsigned timeoutMs) {
    const auto deadline = DeadlineAfter(timeoutMs);
    ConnectOutcome outcome;
    const LookupOutcome lookup = LookUp(address, deadline);
    if (lookup.failure != ConnectOutcome::Failure::None) {
        outcome.failure = lookup.failure;
        outcome.system = lookup.system;
        return outcome;
    }
    for (const LookedUp& one : lookup.addresses) {
        const int ms = NextSliceMs(deadline, static_cast<int>(timeoutMs));
        if (ms == 0) {
            outcome.failure = ConnectOutcome::Failure::TimedOut;
            outcome.system = {ETIMEDOUT,
                              "no connection within " + std::to_string(timeoutMs) + " ms"};
            break;
        }
        const int fd = ConnectOne(one, ms, outcome);
        if (fd >= 0) {
            outcome.failure = ConnectOutcome::Failure::None;
            outcome.system = {};
            outcome.socket = std::make_unique<LinuxSocket>(fd);
            return outcome;
        }
    }
    return outcome;
}

}  // namespace ravok::port::detail
