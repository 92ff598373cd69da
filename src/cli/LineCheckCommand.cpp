// line-check: the line check from the command line, with a progress line on
// a terminal and Ctrl-C ending the check with its summary.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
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
#include "Process.h"
#include "linecheck/LineCheck.h"
#include "linecheck/LineCheckTexts.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

// Error lines shown at most, as the window shows at most its error limit:
// the summary counts every error.
constexpr std::size_t kMaxErrorLines = 1024;

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

// Error lines as they come (text) or for the JSON document, and the
// progress line on a terminal.
class CliObserver : public linecheck::LineCheckObserver {
  public:
    CliObserver(std::ostream& out, std::ostream& err, bool json, bool live, char separator)
        : out_(out), err_(err), json_(json), live_(live), separator_(separator) {}

    void Error(const linecheck::CharError& error) override {
        if (lines_.size() + shown_ >= kMaxErrorLines) {
            if (!json_ && !toldMore_) {
                ClearProgress();
                out_ << "(more errors are not shown; the summary counts them)\n";
                toldMore_ = true;
            }
            return;
        }
        if (json_) {
            lines_.push_back(linecheck::ErrorLine(error));
            return;
        }
        ClearProgress();
        out_ << linecheck::ErrorLine(error) << '\n';
        ++shown_;
    }

    void Progress(const linecheck::LineCheckProgress& progress) override {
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
    bool live_;
    char separator_;
    std::vector<std::string> lines_;
    std::size_t shown_ = 0;
    bool toldMore_ = false;
    std::size_t width_ = 0;  // of the progress line on screen
};

Json CountersJson(const port::ReceiveCounters& c) {
    return {{"frame", c.frame},
            {"parity", c.parity},
            {"overrun", c.overrun},
            {"bufferOverrun", c.bufferOverrun},
            {"breaks", c.breaks}};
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

// The result's fields in their order, then the error lines.
Json ResultJson(const linecheck::LineCheckResult& r, const std::vector<std::string>& lines) {
    Json json = Json::object();
    for (const linecheck::LineCheckField& field : linecheck::LineCheckFields()) {
        if (field.jsonKey) json[std::string(*field.jsonKey)] = ValueJson(field.value(r));
    }
    json["errors"] = lines;
    return json;
}

}  // namespace

int RunLineCheck(Context& context, const LineCheckRequest& request) {
    // Everything the user typed is checked before anything is opened.
    linecheck::LineCheckPorts ports;
    if (request.from) {
        ports.portA = PortTarget(*request.from, "--from", context.environment);
        if (request.to) ports.portB = PortTarget(*request.to, "--to", context.environment);
    } else {
        ports.portA = DeviceTarget(request.device.value_or(""), "--device");
        if (request.toDevice) ports.portB = DeviceTarget(*request.toDevice, "--to-device");
    }
    linecheck::LineCheckSettings settings;
    settings.value =
        ParseRateValue(request.rate, request.code, request.row, context.decimalSeparator);
    settings.framing = request.framing;
    settings.pattern = request.pattern;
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
        const Ratio seconds = ParseQuantity(*request.seconds, "--seconds", false);
        if (seconds.num <= 0 || seconds.num > 1'000'000 * seconds.den) {
            throw BadInput("--seconds: " + QuotedForMessage(*request.seconds) +
                           " is not from 0 to 1000000");
        }
        settings.seconds = ToDouble(seconds);
    }
    const Format format = request.format;
    if (format == Format::Csv) throw BadInput("--format: line-check writes text or json");

    const bool live = !context.quiet && &context.err == &std::cerr && StderrIsTerminal();
    CliObserver observer(context.out, context.err, format == Format::Json, live,
                         context.decimalSeparator);
    // Ctrl-C and the other stop signals reach the check through the serial
    // layer's stop request (the program's handlers ask for it); nothing
    // else stops it from here.
    const std::atomic<bool> noStop{false};
    const linecheck::LineCheckResult result =
        linecheck::RunLineCheck(ports, context.environment, settings, noStop, observer);
    observer.ClearProgress();

    if (format == Format::Json) {
        WriteJson(context.out, ResultJson(result, observer.Lines()));
    } else {
        std::vector<std::vector<std::string>> rows;
        for (auto& [label, value] : linecheck::SummaryFields(result, context.decimalSeparator)) {
            rows.push_back({label, value});
        }
        // A check that never began, or one that failed when only failures
        // are wanted, is a failure's message.
        const bool failure = !result.opened || (context.quiet && !result.Passed());
        WriteAligned(failure ? context.err : context.out, {{""}, {""}}, rows);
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
