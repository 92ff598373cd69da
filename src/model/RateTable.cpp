#include "RateTable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "util/Errors.h"
#include "util/TextHelpers.h"

namespace ravok {

namespace {

constexpr std::size_t kRateTextWidth = 8;

// The settings list must come out in ascending CompareText order. Sorting
// 14,400 formatted rows on every fill would cost more than making them, so
// the rows are generated in that order instead:
//  - a rate text is the 48 MHz rate of one divider (distinct dividers up to
//    4,600 give distinct rounded rates), right-aligned in fixed width, so
//    ascending rate text is descending divider;
//  - within one divider the rows differ first in the prescaler field, then in
//    "N\tM\tSCR" (the DLL follows from the prescaler). TAB sorts below every
//    character of a field, so comparing rows there is comparing those fields
//    as texts, a shorter one first when it is a prefix of the other.
struct PrescalerEntry {
    std::uint32_t prescaler = 0;
    std::string text;                   // the prescaler in decimal
    std::vector<std::string> settings;  // "N\tM\tSCR" of each combination, ascending
};

struct DividerGroup {
    std::uint32_t divider = 0;
    std::vector<std::uint8_t> prescalers;  // indices into TableOrder::prescalers, ascending
};

struct TableOrder {
    std::vector<PrescalerEntry> prescalers;  // ascending by text
    std::vector<DividerGroup> groups;        // ascending rate text, i.e. descending divider
};

bool TextLess(std::string_view a, std::string_view b) { return CompareText(a, b) < 0; }

TableOrder BuildTableOrder() {
    TableOrder order;
    for (int N = 0; N <= kTableMaxN; ++N) {
        for (int M = 0; M <= kTableMaxM; ++M) {
            for (int SCR = 0; SCR <= kTableMaxSCR; ++SCR) {
                const std::uint32_t p = ComputePrescaler(SCR, N, M);
                auto entry =
                    std::find_if(order.prescalers.begin(), order.prescalers.end(),
                                 [p](const PrescalerEntry& e) { return e.prescaler == p; });
                if (entry == order.prescalers.end()) {
                    entry = order.prescalers.insert(order.prescalers.end(),
                                                    PrescalerEntry{p, Decimal(p), {}});
                }
                entry->settings.push_back(Decimal(N) + '\t' + Decimal(M) + '\t' + Decimal(SCR));
            }
        }
    }
    std::sort(
        order.prescalers.begin(), order.prescalers.end(),
        [](const PrescalerEntry& a, const PrescalerEntry& b) { return TextLess(a.text, b.text); });
    for (PrescalerEntry& entry : order.prescalers) {
        std::sort(entry.settings.begin(), entry.settings.end(), TextLess);
    }

    std::uint32_t maxDivider = 0;
    for (const PrescalerEntry& entry : order.prescalers) {
        maxDivider = std::max(maxDivider, entry.prescaler * kTableMaxDLL);
    }
    for (std::uint32_t divider = maxDivider; divider > 0; --divider) {
        DividerGroup group{divider, {}};
        for (std::size_t i = 0; i < order.prescalers.size(); ++i) {
            const std::uint32_t p = order.prescalers[i].prescaler;
            if (divider % p == 0 && divider / p >= kTableMinDLL && divider / p <= kTableMaxDLL) {
                group.prescalers.push_back(static_cast<std::uint8_t>(i));
            }
        }
        if (!group.prescalers.empty()) order.groups.push_back(std::move(group));
    }
    return order;
}

const TableOrder& Order() {
    static const TableOrder order = BuildTableOrder();
    return order;
}

// Collects one row's pieces without allocating.
class RowBuffer {
  public:
    void Clear() { size_ = 0; }
    RowBuffer& operator<<(std::string_view piece) {
        const std::size_t n = std::min(piece.size(), sizeof data_ - size_);
        std::memcpy(data_ + size_, piece.data(), n);
        size_ += n;
        return *this;
    }
    std::string_view View() const { return {data_, size_}; }

  private:
    char data_[128];
    std::size_t size_ = 0;
};

// Everything of a row that depends on the divider alone, formatted once.
struct DividerTexts {
    std::string rateText;
    std::string tail;  // "\t" rate14 "\t  (" bit time "ns)"
};

DividerTexts FormatDivider(std::uint32_t divider, char decimalSeparator) {
    DividerTexts texts;
    texts.rateText = RateText(divider);
    texts.tail.reserve(32);
    texts.tail += '\t';
    texts.tail += Fixed(Rate14(divider), 0, decimalSeparator);
    texts.tail += "\t  (";
    texts.tail += Fixed(BitLengthNs(divider), 3, decimalSeparator);
    texts.tail += "ns)";
    return texts;
}

void AppendGroupRows(const TableOrder& order, const DividerGroup& group, const DividerTexts& texts,
                     TextList& rows) {
    RowBuffer row;
    for (const std::uint8_t index : group.prescalers) {
        const PrescalerEntry& entry = order.prescalers[index];
        const std::string dll = Decimal(group.divider / entry.prescaler);
        for (const std::string& setting : entry.settings) {
            row.Clear();
            row << texts.rateText << "= /" << entry.text << "\t" << setting << "\t" << dll
                << texts.tail;
            rows.push_back(row.View());
        }
    }
}

// Adds to `existing` each of `additions` (ascending, distinct) that it does
// not hold yet. Returns false, and builds nothing, when it holds them all.
bool MergeRates(const TextList& existing, const TextList& additions, TextList& merged) {
    const bool missing =
        std::any_of(additions.begin(), additions.end(), [&](std::string_view rate) {
            return !std::binary_search(existing.begin(), existing.end(), rate, TextLess);
        });
    if (!missing) return false;
    merged.reserve(existing.size() + additions.size(),
                   (existing.size() + additions.size()) * kRateTextWidth);
    auto a = existing.begin();
    auto b = additions.begin();
    while (a != existing.end() || b != additions.end()) {
        if (b == additions.end() || (a != existing.end() && CompareText(*a, *b) <= 0)) {
            if (b != additions.end() && CompareText(*a, *b) == 0) ++b;
            merged.push_back(*a++);
        } else {
            merged.push_back(*b++);
        }
    }
    return true;
}

}  // namespace

std::string RateText(std::uint32_t divider) {
    std::string text = Fixed(Rate48(divider), 0, '.');
    if (text.size() < kRateTextWidth) text.insert(0, kRateTextWidth - text.size(), ' ');
    return text;
}

std::string RateRow(const DivisorSetting& setting, char decimalSeparator) {
    const std::uint32_t prescaler = ComputePrescaler(setting.SCR, setting.N, setting.M);
    const std::uint32_t divider = prescaler * setting.DLL;
    if (divider == 0) {
        throw DivisionByZeroError("Division by zero: DLL " + Decimal(setting.DLL) +
                                  " gives no rate");
    }
    const DividerTexts texts = FormatDivider(divider, decimalSeparator);
    return texts.rateText + "= /" + Decimal(prescaler) + '\t' + Decimal(setting.N) + '\t' +
           Decimal(setting.M) + '\t' + Decimal(setting.SCR & 0xF) + '\t' + Decimal(setting.DLL) +
           texts.tail;
}

void FillBaudLists(std::string_view filter, BaudLists& lists, char decimalSeparator) {
    const TableOrder& order = Order();
    TextList rows;

    if (!filter.empty()) {
        rows.push_back(kHeaderRow);
        // Groups are in ascending rate-text order, so the one group whose rate
        // text equals the filter can be found by bisection.
        const auto group = std::lower_bound(
            order.groups.begin(), order.groups.end(), filter,
            [](const DividerGroup& g, std::string_view key) { return RateText(g.divider) < key; });
        if (group != order.groups.end() && RateText(group->divider) == filter) {
            AppendGroupRows(order, *group, FormatDivider(group->divider, decimalSeparator), rows);
        }
        lists.SetSettings(std::move(rows));
        return;
    }

    constexpr std::size_t kAverageRowLength = 46;
    rows.reserve(kTableRowCount + 1, (kTableRowCount + 1) * kAverageRowLength);
    rows.push_back(kHeaderRow);
    TextList rates;
    rates.reserve(order.groups.size(), order.groups.size() * kRateTextWidth);
    for (const DividerGroup& group : order.groups) {
        const DividerTexts texts = FormatDivider(group.divider, decimalSeparator);
        rates.push_back(texts.rateText);
        AppendGroupRows(order, group, texts, rows);
    }

    const TextList& existing = lists.Rates();
    if (existing.empty()) {
        lists.SetRates(std::move(rates));
    } else {
        TextList merged;
        if (MergeRates(existing, rates, merged)) lists.SetRates(std::move(merged));
    }
    lists.SetSettings(std::move(rows));
}

}  // namespace ravok
