/*
 * Cuts, scans, compares and quotes text byte by byte, with its own ASCII letter and digit tests,
 * so the locale plays no part. ScanInteger throws nothing and reports what it found in flags;
 * StrToInt and CountsAsPortNumber run it first, then set their own range and choose their own
 * error. Where a function throws, the message carries the text through QuotedForMessage, which
 * cuts it and hands the cut to VisibleText. Nothing is kept between calls.
 */
#include "TextHelpers.h"

#include <algorithm>

#include "Errors.h"

namespace ravok {

namespace {

constexpr char kQuote = '"';

unsigned char FoldCase(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The -1 for anything else is what ends the digit loop in ScanInteger.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string QuotedForMessage(std::string_view text) {
    constexpr std::size_t kMaxShown = 60;
    // The cut comes before the replacing, so the limit counts bytes of the input and VisibleText
    // walks 60 bytes at most, however long the text is.
    std::string out = "'" + VisibleText(text.substr(0, kMaxShown));
    if (text.size() > kMaxShown) out += "...";
    out += "'";
    return out;
}

std::string VisibleText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';  // a C1 control, e.g. U+009B, which some terminals take as CSI
            // Steps over the second byte, so the two-byte character becomes one '?'.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void SplitDelimited(std::string_view text, std::vector<std::string>& fields, char delimiter) {
    fields.clear();
    if (text.empty()) return;

    const std::size_t end = text.size();
    std::size_t pos = 0;
    for (;;) {
        std::string field;
        bool endedAtDelimiter = false;
        if (pos < end && text[pos] == kQuote) {
            ++pos;
            bool closed = false;
            while (!closed) {
                if (pos == end) {
                    throw RangeError("Unterminated quoted field in " + QuotedForMessage(text));
                }
                if (text[pos] != kQuote) {
                    field += text[pos++];
                    continue;
                }
                // A quote that ends the text closes the field and is not part of a run.
                if (pos == end - 1) {
                    pos = end;
                    closed = true;
                    break;
                }
                std::size_t run = 0;
                while (pos + run < end - 1 && text[pos + run] == kQuote) ++run;
                // Each pair in the run stands for one quote and an odd one left over closes the
                // field. In "a""",b the run after a is 3: one quote is kept, the field a" closes,
                // and the comma is skipped.
                field.append(run / 2, kQuote);
                pos += run;
                if (run % 2 == 1) {
                    // The odd quote closes the field; whatever follows is its delimiter.
                    ++pos;
                    endedAtDelimiter = true;
                    closed = true;
                }
            }
        } else {
            // min turns "not found" into the end of the text. After a trailing delimiter pos
            // equals end, so this yields the final empty field and the loop returns.
            const std::size_t stop = std::min(text.find(delimiter, pos), end);
            field.assign(text.substr(pos, stop - pos));
            pos = stop;
            if (pos < end) {
                ++pos;
                endedAtDelimiter = true;
            }
        }
        fields.push_back(std::move(field));
        if (!endedAtDelimiter) return;
    }
}

std::string ToBinaryDigits(std::uint32_t value, unsigned minDigits) {
    std::string digits;
    unsigned count = 0;
    // Digits come out lowest first and are reversed below: 5 with a minimum of 4 collects 1, 0, 1,
    // 0 and returns 0101.
    while (value != 0 || count < minDigits) {
        digits.push_back(static_cast<char>('0' + (value & 1u)));
        value >>= 1;
        ++count;
    }
    if (digits.empty()) return "0";
    std::reverse(digits.begin(), digits.end());
    return digits;
}

int CompareText(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char ca = FoldCase(static_cast<unsigned char>(a[i]));
        const unsigned char cb = FoldCase(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

IntegerScan ScanInteger(std::string_view text) {
    IntegerScan scan;
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        scan.negative = text[pos] == '-';
        ++pos;
    }
    unsigned base = 10;
    if (pos < text.size() && text[pos] == '$') {
        base = 16;
        ++pos;
    } else if (pos + 1 < text.size() && text[pos] == '0' &&
               (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    constexpr std::uint64_t kLimit = ~std::uint64_t{0};
    for (; pos < text.size(); ++pos) {
        const int digit = base == 16
                              ? HexDigitValue(text[pos])
                              : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1);
        if (digit < 0) break;
        scan.hasDigits = true;
        // Asks whether magnitude * base + digit would pass the limit without computing it, since
        // the product could wrap. After an overflow the magnitude stays at the limit, and the loop
        // still consumes digits so that complete keeps its meaning.
        if (scan.magnitude > (kLimit - static_cast<unsigned>(digit)) / base) {
            scan.overflow = true;
            scan.magnitude = kLimit;
        } else if (!scan.overflow) {
            scan.magnitude = scan.magnitude * base + static_cast<unsigned>(digit);
        }
    }
    scan.complete = scan.hasDigits && pos == text.size();
    return scan;
}

std::int32_t StrToInt(std::string_view text) {
    const IntegerScan scan = ScanInteger(text);
    constexpr std::uint64_t kMaxPositive = 0x7FFFFFFF;
    // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
    const std::uint64_t limit = scan.negative ? kMaxPositive + 1 : kMaxPositive;
    if (!scan.complete || scan.overflow || scan.magnitude > limit) {
        throw ConversionError(QuotedForMessage(text) + " is not a valid integer value");
    }
    // Negating in 64 bits keeps 2147483648 from overflowing before it is narrowed.
    const auto magnitude = static_cast<std::int64_t>(scan.magnitude);
    return static_cast<std::int32_t>(scan.negative ? -magnitude : magnitude);
}

bool CountsAsPortNumber(std::string_view text) {
    const IntegerScan scan = ScanInteger(text);
    if (scan.hasDigits) {
        // "-0" is not below zero and passes. A text without digits skips the range check and
        // simply does not count as a number.
        const bool belowZero = scan.negative && scan.magnitude != 0;
        if (belowZero || scan.overflow || scan.magnitude > 0xFFFFFFFFu) {
            throw RangeError("Range check error: " + QuotedForMessage(text) +
                             " is not a number from 0 to 4294967295");
        }
    }
    return scan.complete;
}

}  // namespace ravok
