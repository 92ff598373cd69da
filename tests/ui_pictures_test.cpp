// The window's two pictures, rendered offscreen: the test character on the
// line with a receiver's samples (edges and marks at the pixels the bit
// times give, the SVG export), and the line check over time (the plotted
// series against the reports fed to it, across a check's end and the next
// check).

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPalette>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <cmath>
#include <optional>

#include "LineCheckPanel.h"
#include "LineCheckPlot.h"
#include "MainUnit.h"
#include "Waveform.h"
#include "support/LineSimulator.h"
#include "support/WindowFixture.h"
#include "ui_MainUnit.h"

using namespace ravok;
using namespace ravok::ui;
using ravok::testing::k842105Row;
using ravok::testing::kHangBoundMs;
using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::RowOf;

namespace {

const QSize kPictureSize(900, 320);

QFont PictureFont() {
    QFont font = QApplication::font();
    font.setPixelSize(12);
    return font;
}

QImage Render(const Scene& scene) {
    QImage image(scene.size, QImage::Format_RGB32);
    QPainter painter(&image);
    PaintScene(painter, scene);
    return image;
}

// The middles of the runs of columns, on row `y`, that hold `color`.
std::vector<double> RunsOnRow(const QImage& image, int y, const QColor& color) {
    std::vector<double> middles;
    int start = -1;
    for (int x = 0; x <= image.width(); ++x) {
        const bool hit = x < image.width() && image.pixelColor(x, y) == color;
        if (hit && start < 0) start = x;
        if (!hit && start >= 0) {
            middles.push_back((start + x - 1) / 2.0);
            start = -1;
        }
    }
    return middles;
}

bool TraceNear(const QImage& image, double x, double y) {
    for (int dy = -1; dy <= 1; ++dy) {
        if (image.pixelColor(static_cast<int>(std::lround(x)),
                             static_cast<int>(std::lround(y)) + dy) == kTraceColor)
            return true;
    }
    return false;
}

// A row of the rate table, by its registers.
struct Row {
    const char* name;
    DivisorSetting setting;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

double Rate48(const DivisorSetting& s) { return 48e6 / ComputeDivider(s); }
double Rate14(const DivisorSetting& s) { return 14745600.0 / ComputeDivider(s); }

WaveformSetup LineAndReceiver(double lineRate, double receiverRate) {
    WaveformSetup setup;
    setup.lineRate = lineRate;
    setup.receiverRate = receiverRate;
    setup.lineName = QStringLiteral("line");
    setup.receiverName = QStringLiteral("receiver");
    return setup;
}

// The frame of "U" (0x55) in 7E1 from the start bit on: start 0, the data
// bits 1010101 least significant first, even parity 0, stop 1.
constexpr bool kFrame[kFrameBits] = {false, true,  false, true,  false,
                                     true,  false, true,  false, true};

class WaveformPictureTest : public ::testing::TestWithParam<Row> {};

// The trace changes level at each bit boundary of the frame that has an
// edge (all ten: "U" in 7E1 alternates from the start bit to the stop bit),
// at the column the row's bit time puts it, and nowhere else; each bit sits
// at its level, idle high on both sides.
TEST_P(WaveformPictureTest, EdgesSitAtTheColumnsTheBitTimeGives) {
    const DivisorSetting setting = GetParam().setting;
    const double bitUs = ComputeDivider(setting) / 48.0;  // 48 MHz / divider, in µs
    WaveformLayout layout;
    const QImage image = Render(BuildWaveformScene(
        LineAndReceiver(Rate48(setting), Rate14(setting)), kPictureSize, PictureFont(), &layout));
    // The axis spans at least an idle bit on each side of the frame.
    EXPECT_LE(layout.startUs, -bitUs * 0.999);
    EXPECT_GE(layout.endUs, 11 * bitUs * 0.999);
    EXPECT_DOUBLE_EQ(layout.XForTime(layout.startUs), layout.plot.left());
    EXPECT_DOUBLE_EQ(layout.XForTime(layout.endUs), layout.plot.right());

    const int middle = static_cast<int>((layout.highY + layout.lowY) / 2);
    const std::vector<double> edges = RunsOnRow(image, middle, kTraceColor);
    ASSERT_EQ(edges.size(), 10u);
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(edges[static_cast<std::size_t>(k)], layout.XForTime(k * bitUs), 1.5)
            << GetParam().name << ", edge " << k;
    }
    // Each bit's level across the middle half of the bit (a sample's dot
    // may cover part of it).
    const double quarter = (layout.XForTime(bitUs) - layout.XForTime(0)) / 4;
    for (int bit = -1; bit <= kFrameBits; ++bit) {
        const bool high = bit < 0 || bit >= kFrameBits || kFrame[bit];
        const double middleX = layout.XForTime((bit + 0.5) * bitUs);
        int atLevel = 0, atOther = 0;
        for (double x = middleX - quarter; x <= middleX + quarter; x += 1) {
            atLevel += TraceNear(image, x, high ? layout.highY : layout.lowY) ? 1 : 0;
            atOther += TraceNear(image, x, high ? layout.lowY : layout.highY) ? 1 : 0;
        }
        EXPECT_GT(atLevel, 0) << GetParam().name << ", bit " << bit;
        EXPECT_EQ(atOther, 0) << GetParam().name << ", bit " << bit;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WaveformPictureTest,
                         ::testing::Values(Row{"842105", {.DLL = 3, .N = 4, .M = 0, .SCR = 1}},
                                           Row{"9600000", {.DLL = 1, .N = 0, .M = 0, .SCR = 11}},
                                           Row{"666667", {.DLL = 1, .N = 2, .M = 2, .SCR = 0}},
                                           Row{"10435", {.DLL = 50, .N = 7, .M = 2, .SCR = 0}}),
                         [](const auto& info) { return std::string("rate") + info.param.name; });

// The receiver's samples: one mark per sample at (k + 1/2) of the
// receiver's bit time after the start edge, green where it falls in bit k
// of the line's frame, red where the drift has put it in another bit.
TEST(WaveformSamplesTest, MarksSitWhereTheDriftPutsThem) {
    const DivisorSetting row842105{.DLL = 3, .N = 4, .M = 0, .SCR = 1};
    const double line = Rate48(row842105);
    struct Case {
        const char* name;
        double receiver;
        int wrong;
    };
    const Case cases[] = {
        {"same rate", line, 0},
        {"1 % slow (833000)", 833000, 0},
        // 6 % slow: by the parity sample the drift passes half a bit.
        {"6 % slow", line * 0.94, 2},
        // 6 % fast: the stop bit's sample comes in the parity bit.
        {"6 % fast", line * 1.06, 1},
        // The same registers at 14.7456 MHz: 3.3 times slower.
        {"14.7456 MHz twin", Rate14(row842105), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveformLayout layout;
        const WaveformSetup setup = LineAndReceiver(line, c.receiver);
        const QImage image =
            Render(BuildWaveformScene(setup, kPictureSize, PictureFont(), &layout));
        std::vector<double> right, wrong;
        for (int k = 0; k < kFrameBits; ++k) {
            const double us = (k + 0.5) * 1e6 / c.receiver;
            const int lineBit = static_cast<int>(std::floor(us * line / 1e6));
            (lineBit == k ? right : wrong).push_back(layout.XForTime(us));
        }
        EXPECT_EQ(static_cast<int>(wrong.size()), c.wrong);
        // Above the trace only the marks' lines are drawn in their colours.
        for (const auto& [expected, color] :
             {std::pair{right, kRightSampleColor}, std::pair{wrong, kWrongSampleColor}}) {
            const std::vector<double> found =
                RunsOnRow(image, static_cast<int>(layout.highY) - 6, color);
            ASSERT_EQ(found.size(), expected.size()) << color.name().toStdString();
            for (std::size_t i = 0; i < found.size(); ++i) {
                EXPECT_NEAR(found[i], expected[i], 1.0) << color.name().toStdString() << " " << i;
            }
        }
        const std::vector<SamplePoint> samples = SamplePoints(setup);
        EXPECT_NEAR(StopSampleOffset(setup), (samples[9].us * line / 1e6) - 9.5, 1e-9);
    }
}

// A receiver so slow that its samples run past the picture: the picture
// stops at forty bits and says how many it left out.
TEST(WaveformSamplesTest, SamplesPastTheEdgeAreCountedNotDrawn) {
    // Eight line bits per receiver bit: samples at 4, 12, ... 76 line bits.
    const WaveformSetup setup = LineAndReceiver(842105, 842105 / 8.0);
    WaveformLayout layout;
    const Scene scene = BuildWaveformScene(setup, kPictureSize, PictureFont(), &layout);
    EXPECT_NEAR(layout.endUs, 40 * 1e6 / 842105, 1e-6);
    EXPECT_EQ(scene.circles.size(), 5u);
    bool told = false;
    for (const SceneText& text : scene.texts)
        told |= text.text.contains(" 5 beyond the right edge.");
    EXPECT_TRUE(told);
}

// The SVG export is a well-formed document of the picture's size, with the
// picture's shapes, and its texts escaped.
TEST(WaveformSvgTest, ExportIsWellFormedAndEscaped) {
    WaveformSetup setup = LineAndReceiver(842105.263, 258695.3);
    setup.lineName = QStringLiteral("a <line> & \"more\"");
    const Scene scene = BuildWaveformScene(setup, kPictureSize, PictureFont());
    QXmlStreamReader reader(SceneToSvg(scene));
    int polylines = 0, circles = 0;
    bool titleFound = false;
    QString width, height;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement()) continue;
        const auto name = reader.name();
        if (name == u"svg") {
            width = reader.attributes().value("width").toString();
            height = reader.attributes().value("height").toString();
        }
        if (name == u"polyline") ++polylines;
        if (name == u"circle") ++circles;
        if (name == u"text" && reader.readElementText().contains("a <line> & \"more\""))
            titleFound = true;
    }
    ASSERT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    EXPECT_EQ(width, "900");
    EXPECT_EQ(height, "320");
    EXPECT_EQ(polylines, 1);
    EXPECT_EQ(circles, kFrameBits);
    EXPECT_TRUE(titleFound);
}

linecheck::LineCheckProgress Report(double seconds, std::optional<double> rate,
                                    std::uint64_t corrupted, std::uint64_t lost = 0,
                                    std::uint64_t extra = 0) {
    linecheck::LineCheckProgress progress;
    progress.seconds = seconds;
    progress.measuredRate = rate;
    progress.counts.corrupted = corrupted;
    progress.counts.lost = lost;
    progress.counts.extra = extra;
    return progress;
}

// A scripted check: the series holds what the reports said, the errors of
// each second are the rises of the total within it, and the plot draws
// exactly those points where its axes put them.
TEST(LineCheckPlotTest, PlotsTheReportsOfAScriptedCheck) {
    LineCheckPlotWindow plot(nullptr, '.');
    plot.Begin("check", 842105, 3, 26300);
    plot.Add(Report(0.25, std::nullopt, 0));
    plot.Add(Report(0.5, 842000, 0));
    plot.Add(Report(0.75, 842100, 2));
    plot.Add(Report(1.0, 842150, 2, 1));
    plot.Add(Report(1.25, 842120, 2, 1));
    plot.Add(Report(1.75, 842090, 2, 1, 4));

    LineCheckPlotLayout layout;
    Scene scene = plot.View()->SceneAt(QSize(760, 420), &layout);
    // Running: the time axis spans the planned three seconds.
    EXPECT_GE(layout.endSeconds, 3.0);

    linecheck::LineCheckResult result;
    result.opened = true;
    result.seconds = 2.6;
    result.measuredRate = 842110;
    result.counts.corrupted = 4;
    result.counts.lost = 1;
    result.counts.extra = 4;
    plot.End(result, "completed");

    const LineCheckSeries& series = plot.Series();
    EXPECT_FALSE(series.Running());
    ASSERT_EQ(series.Points().size(), 7u);
    const std::vector<std::uint64_t> perSecond = series.ErrorsPerSecond();
    EXPECT_EQ(perSecond, (std::vector<std::uint64_t>{3, 4, 2}));

    scene = plot.View()->SceneAt(QSize(760, 420), &layout);
    EXPECT_DOUBLE_EQ(layout.endSeconds, 2.6);
    EXPECT_LE(layout.rateLow, 842105 * (1 - 0.0263));
    EXPECT_GE(layout.rateHigh, 842105 * (1 + 0.0263));
    const ScenePolyline* rates = nullptr;
    const ScenePolyline* totals = nullptr;
    for (const ScenePolyline& polyline : scene.polylines) {
        if (polyline.color == kRateColor) rates = &polyline;
        if (polyline.color == kTotalErrorsColor) totals = &polyline;
    }
    ASSERT_TRUE(rates && totals);
    const std::vector<std::pair<double, double>> expectedRates = {{0.5, 842000},  {0.75, 842100},
                                                                  {1.0, 842150},  {1.25, 842120},
                                                                  {1.75, 842090}, {2.6, 842110}};
    ASSERT_EQ(rates->points.size(), static_cast<qsizetype>(expectedRates.size()));
    for (std::size_t i = 0; i < expectedRates.size(); ++i) {
        EXPECT_NEAR(rates->points[static_cast<qsizetype>(i)].x(), layout.X(expectedRates[i].first),
                    1e-9);
        EXPECT_NEAR(rates->points[static_cast<qsizetype>(i)].y(),
                    layout.YRate(expectedRates[i].second), 1e-9);
    }
    const std::vector<std::pair<double, double>> expectedTotals = {
        {0.25, 0}, {0.5, 0}, {0.75, 2}, {1.0, 3}, {1.25, 3}, {1.75, 7}, {2.6, 9}};
    ASSERT_EQ(totals->points.size(), static_cast<qsizetype>(expectedTotals.size()));
    for (std::size_t i = 0; i < expectedTotals.size(); ++i) {
        EXPECT_NEAR(totals->points[static_cast<qsizetype>(i)].x(),
                    layout.X(expectedTotals[i].first), 1e-9);
        EXPECT_NEAR(totals->points[static_cast<qsizetype>(i)].y(),
                    layout.YTotal(expectedTotals[i].second), 1e-9);
    }
    // One bar per second with errors, as tall as its count.
    std::vector<double> bars;
    for (const SceneRect& rect : scene.rects) {
        if (rect.fill == kPerSecondColor) bars.push_back(rect.rect.top());
    }
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_NEAR(bars[0], layout.YPerSecond(3), 1e-9);
    EXPECT_NEAR(bars[1], layout.YPerSecond(4), 1e-9);
    EXPECT_NEAR(bars[2], layout.YPerSecond(2), 1e-9);

    // Kept after the end; saved as a PNG, or a clear error for a place
    // that cannot be written.
    QTemporaryDir dir;
    const QString path = dir.filePath("log-plot.png");
    EXPECT_EQ(LineCheckPlotWindow::PathBesideLog(dir.filePath("log.txt")), path);
    ASSERT_TRUE(plot.SavePng(path));
    EXPECT_EQ(QImage(path).size(), QSize(760, 420).expandedTo(plot.View()->size()));
    EXPECT_FALSE(plot.SavePng(dir.filePath("missing/plot.png")));
    EXPECT_TRUE(plot.Status()->text().startsWith("Could not save "))
        << plot.Status()->text().toStdString();

    // Reports after the end change nothing; a new check starts afresh.
    plot.Add(Report(3, 1, 100));
    EXPECT_EQ(series.Points().size(), 7u);
    plot.Begin("again", 115200, 1, 26300);
    EXPECT_TRUE(series.Empty());
    EXPECT_TRUE(series.ErrorsPerSecond().empty());
}

// A check of a day keeps a bounded series, and reports that go back in
// time or lose errors cannot make the total fall.
TEST(LineCheckPlotTest, LongAndOddReportsStayBounded) {
    LineCheckSeries series;
    series.Begin("long", 842105, 86400, 26300);
    for (int i = 1; i <= 4 * 86400; ++i) series.Add(Report(i * 0.25, 842105, i / 1000));
    EXPECT_LE(series.Points().size(), LineCheckSeries::kMaxPoints);
    EXPECT_DOUBLE_EQ(series.Points().back().seconds, 86400);
    EXPECT_EQ(series.Points().back().errors, 4u * 86400 / 1000);
    // The last rise, to 345, comes with the report at 86250 s.
    EXPECT_EQ(series.ErrorsPerSecond().size(), 86250u);
    series.Add(Report(10, 842105, 0));
    EXPECT_DOUBLE_EQ(series.Points().back().seconds, 86400);
    EXPECT_EQ(series.Points().back().errors, 4u * 86400 / 1000);
    series.Add(Report(std::nan(""), 842105, 0));
    EXPECT_DOUBLE_EQ(series.Points().back().seconds, 86400);
    // It still draws.
    const Scene scene = BuildLineCheckPlotScene(series, QSize(760, 420), PictureFont(), '.', 86400);
    EXPECT_FALSE(scene.polylines.empty());
}

// Before any check the plot says so, shows no rate asked for, and keeps
// every text inside the picture, the unit of its time axis too.
TEST(LineCheckPlotTest, AnEmptyPlotSaysNoCheckYet) {
    const LineCheckSeries series;
    for (const QSize size : {QSize(420, 260), QSize(760, 420)}) {
        const Scene scene = BuildLineCheckPlotScene(series, size, PictureFont(), '.');
        QStringList texts;
        const QFontMetricsF metrics(PictureFont());
        for (const SceneText& text : scene.texts) {
            texts << text.text;
            const double width = metrics.horizontalAdvance(text.text);
            const double left = text.align == Qt::AlignRight     ? text.at.x() - width
                                : text.align == Qt::AlignHCenter ? text.at.x() - width / 2
                                                                 : text.at.x();
            const QRectF box(left, text.at.y() - metrics.ascent(), width, metrics.height());
            EXPECT_TRUE(QRectF(QPointF(), QSizeF(size)).contains(box))
                << text.text.toStdString() << " at " << box.x() << "," << box.y();
        }
        EXPECT_TRUE(texts.contains("No line check yet")) << texts.join('|').toStdString();
        EXPECT_TRUE(texts.filter("asked").isEmpty()) << texts.join('|').toStdString();
        EXPECT_TRUE(texts.contains("s"));
    }
}

// In a dark palette the canvases are dark, their traces and texts light;
// the files keep the light picture.
TEST(PicturesPaletteTest, CanvasesFollowADarkPalette) {
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::WindowText, Qt::white);
    WaveformView waveform;
    waveform.SetSetup({842105, 258695, "842105 baud", "258695 baud", '.'});
    LineCheckSeries series;
    series.Begin("check", 842105, 10, 26300);
    LineCheckPlotView plot(series, '.', nullptr);
    for (QWidget* canvas : std::initializer_list<QWidget*>{&waveform, &plot}) {
        SCOPED_TRACE(canvas->objectName().toStdString());
        canvas->resize(760, 420);
        const QImage light = canvas->grab().toImage();
        EXPECT_EQ(QColor(light.pixel(2, 2)), QColor(Qt::white));
        canvas->setPalette(dark);
        const QImage shown = canvas->grab().toImage();
        EXPECT_EQ(QColor(shown.pixel(2, 2)), dark.color(QPalette::Base));
        // Light ink on the dark ground: the lightest pixels are light.
        int lightest = 0;
        for (int y = 0; y < shown.height(); y += 2) {
            for (int x = 0; x < shown.width(); x += 2) {
                lightest = std::max(lightest, QColor(shown.pixel(x, y)).lightness());
            }
        }
        EXPECT_GT(lightest, 180);
    }
    // What is saved is the light picture.
    const Scene saved = waveform.SceneAt(QSize(760, 420));
    EXPECT_EQ(saved.background, QColor(Qt::white));
}

// The window: neither picture exists until asked for; the waveform shows
// the row its menu was opened on, follows the rows picked and the target
// typed; the plot follows real checks over a simulated line, across a
// check's end and the next check.
class PicturesWindowTest : public ravok::testing::WindowTest {
  protected:
    void SetUp() override {
        ports.AddPort("ttyS0");
        ports.AddPort("ttyS1");
    }
    void TearDown() override { window_.reset(); }

    QAction* Action(const char* name) {
        return Window().findChild<QAction*>(QString::fromLatin1(name));
    }

    void OpenMenuOn(int row) {
        QListView* view = Form().lbWaysToGetBaud;
        view->scrollTo(view->model()->index(row, 0));
        emit view->customContextMenuRequested(
            view->visualRect(view->model()->index(row, 0)).center());
    }

    bool WaitForEnd() {
        QElapsedTimer timer;
        timer.start();
        while (Window().LineCheck().Running() && timer.elapsed() < kHangBoundMs) QTest::qWait(20);
        return !Window().LineCheck().Running();
    }

    std::optional<LineSimulator> line;
};

TEST_F(PicturesWindowTest, WaveformFollowsTheMenuRowThePickAndTheTarget) {
    Show();
    EXPECT_EQ(Window().Waveform(), nullptr);
    EXPECT_EQ(Window().LineCheckPlot(), nullptr);
    Form().cbTestOnSelectBaud->setChecked(false);
    PickRate("  842105");
    // The header row is no setting: nothing to draw.
    OpenMenuOn(0);
    EXPECT_FALSE(Action("miShowWaveform")->isEnabled());
    OpenMenuOn(RowOf(Form().lbWaysToGetBaud, k842105Row));
    ASSERT_TRUE(Action("miShowWaveform")->isEnabled());
    Action("miShowWaveform")->trigger();
    ASSERT_NE(Window().Waveform(), nullptr);
    const WaveformSetup& shown = Window().Waveform()->View()->Setup();
    EXPECT_NEAR(shown.lineRate, 48e6 / 57, 1e-6);
    EXPECT_NEAR(shown.receiverRate, 14745600.0 / 57, 1e-6);
    EXPECT_EQ(shown.lineName, "842105 baud");

    Form().TargetBaudEdit->setText("833000");
    EXPECT_NEAR(Window().Waveform()->View()->Setup().receiverRate, 833000, 1e-9);
    Form().TargetBaudEdit->setText("x");
    EXPECT_NEAR(Window().Waveform()->View()->Setup().receiverRate, 14745600.0 / 57, 1e-6);

    PickRate(" 9600000");
    ClickRow(Form().lbWaysToGetBaud, 1);
    EXPECT_NEAR(Window().Waveform()->View()->Setup().lineRate, 9600000, 1e-6);

    QTemporaryDir dir;
    EXPECT_TRUE(Window().Waveform()->SaveSvg(dir.filePath("u.svg")));
    EXPECT_TRUE(Window().Waveform()->SavePng(dir.filePath("u.png")));
    EXPECT_FALSE(QImage(dir.filePath("u.png")).isNull());
    EXPECT_FALSE(Window().Waveform()->SaveSvg(dir.filePath("missing/u.svg")));
    EXPECT_TRUE(Window().Waveform()->Status()->text().startsWith("Could not save "));
}

TEST_F(PicturesWindowTest, PlotFollowsAChecksEndAndTheNextCheck) {
    line.emplace(ports.Pty("ttyS0"), ports.Pty("ttyS1"), LinePace{0, 10, 8},
                 LineFaults{.flips = {{1000, 0x01}, {3000, 0x02}}});
    Show();
    Form().cbTestOnSelectBaud->setChecked(false);
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, RowOf(Form().lbWaysToGetBaud, k842105Row));
    Action("miShowLineCheckPlot")->trigger();
    LineCheckPlotWindow* plot = Window().LineCheckPlot();
    ASSERT_NE(plot, nullptr);
    EXPECT_TRUE(plot->isVisible());

    Window().LineCheck().SecondsBox()->setValue(1);
    Window().LineCheck().CheckButton()->click();
    ASSERT_TRUE(plot->Series().Running());
    ASSERT_TRUE(WaitForEnd());
    const LineCheckSeries& series = plot->Series();
    EXPECT_FALSE(series.Running());
    ASSERT_GE(series.Points().size(), 2u);
    EXPECT_EQ(series.Points().back().errors, 2u);
    EXPECT_EQ(series.Outcome(), Window().LineCheck().Status()->text());
    EXPECT_TRUE(series.Points().back().rate.has_value());
    const double firstEnd = series.Points().back().seconds;
    EXPECT_GT(firstEnd, 0.5);

    // Kept after the end, and painted.
    QTest::qWait(100);
    EXPECT_EQ(series.Points().back().errors, 2u);
    const QImage shown = plot->View()->grab().toImage();
    EXPECT_FALSE(shown.isNull());

    // The next check starts its own series (the line's flips are behind it).
    Window().LineCheck().CheckButton()->click();
    ASSERT_TRUE(series.Running());
    EXPECT_TRUE(series.Points().empty() || series.Points().front().seconds < firstEnd);
    ASSERT_TRUE(WaitForEnd());
    ASSERT_GE(series.Points().size(), 2u);
    EXPECT_EQ(series.Points().back().errors, 0u);
    EXPECT_TRUE(series.ErrorsPerSecond().empty());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
