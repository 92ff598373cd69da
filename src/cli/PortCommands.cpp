// ports and send-test: the serial layer, driven from the command line.

#include <ostream>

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
    const port::Discovery discovery = port::DiscoverPorts(context.environment);
    if (discovery.ports.empty()) {
        context.err << "ravok-cli: no serial ports found in "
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

// send-test's report. In text, a line a step as it happens: the driver's
// answer with the reason of a refusal and what the driver really set, how
// many bytes went out, and what closing had to drop. In JSON, one document
// at the end holding the same. The reasons name the device as the user gave
// it, control characters made visible.
class SendTestReport : public outputtest::Reporter {
  public:
    SendTestReport(std::ostream& out, const SendTestRequest& request, char decimalSeparator)
        : out_(out), request_(request), decimalSeparator_(decimalSeparator) {}

    void OpenFailed(outputtest::PortRole, const port::PortHandle& handle,
                    const port::OpenFailureFacts& facts) override {
        // The reason names the device and how to get it: "/dev/ttyUSB0:
        // Permission denied: add your user to the group dialout, ...".
        const std::string reason = portuse::OpenFailureReason(handle, facts);
        device_ = handle.Device();
        openFailure_ = reason;
        Line("Failed to open " + (request_.port ? "COM" + *request_.port + ": " : "") +
             VisibleText(reason));
    }

    void Configured(const port::ConfigureOutcome& outcome,
                    const std::optional<portuse::DriverVerdict>& verdict) override {
        device_ = outcome.device;
        std::string line = portuse::ConfiguredMessage(outcome);
        if (!outcome.Accepted()) line += ": " + VisibleText(portuse::RefusalReason(outcome));
        Line(line);
        std::vector<std::string> said;
        if (verdict) said = portuse::VerdictLines(*verdict, decimalSeparator_);
        for (const std::string& verdictLine : said) Line(verdictLine);
        configurations_.push_back(ConfigurationJson(outcome, verdict, said));
    }

    void Wrote(const port::WriteOutcome& outcome, std::size_t written, std::size_t count) override {
        written_ = written;
        count_ = count;
        if (!outcome.Ok()) writeFailure_ = portuse::WriteFailureReason(outcome);
        Line("Wrote " + std::to_string(written) + " of " + std::to_string(count) + " bytes" +
             (outcome.Ok() ? "" : ": " + VisibleText(writeFailure_)));
    }

    // Bytes dropped at the close, or a failing close, mean the pattern may
    // not have gone out even though every write was taken.
    void Closed(const port::CloseOutcome& outcome) override {
        if (outcome.Ok()) return;
        closeFailure_ = portuse::CloseFailureReason(outcome);
        Line("Close failed: " + VisibleText(closeFailure_));
    }

    // The JSON document, once the test is over.
    void Finish(const outputtest::OutputTestResult& result) {
        if (request_.format != Format::Json) return;
        const auto orNull = [](const std::string& text) {
            return text.empty() ? Json(nullptr) : Json(text);
        };
        WriteJson(out_, Json{{"port", request_.port ? Json(*request_.port) : Json(nullptr)},
                             {"device", device_},
                             {"openFailure", orNull(openFailure_)},
                             {"configurations", configurations_},
                             {"written", written_},
                             {"count", count_},
                             {"writeFailure", orNull(writeFailure_)},
                             {"closeFailure", orNull(closeFailure_)},
                             {"passed", result.Passed()}});
    }

  private:
    void Line(const std::string& line) {
        if (request_.format == Format::Text) out_ << line << '\n';
    }

    static Json ConfigurationJson(const port::ConfigureOutcome& outcome,
                                  const std::optional<portuse::DriverVerdict>& verdict,
                                  const std::vector<std::string>& said) {
        Json json{{"requested", outcome.requested},
                  {"accepted", outcome.Accepted()},
                  {"message", portuse::ConfiguredMessage(outcome)},
                  {"refusal",
                   outcome.Accepted() ? Json(nullptr) : Json(portuse::RefusalReason(outcome))}};
        json["readBack"] = verdict ? Json(verdict->readBack) : Json(nullptr);
        const std::optional<Ratio> registers =
            verdict ? verdict->registerRate : RegisterRate(outcome.requested);
        json["registerRate"] = registers ? Json(ToDouble(*registers)) : Json(nullptr);
        json["errorPpm"] = verdict ? Json(verdict->errorPpm) : Json(nullptr);
        json["stopBitDrift"] = verdict ? Json(verdict->stopBitDrift) : Json(nullptr);
        // The rate the hardware really makes, where its driver's rules are
        // known; errorPpm and stopBitDrift above are measured from it then.
        const bool real = verdict && verdict->realRate;
        json["realRate"] = real ? Json(ToDouble(verdict->realRate->rate)) : Json(nullptr);
        json["realRateSource"] =
            real ? Json(portuse::RealRateSourceName(verdict->realRate->source)) : Json(nullptr);
        json["framingAsked"] = port::FramingName(outcome.framingAsked);
        json["framingSet"] = verdict ? Json(port::FramingName(verdict->framingSet)) : Json(nullptr);
        json["codeWordTakenAsRate"] = verdict && verdict->codeWordTakenAsRate;
        json["asAsked"] = verdict ? Json(verdict->AsAsked()) : Json(nullptr);
        json["verdict"] = said;
        return json;
    }

    std::ostream& out_;
    const SendTestRequest& request_;
    char decimalSeparator_;
    std::string device_;
    std::string openFailure_;
    Json configurations_ = Json::array();
    std::size_t written_ = 0;
    std::size_t count_ = 0;
    std::string writeFailure_;
    std::string closeFailure_;
};

}  // namespace

int RunSendTest(Context& context, const SendTestRequest& request) {
    // Everything the user typed is checked before anything is opened.
    if (request.format == Format::Csv) throw BadInput("send-test: --format takes text or json");
    const std::uint32_t value =
        ParseRateValue(request.rate, request.code, request.row, context.decimalSeparator);
    if (request.port && !port::ParsePortNumber(*request.port)) {
        throw BadInput("--port: " + QuotedForMessage(*request.port) +
                       " is not a port number (1 to 255)");
    }
    if (request.device) CheckPath(*request.device, "--device");
    // A stop that came first leaves the port alone: opening it raises DTR
    // and RTS, which resets many boards.
    if (const int signal = port::StopRequested(); signal != 0) {
        context.err << "ravok-cli: stopped by " << SignalName(signal)
                    << " before the port was opened\n";
        return ExitStatusForSignal(signal);
    }

    outputtest::OutputTestPlan plan;
    plan.portA = request.port ? portuse::Target::Port(*request.port, context.environment)
                              : portuse::Target::Device(*request.device);
    plan.values = {value};
    port::PortHandle portA;
    port::PortHandle unused;
    SendTestReport report(context.out, request, context.decimalSeparator);
    const outputtest::OutputTestResult result =
        outputtest::RunOutputTest(plan, portA, unused, context.environment, report);
    report.Finish(result);
    // A stop signal ended the waits at once; the port is closed by now, its
    // lock and exclusive mode given back.
    if (const int signal = port::StopRequested(); signal != 0) {
        context.err << "ravok-cli: stopped by " << SignalName(signal)
                    << (result.opened ? "; the port is closed and released" : "") << '\n';
        return ExitStatusForSignal(signal);
    }
    return result.Passed() ? kExitOk : kExitFailed;
}

}  // namespace ravok::cli
