#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class BaudLists;

// The settings list: the header row, then rows of the rate table. It keeps
// only a small reference into the table per row and writes a row's text when
// asked for it: a fill then touches some 60 KB instead of 660 KB of text,
// which matters at start-up, when every fresh page costs a fault.
class SettingsList {
  public:
    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string;

        const_iterator() = default;
        const_iterator(const SettingsList* list, std::size_t index) : list_(list), index_(index) {}
        std::string operator*() const { return (*list_)[index_]; }
        const_iterator& operator++() { return ++index_, *this; }
        const_iterator operator++(int) { return {list_, index_++}; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.index_ == b.index_;
        }

      private:
        const SettingsList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The text of one row (a new string: bind it to a std::string, not a
    // std::string_view).
    std::string operator[](std::size_t index) const;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    std::vector<std::string> ToStrings() const;
    // The registers of one row, as the table holds them; none for the header.
    std::optional<DivisorSetting> Setting(std::size_t index) const;

    friend bool operator==(const SettingsList&, const SettingsList&) = default;

  private:
    friend void FillBaudLists(std::string_view, BaudLists&, char);

    std::vector<std::uint32_t> entries_;  // kHeaderEntry, or a packed table reference
    char decimalSeparator_ = '.';
};

// The two lists that FillBaudLists fills, as the window or a command-line
// tool holds them. Both stay in ascending order under CompareText.
class BaudLists {
  public:
    virtual ~BaudLists() = default;
    virtual const TextList& Rates() const = 0;
    // Called only when the rate list gains entries; the new list keeps
    // every entry of the old one.
    virtual void SetRates(TextList rates) = 0;
    virtual void SetSettings(SettingsList rows) = 0;
};

// A BaudLists that simply holds both lists.
class PlainBaudLists : public BaudLists {
  public:
    const TextList& Rates() const override { return rates; }
    void SetRates(TextList list) override { rates = std::move(list); }
    void SetSettings(SettingsList rows) override { settings = std::move(rows); }

    TextList rates;
    SettingsList settings;
};

// Rebuilds the settings list: the header row, then every table row (or,
// with a filter, only the rows whose rate text equals it exactly, leading
// spaces included), in ascending order under CompareText. Without a filter
// (an empty one counts as none) the rate list also gains each rate it does
// not hold yet; with a filter it is left alone.
void FillBaudLists(std::string_view filter, BaudLists& lists, char decimalSeparator);

}  // namespace ravok
