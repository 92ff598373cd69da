#pragma once

// What line-check writes of one check, and how it reads the settings it
// was given: shared by one check and a rack of them.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "linecheck/LineCheck.h"

namespace ravok::cli {

// Error lines shown at most, as the window shows at most its error limit:
// the summary counts every error. Past them, this line says so once.
inline constexpr std::size_t kMaxErrorLines = 1024;
inline constexpr const char* kMoreErrors = "(more errors are not shown; the summary counts them)";

// The settings of the request, every value checked; BadInput for one that
// cannot be used.
linecheck::LineCheckSettings LineCheckSettingsOf(const LineCheckRequest& request,
                                                 char decimalSeparator);

// How often a report line is due, from --report-every; none without it.
// BadInput for a time that cannot be used, or with JSON, which is one
// document at the end.
std::optional<double> ReportEveryOf(const LineCheckRequest& request);

// The result's fields in their order, then the error lines.
Json ResultJson(const linecheck::LineCheckResult& result, const std::vector<std::string>& lines);

// The summary, label and value a line, the values in one column.
void WriteSummary(std::ostream& out, const linecheck::LineCheckResult& result,
                  char decimalSeparator);

}  // namespace ravok::cli
