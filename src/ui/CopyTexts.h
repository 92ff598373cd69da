#pragma once

// What the settings list's context menu puts on the clipboard besides the
// row itself.

#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ravok::ui {

// The code word of a settings row, or nothing for a row that is no setting
// (the header).
std::optional<std::uint32_t> RowCode(std::string_view row);

// "0x71000304": the form ravok-cli send-test --code takes.
QString CodeWordText(std::uint32_t code);

// `text` as one word for a POSIX shell: unchanged when it holds only
// characters no shell treats specially, else in single quotes (a quote
// inside written as '\'').
QString ShellQuoted(const QString& text);

// The command line that runs the window's row test on port A from a shell:
// ravok-cli send-test --port A --code 0x71000304, or --device for a path.
QString SendTestCommand(const QString& portText, std::uint32_t code);

}  // namespace ravok::ui
