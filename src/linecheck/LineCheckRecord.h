#pragma once

// The line check's result described once: every field the command line's
// JSON, its text summary and the window's log line show, with its JSON key,
// its label in the summary, the kind of value it holds and how to get it.
// Each kind writes its value's text in one place; the writers walk the
// fields instead of listing the result themselves.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LineCheck.h"

namespace ravok::linecheck {

// One value of the result. An unknown one is null in JSON and "-" in text.
struct RecordValue {
    enum class Kind {
        Count,      // a whole number: "4096"
        Flag,       // yes or no
        Rate,       // baud, measured or worked out: "842080 baud"
        Ppm,        // a bound in ppm: "26316 ppm"
        Deviation,  // an error in ppm, "+" before one that shows: "+12 ppm"
        Fraction,   // a bit error rate: "2.5e-06"
        Ms,         // milliseconds, one decimal: "12.5 ms"
        Seconds,    // seconds, one decimal: "3.2 s"
        Name,       // a fixed word: "7E1", "prbs", "completed"
        Text,       // a sentence; empty is unknown
        Counters,   // port B's driver counts: before, after and during
    };

    Kind kind = Kind::Count;
    bool known = true;
    std::uint64_t count = 0;
    bool flag = false;
    double real = 0;
    std::string text;
    std::array<port::ReceiveCounters, 3> counters{};  // before, after, during
};

// The value's text as the summary and the log line show it; numbers with
// a fraction carry `decimalSeparator`.
std::string ValueText(const RecordValue& value, char decimalSeparator = '.');

// "842080 baud" and "+12 ppm", as every text of the check writes them.
std::string RateText(double rate);
std::string PpmText(double ppm);

// One field of the result. A field the JSON leaves out has no key, one the
// summary leaves out no label; the summary lists its rows by `textPlace`,
// which differs from the JSON's order where the summary groups things.
struct LineCheckField {
    std::optional<std::string_view> jsonKey;
    std::optional<std::string_view> label;
    int textPlace = 0;
    enum class Shown {
        Always,
        // The row shows only for a check that got past opening and setting
        // the ports: one that did not has no counts to tell.
        AfterSettings,
        // As AfterSettings, and only where this end received: a sender on
        // its own judges nothing (its JSON value is null).
        Receiving,
    };
    Shown shown = Shown::Always;
    // The value: the JSON's, and the row's unless `row` is given. None for
    // a row that only gathers other fields' values.
    RecordValue (*value)(const LineCheckResult&) = nullptr;
    // The row's text where it says more than the value alone; no row when
    // it returns none.
    std::optional<std::string> (*row)(const LineCheckResult&, char decimalSeparator) = nullptr;
};

// Every field, in the JSON's order.
const std::vector<LineCheckField>& LineCheckFields();

// The field tells something of `result`: its JSON value is null otherwise.
bool FieldApplies(const LineCheckField& field, const LineCheckResult& result);

// The value of the field with JSON key `key`, as text; used where a
// sentence is built from the fields.
std::string FieldText(const LineCheckResult& result, std::string_view key,
                      char decimalSeparator = '.');

// The summary as label and value, one pair a line, for a terminal.
std::vector<std::pair<std::string, std::string>> SummaryFields(const LineCheckResult& result,
                                                               char decimalSeparator = '.');

}  // namespace ravok::linecheck
