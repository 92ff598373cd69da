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
#include "LineCheckParts.h"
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

}  // namespace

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
