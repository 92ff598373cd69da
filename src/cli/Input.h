#pragma once

// Reading the values a user types on the command line. Every failure is a
// BadInput whose message names the option and the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "linecheck/Pattern.h"
#include "model/BaudCode.h"
#include "model/NumberFormat.h"
#include "port/SerialPort.h"
#include "portuse/Target.h"
#include "util/Errors.h"

namespace ravok::cli {

// Input the command cannot work with: ends the command with exit status 2
// before anything is opened or written, as the model's input errors do.
class BadInput : public InputError {
  public:
    using InputError::InputError;
};

// The decimal separator of the C library's current numeric locale when it is
// one ASCII character; "." otherwise.
char LocaleDecimalSeparator();

// An integer in the system's usual syntax (decimal, or hexadecimal after "$"
// or "0x"), from `low` to `high`.
std::uint64_t ParseUnsigned(std::string_view text, std::string_view name, std::uint64_t low,
                            std::uint64_t high);

// A rate or frequency as the model reads it (ravok::ParseQuantity), with "."
// as the only decimal point and, when `allowSuffix`, "k" or "M" allowed:
// "921600", "115.2k", "1.5M", "14.7456M". Exact, so 14.7456M is 14745600.
Ratio ParseQuantity(std::string_view text, std::string_view name, bool allowSuffix);

// A 32-bit code word in hexadecimal, with or without "0x" or "$": "0x71000304",
// "71000304".
std::uint32_t ParseCodeWord(std::string_view text, std::string_view name);

// A path no longer than the system takes; a longer one names nothing and is
// BadInput naming `name`.
void CheckPath(std::string_view path, std::string_view name);

// A port named by its number (--port, --from, --to), resolved to the device
// it names in `environment`, or a port behind a server (RemoteTarget); a
// text that is neither is BadInput naming `name`.
portuse::Target PortTarget(std::string_view text, std::string_view name,
                           const port::PortEnvironment& environment);

// A port named by its device path (--device, --to-device), checked as
// CheckPath checks it, or a port behind a server (RemoteTarget).
portuse::Target DeviceTarget(std::string_view path, std::string_view name);

// A port behind an RFC 2217 server, "rfc2217://HOST:PORT"; a text that
// starts so but is no such address is BadInput naming `name` and saying why.
portuse::Target RemoteTarget(std::string_view text, std::string_view name);

// A row of the settings list read back with ParseRateRow; a row that gives no
// result or fails to parse is BadInput naming `name`.
ParsedRow ParseRowArgument(std::string_view row, std::string_view name);

// --framing: data bits 5 to 8, parity N, O, E, M or S (either case), stop
// bits 1 or 2: "8N1", "7E1", "5N2".
port::Framing ParseFraming(std::string_view text);

// --pattern: "prbs", "count", or "file:PATH" (the file is read later, when
// the command runs).
struct PatternChoice {
    linecheck::PatternKind kind = linecheck::PatternKind::Prbs15;
    std::string file;  // PatternKind::File
};
PatternChoice ParsePattern(std::string_view text);

// The value a port command hands to the driver: --rate (a plain rate, 1 to
// 2^32 - 1), --code (a code word) or --row (the code word of a row, which
// must give a rate, as a pick in the window must); exactly one is given.
std::uint32_t ParseRateValue(const std::optional<std::string>& rate,
                             const std::optional<std::string>& code,
                             const std::optional<std::string>& row, char decimalSeparator);

// --flow: "none", "rtscts" or "xonxoff".
port::FlowControl ParseFlow(std::string_view text);

}  // namespace ravok::cli
