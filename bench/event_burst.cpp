// event_burst [runs] [count]: shows the real window (offscreen unless
// QT_QPA_PLATFORM says otherwise), posts `count` tagged error messages
// (100,000 by default) in one burst and prints, for each run and as
// min / median / max over all runs:
//   post     time to post the burst;
//   handled  time from the end of the burst until every message is handled
//            and its line is in the log;
//   idle     time from then until the event loop has nothing left to do
//            (relayout and repaint of the log);
//   click    time from the end of handling to a click on a rate being
//            answered (idle included): the settings list refilled and the
//            window repainted;
// then the time one message of 1,000,000 characters takes until its line is
// in the log and the window is repainted, and the peak memory of the process.

#include <sys/resource.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "MainUnit.h"
#include "MessagePresenter.h"
#include "TestMessages.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

using ravok::testing::AbortCounter;
using ravok::testing::ClickRow;
using ravok::testing::SilentPresenter;

namespace {

struct Run {
    double postMs = 0;
    double handledMs = 0;
    double idleMs = 0;
    double clickMs = 0;
};

double Ms(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One burst on a fresh window; false when a message went missing.
bool RunOnce(int count, const ravok::port::PortEnvironment& environment, Run& run) {
    SilentPresenter presenter;
    TMainForm form(environment, &presenter);
    AbortCounter aborts;
    form.installEventFilter(&aborts);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return false;
    QApplication::processEvents();

    QPlainTextEdit* log = form.Form().ResultMemo;
    QListView* rates = form.Form().lbPossibleBauds;
    const int settingsBefore = form.SettingsModel().rowCount();

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        QCoreApplication::postEvent(&form,
                                    new ravok::ui::TestErrorEvent(QStringLiteral("error %1").arg(i),
                                                                  ravok::ui::kTestMessageTag));
    }
    run.postMs = Ms(timer);

    // Handled: every message counted and every line (plus the abort line) in
    // the log's document.
    timer.restart();
    while ((form.ErrorCount() < count || log->blockCount() < count + 1) &&
           timer.elapsed() < 300000) {
        QApplication::processEvents(QEventLoop::AllEvents);
    }
    run.handledMs = Ms(timer);

    // A click lands behind whatever the burst left for the event loop
    // (relayout and repaint of the log): run the loop until a pass finds
    // nothing to do, then click.
    QElapsedTimer idle;
    idle.start();
    while (QApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents)) {
    }
    run.idleMs = Ms(idle);

    // Scrolled there before the clock starts: the click's own scroll then
    // finds nothing to do.
    const int row = rates->model()->rowCount() / 2;
    rates->scrollTo(rates->model()->index(row, 0));
    QElapsedTimer click;
    click.start();
    ClickRow(rates, row);
    form.repaint();
    run.clickMs = run.idleMs + Ms(click);

    const bool ok = form.ErrorCount() == count && aborts.aborts == 1 &&
                    log->blockCount() == count + 1 &&
                    form.SettingsModel().rowCount() != settingsBefore;
    if (!ok) {
        std::fprintf(stderr, "run failed: %d handled, %d aborts, %d lines, %d settings rows\n",
                     form.ErrorCount(), aborts.aborts, log->blockCount(),
                     form.SettingsModel().rowCount());
    }
    return ok;
}

// One very long line: handled, laid out and painted.
double LongLineMs(const ravok::port::PortEnvironment& environment) {
    SilentPresenter presenter;
    TMainForm form(environment, &presenter);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return -1;
    QApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    QCoreApplication::postEvent(
        &form, new ravok::ui::TestErrorEvent(QString(1000000, u'e'), ravok::ui::kTestMessageTag));
    while (QApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents)) {
    }
    form.repaint();
    const double ms = Ms(timer);
    return form.Form().ResultMemo->document()->characterCount() > 1000000 ? ms : -1;
}

void PrintRange(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-8s min %9.1f ms  median %9.1f ms  max %9.1f ms\n", name, values.front(),
                values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int count = argc > 2 ? std::max(1024, std::atoi(argv[2])) : 100000;
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ravok");

    // An empty device directory and sysfs: the window finds no port and
    // nothing here opens one.
    QTemporaryDir temp;
    const ravok::port::PortEnvironment environment{(temp.path() + "/dev").toStdString(),
                                                   (temp.path() + "/sys").toStdString()};

    const long baseKb = PeakKb();
    std::vector<double> post, handled, idle, click;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!RunOnce(count, environment, run)) return 1;
        std::printf("run %d: post %.1f ms, handled %.1f ms, idle %.1f ms, click %.1f ms\n", i + 1,
                    run.postMs, run.handledMs, run.idleMs, run.clickMs);
        post.push_back(run.postMs);
        handled.push_back(run.handledMs);
        idle.push_back(run.idleMs);
        click.push_back(run.clickMs);
    }
    std::printf("%d tagged error messages in one burst, %d runs:\n", count, runs);
    PrintRange("post", post);
    PrintRange("handled", handled);
    PrintRange("idle", idle);
    PrintRange("click", click);
    std::printf("click goal: under 100 ms after the burst is handled\n");
    std::printf("one 1,000,000-character line: %.1f ms\n", LongLineMs(environment));
    std::printf("peak memory: %ld KiB (%ld KiB before the first window)\n", PeakKb(), baseKb);
    return 0;
}
