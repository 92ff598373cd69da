#pragma once

// A port behind an RFC 2217 server, as the fronts see an open port: the
// narrow calls of PortBackend.h made over one TCP connection, the protocol
// kept by rfc2217::ClientSession. The same on every platform: only the
// connection (RemoteSocket) is the platform's.
//
// Two threads may use one port at once (a line check's sender and
// receiver on a loopback plug): the session and the buffers are behind a
// mutex, and no wait holds it. What the server sends is kept until read up
// to kMaxInbound bytes; past that the connection is left unread, so that
// the server, and the flow control of its port, holds the far sender back
// as a full receive buffer would.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PortBackend.h"
#include "RemoteSocket.h"
#include "Rfc2217Protocol.h"
#include "SerialPort.h"

namespace ravok::port {

class RemoteLine final : public PortHandle::Native {
  public:
    static constexpr std::size_t kMaxInbound = 64 * 1024;

    RemoteLine(std::unique_ptr<detail::RemoteSocket> socket, const RemoteTimeouts& timeouts);
    ~RemoteLine() override;

    // The open's last step: the Telnet negotiation, within its time-out.
    // OpenError::None, or NotRfc2217 with what went wrong.
    struct NegotiationOutcome {
        OpenError error = OpenError::None;
        SystemError system;
    };
    NegotiationOutcome Negotiate();

    // What is known of the port's rate: the server's answer, and the server.
    RateFacts Facts() const;

    SettingsAnswer ApplySettings(const LineSetup& setup) override;
    WriteStep WriteSome(const std::uint8_t* data, std::size_t size) override;
    RoomWait WaitForRoom(int sliceMs) override;
    ReadStep WaitAndRead(std::uint8_t* buffer, std::size_t capacity, int sliceMs) override;
    QueueState QueuedOutput() override;
    SystemError Drop() override;
    SystemError Close(bool outputLeft) override;
    std::optional<ReceiveCounters> ReceiveCounts() override;
    SystemError NotSupported() const override {
        return {-1, "not possible through an RFC 2217 server"};
    }

  private:
    // Why the negotiation did not settle in time.
    NegotiationOutcome NotNegotiated();

    // How the session ended, if it did: the server closed the connection
    // (as a device that vanished), or it failed (the connection, or the
    // server broke the protocol).
    enum class Ending { None, Closed, Failed };

    // Waits up to `ms` for the connection, then takes what came and sends
    // what waits. `needProtocol`: answers or a resume are awaited, so data
    // past kMaxInbound is dropped (and counted) rather than left unread.
    void Pump(int ms, bool needProtocol);
    // Under the lock.
    void ReceiveAvailable(bool needProtocol);
    void FlushOutbox();
    bool OutboxEmpty() const;
    std::size_t InboundSize() const { return inbound_.size() - inboundStart_; }
    void End(Ending ending, SystemError why);
    std::size_t TakeInbound(std::uint8_t* buffer, std::size_t capacity);

    // Asks `command` with `value` and waits for the answer, within the
    // answer time-out: the answer, or none with `why` filled.
    std::optional<std::vector<std::uint8_t>> Ask(rfc2217::Command command,
                                                 const std::uint8_t* value, std::size_t size,
                                                 SystemError& why);
    std::optional<std::vector<std::uint8_t>> Ask(rfc2217::Command command, std::uint8_t value,
                                                 SystemError& why) {
        return Ask(command, &value, 1, why);
    }

    std::unique_ptr<detail::RemoteSocket> socket_;
    const RemoteTimeouts timeouts_;

    mutable std::mutex mutex_;
    rfc2217::ClientSession session_;
    std::size_t outboxSent_ = 0;  // of session_.Outbox(): sent already
    std::vector<std::uint8_t> inbound_;
    std::size_t inboundStart_ = 0;
    std::vector<std::uint8_t> incoming_;  // what one receive brought, before it is placed
    bool negotiated_ = false;
    bool receivedAny_ = false;
    // What the server sent as data before the negotiation was done (a
    // banner, "port in use"): the start of it, for the message.
    std::string said_;
    Ending ending_ = Ending::None;
    SystemError endedWhy_;
    std::uint64_t dropped_ = 0;  // data dropped for want of room
    // How long the server took to answer each setting, the newest last.
    static constexpr std::size_t kAnswerTimesKept = 16;
    std::vector<double> answerTimesMs_;
    // Threads waiting in WaitAndRead: while one does, it takes what comes,
    // and a writer waiting for room does not read.
    std::atomic<int> readers_{0};
};

// The port behind a server that `handle` holds; none for any other.
RemoteLine* RemoteOf(const PortHandle& handle);

namespace detail {
// Connects to the server at `address` and negotiates, into `handle`, which
// already names what was asked for.
void OpenRemote(PortHandle& handle, const RemoteAddress& address,
                const PortEnvironment& environment);
}  // namespace detail

}  // namespace ravok::port
