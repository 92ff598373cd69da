/*
 * Turns a line check's result into typed values and text, driven by one constant table of fields.
 * Each entry pairs a getter that wraps a result member in a RecordValue with, where the value
 * alone says too little, a row function that writes a fuller sentence or returns nothing to drop
 * the row. SummaryFields sorts the labelled entries once, skips those that don't suit the result,
 * then takes the row function's text or else passes the getter's value through ValueText.
 * FieldText looks up one entry by key and uses the getter only. The result is read throughout and
 * not changed.
 */
#include "LineCheckRecord.h"

#include <algorithm>

#include "LineCheckTexts.h"
#include "model/NumberFormat.h"
#include "portuse/PortTexts.h"
#include "util/TextHelpers.h"

namespace ravok::linecheck {

namespace {

using Kind = RecordValue::Kind;

// Rates, times and errors the check measured, and rates it worked out in
// doubles: written as the doubles stand.
std::string Measured(double value, int decimals, char decimalSeparator = '.') {
    return FormatReal(value, decimals, decimalSeparator, false, Rounding::Nearest);
}

RecordValue Count(std::uint64_t count) {
    RecordValue value;
    value.count = count;
    return value;
}

// Chosen for optional counts; a plain integer goes to the overload above, because an integer
// conversion ranks before building an optional. A missing count is stored as 0 with `known` false,
// so readers must test `known` to tell it from a real 0.
RecordValue Count(const std::optional<std::uint32_t>& count) {
    RecordValue value = Count(count.value_or(0));
    value.known = count.has_value();
    return value;
}

RecordValue Flag(bool flag) {
    RecordValue value;
    value.kind = Kind::Flag;
    value.flag = flag;
    return value;
}

// `kind` decides the unit and the number of decimals that ValueText writes, so it has to match
// what the number measures. The 0 stored for a missing number is a filler that `known` masks.
RecordValue Real(Kind kind, const std::optional<double>& real) {
    RecordValue value;
    value.kind = kind;
    value.known = real.has_value();
    value.real = real.value_or(0);
    return value;
}

// An empty name still counts as known unless the caller passes false, unlike Text below, which
// works that out from the string itself.
RecordValue Name(std::string name, bool known = true) {
    RecordValue value;
    value.kind = Kind::Name;
    value.text = std::move(name);
    value.known = known;
    return value;
}

RecordValue Text(std::string text) {
    RecordValue value;
    value.kind = Kind::Text;
    // Has to come before the move on the next line, after which `text` can no longer be relied on
    // to hold the sentence.
    value.known = !text.empty();
    value.text = std::move(text);
    return value;
}

RecordValue FramingSet(const std::optional<port::Framing>& framing) {
    return framing ? Name(port::FramingName(*framing)) : Name("", false);
}

// Both parts are converted before dividing, so the fraction survives: 2500000 over 3 gives
// 833333.33, where whole-number division would stop at 833333.
double RealRateValue(const portuse::RealRate& real) {
    return static_cast<double>(real.rate.num) / static_cast<double>(real.rate.den);
}

RecordValue RealRateOf(const std::optional<portuse::RealRate>& real) {
    return Real(Kind::Rate, real ? std::optional<double>(RealRateValue(*real)) : std::nullopt);
}

RecordValue RealRateSourceOf(const std::optional<portuse::RealRate>& real) {
    return real ? Name(portuse::RealRateSourceName(real->source)) : Name("", false);
}

// Known only with both snapshots, since a count during the check is a difference between two.
// CountersDuring() is dereferenced without a test of its own, so it must hold a value whenever
// both snapshots do. The order before, after, during is fixed: ValueText reads index 2.
RecordValue Counters(const LineCheckResult& r) {
    RecordValue value;
    value.kind = Kind::Counters;
    value.known = r.countersBefore && r.countersAfter;
    if (value.known) value.counters = {*r.countersBefore, *r.countersAfter, *r.CountersDuring()};
    return value;
}

// The same rule as Counters, applied to the sending port's snapshots. The two are separate, so one
// can be known while the other is not.
RecordValue SenderCounters(const LineCheckResult& r) {
    RecordValue value;
    value.kind = Kind::Counters;
    value.known = r.senderCountersBefore && r.senderCountersAfter;
    if (value.known) {
        value.counters = {*r.senderCountersBefore, *r.senderCountersAfter,
                          *r.SenderCountersDuring()};
    }
    return value;
}

RecordValue FlowKept(const std::optional<port::FlowControl>& flow) {
    return flow ? Name(port::FlowControlName(*flow)) : Name("", false);
}

RecordValue Rs485Of(const std::optional<port::Rs485Settings>& rs485) {
    // The empty string makes Text mark the value unknown, so absent settings come out as "-" in
    // text.
    return rs485 ? Text(portuse::Rs485Text(*rs485)) : Text("");
}

// Tells whether the check stopped before it had ports to work with. SummaryFields uses it to drop
// the rows that need a run, and ResultRow to choose the explanation of the stop over a verdict.
bool SettingsFailed(const LineCheckResult& r) {
    return r.reason == StopReason::OpenFailed || r.reason == StopReason::Refused;
}

using Row = std::optional<std::string>;

// The cases run from the most specific to the general: the internal loopback is tested before the
// modes and the plain loopback, so it keeps its own wording if several hold. Port B is named only
// in the last case, where there are two ports. The unnamed char is there because every row
// function shares one signature.
Row PortsRow(const LineCheckResult& r, char) {
    if (r.internalLoopback) return DeviceText(r.deviceA) + " (the UART's internal loopback)";
    if (r.mode == LineCheckMode::SendOnly) return DeviceText(r.deviceA) + " (sending only)";
    if (r.mode == LineCheckMode::ReceiveOnly) return DeviceText(r.deviceA) + " (receiving only)";
    return r.loopback ? DeviceText(r.deviceA) + " (loopback)"
                      : DeviceText(r.deviceA) + " -> " + DeviceText(r.deviceB);
}

Row FramingRow(const LineCheckResult& r, char) {
    std::string framing = port::FramingName(r.framing) + ", " + PatternName(r.pattern);
    if (r.pattern == PatternKind::File) framing += " " + DeviceText(r.patternFile);
    // A driver's framing is added only where one was reported, so the row may end with neither,
    // one or both of these parts.
    if (r.framingSetA) framing += "; port A's driver reports " + port::FramingName(*r.framingSetA);
    if (r.framingSetB) framing += "; port B's driver reports " + port::FramingName(*r.framingSetB);
    return framing;
}

Row RequestedRow(const LineCheckResult& r, char) {
    return Decimal(r.requested) + " (0x" + Hex8(r.requested) + ")";
}

// Starts with port A's rate and adds a note only for a rate that differs. With A at 300, B at 300
// and B's input at 600 it reads "300 (port B receives at 600)"; with B at 600 for both directions
// it reads "300 (port B: 600)". Without A's rate there is no row, even if B's is known.
Row ReadBackRow(const LineCheckResult& r, char) {
    if (!r.readBack) return std::nullopt;
    std::string readBack = Decimal(*r.readBack);
    if (r.readBackB && *r.readBackB != *r.readBack) {
        readBack += " (port B: " + Decimal(*r.readBackB) + ")";
    }
    // The input rate is compared with the same port's output rate. When no rate was read for port
    // B, as when one port does both jobs, port A's takes its place.
    const std::uint32_t receiverOut = r.readBackB.value_or(*r.readBack);
    if (r.readBackInputB && *r.readBackInputB != receiverOut) {
        // The explicit std::string is needed: two character pointers can't be joined with `+`.
        readBack += std::string(" (port ") + (r.loopback ? "A" : "B") + " receives at " +
                    Decimal(*r.readBackInputB) + ")";
    }
    return readBack;
}

Row RealRateRow(const LineCheckResult& r, char decimalSeparator) {
    if (!r.realRateA && !r.realRateB) return std::nullopt;
    const auto describe = [&](const std::optional<portuse::RealRate>& rate) {
        return rate ? portuse::RealRateText(*rate, decimalSeparator)
                    : std::string("not told by the driver");
    };
    // One text is enough for a loopback, for a missing rate at B, or for two equal rates. Rates
    // are compared as quotients, so 2/1 and 4/2 count as equal. If only A's is known on a two-port
    // check, its text is marked "(port A)". If only B's is known, the last line is used instead
    // and says that A's was not told by the driver.
    if (r.loopback || !r.realRateB ||
        (r.realRateA && r.realRateB &&
         RealRateValue(*r.realRateA) == RealRateValue(*r.realRateB))) {
        std::string real = describe(r.realRateA ? r.realRateA : r.realRateB);
        if (!r.loopback && !(r.realRateA && r.realRateB)) {
            real += r.realRateA ? " (port A)" : " (port B)";
        }
        return real;
    }
    return "port A " + describe(r.realRateA) + "; port B " + describe(r.realRateB);
}

Row FlowRow(const LineCheckResult& r, char decimalSeparator) {
    if (r.flow == port::FlowControl::None) return std::nullopt;
    return FlowText(r, decimalSeparator);
}

// One text stands for both ports when B has no settings or has the same as A. The optionals are
// compared whole, so a B with settings never equals an A without; that case reads "port A -; port
// B ..." with B's settings.
Row Rs485Row(const LineCheckResult& r, char) {
    if (!r.rs485A && !r.rs485B) return std::nullopt;
    const std::string a = r.rs485A ? portuse::Rs485Text(*r.rs485A) : "-";
    if (!r.rs485B || r.rs485B == r.rs485A) return a;
    return "port A " + a + "; port B " + portuse::Rs485Text(*r.rs485B);
}

Row SenderLinesRow(const LineCheckResult& r, char) {
    const auto during = r.SenderCountersDuring();
    if (!during || !during->modemLines) return std::nullopt;
    return ModemLinesText(*during);
}

Row RegisterRateRow(const LineCheckResult& r, char) {
    if (!r.registerRate) return std::nullopt;
    return RateText(*r.registerRate) + " from 48 MHz";
}

// Zero drops the row from the summary, while the field's value is still a known 0. UnplacedRow
// follows the same rule.
Row MissingRow(const LineCheckResult& r, char) {
    if (r.inFlight == 0) return std::nullopt;
    return std::to_string(r.inFlight);
}

Row UnplacedRow(const LineCheckResult& r, char) {
    if (r.counts.unplaced == 0) return std::nullopt;
    return UnplacedText(r.counts);
}

Row SentRow(const LineCheckResult& r, char) {
    if (r.mode != LineCheckMode::ReceiveOnly) return std::to_string(r.sent);
    return std::to_string(r.sent) + " (from the first character received that has a place, as received)";
}

Row BeforePlaceRow(const LineCheckResult& r, char) {
    if (r.mode != LineCheckMode::ReceiveOnly) return std::nullopt;
    const std::string count = std::to_string(r.counts.beforePlace);
    // For an end that only receives, `sent` counts from the first character that has a place, so 0
    // with characters received means no place was found. This is tested first because
    // `beforePlace` may be above 0 here too, and the next message would then wrongly say that a
    // place was found.
    if (r.sent == 0 && r.counts.received > 0) {
        return count + " (its place in the pattern was never found: nothing could be checked)";
    }
    if (r.counts.beforePlace > 0) {
        return count + " (came before the receiver found its place, more than it keeps: not "
                       "checked)";
    }
    return count + " (what came before the receiver found its place was checked from there back)";
}

// The total shown is BitsChecked(), not `bitsCompared`; the table keeps the two as separate
// fields.
Row BitErrorsRow(const LineCheckResult& r, char decimalSeparator) {
    return std::to_string(r.counts.bitErrors) + " in " + std::to_string(r.BitsChecked()) +
           " bits (" + BerText(r, decimalSeparator) + ")";
}

Row MeasuredRateRow(const LineCheckResult& r, char) {
    // Without a measured rate, an end that receives still gets a row with "-", while one that only
    // sends gets no row at all.
    if (!r.measuredRate) return r.Receives() ? Row("-") : std::nullopt;
    return RateText(*r.measuredRate) + (r.errorPpm ? " (" + PpmText(*r.errorPpm) + ")" : "");
}

Row RateVerdictRow(const LineCheckResult& r, char) { return RateNote(r); }

Row NetworkRow(const LineCheckResult& r, char decimalSeparator) {
    const std::string text = NetworkText(r, decimalSeparator);
    if (text.empty()) return std::nullopt;
    return text;
}

Row CountersBeforeRow(const LineCheckResult& r, char) {
    // Both snapshots are required even though only one is written. The before and after rows
    // therefore appear together, and NoCountersRow tests the exact opposite, so a summary never
    // holds both the counts and "not available".
    if (!r.countersBefore || !r.countersAfter) return std::nullopt;
    return CountersText(*r.countersBefore);
}

Row CountersAfterRow(const LineCheckResult& r, char) {
    if (!r.countersBefore || !r.countersAfter) return std::nullopt;
    return CountersText(*r.countersAfter);
}

Row NoCountersRow(const LineCheckResult& r, char) {
    if (r.countersBefore && r.countersAfter) return std::nullopt;
    return "not available";
}

Row CloseRow(const LineCheckResult& r, char) {
    const std::string close = CloseProblem(r);
    if (close.empty()) return std::nullopt;
    return ShownDetail(close, r);
}

// After a failed opening or setting there are no counts to judge, so the row tells why the check
// stopped. Its entry is always shown, which keeps a result line in the summary of a failed check.
Row ResultRow(const LineCheckResult& r, char) {
    return SettingsFailed(r) ? StopText(r) : ResultText(r);
}

using R = const LineCheckResult&;
constexpr auto kAlways = LineCheckField::Shown::Always;
constexpr auto kAfter = LineCheckField::Shown::AfterSettings;
constexpr auto kReceiving = LineCheckField::Shown::Receiving;

// Columns are JSON key, label, place in the summary, when shown, getter and row function. The
// order of entries is the JSON's and also settles ties: "received" and "before its place" share
// place 11 and keep their order here. An entry without a label has place 0, which is never read.
// An entry with a label but no getter must have a row function, as SummaryFields would otherwise
// call a null pointer. Keys must stay unique, because FieldText stops at the first match.
const std::vector<LineCheckField> kFields = {
    {"portA", "ports", 1, kAlways, [](R r) { return Name(r.deviceA); }, PortsRow},
    // An end whose other end is elsewhere has no port B.
    {"portB", {}, 0, kAlways,
     [](R r) { return Name(r.deviceB, r.mode == LineCheckMode::Both); }},
    {"loopback", {}, 0, kAlways, [](R r) { return Flag(r.loopback); }},
    {"mode", {}, 0, kAlways, [](R r) { return Name(LineCheckModeName(r.mode)); }},
    {"framing", "framing", 2, kAlways, [](R r) { return Name(port::FramingName(r.framing)); },
     FramingRow},
    {"framingReportedA", {}, 0, kAlways, [](R r) { return FramingSet(r.framingSetA); }},
    {"framingReportedB", {}, 0, kAlways, [](R r) { return FramingSet(r.framingSetB); }},
    {"pattern", {}, 0, kAlways, [](R r) { return Name(PatternName(r.pattern)); }},
    {"patternFile", {}, 0, kAlways, [](R r) { return Text(r.patternFile); }},
    {"charsSent", "sent", 10, kAfter, [](R r) { return Count(r.sent); }, SentRow},
    {"charsReceived", "received", 11, kReceiving, [](R r) { return Count(r.counts.received); }},
    {"charsBeforePlace", "before its place", 11, kReceiving,
     [](R r) { return Count(r.counts.beforePlace); }, BeforePlaceRow},
    {"charsIntact", "intact", 12, kReceiving, [](R r) { return Count(r.counts.intact); }},
    {"bitErrors", "bit errors", 19, kReceiving, [](R r) { return Count(r.counts.bitErrors); },
     BitErrorsRow},
    {"charErrors", "corrupted", 13, kReceiving, [](R r) { return Count(r.counts.corrupted); }},
    {"lostChars", "lost", 14, kReceiving, [](R r) { return Count(r.counts.lost); }},
    {"extraChars", "extra", 15, kReceiving, [](R r) { return Count(r.counts.extra); }},
    {"inFlight", "missing", 16, kReceiving, [](R r) { return Count(r.inFlight); }, MissingRow},
    {"incomplete", {}, 0, kReceiving, [](R r) { return Flag(r.Incomplete()); }},
    {"charsUnplaced", "unplaced", 18, kReceiving, [](R r) { return Count(r.counts.unplaced); },
     UnplacedRow},
    // A rack's receiver that heard another pair's sequence: whose.
    {"heardPair", "hears", 18, kReceiving, [](R r) { return Text(r.heardPair.value_or("")); },
     [](R r, char) -> Row {
         if (!r.heardPair) return std::nullopt;
         // The label "hears" already supplies the verb, so the opening "receives " is cut from the
         // sentence. This relies on HeardText starting with exactly those nine characters: a
         // change to its opening words has to be made here as well.
         return HeardText(r).substr(std::string("receives ").size());
     }},
    {"charsUnplacedInRepeats",
     {},
     0,
     kReceiving,
     [](R r) { return Count(r.counts.unplacedInRepeats); }},
    {"resyncs", "resyncs", 17, kReceiving, [](R r) { return Count(r.counts.resyncs); }},
    {"bitsCompared", {}, 0, kReceiving, [](R r) { return Count(r.bitsCompared); }},
    {"bitsChecked", {}, 0, kReceiving, [](R r) { return Count(r.BitsChecked()); }},
    {"ber", {}, 0, kReceiving, [](R r) { return Real(Kind::Fraction, r.BitErrorRate()); }},
    {"berUpper95",
     {},
     0,
     kReceiving,
     [](R r) { return Real(Kind::Fraction, r.BitErrorRateUpper95()); }},
    {"measuredRate", "measured rate", 21, kAfter,
     [](R r) { return Real(Kind::Rate, r.measuredRate); }, MeasuredRateRow},
    {"requested", "requested", 3, kAlways, [](R r) { return Count(r.requested); }, RequestedRow},
    {"readBack", "read back", 4, kAlways, [](R r) { return Count(r.readBack); }, ReadBackRow},
    {"readBackB", {}, 0, kAlways, [](R r) { return Count(r.readBackB); }},
    {"readBackInputB", {}, 0, kAlways, [](R r) { return Count(r.readBackInputB); }},
    {"realRate", "real rate", 5, kAlways, [](R r) { return RealRateOf(r.realRateA); }, RealRateRow},
    {"realRateSource", {}, 0, kAlways, [](R r) { return RealRateSourceOf(r.realRateA); }},
    {"realRateB", {}, 0, kAlways, [](R r) { return RealRateOf(r.realRateB); }},
    {"realRateSourceB", {}, 0, kAlways, [](R r) { return RealRateSourceOf(r.realRateB); }},
    {"registerRate", "register rate", 6, kAlways,
     [](R r) { return Real(Kind::Rate, r.registerRate); }, RegisterRateRow},
    {"errorPpm", {}, 0, kAfter, [](R r) { return Real(Kind::Deviation, r.errorPpm); }},
    {"rateTolerancePpm", {}, 0, kAlways, [](R r) { return Real(Kind::Ppm, r.rateTolerancePpm); }},
    {"rateUncertaintyPpm", {}, 0, kAfter,
     [](R r) { return Real(Kind::Ppm, r.rateUncertaintyPpm); }},
    {"rateCheckNeedsSeconds", {}, 0, kAfter,
     [](R r) { return Real(Kind::Seconds, r.rateNeedsSeconds); }},
    {"rateVerdict", "rate verdict", 22, kAfter,
     [](R r) { return Name(RateFindingName(r.rateFinding)); }, RateVerdictRow},
    {"rateProblem", {}, 0, kAlways, [](R r) { return Text(RateProblem(r)); }},
    // Ports behind RFC 2217 servers, and what the network does to the
    // measured rate.
    {"remoteA", "network", 22, kAfter, [](R r) { return Flag(r.remoteA); }, NetworkRow},
    {"remoteB", {}, 0, kAlways, [](R r) { return Flag(r.remoteB); }},
    {"networkRoundTripMs", {}, 0, kAlways,
     [](R r) { return Real(Kind::Ms, r.networkRoundTripMs); }},
    {"networkUncertaintyPpm", {}, 0, kAlways,
     [](R r) { return Real(Kind::Ppm, r.networkUncertaintyPpm); }},
    {"longestGapMs", "longest gap", 20, kReceiving,
     [](R r) { return Real(Kind::Ms, r.longestGapMs); }},
    {"seconds", "time", 26, kAfter, [](R r) { return Real(Kind::Seconds, r.seconds); }},
    {"kernelCounters", {}, 0, kReceiving, Counters},
    {"senderCounters", {}, 0, kAlways, SenderCounters},
    {"flow", "flow control", 7, kAlways, [](R r) { return Name(port::FlowControlName(r.flow)); },
     FlowRow},
    {"flowKeptA", {}, 0, kAlways, [](R r) { return FlowKept(r.flowSetA); }},
    {"flowKeptB", {}, 0, kAlways, [](R r) { return FlowKept(r.flowSetB); }},
    // Whether the sender was held is known at the sending end only.
    {"heldSeconds", {}, 0, kAlways,
     [](R r) {
         // Without flow control, or at an end that only receives, the time is unknown and not 0
         // seconds, which would read as a sender that was never held.
         return Real(Kind::Seconds,
                     r.flow != port::FlowControl::None && r.mode != LineCheckMode::ReceiveOnly
                         ? std::optional<double>(r.heldSeconds)
                         : std::nullopt);
     }},
    {"pauses", {}, 0, kAlways, [](R r) { return Count(r.pauses); }},
    {"flowTested", {}, 0, kAlways,
     [](R r) {
         // Built as a known flag, then made unknown for an end that only receives, so "no" is kept
         // for ends that could have seen the sender held.
         RecordValue value = Flag(r.FlowControlHeld());
         value.known = r.mode != LineCheckMode::ReceiveOnly;
         return value;
     }},
    {"internalLoopback", {}, 0, kAlways, [](R r) { return Flag(r.internalLoopback); }},
    {"rs485A", "RS-485", 8, kAlways, [](R r) { return Rs485Of(r.rs485A); }, Rs485Row},
    {"rs485B", {}, 0, kAlways, [](R r) { return Rs485Of(r.rs485B); }},
    {{}, "port A's lines", 25, kAfter, nullptr, SenderLinesRow},
    {{}, "counters before", 23, kReceiving, nullptr, CountersBeforeRow},
    {{}, "counters after", 24, kReceiving, nullptr, CountersAfterRow},
    {{}, "receiver counters", 25, kReceiving, nullptr, NoCountersRow},
    {"stopReason", {}, 0, kAlways, [](R r) { return Name(StopReasonName(r.reason)); }},
    {"stopDetail", {}, 0, kAlways, [](R r) { return Text(StopDetail(r)); }},
    // The stop signal that stopped it: null for its own end or its caller's stop.
    {"stopSignal", {}, 0, kAlways,
     [](R r) {
         return r.reason == StopReason::Stopped && r.stopSignal != 0
                    ? Name(StopSignalName(r.stopSignal))
                    : Name("", false);
     }},
    {"closeProblem", "close", 27, kAfter, [](R r) { return Text(CloseProblem(r)); }, CloseRow},
    {"intact", {}, 0, kReceiving, [](R r) { return Flag(r.Intact()); }},
    {"passed", "result", 30, kAlways, [](R r) { return Flag(r.Passed()); }, ResultRow},
};

}  // namespace

std::string RateText(double rate) { return Measured(rate, 0) + " baud"; }

// "+" only before an error that shows: a small one reads "0 ppm".
std::string PpmText(double ppm) {
    // The number is rounded first and the sign chosen from the rounded text: 12.4 gives "+12 ppm",
    // but 0.3 rounds to "0" and stays without a plus. A negative error brings its own minus from
    // the formatting.
    const std::string text = Measured(ppm, 0);
    return (ppm > 0 && text != "0" ? "+" : "") + text + " ppm";
}

std::string ValueText(const RecordValue& value, char decimalSeparator) {
    // Tested before the kind, so the filler 0 or empty text of an unknown value is never printed.
    if (!value.known) return "-";
    // There is no default case, which lets compilers that check switches over enums point out a
    // kind added without its text. The empty return after the switch covers a value outside the
    // enum.
    switch (value.kind) {
        case Kind::Count:
            return std::to_string(value.count);
        case Kind::Flag:
            return value.flag ? "yes" : "no";
        case Kind::Rate:
            return RateText(value.real);
        case Kind::Ppm:
            // A bound has no direction, so it skips PpmText and its plus sign.
            return Measured(value.real, 0) + " ppm";
        case Kind::Deviation:
            return PpmText(value.real);
        case Kind::Fraction:
            return FormatScientific(value.real, 2, decimalSeparator);
        case Kind::Ms:
            return Measured(value.real, 1, decimalSeparator) + " ms";
        case Kind::Seconds:
            return Measured(value.real, 1, decimalSeparator) + " s";
        case Kind::Name:
        case Kind::Text:
            return value.text;
        case Kind::Counters:
            // Only the counts made during the check are written; the before and after counts have
            // summary rows of their own.
            return CountersText(value.counters[2]);
    }
    return {};
}

// The table is built when the program starts, so this must not be called from another source
// file's static initialisers, which may run earlier.
const std::vector<LineCheckField>& LineCheckFields() { return kFields; }

// Looks only at whether this end received. A check that failed at its settings still passes for
// AfterSettings fields, so SummaryFields adds that test itself.
bool FieldApplies(const LineCheckField& field, const LineCheckResult& result) {
    return field.shown != LineCheckField::Shown::Receiving || result.Receives();
}

// Uses the getter and never the row function, so "readBack" gives the bare number without the
// notes on port B. It doesn't ask FieldApplies either: the caller must know that the field suits
// the result. A key that isn't in the table gives an empty string, an unknown value "-".
std::string FieldText(const LineCheckResult& result, std::string_view key, char decimalSeparator) {
    for (const LineCheckField& field : kFields) {
        if (field.jsonKey == key && field.value) {
            return ValueText(field.value(result), decimalSeparator);
        }
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> SummaryFields(const LineCheckResult& result,
                                                               char decimalSeparator) {
    // Sorted on the first call and kept for later ones. The stored pointers stay valid because the
    // table is constant and its elements never move.
    static const std::vector<const LineCheckField*> rows = [] {
        std::vector<const LineCheckField*> labelled;
        for (const LineCheckField& field : kFields) {
            if (field.label) labelled.push_back(&field);
        }
        // The sort has to be stable, because several rows share a place: 11, 18, 22 and 25 are
        // each used twice, and the table's order decides between them.
        std::stable_sort(labelled.begin(), labelled.end(),
                         [](const auto* a, const auto* b) { return a->textPlace < b->textPlace; });
        return labelled;
    }();
    const bool failed = SettingsFailed(result);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const LineCheckField* field : rows) {
        // Covers both AfterSettings and Receiving, so a check that failed at its settings keeps
        // only the rows marked Always, such as the ports, the requested rate and the result.
        if (field->shown != LineCheckField::Shown::Always && failed) continue;
        if (!FieldApplies(*field, result)) continue;
        const Row text = field->row ? field->row(result, decimalSeparator)
                                    : Row(ValueText(field->value(result), decimalSeparator));
        // A row function that returns nothing removes the line altogether, whereas an unknown
        // value without a row function still shows its label with "-".
        if (text) fields.emplace_back(std::string(*field->label), *text);
    }
    return fields;
}

}  // namespace ravok::linecheck
