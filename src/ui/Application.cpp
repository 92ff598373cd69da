#include "Application.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <iterator>
#include <map>

namespace ravok::ui {

namespace {

// An icon drawn for several sizes, each PNG decoded the first time its
// size is drawn. QIcon::addFile decodes every file it is given, the size
// named or not: all seven were decoded at start, a tenth of the start-up,
// where a window shows one size (a title bar, a task bar) or none.
class LazyIconEngine : public QIconEngine {
  public:
    explicit LazyIconEngine(std::map<int, QString> files) : files_(std::move(files)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        const int wanted = std::min(size.width(), size.height());
        // The smallest drawn at least as large as asked, else the largest:
        // scaled down, never up.
        auto file = files_.lower_bound(wanted);
        if (file == files_.end()) file = std::prev(files_.end());
        QPixmap& decoded = decoded_[file->first];
        if (decoded.isNull()) decoded.load(file->second);
        QPixmap pixmap = decoded.size() == size
                             ? decoded
                             : decoded.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (mode == QIcon::Disabled) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
        }
        return pixmap;
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int wanted = std::min(size.width(), size.height());
        auto file = files_.lower_bound(wanted);
        const int side = file == files_.end() ? files_.rbegin()->first : wanted;
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const auto& [side, path] : files_) sizes << QSize(side, side);
        return sizes;
    }
    QIconEngine* clone() const override { return new LazyIconEngine(*this); }
    bool isNull() override { return files_.empty(); }

  private:
    std::map<int, QString> files_;  // by size in pixels
    std::map<int, QPixmap> decoded_;
};

}  // namespace

QIcon ApplicationIcon() {
    // Each PNG of the resource at its own size: a 16 px icon drawn at 16 px
    // stays sharp where a scaled-down large one blurs.
    std::map<int, QString> files;
    QDirIterator found(QStringLiteral(":/icons"), {QStringLiteral("ravok-*.png")}, QDir::Files);
    while (found.hasNext()) {
        const QString path = found.next();
        const QString name = QFileInfo(path).completeBaseName();
        bool ok = false;
        const int size = name.mid(name.indexOf(u'-') + 1).toInt(&ok);
        if (ok && size > 0) files[size] = path;
    }
    if (files.empty()) return {};
    return QIcon(new LazyIconEngine(std::move(files)));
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
