#include "RateTable.h"

#include <algorithm>
#include <array>
#include <optional>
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
struct Combination {
    std::string text;  // "N\tM\tSCR"
    std::uint8_t N = 0, M = 0, SCR = 0;
};

struct PrescalerEntry {
    std::uint32_t prescaler = 0;
    std::string text;                   // the prescaler in decimal
    std::vector<Combination> settings;  // ascending by text
};

// Everything of a row that depends on the divider alone, formatted once.
struct DividerTexts {
    std::string rateText;
    std::string tail;             // "\t" rate14 "\t  (" bit time "ns)"
    std::size_t separatorAt = 0;  // where the tail holds its decimal separator
};

DividerTexts FormatDivider(std::uint32_t divider, char decimalSeparator) {
    DividerTexts texts;
    texts.rateText = RateText(divider);
    texts.tail.reserve(32);
    texts.tail += '\t';
    texts.tail += Fixed(Rate14(divider), 0, decimalSeparator);
    texts.tail += "\t  (";
    texts.tail += Fixed(BitLengthNs(divider), 3, decimalSeparator);
    texts.separatorAt = texts.tail.size() - 4;
    texts.tail += "ns)";
    return texts;
}

struct DividerGroup {
    std::uint32_t divider = 0;
    std::vector<std::uint8_t> prescalers;  // indices into TableOrder::prescalers, ascending
    DividerTexts texts;                    // with '.' as the decimal separator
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
                entry->settings.push_back({Decimal(N) + '\t' + Decimal(M) + '\t' + Decimal(SCR),
                                           static_cast<std::uint8_t>(N),
                                           static_cast<std::uint8_t>(M),
                                           static_cast<std::uint8_t>(SCR)});
            }
        }
    }
    std::sort(
        order.prescalers.begin(), order.prescalers.end(),
        [](const PrescalerEntry& a, const PrescalerEntry& b) { return TextLess(a.text, b.text); });
    for (PrescalerEntry& entry : order.prescalers) {
        std::sort(
            entry.settings.begin(), entry.settings.end(),
            [](const Combination& a, const Combination& b) { return TextLess(a.text, b.text); });
    }

    // Prescalers in text order on the outside, so each divider's list comes
    // out in text order too.
    std::uint32_t maxDivider = 0;
    for (const PrescalerEntry& entry : order.prescalers) {
        maxDivider = std::max(maxDivider, entry.prescaler * kTableMaxDLL);
    }
    std::vector<std::vector<std::uint8_t>> byDivider(maxDivider + 1);
    for (std::size_t i = 0; i < order.prescalers.size(); ++i) {
        for (int dll = kTableMinDLL; dll <= kTableMaxDLL; ++dll) {
            byDivider[order.prescalers[i].prescaler * dll].push_back(static_cast<std::uint8_t>(i));
        }
    }
    for (std::uint32_t divider = maxDivider; divider > 0; --divider) {
        if (!byDivider[divider].empty()) {
            order.groups.push_back(
                {divider, std::move(byDivider[divider]), FormatDivider(divider, '.')});
        }
    }
    return order;
}

const TableOrder& Order() {
    static const TableOrder order = BuildTableOrder();
    return order;
}

// One row: rate text, "= /", prescaler, TAB, "N\tM\tSCR", TAB, DLL, then the
// divider's tail with `decimalSeparator` in place of its '.'.
std::string AssembleRow(const DividerTexts& texts, std::string_view prescaler,
                        std::string_view settings, std::string_view dll, char decimalSeparator) {
    std::string row;
    row.reserve(texts.rateText.size() + 3 + prescaler.size() + settings.size() + dll.size() +
                texts.tail.size() + 2);
    row += texts.rateText;
    row += "= /";
    row += prescaler;
    row += '\t';
    row += settings;
    row += '\t';
    row += dll;
    const std::size_t tailAt = row.size();
    row += texts.tail;
    row[tailAt + texts.separatorAt] = decimalSeparator;
    return row;
}

// A settings-list entry: the header, or (divider group, prescaler slot in
// the group, setting of that prescaler) packed into 32 bits.
constexpr std::uint32_t kHeaderEntry = 0xFFFFFFFFu;

constexpr std::uint32_t PackEntry(std::size_t group, std::size_t slot, std::size_t setting) {
    return static_cast<std::uint32_t>(group << 20 | slot << 12 | setting);
}

void AppendGroupEntries(const TableOrder& order, std::size_t group,
                        std::vector<std::uint32_t>& entries) {
    const DividerGroup& g = order.groups[group];
    for (std::size_t slot = 0; slot < g.prescalers.size(); ++slot) {
        const std::size_t settings = order.prescalers[g.prescalers[slot]].settings.size();
        for (std::size_t setting = 0; setting < settings; ++setting) {
            entries.push_back(PackEntry(group, slot, setting));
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
    return AssembleRow(
        FormatDivider(divider, '.'), Decimal(prescaler),
        Decimal(setting.N) + '\t' + Decimal(setting.M) + '\t' + Decimal(setting.SCR & 0xF),
        Decimal(setting.DLL), decimalSeparator);
}

namespace {

struct EntryParts {
    const DividerGroup& group;
    const PrescalerEntry& prescaler;
    const Combination& combination;
};

EntryParts Unpack(std::uint32_t entry) {
    const TableOrder& order = Order();
    const DividerGroup& group = order.groups[entry >> 20];
    const PrescalerEntry& prescaler = order.prescalers[group.prescalers[(entry >> 12) & 0xFF]];
    return {group, prescaler, prescaler.settings[entry & 0xFFF]};
}

}  // namespace

std::string SettingsList::operator[](std::size_t index) const {
    const std::uint32_t entry = entries_[index];
    if (entry == kHeaderEntry) return std::string(kHeaderRow);

    const EntryParts parts = Unpack(entry);
    return AssembleRow(parts.group.texts, parts.prescaler.text, parts.combination.text,
                       Decimal(parts.group.divider / parts.prescaler.prescaler), decimalSeparator_);
}

std::optional<DivisorSetting> SettingsList::Setting(std::size_t index) const {
    const std::uint32_t entry = entries_[index];
    if (entry == kHeaderEntry) return std::nullopt;

    const EntryParts parts = Unpack(entry);
    DivisorSetting setting;
    setting.DLL = static_cast<std::uint8_t>(parts.group.divider / parts.prescaler.prescaler);
    setting.N = parts.combination.N;
    setting.M = parts.combination.M;
    setting.SCR = parts.combination.SCR;
    return setting;
}

std::vector<std::string> SettingsList::ToStrings() const {
    std::vector<std::string> rows;
    rows.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) rows.push_back((*this)[i]);
    return rows;
}

void FillBaudLists(std::string_view filter, BaudLists& lists, char decimalSeparator) {
    const TableOrder& order = Order();
    SettingsList rows;
    rows.decimalSeparator_ = decimalSeparator;

    if (!filter.empty()) {
        rows.entries_.push_back(kHeaderEntry);
        // Groups are in ascending rate-text order, so the one group whose rate
        // text equals the filter can be found by bisection.
        const auto group = std::lower_bound(order.groups.begin(), order.groups.end(), filter,
                                            [](const DividerGroup& g, std::string_view key) {
                                                return std::string_view(g.texts.rateText) < key;
                                            });
        if (group != order.groups.end() && group->texts.rateText == filter) {
            AppendGroupEntries(order, static_cast<std::size_t>(group - order.groups.begin()),
                               rows.entries_);
        }
        lists.SetSettings(std::move(rows));
        return;
    }

    rows.entries_.reserve(kTableRowCount + 1);
    rows.entries_.push_back(kHeaderEntry);
    TextList rates;
    rates.reserve(order.groups.size(), order.groups.size() * kRateTextWidth);
    for (std::size_t group = 0; group < order.groups.size(); ++group) {
        rates.push_back(order.groups[group].texts.rateText);
        AppendGroupEntries(order, group, rows.entries_);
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
