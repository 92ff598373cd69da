#include "SoakReport.h"

#include <cmath>

#include "LineCheckRecord.h"
#include "model/NumberFormat.h"

namespace ravok::linecheck {

namespace {

SoakCounts CountsOf(const LineCheckProgress& progress) {
    const VerifierCounts& c = progress.counts;
    return {progress.sent, c.received, c.intact, c.corrupted, c.bitErrors, c.lost, c.extra};
}

// Counts only grow, except a slip held open that turns out a replay (lost
// characters become extra): a count that fell shows as no rise.
std::uint64_t Rise(std::uint64_t before, std::uint64_t now) {
    return now > before ? now - before : 0;
}

}  // namespace

std::optional<SoakReport> SoakReporter::Next(const LineCheckProgress& progress) {
    if (progress.seconds < due_) return std::nullopt;
    const SoakCounts now = CountsOf(progress);
    SoakReport report;
    report.number = ++number_;
    report.seconds = progress.seconds;
    report.total = now;
    report.sinceLast = {Rise(last_.sent, now.sent),           Rise(last_.received, now.received),
                        Rise(last_.intact, now.intact),       Rise(last_.corrupted, now.corrupted),
                        Rise(last_.bitErrors, now.bitErrors), Rise(last_.lost, now.lost),
                        Rise(last_.extra, now.extra)};
    report.measuredRate = progress.measuredRate;
    last_ = now;
    // The next one a whole interval after this one was due: a late progress
    // does not bunch the reports up, and a long pause skips the missed ones.
    due_ += every_ * std::floor((progress.seconds - due_) / every_ + 1);
    return report;
}

std::string SoakReportLine(const SoakReport& report, bool receives, char decimalSeparator) {
    const auto both = [](const char* label, std::uint64_t total, std::uint64_t since) {
        return std::string(label) + " " + std::to_string(total) + " (+" + std::to_string(since) +
               ")";
    };
    std::string text = "report " + std::to_string(report.number) + " at " +
                       FormatReal(report.seconds, 1, decimalSeparator, false, Rounding::Nearest) +
                       " s: ";
    const SoakCounts& t = report.total;
    const SoakCounts& d = report.sinceLast;
    if (!receives) return text + both("sent", t.sent, d.sent);
    text += both("received", t.received, d.received) + ", " + both("intact", t.intact, d.intact) +
            ", " + both("corrupted", t.corrupted, d.corrupted) + ", " +
            both("lost", t.lost, d.lost) + ", " + both("extra", t.extra, d.extra) + ", " +
            both("bit errors", t.bitErrors, d.bitErrors);
    if (report.measuredRate) text += "; line " + RateText(*report.measuredRate);
    return text;
}

}  // namespace ravok::linecheck
