// ports and send-test: the serial layer, driven from the command line.

#include <ostream>

#include "Commands.h"
#include "Input.h"
#include "model/BaudCode.h"
#include "outputtest/OutputTest.h"
#include "outputtest/PortTexts.h"

namespace ravok::cli {

namespace {

Json OrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The value send-test hands to the driver, checked before any port is opened.
std::uint32_t TestValue(const SendTestRequest& request, char decimalSeparator) {
    if (request.rate) {
        return static_cast<std::uint32_t>(ParseUnsigned(*request.rate, "--rate", 1, 0xFFFFFFFFu));
    }
    if (request.code) return ParseCodeWord(*request.code, "--code");
    const ParsedRow row = ParseRowArgument(*request.row, "--row");
    try {
        // As a pick in the window: a row whose rate cannot be computed
        // (DLL 0) runs no test.
        return DescribeSelection(row, decimalSeparator).code;
    } catch (const std::exception& e) {
        throw BadInput(std::string("--row: ") + e.what());
    }
}

}  // namespace

int RunPorts(Context& context, Format format) {
    const port::Discovery discovery = port::DiscoverPorts(context.environment);
    if (discovery.ports.empty()) {
        context.err << "ravok-cli: no serial ports found in "
                    << port::InventoryLocation(context.environment) << "\n";
    }
    switch (format) {
        case Format::Text: {
            const auto known = [](const std::string& text) { return text.empty() ? "-" : text; };
            std::vector<std::vector<std::string>> rows;
            for (const port::PortInfo& p : discovery.ports) {
                rows.push_back({std::to_string(p.number), p.device, known(p.driver), known(p.usbId),
                                known(p.manufacturer), known(p.product)});
            }
            WriteAligned(
                context.out,
                {{"port", true}, {"device"}, {"driver"}, {"usb id"}, {"manufacturer"}, {"product"}},
                rows);
            break;
        }
        case Format::Csv:
            WriteCsvRecord(context.out,
                           {"port", "device", "driver", "usb_id", "manufacturer", "product"});
            for (const port::PortInfo& p : discovery.ports) {
                WriteCsvRecord(context.out, {std::to_string(p.number), p.device, p.driver, p.usbId,
                                             p.manufacturer, p.product});
            }
            break;
        case Format::Json: {
            Json ports = Json::array();
            for (const port::PortInfo& p : discovery.ports) {
                ports.push_back({{"port", p.number},
                                 {"device", p.device},
                                 {"driver", OrNull(p.driver)},
                                 {"usbId", OrNull(p.usbId)},
                                 {"manufacturer", OrNull(p.manufacturer)},
                                 {"product", OrNull(p.product)}});
            }
            const auto slot = [&](int i) {
                return discovery.count > i ? Json(discovery.numbers[static_cast<std::size_t>(i)])
                                           : Json(nullptr);
            };
            WriteJson(context.out,
                      Json{{"portA", slot(0)}, {"portB", slot(1)}, {"ports", std::move(ports)}});
            break;
        }
    }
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
    const std::uint32_t value = TestValue(request, context.decimalSeparator);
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
