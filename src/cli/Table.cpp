#include "Table.h"

#include <utility>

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

std::string Cell::ForText(char decimalSeparator) const {
    switch (kind_) {
        case Kind::Text:
            return text_;
        case Kind::TextOrUnknown:
            return text_.empty() ? "-" : text_;
        case Kind::Integer:
            return text_.empty() ? Decimal(integer_) : text_;
        case Kind::Exact:
            return Fixed(exact_, decimals_, decimalSeparator);
        case Kind::Signed:
            return FormatReal(real_, decimals_, decimalSeparator, true);
    }
    return {};
}

std::string Cell::ForCsv() const {
    switch (kind_) {
        case Kind::Text:
        case Kind::TextOrUnknown:
            return text_;
        case Kind::Integer:
            return Decimal(integer_);
        case Kind::Exact:
            return Fixed(exact_, decimals_, '.');
        case Kind::Signed:
            return FormatReal(real_, decimals_, '.');
    }
    return {};
}

Json Cell::ForJson() const {
    switch (kind_) {
        case Kind::Text:
            return text_;
        case Kind::TextOrUnknown:
            return text_.empty() ? Json(nullptr) : Json(text_);
        case Kind::Integer:
            return integer_;
        case Kind::Exact:
            return ToDouble(exact_);
        case Kind::Signed:
            return real_;
    }
    return nullptr;
}

}  // namespace ravok::cli
