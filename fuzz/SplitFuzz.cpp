// SplitDelimited: the first byte is the delimiter, the rest the text.
// Properties: a text without quotes splits exactly as cutting at every
// delimiter does and joins back to itself; and any list of fields, written
// back quoted and joined, splits into the same fields.

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "util/Errors.h"
#include "util/TextHelpers.h"

namespace {

std::string Quote(const std::string& field) {
    std::string out = "\"";
    for (char c : field) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::vector<std::string> CutAtEveryDelimiter(std::string_view text, char delimiter) {
    std::vector<std::string> fields;
    if (text.empty()) return fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t stop = text.find(delimiter, start);
        if (stop == std::string_view::npos) {
            fields.emplace_back(text.substr(start));
            return fields;
        }
        fields.emplace_back(text.substr(start, stop - start));
        start = stop + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char delimiter = static_cast<char>(data[0]);
    const std::string_view text = ravok::fuzz::AsText(data + 1, size - 1);

    std::vector<std::string> fields;
    try {
        ravok::SplitDelimited(text, fields, delimiter);
    } catch (const ravok::RangeError&) {
        FUZZ_CHECK(text.find('"') != std::string_view::npos,
                   "only an unterminated quoted field is refused");
        return 0;
    }

    if (text.find('"') == std::string_view::npos) {
        FUZZ_CHECK(fields == CutAtEveryDelimiter(text, delimiter),
                   "a text without quotes is cut at every delimiter");
    }
    if (delimiter == '"' || fields.empty()) return 0;

    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) joined += delimiter;
        joined += Quote(fields[i]);
    }
    std::vector<std::string> again;
    ravok::SplitDelimited(joined, again, delimiter);
    FUZZ_CHECK(again == fields, "quoted and joined fields split back into the same fields");
    return 0;
}
