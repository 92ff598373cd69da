/*
 * Works out where a receiver at one rate samples a ten-bit frame sent at another, and draws the
 * trace, the samples and a verdict as a Scene. The window's Update turns the stored setting and
 * target into a WaveformSetup for the view, which builds the scene afresh from it for each paint
 * and each export. The calculations divide by both rates, so a setup must hold positive ones
 * before a scene is built.
 */
#include "Waveform.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace ravok::ui {

namespace {

// The picture shows at least one idle bit before the frame and one after;
// it stretches to the receiver's last sample, but not beyond this many bits.
constexpr double kBitsBefore = 1;
constexpr double kMinBitsAfterStart = kFrameBits + 1;
// Reached when the line runs about 4.16 times as fast as the receiver: 9.5 * 4.16 + 0.5 is about
// 40.
constexpr double kMaxBitsAfterStart = 40;

const QColor kGridColor(0xd8, 0xd8, 0xd8);
const QColor kTextColor(0x20, 0x20, 0x20);
const QColor kAxisColor(0x60, 0x60, 0x60);
constexpr int kMargin = 14;

// QString::number writes a point whatever the locale, so that is what gets replaced: 14.7456 with
// six digits and a comma gives "14,7456". Trailing zeros are dropped, unlike in Fixed.
QString Decimal(double value, int significant, char decimalSeparator) {
    return QString::number(value, 'g', significant)
        .replace(u'.', QChar::fromLatin1(decimalSeparator));
}

QString Fixed(double value, int decimals, char decimalSeparator) {
    return QString::number(value, 'f', decimals).replace(u'.', QChar::fromLatin1(decimalSeparator));
}

QString RateName(double rate) { return QString::number(std::llround(rate)); }

}  // namespace

// 0x55 has four ones in its seven data bits, so the parity bit is low and the frame alternates
// low, high from start to stop: each bit boundary is an edge.
std::array<bool, kFrameBits> TestCharacterFrame() {
    constexpr unsigned kCharacter = 0x55;  // "U"
    constexpr int kDataBits = 7;
    std::array<bool, kFrameBits> levels{};
    levels[0] = false;  // start
    int ones = 0;
    for (int bit = 0; bit < kDataBits; ++bit) {
        const bool one = ((kCharacter >> bit) & 1u) != 0;
        levels[static_cast<std::size_t>(1 + bit)] = one;
        ones += one ? 1 : 0;
    }
    levels[8] = ones % 2 != 0;  // even parity: the ones, parity included, are even
    levels[9] = true;           // stop
    return levels;
}

std::vector<SamplePoint> SamplePoints(const WaveformSetup& setup) {
    const auto frame = TestCharacterFrame();
    const double lineBitUs = 1e6 / setup.lineRate;
    const double receiverBitUs = 1e6 / setup.receiverRate;
    std::vector<SamplePoint> samples;
    for (int k = 0; k < kFrameBits; ++k) {
        SamplePoint sample;
        sample.us = (k + 0.5) * receiverBitUs;
        // A sample on a boundary reads the bit that begins there.
        const double lineBits = sample.us / lineBitUs;
        // The cap comes before the cast because converting a double too large for int is
        // undefined; a million bits is past the frame in any case.
        sample.lineBit = static_cast<int>(std::min(std::floor(lineBits), 1e6));
        sample.high = sample.lineBit < 0 || sample.lineBit >= kFrameBits
                          ? true
                          : frame[static_cast<std::size_t>(sample.lineBit)];
        samples.push_back(sample);
    }
    return samples;
}

// The last sample is at 9.5 * lineRate / receiverRate line bits, the stop bit's middle at 9.5. A
// receiver at 100000 on a line at 102000 samples 9.5 * 0.02 = 0.19 bit times late.
double StopSampleOffset(const WaveformSetup& setup) {
    return (kFrameBits - 0.5) * (setup.lineRate / setup.receiverRate - 1);
}

QString WaveformTitle(const WaveformSetup& setup) {
    return QStringLiteral("\"U\" in 7E1 at %1: bit time %2 \u00b5s; receiver at %3")
        .arg(setup.lineName, Decimal(1e6 / setup.lineRate, 6, setup.decimalSeparator),
             setup.receiverName);
}

// Heights come from the font and the size, x from time through `layout`, so startUs, endUs and
// plot must be set before the first XForTime call.
Scene BuildWaveformScene(const WaveformSetup& setup, QSize size, const QFont& font,
                         WaveformLayout* layoutOut) {
    Scene scene;
    scene.size = size;
    scene.font = font;
    const QFontMetricsF metrics(font);
    const double lineHeight = metrics.height();
    const char sep = setup.decimalSeparator;
    const double bitUs = 1e6 / setup.lineRate;
    const std::vector<SamplePoint> samples = SamplePoints(setup);

    WaveformLayout layout;
    layout.startUs = -kBitsBefore * bitUs;
    const double lastSampleBits = samples.back().us / bitUs;
    // Leaves half a bit after the last sample. At a rate ratio of 3.255 that sample is at 30.92
    // bits and the picture ends at 31.42; with equal rates 9.5 + 0.5 = 10 is raised to 11.
    layout.endUs = std::clamp(lastSampleBits + 0.5, kMinBitsAfterStart, kMaxBitsAfterStart) * bitUs;
    const double margin = kMargin;
    const double titleBase = margin + metrics.ascent();
    const double labelBase = titleBase + lineHeight * 1.6;
    const double noteBase = size.height() - margin;
    const double tickLabelBase = noteBase - lineHeight * 1.5;
    const double axisY = tickLabelBase - metrics.ascent() - 6;
    layout.highY = labelBase + lineHeight;
    // In a short picture the space above the axis can run out; the trace keeps a height of at
    // least 20 even then.
    layout.lowY = std::max(layout.highY + 20, axisY - lineHeight * 1.8);
    layout.plot = QRectF(QPointF(margin + 4, labelBase - metrics.ascent()),
                         QPointF(size.width() - margin - 4, axisY));

    // The title.
    scene.texts.push_back(
        {QPointF(margin, titleBase), WaveformTitle(setup), kTextColor, Qt::AlignLeft, true});

    // The bit cells: a light line at each boundary, the bit's name above.
    const auto frame = TestCharacterFrame();
    const double bitWidth = layout.XForTime(bitUs) - layout.XForTime(0);
    const bool roomy = metrics.horizontalAdvance(QStringLiteral("start")) + 4 <= bitWidth;
    // Ten cells have eleven boundaries, so the last pass draws its line and leaves before a name.
    for (int bit = 0; bit <= kFrameBits; ++bit) {
        const double x = layout.XForTime(bit * bitUs);
        scene.lines.push_back(
            {QPointF(x, labelBase + 4), QPointF(x, axisY), kGridColor, 1, bit != 0});
        if (bit == kFrameBits) break;
        QString name;
        if (bit == 0) {
            name = roomy ? QStringLiteral("start") : QStringLiteral("St");
        } else if (bit == 9) {
            name = roomy ? QStringLiteral("stop") : QStringLiteral("Sp");
        } else if (bit == 8) {
            name = QStringLiteral("P");
        } else {
            name = QString::number(bit - 1);
        }
        scene.texts.push_back(
            {QPointF(x + bitWidth / 2, labelBase), name, kAxisColor, Qt::AlignHCenter, false});
    }
    scene.texts.push_back({QPointF(layout.XForTime(-bitUs / 2), labelBase), QStringLiteral("idle"),
                           kAxisColor, Qt::AlignHCenter, false});

    // The trace: idle high from the left edge, the ten bits, idle high to
    // the right edge.
    QPolygonF trace;
    const auto y = [&](bool high) { return high ? layout.highY : layout.lowY; };
    trace << QPointF(layout.plot.left(), layout.highY);
    bool level = true;
    for (int bit = 0; bit < kFrameBits; ++bit) {
        const bool next = frame[static_cast<std::size_t>(bit)];
        // Points are added only where the level changes, two at the same x, which makes the edge
        // vertical. `level` starts as idle high, so the low start bit gives the first edge at time
        // 0.
        if (next != level) {
            const double x = layout.XForTime(bit * bitUs);
            trace << QPointF(x, y(level)) << QPointF(x, y(next));
            level = next;
        }
    }
    if (!level) {
        const double x = layout.XForTime(kFrameBits * bitUs);
        trace << QPointF(x, y(false)) << QPointF(x, y(true));
    }
    trace << QPointF(layout.plot.right(), layout.highY);
    scene.polylines.push_back({trace, kTraceColor, 2});

    // The samples: a line through the trace and a dot on the level read,
    // the sample's number under it.
    int wrong = 0;
    int beyond = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const SamplePoint& sample = samples[k];
        // A sample is judged by its bit, not its level: at a ratio of 3.255 the third falls at 2.5
        // * 3.255 = 8.14, in the parity bit, which is low like the bit it was meant for, and is
        // still red.
        const bool right = sample.Right(static_cast<int>(k));
        if (!right) ++wrong;
        // Skipped after the count above, so the note's number of wrong samples includes those past
        // the right edge.
        if (sample.us > layout.endUs) {
            ++beyond;
            continue;
        }
        const QColor color = right ? kRightSampleColor : kWrongSampleColor;
        const double x = layout.XForTime(sample.us);
        scene.lines.push_back(
            {QPointF(x, layout.highY - 8), QPointF(x, layout.lowY + 8), color, 1, false});
        scene.circles.push_back({QPointF(x, y(sample.high)), 3.5, color});
        scene.texts.push_back({QPointF(x, layout.lowY + 8 + metrics.ascent()),
                               QString::number(k + 1), color, Qt::AlignHCenter, false});
    }

    // The time axis in microseconds.
    scene.lines.push_back({QPointF(layout.plot.left(), axisY), QPointF(layout.plot.right(), axisY),
                           kAxisColor, 1, false});
    // The last number carries the unit.
    const double step = TickStep(layout.endUs - layout.startUs, 10);
    const double lastTick = std::floor(layout.endUs / step + 1e-9) * step;
    // Starts at the first multiple of the step inside the left edge: from -10 to 110 with a step
    // of 20, the ticks run from 0 to 100. Repeated adding gathers rounding error, hence the
    // tolerance at the end.
    for (double t = std::ceil(layout.startUs / step) * step; t <= lastTick + step * 1e-6;
         t += step) {
        const double x = layout.XForTime(t);
        scene.lines.push_back({QPointF(x, axisY), QPointF(x, axisY + 5), kAxisColor, 1, false});
        QString number = TickText(t, step, sep);
        // The loop's own end test applied to the next tick: true only for the last one.
        if (t + step > lastTick + step * 1e-6) number += QStringLiteral(" \u00b5s");
        scene.texts.push_back(
            {QPointF(x, tickLabelBase), number, kAxisColor, Qt::AlignHCenter, false});
    }

    // What it comes to.
    const double offset = StopSampleOffset(setup);
    // At a ratio of 3.2552 the offset is 9.5 * 2.2552 = 21.424, and the note reads "Stop bit
    // sampled 21.424 bit times after its middle: 10 of 10 samples fall in the wrong bit (red)."
    QString note = std::fabs(offset) < 5e-5
                       ? QStringLiteral("Stop bit sampled in its middle")
                       : QStringLiteral("Stop bit sampled %1 bit times %2 its middle")
                             .arg(Fixed(std::fabs(offset), 3, sep),
                                  offset > 0 ? QStringLiteral("after") : QStringLiteral("before"));
    note += wrong == 0 ? QStringLiteral(": every sample falls in its own bit.")
                       : QStringLiteral(": %1 of %2 samples fall in the wrong bit (red).")
                             .arg(wrong)
                             .arg(kFrameBits);
    if (beyond > 0) note += QStringLiteral(" %1 beyond the right edge.").arg(beyond);
    scene.texts.push_back({QPointF(margin, noteBase), note,
                           wrong == 0 ? kTextColor : kWrongSampleColor, Qt::AlignLeft, false});

    if (layoutOut) *layoutOut = layout;
    return scene;
}

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("WaveformView"));
    setMinimumSize(480, 220);
    setAccessibleName(tr("Test character on the line"));
}

void WaveformView::SetSetup(const WaveformSetup& setup) {
    setup_ = setup;
    // Wide enough for the whole title in the window's font, whatever its size.
    QFont bold = font();
    bold.setBold(true);
    setMinimumWidth(std::max(
        480, QFontMetrics(bold).horizontalAdvance(WaveformTitle(setup)) + 2 * kMargin + 8));
    setAccessibleDescription(QStringLiteral("\"U\" in 7E1 at %1, sampled by a receiver at %2")
                                 .arg(setup.lineName, setup.receiverName));
    update();
}

Scene WaveformView::SceneAt(QSize size, WaveformLayout* layout) const {
    QFont font = this->font();
    // A font set in points reports a pixel size of -1, so QFontInfo supplies the size in use.
    font.setPixelSize(QFontInfo(font).pixelSize());
    return BuildWaveformScene(setup_, size, font, layout);
}

void WaveformView::paintEvent(QPaintEvent*) {
    // Both rates are 0 until the first SetSetup; nothing is drawn then, as the scene divides by
    // them.
    if (setup_.lineRate <= 0 || setup_.receiverRate <= 0) return;
    QPainter painter(this);
    Scene scene = SceneAt(size());
    // Done here and not in SceneAt, so that the scenes handed to SaveScene keep the fixed colours.
    FollowPalette(scene, palette());
    PaintScene(painter, scene);
}

WaveformWindow::WaveformWindow(QWidget* parent, char decimalSeparator)
    : QWidget(parent, Qt::Window), decimalSeparator_(decimalSeparator) {
    setObjectName(QStringLiteral("WaveformWindow"));
    setWindowTitle(tr("Test character on the line"));
    view_ = new WaveformView(this);
    receiver_ = new QComboBox(this);
    receiver_->setObjectName(QStringLiteral("cbWaveformReceiver"));
    receiver_->setAccessibleName(tr("Receiver rate"));
    // SetTarget and Update rely on this order: 0 is the registers' rate, 1 the target. Adding the
    // first item changes the current index, so the signal is connected only later, once status_
    // exists for Update.
    receiver_->addItems({tr("Receiver at the same registers' 14.7456 MHz rate"),
                         tr("Receiver at the target rate")});
    auto* savePng = new QPushButton(tr("Save PNG..."), this);
    savePng->setObjectName(QStringLiteral("btnWaveformSavePng"));
    auto* saveSvg = new QPushButton(tr("Save SVG..."), this);
    saveSvg->setObjectName(QStringLiteral("btnWaveformSaveSvg"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("lbWaveformStatus"));
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* controls = new QHBoxLayout;
    controls->addWidget(receiver_);
    controls->addStretch(1);
    controls->addWidget(savePng);
    controls->addWidget(saveSvg);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_, 1);
    layout->addLayout(controls);
    layout->addWidget(status_);

    connect(receiver_, &QComboBox::currentIndexChanged, this, [this] { Update(); });
    connect(savePng, &QPushButton::clicked, this, [this] { SaveAs(false); });
    connect(saveSvg, &QPushButton::clicked, this, [this] { SaveAs(true); });
    // Comes last because it uses receiver_ and status_: it disables the target item and, with no
    // setting yet, shows the hint.
    SetTarget(std::nullopt);
}

void WaveformWindow::SetSetting(const DivisorSetting& setting) {
    setting_ = setting;
    Update();
}

void WaveformWindow::SetTarget(std::optional<double> target) {
    const bool had = target_.has_value();
    target_ = target && *target > 0 ? target : std::nullopt;
    // The target item is offered only with a target; it is picked when a
    // target appears and left when it goes.
    const QSignalBlocker block(receiver_);
    // The blocker keeps the index changes below from calling Update; the one call at the end runs
    // once item and index are settled.
    if (auto* model = qobject_cast<QStandardItemModel*>(receiver_->model())) {
        if (QStandardItem* item = model->item(1)) item->setEnabled(target_.has_value());
    }
    // Only on the change from no target to one, so that a new value leaves the user's choice of
    // receiver alone.
    if (target_ && !had) receiver_->setCurrentIndex(1);
    if (!target_) receiver_->setCurrentIndex(0);
    Update();
}

void WaveformWindow::Update() {
    if (!setting_) {
        status_->setText(tr("Pick a setting in the list: the picture shows its rate."));
        return;
    }
    const std::uint32_t divider = ComputeDivider(*setting_);
    if (divider == 0) return;
    WaveformSetup setup;
    setup.decimalSeparator = decimalSeparator_;
    setup.lineRate = static_cast<double>(kClock48) / divider;
    setup.lineName = QStringLiteral("%1 baud").arg(RateName(setup.lineRate));
    if (receiver_->currentIndex() == 1 && target_) {
        setup.receiverRate = *target_;
        // Ten digits, because six would turn a target of 1500000 into 1.5e+06.
        setup.receiverName =
            QStringLiteral("%1 baud, the target").arg(Decimal(*target_, 10, decimalSeparator_));
    } else {
        // The same divider under both clocks, so the ratio of line to receiver rate is the same
        // for each setting.
        setup.receiverRate = static_cast<double>(kClock14) / divider;
        setup.receiverName =
            QStringLiteral("%1 baud, the same registers at %2 MHz")
                .arg(RateName(setup.receiverRate), Decimal(14.7456, 6, decimalSeparator_));
    }
    view_->SetSetup(setup);
    status_->clear();
}

// Each dimension is raised on its own: a view of 600 by 400 exports at 860 by 400.
QSize WaveformWindow::ExportSize() const { return view_->size().expandedTo(QSize(860, 300)); }

bool WaveformWindow::SavePng(const QString& path) {
    return SaveScene(view_->SceneAt(ExportSize()), path, false, status_);
}

bool WaveformWindow::SaveSvg(const QString& path) {
    return SaveScene(view_->SceneAt(ExportSize()), path, true, status_);
}

void WaveformWindow::SaveAs(bool svg) {
    const QString suffix = svg ? QStringLiteral("svg") : QStringLiteral("png");
    const QString name =
        QStringLiteral("ravok-U-%1.%2").arg(view_->Setup().lineName.section(u' ', 0, 0), suffix);
    const QString path = QFileDialog::getSaveFileName(
        this, svg ? tr("Save as SVG") : tr("Save as PNG"), QDir::home().filePath(name),
        svg ? tr("SVG pictures (*.svg)") : tr("PNG pictures (*.png)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    if (svg) {
        SaveSvg(path);
    } else {
        SavePng(path);
    }
}

}  // namespace ravok::ui
