#pragma once

// The subcommands of ravok-cli, each given a request filled by the parser
// and returning the exit status. Choices among a few words (formats,
// framings, patterns) come read; numbers, rates and ports come as typed, so
// that the command checks each with a message that names it. They throw an InputError (BadInput, or
// the model's ConversionError, RangeError or DivisionByZeroError) for input they cannot use; RunCli
// turns it into exit status 2.

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Input.h"
#include "Output.h"
#include "linecheck/Pattern.h"
#include "port/SerialPort.h"

namespace ravok::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // nothing found, or a port test or check failed
inline constexpr int kExitBadInput = 2;  // nothing was opened or written

// The report goes to `out`; failures to `err`; warnings and notes that
// change nothing about the result (a list cut short, nothing found where
// nothing is no failure) to `warn`. --quiet makes `out` and `warn` drop
// everything.
struct Context {
    std::ostream& out;
    std::ostream& err;
    std::ostream& warn;
    char decimalSeparator = '.';
    port::PortEnvironment environment;
    bool quiet = false;
};

int RunRates(Context& context, Format format);

// `rate`: absent for every row; a number ("842105") names the rate of the
// rate list with that value; a rate text ("  842105") filters as it stands.
int RunRows(Context& context, const std::optional<std::string>& rate, Format format);

struct CodeRequest {
    std::array<std::optional<std::string>, 4> registers;  // DLL, N, M, SCR; none with `row`
    std::optional<std::string> row;
    Format format = Format::Text;
};
int RunCode(Context& context, const CodeRequest& request);

struct FindRequest {
    std::string target;
    std::optional<std::string> clock;  // none: 48M, with the nearest rate from 14.7456M
    std::string maxErrorPpm = "10000";
    std::string limit = "20";
    bool settings = false;  // every combination on a line of its own, not one line per rate
    bool distinct = false;  // one line per rate: the default, still taken from older scripts
    Format format = Format::Text;
};
int RunFind(Context& context, const FindRequest& request);

int RunPorts(Context& context, Format format);

struct SendTestRequest {
    std::optional<std::string> port;
    std::optional<std::string> device;
    std::optional<std::string> rate;
    std::optional<std::string> code;
    std::optional<std::string> row;
    Format format = Format::Text;  // text or json
};
int RunSendTest(Context& context, const SendTestRequest& request);

// How line-check writes its result: text, one JSON document, or JSON lines
// (report lines and error lines as they come, then the summary, one object
// a line).
enum class LineCheckFormat { Text, Json, JsonLines };
LineCheckFormat ParseLineCheckFormat(std::string_view text);

// The line check: `from` and `to` are port numbers, `device` and `toDevice`
// paths; one port alone is a loopback plug. `pairs` instead, each "A:B",
// checks them all at once (a rack), with `junit` a file for the report.
struct LineCheckRequest {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> device;
    std::optional<std::string> toDevice;
    std::vector<std::string> pairs;
    std::optional<std::string> junit;
    std::optional<std::string> rate;
    std::optional<std::string> code;
    std::optional<std::string> row;
    std::optional<std::string> seconds;
    std::optional<std::string> chars;
    std::optional<std::string> rateTolerance;
    std::optional<std::string> reportEvery;
    port::Framing framing = port::k7E1;
    PatternChoice pattern;
    bool sendOnly = false;
    bool receiveOnly = false;
    bool stopOnError = false;
    LineCheckFormat format = LineCheckFormat::Text;
    port::FlowControl flow = port::FlowControl::None;
    bool internalLoopback = false;
    bool rs485 = false;
    bool rtsOnSend = false;
    bool rtsAfterSend = false;
    std::optional<std::string> delayBeforeSend;
    std::optional<std::string> delayAfterSend;
};
int RunLineCheck(Context& context, const LineCheckRequest& request);

}  // namespace ravok::cli
