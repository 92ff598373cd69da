#pragma once

// What a platform supplies for an open port: a few narrow calls, each one
// system call or a short wait. Everything the operations decide (which
// arguments are refused, what an outcome says, when a stop request ends a
// wait, how long a write or a close may take, what a close drops) is written
// once, in PortFront.cpp, on top of these calls; a backend only says what its
// system answered.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "SerialPort.h"

namespace ravok::port {

// An open port as the fronts see it. A backend derives its own, which its
// open makes and its calls use; the handle owns it and gives it to the close.
struct PortHandle::Native {
    Native() = default;
    virtual ~Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // What the driver answered to new settings: the step that failed and
    // why, or the settings as read back.
    struct SettingsAnswer {
        ConfigureError error = ConfigureError::None;  // ReadSettings, WriteSettings or ReadBack
        SystemError system;
        std::uint32_t readBack = 0;
        std::optional<std::uint32_t> readBackInput;
        Framing framingSet;
        bool ratesArePlain = false;
        FlowControl flowSet = FlowControl::None;
    };
    // Reads the settings, changes them as `setup` says, writes them and
    // reads them back. `setup` holds an accepted rate: never 0.
    virtual SettingsAnswer ApplySettings(const LineSetup& setup) = 0;

    // How one attempt to write ended.
    enum class WriteEnd {
        Taken,        // the line took `done` bytes, possibly fewer than offered
        NoRoom,       // the line took nothing for now: wait for room
        Interrupted,  // a signal interrupted the attempt: try again after a breath
        // The line's own time-out passed before it took everything: the
        // attempt itself waited as long as writing the bytes may take.
        TimedOut,
        Failed,  // the system failed the write
    };
    struct WriteStep {
        std::size_t done = 0;  // bytes taken, whatever the end
        WriteEnd end = WriteEnd::Taken;
        SystemError system;  // Interrupted, Failed: what the system said
    };
    // Writes what the line takes of `size` bytes (at least one).
    virtual WriteStep WriteSome(const std::uint8_t* data, std::size_t size) = 0;

    // Waits up to `sliceMs` for room in the output. A passing failure (an
    // interruption) is returned to be named if the deadline passes; a
    // lasting one as `failed`.
    struct RoomWait {
        SystemError passing;
        SystemError failed;
    };
    virtual RoomWait WaitForRoom(int sliceMs) = 0;

    struct ReadStep {
        std::size_t count = 0;              // bytes placed in the buffer
        ReadError error = ReadError::None;  // Vanished or Failed; None with data or nothing
        SystemError system;
    };
    // Waits up to `sliceMs` for data, then takes what has arrived, at most
    // `capacity` bytes (at least one), without waiting further.
    virtual ReadStep WaitAndRead(std::uint8_t* buffer, std::size_t capacity, int sliceMs) = 0;

    // What the driver counts as queued for output.
    struct QueueState {
        enum class Kind {
            Counted,     // `bytes` are queued
            NoQueue,     // the device has no output queue: nothing to drain or drop
            Unreadable,  // the count could not be read (`system` says why)
        };
        Kind kind = Kind::Counted;
        std::size_t bytes = 0;
        SystemError system;
    };
    virtual QueueState QueuedOutput() = 0;

    // Drops the output still queued: none, or what the system said.
    virtual SystemError Drop() = 0;

    // Gives back what the open took and closes: none, or what the system
    // said about the close itself. `outputLeft`: output did not drain, so no
    // wait of the system's own for it may hold the close.
    virtual SystemError Close(bool outputLeft) = 0;

    // The receiver's error counts, none where the driver keeps none.
    virtual std::optional<ReceiveCounters> ReceiveCounts() = 0;

    // The UART's internal loopback on; `error` Refused or Ignored with what
    // the system said. Where a platform has no such mode, it says so.
    struct LoopbackAnswer {
        LoopbackError error = LoopbackError::None;
        SystemError system;
    };
    virtual LoopbackAnswer SetLoopback() { return {LoopbackError::Refused, NotSupported()}; }

    // RS-485 on as `request` says; the setup as the port had it and as
    // read back, or the step that failed.
    struct Rs485Answer {
        Rs485Error error = Rs485Error::None;
        SystemError system;
        Rs485Settings before;
        Rs485Settings set;
    };
    virtual Rs485Answer SetRs485(const Rs485Request& /*request*/) {
        return {Rs485Error::Unsupported, NotSupported(), {}, {}};
    }

    // Gives the port back what SetLoopback and SetRs485 changed, before it
    // is closed: none, or what the system said.
    virtual SystemError Restore() { return {}; }

    // What a platform without loopback or RS-485 control answers.
    virtual SystemError NotSupported() const { return {-1, "not supported on this system"}; }

    // Bytes handed to the driver since the port opened: the most that can
    // still be on their way out. What the driver counts as queued is no
    // measure of them (see CloseOutcome::unsent). Kept by the write's front.
    std::size_t written = 0;
};

}  // namespace ravok::port
