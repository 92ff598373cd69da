#pragma once

// What only the Linux backend has: the table between port numbers and tty
// names, and the descriptor behind an open handle (for tests and tools that
// must reach the tty directly).

#include <optional>
#include <string>
#include <string_view>

#include "SerialPort.h"

namespace ravok::port {

// The one mapping between port numbers and tty names (without directory):
//   COM1-COM64     ttyS0-ttyS63      on-board and PCI/PCIe UARTs
//   COM65-COM128   ttyUSB0-ttyUSB63  USB serial adapters
//   COM129-COM192  ttyACM0-ttyACM63  USB CDC-ACM devices
//   COM193-COM255  ttyAMA0-ttyAMA62  ARM PrimeCell UARTs
std::optional<std::string> DeviceNameForNumber(unsigned number);
std::optional<unsigned> NumberForDeviceName(std::string_view name);

// The descriptor of an open handle; -1 when it is not open.
int NativeDescriptor(const PortHandle& handle);

}  // namespace ravok::port
