// Ports behind RFC 2217 servers that misbehave (tests/rfc2217/hostile-server,
// which runs this test and names its servers' ports in
// RAVOK_RFC2217_SERVERS): each fault is a clear failure at the step it
// hits, within the time-outs, and nothing is left open. Runs in the Windows
// build too, through Winsock under Wine, against the same servers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "port/SerialPort.h"
#include "portuse/PortTexts.h"
#ifndef _WIN32
#include "support/Descriptors.h"
#endif

using namespace ravok::port;
using Clock = std::chrono::steady_clock;

namespace {

// Catches a hang only: every case ends within a few of the short
// time-outs below, or a write deadline of about a second.
constexpr long long kHangMs = 60000;

// Short, so that the table runs in seconds; the program's own are longer.
PortEnvironment ShortTimeouts() {
    PortEnvironment environment;
    environment.remoteTimeouts = {2000, 1000, 500};
    return environment;
}

std::map<std::string, std::string> Servers() {
    std::map<std::string, std::string> servers;
    const char* list = std::getenv("RAVOK_RFC2217_SERVERS");
    std::string text = list ? list : "";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            servers[entry.substr(0, equals)] = "rfc2217://127.0.0.1:" + entry.substr(equals + 1);
        }
        start = end + 1;
    }
    return servers;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

LineSetup Raw7E1(std::uint32_t rate, FlowControl flow = FlowControl::None) {
    LineSetup setup;
    setup.value = rate;
    setup.raw = true;
    setup.flow = flow;
    return setup;
}

class RemotePortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        servers_ = Servers();
        if (servers_.empty()) {
            GTEST_SKIP() << "no servers: run this under tests/rfc2217/hostile-server";
        }
#ifndef _WIN32
        descriptors_ = ravok::testing::OpenDescriptors();
#endif
    }
    void TearDown() override {
#ifndef _WIN32
        if (!servers_.empty()) {
            EXPECT_EQ(ravok::testing::OpenDescriptors(), descriptors_)
                << "a connection was left open";
        }
#endif
    }
    const std::string& Server(const std::string& scenario) { return servers_.at(scenario); }

    std::map<std::string, std::string> servers_;
    int descriptors_ = 0;
};

// Writes `bytes` and reads back what the server echoes, until all came or
// a read fails; the bytes read.
std::vector<std::uint8_t> RoundTrip(PortHandle& handle, const std::vector<std::uint8_t>& bytes,
                                    ReadOutcome& last) {
    std::size_t written = 0;
    const WriteOutcome wrote = WriteAll(handle, bytes.data(), bytes.size(), written);
    EXPECT_TRUE(wrote.Ok()) << ravok::portuse::WriteFailureReason(wrote);
    std::vector<std::uint8_t> got;
    const auto start = Clock::now();
    while (got.size() < bytes.size() && MsSince(start) < kHangMs) {
        std::uint8_t buffer[4096];
        last = ReadSome(handle, buffer, sizeof buffer, 200);
        if (last.error != ReadError::None) break;
        got.insert(got.end(), buffer, buffer + last.count);
    }
    return got;
}

}  // namespace

// Each fault that ends the open or the configuration, and what the user is
// told: the step, the reason, the server named as every output names it.
TEST_F(RemotePortTest, EachFaultFailsClearlyAtItsStep) {
    struct Case {
        const char* scenario;
        OpenError openError;            // None: the open succeeds
        ConfigureError configureError;  // for an open that succeeds
        const char* said;               // in the reason
    };
    const Case cases[] = {
        {"silent", OpenError::NotRfc2217, ConfigureError::None,
         "no answer to the Telnet negotiation within 1000 ms: is it an RFC 2217 server?"},
        {"close-at-once", OpenError::NotRfc2217, ConfigureError::None,
         "the server closed the connection during the negotiation"},
        {"banner-busy", OpenError::NotRfc2217, ConfigureError::None,
         "the server closed the connection during the negotiation, saying 'Port already in use'"},
        {"refuse-comport", OpenError::NotRfc2217, ConfigureError::None,
         "the server refused the COM-PORT-OPTION"},
        {"no-answers", OpenError::None, ConfigureError::ReadBack,
         "reading the settings back: no answer to SET-BAUDRATE within 500 ms"},
        {"refuse-rate", OpenError::None, ConfigureError::WriteSettings,
         "the server answered SET-BAUDRATE with no rate (0)"},
        {"bad-length", OpenError::None, ConfigureError::WriteSettings,
         "the server answered SET-BAUDRATE with 2 bytes"},
        {"malformed", OpenError::None, ConfigureError::ReadBack,
         "the server broke the protocol: it sent a Telnet command that does not exist"},
        {"stray-iac", OpenError::None, ConfigureError::ReadBack,
         "the server broke the protocol: it sent a subnegotiation with a stray IAC"},
        {"oversized", OpenError::None, ConfigureError::ReadBack,
         "the server broke the protocol: it sent a subnegotiation longer than 255 bytes"},
        {"endless-sb", OpenError::None, ConfigureError::ReadBack,
         "no answer to SET-BAUDRATE within 500 ms"},
    };
    const PortEnvironment environment = ShortTimeouts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string address = Server(c.scenario);
        const auto start = Clock::now();
        PortHandle handle = OpenDevice(address, environment);
        if (c.openError != OpenError::None) {
            EXPECT_FALSE(handle.IsValid());
            EXPECT_EQ(handle.Error(), c.openError);
            EXPECT_EQ(handle.FailedStep(), OpenStep::Negotiate);
            const std::string reason = ravok::portuse::OpenFailureReason(handle);
            EXPECT_EQ(reason.rfind(address + ": ", 0), 0u) << reason;
            EXPECT_NE(reason.find(c.said), std::string::npos) << reason;
        } else {
            ASSERT_TRUE(handle.IsValid()) << ravok::portuse::OpenFailureReason(handle);
            const ConfigureOutcome outcome = ConfigureLine(handle, Raw7E1(842105));
            EXPECT_EQ(outcome.error, c.configureError);
            const std::string reason = ravok::portuse::RefusalReason(outcome);
            EXPECT_EQ(reason.rfind(address + ": ", 0), 0u) << reason;
            EXPECT_NE(reason.find(c.said), std::string::npos) << reason;
            EXPECT_EQ(ravok::portuse::ConfiguredMessage(outcome),
                      "error configuring 842105 (000CD979)");
            ClosePort(handle);
        }
        EXPECT_LT(MsSince(start), kHangMs);
    }
}

// Nothing listens, or the text is no address: the open fails before any
// byte goes out, and says why.
TEST_F(RemotePortTest, NoServerAndBadAddresses) {
    const PortEnvironment environment = ShortTimeouts();
    // The good server's port, once its server is stopped, would be a race;
    // port 1 on the loopback interface has no server on a test machine.
    PortHandle refused = OpenDevice("rfc2217://127.0.0.1:1", environment);
    EXPECT_EQ(refused.Error(), OpenError::Unreachable);
    EXPECT_EQ(refused.FailedStep(), OpenStep::Connect);
    EXPECT_NE(ravok::portuse::OpenFailureReason(refused).find("rfc2217://127.0.0.1:1: "),
              std::string::npos);

    PortHandle bad = OpenDevice("rfc2217://127.0.0.1:99999", environment);
    EXPECT_EQ(bad.Error(), OpenError::BadAddress);
    EXPECT_EQ(ravok::portuse::OpenFailureReason(bad),
              "'rfc2217://127.0.0.1:99999' is not rfc2217://HOST:PORT: the port must be a number "
              "from 1 to 65535");
}

// A good server: the settings as the server answers them, the signature
// quoted with its escape sequence made harmless, every byte value (IAC and
// CR among them) through and back; the same through a server that refuses
// binary, where the network virtual terminal's CR NUL carries a CR; and
// through a flood of option requests.
TEST_F(RemotePortTest, DataCrossesIntactEitherWay) {
    std::vector<std::uint8_t> everyByte;
    for (int round = 0; round < 4; ++round) {
        for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<std::uint8_t>(b));
    }
    for (const char* scenario : {"good", "refuse-binary", "flood-options"}) {
        SCOPED_TRACE(scenario);
        PortHandle handle = OpenDevice(Server(scenario), ShortTimeouts());
        ASSERT_TRUE(handle.IsValid()) << ravok::portuse::OpenFailureReason(handle);
        const ConfigureOutcome outcome = ConfigureLine(handle, Raw7E1(0x71000304));
        ASSERT_TRUE(outcome.Accepted()) << ravok::portuse::RefusalReason(outcome);
        EXPECT_EQ(outcome.readBack, 0x71000304u);
        EXPECT_TRUE(outcome.ratesArePlain);
        EXPECT_EQ(outcome.framingSet, k7E1);
        const auto verdict = ravok::portuse::JudgeConfiguration(outcome, ReadRateFacts(handle));
        ASSERT_TRUE(verdict);
        EXPECT_TRUE(verdict->codeWordTakenAsRate);
        if (std::string(scenario) == "good") {
            const auto lines = ravok::portuse::VerdictLines(*verdict, '.');
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(),
                      "The server 'hostile-test ?[31mred?[0m' does not say what rate its "
                      "hardware really makes: this verdict rests on the server's answer.");
        }
        ReadOutcome last;
        EXPECT_EQ(RoundTrip(handle, everyByte, last), everyByte);
        EXPECT_TRUE(ClosePort(handle).Ok());
    }
}

// A server that never answers SET-CONTROL does not support it: the port
// still works, and no flow control is known to be set.
TEST_F(RemotePortTest, UnansweredControlIsNoFailure) {
    PortHandle handle = OpenDevice(Server("no-control"), ShortTimeouts());
    ASSERT_TRUE(handle.IsValid());
    const ConfigureOutcome outcome = ConfigureLine(handle, Raw7E1(115200, FlowControl::RtsCts));
    ASSERT_TRUE(outcome.Accepted()) << ravok::portuse::RefusalReason(outcome);
    EXPECT_EQ(outcome.flowSet, FlowControl::None);
    EXPECT_EQ(outcome.readBack, 115200u);

    // Where it answers, the flow control is the answer's.
    PortHandle good = OpenDevice(Server("good"), ShortTimeouts());
    ASSERT_TRUE(good.IsValid());
    EXPECT_EQ(ConfigureLine(good, Raw7E1(115200, FlowControl::RtsCts)).flowSet,
              FlowControl::RtsCts);
    // A rate the server will not make is its answer: the verdict judges it.
    PortHandle other = OpenDevice(Server("other-rate"), ShortTimeouts());
    ASSERT_TRUE(other.IsValid());
    const ConfigureOutcome nine = ConfigureLine(other, Raw7E1(842105));
    ASSERT_TRUE(nine.Accepted());
    EXPECT_EQ(nine.readBack, 9600u);
    EXPECT_FALSE(ravok::portuse::JudgeConfiguration(nine)->RateUsable());
}

// Faults in the middle of the data: a server that closes (the port is gone,
// as a pulled adapter), one that suspends the client for good (the write
// times out at its deadline), one that floods (the client keeps a bounded
// buffer, counts what it had to drop, and closes in time).
TEST_F(RemotePortTest, FaultsInTheMiddleEndClearly) {
    {
        PortHandle handle = OpenDevice(Server("close-mid-check"), ShortTimeouts());
        ASSERT_TRUE(handle.IsValid());
        ASSERT_TRUE(ConfigureLine(handle, Raw7E1(115200)).Accepted());
        const std::vector<std::uint8_t> bytes(1500, 'U');
        ReadOutcome last;
        EXPECT_EQ(RoundTrip(handle, bytes, last).size(), 1500u);
        // The rest is echoed up to 2000 bytes, then the server goes.
        const auto start = Clock::now();
        std::vector<std::uint8_t> more(1500, 'U');
        const auto got = RoundTrip(handle, more, last);
        EXPECT_EQ(got.size(), 500u);
        EXPECT_EQ(last.error, ReadError::Vanished);
        EXPECT_EQ(last.system.text, "the server closed the connection");
        std::size_t written = 0;
        std::vector<std::uint8_t> after(10, 'U');
        const WriteOutcome failed = WriteAll(handle, after.data(), after.size(), written);
        EXPECT_EQ(failed.error, WriteError::Failed);
        EXPECT_LT(MsSince(start), kHangMs);
        ClosePort(handle);
    }
    {
        PortHandle handle = OpenDevice(Server("suspend"), ShortTimeouts());
        ASSERT_TRUE(handle.IsValid());
        ASSERT_TRUE(ConfigureLine(handle, Raw7E1(115200)).Accepted());
        // The server suspends the session after 100 bytes; what is written
        // once that has come waits until its deadline.
        std::vector<std::uint8_t> bytes(200, 'U');
        std::size_t written = 0;
        ASSERT_TRUE(WriteAll(handle, bytes.data(), bytes.size(), written).Ok());
        std::uint8_t buffer[16];
        EXPECT_EQ(ReadSome(handle, buffer, sizeof buffer, 300).count, 0u);
        bytes.assign(1000, 'U');
        const auto start = Clock::now();
        const WriteOutcome outcome = WriteAll(handle, bytes.data(), bytes.size(), written);
        EXPECT_EQ(outcome.error, WriteError::TimedOut)
            << ravok::portuse::WriteFailureReason(outcome);
        EXPECT_EQ(written, 0u);
        EXPECT_LT(MsSince(start), kHangMs);
        // What the server holds is not known: all that was written may not
        // have gone, and the close says so; it ends in time all the same.
        const CloseOutcome closed = ClosePort(handle);
        EXPECT_EQ(closed.Error(), CloseError::QueueUnknown);
        EXPECT_EQ(closed.unsent, 200u);
        EXPECT_EQ(closed.queueUnreadable.text, "the server holds the session suspended");
        EXPECT_LT(MsSince(start), kHangMs);
    }
    {
        PortHandle handle = OpenDevice(Server("flood-data"), ShortTimeouts());
        ASSERT_TRUE(handle.IsValid());
        ASSERT_TRUE(ConfigureLine(handle, Raw7E1(115200)).Accepted());
        // Nobody reads for a while: the flood waits in the connection, not
        // in a buffer of this program's that grows.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::uint8_t buffer[1024];
        const ReadOutcome read = ReadSome(handle, buffer, sizeof buffer, 200);
        EXPECT_GT(read.count, 0u);
        const auto start = Clock::now();
        ClosePort(handle);
        EXPECT_LT(MsSince(start), kHangMs);
    }
}
