// The pieces of line-check that one check and a rack of them share: the
// settings read from the request, and the result written as JSON and as a
// summary.

#include "LineCheckParts.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Input.h"
#include "linecheck/LineCheckRecord.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

// The error and break counts are written as numbers in every case; the four modem line keys are
// present too, but turn null together when c.modemLines is false, so a reader can tell "not
// counted" from a count of 0.
Json CountersJson(const port::ReceiveCounters& c) {
    Json json = {{"frame", c.frame},
                 {"parity", c.parity},
                 {"overrun", c.overrun},
                 {"bufferOverrun", c.bufferOverrun},
                 {"breaks", c.breaks}};
    // Changes of the modem lines, null where the driver does not count them.
    const auto line = [&](std::uint64_t count) { return c.modemLines ? Json(count) : Json(nullptr); };
    json["cts"] = line(c.cts);
    json["dsr"] = line(c.dsr);
    json["ri"] = line(c.ri);
    json["dcd"] = line(c.dcd);
    return json;
}

// A value of the result as JSON: null when unknown, numbers as they stand.
Json ValueJson(const linecheck::RecordValue& value) {
    using Kind = linecheck::RecordValue::Kind;
    // Tested before the kind, so an unknown value becomes null whatever its kind and none of its
    // other members are read.
    if (!value.known) return nullptr;
    switch (value.kind) {
        case Kind::Count:
            return value.count;
        case Kind::Flag:
            return value.flag;
        case Kind::Rate:
        case Kind::Ppm:
        case Kind::Deviation:
        case Kind::Fraction:
        case Kind::Ms:
        case Kind::Seconds:
            return value.real;
        case Kind::Name:
        case Kind::Text:
            return value.text;
        // The three sets are told apart by index alone: 0 is written as "before", 1 as "after" and
        // 2 as "during".
        case Kind::Counters:
            return {{"before", CountersJson(value.counters[0])},
                    {"after", CountersJson(value.counters[1])},
                    {"during", CountersJson(value.counters[2])}};
    }
    // Reached only by a kind the switch does not list. With no default case there, a compiler that
    // checks enum switches can point out a new Kind left out.
    return nullptr;
}

}  // namespace

// Walks the LineCheckFields table, whose order becomes the order of the keys because Json is an
// ordered_json. A row without a jsonKey is left out. One that does not apply to this result keeps
// its key with null, so every result has the same keys.
Json ResultJson(const linecheck::LineCheckResult& r, const std::vector<std::string>& lines) {
    Json json = Json::object();
    for (const linecheck::LineCheckField& field : linecheck::LineCheckFields()) {
        if (!field.jsonKey) continue;
        json[std::string(*field.jsonKey)] =
            linecheck::FieldApplies(field, r) ? ValueJson(field.value(r)) : Json(nullptr);
    }
    // Added after the table's fields, so it comes last. RunLineCheck passes an empty list for JSON
    // lines and erases this key again.
    json["errors"] = lines;
    return json;
}

namespace {

// Reads a time in seconds without a "k" or "M" suffix; `zero` says whether 0 itself is allowed.
// The limit is compared on the exact quotient by multiplying out the denominator, before any
// rounding to double: 1000000.5 as 2000001/2 is refused, since 2000001 is more than 2000000.
double TimeOption(const std::string& text, const char* name, bool zero) {
    const Ratio seconds = ParseQuantity(text, name, false);
    if (seconds.num < 0 || (!zero && seconds.num == 0) || seconds.num > 1'000'000 * seconds.den) {
        throw BadInput(std::string(name) + ": " + QuotedForMessage(text) +
                       (zero ? " is not from 0 to 1000000" : " is not more than 0, up to 1000000"));
    }
    return ToDouble(seconds);
}

}  // namespace

LineCheckFormat ParseLineCheckFormat(std::string_view text) {
    if (text == "text") return LineCheckFormat::Text;
    if (text == "json") return LineCheckFormat::Json;
    if (text == "jsonl") return LineCheckFormat::JsonLines;
    // "csv" is a format ParseFormat takes for other commands, so it gets a message about what
    // line-check writes instead of being called unknown.
    if (text == "csv") throw BadInput("--format: line-check writes text, json or jsonl");
    throw BadInput("--format: " + QuotedForMessage(text) + " is not text, json or jsonl");
}

void WriteSummary(std::ostream& out, const linecheck::LineCheckResult& result,
                  char decimalSeparator) {
    std::vector<std::vector<std::string>> rows;
    for (auto& [label, value] : linecheck::SummaryFields(result, decimalSeparator)) {
        rows.push_back({label, value});
    }
    // Both titles are empty, so WriteAligned prints no title line, and both columns keep the
    // default left alignment.
    WriteAligned(out, {{""}, {""}}, rows);
}

std::optional<double> ReportEveryOf(const LineCheckRequest& request) {
    if (!request.reportEvery) return std::nullopt;
    // The time is parsed before the format is looked at, so a bad number is reported first even
    // with JSON. With pairs, the message below suggests only text.
    const double every = TimeOption(*request.reportEvery, "--report-every", false);
    if (request.format == LineCheckFormat::Json) {
        throw BadInput(request.pairs.empty()
                           ? "--report-every: JSON is one document at the end: use text or jsonl"
                           : "--report-every: JSON is one document at the end: use text");
    }
    return every;
}

// Fills the settings option by option and throws BadInput at the first one that cannot be used, so
// this order decides which of several bad options is reported. An option that was not given leaves
// the default of LineCheckSettings in place.
linecheck::LineCheckSettings LineCheckSettingsOf(const LineCheckRequest& request,
                                                 char decimalSeparator) {
    linecheck::LineCheckSettings settings;
    settings.value = ParseRateValue(request.rate, request.code, request.row, decimalSeparator);
    settings.framing = request.framing;
    settings.pattern = request.pattern.kind;
    // sendOnly is tested first and wins if both flags are set.
    settings.mode = request.sendOnly      ? linecheck::LineCheckMode::SendOnly
                    : request.receiveOnly ? linecheck::LineCheckMode::ReceiveOnly
                                          : linecheck::LineCheckMode::Both;
    settings.stopOnError = request.stopOnError;
    if (request.rateTolerance) {
        const Ratio ppm = ParseQuantity(*request.rateTolerance, "--rate-tolerance", false);
        // Compared as an exact quotient, as in TimeOption; both 0 and 1000000 are accepted.
        if (ppm.num < 0 || ppm.num > 1'000'000 * ppm.den) {
            throw BadInput("--rate-tolerance: " + QuotedForMessage(*request.rateTolerance) +
                           " is not from 0 to 1000000");
        }
        settings.rateTolerancePpm = ToDouble(ppm);
    }
    // A character count takes precedence: when it is given, the seconds are not even parsed.
    // Unlike --report-every, --seconds may be 0.
    if (request.chars) {
        settings.chars = ParseUnsigned(*request.chars, "--chars", 1, 1'000'000'000'000);
    } else if (request.seconds) {
        settings.seconds = TimeOption(*request.seconds, "--seconds", true);
    }
    if (request.pattern.kind == linecheck::PatternKind::File) {
        // Read before any port is opened: a file that cannot be used is bad
        // input, as every other option is.
        linecheck::PatternFile file = linecheck::ReadPatternFile(request.pattern.file);
        if (!file.error.empty()) {
            throw BadInput("--pattern: " + QuotedForMessage(request.pattern.file) + ": " +
                           file.error);
        }
        settings.patternFile = request.pattern.file;
        // The bytes are moved into one shared, read-only vector, so copies of the settings share
        // them instead of duplicating the file's contents.
        settings.patternBytes =
            std::make_shared<const std::vector<std::uint8_t>>(std::move(file.bytes));
    }
    settings.flow = request.flow;
    settings.internalLoopback = request.internalLoopback;
    // A loopback on one port; an end whose other end is elsewhere has its
    // own port, which only sends or only receives.
    const bool onePort = !request.to && !request.toDevice &&
                         settings.mode == linecheck::LineCheckMode::Both;
    // Internal loopback is refused even when a second port is named. A single port that only sends
    // or only receives passes, because onePort requires the mode Both.
    if (request.flow == port::FlowControl::XonXoff && (onePort || request.internalLoopback)) {
        throw BadInput(
            "--flow xonxoff needs two ports: on one, the pattern's own XON and XOFF characters "
            "would start and stop its output");
    }
    if (request.rs485) {
        port::Rs485Request rs485;
        // Either flag says where RTS is both while and after sending.
        if (request.rtsOnSend || request.rtsAfterSend) {
            // Both members are set as soon as one flag is given: with only rtsAfterSend, rtsOnSend
            // is set to false rather than left at its default. With neither flag, both keep the
            // defaults of Rs485Request.
            rs485.rtsOnSend = request.rtsOnSend;
            rs485.rtsAfterSend = request.rtsAfterSend;
        }
        if (request.delayBeforeSend) {
            // The upper bound of 1000 is checked before the cast, so narrowing to 32 bits loses
            // nothing.
            rs485.delayBeforeSendMs = static_cast<std::uint32_t>(
                ParseUnsigned(*request.delayBeforeSend, "--delay-before-send", 0, 1000));
        }
        if (request.delayAfterSend) {
            rs485.delayAfterSendMs = static_cast<std::uint32_t>(
                ParseUnsigned(*request.delayAfterSend, "--delay-after-send", 0, 1000));
        }
        settings.rs485 = rs485;
    }
    return settings;
}

}  // namespace ravok::cli
