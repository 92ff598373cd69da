#pragma once

// line-check --pair: a test rack. Every pair of ports is checked at once in
// this process, a thread each on the line check's engine, each with its own
// result; then the results, pair by pair, and a total. Error lines as they
// come carry their pair's name, a whole line at a time. --junit writes the
// results as JUnit XML for a CI system.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Commands.h"
#include "linecheck/LineCheck.h"

namespace ravok::cli {

// "A:B" cut into its two ports, each a port number (digits), a device
// path (starting with '/', '\' or '.') or a port behind a server
// (rfc2217://HOST:PORT). A device path may hold colons itself
// (/dev/serial/by-path/...-0:1.0-port0), and an address does: the text is
// cut where both halves are ports, and only when exactly one such place
// exists.
std::optional<std::pair<std::string, std::string>> SplitPair(std::string_view text);

struct RackPair {
    std::string name;  // as typed, made visible
    linecheck::LineCheckPorts ports;
};

// The pairs of --pair, each resolved to its devices; BadInput for a text
// that is no pair, and for a device two pairs name (its lock would refuse
// the second anyway, in the middle of the run).
std::vector<RackPair> ParsePairs(const std::vector<std::string>& texts,
                                 const port::PortEnvironment& environment);

// How one pair's check went.
struct RackEntry {
    std::string name;
    linecheck::LineCheckResult result;
    std::vector<std::string> errorLines;  // the first ones, as shown
    // The check itself failed (the system ran out of something): why.
    std::optional<std::string> failure;

    bool Passed() const { return !failure && result.Passed(); }
};

// "3 of 3 pairs passed" or "1 of 3 pairs passed; failed: 2:3, 4:4".
std::string RackTotal(const std::vector<RackEntry>& entries);

// How a rack's run ended, in words: "stopped by SIGTERM" where
// `stopSignal` (0: none) stopped it, else how its pairs ended
// ("completed", or "completed 2, stalled 1").
std::string RackEnding(const std::vector<RackEntry>& entries, int stopSignal);

// The rack's results as JUnit XML: one testsuite, its property "ending"
// saying how the run ended, one testcase per pair named as the pair was
// given, a failure element holding the summary of each pair that did not
// pass. `seconds` is the whole run's time.
std::string JUnitXml(const std::vector<RackEntry>& entries, double seconds, char decimalSeparator,
                     int stopSignal = 0);

// Runs the rack of `request.pairs` with the request's settings and writes
// the results; the exit status as for one check, 0 only when every pair
// passed.
int RunRack(Context& context, const LineCheckRequest& request);

}  // namespace ravok::cli
