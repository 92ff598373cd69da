#include "LineCheckTexts.h"

#include <charconv>
#include <cmath>

#include "model/NumberFormat.h"

namespace ravok::linecheck {

namespace {

std::string Hex2(unsigned value) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[(value >> 4) & 0xF] + kDigits[value & 0xF];
}

std::string Plural(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string RateText(double rate) { return FixedText(rate, 0) + " baud"; }

std::string PpmText(double ppm) {
    std::string text = FixedText(ppm, 0);
    if (text == "-0") text = "0";
    return (ppm > 0 && text != "0" ? "+" : "") + text + " ppm";
}

std::string BerText(const LineCheckResult& result, char separator) {
    if (const auto upper = result.BitErrorRateUpper95()) {
        return "BER < " + ScientificText(*upper, 2, separator);
    }
    if (const auto ber = result.BitErrorRate()) return "BER " + ScientificText(*ber, 2, separator);
    return "no bits checked";
}

std::string WithSeparator(std::string text, char separator) {
    for (char& c : text) {
        if (c == '.') c = separator;
    }
    return text;
}

std::string CountersText(const port::ReceiveCounters& c) {
    return "frame " + std::to_string(c.frame) + ", parity " + std::to_string(c.parity) +
           ", overrun " + std::to_string(c.overrun) + ", buffer overrun " +
           std::to_string(c.bufferOverrun) + ", break " + std::to_string(c.breaks);
}

}  // namespace

std::string FixedText(double value, int decimals, char decimalSeparator) {
    if (!std::isfinite(value)) return "-";
    char text[64];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return error == std::errc() ? WithSeparator(std::string(text, end), decimalSeparator) : "-";
}

std::string ScientificText(double value, int significant, char decimalSeparator) {
    if (!std::isfinite(value)) return "-";
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value,
                                            std::chars_format::scientific, significant - 1);
    return error == std::errc() ? WithSeparator(std::string(text, end), decimalSeparator) : "-";
}

std::string ErrorLine(const CharError& error) {
    const std::string at = std::to_string(error.position);
    switch (error.kind) {
        case CharErrorKind::Corrupted:
            return "Char " + at + ": expected " + Hex2(error.expected) + ", received " +
                   Hex2(error.received) + " (" + Plural(error.bitsWrong, "bit", "bits") + " wrong)";
        case CharErrorKind::Lost:
            if (error.count == 1) return "Char " + at + " lost";
            return "Chars " + at + " to " + std::to_string(error.position + error.count - 1) +
                   " lost (" + std::to_string(error.count) + ")";
        case CharErrorKind::Extra:
            return Plural(error.count, "extra character", "extra characters") + " before char " +
                   at;
    }
    return {};
}

std::string StopText(const LineCheckResult& result) {
    const auto with = [&](const char* what) {
        return result.detail.empty() ? std::string(what) : std::string(what) + ": " + result.detail;
    };
    switch (result.reason) {
        case StopReason::Completed:
            return "completed";
        case StopReason::Stopped:
            return "stopped";
        case StopReason::OpenFailed:
            return with("a port did not open");
        case StopReason::Refused:
            return with("the driver refused the settings");
        case StopReason::DeadLine:
            return with("nothing arrived");
        case StopReason::Stalled:
            return with("the line stalled");
        case StopReason::ReceiverGone:
            return with("the receiving port vanished");
        case StopReason::ReadFailed:
            return with("reading failed");
        case StopReason::WriteFailed:
            return with("sending failed");
        case StopReason::WriteStalled:
            return with("the sending port took no data");
    }
    return {};
}

std::string SummaryLine(const LineCheckResult& result, char decimalSeparator) {
    std::string text =
        "Line check " + port::FramingName(result.framing) + " at " + Decimal(result.requested);
    if (result.registerRate) text += " (" + RateText(*result.registerRate) + ")";
    text += ": ";
    if (result.reason == StopReason::OpenFailed || result.reason == StopReason::Refused) {
        return text + StopText(result) + ".";
    }
    const VerifierCounts& c = result.counts;
    text += std::to_string(c.intact) + " of " + std::to_string(result.sent) +
            " characters intact, " + std::to_string(c.corrupted) + " corrupted, " +
            std::to_string(c.lost) + " lost, " + std::to_string(c.extra) + " extra";
    if (result.inFlight > 0) text += ", " + std::to_string(result.inFlight) + " on the way";
    text += "; " + std::to_string(c.bitErrors) + " bit errors in " +
            std::to_string(result.BitsChecked()) + " bits (" + BerText(result, decimalSeparator) +
            ")";
    if (result.measuredRate) {
        text += "; line " + RateText(*result.measuredRate);
        if (result.errorPpm) text += " (" + PpmText(*result.errorPpm) + ")";
    }
    if (const auto during = result.CountersDuring()) {
        text += "; receiver counted " + CountersText(*during);
    }
    return text + "; " + StopText(result) + ".";
}

std::vector<std::pair<std::string, std::string>> SummaryFields(const LineCheckResult& result,
                                                               char decimalSeparator) {
    std::vector<std::pair<std::string, std::string>> fields;
    const auto add = [&](std::string label, std::string value) {
        fields.emplace_back(std::move(label), std::move(value));
    };
    add("ports", result.loopback ? result.deviceA + " (loopback)"
                                 : result.deviceA + " -> " + result.deviceB);
    std::string framing = port::FramingName(result.framing) + ", " + PatternName(result.pattern);
    if (result.framingSetA)
        framing += "; port A's driver reports " + port::FramingName(*result.framingSetA);
    if (result.framingSetB)
        framing += "; port B's driver reports " + port::FramingName(*result.framingSetB);
    add("framing", framing);
    add("requested", Decimal(result.requested) + " (0x" + Hex8(result.requested) + ")");
    if (result.readBack) {
        std::string readBack = Decimal(*result.readBack);
        if (result.readBackB && *result.readBackB != *result.readBack) {
            readBack += " (port B: " + Decimal(*result.readBackB) + ")";
        }
        add("read back", readBack);
    }
    if (result.registerRate) add("register rate", RateText(*result.registerRate) + " from 48 MHz");
    if (result.reason == StopReason::OpenFailed || result.reason == StopReason::Refused) {
        add("result", StopText(result));
        return fields;
    }
    const VerifierCounts& c = result.counts;
    add("sent", std::to_string(result.sent));
    add("received", std::to_string(c.received));
    add("intact", std::to_string(c.intact));
    add("corrupted", std::to_string(c.corrupted));
    add("lost", std::to_string(c.lost));
    add("extra", std::to_string(c.extra));
    if (result.inFlight > 0) add("on the way", std::to_string(result.inFlight));
    add("resyncs", std::to_string(c.resyncs));
    add("bit errors", std::to_string(c.bitErrors) + " in " + std::to_string(result.BitsChecked()) +
                          " bits (" + BerText(result, decimalSeparator) + ")");
    add("longest gap", FixedText(result.longestGapMs, 1, decimalSeparator) + " ms");
    add("measured rate", result.measuredRate
                             ? RateText(*result.measuredRate) +
                                   (result.errorPpm ? " (" + PpmText(*result.errorPpm) + ")" : "")
                             : "-");
    if (result.countersBefore && result.countersAfter) {
        add("counters before", CountersText(*result.countersBefore));
        add("counters after", CountersText(*result.countersAfter));
    } else {
        add("receiver counters", "not available");
    }
    add("time", FixedText(result.seconds, 1, decimalSeparator) + " s");
    if (!result.closeProblem.empty()) add("close", result.closeProblem);
    add("result", StopText(result) + (result.Intact() ? ", intact" : ", NOT intact"));
    return fields;
}

std::string ProgressLine(const LineCheckProgress& progress, char decimalSeparator) {
    return FixedText(progress.seconds, 1, decimalSeparator) + " s  " +
           std::to_string(progress.counts.received) + " chars  " +
           (progress.measuredRate ? RateText(*progress.measuredRate) : "- baud") + "  " +
           Plural(progress.counts.Errors(), "error", "errors");
}

}  // namespace ravok::linecheck
