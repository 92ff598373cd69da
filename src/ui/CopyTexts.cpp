/*
 * Builds texts for the clipboard: RowCode turns a settings row into its code word, CodeWordText
 * writes a code word in hex, and SendTestCommand joins that with a port text quoted by
 * ShellQuoted. The functions share no state.
 */
#include "CopyTexts.h"

#include <algorithm>
#include <exception>

#include "PortEntry.h"
#include "model/BaudCode.h"
#include "model/NumberFormat.h"

namespace ravok::ui {

std::optional<std::uint32_t> RowCode(std::string_view row) {
    try {
        // Parsing can fail by an empty result or by an exception; both come back as nothing.
        const std::optional<ParsedRow> parsed = ParseRateRow(row);
        if (!parsed) return std::nullopt;
        const DivisorSetting& s = parsed->setting;
        return BuildBaudCode(s.DLL, s.N, s.M, s.SCR);
    } catch (const std::exception&) {
        return std::nullopt;  // the header row: field 1 is "N"
    }
}

QString CodeWordText(std::uint32_t code) {
    return QStringLiteral("0x") + QString::fromLatin1(Hex8(code));
}

QString ShellQuoted(const QString& text) {
    const auto plain = [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'-' || c == u'_' || c == u'.' || c == u'/' || c == u'+' || c == u'=' ||
               c == u':' || c == u',';
    };
    // An empty text is quoted too, as '', since unquoted it would vanish as an argument.
    if (!text.isEmpty() && std::all_of(text.begin(), text.end(), plain)) return text;
    QString quoted = text;
    // For example, it's becomes 'it'\''s': close the quotes, an escaped quote, open them again.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString SendTestCommand(const QString& portText, std::uint32_t code) {
    const QString option =
        IsDevicePath(portText) ? QStringLiteral("--device ") : QStringLiteral("--port ");
    return QStringLiteral("ravok-cli send-test ") + option + ShellQuoted(portText) +
           QStringLiteral(" --code ") + CodeWordText(code);
}

}  // namespace ravok::ui
