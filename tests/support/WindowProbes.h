#pragma once

// What the window's tests and benchmarks put around the window: a message
// box that records or drops its text, a counter of the abort requests the
// window posts itself, a way to let the event loop run dry, and a click on a
// list's row. Qt (and Qt Test for the click) only, no test framework, so
// that the benchmarks share it.

#include <QAbstractEventDispatcher>
#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListView>
#include <QString>
#include <vector>

#include "MessagePresenter.h"
#include "TestMessages.h"
#include "support/HangBound.h"

// The click needs Qt Test; a benchmark that does not link it (first_paint)
// goes without.
#if __has_include(<QTest>)
#include <QTest>
#define RAVOK_WINDOW_PROBES_CLICK 1
#endif

namespace ravok::testing {

// The settings list's row for 842105 baud that tests and benchmarks pick.
inline const QString k842105Row = "  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)";

// Collects the texts of every message box instead of showing it.
class RecordingPresenter : public ui::MessagePresenter {
  public:
    void ShowMessage(const QString& text) override { messages.push_back(text); }
    std::vector<QString> messages;
};

// Drops every message box: a benchmark measures the window, not a person.
class SilentPresenter : public ui::MessagePresenter {
  public:
    void ShowMessage(const QString&) override {}
};

// Counts the abort requests the window posts to itself.
class AbortCounter : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == ui::WM_TEST_ABORT) ++aborts;
        return false;
    }
    int aborts = 0;
};

// Counts the paint events of the widgets it is installed on.
class PaintCounter : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
    int paints = 0;
};

// Runs the event loop until nothing is left to do, or until it has run for
// `limitMs` (so long, by default, that it must be hung). Returns the time
// taken in milliseconds.
inline qint64 RunUntilIdle(qint64 limitMs = kHangBoundMs) {
    QElapsedTimer timer;
    timer.start();
    while (QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents) &&
           timer.elapsed() < limitMs) {
    }
    return timer.elapsed();
}

// The row of `view` that shows `text`; -1 when none does.
inline int RowOf(const QListView* view, const QString& text) {
    const QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data().toString() == text) return row;
    }
    return -1;
}

#ifdef RAVOK_WINDOW_PROBES_CLICK
// Clicks row `row` of `view` in its middle, scrolled into view first, as a
// person would.
inline void ClickRow(QListView* view, int row) {
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}
#endif

}  // namespace ravok::testing
