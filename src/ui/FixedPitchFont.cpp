#include "FixedPitchFont.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QStringList>

namespace ravok::ui {

namespace {

// Whether a narrow letter, a wide one and a space take a digit's width in
// `font`, as the user sees it: then the columns of the fixed-pitch controls
// line up. Fontconfig's fixed-pitch flag cannot tell: it is missing on some
// monospaced fonts (Noto Sans Mono), and the generic "monospace" may name
// whatever font a desktop's configuration likes. Each character measured
// loads a glyph, so the sample stays small.
bool LinesUp(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(u'0');
    for (const QChar c : QStringView(u"iW ")) {
        if (metrics.horizontalAdvance(c) != width) return false;
    }
    return width > 0;
}

// The same, and for the code panel's bold weight too. Its glyphs are
// measured only when a desktop's configuration gives bold another family:
// within a monospaced family every weight has the same width.
bool LinesUpInBoth(const QFont& font) {
    if (!LinesUp(font)) return false;
    QFont bold = font;
    bold.setBold(true);
    return QFontInfo(bold).family() == QFontInfo(font).family() || LinesUp(bold);
}

// The fixed-pitch family built into the program (the Windows build carries
// DejaVu Sans Mono), registered on first use; empty when it carries none.
QString CarriedFamily() {
    static const QString family = [] {
        QString name;
        QDirIterator files(QStringLiteral(":/fonts"), {QStringLiteral("*.ttf")}, QDir::Files);
        while (files.hasNext()) {
            const int id = QFontDatabase::addApplicationFont(files.next());
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (name.isEmpty() && !families.isEmpty()) name = families.front();
        }
        return name;
    }();
    return family;
}

}  // namespace

// Common monospaced families first, then every family the font database
// calls fixed pitch; tried only as far as needed: each try loads a font,
// and on most machines the first one fits.
QFont FixedPitchFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    if (LinesUpInBoth(font)) return font;

    QStringList families = {QStringLiteral("Consolas"),        QStringLiteral("DejaVu Sans Mono"),
                            QStringLiteral("Noto Sans Mono"),  QStringLiteral("Noto Mono"),
                            QStringLiteral("Liberation Mono"), QStringLiteral("Ubuntu Mono"),
                            QStringLiteral("Nimbus Mono PS"),  QStringLiteral("FreeMono"),
                            QStringLiteral("Courier New")};
    for (const QString& family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family) && !families.contains(family)) families << family;
    }
    for (const QString& family : families) {
        if (!QFontDatabase::hasFamily(family)) continue;
        QFont candidate = font;
        candidate.setFamily(family);
        if (LinesUpInBoth(candidate)) return candidate;
    }
    // Nothing installed lines up (Wine has no Windows fonts at all): the
    // font the program carries, where it carries one.
    if (const QString family = CarriedFamily(); !family.isEmpty()) {
        QFont carried = font;
        carried.setFamily(family);
        if (LinesUpInBoth(carried)) return carried;
    }
    return font;  // the closest the desktop has
}

}  // namespace ravok::ui
