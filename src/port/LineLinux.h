#pragma once

// An open tty behind a handle: the narrow calls of PortBackend.h made with
// the system calls of SystemCallsLinux.h.

#include <optional>

#include "PortBackend.h"
#include "SerialPort.h"
#include "Termios2.h"
#include "UucpLockLinux.h"

namespace ravok::port {

class TtyLine final : public PortHandle::Native {
  public:
    // The descriptor, and what this program took on it, so that closing
    // gives back exactly that. The open fills them in as it takes each.
    int fd = -1;
    bool locked = false;     // flock held
    bool exclusive = false;  // TIOCEXCL set by this program
    bool loopback = false;   // TIOCM_LOOP set by this program
    // The RS-485 setup the port had before this program changed it.
    std::optional<KernelRs485> rs485Before;
    // Our lock file, removed when this goes, after the close.
    detail::UucpLock uucpLock;

    SettingsAnswer ApplySettings(const LineSetup& setup) override;
    WriteStep WriteSome(const std::uint8_t* data, std::size_t size) override;
    RoomWait WaitForRoom(int sliceMs) override;
    ReadStep WaitAndRead(std::uint8_t* buffer, std::size_t capacity, int sliceMs) override;
    QueueState QueuedOutput() override;
    SystemError Drop() override;
    SystemError Close(bool outputLeft) override;
    std::optional<ReceiveCounters> ReceiveCounts() override;
    LoopbackAnswer SetLoopback() override;
    Rs485Answer SetRs485(const Rs485Request& request) override;
    SystemError Restore() override;
};

// The tty behind `handle`; none when it holds no open tty.
TtyLine* TtyOf(const PortHandle& handle);

}  // namespace ravok::port
