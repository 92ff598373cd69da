/*
 * Turns one table value into its text, CSV or JSON form. Each factory sets the kind and just the
 * fields that kind uses, and the three For functions switch on the kind to read them back.
 * WriteTable asks a column for a cell per row and calls the one function its format needs. A new
 * kind needs a case in all three.
 */
#include "Table.h"

#include <utility>

#include "util/TextHelpers.h"

namespace ravok::cli {

Cell Cell::Text(std::string text) {
    Cell cell(Kind::Text);
    cell.text_ = std::move(text);
    return cell;
}

Cell Cell::TextOrUnknown(std::string text) {
    Cell cell(Kind::TextOrUnknown);
    cell.text_ = std::move(text);
    return cell;
}

Cell Cell::Foreign(std::string text) {
    Cell cell(Kind::Foreign);
    cell.text_ = std::move(text);
    return cell;
}

// With value 48000000 and name "48M", text shows "48M" while CSV and JSON give 48000000. Without a
// name, text shows the digits.
Cell Cell::Integer(std::int64_t value, std::string name) {
    Cell cell(Kind::Integer);
    cell.integer_ = value;
    cell.text_ = std::move(name);
    return cell;
}

Cell Cell::Exact(Ratio value, int decimals) {
    Cell cell(Kind::Exact);
    cell.exact_ = value;
    cell.decimals_ = decimals;
    return cell;
}

Cell Cell::Signed(double value, int decimals) {
    Cell cell(Kind::Signed);
    cell.real_ = value;
    cell.decimals_ = decimals;
    return cell;
}

Cell Cell::Boolean(bool value) {
    Cell cell(Kind::Boolean);
    cell.boolean_ = value;
    return cell;
}

std::string Cell::ForText(char decimalSeparator) const {
    switch (kind_) {
        case Kind::Text:
            return text_;
        case Kind::TextOrUnknown:
            return text_.empty() ? "-" : text_;
        case Kind::Foreign:
            return text_.empty() ? "-" : VisibleText(text_);
        case Kind::Integer:
            return text_.empty() ? Decimal(integer_) : text_;
        case Kind::Exact:
            return Fixed(exact_, decimals_, decimalSeparator);
        case Kind::Signed:
            // The last argument asks for the plus sign, which ForCsv leaves out.
            return FormatReal(real_, decimals_, decimalSeparator, true);
        case Kind::Boolean:
            return boolean_ ? "yes" : "no";
    }
    return {};
}

std::string Cell::ForCsv() const {
    switch (kind_) {
        case Kind::Text:
        case Kind::TextOrUnknown:
            // An unknown text stays an empty field here, without the "-" of ForText.
            return text_;
        case Kind::Foreign:
            return VisibleText(text_);
        case Kind::Integer:
            return Decimal(integer_);
        case Kind::Exact:
            // The point is fixed, whatever separator the user has, so scripts read the same number
            // everywhere.
            return Fixed(exact_, decimals_, '.');
        case Kind::Signed:
            return FormatReal(real_, decimals_, '.');
        case Kind::Boolean:
            return boolean_ ? "true" : "false";
    }
    return {};
}

Json Cell::ForJson() const {
    switch (kind_) {
        case Kind::Text:
            return text_;
        case Kind::TextOrUnknown:
        case Kind::Foreign:
            // Both branches are made Json so that the conditional has one type able to hold null
            // as well as text. Foreign text goes in unchanged, without VisibleText.
            return text_.empty() ? Json(nullptr) : Json(text_);
        case Kind::Integer:
            return integer_;
        case Kind::Exact:
            // decimals_ is not applied in JSON, here or for Signed, so the number may carry more
            // digits than the text table shows.
            return ToDouble(exact_);
        case Kind::Signed:
            return real_;
        case Kind::Boolean:
            return boolean_;
    }
    return nullptr;
}

}  // namespace ravok::cli
