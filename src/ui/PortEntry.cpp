/*
 * Turns the text of a port edit into the port it names, into its name for the log, and discovered
 * ports into drop-down entries. The predicates sort a text into remote address, device path or
 * number. EntryTarget and EntryName ask them in the same order, remote first, and take whatever is
 * left as a number without checking it; NamesPort is what tests that. PortChoices matches ports to
 * links by their resolved paths. Nothing is kept between calls.
 */
#include "PortEntry.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/TextHelpers.h"

namespace ravok::ui {

namespace {

#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

}  // namespace

bool IsDevicePath(const QString& text) {
    if (kWindowsNames) return text.startsWith(QStringLiteral("\\\\"));
    return text.startsWith(u'/');
}

QString PortNumberText(const QString& text) {
    // The length is tested first so that text[3] exists: "com7" gives "7", while "COM" and "COMx"
    // come back whole.
    if (kWindowsNames && text.size() > 3 &&
        text.startsWith(QStringLiteral("COM"), Qt::CaseInsensitive) && text[3].isDigit()) {
        return text.mid(3);
    }
    return text;
}

bool IsRemotePort(const QString& text) { return port::IsRemoteText(text.toStdString()); }

bool NamesPort(const QString& text) {
    return IsDevicePath(text) || IsRemotePort(text) ||
           CountsAsPortNumber(PortNumberText(text).toStdString());
}

portuse::Target EntryTarget(const QString& text, const port::PortEnvironment& environment) {
    const std::string typed = text.toStdString();
    if (IsRemotePort(text)) {
        const port::RemoteAddressParse parse = port::ParseRemoteAddress(typed);
        if (!parse.address) {
            throw std::invalid_argument(QuotedForMessage(typed) +
                                        " is not rfc2217://HOST:PORT: " + parse.problem);
        }
        return portuse::Target::Remote(typed, *parse.address);
    }
    if (!IsDevicePath(text)) {
        return portuse::Target::Port(PortNumberText(text).toStdString(), environment);
    }
    // The size counts UTF-8 bytes, not characters, and PATH_MAX includes the closing null: where
    // it is 4096, 4095 bytes pass and 4096 throw.
    if (typed.size() >= PATH_MAX) {
        throw std::invalid_argument(QuotedForMessage(typed) + " is longer than " +
                                    std::to_string(PATH_MAX - 1) + " bytes");
    }
    return portuse::Target::Device(typed);
}

QString EntryName(const QString& text) {
    if (IsRemotePort(text)) {
        const port::RemoteAddressParse parse = port::ParseRemoteAddress(text.toStdString());
        // Unlike in EntryTarget, a malformed address does not throw here: the text itself serves
        // as the name.
        return parse.address ? QString::fromStdString(parse.address->Text()) : text;
    }
    return IsDevicePath(text) ? text : QStringLiteral("COM") + PortNumberText(text);
}

namespace {

// Where each link under serial/by-id leads, by the device it ends at. A
// directory that is missing (no USB adapter plugged in) has none.
std::map<std::filesystem::path, std::vector<std::string>> StableLinks(
    const port::PortEnvironment& environment) {
    std::map<std::filesystem::path, std::vector<std::string>> links;
    std::error_code error;
    const std::filesystem::path directory =
        std::filesystem::path(environment.deviceDirectory) / "serial" / "by-id";
    // With the error-code forms a directory that cannot be read does not throw: the loop ends and
    // the links gathered so far are kept.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code broken;  // a link left behind by an adapter since unplugged
        const auto target = std::filesystem::canonical(it->path(), broken);
        if (!broken) links[target].push_back(it->path().string());
    }
    // Directory iteration has no fixed order; sorting keeps the menu the same from one opening to
    // the next.
    for (auto& [target, names] : links) std::sort(names.begin(), names.end());
    return links;
}

// A menu takes "&" as the mark of a shortcut letter; a device names itself.
QString MenuText(const QString& text) {
    QString escaped = text;
    return escaped.replace(u'&', QStringLiteral("&&"));
}

}  // namespace

std::vector<PortChoice> PortChoices(const port::Discovery& discovery,
                                    const port::PortEnvironment& environment) {
    const auto links = StableLinks(environment);
    std::vector<PortChoice> choices;
    for (const port::PortInfo& info : discovery.ports) {
        const QString number = QString::number(info.number);
        choices.push_back({MenuText(QStringLiteral("COM%1: %2")
                                        .arg(number, QString::fromStdString(info.Description()))),
                           number});
        std::error_code error;
        const auto device = std::filesystem::canonical(info.device, error);
        // The port's own entry is already in the list; a device that cannot be resolved loses only
        // its links.
        if (error) continue;
        const auto found = links.find(device);
        if (found == links.end()) continue;
        for (const std::string& name : found->second) {
            const QString link = QString::fromStdString(name);
            // Only the label is escaped and indented. The entry stays the link's own path, not the
            // device it leads to, so the choice survives renumbering.
            choices.push_back({MenuText(QStringLiteral("    ") + link), link});
        }
    }
    return choices;
}

}  // namespace ravok::ui
