// Serial port access on Windows, through the Win32 calls for real. CTest runs
// it under Wine inside pty-bridge, which maps COM ports to pseudo-terminals,
// echoes what the test writes and keeps a copy of it (RAVOK_WINE_PORTS: the
// echoing ports, first the one the tests use; RAVOK_BUSY_PORT: a port that
// refuses opening with error 5; RAVOK_STALLED_PORT: one whose other end
// never reads). Where Wine's serial layer is not Windows',
// the tests accept what Wine does and say so.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "port/SerialPort.h"
#include "portuse/TestFraming.h"

using namespace ravok::port;
using ravok::portuse::ConfigurePort;
using ravok::portuse::kTestPattern;
namespace fs = std::filesystem;

namespace {

bool UnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The first echoing port pty-bridge made.
std::string BridgePort() {
    const std::string ports = Env("RAVOK_WINE_PORTS");
    return ports.substr(0, ports.find(','));
}

// What the test wrote to port `number`, as the other end of the line got it.
std::string Arrived(const std::string& number) {
    std::ifstream in(fs::path(Env("RAVOK_PTY_CAPTURES")) / ("com" + number + ".bin"),
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BridgedPort : public ::testing::Test {
  protected:
    void SetUp() override {
        number_ = BridgePort();
        if (number_.empty()) GTEST_SKIP() << "not run inside pty-bridge";
    }
    std::string number_;
};

TEST_F(BridgedPort, OpensConfiguresWritesReadsAndCloses) {
    PortHandle port = OpenPort(number_);
    ASSERT_TRUE(port.IsValid()) << port.Failure().text;
    EXPECT_EQ(port.Device(), "\\\\.\\COM" + number_);

    const ConfigureOutcome raw = ConfigureLine(port, {115200, k8N1, true});
    ASSERT_TRUE(raw.Accepted()) << raw.system.code << " " << raw.system.text;
    EXPECT_EQ(raw.readBack, 115200u);
    EXPECT_EQ(raw.framingSet, k8N1);

    std::size_t written = 99;
    const WriteOutcome wrote = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_TRUE(wrote.Ok()) << wrote.system.text;
    EXPECT_EQ(written, kTestPattern.size());

    // The bridge sends it back: read until all ten are in.
    std::string echoed;
    const auto start = std::chrono::steady_clock::now();
    while (echoed.size() < kTestPattern.size() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        std::uint8_t buffer[64];
        const ReadOutcome read = ReadSome(port, buffer, sizeof buffer, 200);
        ASSERT_EQ(read.error, ReadError::None) << read.system.text;
        echoed.append(reinterpret_cast<const char*>(buffer), read.count);
    }
    EXPECT_EQ(echoed, "UUUUUUUUUU");

    const auto counters = ReadReceiveCounters(port);
    ASSERT_TRUE(counters.has_value());
    EXPECT_EQ(counters->frame + counters->parity + counters->overrun + counters->breaks, 0u);

    const CloseOutcome closed = ClosePort(port);
    EXPECT_TRUE(closed.Ok());
    EXPECT_FALSE(port.IsValid());
    EXPECT_EQ(Arrived(number_), "UUUUUUUUUU");
}

TEST_F(BridgedPort, TheOutputTestsConfigurationReportsWhatTheDriverAnswered) {
    PortHandle port = OpenPort(number_);
    ASSERT_TRUE(port.IsValid()) << port.Failure().text;

    const ConfigureOutcome plain = ConfigurePort(port, 9600);
    EXPECT_EQ(plain.framingAsked, k7E1);
    if (plain.Accepted()) {
        EXPECT_EQ(plain.readBack, 9600u);
        // A pseudo-terminal keeps 8N1, which Wine reads back; a UART takes 7E1.
        if (!UnderWine()) {
            EXPECT_EQ(plain.framingSet, k7E1);
        }
    } else {
        // Wine refuses most framing changes on a pseudo-terminal.
        EXPECT_TRUE(UnderWine());
        EXPECT_EQ(plain.error, ConfigureError::WriteSettings);
        EXPECT_EQ(plain.system.code, ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(plain.system.text.empty());
    }

    // A code word goes into the rate field unchanged. Wine has no such rate,
    // takes it all the same and reads back 38400.
    const ConfigureOutcome code = ConfigureLine(port, {0x71000304u, k8N1, true});
    ASSERT_TRUE(code.Accepted()) << code.system.text;
    EXPECT_TRUE(code.readBack == 0x71000304u || (UnderWine() && code.readBack == 38400u))
        << code.readBack;

    const ConfigureOutcome zero = ConfigurePort(port, 0);
    EXPECT_EQ(zero.error, ConfigureError::ZeroRate);
    EXPECT_TRUE(ClosePort(port).Ok());
}

// Takes a stop request back when it goes out of scope, so that a failed
// assertion never leaves one set for the tests that follow.
struct StopRequestCleared {
    ~StopRequestCleared() { ClearStopRequest(); }
};

// A stop request (Ctrl+C, in the programs) ends a write before anything goes
// out and a read without waiting for its time; the port closes as usual.
TEST_F(BridgedPort, AStopRequestEndsWritesAndReadsAtOnce) {
    PortHandle port = OpenPort(number_);
    ASSERT_TRUE(port.IsValid()) << port.Failure().text;
    ASSERT_TRUE(ConfigureLine(port, {115200, k8N1, true}).Accepted());

    const StopRequestCleared cleared;
    RequestStop(2);
    std::size_t written = 99;
    const WriteOutcome wrote = WriteAll(port, kTestPattern.data(), kTestPattern.size(), written);
    EXPECT_EQ(wrote.error, WriteError::Stopped);
    EXPECT_EQ(written, 0u);

    std::uint8_t buffer[16];
    const auto start = std::chrono::steady_clock::now();
    // So long that only the stop can end it within the test's time.
    const ReadOutcome read = ReadSome(port, buffer, sizeof buffer, 600000);
    EXPECT_EQ(read.error, ReadError::Stopped);
    EXPECT_EQ(read.count, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(StopRequested(), 2);

    // Wine's queue count on a pseudo-terminal is always 0, so the close has
    // nothing to wait for here: it closes as usual.
    const CloseOutcome closed = ClosePort(port);
    EXPECT_TRUE(closed.Ok());
    EXPECT_FALSE(port.IsValid());
}

TEST_F(BridgedPort, ASecondOpenOfAHeldPortFailsOnWindows) {
    PortHandle first = OpenPort(number_);
    ASSERT_TRUE(first.IsValid());
    PortHandle second = OpenPort(number_);
    if (UnderWine()) {
        // Wine does not enforce the missing share mode on devices.
        EXPECT_TRUE(second.IsValid());
    } else {
        EXPECT_EQ(second.Error(), OpenError::Busy);
        EXPECT_EQ(second.Failure().code, ERROR_ACCESS_DENIED);
    }
}

// A line that takes nothing more: the write ends at its deadline with what
// went out, and closing does not wait on it for longer than a write.
TEST(port_win32_test, AWriteThatCannotGoOutEndsAtItsDeadline) {
    const std::string number = Env("RAVOK_STALLED_PORT");
    if (number.empty()) GTEST_SKIP() << "not run inside pty-bridge";
    PortHandle port = OpenPort(number);
    ASSERT_TRUE(port.IsValid()) << port.Failure().text;

    // More than a pseudo-terminal holds (12-14 KB), with a deadline of 21 s
    // (1000 ms + 1 ms a byte). Opening alone bounds the write.
    const std::vector<std::uint8_t> bytes(20000, 'x');
    std::size_t written = 0;
    const WriteOutcome wrote = WriteAll(port, bytes.data(), bytes.size(), written);
    EXPECT_EQ(wrote.error, WriteError::TimedOut);
    EXPECT_EQ(wrote.deadlineMs, 21000u);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, bytes.size());

    // Windows counts the queued bytes and drops them; Wine's queue count on
    // a pseudo-terminal is always 0.
    const CloseOutcome closed = ClosePort(port);
    EXPECT_TRUE(closed.Ok() || closed.Error() == CloseError::Dropped);
    EXPECT_FALSE(port.IsValid());
}

TEST(port_win32_test, OpenFailuresCarryTheSystemsCodeAndWords) {
    struct Case {
        std::string text;
        OpenError error;
        int code;  // GetLastError(); 0: nothing was opened
    };
    std::vector<Case> cases = {
        {"0", OpenError::BadNumber, 0},
        {"256", OpenError::BadNumber, 0},
        {" 3", OpenError::BadNumber, 0},
        {"3 ", OpenError::BadNumber, 0},
        {"03", OpenError::BadNumber, 0},
        {"3\\..\\4", OpenError::BadNumber, 0},
        {"250", OpenError::NoSuchPort, ERROR_FILE_NOT_FOUND},
    };
    if (!Env("RAVOK_BUSY_PORT").empty()) {
        cases.push_back({Env("RAVOK_BUSY_PORT"), OpenError::Busy, ERROR_ACCESS_DENIED});
    }
    for (const Case& c : cases) {
        const PortHandle handle = OpenPort(c.text);
        EXPECT_FALSE(handle.IsValid()) << c.text;
        EXPECT_EQ(handle.Error(), c.error) << c.text;
        EXPECT_EQ(handle.Failure().code, c.code) << c.text;
        EXPECT_EQ(handle.Failure().text.empty(), c.code == 0) << c.text;
        if (c.code != 0) {
            EXPECT_EQ(handle.Device(), "\\\\.\\COM" + c.text) << c.text;
        }
    }
}

TEST(port_win32_test, StepsOnAHandleThatIsNotOpenSaySo) {
    PortHandle closed;
    std::size_t written = 7;
    EXPECT_EQ(ConfigurePort(closed, 9600).error, ConfigureError::NotOpen);
    EXPECT_EQ(WriteAll(closed, kTestPattern.data(), kTestPattern.size(), written).error,
              WriteError::NotOpen);
    EXPECT_EQ(written, 0u);
    std::uint8_t buffer[4];
    EXPECT_EQ(ReadSome(closed, buffer, sizeof buffer, 0).error, ReadError::NotOpen);
    EXPECT_FALSE(ReadReceiveCounters(closed).has_value());
    EXPECT_TRUE(ClosePort(closed).Ok());
}

// A registry key of the test's own stands in for the system's list.
class RegistryInventory : public ::testing::Test {
  protected:
    static constexpr const char* kKey = "Software\\Ravok\\port_win32_test\\SERIALCOMM";

    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ravok"); }

    void Set(const char* name, const char* data, DWORD type = REG_SZ) {
        HKEY key{};
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data),
                       static_cast<DWORD>(std::char_traits<char>::length(data) + 1));
        RegCloseKey(key);
    }

    PortEnvironment Environment() const {
        return {"\\\\.\\", std::string("HKEY_CURRENT_USER\\") + kKey};
    }
};

TEST_F(RegistryInventory, PortsComeFromTheKeyInAscendingOrderWithoutOpeningAny) {
    // None of these ports exists: listing them opens nothing.
    Set("\\Device\\Serial9", "COM22");
    Set("\\Device\\VCP0", "COM7");
    Set("\\Device\\USBSER000", "COM130");
    Set("\\Device\\Parallel0", "LPT1");
    Set("\\Device\\Odd1", "COM 3");
    Set("\\Device\\Odd2", "COM007");
    Set("\\Device\\Odd3", "COM300");
    Set("\\Device\\Odd4", "7", REG_DWORD);
    Set("\\Device\\Again", "com7");

    const Discovery found = DiscoverPorts(Environment());
    ASSERT_EQ(found.ports.size(), 3u);
    EXPECT_EQ(found.ports[0].number, 7u);
    EXPECT_EQ(found.ports[1].number, 22u);
    EXPECT_EQ(found.ports[2].number, 130u);
    EXPECT_EQ(found.ports[0].device, "\\\\.\\COM7");
    EXPECT_EQ(found.count, 2);
    EXPECT_EQ(found.numbers[0], 7u);
    EXPECT_EQ(found.numbers[1], 22u);
    EXPECT_EQ(InventoryLocation(Environment()), std::string("HKEY_CURRENT_USER\\") + kKey);
}

TEST_F(RegistryInventory, AnEmptyKeyListsNoPort) {
    Set("\\Device\\Parallel0", "LPT1");
    const Discovery found = DiscoverPorts(Environment());
    EXPECT_EQ(found.count, 0);
    EXPECT_TRUE(found.ports.empty());
}

// Without a readable key discovery opens COM1 upwards in the device
// directory: here a directory of the test's own, where a file opens (code 0)
// and a directory is refused with access denied (code 5), as a port that
// another program holds.
TEST(port_win32_test, WithoutTheKeyTheProbeCountsOpenAndHeldPortsAndStopsAtTheSecond) {
    const fs::path devices = fs::absolute("port_win32_test.probe");
    fs::remove_all(devices);
    fs::create_directories(devices / "port-COM19");  // "held"
    std::ofstream(devices / "port-COM14") << "";
    std::ofstream(devices / "port-COM22") << "";  // never reached
    const PortEnvironment environment{devices.string() + "\\port-",
                                      "HKEY_CURRENT_USER\\Software\\Ravok\\no such key"};

    const Discovery found = DiscoverPorts(environment);
    fs::remove_all(devices);
    ASSERT_EQ(found.ports.size(), 2u);
    EXPECT_EQ(found.count, 2);
    EXPECT_EQ(found.numbers[0], 14u);
    EXPECT_EQ(found.numbers[1], 19u);
    EXPECT_EQ(found.ports[1].device, devices.string() + "\\port-COM19");
}

// A file in the device directory opens but is no port. (The tests' own
// directories lie in the working directory, as a new Wine prefix may have no
// temporary directory; their names have a prefix, as COM1 to COM9 name the
// machine's ports in every directory.)
TEST(port_win32_test, AFileIsNoPort) {
    const fs::path devices = fs::absolute("port_win32_test.file");
    fs::remove_all(devices);
    fs::create_directories(devices);
    std::ofstream(devices / "port-COM14") << "";
    const PortHandle handle = OpenPort("14", {devices.string() + "\\port-", ""});
    fs::remove_all(devices);
    EXPECT_FALSE(handle.IsValid());
    EXPECT_EQ(handle.Error(), OpenError::NotATty);
    EXPECT_FALSE(handle.Failure().Failed());
}

}  // namespace
