#pragma once

// The three output formats. Text is for people (and, for the rate list and
// the settings list, byte for byte what the window shows); CSV and JSON are
// for scripts and always write "." as the decimal separator.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/NumberFormat.h"

namespace ravok::cli {

enum class Format { Text, Csv, Json };

// "text", "csv" or "json"; anything else is BadInput.
Format ParseFormat(std::string_view text);

using Json = nlohmann::ordered_json;

enum class Align { Left, Right };

struct TextColumn {
    std::string title;
    Align align = Align::Left;
};

// A table in aligned columns, two spaces apart, the titles first (no title
// line when every title is empty). Lines end without trailing spaces. Cells
// are counted in bytes: every text the tool prints is ASCII.
void WriteAligned(std::ostream& out, const std::vector<TextColumn>& columns,
                  const std::vector<std::vector<std::string>>& rows);

// One CSV record (RFC 4180): a field holding a comma, a double quote, a CR or
// an LF is quoted, its quotes doubled. Ends in "\n".
void WriteCsvRecord(std::ostream& out, const std::vector<std::string>& fields);

// Indented by two, then "\n". Bytes that are not UTF-8 (a device name can hold
// any) are replaced rather than ending the output.
void WriteJson(std::ostream& out, const Json& value);

// An exact quotient as a JSON number (the nearest double).
double ToDouble(Ratio value);

}  // namespace ravok::cli
