// keystroke_answer [rounds]: shows the real window (offscreen unless
// QT_QPA_PLATFORM says otherwise), types targets into the target-rate edit
// key by key (digits, suffixes, a comma, Up and Down, Backspace, and bad
// input), and prints min / median / max over every keystroke of
//   answer    the answer alone (AnswerTarget: parse, search, texts);
//   keystroke from the key event until the event loop is idle again: the
//             edit, the answer line set and repainted, the window flushed.
// Every new answer must be painted before the loop is idle; the run fails
// otherwise.
// Goal: keystroke median under 1 ms.

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Application.h"
#include "MainUnit.h"
#include "MessagePresenter.h"
#include "RateFinder.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

using ravok::testing::PaintCounter;
using ravok::testing::RunUntilIdle;
using ravok::testing::SilentPresenter;

namespace {

// One key: a character to type, or a key without text.
struct Key {
    QChar text;
    Qt::Key key = Qt::Key_unknown;
};

std::vector<Key> Script() {
    std::vector<Key> keys;
    const auto type = [&](const char* text) {
        for (const char* c = text; *c != 0; ++c) keys.push_back({QChar::fromLatin1(*c)});
    };
    const auto press = [&](Qt::Key key, int times) {
        for (int i = 0; i < times; ++i) keys.push_back({QChar(), key});
    };
    type("921600");
    press(Qt::Key_Up, 3);
    press(Qt::Key_Down, 5);
    press(Qt::Key_Backspace, 6);
    type("3,6864M");
    press(Qt::Key_Backspace, 7);
    type("1M");
    press(Qt::Key_Down, 4);
    press(Qt::Key_Backspace, 2);
    type("84210.5263157894");
    press(Qt::Key_Backspace, 16);
    type("x-0");
    press(Qt::Key_Backspace, 3);
    return keys;
}

void Send(QLineEdit* edit, const Key& key) {
    const QString text = key.text.isNull() ? QString() : QString(key.text);
    QKeyEvent press(QEvent::KeyPress, key.key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key.key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(edit, &press);
    QCoreApplication::sendEvent(edit, &release);
}

double Ms(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

void PrintRange(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-9s min %7.3f ms  median %7.3f ms  max %7.3f ms  (%zu samples)\n", name,
                values.front(), values[values.size() / 2], values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QApplication application(argc, argv);
    ravok::ui::SetUpApplication();  // as the program starts

    // An empty device directory and sysfs: the window finds no port.
    QTemporaryDir temp;
    const ravok::port::PortEnvironment environment{(temp.path() + "/dev").toStdString(),
                                                   (temp.path() + "/sys").toStdString()};
    SilentPresenter presenter;
    TMainForm form(environment, &presenter);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    QLineEdit* edit = form.Form().TargetBaudEdit;
    QLabel* answerLine = form.Form().TargetBaudLabel;
    edit->setFocus();
    RunUntilIdle();
    PaintCounter paints;
    answerLine->installEventFilter(&paints);

    const std::vector<Key> script = Script();
    std::vector<double> keystroke;
    std::vector<double> answer;
    for (int round = 0; round < rounds; ++round) {
        for (const Key& key : script) {
            const int paintsBefore = paints.paints;
            const QString answerBefore = answerLine->text();
            QElapsedTimer timer;
            timer.start();
            Send(edit, key);
            RunUntilIdle();
            keystroke.push_back(Ms(timer));
            if (answerLine->text() != answerBefore && paints.paints == paintsBefore) {
                std::fprintf(stderr, "a new answer was not painted (after '%s')\n",
                             qPrintable(edit->text()));
                return 1;
            }

            timer.restart();
            const ravok::ui::TargetAnswer again = ravok::ui::AnswerTarget(edit->text(), 0, '.');
            answer.push_back(Ms(timer));
            if (again.text.isEmpty() && !edit->text().isEmpty()) return 1;
        }
        if (!edit->text().isEmpty()) {
            std::fprintf(stderr, "the script left '%s' in the edit\n", qPrintable(edit->text()));
            return 1;
        }
    }
    std::printf("%zu keystrokes per round, %d rounds, platform %s:\n", script.size(), rounds,
                qPrintable(QGuiApplication::platformName()));
    PrintRange("answer", answer);
    PrintRange("keystroke", keystroke);
    std::printf("keystroke goal: median under 1 ms\n");
    return 0;
}
