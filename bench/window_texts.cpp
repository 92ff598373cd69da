// window_texts: every text the window shows, printed after each step of a
// fixed session, so that two builds can be compared byte for byte with
// `diff` (scripts/output-snapshot keeps its output as window.txt).
//
// The window runs offscreen over pseudo-terminals dressed up as ports
// (tests/support/FakePorts.h): it starts, a rate and a row are picked, the
// row test sends to port A, a setting is found by target rate, a line check
// runs on a simulated line with two flipped bits and one on a dead line is
// stopped. Every widget is found by its object name and printed as
// "name (class): text"; lists show their first rows and their count; the
// result log and every message box are printed whole. Figures that depend on
// timing (characters sent in a timed check, measured rates, gaps, seconds)
// are masked as '#' in the log, the status texts and the message boxes once
// the line checks begin, nothing else.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <cstdio>
#include <optional>

#include "MainUnit.h"
#include "support/FakePorts.h"
#include "support/LineSimulator.h"
#include "support/WindowProbes.h"

using namespace ravok;
using ravok::testing::ClickRow;
using ravok::testing::FakePorts;
using ravok::testing::k842105Row;
using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::RecordingPresenter;
using ravok::testing::RowOf;
using ravok::testing::RunUntilIdle;

namespace {

bool masking = false;

// The pseudo-terminals' names differ from run to run; timed figures too.
QString Stable(QString text, const FakePorts& ports, bool timed = false) {
    text.replace(QString::fromStdString(ports.DevicePath("")), "<dev>/");
    text.replace(QRegularExpression("/dev/pts/\\d+"), "/dev/pts/N");
    if (masking && timed) text.replace(QRegularExpression("[+-]?\\d+"), "#");
    return text;
}

// The widgets whose texts carry a timed check's figures.
bool Timed(const QWidget* w) {
    return w->objectName() == "ResultMemo" || w->objectName() == "lbLineCheckStatus" ||
           w->objectName() == "COMLabel";
}

void Print(const QString& text) { std::fputs((text + '\n').toUtf8().constData(), stdout); }

void Dump(const char* step, QWidget& window, const FakePorts& ports,
          RecordingPresenter& presenter) {
    Print(QString("== %1").arg(step));
    Print("title: " + window.windowTitle());
    const auto say = [&](QWidget* w, const QString& text) {
        Print(QString("%1 (%2)%3: %4")
                  .arg(w->objectName(), w->metaObject()->className(),
                       w->isEnabled() ? "" : " disabled", Stable(text, ports, Timed(w))));
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            say(w, b->text() + (b->isCheckable() ? (b->isChecked() ? " [x]" : " [ ]") : ""));
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            say(w, l->text());
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            say(w, e->text());
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            say(w, g->title());
        } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
            say(w, s->text());
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            QStringList items;
            for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
            say(w, c->currentText() + " of [" + items.join(" | ") + "]");
        } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
            say(w, "\n" + p->toPlainText());
        } else if (auto* v = qobject_cast<QListView*>(w)) {
            const QAbstractItemModel* model = v->model();
            QStringList rows;
            for (int row = 0; row < model->rowCount() && row < 12; ++row)
                rows << model->index(row, 0).data().toString();
            const QModelIndex current = v->currentIndex();
            say(w, QString("%1 rows, current %2\n").arg(model->rowCount()).arg(current.row()) +
                       rows.join('\n'));
        }
    }
    for (const QString& message : presenter.messages)
        Print("message box: " + Stable(message, ports, true));
    presenter.messages.clear();
}

template <typename T>
T* Find(QWidget& window, const char* name) {
    T* found = window.findChild<T*>(name);
    if (!found) {
        std::fprintf(stderr, "window_texts: no %s\n", name);
        std::exit(1);
    }
    return found;
}

// Waits until the line check's Stop button is disabled again: the check ended.
void WaitForCheck(QWidget& window) {
    auto* stop = Find<QPushButton>(window, "btnLineCheckStop");
    QElapsedTimer timer;
    timer.start();
    while (stop->isEnabled() && timer.elapsed() < 600000) QTest::qWait(20);
    RunUntilIdle();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ravok");

    FakePorts ports;
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    ports.AddUsbPort("ttyUSB0", "FTDI", "FT232R USB UART");
    RecordingPresenter presenter;
    TMainForm form(ports.Environment(), &presenter);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    RunUntilIdle();
    Dump("started", form, ports, presenter);

    auto* rates = Find<QListView>(form, "lbPossibleBauds");
    auto* rows = Find<QListView>(form, "lbWaysToGetBaud");
    Find<QCheckBox>(form, "cbTestOnSelectBaud")->setChecked(true);
    ClickRow(rates, RowOf(rates, "  842105"));
    RunUntilIdle();
    ClickRow(rows, RowOf(rows, k842105Row));
    ports.Received("ttyS0", 10);
    RunUntilIdle();
    Dump("842105 and its row picked, the row test sent", form, ports, presenter);

    auto* target = Find<QLineEdit>(form, "TargetBaudEdit");
    target->setText("31250");
    QTest::mouseClick(Find<QPushButton>(form, "TargetBaudButton"), Qt::LeftButton);
    RunUntilIdle();
    Dump("target 31250 found", form, ports, presenter);
    target->setText("12x");
    QTest::mouseClick(Find<QPushButton>(form, "TargetBaudButton"), Qt::LeftButton);
    RunUntilIdle();
    Dump("target 12x", form, ports, presenter);

    Find<QCheckBox>(form, "cbTestOnSelectBaud")->setChecked(false);
    ClickRow(rates, RowOf(rates, "  842105"));
    ClickRow(rows, RowOf(rows, k842105Row));
    RunUntilIdle();
    Find<QPlainTextEdit>(form, "ResultMemo")->clear();
    masking = true;
    {
        LineSimulator line(ports.Pty("ttyS0"), ports.Pty("ttyS1"), LinePace{842105, 10, 8},
                           LineFaults{.flips = {{2000, 0x10}, {4100, 0x03}}});
        Find<QSpinBox>(form, "seLineCheckSeconds")->setValue(1);
        QTest::mouseClick(Find<QPushButton>(form, "btnLineCheck"), Qt::LeftButton);
        WaitForCheck(form);
        Dump("line check, two flipped bits", form, ports, presenter);
    }
    Find<QPlainTextEdit>(form, "ResultMemo")->clear();
    {
        // Nothing joins the ports: the line is dead, and Stop ends the check.
        Find<QSpinBox>(form, "seLineCheckSeconds")->setValue(30);
        QTest::mouseClick(Find<QPushButton>(form, "btnLineCheck"), Qt::LeftButton);
        QTest::qWait(500);
        QTest::mouseClick(Find<QPushButton>(form, "btnLineCheckStop"), Qt::LeftButton);
        WaitForCheck(form);
        Dump("line check on a dead line, stopped", form, ports, presenter);
    }
    return 0;
}
