// A connection to an RFC 2217 server with Winsock: non-blocking from the
// start, every wait a select() with a bound.

// Winsock 2 before windows.h, which would bring the first Winsock.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PortDetailWin32.h"
#include "RemoteLookup.h"
#include "RemoteSocket.h"

namespace ravok::port::detail {

namespace {

// Winsock wants starting once per process; it stays up until the end.
bool StartWinsock(SystemError& failed) {
    // The result is kept with the flag: threads that arrive together wait in call_once, and a
    // failed start is reported on each later call, not tried again.
    static std::once_flag once;
    static int started = -1;
    std::call_once(once, [] {
        WSADATA data{};
        started = WSAStartup(MAKEWORD(2, 2), &data);
    });
    // WSAStartup returns its error itself; WSAGetLastError cannot be relied on before Winsock has
    // started.
    if (started != 0) failed = WinError(static_cast<DWORD>(started));
    return started == 0;
}

// Reads the thread's last Winsock error, so call it before any other Winsock call can replace that
// value.
SystemError SocketError() { return WinError(static_cast<DWORD>(WSAGetLastError())); }

// Codes that mean "not now" rather than failure. A non-blocking connect() under way reports
// WSAEWOULDBLOCK too, so ConnectOne asks here as well.
bool WouldBlock(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR;
}

// select() for one socket: readable, writable, or an error on it.
int Select(SOCKET socket, bool forRead, bool forWrite, int ms, bool& readable, bool& writable) {
    fd_set readSet;
    fd_set writeSet;
    fd_set errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    if (forRead) FD_SET(socket, &readSet);
    if (forWrite) FD_SET(socket, &writeSet);
    // Watched whatever the caller asked for: Winsock reports a failed non-blocking connect here
    // and not in the write set, so without it a refusal would look like a timeout.
    FD_SET(socket, &errorSet);
    // Split into seconds and microseconds: 2500 ms gives 2 s and 500000 us.
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    const int ready = ::select(0, &readSet, &writeSet, &errorSet, &wait);
    // An error counts as readable and writable, so that the caller goes on to the call that names
    // it. On a timeout or a failed select() both are false.
    readable = ready > 0 && (FD_ISSET(socket, &readSet) || FD_ISSET(socket, &errorSet));
    writable = ready > 0 && (FD_ISSET(socket, &writeSet) || FD_ISSET(socket, &errorSet));
    return ready;
}

// Owns the socket from construction until Close or the destructor. The socket must already be
// non-blocking, as ConnectOne leaves it: send() and recv() here get no flag that would keep them
// from waiting.
class WinSocket final : public RemoteSocket {
  public:
    explicit WinSocket(SOCKET socket) : socket_(socket) {}
    ~WinSocket() override {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }

    Io Send(const std::uint8_t* data, std::size_t size) override {
        // Winsock takes an int length, so one call offers at most 1 MiB: of 3 MiB, at least 2 MiB
        // are left for the caller, who must go by `count`.
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        const int n = ::send(socket_, reinterpret_cast<const char*>(data), chunk, 0);
        if (n >= 0) return {static_cast<std::size_t>(n), Io::End::Done, {}};
        if (WouldBlock(WSAGetLastError())) return {0, Io::End::WouldBlock, {}};
        return {0, Io::End::Failed, SocketError()};
    }

    Io Receive(std::uint8_t* buffer, std::size_t capacity) override {
        // Capped as in Send. `capacity` must be above 0, because a result of 0 is read as the
        // server's close.
        const int chunk = static_cast<int>(std::min<std::size_t>(capacity, 1 << 20));
        const int n = ::recv(socket_, reinterpret_cast<char*>(buffer), chunk, 0);
        if (n > 0) return {static_cast<std::size_t>(n), Io::End::Done, {}};
        if (n == 0) return {0, Io::End::Closed, {}};
        if (WouldBlock(WSAGetLastError())) return {0, Io::End::WouldBlock, {}};
        return {0, Io::End::Failed, SocketError()};
    }

    Ready Wait(bool forRead, bool forWrite, int ms) override {
        // Select would watch for errors even now and return at once on a broken connection,
        // turning the caller's pause into a busy loop.
        if (!forRead && !forWrite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return {};
        }
        Ready answer;
        if (Select(socket_, forRead, forWrite, ms, answer.readable, answer.writable) < 0) {
            return {false, false, SocketError()};
        }
        return answer;
    }

    // Winsock tells no count of what it holds to send.
    std::optional<std::size_t> Unsent() override { return std::nullopt; }

    // Shutting down the sending side lets queued bytes go out ahead of the end of the stream. The
    // loop then discards input until the server closes, a receive fails, or the linger is over
    // with nothing waiting. The object holds no socket afterwards.
    SystemError Close(int lingerMs) override {
        ::shutdown(socket_, SD_SEND);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
        std::uint8_t scratch[4096];
        for (;;) {
            const Io taken = Receive(scratch, sizeof scratch);
            if (taken.end == Io::End::Closed || taken.end == Io::End::Failed) break;
            if (taken.end == Io::End::Done) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // Whole milliseconds only: 0.6 ms left counts as 0 and ends the linger. With
            // `lingerMs` 0, what has already arrived is still taken first.
            if (left.count() <= 0) break;
            bool readable = false;
            bool writable = false;
            if (Select(socket_, true, false, static_cast<int>(left.count()), readable, writable) <=
                0) {
                break;
            }
        }
        // Forgotten before closing, so that the destructor does not close the same handle again,
        // even when closesocket() fails.
        const SOCKET socket = socket_;
        socket_ = INVALID_SOCKET;
        if (::closesocket(socket) != 0) return SocketError();
        return {};
    }

  private:
    SOCKET socket_ = INVALID_SOCKET;
};

// Serves both an immediate connect() error and one found later through SO_ERROR. An unreachable
// host or network falls under Other.
ConnectOutcome::Failure FailureFor(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return ConnectOutcome::Failure::Refused;
        case WSAETIMEDOUT:
            return ConnectOutcome::Failure::TimedOut;
        default:
            return ConnectOutcome::Failure::Other;
    }
}

// One attempt at one address. On failure the socket is closed and `outcome` says why; on success
// `outcome` is untouched, so Connect must clear what an earlier address left there.
SOCKET ConnectOne(const LookedUp& address, int ms, ConnectOutcome& outcome) {
    const SOCKET socket = ::socket(address.family, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        outcome.failure = ConnectOutcome::Failure::Other;
        outcome.system = SocketError();
        return INVALID_SOCKET;
    }
    // The SystemError argument is built before the body runs, so closesocket() cannot overwrite
    // the code it reports.
    const auto fail = [&](ConnectOutcome::Failure failure, SystemError system) {
        ::closesocket(socket);
        outcome.failure = failure;
        outcome.system = std::move(system);
        return INVALID_SOCKET;
    };
    u_long nonBlocking = 1;
    // Must come before connect(), which would otherwise block for the system's own time and not
    // for `ms`.
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        return fail(ConnectOutcome::Failure::Other, SocketError());
    }
    const auto* where = reinterpret_cast<const sockaddr*>(address.bytes.data());
    if (::connect(socket, where, static_cast<int>(address.bytes.size())) != 0) {
        const int error = WSAGetLastError();
        if (!WouldBlock(error)) return fail(FailureFor(error), WinError(static_cast<DWORD>(error)));
        bool readable = false;
        bool writable = false;
        const int ready = Select(socket, false, true, ms, readable, writable);
        if (ready == 0) {
            return fail(ConnectOutcome::Failure::TimedOut,
                        {WSAETIMEDOUT, "no connection within " + std::to_string(ms) + " ms"});
        }
        if (ready < 0) return fail(ConnectOutcome::Failure::Other, SocketError());
        // A positive answer from Select means only that the attempt has ended. SO_ERROR tells how:
        // 0 is connected, WSAECONNREFUSED becomes Refused.
        int soError = 0;
        int size = sizeof soError;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size) !=
            0) {
            soError = WSAGetLastError();
        }
        if (soError != 0) {
            return fail(FailureFor(soError), WinError(static_cast<DWORD>(soError)));
        }
    }
    // Small commands go out at once instead of waiting for earlier ones to be acknowledged. The
    // result is ignored, as the connection works without the option.
    BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return socket;
}

}  // namespace

// Blocks for as long as the system's lookup takes. Winsock is started first because getaddrinfo()
// fails without it.
LookupOutcome ResolveNow(const RemoteAddress& address, bool numeric) {
    LookupOutcome outcome;
    SystemError failed;
    if (!StartWinsock(failed)) {
        outcome.failure = ConnectOutcome::Failure::Other;
        outcome.system = failed;
        return outcome;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With `numeric`, only a literal address is accepted and no name server is asked.
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const int error =
        ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    if (error != 0) {
        // Only answers that settle the matter count as an unknown host; a temporary failure such
        // as WSATRY_AGAIN becomes Other.
        const bool unknown = error == WSAHOST_NOT_FOUND || error == WSANO_DATA ||
                             error == WSANO_RECOVERY || error == EAI_NONAME;
        outcome.failure =
            unknown ? ConnectOutcome::Failure::NoSuchHost : ConnectOutcome::Failure::Other;
        outcome.system = WinError(static_cast<DWORD>(error));
        return outcome;
    }
    for (const addrinfo* one = found; one != nullptr; one = one->ai_next) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(one->ai_addr);
        // The bytes have to be copied out, since freeaddrinfo() releases the list before
        // ConnectOne uses them. The system's order of addresses is kept.
        outcome.addresses.push_back({one->ai_family, {bytes, bytes + one->ai_addrlen}});
    }
    ::freeaddrinfo(found);
    return outcome;
}

// One deadline covers the lookup and all attempts. The first address that connects wins; when none
// does, the outcome holds the failure set last.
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
            outcome.system = {WSAETIMEDOUT,
                              "no connection within " + std::to_string(timeoutMs) + " ms"};
            break;
        }
        const SOCKET socket = ConnectOne(one, ms, outcome);
        if (socket != INVALID_SOCKET) {
            // Clears the failure an earlier address may have left in `outcome`.
            outcome.failure = ConnectOutcome::Failure::None;
            outcome.system = {};
            outcome.socket = std::make_unique<WinSocket>(socket);
            return outcome;
        }
    }
    return outcome;
}

}  // namespace ravok::port::detail
