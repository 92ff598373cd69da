#include "WindowSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace ravok::ui {

namespace {

const QString kRecentA = QStringLiteral("ports/recentA");
const QString kRecentB = QStringLiteral("ports/recentB");
// What an earlier version kept: the port texts as they were left, which it
// put back over the ports found, and the check box.
const QString kOldPortA = QStringLiteral("ports/a");
const QString kOldPortB = QStringLiteral("ports/b");
const QString kOldTestOnPick = QStringLiteral("testOnSelectBaud");
const QString kTarget = QStringLiteral("targetBaud");
const QString kSeconds = QStringLiteral("lineCheck/seconds");
const QString kFraming = QStringLiteral("lineCheck/framing");
const QString kFlow = QStringLiteral("lineCheck/flow");
const QString kLoopback = QStringLiteral("lineCheck/internalLoopback");
const QString kCodeWord = QStringLiteral("lineCheck/codeWord");
const QString kGeometry = QStringLiteral("window/geometry");
const QString kSplitter = QStringLiteral("window/splitter");

QSettings Open() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Ravok"),
                     QStringLiteral("Ravok"));
}

QString Tr(const char* text) { return QCoreApplication::translate("WindowSettings", text); }

QStringList Recent(const QSettings& settings, const QString& key, const QString& oldKey) {
    QStringList texts = settings.value(key).toStringList();
    // The text the earlier version kept was the last one used.
    if (settings.contains(oldKey)) {
        const QString old = settings.value(oldKey).toString();
        texts.removeAll(old);
        texts.prepend(old);
    }
    return texts;
}

template <typename T>
std::optional<T> Optional(const QSettings& settings, const QString& key) {
    if (!settings.contains(key)) return std::nullopt;
    return settings.value(key).value<T>();
}

#ifndef _WIN32
// Why a settings file could not be written, before trying: empty when it
// can. Writing replaces the file through a new one beside it, so its
// folder must take new files too.
QString UnwritableReason(const QString& path) {
    const QFileInfo file(path);
    if (file.exists()) {
        if (file.isDir()) return Tr("it is a folder");
        QFile probe(path);
        if (!probe.open(QIODevice::ReadWrite)) return probe.errorString();
    }
    // The nearest folder that is there: the others are made on writing.
    QString folder = file.absolutePath();
    while (!QFileInfo::exists(folder) && QFileInfo(folder).absolutePath() != folder) {
        folder = QFileInfo(folder).absolutePath();
    }
    const QFileInfo there(folder);
    if (!there.isDir()) return Tr("%1 is not a folder").arg(folder);
    if (!there.isWritable()) return Tr("the folder %1 is not writable").arg(folder);
    return {};
}

// Whether the file holds what no settings file holds: Qt's reader takes
// most text as some key or other, but a syntax error it reports, and NUL
// bytes are what a file cut short by a crash is often filled with.
bool LooksCorrupted(const QSettings& settings, const QString& path) {
    if (settings.status() == QSettings::FormatError) return true;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains('\0');
}

// Renames the file beside itself; the new name, or empty when it could
// not be renamed.
QString SetAside(const QString& path) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n <= 9; ++n) {
        const QString aside = path + QStringLiteral(".unreadable-") + stamp +
                              (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        if (QFileInfo::exists(aside)) continue;
        return QFile::rename(path, aside) ? aside : QString();
    }
    return {};
}
#endif

}  // namespace

LoadedSettings LoadWindowSettings() {
    LoadedSettings loaded;
    const QSettings settings = Open();
#ifndef _WIN32
    // The registry has no file to be unreadable or unwritable: on Windows
    // a failed write is said at the end, as anywhere.
    const QString path = settings.fileName();
    if (QFileInfo::exists(path) && LooksCorrupted(settings, path)) {
        const QString aside = SetAside(path);
        if (aside.isEmpty()) {
            loaded.logLine = Tr("The settings file %1 cannot be read and could not be set aside: "
                                "the window starts with its defaults and leaves the file as it is.")
                                 .arg(path);
            loaded.writable = false;
        } else {
            loaded.logLine =
                Tr("The settings file %1 cannot be read: it was set aside as %2, and the window "
                   "starts with its defaults.")
                    .arg(path, aside);
        }
        return loaded;
    }
    if (const QString why = UnwritableReason(path); !why.isEmpty()) {
        loaded.logLine = Tr("The settings file %1 cannot be written (%2): what you change now is "
                            "not kept for the next start.")
                             .arg(path, why);
        loaded.writable = false;
    }
#endif
    WindowSettings& values = loaded.values;
    values.recentA = Recent(settings, kRecentA, kOldPortA);
    values.recentB = Recent(settings, kRecentB, kOldPortB);
    values.target = Optional<QString>(settings, kTarget);
    bool ok = false;
    const int seconds = settings.value(kSeconds).toInt(&ok);
    if (ok) values.seconds = seconds;
    values.framing = settings.value(kFraming).toString();
    values.flow = settings.value(kFlow).toString();
    values.loopback = Optional<bool>(settings, kLoopback);
    values.codeWord = Optional<bool>(settings, kCodeWord);
    values.geometry = settings.value(kGeometry).toByteArray();
    values.splitter = settings.value(kSplitter).toByteArray();
    return loaded;
}

QString SaveWindowSettings(const WindowSettings& values) {
    QSettings settings = Open();
    settings.remove(kOldPortA);
    settings.remove(kOldPortB);
    settings.remove(kOldTestOnPick);
    settings.setValue(kRecentA, values.recentA);
    settings.setValue(kRecentB, values.recentB);
    if (values.target) settings.setValue(kTarget, *values.target);
    if (values.seconds) settings.setValue(kSeconds, *values.seconds);
    settings.setValue(kFraming, values.framing);
    settings.setValue(kFlow, values.flow);
    if (values.loopback) settings.setValue(kLoopback, *values.loopback);
    if (values.codeWord) settings.setValue(kCodeWord, *values.codeWord);
    settings.setValue(kGeometry, values.geometry);
    settings.setValue(kSplitter, values.splitter);
    settings.sync();
    if (settings.status() == QSettings::NoError) return {};
    return Tr("%1 could not be written").arg(settings.fileName());
}

}  // namespace ravok::ui
