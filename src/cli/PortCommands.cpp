// ports and send-test: the serial layer, driven from the command line.

#include <ostream>

#include "Commands.h"
#include "Input.h"
#include "Table.h"
#include "model/BaudCode.h"

namespace ravok::cli {

namespace {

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
        context.err << "ravok-cli: no serial ports found in " << context.environment.sysfsRoot
                    << "/class/tty\n";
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

int RunSendTest(Context& context, const SendTestRequest& request) {
    // Everything the user typed is checked before anything is opened.
    const std::uint32_t value = TestValue(request, context.decimalSeparator);
    if (request.port && !port::ParsePortNumber(*request.port)) {
        throw BadInput("--port: '" + *request.port + "' is not a port number (1 to 255)");
    }

    port::PortHandle handle = request.port ? port::OpenPort(*request.port, context.environment)
                                           : port::OpenDevice(*request.device);
    if (!handle.IsValid()) {
        // The reason names the device: "/dev/ttyUSB0: Device or resource busy".
        context.out << "Failed to open " << (request.port ? "COM" + *request.port + ": " : "")
                    << handle.Reason() << '\n';
        return kExitFailed;
    }

    const port::ConfigureOutcome configured = port::ConfigurePort(handle, value);
    context.out << configured.message;
    if (!configured.accepted && !configured.reason.empty())
        context.out << ": " << configured.reason;
    context.out << '\n';

    // As in the window, a refused value does not stop the test: the pattern
    // still goes out at whatever rate the port has.
    std::size_t written = 0;
    const port::WriteOutcome write =
        port::WriteAll(handle, port::kTestPattern.data(), port::kTestPattern.size(), written);
    context.out << "Wrote " << written << " of " << port::kTestPattern.size() << " bytes";
    if (!write.ok && !write.reason.empty()) context.out << ": " << write.reason;
    context.out << '\n';
    // Bytes dropped at the close, or a failing close, mean the pattern may
    // not have gone out even though every write was taken.
    const port::CloseOutcome closed = port::ClosePort(handle);
    if (!closed.ok) context.out << "Close failed: " << closed.reason << '\n';

    const bool allWritten = write.ok && written == port::kTestPattern.size();
    return configured.accepted && allWritten && closed.ok ? kExitOk : kExitFailed;
}

}  // namespace ravok::cli
