#include "Application.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>

namespace ravok::ui {

QIcon ApplicationIcon() {
    // Each PNG of the resource at its own size: a 16 px icon drawn at 16 px
    // stays sharp where a scaled-down large one blurs. Added with the size
    // its name gives, each is decoded only when that size is drawn; added
    // without, all seven were decoded at start, a tenth of the start-up.
    QIcon icon;
    QDirIterator files(QStringLiteral(":/icons"), {QStringLiteral("ravok-*.png")}, QDir::Files);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString name = QFileInfo(path).completeBaseName();
        bool ok = false;
        const int size = name.mid(name.indexOf(u'-') + 1).toInt(&ok);
        icon.addFile(path, ok ? QSize(size, size) : QSize());
    }
    return icon;
}

void SetUpApplication() {
    // The name, not the display name: Qt appends a display name to every
    // window title, and the window's caption must stand exactly as set.
    QApplication::setApplicationName(QStringLiteral("Ravok"));
    QApplication::setWindowIcon(ApplicationIcon());
    // Wayland compositors and docks find the icon and name through the
    // installed desktop entry, ravok.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("ravok"));
}

}  // namespace ravok::ui
