#include "RemoteLine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "PortDetail.h"
#include "util/TextHelpers.h"

namespace ravok::port {

namespace {

using detail::Clock;
using rfc2217::Command;

// The longest single wait: how late a change of state (a resume, a stop
// request seen by the fronts) may be noticed.
constexpr int kPumpSliceMs = 20;
// At most this much is taken from the connection in one go.
constexpr std::size_t kReceiveChunk = 16 * 1024;
// Data is encoded for the connection in pieces of this many bytes.
constexpr std::size_t kWriteChunk = 4096;
// What a close waits for the server to close its side after ours.
constexpr int kLingerMs = 500;
// How much of what the server said before the negotiation a message quotes.
constexpr std::size_t kSaidKept = 60;
// How long an open waits for the server's signature at most.
constexpr unsigned kSignatureGraceMs = 1000;

std::string Ms(unsigned ms) { return std::to_string(ms) + " ms"; }

SystemError Because(std::string text) { return {-1, std::move(text)}; }

}  // namespace

RemoteLine::RemoteLine(std::unique_ptr<detail::RemoteSocket> socket, const RemoteTimeouts& timeouts)
    : socket_(std::move(socket)), timeouts_(timeouts) {}

RemoteLine::~RemoteLine() {
    if (socket_) socket_->Close(0);
}

RemoteLine* RemoteOf(const PortHandle& handle) {
    return dynamic_cast<RemoteLine*>(detail::HandleAccess::NativeOf(handle));
}

bool RemoteLine::OutboxEmpty() const { return outboxSent_ >= session_.OutboxSize(); }

void RemoteLine::End(Ending ending, SystemError why) {
    if (ending_ != Ending::None) return;
    ending_ = ending;
    endedWhy_ = std::move(why);
}

void RemoteLine::FlushOutbox() {
    std::vector<std::uint8_t>& outbox = session_.Outbox();
    while (outboxSent_ < outbox.size() && ending_ != Ending::Failed && socket_) {
        const auto sent = socket_->Send(outbox.data() + outboxSent_, outbox.size() - outboxSent_);
        if (sent.end == detail::RemoteSocket::Io::End::Failed) {
            End(Ending::Failed, sent.system);
            break;
        }
        if (sent.count == 0) break;  // no room now
        outboxSent_ += sent.count;
    }
    if (outboxSent_ >= outbox.size()) {
        outbox.clear();
        outboxSent_ = 0;
    }
}

void RemoteLine::ReceiveAvailable(bool needProtocol) {
    if (!socket_) return;
    std::uint8_t chunk[kReceiveChunk];
    // Never more than kMaxInbound in all per call: a server that floods
    // cannot keep one caller here.
    for (std::size_t taken = 0; taken < kMaxInbound && ending_ == Ending::None;) {
        const bool room = InboundSize() + sizeof chunk <= kMaxInbound;
        if (!room && !needProtocol) break;  // left unread: the server holds back
        const auto got = socket_->Receive(chunk, sizeof chunk);
        using IoEnd = detail::RemoteSocket::Io::End;
        if (got.end == IoEnd::WouldBlock) break;
        if (got.end == IoEnd::Closed) {
            End(Ending::Closed, Because("the server closed the connection"));
            break;
        }
        if (got.end == IoEnd::Failed) {
            End(Ending::Failed, got.system);
            break;
        }
        taken += got.count;
        receivedAny_ = true;
        incoming_.clear();
        session_.Receive(chunk, got.count, incoming_);
        if (!negotiated_) {
            const std::size_t keep =
                std::min(incoming_.size(), kSaidKept - std::min(kSaidKept, said_.size()));
            said_.append(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(keep));
        } else if (!incoming_.empty()) {
            if (inboundStart_ > 0 && inboundStart_ * 2 >= inbound_.size()) {
                inbound_.erase(inbound_.begin(),
                               inbound_.begin() + static_cast<std::ptrdiff_t>(inboundStart_));
                inboundStart_ = 0;
            }
            const std::size_t space = kMaxInbound - std::min(kMaxInbound, InboundSize());
            const std::size_t placed = std::min(space, incoming_.size());
            inbound_.insert(inbound_.end(), incoming_.begin(),
                            incoming_.begin() + static_cast<std::ptrdiff_t>(placed));
            dropped_ += incoming_.size() - placed;
        }
        if (session_.Failure() != rfc2217::Violation::None) {
            End(Ending::Failed, Because("the server broke the protocol: it sent " +
                                        rfc2217::ViolationText(session_.Failure())));
        } else if (session_.ComPortRefused()) {
            End(Ending::Failed, Because("the server turned the COM-PORT-OPTION off"));
        }
    }
}

void RemoteLine::Pump(int ms, bool needProtocol) {
    bool forRead = false;
    bool forWrite = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ending_ != Ending::None) return;
        forRead = needProtocol || InboundSize() < kMaxInbound;
        forWrite = !OutboxEmpty() && !session_.Suspended();
    }
    const auto ready = socket_->Wait(forRead, forWrite, ms);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ready.failed.Failed()) {
        End(Ending::Failed, ready.failed);
        return;
    }
    if (ready.readable) ReceiveAvailable(needProtocol);
    FlushOutbox();
}

RemoteLine::NegotiationOutcome RemoteLine::Negotiate() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        session_.Start();
        FlushOutbox();
    }
    const auto deadline = detail::DeadlineAfter(timeouts_.negotiationMs);
    const auto refused = [](std::string why) {
        return NegotiationOutcome{OpenError::NotRfc2217, Because(std::move(why))};
    };
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (session_.ComPortRefused()) {
                return refused(
                    "the server refused the COM-PORT-OPTION: it does not control its port by "
                    "RFC 2217");
            }
            if (ending_ == Ending::Closed) {
                std::string why = "the server closed the connection during the negotiation";
                std::string said = said_;
                while (!said.empty() && (said.back() == '\r' || said.back() == '\n')) {
                    said.pop_back();
                }
                if (!said.empty()) why += ", saying " + QuotedForMessage(said);
                return refused(why);
            }
            if (ending_ == Ending::Failed) return refused(endedWhy_.text);
            if (session_.Negotiated()) {
                negotiated_ = true;
                said_.clear();
                break;
            }
        }
        const int ms = detail::NextSliceMs(deadline, kPumpSliceMs);
        if (ms == 0) return NotNegotiated();
        Pump(ms, true);
    }
    // The server's name, which its answer to the opening's request brings,
    // for the messages that come before any setting. A server that does not
    // answer it is waited for briefly, once.
    const auto grace = detail::DeadlineAfter(std::min(timeouts_.answerMs, kSignatureGraceMs));
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (session_.SignatureAnswered() || ending_ != Ending::None) return {};
        }
        const int ms = detail::NextSliceMs(grace, kPumpSliceMs);
        if (ms == 0) return {};
        Pump(ms, true);
    }
}

RemoteLine::NegotiationOutcome RemoteLine::NotNegotiated() {
    const auto refused = [](std::string why) {
        return NegotiationOutcome{OpenError::NotRfc2217, Because(std::move(why))};
    };
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!receivedAny_) {
        return refused("no answer to the Telnet negotiation within " + Ms(timeouts_.negotiationMs) +
                       ": is it an RFC 2217 server?");
    }
    return refused("the server did not agree to the COM-PORT-OPTION within " +
                   Ms(timeouts_.negotiationMs) + ": is it an RFC 2217 server?");
}

std::optional<std::vector<std::uint8_t>> RemoteLine::Ask(Command command, const std::uint8_t* value,
                                                         std::size_t size, SystemError& why) {
    const auto deadline = detail::DeadlineAfter(timeouts_.answerMs);
    const std::string name = rfc2217::CommandName(command);
    const auto fail = [&](std::string text) {
        why = Because(std::move(text));
        return std::nullopt;
    };
    // A server that suspended the session gets nothing until it resumes.
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (ending_ != Ending::None) {
                why = endedWhy_;
                return std::nullopt;
            }
            if (!session_.Suspended()) {
                session_.Request(command, value, size);
                FlushOutbox();
                break;
            }
        }
        const int ms = detail::NextSliceMs(deadline, kPumpSliceMs);
        if (ms == 0) {
            return fail("the server held the session suspended: " + name + " could not be sent");
        }
        Pump(ms, true);
    }
    const auto asked = Clock::now();
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (auto answer = session_.TakeAnswer(command)) {
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
                if (answerTimesMs_.size() == kAnswerTimesKept) {
                    answerTimesMs_.erase(answerTimesMs_.begin());
                }
                answerTimesMs_.push_back(ms);
                return answer;
            }
            if (ending_ != Ending::None) {
                why = endedWhy_;
                return std::nullopt;
            }
        }
        const int ms = detail::NextSliceMs(deadline, kPumpSliceMs);
        if (ms == 0) {
            return fail("no answer to " + name + " within " + Ms(timeouts_.answerMs));
        }
        Pump(ms, true);
    }
}

namespace {

std::uint8_t ParityValue(char parity) {
    switch (parity) {
        case 'O':
            return rfc2217::kParityOdd;
        case 'E':
            return rfc2217::kParityEven;
        case 'M':
            return rfc2217::kParityMark;
        case 'S':
            return rfc2217::kParitySpace;
        default:
            return rfc2217::kParityNone;
    }
}

std::optional<char> ParityOf(std::uint8_t value) {
    switch (value) {
        case rfc2217::kParityNone:
            return 'N';
        case rfc2217::kParityOdd:
            return 'O';
        case rfc2217::kParityEven:
            return 'E';
        case rfc2217::kParityMark:
            return 'M';
        case rfc2217::kParitySpace:
            return 'S';
        default:
            return std::nullopt;
    }
}

// "answered SET-PARITY with 9" for a value that is no answer.
std::string Answered(Command command, const std::vector<std::uint8_t>& value) {
    std::string text = std::string("the server answered ") + rfc2217::CommandName(command);
    if (value.size() != 1) return text + " with " + std::to_string(value.size()) + " bytes";
    return text + " with " + std::to_string(value[0]) + ", which is no setting";
}

}  // namespace

RemoteLine::SettingsAnswer RemoteLine::ApplySettings(const LineSetup& setup) {
    SettingsAnswer answer;
    // An answer that never came: the settings could not be read back. One
    // that is no setting at all: the server refused them.
    const auto unanswered = [&](SystemError why) {
        answer.error = ConfigureError::ReadBack;
        answer.system = std::move(why);
        return answer;
    };
    const auto refused = [&](std::string why) {
        answer.error = ConfigureError::WriteSettings;
        answer.system = Because(std::move(why));
        return answer;
    };
    SystemError why;
    // In the RFC's order: rate, data size, parity, stop size.
    const auto rate = rfc2217::BaudRateValue(setup.value);
    const auto rateAnswer = Ask(Command::SetBaudRate, rate.data(), rate.size(), why);
    if (!rateAnswer) return unanswered(why);
    if (rateAnswer->size() != 4) return refused(Answered(Command::SetBaudRate, *rateAnswer));
    const std::uint32_t readBack =
        (std::uint32_t{(*rateAnswer)[0]} << 24) | (std::uint32_t{(*rateAnswer)[1]} << 16) |
        (std::uint32_t{(*rateAnswer)[2]} << 8) | std::uint32_t{(*rateAnswer)[3]};
    if (readBack == 0) return refused("the server answered SET-BAUDRATE with no rate (0)");

    const auto dataAnswer =
        Ask(Command::SetDataSize, static_cast<std::uint8_t>(setup.framing.dataBits), why);
    if (!dataAnswer) return unanswered(why);
    if (dataAnswer->size() != 1 || (*dataAnswer)[0] < 5 || (*dataAnswer)[0] > 8) {
        return refused(Answered(Command::SetDataSize, *dataAnswer));
    }
    const auto parityAnswer = Ask(Command::SetParity, ParityValue(setup.framing.parity), why);
    if (!parityAnswer) return unanswered(why);
    const std::optional<char> parity =
        parityAnswer->size() == 1 ? ParityOf((*parityAnswer)[0]) : std::nullopt;
    if (!parity) return refused(Answered(Command::SetParity, *parityAnswer));
    const auto stopAnswer =
        Ask(Command::SetStopSize,
            setup.framing.stopBits == 2 ? rfc2217::kStopTwo : rfc2217::kStopOne, why);
    if (!stopAnswer) return unanswered(why);
    if (stopAnswer->size() == 1 && (*stopAnswer)[0] == rfc2217::kStopOneAndAHalf) {
        return refused("the server set 1.5 stop bits");
    }
    if (stopAnswer->size() != 1 ||
        ((*stopAnswer)[0] != rfc2217::kStopOne && (*stopAnswer)[0] != rfc2217::kStopTwo)) {
        return refused(Answered(Command::SetStopSize, *stopAnswer));
    }

    answer.readBack = readBack;
    // One rate for both directions.
    answer.readBackInput.reset();
    // SET-BAUDRATE carries a number of baud: a code word is a rate there.
    answer.ratesArePlain = true;
    answer.framingSet = {(*dataAnswer)[0], *parity,
                         (*stopAnswer)[0] == rfc2217::kStopTwo ? 2u : 1u};
    answer.flowSet = FlowControl::None;
    if (!setup.raw) return answer;

    // Raw: no flow control but the one asked for. The outbound value (the
    // RFC's "outbound/both") is the port's own; the inbound one matters
    // only for XON/XOFF, where a port that receives sends XOFF but a port
    // that only sends must not take the pattern's XOFF characters out.
    // A server that does not answer SET-CONTROL at all (ser2net on a
    // pseudo-terminal) does not support it: no flow control is known to
    // be set, and the port still works.
    std::uint8_t outbound = rfc2217::kFlowNone;
    if (setup.flow == FlowControl::RtsCts) outbound = rfc2217::kFlowHardware;
    if (setup.flow == FlowControl::XonXoff && setup.sends) outbound = rfc2217::kFlowXonXoff;
    const auto outboundAnswer = Ask(Command::SetControl, outbound, why);
    std::optional<std::vector<std::uint8_t>> inboundAnswer;
    if (outboundAnswer && setup.flow == FlowControl::XonXoff && setup.receives) {
        inboundAnswer = Ask(Command::SetControl, rfc2217::kInboundFlowXonXoff, why);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ending_ != Ending::None) return unanswered(endedWhy_);
    }
    const auto is = [](const std::optional<std::vector<std::uint8_t>>& value, std::uint8_t what) {
        return value && value->size() == 1 && (*value)[0] == what;
    };
    if (is(outboundAnswer, rfc2217::kFlowHardware)) {
        answer.flowSet = FlowControl::RtsCts;
    } else if (is(outboundAnswer, rfc2217::kFlowXonXoff) ||
               is(inboundAnswer, rfc2217::kInboundFlowXonXoff)) {
        answer.flowSet = FlowControl::XonXoff;
    }
    return answer;
}

std::size_t RemoteLine::TakeInbound(std::uint8_t* buffer, std::size_t capacity) {
    const std::size_t count = std::min(capacity, InboundSize());
    std::copy_n(inbound_.begin() + static_cast<std::ptrdiff_t>(inboundStart_), count, buffer);
    inboundStart_ += count;
    if (inboundStart_ == inbound_.size()) {
        inbound_.clear();
        inboundStart_ = 0;
    }
    return count;
}

RemoteLine::WriteStep RemoteLine::WriteSome(const std::uint8_t* data, std::size_t size) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ending_ != Ending::None) return {0, WriteEnd::Failed, endedWhy_};
    // A suspend must be seen before more goes out: without a reader to take
    // it, the writer looks (without waiting).
    if (readers_.load() == 0) ReceiveAvailable(false);
    if (ending_ != Ending::None) return {0, WriteEnd::Failed, endedWhy_};
    FlushOutbox();
    // Only what fits one piece waits here beyond what the system holds, so
    // that the line's own pace (the server's, through the connection) sets
    // how fast data is taken.
    if (!OutboxEmpty() || session_.Suspended()) return {0, WriteEnd::NoRoom, {}};
    const std::size_t count = std::min(size, kWriteChunk);
    session_.SendData(data, count);
    FlushOutbox();
    if (ending_ == Ending::Failed) return {0, WriteEnd::Failed, endedWhy_};
    return {count, WriteEnd::Taken, {}};
}

RemoteLine::RoomWait RemoteLine::WaitForRoom(int sliceMs) {
    bool forRead = false;
    bool forWrite = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ending_ != Ending::None) return {{}, endedWhy_};
        // A reader takes what comes; without one, the writer does, so that
        // a resume and the modem lines' reports are seen.
        forRead = readers_.load() == 0 && InboundSize() < kMaxInbound;
        forWrite = !OutboxEmpty() && !session_.Suspended();
    }
    const auto ready = socket_->Wait(forRead, forWrite, sliceMs);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ready.failed.Failed()) return {ready.failed, {}};
    if (ready.readable) ReceiveAvailable(false);
    FlushOutbox();
    return {};
}

RemoteLine::ReadStep RemoteLine::WaitAndRead(std::uint8_t* buffer, std::size_t capacity,
                                             int sliceMs) {
    const auto ended = [&]() -> ReadStep {
        return {0, ending_ == Ending::Closed ? ReadError::Vanished : ReadError::Failed, endedWhy_};
    };
    bool forWrite = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (InboundSize() > 0) return {TakeInbound(buffer, capacity), ReadError::None, {}};
        if (ending_ != Ending::None) return ended();
        forWrite = !OutboxEmpty() && !session_.Suspended();
    }
    ++readers_;
    const auto ready = socket_->Wait(true, forWrite, sliceMs);
    --readers_;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ready.failed.Failed()) return {0, ReadError::None, {}};  // the deadline bounds the retries
    if (ready.readable) ReceiveAvailable(false);
    FlushOutbox();
    if (InboundSize() > 0) return {TakeInbound(buffer, capacity), ReadError::None, {}};
    if (ending_ != Ending::None) return ended();
    return {};
}

RemoteLine::QueueState RemoteLine::QueuedOutput() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ending_ != Ending::None) return {QueueState::Kind::Unreadable, 0, endedWhy_};
    // What a server that suspended the session holds, it may never send.
    if (session_.Suspended()) {
        return {QueueState::Kind::Unreadable, 0, Because("the server holds the session suspended")};
    }
    FlushOutbox();
    std::size_t queued = session_.OutboxSize() - outboxSent_;
    // Where the system tells, what it has not yet delivered to the server
    // counts too; beyond it, the server's own buffers tell nothing.
    if (const auto unsent = socket_->Unsent()) queued += *unsent;
    return {QueueState::Kind::Counted, queued, {}};
}

SystemError RemoteLine::Drop() {
    // The server's transmit buffer, which what was written here reaches
    // after what is still on its way: the purge follows it.
    SystemError why;
    if (!Ask(Command::PurgeData, rfc2217::kPurgeTransmit, why)) return why;
    return {};
}

SystemError RemoteLine::Close(bool outputLeft) {
    if (!socket_) return {};
    // Output that did not drain is not waited for once more.
    const SystemError closed = socket_->Close(outputLeft ? 0 : kLingerMs);
    socket_.reset();
    return closed;
}

std::optional<ReceiveCounters> RemoteLine::ReceiveCounts() {
    const std::lock_guard<std::mutex> lock(mutex_);
    const rfc2217::ClientSession::Reports& reported = session_.Reported();
    ReceiveCounters counters;
    counters.frame = reported.frame;
    counters.parity = reported.parity;
    counters.overrun = reported.overrun;
    counters.breaks = reported.breaks;
    counters.bufferOverrun = dropped_;
    // The modem lines as the server reports them: a server that reports
    // none shows no change, and a flow control it held proves nothing.
    counters.modemLines = true;
    counters.cts = reported.cts;
    counters.dsr = reported.dsr;
    counters.ri = reported.ri;
    counters.dcd = reported.dcd;
    return counters;
}

RateFacts RemoteLine::Facts() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    RateFacts facts;
    facts.maker = RateMaker::Remote;
    facts.server = session_.Signature();
    // The median: the first answer may wait for the server to open its
    // device, which says nothing of the network.
    if (!answerTimesMs_.empty()) {
        std::vector<double> times = answerTimesMs_;
        std::nth_element(times.begin(),
                         times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2),
                         times.end());
        facts.roundTripMs = times[times.size() / 2];
    }
    return facts;
}

void detail::OpenRemote(PortHandle& handle, const RemoteAddress& address,
                        const PortEnvironment& environment) {
    const RemoteTimeouts& timeouts = environment.remoteTimeouts;
    ConnectOutcome connected = Connect(address, timeouts.connectMs);
    if (!connected.socket) {
        std::string why = connected.system.text;
        switch (connected.failure) {
            case ConnectOutcome::Failure::NoSuchHost:
                why = "no such host (" + why + ")";
                break;
            case ConnectOutcome::Failure::Refused:
                why += ": no server listens there";
                break;
            default:
                break;
        }
        HandleAccess::SetFailure(handle, OpenError::Unreachable, OpenStep::Connect,
                                 {connected.system.code != 0 ? connected.system.code : -1, why});
        return;
    }
    auto line = std::make_unique<RemoteLine>(std::move(connected.socket), timeouts);
    const RemoteLine::NegotiationOutcome negotiated = line->Negotiate();
    if (negotiated.error != OpenError::None) {
        line->Close(true);
        HandleAccess::SetFailure(handle, negotiated.error, OpenStep::Negotiate, negotiated.system);
        return;
    }
    HandleAccess::Adopt(handle, std::move(line));
}

}  // namespace ravok::port
