#pragma once

// One description per table serves all three formats. Each column says where
// it appears (its title in text, its name in CSV, its key in JSON) and what a
// row holds in it; the rules of each format, kept here once, turn that into
// the cell: text follows the user's decimal separator and reads as people
// write ("48M", "-" for unknown, "+" before a positive error), CSV and JSON
// are for scripts ("." and plain numbers).

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Output.h"
#include "model/NumberFormat.h"

namespace ravok::cli {

// What one row holds in one column.
class Cell {
  public:
    // Shown as it stands in every format.
    static Cell Text(std::string text);
    // Empty when unknown: "-" in text, an empty field in CSV, null in JSON.
    static Cell TextOrUnknown(std::string text);
    // A text this program does not control (what a device says of itself),
    // unknown when empty as above. Text and CSV show its control characters
    // as '?', so that a terminal never acts on them; JSON escapes them.
    static Cell Foreign(std::string text);
    // A whole number; `name`, when given, stands for it in text ("48M").
    static Cell Integer(std::int64_t value, std::string name = "");
    // An exact value with `decimals` decimals in text and CSV.
    static Cell Exact(Ratio value, int decimals);
    // A measured deviation with `decimals` decimals; text puts "+" before a
    // positive one.
    static Cell Signed(double value, int decimals);
    // Yes or no: "yes"/"no" in text, "true"/"false" in CSV, a JSON boolean.
    static Cell Boolean(bool value);

    std::string ForText(char decimalSeparator) const;
    std::string ForCsv() const;
    Json ForJson() const;

  private:
    enum class Kind { Text, TextOrUnknown, Foreign, Integer, Exact, Signed, Boolean };
    explicit Cell(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;  // Text and TextOrUnknown; an Integer's name
    std::int64_t integer_ = 0;
    Ratio exact_;
    double real_ = 0;
    int decimals_ = 0;
    bool boolean_ = false;
};

// A column of a table of `Row`s. A format that leaves the column out has no
// name for it (std::nullopt). A text title may be empty: a table whose text
// titles are all empty has no title line.
template <typename Row>
struct Column {
    std::optional<std::string_view> title;
    Align align = Align::Left;
    std::optional<std::string_view> csvName;
    std::optional<std::string_view> jsonKey;
    Cell (*cell)(const Row&) = nullptr;
};

// Writes `rows` in `format`: text in aligned columns under their titles, CSV
// as a header record and a record a row, JSON as an array of an object a row
// that `wrap` places in the command's own top-level object.
template <typename Row>
void WriteTable(std::ostream& out, Format format, char decimalSeparator,
                const std::vector<Column<Row>>& columns, const std::vector<Row>& rows,
                const std::function<Json(Json records)>& wrap) {
    switch (format) {
        case Format::Text: {
            std::vector<TextColumn> titles;
            for (const Column<Row>& column : columns) {
                if (column.title) titles.push_back({std::string(*column.title), column.align});
            }
            std::vector<std::vector<std::string>> lines;
            lines.reserve(rows.size());
            for (const Row& row : rows) {
                std::vector<std::string>& line = lines.emplace_back();
                for (const Column<Row>& column : columns) {
                    if (column.title) line.push_back(column.cell(row).ForText(decimalSeparator));
                }
            }
            WriteAligned(out, titles, lines);
            break;
        }
        case Format::Csv: {
            std::vector<std::string> names;
            for (const Column<Row>& column : columns) {
                if (column.csvName) names.emplace_back(*column.csvName);
            }
            WriteCsvRecord(out, names);
            for (const Row& row : rows) {
                std::vector<std::string> fields;
                for (const Column<Row>& column : columns) {
                    if (column.csvName) fields.push_back(column.cell(row).ForCsv());
                }
                WriteCsvRecord(out, fields);
            }
            break;
        }
        case Format::Json: {
            Json records = Json::array();
            for (const Row& row : rows) {
                Json record = Json::object();
                for (const Column<Row>& column : columns) {
                    if (column.jsonKey)
                        record[std::string(*column.jsonKey)] = column.cell(row).ForJson();
                }
                records.push_back(std::move(record));
            }
            WriteJson(out, wrap(std::move(records)));
            break;
        }
    }
}

}  // namespace ravok::cli
