// The port text of a port behind an RFC 2217 server, "rfc2217://HOST:PORT",
// read strictly: a host the resolver takes as it stands (a name of letters,
// digits and hyphens, a dotted IPv4 address, an IPv6 address in brackets)
// and a port, nothing after. Whatever the user types, only the parsed
// address reaches the network, and every output shows it the same way.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "PortDetail.h"
#include "SerialPort.h"

namespace ravok::port {

namespace {

constexpr std::string_view kScheme = "rfc2217://";
// A DNS name's limits: 253 characters in all, 63 a label.
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> Split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Four decimal numbers 0 to 255, without leading zeros (which some
// resolvers read as octal).
bool IsIpv4(std::string_view text) {
    const auto parts = Split(text, '.');
    if (parts.size() != 4) return false;
    return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
        const auto value = detail::PlainDecimal(part, 3);
        return value && *value <= 255;
    });
}

// RFC 4291's text forms: eight groups of one to four hexadecimal digits,
// "::" once for a run of zero groups, the last two groups optionally as an
// IPv4 address; then, for a link-local address, "%" and a zone (an
// interface's name or number).
bool IsIpv6(std::string_view text) {
    if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) {
        const std::string_view name = text.substr(zone + 1);
        if (name.empty() || name.size() > 32 || !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
                       c == '-';
            })) {
            return false;
        }
        text = text.substr(0, zone);
    }
    const std::size_t gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    std::size_t groups = 0;
    const auto countGroups = [&](std::string_view side, bool last) {
        if (side.empty()) return true;
        const auto parts = Split(side, ':');
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string_view part = parts[i];
            if (last && i + 1 == parts.size() && part.find('.') != std::string_view::npos) {
                if (!IsIpv4(part)) return false;
                groups += 2;
                continue;
            }
            if (part.empty() || part.size() > 4 || !std::all_of(part.begin(), part.end(), IsHex)) {
                return false;
            }
            ++groups;
        }
        return true;
    };
    if (gap == std::string_view::npos) {
        return countGroups(text, true) && groups == 8;
    }
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    if (!countGroups(before, false) || !countGroups(after, true)) return false;
    return groups <= 7;
}

// Labels of letters, digits and hyphens, none starting or ending with a
// hyphen; not all digits and dots (that is an IPv4 address or nothing).
bool IsHostName(std::string_view text) {
    if (text.empty() || text.size() > kMaxName) return false;
    for (const std::string_view label : Split(text, '.')) {
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-') {
            return false;
        }
        if (!std::all_of(label.begin(), label.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
            })) {
            return false;
        }
    }
    return !std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c) || c == '.'; });
}

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), Lower);
    return lowered;
}

}  // namespace

std::string RemoteAddress::Text() const {
    return std::string(kScheme) + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsRemoteText(std::string_view text) {
    return text.size() >= kScheme.size() && Lowered(text.substr(0, kScheme.size())) == kScheme;
}

RemoteAddressParse ParseRemoteAddress(std::string_view text) {
    RemoteAddressParse parse;
    const auto fail = [&](std::string problem) {
        parse.problem = std::move(problem);
        return parse;
    };
    if (!IsRemoteText(text)) return fail("it does not start with rfc2217://");
    std::string_view rest = text.substr(kScheme.size());
    RemoteAddress address;
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail("the IPv6 address has no closing ]");
        host = rest.substr(1, close - 1);
        if (!IsIpv6(host)) return fail("the text in brackets is no IPv6 address");
        address.ipv6 = true;
        rest = rest.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return fail("no :PORT after the address");
        rest = rest.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return fail("no :PORT after the host");
        host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        if (host.empty()) return fail("no host before the port");
        const bool numeric =
            std::all_of(host.begin(), host.end(), [](char c) { return IsDigit(c) || c == '.'; });
        if (numeric ? !IsIpv4(host) : !IsHostName(host)) {
            return fail(numeric ? "the host is no IPv4 address (four numbers 0 to 255)"
                                : "the host is no host name (letters, digits, hyphens and dots)");
        }
    }
    const std::size_t digits = std::min(
        rest.size(), static_cast<std::size_t>(std::find_if_not(rest.begin(), rest.end(), IsDigit) -
                                              rest.begin()));
    if (digits < rest.size()) {
        if (digits == 0) return fail("the port must be a number from 1 to 65535");
        return fail("nothing may follow the port (no path, no options)");
    }
    const auto port = detail::PlainDecimal(rest, 5);
    if (!port || *port < 1 || *port > 65535)
        return fail("the port must be a number from 1 to 65535");
    address.host = Lowered(host);
    address.port = static_cast<std::uint16_t>(*port);
    parse.address = std::move(address);
    return parse;
}

}  // namespace ravok::port
