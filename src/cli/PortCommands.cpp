// ports and send-test: the serial layer, driven from the command line.

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "Input.h"
#include "Process.h"
#include "Table.h"
#include "model/BaudCode.h"
#include "outputtest/OutputTest.h"
#include "portuse/PortTexts.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

// What the system tells of each port; what it does not is unknown. A USB
// device chooses its own manufacturer and product strings, and the rest comes
// from the file system: none of it reaches a terminal raw.
const std::vector<Column<port::PortInfo>> kPortColumns = {
    {"port", Align::Right, "port", "port",
     [](const port::PortInfo& p) { return Cell::Integer(p.number); }},
    {"device", Align::Left, "device", "device",
     [](const port::PortInfo& p) { return Cell::Foreign(p.device); }},
    {"driver", Align::Left, "driver", "driver",
     [](const port::PortInfo& p) { return Cell::Foreign(p.driver); }},
    {"usb id", Align::Left, "usb_id", "usbId",
     [](const port::PortInfo& p) { return Cell::Foreign(p.usbId); }},
    {"manufacturer", Align::Left, "manufacturer", "manufacturer",
     [](const port::PortInfo& p) { return Cell::Foreign(p.manufacturer); }},
    {"product", Align::Left, "product", "product",
     [](const port::PortInfo& p) { return Cell::Foreign(p.product); }},
    // The system console is listed but never offered as port A or B.
    {"note", Align::Left, std::nullopt, std::nullopt,
     [](const port::PortInfo& p) { return Cell::Text(p.systemConsole ? "system console" : ""); }},
    {std::nullopt, Align::Left, "system_console", "systemConsole",
     [](const port::PortInfo& p) { return Cell::Boolean(p.systemConsole); }},
};

}  // namespace

int RunPorts(Context& context, Format format) {
    port::Discovery discovery = port::DiscoverPorts(context.environment);
    // The system knows the port, only its node is not there: that is what
    // to fix, not the list.
    std::sort(discovery.missingNodes.begin(), discovery.missingNodes.end());
    for (const std::string& node : discovery.missingNodes) {
        const std::string name = node.substr(node.find_last_of('/') + 1);
        context.warn << "ravok-cli: " << VisibleText(port::InventoryLocation(context.environment))
                     << " lists " << VisibleText(name) << ", but its device node "
                     << VisibleText(node) << " is missing\n";
    }
    if (discovery.ports.empty() && discovery.missingNodes.empty()) {
        context.warn << "ravok-cli: no serial ports found in "
                    << VisibleText(port::InventoryLocation(context.environment)) << "\n";
    }
    const auto slot = [&](int i) {
        return discovery.count > i ? Json(discovery.numbers[static_cast<std::size_t>(i)])
                                   : Json(nullptr);
    };
    WriteTable(
        context.out, format, context.decimalSeparator, kPortColumns, discovery.ports,
        [&](Json records) {
            return Json{{"portA", slot(0)}, {"portB", slot(1)}, {"ports", std::move(records)}};
        });
    return kExitOk;
}

namespace {

// What send-test found, gathered as its steps report.
struct ConfigurationRecord {
    port::ConfigureOutcome outcome;
    std::optional<portuse::DriverVerdict> verdict;
    std::vector<std::string> said;  // what the driver's answer means for the line
};

struct SendTestRecord {
    std::optional<std::string> port;
    std::string device;
    std::string openFailure;
    std::vector<ConfigurationRecord> configurations;
    std::size_t written = 0;
    std::size_t count = 0;
    bool wrote = false;
    bool writeOk = true;
    std::string writeFailure;
    bool closeFailed = false;
    std::string closeFailure;
    bool passed = false;
};

// A field of a record: its JSON key and value, and the text lines it gives
// when its step is reported (none for one the text does not show).
template <typename Record>
struct ReportField {
    std::string_view jsonKey;
    Json (*json)(const Record&) = nullptr;
    std::vector<std::string> (*lines)(const Record&) = nullptr;
};

Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

using Lines = std::vector<std::string>;
using Configuration = const ConfigurationRecord&;

// One answer of the driver. The reasons name the device as the user gave
// it, control characters made visible.
const std::vector<ReportField<ConfigurationRecord>> kConfigurationFields = {
    {"requested", [](Configuration c) { return Json(c.outcome.requested); }},
    {"accepted", [](Configuration c) { return Json(c.outcome.Accepted()); }},
    {"message", [](Configuration c) { return Json(portuse::ConfiguredMessage(c.outcome)); },
     [](Configuration c) {
         std::string line = portuse::ConfiguredMessage(c.outcome);
         if (!c.outcome.Accepted()) line += ": " + VisibleText(portuse::RefusalReason(c.outcome));
         return Lines{line};
     }},
    {"refusal",
     [](Configuration c) {
         return c.outcome.Accepted() ? Json(nullptr) : Json(portuse::RefusalReason(c.outcome));
     }},
    {"readBack",
     [](Configuration c) { return c.verdict ? Json(c.verdict->readBack) : Json(nullptr); }},
    {"registerRate",
     [](Configuration c) {
         const std::optional<Ratio> registers =
             c.verdict ? c.verdict->registerRate : RegisterRate(c.outcome.requested);
         return registers ? Json(ToDouble(*registers)) : Json(nullptr);
     }},
    // errorPpm and stopBitDrift are measured from the real rate below,
    // where the driver's rules are known.
    {"errorPpm",
     [](Configuration c) { return c.verdict ? Json(c.verdict->errorPpm) : Json(nullptr); }},
    {"stopBitDrift",
     [](Configuration c) { return c.verdict ? Json(c.verdict->stopBitDrift) : Json(nullptr); }},
    {"realRate",
     [](Configuration c) {
         return c.verdict && c.verdict->realRate ? Json(ToDouble(c.verdict->realRate->rate))
                                                 : Json(nullptr);
     }},
    {"realRateSource",
     [](Configuration c) {
         return c.verdict && c.verdict->realRate
                    ? Json(portuse::RealRateSourceName(c.verdict->realRate->source))
                    : Json(nullptr);
     }},
    {"framingAsked",
     [](Configuration c) { return Json(port::FramingName(c.outcome.framingAsked)); }},
    {"framingSet",
     [](Configuration c) {
         return c.verdict ? Json(port::FramingName(c.verdict->framingSet)) : Json(nullptr);
     }},
    {"codeWordTakenAsRate",
     [](Configuration c) { return Json(c.verdict && c.verdict->codeWordTakenAsRate); }},
    {"asAsked",
     [](Configuration c) { return c.verdict ? Json(c.verdict->AsAsked()) : Json(nullptr); }},
    {"verdict", [](Configuration c) { return Json(c.said); },
     [](Configuration c) { return c.said; }},
};

template <typename Record>
Json RecordJson(const std::vector<ReportField<Record>>& fields, const Record& record) {
    Json json = Json::object();
    for (const ReportField<Record>& field : fields)
        json[std::string(field.jsonKey)] = field.json(record);
    return json;
}

template <typename Record>
Lines RecordLines(const std::vector<ReportField<Record>>& fields, const Record& record) {
    Lines lines;
    for (const ReportField<Record>& field : fields) {
        if (!field.lines) continue;
        for (std::string& line : field.lines(record)) lines.push_back(std::move(line));
    }
    return lines;
}

using Test = const SendTestRecord&;

// The whole test. A configuration's lines are those of the newest one, the
// step that reports it.
const std::vector<ReportField<SendTestRecord>> kSendTestFields = {
    {"port", [](Test t) { return t.port ? Json(*t.port) : Json(nullptr); }},
    {"device", [](Test t) { return Json(t.device); }},
    {"openFailure", [](Test t) { return TextOrNull(t.openFailure); },
     [](Test t) {
         return Lines{"failed to open " + (t.port ? "COM" + *t.port + ": " : "") +
                      VisibleText(t.openFailure)};
     }},
    {"configurations",
     [](Test t) {
         Json configurations = Json::array();
         for (const ConfigurationRecord& c : t.configurations) {
             configurations.push_back(RecordJson(kConfigurationFields, c));
         }
         return configurations;
     },
     [](Test t) {
         return t.configurations.empty()
                    ? Lines{}
                    : RecordLines(kConfigurationFields, t.configurations.back());
     }},
    {"written", [](Test t) { return Json(t.written); },
     [](Test t) {
         if (!t.wrote) return Lines{};
         return Lines{"Wrote " + std::to_string(t.written) + " of " + std::to_string(t.count) +
                      " bytes" + (t.writeOk ? "" : ": " + VisibleText(t.writeFailure))};
     }},
    {"count", [](Test t) { return Json(t.count); }},
    {"writeFailure", [](Test t) { return TextOrNull(t.writeFailure); }},
    // Bytes dropped at the close, or a failing close, mean the pattern may
    // not have gone out even though every write was taken.
    {"closeFailure", [](Test t) { return TextOrNull(t.closeFailure); },
     [](Test t) {
         return t.closeFailed ? Lines{"close failed: " + VisibleText(t.closeFailure)} : Lines{};
     }},
    {"passed", [](Test t) { return Json(t.passed); }},
};

// A line on stderr: the program's name first, as every failure of it says.
std::string FailureLine(std::string line) {
    if (!line.empty() && line[0] >= 'A' && line[0] <= 'Z' &&
        !(line.size() > 1 && line[1] >= 'A' && line[1] <= 'Z')) {
        line[0] = static_cast<char>(line[0] - 'A' + 'a');  // "Baud set", not "COM3"
    }
    return "ravok-cli: " + line;
}

// send-test's report. In text, the lines of each step's fields as it
// happens: the driver's answer with the reason of a refusal and what the
// driver really set, how many bytes went out, and what closing had to drop.
// A port that did not open, a write or a close that failed are failures, on
// stderr in every format. In JSON, one document at the end holding every
// field.
class SendTestReport : public outputtest::Reporter {
  public:
    SendTestReport(const Context& context, const SendTestRequest& request)
        : out_(context.out),
          err_(context.err),
          quiet_(context.quiet),
          format_(request.format),
          decimalSeparator_(context.decimalSeparator) {
        // A port behind a server is named by its address, as a device is.
        if (request.port && !port::IsRemoteText(*request.port)) record_.port = request.port;
    }

    void OpenFailed(outputtest::PortRole, const port::PortHandle& handle,
                    const port::OpenFailureFacts& facts) override {
        // The reason names the device and how to get it: "/dev/ttyUSB0:
        // Permission denied: add your user to the group dialout, ...".
        record_.device = handle.Device();
        record_.openFailure = portuse::OpenFailureReason(handle, facts);
        Say("openFailure");
    }

    void Configured(const port::ConfigureOutcome& outcome,
                    const std::optional<portuse::DriverVerdict>& verdict) override {
        record_.device = outcome.device;
        std::vector<std::string> said;
        if (verdict) said = portuse::VerdictLines(*verdict, decimalSeparator_);
        record_.configurations.push_back({outcome, verdict, std::move(said)});
        Say("configurations");
    }

    void Wrote(const port::WriteOutcome& outcome, std::size_t written, std::size_t count) override {
        record_.wrote = true;
        record_.written = written;
        record_.count = count;
        record_.writeOk = outcome.Ok();
        if (!outcome.Ok()) record_.writeFailure = portuse::WriteFailureReason(outcome);
        Say("written");
    }

    void Closed(const port::CloseOutcome& outcome) override {
        if (outcome.Ok()) return;
        record_.closeFailed = true;
        record_.closeFailure = portuse::CloseFailureReason(outcome);
        Say("closeFailure");
    }

    // The JSON document, once the test is over.
    void Finish(const outputtest::OutputTestResult& result) {
        record_.passed = result.Passed();
        if (format_ == Format::Json) WriteJson(out_, RecordJson(kSendTestFields, record_));
        // With --quiet, what tells why the test failed (the driver's
        // answer, what it really set) is the failure's message.
        if (quiet_ && !record_.passed) {
            for (const std::string& line : held_) err_ << FailureLine(line) << '\n';
        }
    }

  private:
    // The text lines of the field a step has just filled.
    void Say(std::string_view key) {
        const bool failure = key == "openFailure" || key == "closeFailure" ||
                             (key == "written" && !record_.writeOk);
        for (const ReportField<SendTestRecord>& field : kSendTestFields) {
            if (field.jsonKey != key || !field.lines) continue;
            for (const std::string& line : field.lines(record_)) {
                // JSON holds the report; a failure is on stderr all the same.
                if (failure) {
                    err_ << FailureLine(line) << '\n';
                    continue;
                }
                if (format_ == Format::Text) out_ << line << '\n';
                if (quiet_) held_.push_back(line);
            }
        }
    }

    std::ostream& out_;
    std::ostream& err_;
    bool quiet_;
    std::vector<std::string> held_;  // the report's lines, kept with --quiet
    Format format_;
    char decimalSeparator_;
    SendTestRecord record_;
};

}  // namespace

int RunSendTest(Context& context, const SendTestRequest& request) {
    // Everything the user typed is checked before anything is opened.
    if (request.format == Format::Csv) throw BadInput("send-test: --format takes text or json");
    const std::uint32_t value =
        ParseRateValue(request.rate, request.code, request.row, context.decimalSeparator);
    const portuse::Target target = request.port
                                       ? PortTarget(*request.port, "--port", context.environment)
                                       : DeviceTarget(request.device.value_or(""), "--device");
    // A stop that came first leaves the port alone: opening it raises DTR
    // and RTS, which resets many boards.
    if (const int signal = port::StopRequested(); signal != 0) {
        return ReportStop(context.err, signal, PortsAtStop::NotOpened);
    }

    outputtest::OutputTestPlan plan;
    plan.portA = target;
    plan.values = {value};
    port::PortHandle portA;
    port::PortHandle unused;
    SendTestReport report(context, request);
    const outputtest::OutputTestResult result =
        outputtest::RunOutputTest(plan, portA, unused, context.environment, report);
    report.Finish(result);
    // A stop signal ended the waits at once; the port is closed by now, its
    // lock and exclusive mode given back.
    if (const int signal = port::StopRequested(); signal != 0) {
        return ReportStop(context.err, signal,
                          result.opened ? PortsAtStop::Released : PortsAtStop::Unsaid);
    }
    return result.Passed() ? kExitOk : kExitFailed;
}

}  // namespace ravok::cli
