// first_paint ravok|text|empty|click
//   ravok: starts the real window (filled lists), prints "painted" and the
//          processor time the process has used so far (ms) at its first
//          paint, and quits;
//   text:  the same for a plain Qt window of the same size that paints a
//          label, a 50-row list in the fixed-pitch font and an edit: the
//          least a window with text, a list and an edit costs;
//   empty: the same for an empty Qt window of the same size;
//   click: shows the real window, then times picks in the rate list
//          (re-filter and synchronous repaint) and prints the figures.
// bench/startup_bench runs the first two alternately and compares them.

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QStringListModel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Application.h"
#include "MainUnit.h"
#include "MessagePresenter.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

using ravok::testing::SilentPresenter;

namespace {

double Ms(const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; }

class FirstPaint : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("painted %.3f\n", Ms(usage.ru_utime) + Ms(usage.ru_stime));
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool done_ = false;
};

int TimeClicks(TMainForm& form) {
    QListView* rates = form.Form().lbPossibleBauds;
    QListView* rows = form.Form().lbWaysToGetBaud;
    const int count = rates->model()->rowCount();
    std::vector<double> times;
    QElapsedTimer timer;
    for (int i = 0; i < 400; ++i) {
        const QModelIndex index = rates->model()->index((i * 37) % count, 0);
        timer.start();
        rates->setCurrentIndex(index);
        emit rates->clicked(index);
        rates->viewport()->repaint();
        rows->viewport()->repaint();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "rate click (re-filter and repaint): median %.3f ms, 95th percentile %.3f ms, "
        "max %.3f ms over %zu clicks (goal: under 3 ms)\n",
        times[times.size() / 2], times[times.size() * 95 / 100], times.back(), times.size());
    return 0;
}

// The size the real window opens at on a screen without settings, at
// least; the baselines take the same.
QSize WindowSize() {
    QSize size(946, 1120);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        size = size.boundedTo(screen->availableGeometry().size() - QSize(8, 40));
    }
    return size;
}

int TextWindow(FirstPaint& firstPaint) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Click Start to start test.")));
    QStringList rows;
    for (int i = 0; i < 50; ++i) {
        rows << QStringLiteral("  %1= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)").arg(842105 + i, 8);
    }
    QStringListModel model(rows);
    auto* list = new QListView;
    list->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    list->setModel(&model);
    layout->addWidget(list, 1);
    layout->addWidget(new QLineEdit(QStringLiteral("921.6k")));
    window.resize(WindowSize());
    window.installEventFilter(&firstPaint);
    window.show();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "ravok";
    QApplication application(argc, argv);
    FirstPaint firstPaint;
    SilentPresenter presenter;

    if (std::strcmp(mode, "text") == 0) return TextWindow(firstPaint);
    if (std::strcmp(mode, "empty") == 0) {
        QWidget window;
        window.resize(WindowSize());
        window.installEventFilter(&firstPaint);
        window.show();
        return QApplication::exec();
    }
    ravok::ui::SetUpApplication();  // as the program starts, icon included
    TMainForm form({}, &presenter);
    if (std::strcmp(mode, "click") == 0) {
        form.show();
        QApplication::processEvents();
        return TimeClicks(form);
    }
    form.installEventFilter(&firstPaint);
    form.show();
    return QApplication::exec();
}
