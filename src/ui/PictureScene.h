#pragma once

// A picture as a list of simple shapes in pixel coordinates: lines,
// polylines, rectangles, circles and texts. The window's pictures build one
// and then paint it with QPainter (on screen or into a PNG) or write it as
// SVG, so that both exports show the same thing. Qt's SVG module would
// write SVG too, but it would be one more library for a few dozen shapes.

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <vector>

class QLabel;
class QPainter;
class QPalette;

namespace ravok::ui {

struct SceneLine {
    QPointF from, to;
    QColor color;
    double width = 1;
    bool dashed = false;
};

struct ScenePolyline {
    QPolygonF points;
    QColor color;
    double width = 1;
};

struct SceneRect {
    QRectF rect;
    QColor fill;
};

struct SceneCircle {
    QPointF center;
    double radius = 3;
    QColor fill;
};

struct SceneText {
    // The anchor: the left end, the middle or the right end of the text's
    // baseline, as `align` says (Qt::AlignLeft, AlignHCenter or AlignRight).
    QPointF at;
    QString text;
    QColor color;
    int align = 0x0001;  // Qt::AlignLeft
    bool bold = false;
};

struct Scene {
    QSize size;
    QColor background = Qt::white;
    QFont font;  // every text's, bold where the text says so
    std::vector<SceneRect> rects;
    std::vector<SceneLine> lines;
    std::vector<ScenePolyline> polylines;
    std::vector<SceneCircle> circles;
    std::vector<SceneText> texts;
};

// The scene as a window with `palette` shows it: unchanged on a light
// background; on a dark one its background is the palette's base and every
// colour keeps its hue and saturation with its lightness turned over, so
// that dark text and traces become light and light grids and bands dark.
// Files keep the light scene.
void FollowPalette(Scene& scene, const QPalette& palette);

// Paints in this order: background, rectangles, lines, polylines, circles,
// texts. Without antialiasing for the straight shapes, so that an edge of a
// trace is one column of pixels.
void PaintScene(QPainter& painter, const Scene& scene);

// The scene as a standalone SVG document (UTF-8), the same size in pixels.
QByteArray SceneToSvg(const Scene& scene);

// Writes the scene to `path`, as SVG or else as a PNG, whole or not at all,
// and says in `status` which it was: saved, or why not.
bool SaveScene(const Scene& scene, const QString& path, bool svg, QLabel* status);

// An axis's tick step: 1, 2 or 5 times a power of ten, the smallest that
// gives at most `ticks` steps over `span` (> 0).
double TickStep(double span, int ticks);
// A tick's number with as many decimals as the step needs.
QString TickText(double value, double step, char decimalSeparator);

}  // namespace ravok::ui
