#pragma once

// One TCP connection to an RFC 2217 server, as thin as the platform allows:
// connecting within a deadline, non-blocking sends and receives, a bounded
// wait, and a close. RemoteSocketLinux.cpp and RemoteSocketWin32.cpp make
// these calls; the protocol and every decision live in RemoteLine and
// Rfc2217Protocol.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "SerialPort.h"

namespace ravok::port::detail {

class RemoteSocket {
  public:
    RemoteSocket() = default;
    virtual ~RemoteSocket() = default;
    RemoteSocket(const RemoteSocket&) = delete;
    RemoteSocket& operator=(const RemoteSocket&) = delete;

    struct Io {
        enum class End {
            Done,        // `count` bytes went (or came)
            WouldBlock,  // nothing now: wait
            Closed,      // the server closed the connection (receive only)
            Failed,      // `system` says why
        };
        std::size_t count = 0;
        End end = End::Done;
        SystemError system;
    };
    // Sends what the system takes now of `size` bytes, never raising a
    // signal for a connection that is gone.
    virtual Io Send(const std::uint8_t* data, std::size_t size) = 0;
    // Takes what has arrived, at most `capacity` bytes, without waiting.
    virtual Io Receive(std::uint8_t* buffer, std::size_t capacity) = 0;

    struct Ready {
        bool readable = false;  // data, an end of the connection or an error to take
        bool writable = false;
        SystemError failed;  // the wait itself failed
    };
    // Waits up to `ms` until the connection is readable (when `forRead`)
    // or writable (when `forWrite`); with neither, simply waits.
    virtual Ready Wait(bool forRead, bool forWrite, int ms) = 0;

    // Bytes the system still holds to send (not yet acknowledged by the
    // server); none where the system does not tell.
    virtual std::optional<std::size_t> Unsent() = 0;

    // Ends the connection: says so to the server, takes what it still sends
    // for up to `lingerMs` (so that the system has no cause to reset the
    // connection and drop what is on its way), then closes. What the
    // system said of the close itself, or none.
    virtual SystemError Close(int lingerMs) = 0;
};

struct ConnectOutcome {
    std::unique_ptr<RemoteSocket> socket;  // none when the connection failed
    enum class Failure {
        None,
        NoSuchHost,  // the name is unknown
        Refused,     // nothing listens at the port
        TimedOut,    // no connection (or no name) within the time given
        Other,       // the network does not reach it, or the system failed
    };
    Failure failure = Failure::None;
    SystemError system;
};

// Connects to `address` within `timeoutMs`, the name's lookup included,
// trying each address the name has in turn.
ConnectOutcome Connect(const RemoteAddress& address, unsigned timeoutMs);

}  // namespace ravok::port::detail
