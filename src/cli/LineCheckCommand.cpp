// line-check: the line check from the command line, with a progress line on
// a terminal, report lines every so often if asked, and Ctrl-C ending the
// check with its summary.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "Commands.h"
#include "Input.h"
#include "LineCheckCommand.h"
#include "Process.h"
#include "Rack.h"
#include "linecheck/LineCheck.h"
#include "linecheck/LineCheckTexts.h"
#include "linecheck/SoakReport.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

Json SoakCountsJson(const linecheck::SoakCounts& c, bool receives) {
    if (!receives) return {{"charsSent", c.sent}};
    return {{"charsReceived", c.received}, {"charsIntact", c.intact}, {"charErrors", c.corrupted},
            {"bitErrors", c.bitErrors},    {"lostChars", c.lost},     {"extraChars", c.extra}};
}

Json SoakReportJson(const linecheck::SoakReport& report, bool receives) {
    Json json = {{"type", "report"},
                 {"report", report.number},
                 {"seconds", report.seconds},
                 {"total", SoakCountsJson(report.total, receives)},
                 {"sinceLast", SoakCountsJson(report.sinceLast, receives)}};
    if (receives) {
        json["measuredRate"] = report.measuredRate ? Json(*report.measuredRate) : Json(nullptr);
    }
    return json;
}

// One JSON object a line.
void WriteJsonLine(std::ostream& out, const Json& value) {
    out << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// Error lines and report lines as they come (text, JSON lines) or the error
// lines for the JSON document, and the progress line on a terminal.
class CliObserver : public linecheck::LineCheckObserver {
  public:
    CliObserver(std::ostream& out, std::ostream& err, LineCheckFormat format, bool live,
                char separator, std::optional<double> reportEvery)
        : out_(out),
          err_(err),
          json_(format == LineCheckFormat::Json),
          jsonLines_(format == LineCheckFormat::JsonLines),
          live_(live),
          separator_(separator) {
        if (reportEvery) reporter_.emplace(*reportEvery);
    }

    void Started(const linecheck::LineCheckResult& setup) override { receives_ = setup.Receives(); }

    void Error(const linecheck::CharError& error) override {
        if (lines_.size() + shown_ >= kMaxErrorLines) {
            if (!json_ && !toldMore_) {
                ClearProgress();
                if (jsonLines_) {
                    WriteJsonLine(out_, {{"type", "note"},
                                         {"text",
                                          "more errors are not shown; the summary "
                                          "counts them"}});
                } else {
                    out_ << kMoreErrors << '\n';
                }
                toldMore_ = true;
            }
            return;
        }
        if (json_) {
            lines_.push_back(linecheck::ErrorLine(error));
            return;
        }
        ClearProgress();
        if (jsonLines_) {
            WriteJsonLine(out_, {{"type", "error"}, {"text", linecheck::ErrorLine(error)}});
        } else {
            out_ << linecheck::ErrorLine(error) << '\n';
        }
        ++shown_;
    }

    void Progress(const linecheck::LineCheckProgress& progress) override {
        if (reporter_) {
            if (const auto report = reporter_->Next(progress)) {
                ClearProgress();
                if (jsonLines_) {
                    WriteJsonLine(out_, SoakReportJson(*report, receives_));
                } else if (!json_) {
                    out_ << linecheck::SoakReportLine(*report, receives_, separator_) << '\n'
                         << std::flush;
                }
            }
        }
        if (!live_) return;
        const std::string line = linecheck::ProgressLine(progress, separator_);
        err_ << '\r' << line << std::string(width_ > line.size() ? width_ - line.size() : 0, ' ')
             << std::flush;
        width_ = line.size();
    }

    void ClearProgress() {
        if (width_ == 0) return;
        err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        width_ = 0;
    }

    const std::vector<std::string>& Lines() const { return lines_; }

  private:
    std::ostream& out_;
    std::ostream& err_;
    bool json_;
    bool jsonLines_;
    bool live_;
    char separator_;
    bool receives_ = true;
    std::optional<linecheck::SoakReporter> reporter_;
    std::vector<std::string> lines_;
    std::size_t shown_ = 0;
    bool toldMore_ = false;
    std::size_t width_ = 0;  // of the progress line on screen
};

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
        case Kind::Counters:
            return {{"before", CountersJson(value.counters[0])},
                    {"after", CountersJson(value.counters[1])},
                    {"during", CountersJson(value.counters[2])}};
    }
    return nullptr;
}

}  // namespace

Json ResultJson(const linecheck::LineCheckResult& r, const std::vector<std::string>& lines) {
    Json json = Json::object();
    for (const linecheck::LineCheckField& field : linecheck::LineCheckFields()) {
        if (!field.jsonKey) continue;
        json[std::string(*field.jsonKey)] =
            linecheck::FieldApplies(field, r) ? ValueJson(field.value(r)) : Json(nullptr);
    }
    json["errors"] = lines;
    return json;
}

namespace {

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
    if (text == "csv") throw BadInput("--format: line-check writes text, json or jsonl");
    throw BadInput("--format: " + QuotedForMessage(text) + " is not text, json or jsonl");
}

void WriteSummary(std::ostream& out, const linecheck::LineCheckResult& result,
                  char decimalSeparator) {
    std::vector<std::vector<std::string>> rows;
    for (auto& [label, value] : linecheck::SummaryFields(result, decimalSeparator)) {
        rows.push_back({label, value});
    }
    WriteAligned(out, {{""}, {""}}, rows);
}

std::optional<double> ReportEveryOf(const LineCheckRequest& request) {
    if (!request.reportEvery) return std::nullopt;
    const double every = TimeOption(*request.reportEvery, "--report-every", false);
    if (request.format == LineCheckFormat::Json) {
        throw BadInput(request.pairs.empty()
                           ? "--report-every: JSON is one document at the end: use text or jsonl"
                           : "--report-every: JSON is one document at the end: use text");
    }
    return every;
}

linecheck::LineCheckSettings LineCheckSettingsOf(const LineCheckRequest& request,
                                                 char decimalSeparator) {
    linecheck::LineCheckSettings settings;
    settings.value = ParseRateValue(request.rate, request.code, request.row, decimalSeparator);
    settings.framing = request.framing;
    settings.pattern = request.pattern.kind;
    settings.mode = request.sendOnly      ? linecheck::LineCheckMode::SendOnly
                    : request.receiveOnly ? linecheck::LineCheckMode::ReceiveOnly
                                          : linecheck::LineCheckMode::Both;
    settings.stopOnError = request.stopOnError;
    if (request.rateTolerance) {
        const Ratio ppm = ParseQuantity(*request.rateTolerance, "--rate-tolerance", false);
        if (ppm.num < 0 || ppm.num > 1'000'000 * ppm.den) {
            throw BadInput("--rate-tolerance: " + QuotedForMessage(*request.rateTolerance) +
                           " is not from 0 to 1000000");
        }
        settings.rateTolerancePpm = ToDouble(ppm);
    }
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
        settings.patternBytes =
            std::make_shared<const std::vector<std::uint8_t>>(std::move(file.bytes));
    }
    settings.flow = request.flow;
    settings.internalLoopback = request.internalLoopback;
    // A loopback on one port; an end whose other end is elsewhere has its
    // own port, which only sends or only receives.
    const bool onePort = !request.to && !request.toDevice &&
                         settings.mode == linecheck::LineCheckMode::Both;
    if (request.flow == port::FlowControl::XonXoff && (onePort || request.internalLoopback)) {
        throw BadInput(
            "--flow xonxoff needs two ports: on one, the pattern's own XON and XOFF characters "
            "would start and stop its output");
    }
    if (request.rs485) {
        port::Rs485Request rs485;
        // Either flag says where RTS is both while and after sending.
        if (request.rtsOnSend || request.rtsAfterSend) {
            rs485.rtsOnSend = request.rtsOnSend;
            rs485.rtsAfterSend = request.rtsAfterSend;
        }
        if (request.delayBeforeSend) {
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

int RunLineCheck(Context& context, const LineCheckRequest& request) {
    if (!request.pairs.empty()) return RunRack(context, request);
    // Everything the user typed is checked before anything is opened.
    linecheck::LineCheckPorts ports;
    if (request.from) {
        ports.portA = PortTarget(*request.from, "--from", context.environment);
        if (request.to) ports.portB = PortTarget(*request.to, "--to", context.environment);
    } else {
        ports.portA = DeviceTarget(request.device.value_or(""), "--device");
        if (request.toDevice) ports.portB = DeviceTarget(*request.toDevice, "--to-device");
    }
    const linecheck::LineCheckSettings settings =
        LineCheckSettingsOf(request, context.decimalSeparator);
    const LineCheckFormat format = request.format;
    const std::optional<double> reportEvery = ReportEveryOf(request);
    const bool live = !context.quiet && &context.err == &std::cerr && StderrIsTerminal();
    CliObserver observer(context.out, context.err, format, live, context.decimalSeparator,
                         reportEvery);
    // Ctrl-C and the other stop signals reach the check through the serial
    // layer's stop request (the program's handlers ask for it); nothing
    // else stops it from here.
    const std::atomic<bool> noStop{false};
    const linecheck::LineCheckResult result =
        linecheck::RunLineCheck(ports, context.environment, settings, noStop, observer);
    observer.ClearProgress();

    // A check that never began says so on stderr in every format.
    if (result.reason == linecheck::StopReason::OpenFailed && format != LineCheckFormat::Text) {
        context.err << "ravok-cli: " << linecheck::StopText(result) << '\n';
    }
    if (format == LineCheckFormat::Json) {
        WriteJson(context.out, ResultJson(result, observer.Lines()));
    } else if (format == LineCheckFormat::JsonLines) {
        // The error lines came as lines of their own.
        Json summary = {{"type", "summary"}};
        summary.update(ResultJson(result, {}));
        summary.erase("errors");
        WriteJsonLine(context.out, summary);
    } else {
        // A check that never began, or one that failed when only failures
        // are wanted, is a failure's message.
        const bool failure = !result.opened || (context.quiet && !result.Passed());
        WriteSummary(failure ? context.err : context.out, result, context.decimalSeparator);
    }
    // Ctrl-C ends the check with its summary and its own status: the stop
    // it asked for is taken. SIGTERM,
    // SIGHUP or SIGQUIT ended it the same way, and the summary is out; the
    // exit status says which signal it was. One that came first left the
    // ports alone.
    if (port::StopRequested() == SIGINT) port::ClearStopRequest();
    if (const int signal = port::StopRequested(); signal != 0) {
        return ReportStop(context.err, signal,
                          result.opened ? PortsAtStop::Released : PortsAtStop::NotOpened, 2);
    }
    return result.Passed() ? kExitOk : kExitFailed;
}

}  // namespace ravok::cli
