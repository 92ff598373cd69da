#include "Rack.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "Input.h"
#include "LineCheckCommand.h"
#include "Process.h"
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

// The file's data on the disk, not only in the system's cache.
bool SyncToDisk(std::FILE* file) {
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return ::fsync(::fileno(file)) == 0;
#endif
}

// The JUnit file, written whole or not at all: the report goes to a file of
// its own beside it, which then takes the file's name in one step, so that
// a CI system never reads half a report, nor a report of another run where
// this one failed to write. That file is made before anything is opened,
// which proves the place can be written to.
class ReportFile {
  public:
    explicit ReportFile(std::string path) : path_(std::move(path)) {
        std::error_code error;
        if (std::filesystem::is_directory(path_, error)) {
            throw BadInput("--junit: " + QuotedForMessage(path_) + " is a directory");
        }
        std::random_device random;
        temporary_ = path_ + ".partial-" + std::to_string(random() % 1'000'000'000);
        file_ = std::fopen(temporary_.c_str(), "wb");
        if (file_ == nullptr) {
            throw BadInput("--junit: " + QuotedForMessage(path_) +
                           " cannot be written: " + std::strerror(errno));
        }
    }
    ~ReportFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (!temporary_.empty()) std::remove(temporary_.c_str());
    }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Writes `text` and puts the file in place; the reason when that failed
    // (and the file is left as it was).
    std::optional<std::string> Write(const std::string& text) {
        errno = 0;
        // On the disk before it takes the report's name: a rack's machine
        // that loses power keeps the old report or the new, never an empty
        // one.
        const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
                             std::fflush(file_) == 0 && SyncToDisk(file_);
        const int writeError = errno;
        const bool closed = std::fclose(file_) == 0;
        const int closeError = errno;
        file_ = nullptr;
        if (!written || !closed) {
            const int error = !written ? writeError : closeError;
            return std::string(error != 0 ? std::strerror(error) : "the write failed");
        }
        std::error_code renamed;
        std::filesystem::rename(temporary_, path_, renamed);
        if (renamed) return renamed.message();
        temporary_.clear();
        return std::nullopt;
    }

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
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
        try {
            entry.result = linecheck::RunLineCheck(pairs[i].ports, context.environment, settings,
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

std::string JUnitXml(const std::vector<RackEntry>& entries, double seconds, char decimalSeparator) {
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
    const linecheck::LineCheckSettings settings =
        LineCheckSettingsOf(request, context.decimalSeparator);
    const std::optional<double> reportEvery = ReportEveryOf(request);
    std::optional<ReportFile> report;
    if (request.junit) {
        CheckPath(*request.junit, "--junit");
        report.emplace(*request.junit);
    }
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
    if (report) {
        if (const auto failed =
                report->Write(JUnitXml(entries, seconds, context.decimalSeparator))) {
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
