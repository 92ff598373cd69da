#include "UartDivisors.h"

namespace ravok {

namespace {

// The kernel's DIV_ROUND_CLOSEST for positive integers: an exact half
// rounds up.
constexpr std::uint64_t DivRoundClosest(std::uint64_t x, std::uint64_t divisor) {
    return (x + divisor / 2) / divisor;
}

// The largest divisor the 8250's latch holds (DLL and DLM, 16 bits).
constexpr std::uint64_t kLatchMax = 0xFFFF;

// FTDI divisors carry 14 bits of integer part.
constexpr std::uint64_t kFtdiIntegerMax = 0x3FFF;

constexpr std::uint32_t kFtdiLowClock = 3'000'000;    // 48 MHz / 16
constexpr std::uint32_t kFtdiHighClock = 12'000'000;  // 120 MHz / 10
// Below this an H chip divides its 3 MHz clock instead (the high clock's
// divisor would not reach).
constexpr std::uint32_t kFtdiHighClockMinRate = 1200;

}  // namespace

std::optional<DivisorRate> SerialCoreRate(const SerialCoreClock& clock, std::uint32_t rate) {
    if (clock.uartClock == 0 || rate == 0) return std::nullopt;
    const std::uint64_t uartClock = clock.uartClock;
    // In the order serial8250_do_get_divisor checks them: the magic divisors
    // first (with the kernel's integer thresholds), then the custom divisor
    // that stands in for 38400 baud, then the nearest integer divisor.
    if (clock.magicMultiplier && rate >= clock.uartClock / 6) {
        return DivisorRate{Ratio{static_cast<std::int64_t>(uartClock), 4}, 0x8001, false};
    }
    if (clock.magicMultiplier && rate >= clock.uartClock / 12) {
        return DivisorRate{Ratio{static_cast<std::int64_t>(uartClock), 8}, 0x8002, false};
    }
    const bool custom = rate == 38400 && clock.customDivisor != 0;
    const std::uint64_t divisor =
        custom ? clock.customDivisor : DivRoundClosest(uartClock, 16 * std::uint64_t{rate});
    if (divisor == 0 || divisor > kLatchMax) return std::nullopt;
    if (clock.oxford950 && (divisor & 0xFF) == 0) return std::nullopt;
    return DivisorRate{
        Ratio{static_cast<std::int64_t>(uartClock), static_cast<std::int64_t>(16 * divisor)},
        static_cast<std::uint32_t>(divisor), custom};
}

const char* FtdiChipClassName(FtdiChipClass chip) {
    switch (chip) {
        case FtdiChipClass::AM:
            return "AM";
        case FtdiChipClass::BM:
            return "BM/R";
        case FtdiChipClass::H:
            return "H";
    }
    return "?";
}

std::uint32_t FtdiBaseClock(FtdiChipClass chip, std::uint32_t rate) {
    return chip == FtdiChipClass::H && rate >= kFtdiHighClockMinRate ? kFtdiHighClock
                                                                     : kFtdiLowClock;
}

std::optional<FtdiChipClass> FtdiChipClassOf(std::uint16_t bcdDevice, bool hasLatencyTimer) {
    switch (bcdDevice) {
        case 0x200:
            return hasLatencyTimer ? FtdiChipClass::BM : FtdiChipClass::AM;
        case 0x400:   // FT232BM
        case 0x500:   // FT2232C/D
        case 0x600:   // FT232R
        case 0x1000:  // FT-X
            return FtdiChipClass::BM;
        case 0x700:   // FT2232H
        case 0x800:   // FT4232H
        case 0x900:   // FT232H
        case 0x2800:  // FT2233HP
        case 0x2900:  // FT4233HP
        case 0x3000:  // FT2232HP
        case 0x3100:  // FT4232HP
        case 0x3200:  // FT233HP
        case 0x3300:  // FT232HP
        case 0x3600:  // FT4232HA
            return FtdiChipClass::H;
        default:
            return std::nullopt;
    }
}

std::optional<DivisorRate> FtdiRate(FtdiChipClass chip, std::uint32_t rate) {
    if (rate == 0) return std::nullopt;
    const std::uint32_t base = FtdiBaseClock(chip, rate);
    // The highest rate is the base clock itself (divisor 1).
    if (rate > base) return std::nullopt;
    // The divisor in eighths of the base clock. The 3 MHz chips compute it
    // as 48 MHz / (2 × rate), the H chips as 8 × 120 MHz / (10 × rate):
    // both are 8 × base / rate, rounded to the nearest eighth, a half up.
    std::uint64_t eighths = base == kFtdiHighClock
                                ? DivRoundClosest(8ull * 120'000'000, 10ull * rate)
                                : DivRoundClosest(48'000'000, 2ull * rate);
    if (chip == FtdiChipClass::AM) {
        // The AM has only the fractions 1/8, 1/4 and 1/2: 7/8 rounds up to
        // the next integer, 3/8 down to 1/4, 5/8 and 6/8 down to 1/2.
        if ((eighths & 7) == 7) ++eighths;
        static constexpr std::uint64_t kAmFraction[8] = {0, 1, 2, 2, 4, 4, 4, 0};
        eighths = (eighths & ~std::uint64_t{7}) | kAmFraction[eighths & 7];
    }
    const std::uint64_t integer = eighths >> 3;
    const std::uint64_t fraction = eighths & 7;
    if (integer > kFtdiIntegerMax) return std::nullopt;
    // Between 1 and 2 the chips have only 1.5 (which the driver codes as
    // divisor 1); the other fractions there are not theirs.
    if (integer == 1 && fraction != 0 && !(fraction == 4 && chip != FtdiChipClass::AM)) {
        return std::nullopt;
    }
    return DivisorRate{
        Ratio{8 * static_cast<std::int64_t>(base), static_cast<std::int64_t>(eighths)},
        static_cast<std::uint32_t>(eighths), false};
}

}  // namespace ravok
