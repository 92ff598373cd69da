#pragma once

// What the window keeps from one run to the next, as plain values, and the
// one place that reads and writes them: a file on Linux
// (~/.config/Ravok/Ravok.conf), the registry on Windows.
//
// What start-up finds always wins over what was kept: the ports found are
// ports A and B, and the texts used before are only offered in the edits'
// lists; the test check box starts ticked.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace ravok::ui {

struct WindowSettings {
    QStringList recentA;  // texts used in port edit A, most recent first
    QStringList recentB;
    std::optional<QString> target;  // the target rate edit
    std::optional<int> seconds;     // the line check's settings
    QString framing;                // a framing's name; empty when none was kept
    QString flow;                   // a flow control's name; empty when none was kept
    std::optional<bool> loopback;
    std::optional<bool> codeWord;
    QByteArray geometry;  // the window's size and place
    QByteArray splitter;  // how the lists and the log share the height
};

struct LoadedSettings {
    WindowSettings values;
    // For the result log: a file that could not be read and was set aside,
    // or one that cannot be written. At most one line.
    QString logLine;
    // False when nothing may be written at the end: the file cannot be
    // written (the log said so already), or could not be set aside.
    bool writable = true;
};

// Reads the settings. A file that cannot be read as settings (a syntax
// error, NUL bytes) is renamed beside itself and the defaults are used.
LoadedSettings LoadWindowSettings();

// Writes the settings; empty when they were written, else why not.
QString SaveWindowSettings(const WindowSettings& values);

}  // namespace ravok::ui
