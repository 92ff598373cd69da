// The policy of every operation on an open port (which arguments are refused,
// how a stop request and a deadline end a wait, what a close drains, drops
// and reports), through a scripted line in place of a platform's backend: the
// same rules hold whatever the system answers, and the ones only a broken
// driver shows are as easy to reach as the common ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "port/PortBackend.h"
#include "port/PortDetail.h"
#include "port/SerialPort.h"

using namespace ravok::port;
using Clock = std::chrono::steady_clock;
using Native = PortHandle::Native;

namespace {

// Catches a hang only: every case below ends within a few deadlines of about
// a second.
constexpr long long kHangMs = 60000;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the scripted line is asked and answers. It outlives the line, which
// the handle owns and the close destroys.
struct Script {
    std::vector<std::string> calls;

    // WriteSome: the answers in turn; the last one repeats.
    std::deque<Native::WriteStep> writes;
    // WaitForRoom: called before it returns, e.g. to request a stop.
    std::function<void()> onWait;
    Native::RoomWait wait;
    // WaitAndRead.
    std::deque<Native::ReadStep> reads;
    std::vector<int> readSlices;
    // QueuedOutput: the answers in turn; the last one repeats.
    std::deque<Native::QueueState> queue;
    SystemError drop;
    SystemError close;
    bool outputLeft = false;  // what the close was told
    Native::SettingsAnswer settings;
};

// The next of `answers`; a default answer (an empty queue, nothing read)
// when none are scripted, as for the close at the end of a case.
template <typename T>
T Next(std::deque<T>& answers) {
    if (answers.empty()) return T{};
    T answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
}

class ScriptedLine final : public Native {
  public:
    explicit ScriptedLine(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    SettingsAnswer ApplySettings(const LineSetup&) override {
        script_->calls.push_back("apply");
        return script_->settings;
    }
    WriteStep WriteSome(const std::uint8_t*, std::size_t size) override {
        script_->calls.push_back("write " + std::to_string(size));
        WriteStep step = Next(script_->writes);
        step.done = std::min(step.done, size);
        return step;
    }
    RoomWait WaitForRoom(int sliceMs) override {
        script_->calls.push_back("wait");
        EXPECT_GT(sliceMs, 0);
        EXPECT_LE(sliceMs, 10);
        if (script_->onWait) script_->onWait();
        // As a line without room does: the slice passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
        return script_->wait;
    }
    ReadStep WaitAndRead(std::uint8_t*, std::size_t, int sliceMs) override {
        script_->calls.push_back("read");
        script_->readSlices.push_back(sliceMs);
        const ReadStep step = Next(script_->reads);
        if (step.count == 0 && step.error == ReadError::None) {
            // Nothing arrived: the slice passes.
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
        }
        return step;
    }
    QueueState QueuedOutput() override {
        script_->calls.push_back("queue");
        return Next(script_->queue);
    }
    SystemError Drop() override {
        script_->calls.push_back("drop");
        return script_->drop;
    }
    SystemError Close(bool outputLeft) override {
        script_->calls.push_back("close");
        script_->outputLeft = outputLeft;
        return script_->close;
    }
    std::optional<ReceiveCounters> ReceiveCounts() override { return std::nullopt; }

  private:
    std::shared_ptr<Script> script_;
};

// A handle holding a scripted line, as an open gives it.
PortHandle OpenScripted(const std::shared_ptr<Script>& script) {
    PortHandle handle;
    detail::HandleAccess::SetTarget(handle, "7", "/dev/scripted");
    detail::HandleAccess::Adopt(handle, std::make_unique<ScriptedLine>(script));
    return handle;
}

Native::QueueState Queued(std::size_t bytes) {
    return {Native::QueueState::Kind::Counted, bytes, {}};
}

const SystemError kIoError{5, "Input/output error"};

// Takes a stop request back when it goes out of scope, so that a failed
// assertion never leaves one set for the cases that follow.
struct StopRequestCleared {
    ~StopRequestCleared() { ClearStopRequest(); }
};

// Writes `count` bytes that the script takes `taken` at a time.
std::size_t WriteTaken(PortHandle& handle, Script& script, std::size_t count, std::size_t taken) {
    script.writes = {{taken, Native::WriteEnd::Taken, {}}};
    const std::vector<std::uint8_t> bytes(count, 0x55);
    std::size_t written = 0;
    EXPECT_TRUE(WriteAll(handle, bytes.data(), bytes.size(), written).Ok());
    return written;
}

// ---------------------------------------------------------------- close

// The close waits for what may still be ours for as long as writing it takes,
// drops what is left, and says how many of the bytes written may not have
// gone out: never more than were written, nor more than the driver counted.
TEST(port_front_test, CloseDrainsWithinTheDeadlineThenDropsWhatIsLeft) {
    using Kind = Native::QueueState::Kind;
    const struct {
        const char* what;
        std::size_t written;
        std::deque<Native::QueueState> queue;
        std::uint64_t waitedMs;
        std::size_t unsent;
        bool dropped;
        CloseError error;
    } cases[] = {
        {"drains in time",
         10,
         {Queued(10), Queued(6), Queued(0)},
         1010,
         0,
         false,
         CloseError::None},
        {"a driver that counts a whole USB buffer",
         10,
         {Queued(10240)},
         1010,
         10,
         true,
         CloseError::Dropped},
        {"an 8250 that sends half of it",
         10,
         {Queued(10), Queued(5)},
         1010,
         5,
         true,
         CloseError::Dropped},
        {"output that is not ours, such as echoes", 0, {Queued(5)}, 0, 0, true, CloseError::None},
        {"a queue that cannot be read",
         10,
         {{Kind::Unreadable, 0, kIoError}},
         0,
         10,
         true,
         CloseError::QueueUnknown},
        {"a device with no output queue",
         10,
         {{Kind::NoQueue, 0, {}}},
         0,
         0,
         false,
         CloseError::None},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<Script>();
        PortHandle handle = OpenScripted(script);
        ASSERT_EQ(WriteTaken(handle, *script, c.written, c.written), c.written) << c.what;
        script->queue = c.queue;
        script->calls.clear();

        const auto start = Clock::now();
        const CloseOutcome closed = ClosePort(handle);
        const long long elapsed = MsSince(start);
        EXPECT_LT(elapsed, kHangMs) << c.what;
        if (c.dropped && c.unsent > 0) {
            EXPECT_GE(elapsed, static_cast<long long>(c.waitedMs)) << c.what;
        }
        EXPECT_FALSE(handle.IsValid()) << c.what;
        EXPECT_EQ(closed.device, "/dev/scripted") << c.what;
        EXPECT_EQ(closed.waitedMs, c.waitedMs) << c.what;
        EXPECT_EQ(closed.unsent, c.unsent) << c.what;
        EXPECT_EQ(closed.dropped, c.dropped) << c.what;
        EXPECT_EQ(closed.Error(), c.error) << c.what;
        EXPECT_FALSE(closed.stopped) << c.what;
        // Dropped before the close, and the close told, so that no wait of
        // the system's own holds it; a queue that drained is never dropped.
        ASSERT_FALSE(script->calls.empty()) << c.what;
        EXPECT_EQ(script->calls.back(), "close") << c.what;
        const bool droppedFirst =
            script->calls.size() >= 2 && script->calls[script->calls.size() - 2] == "drop";
        EXPECT_EQ(droppedFirst, c.dropped) << c.what;
        EXPECT_EQ(script->outputLeft, c.dropped) << c.what;
    }
}

// A stop request cuts the wait for the output short (what is left is dropped
// at once), and every failure on the way out is kept, the first one named.
TEST(port_front_test, CloseStopsWaitingOnRequestAndKeepsEveryFailure) {
    {
        const StopRequestCleared cleared;
        auto script = std::make_shared<Script>();
        PortHandle handle = OpenScripted(script);
        WriteTaken(handle, *script, 5, 5);
        script->queue = {Queued(5)};
        script->calls.clear();
        RequestStop(15);
        const CloseOutcome closed = ClosePort(handle);
        EXPECT_TRUE(closed.stopped);
        EXPECT_EQ(closed.unsent, 5u);
        EXPECT_EQ(closed.waitedMs, 1005u);
        EXPECT_EQ(closed.Error(), CloseError::Dropped);
        EXPECT_EQ(script->calls, (std::vector<std::string>{"queue", "drop", "close"}));
    }
    {
        auto script = std::make_shared<Script>();
        PortHandle handle = OpenScripted(script);
        script->queue = {Queued(3)};
        script->drop = kIoError;
        script->close = kIoError;
        const CloseOutcome closed = ClosePort(handle);
        EXPECT_FALSE(closed.dropped);
        EXPECT_EQ(closed.dropFailed.code, 5);
        EXPECT_EQ(closed.closeFailed.text, "Input/output error");
        EXPECT_EQ(closed.Error(), CloseError::DropFailed);
        EXPECT_EQ(script->calls.back(), "close");  // given back, whatever failed before
    }
    {
        // Closing a closed handle asks the system nothing.
        PortHandle closed;
        const CloseOutcome outcome = ClosePort(closed);
        EXPECT_TRUE(outcome.Ok());
    }
}

// ---------------------------------------------------------------- write

TEST(port_front_test, WriteArgumentsAreCheckedBeforeTheLineIsAsked) {
    auto script = std::make_shared<Script>();
    PortHandle handle = OpenScripted(script);
    std::size_t written = 99;
    EXPECT_EQ(WriteAll(handle, nullptr, 10, written).error, WriteError::NoBuffer);
    EXPECT_EQ(written, 0u);
    written = 99;
    EXPECT_TRUE(WriteAll(handle, nullptr, 0, written).Ok());
    EXPECT_EQ(written, 0u);
    PortHandle closed;
    const std::uint8_t byte = 0x55;
    const WriteOutcome notOpen = WriteAll(closed, &byte, 1, written);
    EXPECT_EQ(notOpen.error, WriteError::NotOpen);
    EXPECT_EQ(notOpen.deadlineMs, 1001u);
    EXPECT_TRUE(script->calls.empty());
}

// Whatever the line answers, the write ends: when everything is taken, when a
// stop is requested (before it starts or while it waits), when the line
// fails, and at the deadline when the line takes nothing, naming the last
// passing failure.
TEST(port_front_test, WriteEndsOnStopFailureOrDeadline) {
    using End = Native::WriteEnd;
    const struct {
        const char* what;
        std::deque<Native::WriteStep> writes;
        bool stopFirst;
        bool stopWhileWaiting;
        Native::RoomWait wait;
        WriteError error;
        std::size_t written;
        int systemCode;
        bool reachesDeadline;
    } cases[] = {
        {"taken a few at a time",
         {{3, End::Taken, {}}},
         false,
         false,
         {},
         WriteError::None,
         10,
         0,
         false},
        {"room after a wait",
         {{0, End::NoRoom, {}}, {10, End::Taken, {}}},
         false,
         false,
         {},
         WriteError::None,
         10,
         0,
         false},
        {"a stop before the write",
         {{10, End::Taken, {}}},
         true,
         false,
         {},
         WriteError::Stopped,
         0,
         0,
         false},
        {"a stop while it waits for room",
         {{4, End::Taken, {}}, {0, End::NoRoom, {}}},
         false,
         true,
         {},
         WriteError::Stopped,
         4,
         0,
         false},
        {"a failing line, after some bytes",
         {{2, End::Taken, {}}, {1, End::Failed, kIoError}},
         false,
         false,
         {},
         WriteError::Failed,
         3,
         5,
         false},
        {"a failing wait",
         {{0, End::NoRoom, {}}},
         false,
         false,
         {{}, kIoError},
         WriteError::Failed,
         0,
         5,
         false},
        {"a line without room",
         {{0, End::NoRoom, {}}},
         false,
         false,
         {{4, "Interrupted"}, {}},
         WriteError::TimedOut,
         0,
         4,
         true},
        {"interrupted without end",
         {{0, End::Interrupted, {4, "Interrupted"}}},
         false,
         false,
         {},
         WriteError::TimedOut,
         0,
         4,
         true},
        {"the line's own time-out, nothing taken",
         {{0, End::TimedOut, {}}},
         false,
         false,
         {},
         WriteError::TimedOut,
         0,
         0,
         false},
        {"the line's own time-out, the rest taken next",
         {{6, End::TimedOut, {}}, {4, End::Taken, {}}},
         false,
         false,
         {},
         WriteError::None,
         10,
         0,
         false},
    };
    for (const auto& c : cases) {
        const StopRequestCleared cleared;
        auto script = std::make_shared<Script>();
        PortHandle handle = OpenScripted(script);
        script->writes = c.writes;
        script->wait = c.wait;
        if (c.stopWhileWaiting) script->onWait = [] { RequestStop(2); };
        if (c.stopFirst) RequestStop(2);

        const std::vector<std::uint8_t> bytes(10, 0x55);
        std::size_t written = 99;
        const auto start = Clock::now();
        const WriteOutcome sent = WriteAll(handle, bytes.data(), bytes.size(), written);
        const long long elapsed = MsSince(start);
        EXPECT_EQ(sent.error, c.error) << c.what;
        EXPECT_EQ(written, c.written) << c.what;
        EXPECT_EQ(sent.system.code, c.systemCode) << c.what;
        EXPECT_EQ(sent.deadlineMs, 1010u) << c.what;
        EXPECT_EQ(sent.device, "/dev/scripted") << c.what;
        EXPECT_LT(elapsed, kHangMs) << c.what;
        if (c.reachesDeadline) {
            EXPECT_GE(elapsed, 1010) << c.what;
        }
        if (c.stopFirst) {
            EXPECT_TRUE(script->calls.empty()) << c.what;
        }
        // What went out counts for the close: all of it may still be queued
        // (the stop spares the wait for it).
        RequestStop(2);
        script->queue = {Queued(1000)};
        EXPECT_EQ(ClosePort(handle).unsent, c.written) << c.what;
    }
}

// ---------------------------------------------------------------- read

TEST(port_front_test, ReadWaitsInSlicesUntilDataAStopAnErrorOrTheDeadline) {
    const struct {
        const char* what;
        std::deque<Native::ReadStep> reads;
        unsigned waitMs;
        bool stopFirst;
        std::size_t count;
        ReadError error;
    } cases[] = {
        {"data after a few slices",
         {{}, {}, {7, ReadError::None, {}}},
         60000,
         false,
         7,
         ReadError::None},
        {"data that came with an error",
         {{3, ReadError::Vanished, kIoError}},
         60000,
         false,
         3,
         ReadError::None},
        {"a device that vanished",
         {{}, {0, ReadError::Vanished, kIoError}},
         60000,
         false,
         0,
         ReadError::Vanished},
        {"nothing in time", {{}}, 120, false, 0, ReadError::None},
        {"a stop", {{5, ReadError::None, {}}}, 60000, true, 0, ReadError::Stopped},
    };
    for (const auto& c : cases) {
        const StopRequestCleared cleared;
        auto script = std::make_shared<Script>();
        PortHandle handle = OpenScripted(script);
        script->reads = c.reads;
        if (c.stopFirst) RequestStop(2);
        std::uint8_t buffer[16];
        const auto start = Clock::now();
        const ReadOutcome got = ReadSome(handle, buffer, sizeof buffer, c.waitMs);
        EXPECT_LT(MsSince(start), kHangMs) << c.what;
        EXPECT_EQ(got.count, c.count) << c.what;
        EXPECT_EQ(got.error, c.error) << c.what;
        // No single wait is longer than a stop request may go unnoticed.
        for (const int slice : script->readSlices) {
            EXPECT_LE(slice, 50) << c.what;
        }
    }

    auto script = std::make_shared<Script>();
    PortHandle handle = OpenScripted(script);
    std::uint8_t byte = 0;
    EXPECT_EQ(ReadSome(handle, &byte, 0, 1000).count, 0u);
    EXPECT_EQ(ReadSome(handle, nullptr, 1, 1000).count, 0u);
    EXPECT_TRUE(script->calls.empty());
    PortHandle closed;
    EXPECT_EQ(ReadSome(closed, &byte, 1, 1000).error, ReadError::NotOpen);
}

// ---------------------------------------------------------------- configure

TEST(port_front_test, ConfigureRefusesNoRateAndReportsWhatTheDriverKept) {
    auto script = std::make_shared<Script>();
    PortHandle handle = OpenScripted(script);
    const ConfigureOutcome zero = ConfigureLine(handle, {0, k8N1, true});
    EXPECT_EQ(zero.error, ConfigureError::ZeroRate);
    EXPECT_EQ(zero.device, "/dev/scripted");
    EXPECT_TRUE(script->calls.empty()) << "0 hangs the line up: the driver never sees it";

    script->settings.error = ConfigureError::WriteSettings;
    script->settings.system = {22, "Invalid argument"};
    script->settings.readBack = 1234;  // whatever the backend left there
    const ConfigureOutcome refused = ConfigureLine(handle, {0x71000304, k7E1, false});
    EXPECT_EQ(refused.error, ConfigureError::WriteSettings);
    EXPECT_EQ(refused.system.text, "Invalid argument");
    EXPECT_EQ(refused.requested, 0x71000304u);
    EXPECT_EQ(refused.framingAsked, k7E1);
    EXPECT_EQ(refused.readBack, 0u);

    script->settings = {};
    script->settings.readBack = 842100;
    script->settings.readBackInput = 842000;
    script->settings.framingSet = {7, 'E', 1};
    script->settings.ratesArePlain = true;
    const ConfigureOutcome accepted = ConfigureLine(handle, {842105, k7E1, false});
    EXPECT_TRUE(accepted.Accepted());
    EXPECT_EQ(accepted.readBack, 842100u);
    EXPECT_EQ(accepted.readBackInput, 842000u);
    EXPECT_EQ(accepted.framingSet, k7E1);
    EXPECT_TRUE(accepted.ratesArePlain);

    PortHandle closed;
    EXPECT_EQ(ConfigureLine(closed, {9600, k8N1, false}).error, ConfigureError::NotOpen);
}

}  // namespace
