// The RFC 2217 client's protocol without a socket: Telnet's framing of a
// byte stream (split anywhere), the option negotiation, the commands and
// their answers, what the server reports, and the port text
// "rfc2217://HOST:PORT". No network: it runs in the Windows build too.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "port/Rfc2217Protocol.h"
#include "port/SerialPort.h"

using namespace ravok::port;
using namespace ravok::port::rfc2217;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What the parser found, as text: "data 41 42", "will 0", "sb 44: 65 00",
// "violation ...".
class Recorder : public TelnetHandler {
  public:
    std::vector<std::string> events;
    Bytes data;

    void Data(const std::uint8_t* bytes, std::size_t count) override {
        data.insert(data.end(), bytes, bytes + count);
        // Runs split anywhere: only the bytes matter, joined.
        if (events.empty() || events.back() != "data") events.push_back("data");
    }
    void Negotiation(std::uint8_t verb, std::uint8_t option) override {
        static const char* const kVerbs[] = {"will", "wont", "do", "dont"};
        events.push_back(std::string(kVerbs[verb - kWill]) + " " + std::to_string(option));
    }
    void Subnegotiation(std::uint8_t option, const std::uint8_t* payload,
                        std::size_t size) override {
        std::string text = "sb " + std::to_string(option) + ":";
        for (std::size_t i = 0; i < size; ++i) text += " " + std::to_string(payload[i]);
        events.push_back(text);
    }
    void Violated(Violation violation) override {
        events.push_back("violation " + ViolationText(violation));
    }
};

Recorder Parse(const Bytes& bytes, bool binary, std::size_t pieceSize) {
    TelnetParser parser;
    parser.SetBinary(binary);
    Recorder recorder;
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
        const std::size_t n = std::min(pieceSize, bytes.size() - at);
        parser.Feed(bytes.data() + at, n, recorder);
    }
    return recorder;
}

Bytes Sb(std::uint8_t code, Bytes value) {
    Bytes bytes = {kIac, kSb, kComPortOption, code};
    for (std::uint8_t b : value) {
        bytes.push_back(b);
        if (b == kIac) bytes.push_back(kIac);
    }
    bytes.insert(bytes.end(), {kIac, kSe});
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

// Every framing case, fed whole and split into single bytes and pairs: a
// command cut between two reads is the same command.
TEST(rfc2217_test, TelnetFramingWhereverTheStreamIsCut) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool binary;
        std::vector<std::string> events;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"plain data", {'A', 'B', 0x0D, 0x00}, true, {"data"}, {'A', 'B', 0x0D, 0x00}},
        {"IAC IAC is one 255", {'A', kIac, kIac, 'B'}, true, {"data"}, {'A', 0xFF, 'B'}},
        {"negotiation between data",
         {'A', kIac, kWill, 0, 'B'},
         true,
         {"data", "will 0", "data"},
         {'A', 'B'}},
        {"subnegotiation, its 255 doubled",
         Sb(101, {0, 0, 0xFF, 0xFF}),
         true,
         {"sb 44: 101 0 0 255 255"},
         {}},
        {"NOP, GA and a stray SE are nothing",
         {kIac, kNop, 'x', kIac, 249, kIac, kSe},
         true,
         {"data"},
         {'x'}},
        {"without binary, CR NUL is a CR",
         {'a', 0x0D, 0x00, 'b', 0x0D, 0x0A},
         false,
         {"data"},
         {'a', 0x0D, 'b', 0x0D, 0x0A}},
        {"in binary, CR NUL is both", {0x0D, 0x00}, true, {"data"}, {0x0D, 0x00}},
        {"an unknown command ends it",
         {'a', kIac, 0x10, 'b'},
         true,
         {"data", "violation a Telnet command that does not exist"},
         {'a'}},
        {"a stray IAC in a subnegotiation",
         {kIac, kSb, 44, 101, kIac, 'x', 'y'},
         true,
         {"violation a subnegotiation with a stray IAC"},
         {}},
        {"a subnegotiation without an option",
         {kIac, kSb, kIac, kSe},
         true,
         {"violation a subnegotiation without an option"},
         {}},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{2}}) {
            if (piece == 0) continue;
            const Recorder got = Parse(c.bytes, c.binary, piece);
            EXPECT_EQ(got.events, c.events) << c.name << ", pieces of " << piece;
            EXPECT_EQ(got.data, c.data) << c.name << ", pieces of " << piece;
        }
    }
}

// A subnegotiation may hold kMaxSubnegotiation bytes, its doubled 255s
// counted once; one byte more ends the session, however slowly it comes,
// and nothing after it is parsed.
TEST(rfc2217_test, SubnegotiationsAreBounded) {
    Bytes longest(kMaxSubnegotiation - 1, 0xFF);  // with the command code: the most taken
    const Recorder fits = Parse(Sb(100, longest), true, 7);
    ASSERT_EQ(fits.events.size(), 1u);
    EXPECT_EQ(fits.events[0].rfind("sb 44: 100 255", 0), 0u);

    Bytes tooLong = {kIac, kSb, 44};
    tooLong.insert(tooLong.end(), kMaxSubnegotiation + 1, 'x');
    tooLong.insert(tooLong.end(), {kIac, kSe, 'd'});
    for (const std::size_t piece : {tooLong.size(), std::size_t{1}}) {
        const Recorder got = Parse(tooLong, true, piece);
        EXPECT_EQ(got.events, std::vector<std::string>{"violation a subnegotiation longer than "
                                                       "255 bytes"});
        EXPECT_TRUE(got.data.empty());
    }
}

TEST(rfc2217_test, DataAndCommandsAreEscaped) {
    Bytes out;
    const Bytes data = {'a', 0xFF, 0x0D, 'b'};
    EncodeData(data.data(), data.size(), true, out);
    EXPECT_EQ(out, (Bytes{'a', 0xFF, 0xFF, 0x0D, 'b'}));
    out.clear();
    EncodeData(data.data(), data.size(), false, out);
    EXPECT_EQ(out, (Bytes{'a', 0xFF, 0xFF, 0x0D, 0x00, 'b'}));
    out.clear();
    // 4294967295 baud: every byte of the value doubled.
    const auto rate = BaudRateValue(0xFFFFFFFFu);
    EncodeCommand(Command::SetBaudRate, rate.data(), rate.size(), out);
    EXPECT_EQ(out, Sb(1, {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(BaudRateValue(842105), (std::array<std::uint8_t, 4>{0x00, 0x0C, 0xD9, 0x79}));
}

namespace {

// A session fed the server's bytes, its data and its outbox taken apart.
struct Talk {
    ClientSession session;
    Bytes data;

    Bytes Sent() {
        Bytes sent = session.Outbox();
        session.Outbox().clear();
        return sent;
    }
    void Hear(const Bytes& bytes) { session.Receive(bytes.data(), bytes.size(), data); }
};

Bytes Verb(std::uint8_t verb, std::uint8_t option) { return {kIac, verb, option}; }

}  // namespace

// The negotiation as ser2net makes it (it offers first), as a server that
// only answers makes it, and what each refusal leaves.
TEST(rfc2217_test, NegotiationSettlesWithoutLoops) {
    // ser2net's greeting comes before the client's requests are read.
    Talk t;
    t.session.Start();
    const Bytes opening = t.Sent();
    EXPECT_EQ(Bytes(opening.begin(), opening.begin() + 9),
              Join({Verb(kWill, 44), Verb(kWill, 0), Verb(kDo, 0)}));
    t.Hear(Join({Verb(kWill, 3), Verb(kDo, 3), Verb(kWill, 1), Verb(kDont, 1), Verb(kDo, 0),
                 Verb(kWill, 0), Verb(kDo, 44)}));
    EXPECT_TRUE(t.session.Negotiated());
    EXPECT_TRUE(t.session.SendsBinary());
    EXPECT_TRUE(t.session.ReceivesBinary());
    // Go-ahead suppressed both ways, echo refused; the answers to requests
    // that confirm what was asked are not answered again.
    EXPECT_EQ(t.Sent(), Join({Verb(kDo, 3), Verb(kWill, 3), Verb(kDont, 1)}));
    t.Hear(Join({Verb(kDo, 0), Verb(kWill, 0), Verb(kDo, 44), Verb(kWill, 1)}));
    EXPECT_TRUE(t.Sent().empty()) << "a confirmation was answered, or a refusal repeated";

    // A server that refuses binary: data goes as the network virtual terminal
    // wants it, a CR with a NUL.
    Talk nvt;
    nvt.session.Start();
    nvt.Sent();
    nvt.Hear(Join({Verb(kDont, 0), Verb(kWont, 0), Verb(kDo, 44)}));
    EXPECT_TRUE(nvt.session.Negotiated());
    EXPECT_FALSE(nvt.session.SendsBinary());
    const Bytes cr = {0x0D};
    nvt.session.SendData(cr.data(), cr.size());
    EXPECT_EQ(nvt.Sent(), (Bytes{0x0D, 0x00}));
    nvt.Hear({0x0D, 0x00, 'x'});
    EXPECT_EQ(nvt.data, (Bytes{0x0D, 'x'}));

    // No COM-PORT-OPTION: refused, at the start or later; nothing is taken after.
    Talk refused;
    refused.session.Start();
    refused.Hear(Verb(kDont, 44));
    EXPECT_TRUE(refused.session.ComPortRefused());
    EXPECT_FALSE(refused.session.Negotiated());
    refused.Hear({'a'});
    EXPECT_TRUE(refused.data.empty());

    // A flood of requests for options nobody wants: each refused once.
    Talk flood;
    flood.session.Start();
    flood.Sent();
    Bytes requests;
    for (int round = 0; round < 100; ++round) {
        for (int option = 5; option < 40; ++option) {
            const Bytes will = Verb(kWill, static_cast<std::uint8_t>(option));
            const Bytes doIt = Verb(kDo, static_cast<std::uint8_t>(option));
            requests.insert(requests.end(), will.begin(), will.end());
            requests.insert(requests.end(), doIt.begin(), doIt.end());
        }
    }
    flood.Hear(requests);
    EXPECT_EQ(flood.Sent().size(), 35u * 2 * 3);
}

// Answers are kept per command, the first since its request; reports are
// counted; a suspend holds until the resume; the signature is kept as sent.
TEST(rfc2217_test, AnswersAndReports) {
    Talk t;
    t.session.Start();
    t.Hear(Join({Verb(kDo, 44), Verb(kWill, 0), Verb(kDo, 0)}));
    t.Sent();
    t.session.Request(Command::SetParity, kParityEven);
    EXPECT_EQ(t.Sent(), Sb(3, {3}));
    EXPECT_FALSE(t.session.TakeAnswer(Command::SetParity));
    t.Hear(Join({Sb(103, {3}), Sb(103, {1}), Sb(101, {0, 1, 0x86, 0xA0})}));
    EXPECT_EQ(t.session.TakeAnswer(Command::SetParity), Bytes{3});
    EXPECT_FALSE(t.session.TakeAnswer(Command::SetParity)) << "an answer taken twice";
    // An answer to a command asked before the last request is forgotten.
    t.session.Request(Command::SetBaudRate, BaudRateValue(9600).data(), 4);
    EXPECT_FALSE(t.session.TakeAnswer(Command::SetBaudRate));
    t.Hear(Sb(101, {0, 0, 0x25, 0x80}));
    EXPECT_EQ(t.session.TakeAnswer(Command::SetBaudRate), (Bytes{0, 0, 0x25, 0x80}));

    // CTS high (from a first report without a change), low, high again
    // without the delta bit: two changes. A frame and a parity error in
    // one report, an overrun in another.
    t.Hear(Join({Sb(107, {0x10}), Sb(107, {0x01}), Sb(107, {0x10}), Sb(106, {0x0C}),
                 Sb(106, {0x02}), Sb(106, {0x61})}));
    const auto& r = t.session.Reported();
    EXPECT_EQ(r.cts, 2u);
    EXPECT_EQ(r.dsr, 0u);
    EXPECT_EQ(r.frame, 1u);
    EXPECT_EQ(r.parity, 1u);
    EXPECT_EQ(r.overrun, 1u);
    EXPECT_EQ(r.breaks, 0u);

    t.Hear(Sb(108, {}));
    EXPECT_TRUE(t.session.Suspended());
    t.Hear(Sb(109, {}));
    EXPECT_FALSE(t.session.Suspended());

    t.Hear(Sb(100, {'s', 'e', 'r', 0x1B, '2'}));
    t.Hear(Sb(100, {'o', 't', 'h', 'e', 'r'}));
    EXPECT_EQ(t.session.Signature(),
              "ser\x1B"
              "2");
    EXPECT_TRUE(t.data.empty());
}

TEST(rfc2217_test, PortTextsAreReadStrictly) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: no address
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:7000", "rfc2217://127.0.0.1:7000"},
        {"RFC2217://Serial-Server.Lab:2001", "rfc2217://serial-server.lab:2001"},
        {"rfc2217://[::1]:7000", "rfc2217://[::1]:7000"},
        {"rfc2217://[FE80::1%eth0]:65535", "rfc2217://[fe80::1%eth0]:65535"},
        {"rfc2217://[::ffff:10.0.0.1]:1", "rfc2217://[::ffff:10.0.0.1]:1"},
        {"rfc2217://[1:2:3:4:5:6:7:8]:1", "rfc2217://[1:2:3:4:5:6:7:8]:1"},
        {"rfc2217://localhost:1", "rfc2217://localhost:1"},
        {"rfc2217://127.0.0.1", nullptr},
        {"rfc2217://127.0.0.1:", nullptr},
        {"rfc2217://127.0.0.1:0", nullptr},
        {"rfc2217://127.0.0.1:65536", nullptr},
        {"rfc2217://127.0.0.1:07000", nullptr},
        {"rfc2217://127.0.0.1:7000/", nullptr},
        {"rfc2217://127.0.0.1:7000?ign_set_control", nullptr},
        {"rfc2217://256.0.0.1:7000", nullptr},
        {"rfc2217://1.2.3:7000", nullptr},
        {"rfc2217://010.0.0.1:7000", nullptr},
        {"rfc2217://::1:7000", nullptr},
        {"rfc2217://[::1:7000", nullptr},
        {"rfc2217://[1::2::3]:7000", nullptr},
        {"rfc2217://[12345::1]:7000", nullptr},
        {"rfc2217://[1:2:3:4:5:6:7:8:9]:7000", nullptr},
        {"rfc2217://[::1]7000", nullptr},
        {"rfc2217://under_score:7000", nullptr},
        {"rfc2217://-lead:7000", nullptr},
        {"rfc2217://a..b:7000", nullptr},
        {"rfc2217://host\n:7000", nullptr},
        {"rfc2217://:7000", nullptr},
        {"telnet://127.0.0.1:7000", nullptr},
        {"/dev/ttyS0", nullptr},
    };
    for (const Case& c : cases) {
        const RemoteAddressParse parse = ParseRemoteAddress(c.text);
        if (c.shown) {
            ASSERT_TRUE(parse.address) << c.text << ": " << parse.problem;
            EXPECT_EQ(parse.address->Text(), c.shown);
            EXPECT_TRUE(parse.problem.empty());
        } else {
            EXPECT_FALSE(parse.address) << c.text;
            EXPECT_FALSE(parse.problem.empty()) << c.text;
        }
    }
    EXPECT_TRUE(IsRemoteText("Rfc2217://x"));
    EXPECT_FALSE(IsRemoteText("rfc2217:/x"));
    const std::string longName(254, 'a');
    EXPECT_FALSE(ParseRemoteAddress("rfc2217://" + longName + ":1").address);
}
