/*
 * Turns finished values into the text that commands print: aligned columns, CSV records or
 * indented JSON. WriteAligned goes over the rows twice, first to measure and then to print, so it
 * needs the whole table in memory. WriteCsvRecord writes one record per call and keeps no state
 * between calls. The writers only append to the stream they are given and leave flushing to the
 * caller.
 */
#include "Output.h"

#include <algorithm>
#include <ostream>

#include "Input.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

Format ParseFormat(std::string_view text) {
    if (text == "text") return Format::Text;
    if (text == "csv") return Format::Csv;
    if (text == "json") return Format::Json;
    throw BadInput("--format: " + QuotedForMessage(text) + " is not text, csv or json");
}

void WriteAligned(std::ostream& out, const std::vector<TextColumn>& columns,
                  const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) widths[c] = columns[c].title.size();
    for (const auto& row : rows) {
        // Cells beyond the last column are neither measured nor printed.
        for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    const auto writeLine = [&](const auto& cellAt) {
        std::string line;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string_view cell = cellAt(c);
            // The subtraction is unsigned and cannot wrap, because widths[c] is at least as long
            // as each title and cell of that column.
            const std::string padding(widths[c] - cell.size(), ' ');
            if (c > 0) line += "  ";
            if (columns[c].align == Align::Right) line += padding;
            line += cell;
            if (columns[c].align == Align::Left) line += padding;
        }
        // On a line of nothing but spaces the search gives npos, and npos + 1 wraps to 0, so the
        // whole line is erased and an empty one is written.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    const bool titled = std::any_of(columns.begin(), columns.end(),
                                    [](const TextColumn& column) { return !column.title.empty(); });
    if (titled) {
        writeLine([&](std::size_t c) -> std::string_view { return columns[c].title; });
    }
    for (const auto& row : rows) {
        writeLine([&](std::size_t c) -> std::string_view {
            // A row shorter than the columns is filled up with empty cells.
            return c < row.size() ? std::string_view(row[c]) : std::string_view();
        });
    }
}

void WriteCsvRecord(std::ostream& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out << ',';
        const std::string& field = fields[i];
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            out << field;
            continue;
        }
        out << '"';
        for (const char c : field) {
            // A quote inside the field is written twice: a"b comes out as "a""b".
            if (c == '"') out << '"';
            out << c;
        }
        out << '"';
    }
    out << '\n';
}

void WriteJson(std::ostream& out, const Json& value) {
    out << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

double ToDouble(Ratio value) {
    // Both parts are converted before dividing, so 3/2 gives 1.5 and not 1. The denominator must
    // not be 0.
    return static_cast<double>(value.num) / static_cast<double>(value.den);
}

}  // namespace ravok::cli
