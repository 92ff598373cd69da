#include "LogFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>

namespace ravok::ui {

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("LogFile", text); }

// The system's word for a failed new file is often about the file ("No
// such file or directory" from a folder such as /proc, which takes no new
// files); the folder it was to go into is what the user can change.
QString FailureReason(const QString& path, const QString& systemReason) {
    const QFileInfo target(path);
    if (target.isDir()) return Tr("%1 is a folder").arg(path);
    const QFileInfo folder(target.absolutePath());
    if (!folder.exists()) return Tr("the folder %1 does not exist").arg(folder.filePath());
    if (!folder.isDir()) return Tr("%1 is not a folder").arg(folder.filePath());
    if (!folder.isWritable()) return Tr("the folder %1 is not writable").arg(folder.filePath());
    if (systemReason == qt_error_string(ENOENT)) {
        return Tr("the folder %1 takes no new files").arg(folder.filePath());
    }
    return systemReason;
}

}  // namespace

QString DefaultLogPath() {
    const QString name = QStringLiteral("ravok-log.txt");
#ifdef _WIN32
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty()) return QDir(documents).filePath(name);
#endif
    return name;
}

QString WriteLogFile(const QString& path, const QByteArray& text) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit()) {
        return {};
    }
    return FailureReason(path, file.errorString());
}

}  // namespace ravok::ui
