#pragma once

// The RFC 2217 client's protocol, with no socket in sight: bytes from the
// server go in, and out come the data they carry, the answers to the
// settings asked for, the modem and line state the server reports, and the
// bytes to send back. Everything a server sends passes through here, so it
// is bounded (a subnegotiation longer than kMaxSubnegotiation ends the
// session) and fuzzed; the socket layer (RemoteLine) only moves bytes.
//
// Telnet (RFC 854): IAC (255) starts a command; IAC IAC is a data byte 255.
// IAC WILL/WONT/DO/DONT <option> negotiate an option, IAC SB <option> ...
// IAC SE carries an option's own messages (subnegotiation), in which a 255
// is doubled too. Options are negotiated as RFC 1143 says (the "Q method"):
// a request that confirms the state an option is already in gets no
// answer, so two ends never loop. The client asks for BINARY (RFC 856) both
// ways, so that a CR goes through as a CR, and WILL COM-PORT-OPTION (44,
// RFC 2217); it accepts SUPPRESS-GO-AHEAD and refuses everything else
// (ECHO among them: an echo would come back as data).
//
// RFC 2217's commands go from the client as IAC SB 44 <code> <value> IAC SE
// and each is answered with code + 100 and the value the server uses, which
// may differ from the one asked for (a rate it cannot make).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravok::port::rfc2217 {

// Telnet's command bytes (RFC 854).
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kNop = 241;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kIac = 255;

// Telnet's options that matter here.
inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPortOption = 44;

// RFC 2217's command codes from the client; the server answers each with
// the code + kServerOffset.
enum class Command : std::uint8_t {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;
inline constexpr std::size_t kCommandCount = 13;

// The RFC's name of a command, e.g. "SET-BAUDRATE", for messages.
const char* CommandName(Command command);

// SET-PARITY's values.
inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kParityOdd = 2;
inline constexpr std::uint8_t kParityEven = 3;
inline constexpr std::uint8_t kParityMark = 4;
inline constexpr std::uint8_t kParitySpace = 5;
// SET-STOPSIZE's values (3 is one and a half stop bits).
inline constexpr std::uint8_t kStopOne = 1;
inline constexpr std::uint8_t kStopTwo = 2;
inline constexpr std::uint8_t kStopOneAndAHalf = 3;
// SET-CONTROL's flow control values: "outbound/both" and "inbound".
inline constexpr std::uint8_t kFlowNone = 1;
inline constexpr std::uint8_t kFlowXonXoff = 2;
inline constexpr std::uint8_t kFlowHardware = 3;
inline constexpr std::uint8_t kInboundFlowNone = 14;
inline constexpr std::uint8_t kInboundFlowXonXoff = 15;
inline constexpr std::uint8_t kInboundFlowHardware = 16;
// PURGE-DATA's values: the server's receive buffer, its transmit buffer, both.
inline constexpr std::uint8_t kPurgeReceive = 1;
inline constexpr std::uint8_t kPurgeTransmit = 2;
// NOTIFY-LINESTATE's bits that are errors of the line.
inline constexpr std::uint8_t kLineBreak = 0x10;
inline constexpr std::uint8_t kLineFraming = 0x08;
inline constexpr std::uint8_t kLineParity = 0x04;
inline constexpr std::uint8_t kLineOverrun = 0x02;
// NOTIFY-MODEMSTATE's bits: the lines' states and their changes.
inline constexpr std::uint8_t kModemDcd = 0x80;
inline constexpr std::uint8_t kModemRi = 0x40;
inline constexpr std::uint8_t kModemDsr = 0x20;
inline constexpr std::uint8_t kModemCts = 0x10;
inline constexpr std::uint8_t kModemDeltaDcd = 0x08;
inline constexpr std::uint8_t kModemTrailingRi = 0x04;
inline constexpr std::uint8_t kModemDeltaDsr = 0x02;
inline constexpr std::uint8_t kModemDeltaCts = 0x01;

// The longest subnegotiation taken, its option byte and IAC SE not counted:
// RFC 2217's longest is SET-BAUDRATE's five bytes, a signature a line of
// text. A longer one ends the session rather than grow a buffer.
inline constexpr std::size_t kMaxSubnegotiation = 255;

// What a server did that the protocol does not allow. The session ends on
// the first.
enum class Violation {
    None,
    UnknownCommand,         // IAC followed by a byte that is no command
    SubnegotiationTooLong,  // more than kMaxSubnegotiation bytes before IAC SE
    BadSubnegotiation,      // IAC inside a subnegotiation followed by neither IAC nor SE
    EmptySubnegotiation,    // IAC SB IAC SE: no option
};

// What `violation` means, e.g. "a subnegotiation longer than 255 bytes".
std::string ViolationText(Violation violation);

// What the Telnet layer found in the bytes it was given, in order.
class TelnetHandler {
  public:
    virtual ~TelnetHandler() = default;
    // A run of data bytes, IAC IAC already made one 255 (and, where the
    // server does not send binary, CR NUL made a CR).
    virtual void Data(const std::uint8_t* bytes, std::size_t count) = 0;
    // IAC WILL/WONT/DO/DONT <option>.
    virtual void Negotiation(std::uint8_t verb, std::uint8_t option) = 0;
    // IAC SB <option> <payload> IAC SE, the payload unescaped.
    virtual void Subnegotiation(std::uint8_t option, const std::uint8_t* payload,
                                std::size_t size) = 0;
    // The first violation; nothing more is parsed after it.
    virtual void Violated(Violation violation) = 0;
};

// Telnet's framing of a byte stream. Keeps what a command split over two
// reads needs, never more than one subnegotiation (kMaxSubnegotiation).
class TelnetParser {
  public:
    // The server sends binary (it agreed to WILL BINARY): a CR is a CR.
    // Otherwise CR NUL stands for a lone CR (RFC 854's NVT).
    void SetBinary(bool binary) { binary_ = binary; }

    void Feed(const std::uint8_t* bytes, std::size_t count, TelnetHandler& handler);

    bool Failed() const { return violation_ != Violation::None; }

  private:
    enum class State { Data, DataCr, Iac, Verb, SbOption, Sb, SbIac, Failed };

    void Fail(Violation violation, TelnetHandler& handler);

    State state_ = State::Data;
    bool binary_ = false;
    std::uint8_t verb_ = 0;
    std::uint8_t sbOption_ = 0;
    std::vector<std::uint8_t> sb_;
    Violation violation_ = Violation::None;
};

// Appends `count` data bytes to `out` as Telnet sends them: each 255
// doubled and, without binary, a CR followed by NUL.
void EncodeData(const std::uint8_t* bytes, std::size_t count, bool binary,
                std::vector<std::uint8_t>& out);

// Appends IAC SB COM-PORT-OPTION <command> <value> IAC SE, each 255 in the
// value doubled.
void EncodeCommand(Command command, const std::uint8_t* value, std::size_t size,
                   std::vector<std::uint8_t>& out);

// SET-BAUDRATE's value: four bytes, most significant first.
std::array<std::uint8_t, 4> BaudRateValue(std::uint32_t rate);

// One option's state at one end, as RFC 1143 keeps it.
enum class OptionState { No, Yes, WantNo, WantYes };

// The client's side of a session: the negotiation, the answers to the
// commands sent, what the server reports and the bytes to send to it. It
// keeps no clock: the caller waits and decides how long.
class ClientSession : private TelnetHandler {
  public:
    ClientSession();

    // The client's opening requests: WILL COM-PORT-OPTION, WILL BINARY, DO
    // BINARY, a modem-state mask that reports every change of the lines
    // and a line-state mask that reports the line's errors (answers to
    // those are not waited for), and a request for the server's signature.
    void Start();

    // Takes bytes from the server. Data goes to `data` (appended); the
    // answers, reports and negotiation replies are kept. Nothing is taken
    // after a violation or a refusal of the COM-PORT-OPTION.
    void Receive(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data);

    // Bytes to send to the server, in order; the caller takes them away
    // (and must send them before any data it encodes after).
    std::vector<std::uint8_t>& Outbox() { return outbox_; }
    std::size_t OutboxSize() const { return outbox_.size(); }

    // The negotiation has settled: the server agreed to the COM-PORT-OPTION
    // and answered both BINARY requests (either way).
    bool Negotiated() const;
    // The server refused the COM-PORT-OPTION (DONT), at the start or later.
    bool ComPortRefused() const { return comPortRefused_; }
    // The first violation of the protocol, None while there is none.
    Violation Failure() const { return violation_; }

    // Each direction in binary: what the server agreed to.
    bool SendsBinary() const { return us_[kBinary] == OptionState::Yes; }
    bool ReceivesBinary() const { return them_[kBinary] == OptionState::Yes; }

    // Queues a command for the server and forgets earlier answers to it, so
    // that the next answer is the one to this.
    void Request(Command command, const std::uint8_t* value, std::size_t size);
    void Request(Command command, std::uint8_t value) { Request(command, &value, 1); }

    // The value of the first answer to `command` since its last request, or
    // any unasked one; none yet. Taking it removes it.
    std::optional<std::vector<std::uint8_t>> TakeAnswer(Command command);

    // Appends data to the outbox as the negotiated mode wants it.
    void SendData(const std::uint8_t* bytes, std::size_t count);

    // The server asked to stop sending data and commands (FLOWCONTROL-
    // SUSPEND) and has not resumed yet.
    bool Suspended() const { return suspended_; }

    // The server's signature as it sent it, at most kMaxSubnegotiation
    // bytes; empty when it sent none.
    const std::string& Signature() const { return signature_; }
    // The server sent a SIGNATURE (an answer to the client's request, empty
    // or not).
    bool SignatureAnswered() const { return signatureAnswered_; }

    // What the server reported of its line (NOTIFY-LINESTATE) and modem
    // lines (NOTIFY-MODEMSTATE), counted from the start of the session:
    // each report of an error counts one, each change of a line one.
    struct Reports {
        std::uint64_t frame = 0;
        std::uint64_t parity = 0;
        std::uint64_t overrun = 0;
        std::uint64_t breaks = 0;
        std::uint64_t cts = 0;
        std::uint64_t dsr = 0;
        std::uint64_t ri = 0;
        std::uint64_t dcd = 0;
        std::optional<std::uint8_t> modemState;  // the last one reported
    };
    const Reports& Reported() const { return reports_; }

    OptionState Ours(std::uint8_t option) const { return us_[option]; }
    OptionState Theirs(std::uint8_t option) const { return them_[option]; }

  private:
    void Data(const std::uint8_t* bytes, std::size_t count) override;
    void Negotiation(std::uint8_t verb, std::uint8_t option) override;
    void Subnegotiation(std::uint8_t option, const std::uint8_t* payload,
                        std::size_t size) override;
    void Violated(Violation violation) override;

    void Send(std::uint8_t verb, std::uint8_t option);
    void AskToEnable(bool ours, std::uint8_t option);
    void ServerCommand(std::uint8_t code, const std::uint8_t* value, std::size_t size);
    void ModemState(std::uint8_t state);
    bool Wanted(bool ours, std::uint8_t option) const;

    TelnetParser parser_;
    std::vector<std::uint8_t> outbox_;
    std::vector<std::uint8_t>* data_ = nullptr;  // during Receive
    std::array<OptionState, 256> us_{};
    std::array<OptionState, 256> them_{};
    // Options refused once: a server that asks again gets no second answer,
    // so a flood of requests cannot grow the outbox.
    std::array<bool, 256> refusedUs_{};
    std::array<bool, 256> refusedThem_{};
    bool comPortRefused_ = false;
    Violation violation_ = Violation::None;
    bool suspended_ = false;
    std::string signature_;
    bool signatureAnswered_ = false;
    Reports reports_;
    // At most one answer kept per command: the first since its request.
    std::array<std::optional<std::vector<std::uint8_t>>, kCommandCount> answers_{};
};

}  // namespace ravok::port::rfc2217
