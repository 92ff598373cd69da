#pragma once

// What the output test puts on a line: its framing and its pattern.

#include <array>
#include <cstdint>

#include "port/SerialPort.h"

namespace ravok::portuse {

// 7 data bits, even parity, one stop bit.
inline constexpr port::Framing kTestFraming = port::k7E1;

// Ten "U" characters. In 7E1 each is a start bit followed by alternating
// levels, so the line toggles on every bit.
inline constexpr std::array<std::uint8_t, 10> kTestPattern = {0x55, 0x55, 0x55, 0x55, 0x55,
                                                              0x55, 0x55, 0x55, 0x55, 0x55};

// The test framing with `value` as the rate, every other line setting kept
// as read.
port::ConfigureOutcome ConfigurePort(port::PortHandle& handle, std::uint32_t value);

}  // namespace ravok::portuse
