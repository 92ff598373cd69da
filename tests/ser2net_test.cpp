// Ports behind a real RFC 2217 server: Debian's ser2net, started here on the
// loopback interface for a pseudo-terminal. The output test and the line
// check through it, alone and in a rack beside local ports, and pyserial's
// RFC 2217 client as a peer: driven by either, the server sets its port the
// same way.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "linecheck/LineCheck.h"
#include "linecheck/LineCheckTexts.h"
#include "port/SerialPort.h"
#include "port/Termios2.h"
#include "support/CliRun.h"
#include "support/Descriptors.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"
#include "support/Ser2net.h"

using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::PseudoTerminal;
using ravok::testing::RunCliWith;
using ravok::testing::Ser2net;
using json = nlohmann::json;
namespace port = ravok::port;

namespace {

#define NEED_SER2NET()                                                                     \
    if (!Ser2net::Available()) {                                                           \
        GTEST_SKIP() << "ser2net is missing: scripts/test installs it (scripts/packages)"; \
    }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

// send-test through the server: the server's answer is the read-back, the
// server is named as it names itself, and the pattern arrives at its port.
TEST(ser2net_test, SendTestThroughTheServer) {
    NEED_SER2NET();
    PseudoTerminal device;
    Ser2net server(device.SlavePath());
    const int descriptors = ravok::testing::OpenDescriptors();

    auto r = RunCliWith({"send-test", "--port", server.Address(), "--rate", "842105"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{
                  "Baud set to 842105 (000CD979)",
                  "The server 'ser2net' does not say what rate its hardware really makes: this "
                  "verdict rests on the server's answer.",
                  "Wrote 10 of 10 bytes"}));
    EXPECT_EQ(device.Read(10), std::vector<std::uint8_t>(10, 0x55));

    // A code word is a plain rate to the server, as to a tty driver.
    r = RunCliWith(
        {"send-test", "--device", server.Address(), "--code", "0x71000304", "--format", "json"});
    EXPECT_EQ(r.status, 1) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["port"], nullptr);
    EXPECT_EQ(doc["device"], server.Address());
    EXPECT_EQ(doc["configurations"][0]["readBack"], 0x71000304u);
    EXPECT_EQ(doc["configurations"][0]["codeWordTakenAsRate"], true);
    EXPECT_EQ(doc["configurations"][0]["verdict"][0],
              "The server took 0x71000304 as a plain rate of 1895826180 baud: it does not read "
              "code words. Use the rate 842105 instead.");
    device.Read(10);
    EXPECT_EQ(ravok::testing::OpenDescriptors(), descriptors);

    // The server gone: the port does not open, and the reason says so.
    server.Stop();
    r = RunCliWith({"send-test", "--port", server.Address(), "--rate", "9600"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravok-cli: failed to open " + server.Address() +
                         ": Connection refused: no server listens there\n");
}

// The line check with one end behind the server, each way, a loopback plug
// behind it (its sender and receiver on one connection), and a rack that
// mixes it with a local pair.
TEST(ser2net_test, LineChecksThroughTheServer) {
    NEED_SER2NET();
    PseudoTerminal remote;
    PseudoTerminal local;
    Ser2net server(remote.SlavePath());

    for (const bool remoteSends : {true, false}) {
        SCOPED_TRACE(remoteSends ? "sending through the server" : "receiving through it");
        // A line carries one way, from its sender.
        LineSimulator line(remoteSends ? remote : local, remoteSends ? local : remote,
                           LinePace{0, 10, 8});
        const std::string a = remoteSends ? server.Address() : local.SlavePath();
        const std::string b = remoteSends ? local.SlavePath() : server.Address();
        const auto r = RunCliWith({"line-check", "--device", a, "--to-device", b, "--rate",
                                   "115200", "--chars", "20000", "--format", "json"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc["charsIntact"], 20000);
        EXPECT_EQ(doc["passed"], true);
        EXPECT_EQ(doc["remoteA"], remoteSends);
        EXPECT_EQ(doc["remoteB"], !remoteSends);
        // The arrival times carry the network's delays only where the
        // receiver is behind the server.
        EXPECT_EQ(doc["networkUncertaintyPpm"].is_null(), remoteSends);
        EXPECT_EQ(doc[remoteSends ? "portA" : "portB"], server.Address());
    }
    LineSimulator line(local, remote, LinePace{0, 10, 8});
    const auto text = RunCliWith({"line-check", "--device", local.SlavePath(), "--to-device",
                                  server.Address(), "--rate", "115200", "--chars", "2000"});
    EXPECT_NE(text.out.find(" port B is behind an RFC 2217 server: the arrival times at port B "
                            "carry the network's delays"),
              std::string::npos)
        << text.out;
}

// The rate of a line whose sender is behind the server is what its far UART
// paces: asked for 100000 baud, a UART that makes 115200 (an 8250 whose
// divisor 1 is the nearest) is measured at that, here, without the
// network's delays, and the check fails as it would with the port here.
TEST(ser2net_test, TheFarUartsPaceIsMeasured) {
    NEED_SER2NET();
    PseudoTerminal remote;
    PseudoTerminal local;
    LineSimulator line(remote, local, LinePace{115200, 10, 8});
    Ser2net server(remote.SlavePath());
    const auto r =
        RunCliWith({"line-check", "--device", server.Address(), "--to-device", local.SlavePath(),
                    "--rate", "100000", "--seconds", "3", "--format", "json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["intact"], true);
    EXPECT_EQ(doc["readBack"], 100000);  // the server's answer
    EXPECT_EQ(doc["rateVerdict"], "measuredOff") << doc["rateProblem"];
    // About +152000 ppm; a busy machine's late sender pulls it down a little.
    EXPECT_NEAR(doc["measuredRate"].get<double>(), 115200, 115200 * 0.05);
    EXPECT_EQ(doc["networkUncertaintyPpm"], nullptr);
}

TEST(ser2net_test, LoopbackPlugBehindTheServer) {
    NEED_SER2NET();
    PseudoTerminal plug;
    LineSimulator line(plug, plug, LinePace{0, 10, 8});
    Ser2net server(plug.SlavePath());
    const auto r = RunCliWith({"line-check", "--device", server.Address(), "--rate", "115200",
                               "--chars", "50000", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["charsIntact"], 50000);
    EXPECT_EQ(doc["loopback"], true);
}

TEST(ser2net_test, RackMixesRemoteAndLocalPorts) {
    NEED_SER2NET();
    PseudoTerminal remote, local, a, b;
    // Paced lines: an unpaced one that a busy machine feeds steadily is
    // judged at the rate it ran. The pairs are under test, not the rate.
    LineSimulator remoteLine(remote, local, LinePace{115200, 10, 8});
    LineSimulator localLine(a, b, LinePace{115200, 10, 8});
    Ser2net server(remote.SlavePath());
    const std::string mixed = server.Address() + ":" + local.SlavePath();
    const std::string plain = a.SlavePath() + ":" + b.SlavePath();
    const auto r = RunCliWith({"line-check", "--pair", mixed, "--pair", plain, "--rate", "115200",
                               "--chars", "10000", "--rate-tolerance", "500000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pair " + mixed + ": passed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pair " + plain + ": passed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total: 2 of 2 pairs passed"), std::string::npos) << r.out;
    // A port in two pairs is refused, by its address as every output shows it.
    const auto twice =
        RunCliWith({"line-check", "--pair", mixed, "--pair",
                    "RFC2217://127.0.0.1:" + std::to_string(server.Port()) + ":" + a.SlavePath(),
                    "--rate", "115200"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("both name '" + server.Address() + "'"), std::string::npos)
        << twice.err;
}

// pyserial's RFC 2217 client and this one, each setting the same things
// through the same server: the server's port ends up the same. (A
// pseudo-terminal keeps 8N1 whatever it is told; the rate and the flow
// control it keeps as set.)
TEST(ser2net_test, PyserialSetsWhatRavokSets) {
    NEED_SER2NET();
    if (std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
        GTEST_SKIP() << "pyserial is missing: scripts/test installs it (python3-serial)";
    }
    struct Case {
        std::uint32_t rate;
        port::Framing framing;
        port::FlowControl flow;
        const char* pyserial;  // the same as serial_for_url's arguments
    };
    const Case cases[] = {
        {842105, port::k7E1, port::FlowControl::None,
         "baudrate=842105, bytesize=7, parity='E', stopbits=1"},
        {115200, port::k8N1, port::FlowControl::RtsCts,
         "baudrate=115200, bytesize=8, parity='N', stopbits=1, rtscts=True"},
        {65535,
         {8, 'N', 2},
         port::FlowControl::None,
         "baudrate=65535, bytesize=8, parity='N', stopbits=2"},
    };
    PseudoTerminal device;
    Ser2net server(device.SlavePath());
    const auto settings = [&] {
        port::LineSettings now;
        EXPECT_EQ(port::ReadLineSettings(device.MasterFd(), now), 0);
        return now;
    };
    const auto reset = [&] {
        port::LineSettings plain = settings();
        port::ApplyFraming(plain, 9600, port::k8N1);
        port::MakeRaw(plain);
        EXPECT_EQ(port::WriteLineSettings(device.MasterFd(), plain), 0);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pyserial);
        // ser2net gives its port back its own settings when a session
        // ends: each client's are read while it is connected. pyserial says
        // when it has set them, and closes when the file "done" appears.
        reset();
        ravok::testing::TempDir dir;
        const std::string done = (dir.Path() / "done").string();
        const std::string script =
            "import os, sys, time, serial\n"
            "s = serial.serial_for_url('rfc2217://127.0.0.1:" +
            std::to_string(server.Port()) + "?ign_set_control', " + c.pyserial +
            ", timeout=1)\n"
            "print('set', flush=True)\n"
            "end = time.time() + 60\n"
            "while not os.path.exists('" +
            done +
            "') and time.time() < end: time.sleep(0.01)\n"
            "s.close()\n";
        ravok::testing::WriteFile(dir.Path() / "peer.py", script);
        FILE* peer =
            ::popen(("/usr/bin/python3 " + (dir.Path() / "peer.py").string()).c_str(), "r");
        ASSERT_NE(peer, nullptr);
        char said[16] = {};
        const bool set = std::fgets(said, sizeof said, peer) != nullptr;
        const port::LineSettings byPyserial = settings();
        ravok::testing::WriteFile(done, "");
        EXPECT_EQ(::pclose(peer), 0);
        ASSERT_TRUE(set) << "pyserial did not open the port";

        reset();
        port::PortHandle handle = port::OpenDevice(server.Address());
        ASSERT_TRUE(handle.IsValid());
        port::LineSetup setup;
        setup.value = c.rate;
        setup.framing = c.framing;
        setup.raw = true;
        setup.flow = c.flow;
        const port::ConfigureOutcome outcome = port::ConfigureLine(handle, setup);
        ASSERT_TRUE(outcome.Accepted());
        EXPECT_EQ(outcome.flowSet, c.flow);
        const port::LineSettings byRavok = settings();
        port::ClosePort(handle);

        EXPECT_EQ(byRavok.outputSpeed, c.rate);
        EXPECT_EQ(byRavok.outputSpeed, byPyserial.outputSpeed);
        EXPECT_EQ(byRavok.inputSpeed, byPyserial.inputSpeed);
        const auto a = port::SummarizeFraming(byRavok);
        const auto b = port::SummarizeFraming(byPyserial);
        EXPECT_EQ(a.dataBits, b.dataBits);
        EXPECT_EQ(a.parity, b.parity);
        EXPECT_EQ(a.stopBits, b.stopBits);
        EXPECT_EQ(a.stopBits, c.framing.stopBits);
        EXPECT_EQ(a.hardwareFlowControl, b.hardwareFlowControl);
        EXPECT_EQ(a.hardwareFlowControl, c.flow == port::FlowControl::RtsCts);
        EXPECT_EQ(a.obeysXoff, b.obeysXoff);
    }
}

// What the summary says of ports behind servers, from the result alone: the
// network's share of the rate's uncertainty where the receiver is remote
// (beyond what the frame bears, the measured rate is not judged), its absence
// where only the sender is, and XON/XOFF from a sender behind a server
// proving nothing.
TEST(ser2net_test, TheSummaryNotesTheNetwork) {
    using namespace ravok::linecheck;
    LineCheckResult r;
    r.rateTolerancePpm = 26316;
    EXPECT_EQ(NetworkText(r, '.'), "");
    r.remoteB = true;
    r.networkRoundTripMs = 0.4;
    r.networkUncertaintyPpm = 3200;
    r.measuredRate = 115200;
    EXPECT_EQ(NetworkText(r, '.'),
              "port B is behind an RFC 2217 server: the arrival times at port B carry the "
              "network's delays (its server answers in 0.40 ms), about 3200 ppm on the measured "
              "rate");
    // 7E1 bears 52632 ppm: a network's share beyond it leaves the rate
    // unjudged, however long the check.
    r.networkUncertaintyPpm = 60000;
    r.rateFinding = RateFinding::NotJudged;
    EXPECT_EQ(RateNote(r),
              "not judged: the network's delays make the measured rate less certain (+-60000 "
              "ppm) than the 52632 ppm the frame bears");
    EXPECT_NE(NetworkText(r, ',').find("(its server answers in 0,40 ms), about 60000 ppm on the "
                                       "measured rate, more than the 52632 ppm the frame bears"),
              std::string::npos);

    LineCheckResult sender;
    sender.remoteA = true;
    sender.flow = port::FlowControl::XonXoff;
    sender.heldSeconds = 1;
    EXPECT_EQ(NetworkText(sender, '.'),
              "port A is behind an RFC 2217 server; port B measures the line as the far UART "
              "paces it, without the network's delays");
    EXPECT_TRUE(sender.HeldThroughServer());
    EXPECT_FALSE(sender.FlowControlHeld());
    EXPECT_TRUE(sender.FlowControlUnproven());
    EXPECT_NE(FlowText(sender, '.').find("through an RFC 2217 server"), std::string::npos)
        << FlowText(sender, '.');
    sender.remoteA = false;
    EXPECT_TRUE(sender.FlowControlHeld());
}
