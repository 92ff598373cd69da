#include "Rack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "Input.h"
#include "LineCheckParts.h"
#include "Process.h"
#include "ReportFile.h"
#include "linecheck/LineCheckTexts.h"
#include "linecheck/SoakReport.h"
#include "model/NumberFormat.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

bool IsPortNumberText(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsDevicePathText(std::string_view text) {
    return !text.empty() && (text[0] == '/' || text[0] == '\\' || text[0] == '.');
}

// A port behind a server: only a whole address counts, so that a cut
// inside one ("rfc2217://host" and "7000:3") is no place to cut.
bool IsRemotePortText(std::string_view text) {
    return port::ParseRemoteAddress(text).address.has_value();
}

bool IsPortText(std::string_view text) {
    return IsPortNumberText(text) || IsDevicePathText(text) || IsRemotePortText(text);
}

portuse::Target TargetOf(const std::string& text, const port::PortEnvironment& environment) {
    if (IsPortNumberText(text)) return PortTarget(text, "--pair", environment);
    return DeviceTarget(text, "--pair");
}

// Whether two ports of two pairs are one: the same device, also through a
// link, or the same text where it names no device.
bool SamePort(const portuse::Target& a, const portuse::Target& b) {
    return a.DeviceOrText() == b.DeviceOrText() || portuse::SameDevice(a, b);
}

// A pair's check as it runs: its error lines and report lines on `out` as
// they come, each whole and behind the pair's name, the first error lines
// kept for the report.
class RackObserver : public linecheck::LineCheckObserver {
  public:
    RackObserver(std::ostream& out, std::mutex& outMutex, std::string prefix, bool show,
                 std::optional<double> reportEvery, char decimalSeparator)
        : out_(out),
          outMutex_(outMutex),
          prefix_(std::move(prefix)),
          show_(show),
          separator_(decimalSeparator) {
        if (reportEvery) reporter_.emplace(*reportEvery);
    }

    void Started(const linecheck::LineCheckResult& setup) override { receives_ = setup.Receives(); }

    void Progress(const linecheck::LineCheckProgress& progress) override {
        if (!reporter_) return;
        if (const auto report = reporter_->Next(progress)) {
            Show(linecheck::SoakReportLine(*report, receives_, separator_));
        }
    }

    void Error(const linecheck::CharError& error) override {
        if (lines_.size() >= kMaxErrorLines) {
            if (show_ && !toldMore_) Show(kMoreErrors);
            toldMore_ = true;
            return;
        }
        lines_.push_back(linecheck::ErrorLine(error));
        if (show_) Show(lines_.back());
    }

    std::vector<std::string> TakeLines() { return std::move(lines_); }

  private:
    void Show(const std::string& line) {
        const std::string whole = prefix_ + line + '\n';
        std::lock_guard<std::mutex> lock(outMutex_);
        out_ << whole << std::flush;
    }

    std::ostream& out_;
    std::mutex& outMutex_;
    std::string prefix_;
    bool show_;
    char separator_;
    std::optional<linecheck::SoakReporter> reporter_;
    bool receives_ = true;
    std::vector<std::string> lines_;
    bool toldMore_ = false;
};

// Text for XML, in an element or a double-quoted attribute: the special
// characters as entities; anything else
// outside printable ASCII (XML takes no control characters, and the texts
// here are ASCII but for device names, which may hold any byte) as '?'.
std::string XmlText(std::string_view text) {
    std::string xml;
    xml.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                xml += "&amp;";
                break;
            case '<':
                xml += "&lt;";
                break;
            case '>':
                xml += "&gt;";
                break;
            case '"':
                xml += "&quot;";
                break;
            case '\n':
            case '\t':
                xml += c;
                break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                xml += byte >= 0x20 && byte < 0x7F ? c : '?';
            }
        }
    }
    return xml;
}

// JUnit's times are decimal numbers with '.', whatever the user's separator.
std::string SecondsText(double seconds) {
    return FormatReal(seconds, 3, '.', false, Rounding::Nearest);
}

// What failed a pair, in a word: how the check ended when that was not the
// plan, else what the result lacks.
std::string FailureKind(const linecheck::LineCheckResult& result) {
    using linecheck::StopReason;
    if (result.reason != StopReason::Completed &&
        (result.reason != StopReason::Stopped || result.CutShort())) {
        return linecheck::StopReasonName(result.reason);
    }
    if (result.heardPair) return "crossed";
    if (result.Incomplete()) return "incomplete";
    if (!result.Intact()) return "notIntact";
    return linecheck::RateFindingName(result.rateFinding);
}

// A pair's summary; for a check that could not run, why.
std::string SummaryText(const RackEntry& entry, char decimalSeparator) {
    if (entry.failure) return "error: " + *entry.failure + '\n';
    std::ostringstream summary;
    WriteSummary(summary, entry.result, decimalSeparator);
    return summary.str();
}

Json EntryJson(const RackEntry& entry) {
    Json json = Json::object();
    json["pair"] = entry.name;
    if (entry.failure) {
        json["passed"] = false;
        json["error"] = *entry.failure;
        return json;
    }
    json.update(ResultJson(entry.result, entry.errorLines));
    return json;
}

// Every pair of a rack sends a sequence of its own, so that a receiver wired
// to another pair's sender says so: BadInput where the pattern has too few.
std::shared_ptr<const linecheck::RackSequences> RackSequencesOf(
    const std::vector<RackPair>& pairs, const linecheck::LineCheckSettings& settings) {
    const unsigned most = linecheck::SequencesOf(settings.pattern, settings.framing.dataBits);
    if (pairs.size() > most) {
        if (settings.pattern == linecheck::PatternKind::File) {
            throw BadInput(
                "--pattern: a file is the same for every pair, so crossed cables would pass "
                "unseen: a rack of pairs sends prbs or count, each pair its own sequence");
        }
        throw BadInput("--pair: " + std::to_string(pairs.size()) + " pairs, but " +
                       linecheck::PatternName(settings.pattern) + " has " + std::to_string(most) +
                       " sequences of its own at " + std::to_string(settings.framing.dataBits) +
                       " data bits, one for each pair" +
                       (settings.pattern == linecheck::PatternKind::Count ? ": use prbs" : ""));
    }
    std::vector<std::string> names;
    for (const RackPair& pair : pairs) names.push_back(pair.name);
    return linecheck::RackSequencesFor(settings, std::move(names));
}

// Runs every pair's check on a thread of its own and waits for them all.
std::vector<RackEntry> RunPairs(Context& context, const std::vector<RackPair>& pairs,
                                const linecheck::LineCheckSettings& settings, bool showErrors,
                                std::optional<double> reportEvery) {
    std::vector<RackEntry> entries(pairs.size());
    std::mutex outMutex;
    // Ctrl-C and the other stop signals reach every check through the
    // serial layer's stop request; this one stops those started when a
    // thread cannot be.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.reserve(pairs.size());
    const auto run = [&](std::size_t i) {
        RackEntry& entry = entries[i];
        entry.name = pairs[i].name;
        RackObserver observer(context.out, outMutex, "[" + entry.name + "] ", showErrors,
                              reportEvery, context.decimalSeparator);
        linecheck::LineCheckSettings own = settings;
        own.rackPair = i;
        try {
            entry.result = linecheck::RunLineCheck(pairs[i].ports, context.environment, own,
                                                   stop, observer);
        } catch (const std::exception& e) {
            entry.failure = VisibleText(e.what());
        }
        entry.errorLines = observer.TakeLines();
    };
    try {
        for (std::size_t i = 0; i < pairs.size(); ++i) threads.emplace_back(run, i);
    } catch (...) {
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    for (std::thread& thread : threads) thread.join();
    return entries;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitPair(std::string_view text) {
    // A cut that leaves a server's address whole outranks one that does
    // not: "/dev/pts/1:rfc2217" and "//host:7000" are paths too.
    std::optional<std::pair<std::string, std::string>> found;
    std::optional<std::pair<std::string, std::string>> foundRemote;
    int cuts = 0;
    int remoteCuts = 0;
    for (std::size_t at = text.find(':'); at != std::string_view::npos;
         at = text.find(':', at + 1)) {
        const std::string_view a = text.substr(0, at);
        const std::string_view b = text.substr(at + 1);
        if (!IsPortText(a) || !IsPortText(b)) continue;
        if (IsRemotePortText(a) || IsRemotePortText(b)) {
            ++remoteCuts;
            foundRemote.emplace(std::string(a), std::string(b));
        } else {
            ++cuts;
            found.emplace(std::string(a), std::string(b));
        }
    }
    // Two places of a kind: no telling which was meant.
    if (remoteCuts > 0) return remoteCuts == 1 ? foundRemote : std::nullopt;
    return cuts == 1 ? found : std::nullopt;
}

std::vector<RackPair> ParsePairs(const std::vector<std::string>& texts,
                                 const port::PortEnvironment& environment) {
    std::vector<RackPair> pairs;
    for (const std::string& text : texts) {
        const auto split = SplitPair(text);
        if (!split) {
            throw BadInput("--pair: " + QuotedForMessage(text) +
                           " is not A:B, two port numbers, device paths or rfc2217://HOST:PORT "
                           "(A:A for a loopback plug)");
        }
        RackPair pair;
        pair.name = VisibleText(text);
        pair.ports.portA = TargetOf(split->first, environment);
        pair.ports.portB = TargetOf(split->second, environment);
        pairs.push_back(std::move(pair));
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        for (std::size_t j = i + 1; j < pairs.size(); ++j) {
            for (const portuse::Target* a : {&pairs[i].ports.portA, &*pairs[i].ports.portB}) {
                for (const portuse::Target* b : {&pairs[j].ports.portA, &*pairs[j].ports.portB}) {
                    if (!SamePort(*a, *b)) continue;
                    throw BadInput("--pair: " + QuotedForMessage(texts[i]) + " and " +
                                   QuotedForMessage(texts[j]) + " both name " +
                                   QuotedForMessage(a->DeviceOrText()) +
                                   "; a port can be in one pair only");
                }
            }
        }
    }
    return pairs;
}

std::string RackTotal(const std::vector<RackEntry>& entries) {
    std::size_t passed = 0;
    std::string failed;
    for (const RackEntry& entry : entries) {
        if (entry.Passed()) {
            ++passed;
        } else {
            failed += (failed.empty() ? "" : ", ") + entry.name;
        }
    }
    std::string text = std::to_string(passed) + " of " + std::to_string(entries.size()) +
                       (entries.size() == 1 ? " pair passed" : " pairs passed");
    if (!failed.empty()) text += "; failed: " + failed;
    return text;
}

std::string RackEnding(const std::vector<RackEntry>& entries, int stopSignal) {
    if (stopSignal != 0) {
        return "stopped by " + linecheck::StopSignalName(stopSignal) +
               (stopSignal == SIGINT ? " (Ctrl-C)" : "");
    }
    // How the pairs ended, each way once with how many ended so.
    std::vector<std::pair<std::string, std::size_t>> ways;
    for (const RackEntry& entry : entries) {
        const std::string way =
            entry.failure ? "error" : linecheck::StopReasonName(entry.result.reason);
        const auto known = std::find_if(ways.begin(), ways.end(),
                                        [&](const auto& w) { return w.first == way; });
        if (known == ways.end()) {
            ways.emplace_back(way, 1);
        } else {
            ++known->second;
        }
    }
    std::string text;
    for (const auto& [way, count] : ways) {
        if (!text.empty()) text += ", ";
        text += way;
        if (ways.size() > 1) text += " " + std::to_string(count);
    }
    return text;
}

std::string JUnitXml(const std::vector<RackEntry>& entries, double seconds, char decimalSeparator,
                     int stopSignal) {
    std::size_t failures = 0;
    std::size_t errors = 0;
    for (const RackEntry& entry : entries) {
        if (entry.failure) {
            ++errors;
        } else if (!entry.Passed()) {
            ++failures;
        }
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuite name=\"line-check\" tests=\"" + std::to_string(entries.size()) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
           "\" time=\"" + SecondsText(seconds) + "\">\n";
    // How the run ended, as the text and the exit status tell it.
    xml += "  <properties>\n    <property name=\"ending\" value=\"" +
           XmlText(RackEnding(entries, stopSignal)) + "\"/>\n  </properties>\n";
    for (const RackEntry& entry : entries) {
        xml += "  <testcase classname=\"line-check\" name=\"" + XmlText(entry.name) +
               "\" time=\"" + SecondsText(entry.failure ? 0 : entry.result.seconds) + "\"";
        const std::string summary = SummaryText(entry, decimalSeparator);
        std::string body;
        if (entry.failure) {
            body += "    <error message=\"" + XmlText(*entry.failure) + "\">" + XmlText(summary) +
                    "</error>\n";
        } else if (!entry.Passed()) {
            body += "    <failure message=\"" + XmlText(linecheck::ResultText(entry.result)) +
                    "\" type=\"" + FailureKind(entry.result) + "\">" +
                    XmlText(summary) + "</failure>\n";
        }
        // What a passing pair found, and the error lines of one that did not.
        std::string out = entry.Passed() ? summary : std::string();
        for (const std::string& line : entry.errorLines) out += line + '\n';
        if (!out.empty()) body += "    <system-out>" + XmlText(out) + "</system-out>\n";
        xml += body.empty() ? "/>\n" : ">\n" + body + "  </testcase>\n";
    }
    xml += "</testsuite>\n";
    return xml;
}

int RunRack(Context& context, const LineCheckRequest& request) {
    // Everything the user typed is checked, and the report's place tried,
    // before anything is opened.
    if (request.format == LineCheckFormat::JsonLines) {
        throw BadInput(
            "--pair: a rack writes its report lines as text, each behind its pair's name: use "
            "--format text (or json, for the results at the end)");
    }
    const std::vector<RackPair> pairs = ParsePairs(request.pairs, context.environment);
    linecheck::LineCheckSettings settings = LineCheckSettingsOf(request, context.decimalSeparator);
    settings.rack = RackSequencesOf(pairs, settings);
    const std::optional<double> reportEvery = ReportEveryOf(request);
    std::optional<ReportFile> report;
    if (request.junit) report.emplace(*request.junit, "--junit", context.out, context.err);
    const bool json = request.format == LineCheckFormat::Json;

    const auto start = std::chrono::steady_clock::now();
    const std::vector<RackEntry> entries = RunPairs(context, pairs, settings, !json, reportEvery);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (json) {
        Json array = Json::array();
        for (const RackEntry& entry : entries) array.push_back(EntryJson(entry));
        WriteJson(context.out, array);
    } else {
        // Each pair's summary under its name, apart from the error lines
        // before and from each other.
        bool apart = std::any_of(entries.begin(), entries.end(),
                                 [](const RackEntry& entry) { return !entry.errorLines.empty(); });
        for (const RackEntry& entry : entries) {
            if (apart) context.out << '\n';
            apart = true;
            context.out << "pair " << entry.name << ": " << (entry.Passed() ? "passed" : "FAILED")
                        << '\n' << SummaryText(entry, context.decimalSeparator);
        }
        context.out << '\n' << "total: " << RackTotal(entries) << '\n';
    }
    bool passed = std::all_of(entries.begin(), entries.end(),
                              [](const RackEntry& entry) { return entry.Passed(); });
    const int stopSignal = port::StopRequested();
    if (report) {
        if (const auto failed = report->Write(
                JUnitXml(entries, seconds, context.decimalSeparator, stopSignal))) {
            context.err << "ravok-cli: --junit: " << QuotedForMessage(report->Path())
                        << " could not be written: " << *failed << '\n';
            passed = false;
        }
    }
    // As for one check: Ctrl-C ends every pair with its summary and the
    // rack's own status; another stop signal gives its own, after the
    // summaries.
    if (port::StopRequested() == SIGINT) port::ClearStopRequest();
    if (const int signal = port::StopRequested(); signal != 0) {
        const bool opened = std::any_of(entries.begin(), entries.end(),
                                        [](const RackEntry& entry) { return entry.result.opened; });
        return ReportStop(context.err, signal,
                          opened ? PortsAtStop::Released : PortsAtStop::NotOpened, 2);
    }
    return passed ? kExitOk : kExitFailed;
}

}  // namespace ravok::cli
