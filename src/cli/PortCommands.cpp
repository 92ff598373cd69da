// ports and send-test: the serial layer, driven from the command line.

#include <ostream>

#include "Commands.h"
#include "Input.h"
#include "Table.h"
#include "model/BaudCode.h"
#include "outputtest/OutputTest.h"
#include "outputtest/PortTexts.h"

namespace ravok::cli {

namespace {

// What the system tells of each port; what it does not is unknown.
const std::vector<Column<port::PortInfo>> kPortColumns = {
    {"port", Align::Right, "port", "port",
     [](const port::PortInfo& p) { return Cell::Integer(p.number); }},
    {"device", Align::Left, "device", "device",
     [](const port::PortInfo& p) { return Cell::Text(p.device); }},
    {"driver", Align::Left, "driver", "driver",
     [](const port::PortInfo& p) { return Cell::TextOrUnknown(p.driver); }},
    {"usb id", Align::Left, "usb_id", "usbId",
     [](const port::PortInfo& p) { return Cell::TextOrUnknown(p.usbId); }},
    {"manufacturer", Align::Left, "manufacturer", "manufacturer",
     [](const port::PortInfo& p) { return Cell::TextOrUnknown(p.manufacturer); }},
    {"product", Align::Left, "product", "product",
     [](const port::PortInfo& p) { return Cell::TextOrUnknown(p.product); }},
};

}  // namespace

int RunPorts(Context& context, Format format) {
    const port::Discovery discovery = port::DiscoverPorts(context.environment);
    if (discovery.ports.empty()) {
        context.err << "ravok-cli: no serial ports found in "
                    << port::InventoryLocation(context.environment) << "\n";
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

// send-test's lines: the driver's answer with the reason of a refusal, how
// many bytes went out, and what closing had to drop.
class SendTestReport : public outputtest::Reporter {
  public:
    SendTestReport(std::ostream& out, const SendTestRequest& request)
        : out_(out), request_(request) {}

    void OpenFailed(outputtest::PortRole, const port::PortHandle& handle) override {
        // The reason names the device: "/dev/ttyUSB0: Device or resource busy".
        out_ << "Failed to open " << (request_.port ? "COM" + *request_.port + ": " : "")
             << outputtest::OpenFailureReason(handle) << '\n';
    }

    void Configured(const port::ConfigureOutcome& outcome) override {
        out_ << outputtest::ConfiguredMessage(outcome);
        if (!outcome.Accepted()) out_ << ": " << outputtest::RefusalReason(outcome);
        out_ << '\n';
    }

    void Wrote(const port::WriteOutcome& outcome, std::size_t written, std::size_t count) override {
        out_ << "Wrote " << written << " of " << count << " bytes";
        if (!outcome.Ok()) out_ << ": " << outputtest::WriteFailureReason(outcome);
        out_ << '\n';
    }

    // Bytes dropped at the close, or a failing close, mean the pattern may
    // not have gone out even though every write was taken.
    void Closed(const port::CloseOutcome& outcome) override {
        if (!outcome.Ok()) {
            out_ << "Close failed: " << outputtest::CloseFailureReason(outcome) << '\n';
        }
    }

  private:
    std::ostream& out_;
    const SendTestRequest& request_;
};

}  // namespace

int RunSendTest(Context& context, const SendTestRequest& request) {
    // Everything the user typed is checked before anything is opened.
    const std::uint32_t value =
        ParseRateValue(request.rate, request.code, request.row, context.decimalSeparator);
    if (request.port && !port::ParsePortNumber(*request.port)) {
        throw BadInput("--port: '" + *request.port + "' is not a port number (1 to 255)");
    }

    outputtest::OutputTestPlan plan;
    plan.portA = request.port ? outputtest::PortTarget{*request.port, false}
                              : outputtest::PortTarget{*request.device, true};
    plan.values = {value};
    port::PortHandle portA;
    port::PortHandle unused;
    SendTestReport report(context.out, request);
    const outputtest::OutputTestResult result =
        outputtest::RunOutputTest(plan, portA, unused, context.environment, report);
    return result.Passed() ? kExitOk : kExitFailed;
}

}  // namespace ravok::cli
