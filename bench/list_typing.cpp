// list_typing [rounds]: shows the real window (offscreen unless
// QT_QPA_PLATFORM says otherwise) and times keys typed into each list, which
// only move its current row (the view's keyboard search), as a user typing a
// rate or a setting would. Each key is timed from its press until the event
// loop is idle and the list is repainted. Prints the median, the 95th
// percentile and the maximum per key for each list. The window tests only
// check that typing does not hang; this is where its speed is measured.

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QListView>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Application.h"
#include "MainUnit.h"
#include "MessagePresenter.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

using ravok::testing::SilentPresenter;

namespace {

// The texts the window's input test types, the long one last: each key of
// a run of one letter searches on from the current row.
const QString kTexts[] = {QStringLiteral("abc"), QStringLiteral("842105"), QStringLiteral("N"),
                          QStringLiteral("/19"), QString(200, u'z')};

double TypeKey(QListView* view, QChar key) {
    QElapsedTimer timer;
    timer.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(key));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(key));
    QCoreApplication::sendEvent(view, &press);
    QCoreApplication::sendEvent(view, &release);
    ravok::testing::RunUntilIdle();
    view->viewport()->repaint();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QApplication application(argc, argv);
    ravok::ui::SetUpApplication();  // as the program starts
    SilentPresenter presenter;
    TMainForm form({}, &presenter);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    QApplication::processEvents();

    for (QListView* view : {form.Form().lbPossibleBauds, form.Form().lbWaysToGetBaud}) {
        view->setFocus();
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            for (const QString& text : kTexts) {
                for (const QChar key : text) times.push_back(TypeKey(view, key));
            }
        }
        std::sort(times.begin(), times.end());
        std::printf(
            "typing into %s (%d rows): median %.3f ms, 95th percentile %.3f ms, max %.3f ms "
            "per key over %zu keys\n",
            qPrintable(view->objectName()), view->model()->rowCount(), times[times.size() / 2],
            times[times.size() * 95 / 100], times.back(), times.size());
    }
    return 0;
}
