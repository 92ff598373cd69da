#include "Pattern.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <system_error>

namespace ravok::linecheck {

namespace {

constexpr unsigned kPrbsOrder = 15;
constexpr std::uint32_t kPrbsPeriod = (1u << kPrbsOrder) - 1;  // 32,767 bits
constexpr std::uint32_t kPrbsKeyMask = kPrbsPeriod;

// The register holds the last 15 bits, b[n-1] in its bit 0 and b[n-15] in
// its bit 14; `taps` picks the bits whose sum (xor) is b[n]. x^15 + x^14 + 1:
// b[n] = b[n-14] xor b[n-15], bits 13 and 14.
constexpr std::uint32_t kPrbs15Taps = (1u << 14) | (1u << 13);

std::uint32_t NextState(std::uint32_t state, std::uint32_t taps) {
    const auto bit = static_cast<std::uint32_t>(std::popcount(state & taps) & 1);
    return ((state << 1) | bit) & kPrbsPeriod;
}

// The taps give a sequence of the longest period, 2^15 - 1: the register
// comes back to where it began only after that many steps.
bool Maximal(std::uint32_t taps) {
    std::uint32_t state = kPrbsPeriod;
    for (std::uint32_t n = 1; n <= kPrbsPeriod; ++n) {
        state = NextState(state, taps);
        if (state == kPrbsPeriod) return n == kPrbsPeriod;
    }
    return false;
}

// Sequence k's taps: x^15 + x^14 + 1 for 0, then the maximal ones in the
// order of their taps, b[n-15] always among them (else the register would
// be shorter). Found once, as far as asked.
std::uint32_t TapsOf(unsigned sequence) {
    static std::mutex mutex;
    static std::vector<std::uint32_t> found{kPrbs15Taps};
    static std::uint32_t next = 1u << 14;
    std::lock_guard<std::mutex> lock(mutex);
    while (found.size() <= sequence && next < (1u << 15)) {
        const std::uint32_t taps = next++;
        if (taps != kPrbs15Taps && Maximal(taps)) found.push_back(taps);
    }
    return found.at(sequence);
}

// One period of the sequence, from all ones.
std::vector<std::uint8_t> PrbsBits(std::uint32_t taps) {
    std::vector<std::uint8_t> bits(kPrbsPeriod);
    std::uint32_t state = kPrbsPeriod;
    for (std::uint32_t n = 0; n < kPrbsPeriod; ++n) {
        state = NextState(state, taps);
        bits[n] = static_cast<std::uint8_t>(state & 1u);
    }
    return bits;
}

}  // namespace

std::string PatternName(PatternKind kind) {
    switch (kind) {
        case PatternKind::Prbs15:
            return "prbs";
        case PatternKind::Count:
            return "count";
        case PatternKind::File:
            return "file";
    }
    return "?";
}

PatternFile ReadPatternFile(const std::string& path) {
    namespace fs = std::filesystem;
    PatternFile file;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        file.error = "no such file";
        return file;
    }
    if (error) {
        file.error = error.message();
        return file;
    }
    if (status.type() == fs::file_type::directory) {
        file.error = "is a directory";
        return file;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.error = "cannot be read";
        return file;
    }
    // Read one byte past the limit: a device or a pipe has no size to ask.
    file.bytes.resize(kMaxPatternFileBytes + 1);
    in.read(reinterpret_cast<char*>(file.bytes.data()),
            static_cast<std::streamsize>(file.bytes.size()));
    if (in.bad()) {
        file.bytes.clear();
        file.error = "cannot be read";
        return file;
    }
    file.bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (file.bytes.empty()) {
        file.error = "is empty";
    } else if (file.bytes.size() > kMaxPatternFileBytes) {
        file.bytes.clear();
        file.error = "is larger than 1 MiB";
    }
    return file;
}

unsigned SequencesOf(PatternKind kind, unsigned dataBits) {
    switch (kind) {
        case PatternKind::Prbs15:
            return kMaxSequences;
        case PatternKind::Count:
            return 1u << (std::clamp(dataBits, 5u, 8u) - 1);
        case PatternKind::File:
            return 1;
    }
    return 1;
}

std::optional<PatternKind> ParsePatternName(std::string_view text) {
    if (text == "prbs") return PatternKind::Prbs15;
    if (text == "count") return PatternKind::Count;
    return std::nullopt;
}

PatternSequence::PatternSequence(PatternKind kind, unsigned dataBits, unsigned sequence)
    : kind_(kind),
      dataBits_(std::clamp(dataBits, 5u, 8u)),
      sequence_(std::min(sequence, SequencesOf(kind, dataBits) - 1)) {
    const unsigned w = dataBits_;
    lockLength_ = (32 + w - 1) / w;
    std::vector<std::uint8_t> one;
    if (kind_ == PatternKind::Count) {
        period_ = std::size_t{1} << w;
        keyLength_ = 1;
        const std::size_t step = 2 * std::size_t{sequence_} + 1;
        one.resize(period_);
        place_.resize(period_);
        for (std::size_t j = 0; j < period_; ++j) {
            one[j] = static_cast<std::uint8_t>((j * step) & Mask());
            place_[one[j]] = static_cast<std::int32_t>(j);
        }
    } else {
        // Character j holds bits w*j .. w*j + w - 1 of the sequence, so the
        // characters repeat after 2^15 - 1 bits divided by what w shares
        // with it.
        period_ = kPrbsPeriod / std::gcd(w, kPrbsPeriod);
        keyLength_ = (kPrbsOrder + w - 1) / w;
        const std::vector<std::uint8_t> bits = PrbsBits(TapsOf(sequence_));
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
    FillCopies(one);
}

PatternSequence::PatternSequence(const std::vector<std::uint8_t>& file, unsigned dataBits)
    : kind_(PatternKind::File), dataBits_(std::clamp(dataBits, 5u, 8u)) {
    std::vector<std::uint8_t> one(file.size());
    std::transform(file.begin(), file.end(), one.begin(),
                   [&](std::uint8_t c) { return static_cast<std::uint8_t>(c & Mask()); });
    if (one.empty()) one.push_back(0);
    // The shortest repeating part: the longest border of the whole (the
    // prefix function) leaves it, when it divides the length.
    const std::size_t n = one.size();
    std::vector<std::size_t> border(n, 0);
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t k = border[i - 1];
        while (k > 0 && one[i] != one[k]) k = border[k - 1];
        if (one[i] == one[k]) ++k;
        border[i] = k;
    }
    if (const std::size_t part = n - border[n - 1]; n % part == 0) one.resize(part);
    period_ = one.size();
    FillCopies(one);
    // The shortest lock, from 32 bits to four times that, at which every
    // stretch of the (repeated) file occurs once; a stretch as long as the
    // period always does. Where none does, the longest: fewer places repeat.
    const std::size_t base = (32 + dataBits_ - 1) / dataBits_;
    const auto index = [&](std::size_t length) {
        lockLength_ = std::min(length, period_);
        windows_.resize(period_);
        for (std::size_t j = 0; j < period_; ++j) {
            windows_[j] = {HashOf(From(j)), static_cast<std::uint32_t>(j)};
        }
        std::sort(windows_.begin(), windows_.end(), [](const Window& a, const Window& b) {
            return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
        });
        for (std::size_t j = 1; j < windows_.size(); ++j) {
            if (windows_[j].hash == windows_[j - 1].hash &&
                std::equal(From(windows_[j].position), From(windows_[j].position) + lockLength_,
                           From(windows_[j - 1].position))) {
                return false;
            }
        }
        return true;
    };
    for (std::size_t times = 1; times <= 4; ++times) {
        if (index(base * times) || times == 4 || base * times >= period_) break;
    }
    keyLength_ = lockLength_;
}

void PatternSequence::FillCopies(const std::vector<std::uint8_t>& one) {
    // Two periods, and never fewer than a period and kContiguous characters.
    const std::size_t size = period_ + std::max(period_, kContiguous);
    chars_.resize(size);
    for (std::size_t i = 0; i < size; ++i) chars_[i] = one[i % period_];
}

std::uint64_t PatternSequence::HashOf(const std::uint8_t* chars) const {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::size_t i = 0; i < lockLength_; ++i) {
        hash = (hash ^ chars[i]) * 1099511628211ull;
    }
    return hash;
}

std::size_t PatternSequence::Places(const std::uint8_t* chars, std::size_t count,
                                    std::size_t* first) const {
    const std::uint64_t hash = HashOf(chars);
    const auto from = std::lower_bound(windows_.begin(), windows_.end(), hash,
                                       [](const Window& w, std::uint64_t h) { return w.hash < h; });
    std::size_t places = 0;
    for (auto w = from; w != windows_.end() && w->hash == hash && places < 2; ++w) {
        std::size_t i = 0;
        while (i < count && chars[i] == At(w->position + i)) ++i;
        if (i < count) continue;
        if (places == 0 && first) *first = w->position;
        ++places;
    }
    return places;
}

bool PatternSequence::Repeats(const std::uint8_t* chars) const {
    return kind_ == PatternKind::File && Places(chars, lockLength_, nullptr) > 1;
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

PatternSequence PatternSequence::Reversed() const {
    std::vector<std::uint8_t> backwards(chars_.begin(),
                                        chars_.begin() + static_cast<std::ptrdiff_t>(period_));
    std::reverse(backwards.begin(), backwards.end());
    return PatternSequence(backwards, dataBits_);
}

std::uint32_t PatternSequence::KeyOf(const std::uint8_t* chars) const {
    if (kind_ != PatternKind::Prbs15) return chars[0] & Mask();
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < keyLength_; ++i) {
        key |= std::uint32_t{static_cast<std::uint8_t>(chars[i] & Mask())} << (i * dataBits_);
    }
    return key & kPrbsKeyMask;
}

std::optional<std::size_t> PatternSequence::Locate(const std::uint8_t* chars,
                                                   std::size_t count) const {
    if (count < keyLength_) return std::nullopt;
    if (kind_ == PatternKind::File) {
        std::size_t first = 0;
        if (Places(chars, count, &first) != 1) return std::nullopt;
        return first;
    }
    const std::int32_t place = place_[KeyOf(chars)];
    if (place < 0) return std::nullopt;
    const auto start = static_cast<std::size_t>(place);
    for (std::size_t i = 0; i < count; ++i) {
        if ((chars[i] & Mask()) != At(start + i)) return std::nullopt;
    }
    return start;
}

}  // namespace ravok::linecheck
