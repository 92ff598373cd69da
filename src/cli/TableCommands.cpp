// rates, rows, code and find: the model's answers, printed.

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <string_view>

#include "Commands.h"
#include "Input.h"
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
        throw BadInput("RATE: '" + std::string(argument) +
                       "' is neither a rate (842105) nor a rate text ('  842105')");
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

// The labels over the window's six field edits, in ShowBaudCode's order.
constexpr std::array<std::string_view, 6> kFieldLabels = {
    "USR [30:28]", "SCR [27:24]", "DLH [23:16]", "DLL [15:8]", "M [7:3]", "N [2:0]"};
constexpr std::array<std::string_view, 6> kFieldNames = {"USR", "SCR", "DLH", "DLL", "M", "N"};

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

}  // namespace

int RunRates(Context& context, Format format) {
    PlainBaudLists lists;
    FillBaudLists("", lists, context.decimalSeparator);
    switch (format) {
        case Format::Text:
            for (std::string_view rate : lists.rates) context.out << rate << '\n';
            break;
        case Format::Csv:
            WriteCsvRecord(context.out, {"rate_text", "rate"});
            for (std::string_view rate : lists.rates) {
                WriteCsvRecord(context.out, {std::string(rate), Decimal(RateOfRateText(rate))});
            }
            break;
        case Format::Json: {
            Json rates = Json::array();
            for (std::string_view rate : lists.rates) {
                rates.push_back({{"text", rate}, {"rate", RateOfRateText(rate)}});
            }
            WriteJson(context.out, Json{{"rates", std::move(rates)}});
            break;
        }
    }
    return kExitOk;
}

int RunRows(Context& context, const std::optional<std::string>& rate, Format format) {
    const std::string filter = rate ? RateFilter(*rate, context.decimalSeparator) : "";
    PlainBaudLists lists;
    FillBaudLists(filter, lists, context.decimalSeparator);
    if (rate && lists.settings.size() == 1) {
        context.err << "ravok-cli: no row has the rate '" << *rate << "'\n";
    }

    if (format == Format::Text) {
        for (const std::string& row : lists.settings) context.out << row << '\n';
        return kExitOk;
    }

    // The fields of each row, read back and formatted again by the model with
    // "." as separator; the header row is left out.
    struct Fields {
        std::string rateText;
        std::uint32_t prescaler;
        DivisorSetting setting;
        std::uint32_t divider;
    };
    std::vector<Fields> rows;
    rows.reserve(lists.settings.size());
    for (std::size_t i = 1; i < lists.settings.size(); ++i) {
        const ParsedRow parsed = *ParseRateRow(lists.settings[i]);
        const DivisorSetting& s = parsed.setting;
        rows.push_back({parsed.prefix.substr(0, parsed.prefix.size() - 1),
                        ComputePrescaler(s.SCR, s.N, s.M), s, ComputeDivider(s)});
    }

    if (format == Format::Csv) {
        WriteCsvRecord(context.out, {"rate_text", "prescaler", "N", "M", "SCR", "DLL", "rate14",
                                     "bit_length_ns"});
        for (const Fields& f : rows) {
            WriteCsvRecord(context.out, {f.rateText, Decimal(f.prescaler), Decimal(f.setting.N),
                                         Decimal(f.setting.M), Decimal(f.setting.SCR),
                                         Decimal(f.setting.DLL), Fixed(Rate14(f.divider), 0, '.'),
                                         Fixed(BitLengthNs(f.divider), 3, '.')});
        }
        return kExitOk;
    }

    Json items = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Fields& f = rows[i];
        items.push_back({{"rateText", f.rateText},
                         {"prescaler", f.prescaler},
                         {"N", f.setting.N},
                         {"M", f.setting.M},
                         {"SCR", f.setting.SCR},
                         {"DLL", f.setting.DLL},
                         {"rate48", ToDouble(Rate48(f.divider))},
                         {"rate14", ToDouble(Rate14(f.divider))},
                         {"bitLengthNs", ToDouble(BitLengthNs(f.divider))},
                         {"row", lists.settings[i + 1]}});
    }
    WriteJson(context.out, Json{{"filter", rate ? Json(filter) : Json(nullptr)},
                                {"header", kHeaderRow},
                                {"rows", std::move(items)}});
    return kExitOk;
}

int RunCode(Context& context, const CodeRequest& request) {
    if (request.row.has_value() == !request.registers.empty() ||
        (!request.row && request.registers.size() != 4)) {
        throw BadInput("code: give DLL N M SCR, or --row 'ROW TEXT'");
    }
    const ParsedRow row = request.row
                              ? ParseRowArgument(*request.row, "--row")
                              : RowFromRegisters(request.registers, context.decimalSeparator);
    SelectionTexts texts;
    try {
        texts = DescribeSelection(row, context.decimalSeparator);
    } catch (const std::exception& e) {
        throw BadInput(std::string("--row: ") + e.what());  // DLL 0: no rate
    }

    if (request.format == Format::Json) {
        Json fields = Json::object();
        for (std::size_t i = 0; i < texts.fields.size(); ++i) {
            fields[std::string(kFieldNames[i])] = texts.fields[i];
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
        fieldRows.push_back({std::string(kFieldLabels[i]), texts.fields[i]});
    }
    WriteAligned(context.out, {{"field"}, {"bits"}}, fieldRows);
    return kExitOk;
}

int RunFind(Context& context, const FindRequest& request) {
    const Ratio target = ParseQuantity(request.target, "TARGET", true);
    constexpr std::int64_t kMaxTarget = 1'000'000'000;
    // In 128 bits: the denominator of a target with many decimals times the
    // bound does not fit in 64.
    if (target.num < target.den || __int128{target.num} > __int128{kMaxTarget} * target.den) {
        throw BadInput("TARGET: '" + request.target + "' is out of range (1 to 1000M)");
    }

    std::vector<std::int64_t> clocks;
    if (request.clock == "both") {
        clocks = {kClock48, kClock14};
    } else {
        const Ratio clock = ParseQuantity(request.clock, "--clock", true);
        for (const std::int64_t known : {kClock48, kClock14}) {
            if (clock.den == 1 && clock.num == known) clocks = {known};
        }
        if (clocks.empty()) {
            throw BadInput("--clock: '" + request.clock + "' is not 48M, 14.7456M or both");
        }
    }

    const Ratio maxPpm = ParseQuantity(request.maxErrorPpm, "--max-error", false);
    const double maxRelativeError =
        static_cast<double>(maxPpm.num) / (static_cast<double>(maxPpm.den) * 1e6);
    const auto limit =
        static_cast<std::size_t>(ParseUnsigned(request.limit, "--limit", 0, 1'000'000));

    std::vector<RateMatch> all = FindSettings(target, clocks, maxRelativeError);
    if (request.distinct) {
        // Combinations of one rate from one clock are adjacent, the lowest
        // code word first: keep that one.
        const auto sameRate = [](const RateMatch& a, const RateMatch& b) {
            return a.clock == b.clock && a.divider == b.divider;
        };
        all.erase(std::unique(all.begin(), all.end(), sameRate), all.end());
    }
    const std::size_t shown = limit == 0 ? all.size() : std::min(all.size(), limit);
    const std::vector<RateMatch> matches(all.begin(),
                                         all.begin() + static_cast<std::ptrdiff_t>(shown));

    if (all.empty()) {
        const RateMatch nearest =
            FindSettings(target, clocks, std::numeric_limits<double>::infinity()).front();
        const DivisorSetting& s = nearest.setting;
        context.err << "ravok-cli: no setting within " << request.maxErrorPpm << " ppm of "
                    << request.target << "; the nearest is "
                    << Fixed(nearest.rate, 3, context.decimalSeparator) << " from "
                    << ClockName(nearest.clock) << " (DLL " << int{s.DLL} << ", N " << int{s.N}
                    << ", M " << int{s.M} << ", SCR " << int{s.SCR} << "), "
                    << FormatReal(nearest.relativeError * 1e6, 1, context.decimalSeparator, true)
                    << " ppm\n";
    } else if (shown < all.size()) {
        context.err << "ravok-cli: " << shown << " of " << all.size()
                    << " settings shown; --limit 0 shows all\n";
    }

    switch (request.format) {
        case Format::Text: {
            const char sep = context.decimalSeparator;
            std::vector<std::vector<std::string>> rows;
            for (const RateMatch& m : matches) {
                const DivisorSetting& s = m.setting;
                rows.push_back({ClockName(m.clock), Fixed(m.rate, 3, sep), Decimal(s.DLL),
                                Decimal(s.N), Decimal(s.M), Decimal(s.SCR), Decimal(m.prescaler),
                                FormatReal(m.relativeError * 1e6, 1, sep, true),
                                FormatReal(m.relativeError * 100, 4, sep, true), CodeText(m.code),
                                FormatReal(StopBitDrift(m.relativeError), 4, sep, true)});
            }
            WriteAligned(context.out,
                         {{"clock"},
                          {"rate", true},
                          {"DLL", true},
                          {"N", true},
                          {"M", true},
                          {"SCR", true},
                          {"prescaler", true},
                          {"error ppm", true},
                          {"error %", true},
                          {"code"},
                          {"stop-bit drift", true}},
                         rows);
            break;
        }
        case Format::Csv:
            WriteCsvRecord(context.out,
                           {"clock", "rate", "DLL", "N", "M", "SCR", "prescaler", "error_ppm",
                            "error_percent", "code", "stop_bit_drift_bits"});
            for (const RateMatch& m : matches) {
                const DivisorSetting& s = m.setting;
                WriteCsvRecord(context.out,
                               {Decimal(m.clock), Fixed(m.rate, 3, '.'), Decimal(s.DLL),
                                Decimal(s.N), Decimal(s.M), Decimal(s.SCR), Decimal(m.prescaler),
                                FormatReal(m.relativeError * 1e6, 1, '.'),
                                FormatReal(m.relativeError * 100, 4, '.'), CodeText(m.code),
                                FormatReal(StopBitDrift(m.relativeError), 4, '.')});
            }
            break;
        case Format::Json: {
            Json results = Json::array();
            for (const RateMatch& m : matches) {
                const DivisorSetting& s = m.setting;
                results.push_back({{"clock", m.clock},
                                   {"rate", ToDouble(m.rate)},
                                   {"DLL", s.DLL},
                                   {"N", s.N},
                                   {"M", s.M},
                                   {"SCR", s.SCR},
                                   {"prescaler", m.prescaler},
                                   {"divider", m.divider},
                                   {"errorPpm", m.relativeError * 1e6},
                                   {"errorPercent", m.relativeError * 100},
                                   {"code", CodeText(m.code)},
                                   {"codeValue", m.code},
                                   {"stopBitDriftBits", StopBitDrift(m.relativeError)}});
            }
            WriteJson(context.out, Json{{"target", ToDouble(target)},
                                        {"clocks", clocks},
                                        {"maxErrorPpm", ToDouble(maxPpm)},
                                        {"matches", all.size()},
                                        {"results", std::move(results)}});
            break;
        }
    }
    return all.empty() ? kExitFailed : kExitOk;
}

}  // namespace ravok::cli
