// linecheck_window [clicks]: how fast the window answers while a line check
// runs flat out. Two pseudo-terminals stand in for ports A and B, joined by
// the tests' simulated line as fast as the kernel goes; the window checks
// the line (8N1) and meanwhile `clicks` (default 100) clicks on rates are
// posted to the rate list, one every 30 ms, each behind whatever the check
// has queued. A click is answered when the settings list has been refilled.
// The line check's plot is open meanwhile, repainting live. Prints the
// median, 95th percentile and maximum of the answers, and how often the
// plot repainted; goals: 95th percentile within 20 ms, and the plot at
// least 10 times a second.
//
// linecheck_window --pictures DIR: the window's two pictures as PNG files in
// DIR (offscreen unless QT_QPA_PLATFORM says otherwise): the test character
// of the 842105 row against its 14.7456 MHz twin and against a target of
// 833000, the line check over time halfway through and after a 6 s check on
// a paced line with a few errors, each as its window shows it and as its
// export saves it (the waveform also as SVG).
//
// linecheck_window --show SECONDS: the same window on a line paced at
// 842105 baud with two flipped bits, checking for 8 s, kept up for SECONDS;
// for a screenshot (scripts/screenshot-run finds the window by its first
// title, so the check starts two seconds after the window shows).

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "LineCheckPanel.h"
#include "LineCheckPlot.h"
#include "MainUnit.h"
#include "MessagePresenter.h"
#include "Waveform.h"
#include "support/FakePorts.h"
#include "support/LineSimulator.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

using namespace ravok;
using ravok::testing::ClickRow;
using ravok::testing::FakePorts;
using ravok::testing::k842105Row;
using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::PaintCounter;
using ravok::testing::RowOf;
using ravok::testing::SilentPresenter;

namespace {

// Picks the 842105 row (its rate for the check) and starts a check.
void StartCheck(TMainForm& form, int seconds, bool eightBits) {
    Ui::TMainForm& ui = form.Form();
    ui.cbTestOnSelectBaud->setChecked(false);
    ClickRow(ui.lbPossibleBauds, RowOf(ui.lbPossibleBauds, "  842105"));
    ClickRow(ui.lbWaysToGetBaud, RowOf(ui.lbWaysToGetBaud, k842105Row));
    form.LineCheck().SecondsBox()->setValue(seconds);
    form.LineCheck().FramingBox()->setCurrentIndex(eightBits ? 1 : 0);
    form.LineCheck().CheckButton()->click();
}

int Show(int seconds) {
    FakePorts ports;
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    LineSimulator line(ports.Pty("ttyS0"), ports.Pty("ttyS1"), LinePace{842105, 10, 8},
                       LineFaults{.flips = {{20000, 0x10}, {41000, 0x03}}});
    SilentPresenter presenter;
    TMainForm form(ports.Environment(), &presenter);
    form.show();
    QTimer::singleShot(2000, &form, [&form] { StartCheck(form, 8, false); });
    QTimer::singleShot(seconds * 1000, &form, [] { QApplication::quit(); });
    const int status = QApplication::exec();
    form.LineCheck().StopAndWait(-1);
    return status;
}

}  // namespace

// Saves `widget` as its window shows it.
bool Grab(QWidget* widget, const QString& path) {
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

int Pictures(const QString& dir) {
    FakePorts ports;
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    LineFaults faults{.flips = {{20000, 0x10}, {41000, 0x03}, {120000, 0x01}},
                      .drops = {160000, 160001, 160002}};
    faults.ppm = 1500;
    LineSimulator line(ports.Pty("ttyS0"), ports.Pty("ttyS1"), LinePace{842105, 10, 8},
                       std::move(faults));
    SilentPresenter presenter;
    TMainForm form(ports.Environment(), &presenter);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    Ui::TMainForm& ui = form.Form();
    ui.cbTestOnSelectBaud->setChecked(false);
    ClickRow(ui.lbPossibleBauds, RowOf(ui.lbPossibleBauds, "  842105"));
    const int row = RowOf(ui.lbWaysToGetBaud, k842105Row);
    ClickRow(ui.lbWaysToGetBaud, row);
    QListView* settings = ui.lbWaysToGetBaud;
    emit settings->customContextMenuRequested(
        settings->visualRect(settings->model()->index(row, 0)).center());
    if (auto* menu = form.findChild<QMenu*>("pmWaysToGetBaud")) menu->hide();
    form.findChild<QAction*>("miShowWaveform")->trigger();
    ui::WaveformWindow* waveform = form.Waveform();
    waveform->resize(940, 380);
    QTest::qWait(200);
    bool ok = Grab(waveform, dir + "/waveform-window.png") &&
              waveform->SavePng(dir + "/waveform-842105-twin.png") &&
              waveform->SaveSvg(dir + "/waveform-842105-twin.svg");
    ui.TargetBaudEdit->setText("833000");
    QTest::qWait(100);
    ok = ok && Grab(waveform, dir + "/waveform-window-target.png") &&
         waveform->SavePng(dir + "/waveform-842105-target-833000.png");

    form.findChild<QAction*>("miShowLineCheckPlot")->trigger();
    ui::LineCheckPlotWindow* plot = form.LineCheckPlot();
    plot->resize(820, 480);
    StartCheck(form, 6, false);
    QTest::qWait(3000);
    ok = ok && Grab(plot, dir + "/plot-window-running.png");
    QElapsedTimer timer;
    timer.start();
    while (form.LineCheck().Running() && timer.elapsed() < 60000) QTest::qWait(50);
    QTest::qWait(200);
    ok = ok && Grab(plot, dir + "/plot-window-ended.png") && plot->SavePng(dir + "/plot-ended.png");
    form.LineCheck().StopAndWait(-1);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !(argc > 1 && !std::strcmp(argv[1], "--show"))) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ravok");
    if (argc > 2 && !std::strcmp(argv[1], "--show")) return Show(std::max(3, std::atoi(argv[2])));
    if (argc > 2 && !std::strcmp(argv[1], "--pictures"))
        return Pictures(QString::fromLocal8Bit(argv[2]));
    const int clicks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;

    FakePorts ports;
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    LineSimulator line(ports.Pty("ttyS0"), ports.Pty("ttyS1"), LinePace{0, 10, 8});
    SilentPresenter presenter;
    TMainForm form(ports.Environment(), &presenter);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    // The plot's window, open before the check starts, as someone watching it would.
    form.findChild<QAction*>("miShowLineCheckPlot")->trigger();
    ui::LineCheckPlotWindow* plot = form.LineCheckPlot();
    if (!plot || !QTest::qWaitForWindowExposed(plot)) return 1;
    PaintCounter plotPaints;
    plot->View()->installEventFilter(&plotPaints);
    StartCheck(form, 600, true);
    QTest::qWait(300);
    if (!form.LineCheck().Running()) {
        std::fprintf(stderr, "the check did not start\n");
        return 1;
    }

    // A second thread posts the clicks, as the window system delivers them:
    // each waits for the user-interface thread to wake and for every event
    // queued before it.
    QListView* rates = form.Form().lbPossibleBauds;
    std::vector<QPoint> points;
    for (const int row : {2, 12})
        points.push_back(rates->visualRect(rates->model()->index(row, 0)).center());
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> posted(static_cast<std::size_t>(clicks));
    std::vector<Clock::time_point> answered;
    QObject::connect(&form.SettingsModel(), &QAbstractItemModel::modelReset, &form,
                     [&answered] { answered.push_back(Clock::now()); });
    QWidget* viewport = rates->viewport();
    std::thread clicker([&] {
        for (int i = 0; i < clicks; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const QPointF at(points[static_cast<std::size_t>(i) % points.size()]);
            posted[static_cast<std::size_t>(i)] = Clock::now();
            QCoreApplication::postEvent(
                viewport, new QMouseEvent(QEvent::MouseButtonPress, at, at, Qt::LeftButton,
                                          Qt::LeftButton, {}));
            QCoreApplication::postEvent(
                viewport, new QMouseEvent(QEvent::MouseButtonRelease, at, at, Qt::LeftButton,
                                          Qt::NoButton, {}));
        }
    });
    QElapsedTimer timer;
    timer.start();
    const int paintsBefore = plotPaints.paints;
    while (answered.size() < static_cast<std::size_t>(clicks) && timer.elapsed() < 60000) {
        QTest::qWait(10);
    }
    const double paintsPerSecond =
        (plotPaints.paints - paintsBefore) / (static_cast<double>(timer.elapsed()) / 1000);
    clicker.join();
    if (answered.size() != static_cast<std::size_t>(clicks)) {
        std::fprintf(stderr, "%zu of %d clicks answered\n", answered.size(), clicks);
        return 1;
    }
    std::vector<double> latencies;
    for (std::size_t i = 0; i < answered.size(); ++i) {
        latencies.push_back(
            std::chrono::duration<double, std::milli>(answered[i] - posted[i]).count());
    }
    const bool stillRunning = form.LineCheck().Running();
    form.LineCheck().StopAndWait(-1);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(share * latencies.size()))];
    };
    std::printf("%d clicks on rates during an unpaced line check (check %s throughout):\n", clicks,
                stillRunning ? "running" : "NOT running");
    std::printf(
        "  answered in: median %.1f ms, 95th percentile %.1f ms, max %.1f ms (goal: 95th "
        "percentile <= 20 ms)\n",
        at(0.5), at(0.95), latencies.back());
    std::printf("  line check plot: %.1f repaints per second over the clicks (goal: at least 10)\n",
                paintsPerSecond);
    return stillRunning && at(0.95) <= 20 && paintsPerSecond >= 10 ? 0 : 1;
}
