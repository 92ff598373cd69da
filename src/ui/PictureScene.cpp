/*
 * Paints a picture's shapes through QPainter, writes them as SVG text, saves either form to a
 * file, and works out the steps and labels of an axis. The PNG comes from the same painting code
 * as the screen, but the SVG writer goes through the shapes on its own, so a new kind of shape or
 * a changed order has to be made in both. Saving takes the colours as they stand in the scene it
 * is given. Nothing is kept between calls; what is drawn depends on the scene passed in.
 */
#include "PictureScene.h"

#include <QDir>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

namespace ravok::ui {

namespace {

// Flat caps end a line exactly at its end points, and mitred joins keep the corners of a step
// trace square. Both match what the SVG export gives.
QPen Pen(const QColor& color, double width, bool dashed = false) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    if (dashed) pen.setStyle(Qt::DashLine);
    return pen;
}

// Numbers as SVG wants them: a point as decimal separator, whatever the locale.
QString Number(double value) { return QString::number(value, 'g', 8); }

// Quoted; the alpha goes into an opacity attribute of its own.
QString Color(const QColor& color) {
    // The quotes are part of the result, so the templates below write fill=%3 without any of their
    // own.
    return QStringLiteral("\"") + color.name(QColor::HexRgb) + QStringLiteral("\"");
}

// Empty for an opaque colour; otherwise it starts with a space, so that it can follow the previous
// attribute directly. An alpha of 128 gives about 0.502.
QString Opacity(const QColor& color, const char* attribute) {
    if (color.alpha() == 255) return {};
    return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(attribute), Number(color.alphaF()));
}

QString Escaped(const QString& text) { return text.toHtmlEscaped(); }

}  // namespace

namespace {

// Lightness runs from 0 to 255, so white (255) becomes black (0) and 40 becomes 215. Alpha is
// carried over unchanged.
QColor TurnedOver(const QColor& color) {
    const QColor hsl = color.toHsl();
    return QColor::fromHsl(hsl.hslHue(), hsl.hslSaturation(), 255 - hsl.lightness(), hsl.alpha());
}

}  // namespace

// Changes the scene in place. A second call with the same dark palette would turn the shapes'
// colours back, so call it once on a freshly built scene.
void FollowPalette(Scene& scene, const QPalette& palette) {
    const QColor base = palette.color(QPalette::Base);
    if (base.lightness() >= 128) return;
    scene.background = base;
    for (SceneRect& rect : scene.rects) rect.fill = TurnedOver(rect.fill);
    for (SceneLine& line : scene.lines) line.color = TurnedOver(line.color);
    for (ScenePolyline& line : scene.polylines) line.color = TurnedOver(line.color);
    for (SceneCircle& circle : scene.circles) circle.fill = TurnedOver(circle.fill);
    for (SceneText& text : scene.texts) text.color = TurnedOver(text.color);
}

void PaintScene(QPainter& painter, const Scene& scene) {
    painter.save();
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(scene.size)), scene.background);
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const SceneRect& rect : scene.rects) painter.fillRect(rect.rect, rect.fill);
    for (const SceneLine& line : scene.lines) {
        painter.setPen(Pen(line.color, line.width, line.dashed));
        painter.drawLine(line.from, line.to);
    }
    for (const ScenePolyline& polyline : scene.polylines) {
        painter.setPen(Pen(polyline.color, polyline.width));
        painter.drawPolyline(polyline.points);
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Without this the pen of the last line drawn would outline the circles and make them larger
    // than their radius.
    painter.setPen(Qt::NoPen);
    for (const SceneCircle& circle : scene.circles) {
        painter.setBrush(circle.fill);
        painter.drawEllipse(circle.center, circle.radius, circle.radius);
    }
    painter.setBrush(Qt::NoBrush);
    QFont bold = scene.font;
    bold.setBold(true);
    for (const SceneText& text : scene.texts) {
        const QFont& font = text.bold ? bold : scene.font;
        painter.setFont(font);
        painter.setPen(text.color);
        // Measured with the font actually used, since bold text is usually wider. With an anchor
        // at x = 100 and a width of 30, centred text starts at 85 and right-aligned text at 70.
        const double width = QFontMetricsF(font).horizontalAdvance(text.text);
        QPointF at = text.at;
        if (text.align & Qt::AlignHCenter) at.rx() -= width / 2;
        if (text.align & Qt::AlignRight) at.rx() -= width;
        painter.drawText(at, text.text);
    }
    painter.restore();
}

bool SaveScene(const Scene& scene, const QString& path, bool svg, QLabel* status) {
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written && svg) {
        const QByteArray text = SceneToSvg(scene);
        // A short write counts as a failure too, so a truncated document is never committed.
        written = file.write(text) == text.size();
    } else if (written) {
        // The image starts with undefined pixels; the background fill that opens the painting
        // covers them.
        QImage image(scene.size, QImage::Format_RGB32);
        QPainter painter(&image);
        PaintScene(painter, scene);
        // The painter has to let go of the image before it is encoded.
        painter.end();
        written = image.save(&file, "PNG");
    }
    // Only the commit puts the new file in place. After an earlier failure it is skipped, and a
    // file already at the path stays as it was.
    written = written && file.commit();
    const QString shown = QDir::toNativeSeparators(path);
    status->setText(written ? QLabel::tr("Saved %1").arg(shown)
                            : QLabel::tr("Could not save %1: %2").arg(shown, file.errorString()));
    return written;
}

double TickStep(double span, int ticks) {
    // A count below one is taken as one, which avoids dividing by zero.
    const double raw = span / std::max(1, ticks);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        // A span of 37 with 8 ticks gives a raw step of 4.625 and a magnitude of 1; 1 and 2 are
        // too small, so the step is 5. The tolerance keeps a rounding error from pushing an exact
        // fit up to the next factor. A raw step of 7 passes all three and gets 10.
        if (factor * magnitude >= raw * (1 - 1e-9)) return factor * magnitude;
    }
    return 10 * magnitude;
}

QString TickText(double value, double step, char decimalSeparator) {
    // A step of 0.05 has a logarithm of about -1.3, rounded down to -2, hence two decimals; a step
    // of 20 gives none. The small addition keeps a power of ten that comes out a hair low from
    // gaining a decimal.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    // Never "-0".
    if (std::fabs(value) < step * 1e-6) value = 0;
    return QString::number(value, 'f', decimals).replace(u'.', QChar::fromLatin1(decimalSeparator));
}

QByteArray SceneToSvg(const Scene& scene) {
    QString svg;
    const QString width = Number(scene.size.width());
    const QString height = Number(scene.size.height());
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg += QStringLiteral(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" "
               "viewBox=\"0 0 %1 %2\">\n")
               .arg(width, height);
    svg += QStringLiteral("<rect x=\"0\" y=\"0\" width=\"%1\" height=\"%2\" fill=%3/>\n")
               .arg(width, height, Color(scene.background));
    // SVG draws later elements over earlier ones, so these loops must keep the order used for
    // painting.
    for (const SceneRect& rect : scene.rects) {
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=%5%6/>\n")
                   .arg(Number(rect.rect.x()), Number(rect.rect.y()), Number(rect.rect.width()),
                        Number(rect.rect.height()), Color(rect.fill),
                        Opacity(rect.fill, "fill-opacity"));
    }
    for (const SceneLine& line : scene.lines) {
        svg += QStringLiteral(
                   "<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\" stroke=%5 "
                   "stroke-width=\"%6\"%7%8/>\n")
                   .arg(Number(line.from.x()), Number(line.from.y()), Number(line.to.x()),
                        Number(line.to.y()), Color(line.color), Number(line.width),
                        line.dashed ? QStringLiteral(" stroke-dasharray=\"4 2\"") : QString(),
                        Opacity(line.color, "stroke-opacity"));
    }
    for (const ScenePolyline& polyline : scene.polylines) {
        QString points;
        for (const QPointF& point : polyline.points) {
            if (!points.isEmpty()) points += u' ';
            points += Number(point.x()) + u',' + Number(point.y());
        }
        svg += QStringLiteral(
                   "<polyline points=\"%1\" fill=\"none\" stroke=%2 stroke-width=\"%3\" "
                   "stroke-linejoin=\"miter\"%4/>\n")
                   .arg(points, Color(polyline.color), Number(polyline.width),
                        Opacity(polyline.color, "stroke-opacity"));
    }
    for (const SceneCircle& circle : scene.circles) {
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"%3\" fill=%4%5/>\n")
                   .arg(Number(circle.center.x()), Number(circle.center.y()), Number(circle.radius),
                        Color(circle.fill), Opacity(circle.fill, "fill-opacity"));
    }
    const QString family = Escaped(scene.font.family());
    // Asked of the resolved font, because a QFont set in points reports -1 as its own pixel size.
    const int pixelSize = QFontInfo(scene.font).pixelSize();
    for (const SceneText& text : scene.texts) {
        // The viewer aligns the text around the anchor itself, so no width is measured here and
        // the position is written unshifted.
        const char* anchor = (text.align & Qt::AlignHCenter) ? "middle"
                             : (text.align & Qt::AlignRight) ? "end"
                                                             : "start";
        // The values go in with a single arg call, so a "%1" inside a label is not mistaken for a
        // placeholder.
        svg += QStringLiteral(
                   "<text x=\"%1\" y=\"%2\" fill=%3 font-family=\"%4\" font-size=\"%5\" "
                   "text-anchor=\"%6\"%7>%8</text>\n")
                   .arg(Number(text.at.x()), Number(text.at.y()), Color(text.color), family,
                        Number(pixelSize), QLatin1String(anchor),
                        text.bold ? QStringLiteral(" font-weight=\"bold\"") : QString(),
                        Escaped(text.text));
    }
    svg += QStringLiteral("</svg>\n");
    // Has to stay UTF-8, the encoding declared in the document's first line.
    return svg.toUtf8();
}

}  // namespace ravok::ui
