#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "NumberFormat.h"
#include "TextList.h"

namespace ravok {

// The register values of one rate-table row.
struct DivisorSetting {
    std::uint8_t DLL = 1;  // divisor low byte; the high byte DLH is always 0 here
    std::uint8_t N = 0;    // prescaler term, 0 to 7
    std::uint8_t M = 0;    // prescaler exponent, 0 to 2
    std::uint8_t SCR = 0;  // 4-bit field; the prescaler uses 16 - SCR

    friend bool operator==(const DivisorSetting&, const DivisorSetting&) = default;
};

inline constexpr std::int64_t kClock48 = 48'000'000;  // primary reference clock, Hz
inline constexpr std::int64_t kClock14 = 14'745'600;  // secondary reference clock, Hz
inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// The ranges the table enumerates.
inline constexpr int kTableMinDLL = 1, kTableMaxDLL = 50;
inline constexpr int kTableMaxN = 7;
inline constexpr int kTableMaxM = 2;
inline constexpr int kTableMaxSCR = 11;
inline constexpr std::size_t kTableRowCount = 50 * 8 * 3 * 12;  // 14,400

inline constexpr std::string_view kHeaderRow = "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength";

// ((16 - SCR) + N) * 2^M, with SCR taken as its low four bits.
constexpr std::uint32_t ComputePrescaler(unsigned SCR, unsigned N, unsigned M) {
    return ((16u - (SCR & 0xFu)) + N) << M;
}

constexpr std::uint32_t ComputeDivider(const DivisorSetting& s) {
    return ComputePrescaler(s.SCR, s.N, s.M) * s.DLL;
}

// The exact quotients for a divider (never 0).
constexpr Ratio Rate48(std::uint32_t divider) { return {kClock48, divider}; }
constexpr Ratio Rate14(std::uint32_t divider) { return {kClock14, divider}; }
// The bit time at the 14.7456 MHz rate, in nanoseconds.
constexpr Ratio BitLengthNs(std::uint32_t divider) {
    return {std::int64_t{divider} * kNanosecondsPerSecond, kClock14};
}

// The 48 MHz rate rounded to an integer, right-aligned in 8 characters:
// the key of the rate list and the first field of every row.
std::string RateText(std::uint32_t divider);

// One row of the settings list, e.g. for DLL 3, N 4, M 0, SCR 1:
// "  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)".
// Throws DivisionByZeroError for DLL 0.
std::string RateRow(const DivisorSetting& setting, char decimalSeparator);

// The two lists that FillBaudLists fills, as the window or a command-line
// tool holds them. Both stay in ascending order under CompareText.
class BaudLists {
  public:
    virtual ~BaudLists() = default;
    virtual const TextList& Rates() const = 0;
    // Called only when the rate list gains entries; the new list keeps
    // every entry of the old one.
    virtual void SetRates(TextList rates) = 0;
    virtual void SetSettings(TextList rows) = 0;
};

// A BaudLists that simply holds both lists.
class PlainBaudLists : public BaudLists {
  public:
    const TextList& Rates() const override { return rates; }
    void SetRates(TextList list) override { rates = std::move(list); }
    void SetSettings(TextList rows) override { settings = std::move(rows); }

    TextList rates;
    TextList settings;
};

// Rebuilds the settings list: the header row, then every table row (or,
// with a filter, only the rows whose rate text equals it exactly, leading
// spaces included), in ascending order under CompareText. Without a filter
// (an empty one counts as none) the rate list also gains each rate it does
// not hold yet; with a filter it is left alone.
void FillBaudLists(std::string_view filter, BaudLists& lists, char decimalSeparator);

}  // namespace ravok
