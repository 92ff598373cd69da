// rates, rows, code and find: the model's answers, printed.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <string_view>

#include "Commands.h"
#include "Input.h"
#include "Table.h"
#include "model/BaudCode.h"
#include "model/RateSearch.h"
#include "model/RateTable.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

std::int64_t RateOfRateText(std::string_view rateText) {
    return static_cast<std::int64_t>(ScanInteger(rateText).magnitude);
}

bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The filter a RATE argument stands for. A rate text is used as it stands,
// exactly as a click on the rate list would use it; a plain number is looked
// up in the rate list, so "842105" means "  842105" and a number that is no
// rate of the table filters out every row.
std::string RateFilter(std::string_view argument, char decimalSeparator) {
    if (AllDigits(argument)) {
        const auto rate = static_cast<std::int64_t>(
            ParseUnsigned(argument, "RATE", 0, std::numeric_limits<std::int64_t>::max()));
        PlainBaudLists lists;
        FillBaudLists("", lists, decimalSeparator);
        for (std::string_view rateText : lists.rates) {
            if (RateOfRateText(rateText) == rate) return std::string(rateText);
        }
        return Decimal(rate);
    }
    const std::size_t digits = argument.find_first_not_of(' ');
    if (digits == 0 || digits == std::string_view::npos || !AllDigits(argument.substr(digits))) {
        throw BadInput("RATE: " + QuotedForMessage(argument) +
                       " is neither a rate (842105) nor a rate text ('  842105')");
    }
    return std::string(argument);
}

std::string ClockName(std::int64_t clock) { return clock == kClock48 ? "48M" : "14.7456M"; }

std::string CodeText(std::uint32_t code) { return "0x" + Hex8(code); }

// Splits a text of "\r\n"-ended lines (the last one may lack it).
std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 2);
    }
    return lines;
}

// The six fields of the code word in ShowBaudCode's order: the JSON key and
// the label over the window's edit.
struct CodeField {
    std::string_view name;
    std::string_view label;
};
constexpr std::array<CodeField, 6> kCodeFields = {{{"USR", "USR [30:28]"},
                                                   {"SCR", "SCR [27:24]"},
                                                   {"DLH", "DLH [23:16]"},
                                                   {"DLL", "DLL [15:8]"},
                                                   {"M", "M [7:3]"},
                                                   {"N", "N [2:0]"}}};

ParsedRow RowFromRegisters(const std::vector<std::string>& registers, char decimalSeparator) {
    // The ranges the code word and the row reader accept; the table itself
    // lists only DLL 1 to 50 and SCR 0 to 11. DLL 0 gives no rate.
    DivisorSetting setting;
    setting.DLL = static_cast<std::uint8_t>(ParseUnsigned(registers[0], "DLL", 1, 255));
    setting.N = static_cast<std::uint8_t>(ParseUnsigned(registers[1], "N", 0, 7));
    setting.M = static_cast<std::uint8_t>(ParseUnsigned(registers[2], "M", 0, 2));
    setting.SCR = static_cast<std::uint8_t>(ParseUnsigned(registers[3], "SCR", 0, 15));
    // Through the row text, so the prefix ("  842105=") is the one the window
    // would show for this setting.
    return *ParseRateRow(RateRow(setting, decimalSeparator));
}

// The rate list. In text each rate text is the whole line, with no title line.
const std::vector<Column<std::string_view>> kRateColumns = {
    {"", Align::Left, "rate_text", "text",
     [](const std::string_view& text) { return Cell::Text(std::string(text)); }},
    {std::nullopt, Align::Left, "rate", "rate",
     [](const std::string_view& text) { return Cell::Integer(RateOfRateText(text)); }},
};

// A row of the settings list with the setting it shows, so that CSV and JSON
// give its figures with "." as the separator whatever the row shows.
struct SettingsRow {
    std::string text;
    std::string rateText;
    DivisorSetting setting;
    std::uint32_t prescaler = 0;
    std::uint32_t divider = 0;
};

SettingsRow RowOf(const SettingsList& list, std::size_t index) {
    const DivisorSetting s = *list.Setting(index);
    const std::uint32_t divider = ComputeDivider(s);
    return {list[index], RateText(divider), s, ComputePrescaler(s.SCR, s.N, s.M), divider};
}

// In text the settings list is the window's list byte for byte: one column,
// the header row over it.
const std::vector<Column<SettingsRow>> kRowColumns = {
    {std::nullopt, Align::Left, "rate_text", "rateText",
     [](const SettingsRow& r) { return Cell::Text(r.rateText); }},
    {std::nullopt, Align::Left, "prescaler", "prescaler",
     [](const SettingsRow& r) { return Cell::Integer(r.prescaler); }},
    {std::nullopt, Align::Left, "N", "N",
     [](const SettingsRow& r) { return Cell::Integer(r.setting.N); }},
    {std::nullopt, Align::Left, "M", "M",
     [](const SettingsRow& r) { return Cell::Integer(r.setting.M); }},
    {std::nullopt, Align::Left, "SCR", "SCR",
     [](const SettingsRow& r) { return Cell::Integer(r.setting.SCR); }},
    {std::nullopt, Align::Left, "DLL", "DLL",
     [](const SettingsRow& r) { return Cell::Integer(r.setting.DLL); }},
    {std::nullopt, Align::Left, std::nullopt, "rate48",
     [](const SettingsRow& r) { return Cell::Exact(Rate48(r.divider), 0); }},
    {std::nullopt, Align::Left, "rate14", "rate14",
     [](const SettingsRow& r) { return Cell::Exact(Rate14(r.divider), 0); }},
    {std::nullopt, Align::Left, "bit_length_ns", "bitLengthNs",
     [](const SettingsRow& r) { return Cell::Exact(BitLengthNs(r.divider), 3); }},
    {kHeaderRow, Align::Left, std::nullopt, "row",
     [](const SettingsRow& r) { return Cell::Text(r.text); }},
};

// The settings find ranks. Text names the clock; CSV and JSON give it in Hz.
// A line of find: one combination, or (by default) one rate with the
// combination of the lowest code word that gives it and how many do.
struct FoundRow {
    RateMatch match;
    std::size_t settings = 1;
};

const std::vector<Column<FoundRow>> kMatchColumns = {
    {"clock", Align::Left, "clock", "clock",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.clock, ClockName(m.clock)); }},
    {"rate", Align::Right, "rate", "rate",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Exact(m.rate, 3); }},
    {"DLL", Align::Right, "DLL", "DLL",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.setting.DLL); }},
    {"N", Align::Right, "N", "N", [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.setting.N); }},
    {"M", Align::Right, "M", "M", [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.setting.M); }},
    {"SCR", Align::Right, "SCR", "SCR",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.setting.SCR); }},
    {"prescaler", Align::Right, "prescaler", "prescaler",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.prescaler); }},
    {std::nullopt, Align::Left, std::nullopt, "divider",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.divider); }},
    {"error ppm", Align::Right, "error_ppm", "errorPpm",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Signed(m.relativeError * 1e6, 1); }},
    {"error %", Align::Right, "error_percent", "errorPercent",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Signed(m.relativeError * 100, 4); }},
    {"code", Align::Left, "code", "code",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Text(CodeText(m.code)); }},
    {std::nullopt, Align::Left, std::nullopt, "codeValue",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Integer(m.code); }},
    {"stop-bit drift", Align::Right, "stop_bit_drift_bits", "stopBitDriftBits",
     [](const FoundRow& f) {
         const RateMatch& m = f.match;
         return Cell::Signed(StopBitDrift(m.relativeError), 4); }},
};

// The rates find ranks: the same, with how many settings give each rate.
std::vector<Column<FoundRow>> RateColumns() {
    std::vector<Column<FoundRow>> columns = kMatchColumns;
    columns.insert(columns.begin() + 2,
                   {"settings", Align::Right, "settings", "settings",
                    [](const FoundRow& f) { return Cell::Integer(static_cast<std::int64_t>(f.settings)); }});
    return columns;
}

}  // namespace

int RunRates(Context& context, Format format) {
    PlainBaudLists lists;
    FillBaudLists("", lists, context.decimalSeparator);
    const std::vector<std::string_view> rates(lists.rates.begin(), lists.rates.end());
    WriteTable(context.out, format, context.decimalSeparator, kRateColumns, rates,
               [](Json records) {
                   return Json{{"rates", std::move(records)}};
               });
    return kExitOk;
}

int RunRows(Context& context, const std::optional<std::string>& rate, Format format) {
    const std::string filter = rate ? RateFilter(*rate, context.decimalSeparator) : "";
    PlainBaudLists lists;
    FillBaudLists(filter, lists, context.decimalSeparator);
    // A rate no row has is a failure, as a find that matches nothing is:
    // the table is empty and the exit status says so.
    const bool none = rate && lists.settings.size() == 1;
    if (none) context.err << "ravok-cli: no row has the rate " << QuotedForMessage(*rate) << "\n";

    // Every row but the header, which is the text table's title.
    std::vector<SettingsRow> rows;
    rows.reserve(lists.settings.size());
    for (std::size_t i = 1; i < lists.settings.size(); ++i) {
        rows.push_back(RowOf(lists.settings, i));
    }
    WriteTable(context.out, format, context.decimalSeparator, kRowColumns, rows, [&](Json records) {
        return Json{{"filter", rate ? Json(filter) : Json(nullptr)},
                    {"header", kHeaderRow},
                    {"rows", std::move(records)}};
    });
    return none ? kExitFailed : kExitOk;
}

int RunCode(Context& context, const CodeRequest& request) {
    std::vector<std::string> registers;
    for (const std::optional<std::string>& value : request.registers) {
        if (value) registers.push_back(*value);
    }
    if (request.row.has_value() == !registers.empty() || (!request.row && registers.size() != 4)) {
        throw BadInput("code: give DLL N M SCR, or --row 'ROW TEXT'");
    }
    const ParsedRow row = request.row ? ParseRowArgument(*request.row, "--row")
                                      : RowFromRegisters(registers, context.decimalSeparator);
    SelectionTexts texts;
    try {
        texts = DescribeSelection(row, context.decimalSeparator);
    } catch (const std::exception& e) {
        throw BadInput(std::string("--row: ") + e.what());  // DLL 0: no rate
    }

    if (request.format == Format::Json) {
        Json fields = Json::object();
        for (std::size_t i = 0; i < texts.fields.size(); ++i) {
            fields[std::string(kCodeFields[i].name)] = texts.fields[i];
        }
        const DivisorSetting& s = row.setting;
        WriteJson(context.out, Json{{"code", CodeText(texts.code)},
                                    {"codeValue", texts.code},
                                    {"DLL", s.DLL},
                                    {"N", s.N},
                                    {"M", s.M},
                                    {"SCR", s.SCR},
                                    {"truncatedRate", texts.truncatedRate},
                                    {"summary", texts.summary},
                                    {"rateCaption", Lines(texts.rateCaption)},
                                    {"codePanel", Lines(texts.codePanel)},
                                    {"windowCaption", texts.windowCaption},
                                    {"fields", std::move(fields)}});
        return kExitOk;
    }
    if (request.format == Format::Csv) throw BadInput("code: --format takes text or json");

    for (const std::string& line : Lines(texts.codePanel)) context.out << line << '\n';
    context.out << texts.windowCaption << '\n';
    std::vector<std::vector<std::string>> fieldRows;
    for (std::size_t i = 0; i < texts.fields.size(); ++i) {
        fieldRows.push_back({std::string(kCodeFields[i].label), texts.fields[i]});
    }
    WriteAligned(context.out, {{"field"}, {"bits"}}, fieldRows);
    return kExitOk;
}

int RunFind(Context& context, const FindRequest& request) {
    const Ratio target = ParseQuantity(request.target, "TARGET", true);
    if (!IsSearchTarget(target)) {
        throw BadInput("TARGET: " + QuotedForMessage(request.target) +
                       " is out of range (1 to 1000M)");
    }

    // By default 48 MHz, and beside its rates the one nearest rate from
    // 14.7456 MHz: often the exact one (921600).
    std::vector<std::int64_t> clocks;
    const bool nearest14Only = !request.clock;
    if (!request.clock || *request.clock == "both") {
        clocks = {kClock48, kClock14};
    } else {
        const Ratio clock = ParseQuantity(*request.clock, "--clock", true);
        for (const std::int64_t known : {kClock48, kClock14}) {
            if (clock.den == 1 && clock.num == known) clocks = {known};
        }
        if (clocks.empty()) {
            throw BadInput("--clock: " + QuotedForMessage(*request.clock) +
                           " is not 48M, 14.7456M or both");
        }
    }

    const Ratio maxPpm = ParseQuantity(request.maxErrorPpm, "--max-error", false);
    const double maxRelativeError =
        static_cast<double>(maxPpm.num) / (static_cast<double>(maxPpm.den) * 1e6);
    const auto limit =
        static_cast<std::size_t>(ParseUnsigned(request.limit, "--limit", 0, 1'000'000));

    std::vector<RateMatch> found = FindSettings(target, clocks, maxRelativeError);
    if (nearest14Only) {
        // Ranked by error: the first from 14.7456 MHz is its nearest rate.
        const auto first14 = std::find_if(found.begin(), found.end(),
                                          [](const RateMatch& m) { return m.clock == kClock14; });
        const std::uint32_t divider = first14 == found.end() ? 0 : first14->divider;
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [divider](const RateMatch& m) {
                                       return m.clock == kClock14 && m.divider != divider;
                                   }),
                    found.end());
    }
    // Combinations of one rate from one clock are adjacent, the lowest code
    // word first: a rate's line shows that one and counts them all.
    std::vector<FoundRow> all;
    for (const RateMatch& match : found) {
        if (!request.settings && !all.empty() && all.back().match.clock == match.clock &&
            all.back().match.divider == match.divider) {
            ++all.back().settings;
            continue;
        }
        all.push_back({match, 1});
    }
    const std::size_t shown = limit == 0 ? all.size() : std::min(all.size(), limit);
    const std::vector<FoundRow> matches(all.begin(),
                                        all.begin() + static_cast<std::ptrdiff_t>(shown));

    if (all.empty()) {
        // What FindSettings with no bound would rank first, without ranking
        // the whole table: each clock's nearest rate, the smaller error
        // winning and the earlier clock on a tie.
        RateMatch nearest = RateAt(NearestRate(target, clocks.front()), target, clocks.front());
        for (std::size_t i = 1; i < clocks.size(); ++i) {
            const RateMatch match = RateAt(NearestRate(target, clocks[i]), target, clocks[i]);
            if (std::fabs(match.relativeError) < std::fabs(nearest.relativeError)) nearest = match;
        }
        const DivisorSetting& s = nearest.setting;
        context.err << "ravok-cli: no setting within " << QuotedForMessage(request.maxErrorPpm)
                    << " ppm of " << QuotedForMessage(request.target) << "; the nearest is "
                    << Fixed(nearest.rate, 3, context.decimalSeparator) << " from "
                    << ClockName(nearest.clock) << " (DLL " << int{s.DLL} << ", N " << int{s.N}
                    << ", M " << int{s.M} << ", SCR " << int{s.SCR} << "), "
                    << FormatReal(nearest.relativeError * 1e6, 1, context.decimalSeparator, true)
                    << " ppm\n";
    } else if (shown < all.size()) {
        context.warn << "ravok-cli: " << shown << " of " << all.size()
                     << (request.settings ? " settings" : " rates") << " shown; --limit 0 shows all\n";
    }

    WriteTable(context.out, request.format, context.decimalSeparator,
               request.settings ? kMatchColumns : RateColumns(), matches,
               [&](Json records) {
                   return Json{{"target", ToDouble(target)},
                               {"clocks", clocks},
                               {"maxErrorPpm", ToDouble(maxPpm)},
                               {"matches", all.size()},
                               {"results", std::move(records)}};
               });
    return all.empty() ? kExitFailed : kExitOk;
}

}  // namespace ravok::cli
