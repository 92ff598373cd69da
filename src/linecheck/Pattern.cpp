#include "Pattern.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace ravok::linecheck {

namespace {

constexpr unsigned kPrbsOrder = 15;
constexpr std::uint32_t kPrbsPeriod = (1u << kPrbsOrder) - 1;  // 32,767 bits
constexpr std::uint32_t kPrbsKeyMask = kPrbsPeriod;

// One period of PRBS-15: b[n] = b[n-14] xor b[n-15], from all ones.
std::vector<std::uint8_t> PrbsBits() {
    std::vector<std::uint8_t> bits(kPrbsPeriod);
    std::uint32_t state = kPrbsPeriod;
    for (std::uint32_t n = 0; n < kPrbsPeriod; ++n) {
        const std::uint32_t bit = ((state >> 14) ^ (state >> 13)) & 1u;
        state = ((state << 1) | bit) & kPrbsPeriod;
        bits[n] = static_cast<std::uint8_t>(bit);
    }
    return bits;
}

}  // namespace

std::string PatternName(PatternKind kind) { return kind == PatternKind::Prbs15 ? "prbs" : "count"; }

std::optional<PatternKind> ParsePatternName(std::string_view text) {
    if (text == "prbs") return PatternKind::Prbs15;
    if (text == "count") return PatternKind::Count;
    return std::nullopt;
}

PatternSequence::PatternSequence(PatternKind kind, unsigned dataBits)
    : kind_(kind), dataBits_(std::clamp(dataBits, 5u, 8u)) {
    const unsigned w = dataBits_;
    lockLength_ = (32 + w - 1) / w;
    std::vector<std::uint8_t> one;
    if (kind_ == PatternKind::Count) {
        period_ = std::size_t{1} << w;
        keyLength_ = 1;
        one.resize(period_);
        std::iota(one.begin(), one.end(), std::uint8_t{0});
        place_.resize(period_);
        std::iota(place_.begin(), place_.end(), 0);
    } else {
        // Character j holds bits w*j .. w*j + w - 1 of the sequence, so the
        // characters repeat after 2^15 - 1 bits divided by what w shares
        // with it.
        period_ = kPrbsPeriod / std::gcd(w, kPrbsPeriod);
        keyLength_ = (kPrbsOrder + w - 1) / w;
        const std::vector<std::uint8_t> bits = PrbsBits();
        one.resize(period_);
        place_.assign(kPrbsPeriod + 1, -1);
        for (std::size_t j = 0; j < period_; ++j) {
            const std::size_t first = (j * w) % kPrbsPeriod;
            std::uint8_t c = 0;
            for (unsigned k = 0; k < w; ++k) {
                c = static_cast<std::uint8_t>(c | bits[(first + k) % kPrbsPeriod] << k);
            }
            one[j] = c;
            // The 15 bits from this character on are unique in the period.
            std::uint32_t key = 0;
            for (unsigned k = 0; k < kPrbsOrder; ++k) {
                key |= std::uint32_t{bits[(first + k) % kPrbsPeriod]} << k;
            }
            place_[key] = static_cast<std::int32_t>(j);
        }
    }
    chars_.reserve(2 * period_);
    chars_.insert(chars_.end(), one.begin(), one.end());
    chars_.insert(chars_.end(), one.begin(), one.end());
}

void PatternSequence::Fill(std::uint64_t position, std::uint8_t* out, std::size_t count) const {
    while (count > 0) {
        const std::size_t run = std::min(count, period_);
        std::memcpy(out, From(position), run);
        out += run;
        position += run;
        count -= run;
    }
}

std::uint32_t PatternSequence::KeyOf(const std::uint8_t* chars) const {
    if (kind_ == PatternKind::Count) return chars[0] & Mask();
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < keyLength_; ++i) {
        key |= std::uint32_t{static_cast<std::uint8_t>(chars[i] & Mask())} << (i * dataBits_);
    }
    return key & kPrbsKeyMask;
}

std::optional<std::size_t> PatternSequence::Locate(const std::uint8_t* chars,
                                                   std::size_t count) const {
    if (count < keyLength_) return std::nullopt;
    const std::int32_t place = place_[KeyOf(chars)];
    if (place < 0) return std::nullopt;
    const auto start = static_cast<std::size_t>(place);
    for (std::size_t i = 0; i < count; ++i) {
        if ((chars[i] & Mask()) != At(start + i)) return std::nullopt;
    }
    return start;
}

}  // namespace ravok::linecheck
