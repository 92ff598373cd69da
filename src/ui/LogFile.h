#pragma once

// Saving the result log to a file.

#include <QByteArray>
#include <QString>

namespace ravok::ui {

// Where a log is offered to be saved: on Windows in Documents, where its
// programs keep what the user saves; elsewhere in the working directory, as
// a program started from a terminal is expected to.
QString DefaultLogPath();

// Writes `text` to `path` through a new file that replaces the old one only
// when complete: a full disk or a vanished folder leaves an earlier log as
// it was. Empty when written, else why not, in words that name the folder
// when the folder is the reason.
QString WriteLogFile(const QString& path, const QByteArray& text);

}  // namespace ravok::ui
