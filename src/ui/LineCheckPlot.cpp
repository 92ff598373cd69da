/*
 * Turns a line check's progress reports into a picture that can be shown or saved as a PNG.
 * Reports go through the window into the series, which cleans them and keeps them as points and
 * per-second error counts. The scene builder makes axes, curves, bars and legends from that series
 * alone, and the view calls it afresh for each paint and each saved picture. The view reads the
 * window's own series by reference, so a change to the series shows only after an update of the
 * view. Begin has to come first: until then, and again after End, the series ignores reports.
 */
#include "LineCheckPlot.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace ravok::ui {

namespace {

const QColor kTextColor(0x20, 0x20, 0x20);
const QColor kAxisColor(0x60, 0x60, 0x60);
const QColor kGridColor(0xe4, 0xe4, 0xe4);
const QColor kExpectedColor(0x70, 0x70, 0x70);
const QColor kToleranceColor(0xe6, 0xee, 0xf8);

// Per-second entries kept at most: some twelve days; later errors count in
// the last one.
constexpr std::size_t kMaxSeconds = std::size_t{1} << 20;

}  // namespace

// Drops the previous check's points and outcome and opens the series for reports. The expected
// rate is stored as given, while the other two figures are held at zero or above.
void LineCheckSeries::Begin(QString title, double expectedRate, double plannedSeconds,
                            double tolerancePpm) {
    title_ = std::move(title);
    outcome_.clear();
    expectedRate_ = expectedRate;
    // With 0.0 as the first argument, std::max also turns a NaN into 0, since the comparison with
    // NaN is false.
    plannedSeconds_ = std::max(0.0, plannedSeconds);
    tolerancePpm_ = std::max(0.0, tolerancePpm);
    running_ = true;
    points_.clear();
    perSecond_.clear();
}

// Reports that arrive after End, or before the first Begin, are dropped here, so a finished plot
// keeps its final figures.
void LineCheckSeries::Add(const linecheck::LineCheckProgress& progress) {
    if (!running_) return;
    Append(progress.seconds, progress.measuredRate, progress.counts.Errors());
}

// Adds the result as one last point, so the curves end on the check's own totals and not on the
// latest progress report. A second call changes nothing, because the first one clears the running
// flag.
void LineCheckSeries::End(const linecheck::LineCheckResult& result, QString outcome) {
    if (!running_) return;
    outcome_ = std::move(outcome);
    // A check that never opened its ports has nothing to add.
    if (result.opened) Append(result.seconds, result.measuredRate, result.counts.Errors());
    running_ = false;
}

// Takes running totals, not differences, and derives the errors of each second from the growth
// since the previous point. A report with a negative or non-finite time is dropped whole; its
// errors are not lost, as the next good report's total includes them.
void LineCheckSeries::Append(double seconds, std::optional<double> rate, std::uint64_t errors) {
    if (!std::isfinite(seconds) || seconds < 0) return;
    Point point;
    point.seconds = seconds;
    // A rate that is zero, negative or not finite leaves the point without one, but its time and
    // errors still count.
    if (rate && std::isfinite(*rate) && *rate > 0) point.rate = rate;
    point.errors = errors;
    const Point last = points_.empty() ? Point{} : points_.back();
    // Time and the error count only grow; a report that says otherwise
    // changes nothing drawn so far.
    point.seconds = std::max(point.seconds, last.seconds);
    // Holding the count at the last one also keeps the unsigned subtraction below from wrapping
    // round to a huge number.
    point.errors = std::max(point.errors, last.errors);
    if (point.errors > last.errors) {
        // A second includes its upper end: a report at 2.0 s gives index 1 and one at 2.3 s gives
        // index 2. At 0 s the result would be -1, so it is raised to 0.
        const double second = std::max(0.0, std::ceil(point.seconds) - 1);
        const std::size_t index = std::min(static_cast<std::size_t>(second), kMaxSeconds - 1);
        // The list grows only when errors arrive, so it ends at the last second that had any and
        // may be much shorter than the check. Seconds skipped on the way are filled with 0.
        if (perSecond_.size() <= index) perSecond_.resize(index + 1, 0);
        // All errors since the previous point go to the second of this report, even if the two
        // reports lie several seconds apart.
        perSecond_[index] += point.errors - last.errors;
    }
    points_.push_back(point);
    if (points_.size() > kMaxPoints) {
        // Every other point goes, the first and the last stay.
        std::size_t kept = 1;
        // Compacts in place: the write position never passes the read position, so no point is
        // overwritten before it is copied. With 8193 points, indices 2 to 8190 give 4095 points,
        // and with the first and last 4097 remain. The totals curve stays correct because each
        // point carries the full count.
        for (std::size_t i = 2; i + 1 < points_.size(); i += 2) points_[kept++] = points_[i];
        points_[kept++] = points_.back();
        points_.resize(kept);
    }
}

// Works in two stages: first the ranges and the two areas, then the drawing, which places
// everything through the layout's X and Y functions. Those functions divide by the axis ranges, so
// each range must be above zero before anything is drawn.
Scene BuildLineCheckPlotScene(const LineCheckSeries& series, QSize size, const QFont& font,
                              char sep, std::optional<double> now, LineCheckPlotLayout* layoutOut) {
    Scene scene;
    scene.size = size;
    scene.font = font;
    const QFontMetricsF metrics(font);
    const double line = metrics.height();
    const auto& points = series.Points();
    const auto& perSecond = series.ErrorsPerSecond();

    LineCheckPlotLayout layout;
    double end = points.empty() ? 0 : points.back().seconds;
    // During a check with a set length the axis spans the whole plan from the start; without one
    // it grows with the time. Once the check has ended, `now` is empty and the axis closes up to
    // the last point.
    if (now) end = std::max({end, *now, series.PlannedSeconds()});
    layout.endSeconds = end > 0 ? end : 1;

    // The rate's range: every measured rate and the tolerance around the
    // rate asked for.
    const double expected = series.ExpectedRate();
    // Parts per million of the rate: 1000000 baud at 100 ppm gives 100, so the range starts as
    // 999900 to 1000100.
    const double tolerance = expected * series.TolerancePpm() * 1e-6;
    double low = expected - tolerance, high = expected + tolerance;
    for (const auto& point : points) {
        if (!point.rate) continue;
        low = std::min(low, *point.rate);
        high = std::max(high, *point.rate);
    }
    // Reached when there is no tolerance and no differing measurement. The added 1 matters before
    // the first check, when the expected rate is 0: the range becomes 0 to 1 and not empty.
    if (!(high > low)) {
        low = expected * 0.99;
        high = expected * 1.01 + 1;
    }
    // The factor 1.1 allows for the 5 percent margin that the next two lines add at each end
    // before rounding outwards to whole steps.
    const double rateStep = TickStep((high - low) * 1.1, 5);
    layout.rateLow = std::floor((low - (high - low) * 0.05) / rateStep) * rateStep;
    layout.rateHigh = std::ceil((high + (high - low) * 0.05) / rateStep) * rateStep;
    std::uint64_t peak = 0;
    for (const std::uint64_t n : perSecond) peak = std::max(peak, n);
    const std::uint64_t total = points.empty() ? 0 : points.back().errors;
    // Counting at least one error keeps both error axes above zero in a check without errors.
    const double perSecondStep = TickStep(std::max<double>(static_cast<double>(peak), 1), 4);
    layout.perSecondHigh =
        std::ceil(std::max<double>(static_cast<double>(peak), 1) / perSecondStep) * perSecondStep;
    const double totalStep = TickStep(std::max<double>(static_cast<double>(total), 1), 4);
    layout.totalHigh =
        std::ceil(std::max<double>(static_cast<double>(total), 1) / totalStep) * totalStep;

    // Room for the axes' numbers on both sides.
    const auto widest = [&](double top, double step) {
        return metrics.horizontalAdvance(TickText(top, step, sep)) + 10;
    };
    // Both areas share the wider of the two left margins, and the same right edge. X() relies on
    // this: it uses the rate area alone, yet places things in the error area too.
    const double left = 10 + std::max(widest(layout.rateHigh, rateStep),
                                      widest(layout.perSecondHigh, perSecondStep));
    const double right = size.width() - 10 - widest(layout.totalHigh, totalStep);
    const double titleBase = 8 + metrics.ascent();
    const double top = titleBase + line * 1.8;
    const double bottom = size.height() - 8 - line * 1.6;
    const double gap = line * 2.2;
    // Each area gets half of what is left. For a height of 420, a line height of 16 and an ascent
    // of 13, top is 49.8, bottom 386.4 and the gap 35.2, so each area is 150.7 high.
    const double each = std::max(20.0, (bottom - top - gap) / 2);
    layout.rateArea = QRectF(QPointF(left, top), QPointF(right, top + each));
    layout.errorArea = QRectF(QPointF(left, top + each + gap), QPointF(right, bottom));

    QString title = series.Title().isEmpty() ? QStringLiteral("No line check yet") : series.Title();
    if (series.Running()) {
        // arg() applies to this literal only, so a percent sign in the title is left alone.
        // QString::number writes a point, which is then replaced by the chosen separator.
        title += QStringLiteral(": running, %1 s")
                     .arg(QString::number(now.value_or(end), 'f', 1)
                              .replace(u'.', QChar::fromLatin1(sep)));
    } else if (!series.Outcome().isEmpty()) {
        title += QStringLiteral(": ") + series.Outcome();
    }
    scene.texts.push_back({QPointF(10, titleBase), title, kTextColor, Qt::AlignLeft, true});

    // The frames and the horizontal grid with their numbers.
    const auto horizontalAxis = [&](const QRectF& area, double from, double to, double step,
                                    auto y) {
        // The small allowance keeps the topmost line when repeated addition overshoots: 0.1 added
        // three times comes out slightly above 0.3.
        for (double v = from; v <= to + step * 1e-9; v += step) {
            const double at = y(v);
            scene.lines.push_back(
                {QPointF(area.left(), at), QPointF(area.right(), at), kGridColor, 1, false});
            scene.texts.push_back({QPointF(area.left() - 5, at + metrics.ascent() / 2 - 1),
                                   TickText(v, step, sep), kAxisColor, Qt::AlignRight, false});
        }
    };
    horizontalAxis(layout.rateArea, layout.rateLow, layout.rateHigh, rateStep,
                   [&](double v) { return layout.YRate(v); });
    horizontalAxis(layout.errorArea, 0, layout.perSecondHigh, perSecondStep,
                   [&](double v) { return layout.YPerSecond(v); });
    // The total's numbers on the right, at its own steps.
    for (double v = 0; v <= layout.totalHigh + totalStep * 1e-9; v += totalStep) {
        scene.texts.push_back(
            {QPointF(layout.errorArea.right() + 5, layout.YTotal(v) + metrics.ascent() / 2 - 1),
             TickText(v, totalStep, sep), kTotalErrorsColor, Qt::AlignLeft, false});
    }

    // The time axis under each area, its numbers under the lower one.
    const double timeStep = TickStep(layout.endSeconds, 10);
    for (double t = 0; t <= layout.endSeconds + timeStep * 1e-9; t += timeStep) {
        const double x = layout.X(t);
        for (const QRectF& area : {layout.rateArea, layout.errorArea}) {
            scene.lines.push_back(
                {QPointF(x, area.bottom()), QPointF(x, area.bottom() + 4), kAxisColor, 1, false});
        }
        scene.texts.push_back({QPointF(x, layout.errorArea.bottom() + 5 + metrics.ascent()),
                               TickText(t, timeStep, sep), kAxisColor, Qt::AlignHCenter, false});
    }
    // The unit beside the numbers, where the right axis's numbers leave room.
    scene.texts.push_back(
        {QPointF(layout.errorArea.right() + 5, layout.errorArea.bottom() + 5 + metrics.ascent()),
         QStringLiteral("s"), kAxisColor, Qt::AlignLeft, false});

    // The rate asked for, and how far off the measured one may be.
    if (expected > 0 && tolerance > 0) {
        // Screen y grows downwards, so the higher rate gives the top edge of the band.
        scene.rects.push_back(
            {QRectF(QPointF(layout.rateArea.left(), layout.YRate(expected + tolerance)),
                    QPointF(layout.rateArea.right(), layout.YRate(expected - tolerance)))
                 .intersected(layout.rateArea),
             kToleranceColor});
    }
    if (expected > 0) {
        scene.lines.push_back({QPointF(layout.rateArea.left(), layout.YRate(expected)),
                               QPointF(layout.rateArea.right(), layout.YRate(expected)),
                               kExpectedColor, 1, true});
    }
    for (const QRectF& area : {layout.rateArea, layout.errorArea}) {
        scene.lines.push_back({area.bottomLeft(), area.bottomRight(), kAxisColor, 1, false});
        scene.lines.push_back({area.topLeft(), area.bottomLeft(), kAxisColor, 1, false});
    }
    scene.lines.push_back(
        {layout.errorArea.topRight(), layout.errorArea.bottomRight(), kTotalErrorsColor, 1, false});

    // The measured rate.
    QPolygonF rate;
    for (const auto& point : points) {
        // Points without a rate are skipped, so the curve joins the measured points on either side
        // of them directly.
        if (point.rate) rate << QPointF(layout.X(point.seconds), layout.YRate(*point.rate));
    }
    // One point makes no line, so the first measurement shows as a circle until a second arrives.
    if (rate.size() == 1) scene.circles.push_back({rate.front(), 2.5, kRateColor});
    if (rate.size() > 1) scene.polylines.push_back({rate, kRateColor, 2});
    if (rate.isEmpty()) {
        scene.texts.push_back({layout.rateArea.center(), QStringLiteral("no rate measured yet"),
                               kAxisColor, Qt::AlignHCenter, false});
    }

    // The errors of each second as bars; where a second is narrower than
    // two pixels, the worst second of each pixel column.
    const double secondWidth = layout.X(1) - layout.X(0);
    const double base = layout.errorArea.bottom();
    if (secondWidth >= 2) {
        for (std::size_t k = 0; k < perSecond.size(); ++k) {
            if (perSecond[k] == 0) continue;
            const double x0 = layout.X(static_cast<double>(k));
            // Ending one pixel early leaves a gap between neighbouring bars; at the limit of two
            // pixels per second the bar is still one pixel wide.
            const double x1 = layout.X(static_cast<double>(k + 1)) - 1;
            scene.rects.push_back(
                {QRectF(QPointF(x0, layout.YPerSecond(static_cast<double>(perSecond[k]))),
                        QPointF(x1, base)),
                 kPerSecondColor});
        }
    } else {
        // The extra column is needed because the clamp below can return the full width itself as
        // an index.
        std::vector<std::uint64_t> columns(static_cast<std::size_t>(size.width()) + 1, 0);
        for (std::size_t k = 0; k < perSecond.size(); ++k) {
            const auto column = static_cast<std::size_t>(
                std::clamp(layout.X(static_cast<double>(k)), 0.0, double(size.width())));
            // With 3600 seconds over 600 pixels, six seconds share a column. Taking their maximum
            // and not their sum keeps the bar within the axis, whose top comes from the worst
            // single second.
            columns[column] = std::max(columns[column], perSecond[k]);
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (columns[c] == 0) continue;
            scene.rects.push_back({QRectF(QPointF(double(c), layout.YPerSecond(double(columns[c]))),
                                          QPointF(double(c) + 1, base)),
                                   kPerSecondColor});
        }
    }

    // The errors in total.
    QPolygonF totals;
    for (const auto& point : points) {
        totals << QPointF(layout.X(point.seconds),
                          layout.YTotal(static_cast<double>(point.errors)));
    }
    if (totals.size() > 1) scene.polylines.push_back({totals, kTotalErrorsColor, 2});

    // Where the check is now.
    if (now) {
        // The axis end was taken as at least `now`, so the cursor stays inside the areas.
        const double x = layout.X(*now);
        for (const QRectF& area : {layout.rateArea, layout.errorArea}) {
            scene.lines.push_back(
                {QPointF(x, area.top()), QPointF(x, area.bottom()), kAxisColor, 1, true});
        }
    }

    // What each line is.
    const double legendRate = layout.rateArea.top() - 5;
    scene.texts.push_back({QPointF(layout.rateArea.left(), legendRate),
                           QStringLiteral("measured rate, baud"), kRateColor, Qt::AlignLeft,
                           false});
    // Before any check there is no rate asked for to show.
    if (expected > 0) {
        scene.texts.push_back({QPointF(layout.rateArea.right(), legendRate),
                               QStringLiteral("dashed: %1 asked, shaded: \u00b1%2 ppm")
                                   .arg(QString::number(std::llround(expected)))
                                   .arg(QString::number(std::llround(series.TolerancePpm()))),
                               kExpectedColor, Qt::AlignRight, false});
    }
    const double legendErrors = layout.errorArea.top() - 5;
    scene.texts.push_back({QPointF(layout.errorArea.left(), legendErrors),
                           QStringLiteral("errors per second (bars)"), QColor(0xc0, 0x40, 0x40),
                           Qt::AlignLeft, false});
    scene.texts.push_back({QPointF(layout.errorArea.right(), legendErrors),
                           QStringLiteral("errors in total (line, right axis): %1").arg(total),
                           kTotalErrorsColor, Qt::AlignRight, false});

    if (layoutOut) *layoutOut = layout;
    return scene;
}

LineCheckPlotView::LineCheckPlotView(const LineCheckSeries& series, char decimalSeparator,
                                     QWidget* parent)
    : QWidget(parent), series_(series), decimalSeparator_(decimalSeparator) {
    setObjectName(QStringLiteral("LineCheckPlotView"));
    setMinimumSize(420, 260);
    setAccessibleName(tr("Line check over time"));
    // Painted whole every time: nothing behind it needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// An empty result tells the scene builder that no check is running, which removes the cursor and
// ends the axis at the last point.
std::optional<double> LineCheckPlotView::Now() const {
    if (!series_.Running()) return std::nullopt;
    const double last = series_.Empty() ? 0 : series_.Points().back().seconds;
    // Reports come four times a second; between two the cursor moves on,
    // but never far past the last one (a check that stalls still reports).
    const double since =
        sinceReport_.isValid() ? static_cast<double>(sinceReport_.elapsed()) / 1000 : 0;
    // With a last report at 12.0 s, the cursor stands at 12.2 after 0.2 s and waits at 12.5
    // however long the next report takes.
    return last + std::min(since, 0.5);
}

Scene LineCheckPlotView::SceneAt(QSize size, LineCheckPlotLayout* layout) const {
    QFont font = this->font();
    // A size in points would depend on the resolution of the device painted on. Fixing it in
    // pixels keeps the text as large as the layout measured it, on the screen and in a saved
    // picture.
    font.setPixelSize(QFontInfo(font).pixelSize());
    return BuildLineCheckPlotScene(series_, size, font, decimalSeparator_, Now(), layout);
}

void LineCheckPlotView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Scene scene = SceneAt(size());
    // The palette is applied to this paint's own scene only; SavePng uses the scene as it was
    // built.
    FollowPalette(scene, palette());
    PaintScene(painter, scene);
}

// The timer is only set up here and left stopped; FollowRunning starts it. The widgets and the
// timer are children of the window, which deletes them.
LineCheckPlotWindow::LineCheckPlotWindow(QWidget* parent, char decimalSeparator)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("LineCheckPlotWindow"));
    setWindowTitle(tr("Line check over time"));
    view_ = new LineCheckPlotView(series_, decimalSeparator, this);
    auto* save = new QPushButton(tr("Save PNG..."), this);
    save->setObjectName(QStringLiteral("btnLineCheckPlotSave"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("lbLineCheckPlotStatus"));
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    repaint_ = new QTimer(this);
    repaint_->setInterval(kRepaintMs);
    connect(repaint_, &QTimer::timeout, view_, qOverload<>(&QWidget::update));
    connect(save, &QPushButton::clicked, this, [this] { SaveAs(); });

    auto* controls = new QHBoxLayout;
    controls->addWidget(status_, 1);
    controls->addWidget(save);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_, 1);
    layout->addLayout(controls);
}

// The series has to begin before FollowRunning, which reads its running state. Reported() restarts
// the clock, so the cursor does not count time from an earlier check.
void LineCheckPlotWindow::Begin(QString title, double expectedRate, double plannedSeconds,
                                double tolerancePpm) {
    series_.Begin(std::move(title), expectedRate, plannedSeconds, tolerancePpm);
    view_->Reported();
    status_->clear();
    FollowRunning();
    view_->update();
}

void LineCheckPlotWindow::Add(const linecheck::LineCheckProgress& progress) {
    series_.Add(progress);
    view_->Reported();
    view_->update();
}

void LineCheckPlotWindow::End(const linecheck::LineCheckResult& result, QString outcome) {
    series_.End(result, std::move(outcome));
    // This stops the timer now that the series has ended, so the update after it is what brings
    // the final figures and the outcome to the screen.
    FollowRunning();
    view_->update();
}

// Derives the timer's state from both conditions each time, so it can be called after any change
// of either and in any order. A hidden window still collects reports but causes no timed repaints.
void LineCheckPlotWindow::FollowRunning() {
    if (series_.Running() && isVisible()) {
        repaint_->start();
    } else {
        repaint_->stop();
    }
}

void LineCheckPlotWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt has already marked the window visible when this event arrives, so a check that began
    // while it was hidden starts repainting here.
    FollowRunning();
}

void LineCheckPlotWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    FollowRunning();
}

QString LineCheckPlotWindow::PathBesideLog(const QString& logPath) {
    const QFileInfo log(logPath);
    // completeBaseName() cuts only the last suffix: "run.2.txt" becomes "run.2-plot.png" in the
    // same folder.
    return log.dir().filePath(log.completeBaseName() + QStringLiteral("-plot.png"));
}

bool LineCheckPlotWindow::SavePng(const QString& path) {
    // Each dimension is raised separately to its minimum: a view of 600 by 500 is saved as 760 by
    // 500. The scene is laid out anew for that size, not scaled, and during a check it includes
    // the cursor.
    return SaveScene(view_->SceneAt(view_->size().expandedTo(QSize(760, 420))), path, false,
                     status_);
}

void LineCheckPlotWindow::SaveAs() {
    // The time is written with hyphens because Windows does not allow colons in file names.
    const QString name =
        QStringLiteral("ravok-line-check-%1.png")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss")));
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Save as PNG"), QDir::home().filePath(name), tr("PNG pictures (*.png)"));
    // An empty path means that the dialog was cancelled.
    if (!path.isEmpty()) SavePng(path);
}

}  // namespace ravok::ui
