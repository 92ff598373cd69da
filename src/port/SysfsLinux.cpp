#include "SysfsLinux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "PortDetail.h"

namespace ravok::port::sysfs {

namespace {

namespace fs = std::filesystem;

// A sysfs attribute fills at most one page.
constexpr std::size_t kMaxAttributeBytes = 4096;
// What a listing keeps of one.
constexpr std::size_t kMaxAttributeLength = 256;

// The bytes of a regular file, at most kMaxAttributeBytes of them, and
// whether the file ended within them. False when it is no regular file or
// cannot be read. A FIFO would block the open or the read, a link may lead
// to a device (opening a tty wakes its modem lines; /dev/zero never ends):
// the entry is checked before the open, which follows no link and does not
// wait, and what was opened is checked again in case the entry was swapped.
bool ReadRegularFile(const fs::path& file, std::string& bytes, bool& complete) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    char buffer[kMaxAttributeBytes + 1];  // one byte more tells whether the file goes on
    std::size_t got = 0;
    while (ok && got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    complete = got <= kMaxAttributeBytes;
    bytes.assign(buffer, std::min(got, kMaxAttributeBytes));
    return ok;
}

}  // namespace

std::string ReadAttribute(const fs::path& file) {
    std::string bytes;
    bool complete = false;
    if (!ReadRegularFile(file, bytes, complete)) {
        return {};
    }
    const std::size_t end = bytes.find('\n');
    if (end == std::string::npos && !complete) {
        return {};
    }
    std::string line = bytes.substr(0, end);
    if (line.size() > kMaxAttributeLength) {
        line.resize(kMaxAttributeLength);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::optional<std::string> ReadSmallFile(const fs::path& file) {
    std::string bytes;
    bool complete = false;
    if (!ReadRegularFile(file, bytes, complete)) return std::nullopt;
    return bytes;
}

namespace {

// Digits in base 16 (hex) or 10, at most `maxDigits` of them.
std::optional<std::uint64_t> Digits(std::string_view digits, bool hex, std::size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + digit;
    }
    return value;
}

}  // namespace

std::optional<std::uint32_t> ReadNumber(const fs::path& file) {
    const std::string text = ReadAttribute(file);
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const auto value =
        hex ? Digits(std::string_view(text).substr(2), true, 8) : Digits(text, false, 10);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint16_t> ReadHex16(const fs::path& file) {
    const auto value = Digits(ReadAttribute(file), true, 4);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool IsInside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return p != path.end();
}

std::string LinkName(const fs::path& directory, const char* link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(directory / link, error);
    return error ? std::string() : target.filename().string();
}

std::string DriverOf(fs::path device, const fs::path& root) {
    for (int level = 0; level < kMaxLevels && IsInside(device, root); ++level) {
        if (LinkName(device, "subsystem") != "serial-base") {
            return LinkName(device, "driver");
        }
        device = device.parent_path();
    }
    return {};
}

std::optional<fs::path> NearestWith(fs::path device, const fs::path& root, const char* a,
                                    const char* b) {
    std::error_code error;
    for (int level = 0; !error && level < kMaxLevels && IsInside(device, root); ++level) {
        if (fs::exists(device / a, error) && fs::exists(device / b, error)) {
            return device;
        }
        device = device.parent_path();
    }
    return std::nullopt;
}

std::optional<dev_t> ParseDeviceNumber(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto major = detail::PlainDecimal(std::string_view(text).substr(0, colon), 9);
    const auto minor = detail::PlainDecimal(std::string_view(text).substr(colon + 1), 9);
    if (!major || !minor) return std::nullopt;
    return makedev(*major, *minor);
}

}  // namespace ravok::port::sysfs
