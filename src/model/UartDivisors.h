#pragma once

// The rate a UART really makes when its Linux driver has taken a rate. The
// driver programs the nearest divisor its chip has and then reads back the
// rate it was given, not the clock divided by that divisor: a 16550 asked
// for 100000 baud reads back 100000 and runs at 115200. These functions
// follow the drivers' own integer arithmetic (the serial core's
// uart_get_divisor with the 8250's 16-bit divisor latch; ftdi_sio's
// ftdi_232am/232bm/2232h divisor functions), so that exact halves round the
// way the kernel rounds them. Each takes the rate the driver read back,
// which is the rate it programmed: when it refused a rate, it kept the one
// it had and reads that back.

#include <cstdint>
#include <optional>

#include "NumberFormat.h"

namespace ravok {

// What rules a serial-core UART of the 8250 family follows.
struct SerialCoreClock {
    std::uint32_t uartClock = 0;  // Hz: 16 times the port's baud_base
    // The divisor the port uses whenever 38400 baud is set, by the old
    // custom-speed flag (setserial's "spd_cust divisor N"); 0 when the flag
    // is not set.
    std::uint32_t customDivisor = 0;
    // SMSC Super I/O ports: rates from uartclk / 12 up use the special
    // divisors 0x8001 (uartclk / 4) and 0x8002 (uartclk / 8).
    bool magicMultiplier = false;
    // An Oxford 16C950: one of its revisions adds 1 to every divisor whose
    // low byte is 0, and which one is fitted cannot be read.
    bool oxford950 = false;
};

// A rate made by a divisor.
struct DivisorRate {
    Ratio rate;  // what the line runs at, exact
    // The divisor as the chip has it: the 8250's divisor latch (0x8001 and
    // 0x8002 are the magic ones), or an FTDI divisor in eighths.
    std::uint32_t divisor = 0;
    bool custom = false;  // the custom divisor made it
};

// The rate a serial-core 8250 runs at after it took `rate`; none where the
// divisor is out of what its latch can hold or the chip's own rule is
// unknown.
std::optional<DivisorRate> SerialCoreRate(const SerialCoreClock& clock, std::uint32_t rate);

// The classes of FTDI chips by how they divide their clock.
enum class FtdiChipClass {
    AM,  // FT232AM: 3 MHz divided in eighths, of which it has only 1/8, 1/4 and 1/2
    BM,  // FT232BM, FT2232C/D, FT232R, FT-X: 3 MHz divided in eighths
    H,   // FT2232H, FT4232H, FT232H and their HP kin: 12 MHz divided in eighths
};

// "AM", "BM/R", "H".
const char* FtdiChipClassName(FtdiChipClass chip);

// The base clock a chip class divides, in Hz: the one a rate of `rate`
// is made from (an H chip uses the 3 MHz clock below 1200 baud).
std::uint32_t FtdiBaseClock(FtdiChipClass chip, std::uint32_t rate);

// The class of an FTDI chip as ftdi_sio tells it from the device's release
// number (bcdDevice): 0x200 is an FT232AM, or an FT232BM whose serial-number
// string is missing, told apart by whether the driver gave the port a
// latency timer (which it gives every chip but the SIO and the FT232AM).
// None for the SIO and for releases ftdi_sio does not know.
std::optional<FtdiChipClass> FtdiChipClassOf(std::uint16_t bcdDevice, bool hasLatencyTimer);

// The rate an FTDI chip of `chip` runs at after ftdi_sio took `rate`; its
// divisor in eighths of the base clock. None for a rate above what the
// chip makes (the driver falls back to 9600 baud and reads that back), for
// the divisors between 1 and 2 that the chips do not have (only 1.5 is
// special-cased), and for divisors too large for the chip's 14 bits.
std::optional<DivisorRate> FtdiRate(FtdiChipClass chip, std::uint32_t rate);

}  // namespace ravok
