#pragma once

// An open COM port behind a handle: the narrow calls of PortBackend.h made
// with the Win32 communications calls.

#include "PortBackend.h"
#include "PortDetailWin32.h"
#include "SerialPort.h"

namespace ravok::port {

class ComLine final : public PortHandle::Native {
  public:
    explicit ComLine(HANDLE opened) : handle(opened) {}

    HANDLE handle = INVALID_HANDLE_VALUE;
    // The receive errors ClearCommError has reported so far (it reports each
    // kind as a flag and clears it).
    ReceiveCounters seen;

    SettingsAnswer ApplySettings(const LineSetup& setup) override;
    WriteStep WriteSome(const std::uint8_t* data, std::size_t size) override;
    RoomWait WaitForRoom(int sliceMs) override;
    ReadStep WaitAndRead(std::uint8_t* buffer, std::size_t capacity, int sliceMs) override;
    QueueState QueuedOutput() override;
    SystemError Drop() override;
    SystemError Close(bool outputLeft) override;
    std::optional<ReceiveCounters> ReceiveCounts() override;
    // Windows has no call for a UART's internal loopback or RS-485
    // direction control: both are refused with this.
    SystemError NotSupported() const override;

  private:
    // Asks the driver for its queues and the receive errors since the last
    // call, adding those to `seen`; false when it cannot say.
    bool ReadStatus(COMSTAT& status);
};

}  // namespace ravok::port
