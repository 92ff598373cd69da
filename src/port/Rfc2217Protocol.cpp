/*
 * Speaks the client's side of Telnet with the RFC 2217 serial port option, without touching a
 * socket. Received bytes enter through ClientSession::Receive, and TelnetParser splits them into
 * plain data, option negotiation and subnegotiations, calling back into the session for each.
 * Those callbacks update option states, answers, line reports and the flow control flag, and may
 * queue replies. Everything to be sent, whether negotiation, commands or escaped data, is appended
 * to one outbox in call order. The parser keeps its state between calls, so a sequence may be cut
 * anywhere, while a protocol violation ends parsing for good.
 */
#include "Rfc2217Protocol.h"

namespace ravok::port::rfc2217 {

namespace {

constexpr std::uint8_t kCr = '\r';
constexpr std::uint8_t kNul = 0;

}  // namespace

// The switch has no default, so that compilers can warn when a new command lacks a name; "?" is
// left for a value outside the enumeration.
const char* CommandName(Command command) {
    switch (command) {
        case Command::Signature:
            return "SIGNATURE";
        case Command::SetBaudRate:
            return "SET-BAUDRATE";
        case Command::SetDataSize:
            return "SET-DATASIZE";
        case Command::SetParity:
            return "SET-PARITY";
        case Command::SetStopSize:
            return "SET-STOPSIZE";
        case Command::SetControl:
            return "SET-CONTROL";
        case Command::NotifyLineState:
            return "NOTIFY-LINESTATE";
        case Command::NotifyModemState:
            return "NOTIFY-MODEMSTATE";
        case Command::FlowControlSuspend:
            return "FLOWCONTROL-SUSPEND";
        case Command::FlowControlResume:
            return "FLOWCONTROL-RESUME";
        case Command::SetLineStateMask:
            return "SET-LINESTATE-MASK";
        case Command::SetModemStateMask:
            return "SET-MODEMSTATE-MASK";
        case Command::PurgeData:
            return "PURGE-DATA";
    }
    return "?";
}

std::string ViolationText(Violation violation) {
    switch (violation) {
        case Violation::None:
            return {};
        case Violation::UnknownCommand:
            return "a Telnet command that does not exist";
        case Violation::SubnegotiationTooLong:
            return "a subnegotiation longer than " + std::to_string(kMaxSubnegotiation) + " bytes";
        case Violation::BadSubnegotiation:
            return "a subnegotiation with a stray IAC";
        case Violation::EmptySubnegotiation:
            return "a subnegotiation without an option";
    }
    return {};
}

// Final: Feed does nothing in the Failed state, so the subnegotiation buffer is given back as
// well. Data handed on before the violation stays with the handler.
void TelnetParser::Fail(Violation violation, TelnetHandler& handler) {
    state_ = State::Failed;
    violation_ = violation;
    sb_.clear();
    sb_.shrink_to_fit();
    handler.Violated(violation);
}

// Runs point into `bytes`, and a subnegotiation's payload into sb_, so a handler must use or copy
// them before it returns. Apart from the state, nothing of `bytes` is remembered between calls.
void TelnetParser::Feed(const std::uint8_t* bytes, std::size_t count, TelnetHandler& handler) {
    // Data is handed on in runs: from `run` to the byte before the one at
    // hand, whenever something that is not plain data interrupts it.
    std::size_t run = 0;
    const auto flush = [&](std::size_t end) {
        if (end > run) handler.Data(bytes + run, end - run);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::Failed:
                return;
            case State::DataCr:
                // NVT: CR NUL is a lone CR (the CR was handed on already);
                // anything else after a CR is itself.
                state_ = State::Data;
                // Drops the NUL: for 41 0D 00 42 the handler gets 41 0D, then 42. If the CR ended
                // the previous call, the flush is empty and only the NUL is skipped.
                if (b == kNul) {
                    flush(i);
                    run = i + 1;
                    continue;
                }
                // The byte after a CR may itself be an IAC or another CR, so it goes through the
                // ordinary data rules.
                [[fallthrough]];
            case State::Data:
                if (b == kIac) {
                    // Data ahead of the IAC is delivered before the command is acted on, which
                    // keeps the handler's calls in stream order.
                    flush(i);
                    state_ = State::Iac;
                } else if (b == kCr && !binary_) {
                    state_ = State::DataCr;
                }
                continue;
            case State::Iac:
                if (b == kIac) {
                    // A data byte 255: handed on alone, the next run after it.
                    handler.Data(&b, 1);
                    state_ = State::Data;
                } else if (b >= kWill && b <= kDont) {
                    // The verb is kept in a member because its option byte may only come with the
                    // next call.
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == kSb) {
                    state_ = State::SbOption;
                } else if (b >= kSe) {
                    // NOP, Data Mark, Break, Go Ahead and the like: nothing
                    // for a serial port. A stray SE too.
                    state_ = State::Data;
                } else {
                    return Fail(Violation::UnknownCommand, handler);
                }
                run = i + 1;
                continue;
            case State::Verb:
                // The handler may call SetBinary from here, so a change of mode applies from the
                // very next byte of the same buffer.
                handler.Negotiation(verb_, b);
                state_ = State::Data;
                run = i + 1;
                continue;
            case State::SbOption:
                if (b == kIac) return Fail(Violation::EmptySubnegotiation, handler);
                sbOption_ = b;
                sb_.clear();
                state_ = State::Sb;
                continue;
            case State::Sb:
                if (b == kIac) {
                    state_ = State::SbIac;
                    continue;
                }
                // The limit is on the payload after unescaping, without the option byte: exactly
                // kMaxSubnegotiation bytes pass, one more fails. It bounds the memory a server can
                // make the parser hold.
                if (sb_.size() >= kMaxSubnegotiation) {
                    return Fail(Violation::SubnegotiationTooLong, handler);
                }
                sb_.push_back(b);
                continue;
            case State::SbIac:
                if (b == kIac) {
                    // A doubled IAC stands for one payload byte, and so counts once against the
                    // limit.
                    if (sb_.size() >= kMaxSubnegotiation) {
                        return Fail(Violation::SubnegotiationTooLong, handler);
                    }
                    sb_.push_back(kIac);
                    state_ = State::Sb;
                    continue;
                }
                if (b != kSe) return Fail(Violation::BadSubnegotiation, handler);
                state_ = State::Data;
                run = i + 1;
                handler.Subnegotiation(sbOption_, sb_.data(), sb_.size());
                sb_.clear();
                continue;
        }
    }
    // In DataCr the CR is part of the run and is delivered now; should a NUL open the next call,
    // only that NUL is left out. In the other states the bytes at hand are not data.
    if (state_ == State::Data || state_ == State::DataCr) flush(count);
}

void EncodeData(const std::uint8_t* bytes, std::size_t count, bool binary,
                std::vector<std::uint8_t>& out) {
    // Room for an escape in every 16 bytes, plus two: 32 bytes reserve 36. It is only a guess, and
    // the vector grows when more need escaping.
    out.reserve(out.size() + count + count / 16 + 2);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        out.push_back(b);
        // FF becomes FF FF in both modes, while CR becomes CR NUL only outside binary: 0D FF is
        // sent as 0D 00 FF FF, or as 0D FF FF in binary.
        if (b == kIac) {
            out.push_back(kIac);
        } else if (b == kCr && !binary) {
            out.push_back(kNul);
        }
    }
}

// Appends IAC SB, the option, the command, the value and IAC SE. Only the value is escaped, and a
// CR in it gets no NUL, since that rule is for data.
void EncodeCommand(Command command, const std::uint8_t* value, std::size_t size,
                   std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {kIac, kSb, kComPortOption, static_cast<std::uint8_t>(command)});
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(value[i]);
        // Without the doubling, a value such as the mask 0xFF would be read as the start of IAC
        // SE.
        if (value[i] == kIac) out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
}

// Most significant byte first, as the network wants it: 115200 is 0x0001C200 and gives 00 01 C2
// 00.
std::array<std::uint8_t, 4> BaudRateValue(std::uint32_t rate) {
    return {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
            static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
}

ClientSession::ClientSession() {
    us_.fill(OptionState::No);
    them_.fill(OptionState::No);
}

// Queues the opening without waiting for the server. The option's offer comes first, so it
// precedes the commands that depend on it.
void ClientSession::Start() {
    AskToEnable(true, kComPortOption);
    AskToEnable(true, kBinary);
    AskToEnable(false, kBinary);
    // Every change of a modem line (the RFC's initial mask, said again, as
    // a server may start with another), and the line's errors only: a
    // "data ready" report for every character would bury the data.
    Request(Command::SetModemStateMask, 0xFF);
    Request(Command::SetLineStateMask,
            static_cast<std::uint8_t>(kLineBreak | kLineFraming | kLineParity | kLineOverrun));
    // An empty value asks the server for its own signature.
    Request(Command::Signature, nullptr, 0);
}

// Go-ahead suppression is never asked for by Start, but agreed to in either direction when the
// server brings it up.
bool ClientSession::Wanted(bool ours, std::uint8_t option) const {
    if (option == kBinary || option == kSuppressGoAhead) return true;
    // The client sends port settings; a server that offers to send its own
    // is told no.
    return ours && option == kComPortOption;
}

void ClientSession::Send(std::uint8_t verb, std::uint8_t option) {
    outbox_.insert(outbox_.end(), {kIac, verb, option});
}

// Asks only from No, so a repeated call sends nothing while a request is open or the option is on.
// The state moves to WantYes first, which lets Negotiation take the server's reply as an answer
// and not as a new request.
void ClientSession::AskToEnable(bool ours, std::uint8_t option) {
    OptionState& state = ours ? us_[option] : them_[option];
    if (state != OptionState::No) return;
    state = OptionState::WantYes;
    Send(ours ? kWill : kDo, option);
}

void ClientSession::Receive(const std::uint8_t* bytes, std::size_t count,
                            std::vector<std::uint8_t>& data) {
    // After a violation or a refused port option, further input is dropped unread. Otherwise data
    // is appended to what `data` already holds, and data_ points at it only while Feed runs.
    if (violation_ != Violation::None || comPortRefused_) return;
    data_ = &data;
    parser_.Feed(bytes, count, *this);
    data_ = nullptr;
}

// The port option must be agreed, but binary need only be settled either way: a server that
// refuses it still gets a usable session, with CR escaped.
bool ClientSession::Negotiated() const {
    return us_[kComPortOption] == OptionState::Yes && us_[kBinary] != OptionState::WantYes &&
           them_[kBinary] != OptionState::WantYes;
}

void ClientSession::Data(const std::uint8_t* bytes, std::size_t count) {
    if (data_) data_->insert(data_->end(), bytes, bytes + count);
}

void ClientSession::Negotiation(std::uint8_t verb, std::uint8_t option) {
    // RFC 1143's rules without its queue: this client never changes its
    // mind while a request is open.
    const bool ours = verb == kDo || verb == kDont;
    const bool enable = verb == kWill || verb == kDo;
    OptionState& state = ours ? us_[option] : them_[option];
    bool& refused = ours ? refusedUs_[option] : refusedThem_[option];
    const std::uint8_t agree = ours ? kWill : kDo;
    const std::uint8_t decline = ours ? kWont : kDont;
    if (enable) {
        switch (state) {
            case OptionState::No:
                if (Wanted(ours, option)) {
                    state = OptionState::Yes;
                    Send(agree, option);
                } else if (!refused) {
                    refused = true;
                    Send(decline, option);
                }
                break;
            case OptionState::Yes:
                // Already on: confirming it again could make both ends answer each other forever.
                break;
            case OptionState::WantNo:  // our "no" answered by a "yes": an error, left off
                state = OptionState::No;
                break;
            // This is the answer to our own request, so nothing goes back: after our WILL, the
            // server's DO just completes the exchange.
            case OptionState::WantYes:
                state = OptionState::Yes;
                break;
        }
    } else {
        switch (state) {
            case OptionState::No:
                break;
            case OptionState::Yes:
                state = OptionState::No;
                // The server switched off something that was on, which has to be confirmed; a
                // refusal of an open request, below, does not.
                Send(decline, option);
                break;
            case OptionState::WantNo:
            case OptionState::WantYes:
                state = OptionState::No;
                break;
        }
        // Without the option there is no port to control, so Receive ignores later calls. The rest
        // of the buffer now being parsed is still handled.
        if (ours && option == kComPortOption) comPortRefused_ = true;
    }
    // Follows the server's direction only, as that is what the parser reads. SendData goes by the
    // mode for our own direction.
    if (!ours && option == kBinary) parser_.SetBinary(them_[kBinary] == OptionState::Yes);
}

void ClientSession::Subnegotiation(std::uint8_t option, const std::uint8_t* payload,
                                   std::size_t size) {
    // Other options' subnegotiations belong to options this client refused.
    if (option != kComPortOption || size == 0) return;
    ServerCommand(payload[0], payload + 1, size - 1);
}

void ClientSession::ServerCommand(std::uint8_t code, const std::uint8_t* value, std::size_t size) {
    // Server codes are the client's plus kServerOffset. Anything outside that range is ignored,
    // which also keeps the index into answers_ valid.
    if (code < kServerOffset || code >= kServerOffset + kCommandCount) return;
    const auto command = static_cast<Command>(code - kServerOffset);
    switch (command) {
        case Command::Signature:
            // An empty one may also ask for ours, which a client need not give.
            signatureAnswered_ = true;
            if (signature_.empty() && size > 0) {
                signature_.assign(reinterpret_cast<const char*>(value), size);
            }
            return;
        case Command::NotifyLineState:
            if (size == 1) {
                // Each flag adds at most one per report, and a report that is not exactly one byte
                // long is ignored.
                reports_.breaks += (value[0] & kLineBreak) != 0;
                reports_.frame += (value[0] & kLineFraming) != 0;
                reports_.parity += (value[0] & kLineParity) != 0;
                reports_.overrun += (value[0] & kLineOverrun) != 0;
            }
            return;
        case Command::NotifyModemState:
            if (size == 1) ModemState(value[0]);
            return;
        case Command::FlowControlSuspend:
            // Only noted here: SendData queues regardless, so holding data back is up to its
            // caller.
            suspended_ = true;
            return;
        case Command::FlowControlResume:
            suspended_ = false;
            return;
        default:
            break;
    }
    auto& slot = answers_[static_cast<std::size_t>(command)];
    // The first answer stays until TakeAnswer or a new Request clears the slot; later ones are
    // ignored. An answer without a value is stored as an empty vector, distinct from no answer.
    if (!slot) slot.emplace(value, value + size);
}

void ClientSession::ModemState(std::uint8_t state) {
    // A line changed when the server says so (the delta bits), or when its
    // state differs from the one reported before: a server that never sets
    // the delta bits still shows every change it reports.
    const std::optional<std::uint8_t> before = reports_.modemState;
    const auto changed = [&](std::uint8_t line, std::uint8_t delta) {
        // Either sign counts, but only once per report. If CTS was on before and is now off with
        // no delta bit, the XOR shows it. The first report has nothing to compare with, so only
        // its delta bits count.
        return (state & delta) != 0 || (before && ((*before ^ state) & line) != 0);
    };
    reports_.cts += changed(kModemCts, kModemDeltaCts);
    reports_.dsr += changed(kModemDsr, kModemDeltaDsr);
    reports_.ri += changed(kModemRi, kModemTrailingRi);
    reports_.dcd += changed(kModemDcd, kModemDeltaDcd);
    reports_.modemState = state;
}

void ClientSession::Violated(Violation violation) {
    // Keeps the first violation, the one that stopped the parser.
    if (violation_ == Violation::None) violation_ = violation;
}

void ClientSession::Request(Command command, const std::uint8_t* value, std::size_t size) {
    // An answer left from an earlier request is dropped, so that it cannot pass for the answer to
    // this one.
    answers_[static_cast<std::size_t>(command)].reset();
    EncodeCommand(command, value, size, outbox_);
}

// Hands the answer over once. The explicit reset is needed because a moved-from optional still
// counts as holding a value, which would block the next answer.
std::optional<std::vector<std::uint8_t>> ClientSession::TakeAnswer(Command command) {
    auto& slot = answers_[static_cast<std::size_t>(command)];
    std::optional<std::vector<std::uint8_t>> answer = std::move(slot);
    slot.reset();
    return answer;
}

// Escaping is fixed when the data is queued; a later change of mode does not alter bytes already
// in the outbox.
void ClientSession::SendData(const std::uint8_t* bytes, std::size_t count) {
    EncodeData(bytes, count, SendsBinary(), outbox_);
}

}  // namespace ravok::port::rfc2217
