#pragma once

// Report lines of a long check: every so many seconds, the counts since the
// start and since the last report, taken from the check's progress. Holds
// the last report only, so that a check of days costs no more than one of
// seconds.

#include <cstdint>
#include <optional>
#include <string>

#include "LineCheck.h"

namespace ravok::linecheck {

// The counts one report gives: since the start, or since the last report.
struct SoakCounts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t intact = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t bitErrors = 0;
    std::uint64_t lost = 0;
    std::uint64_t extra = 0;

    std::uint64_t Errors() const { return corrupted + lost + extra; }
};

struct SoakReport {
    std::uint64_t number = 0;  // 1 for the first
    double seconds = 0;        // into the check, as its progress counts them
    SoakCounts total;
    SoakCounts sinceLast;
    std::optional<double> measuredRate;
};

class SoakReporter {
  public:
    // A report every `everySeconds` (more than 0).
    explicit SoakReporter(double everySeconds) : every_(everySeconds), due_(everySeconds) {}

    // The report due by `progress`, if one is: one at most, however late
    // the progress comes; the next is due a whole interval after the one
    // that was due.
    std::optional<SoakReport> Next(const LineCheckProgress& progress);

  private:
    double every_;
    double due_;
    std::uint64_t number_ = 0;
    SoakCounts last_;
};

// One report as a line of text, e.g. "report 3 at 30.0 s: received 34560
// (+11520), intact 34560 (+11520), corrupted 0 (+0), lost 0 (+0), extra 0
// (+0), bit errors 0 (+0); line 115183 baud". A sender on its own (`receives`
// false) tells what it sent.
std::string SoakReportLine(const SoakReport& report, bool receives, char decimalSeparator = '.');

}  // namespace ravok::linecheck
