// The target-rate edit under the rate list, and copying from the lists:
// what a user reads after typing a rate, what Enter and the arrow keys do,
// and what lands on the clipboard.

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QProcess>
#include <QPushButton>

#include "support/WindowFixture.h"

// Readable failure messages.
static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using ravok::testing::k842105Row;
using ravok::testing::RowOf;
using ravok::testing::WindowTest;

// Input goes in as key events, clicks and a context-menu event, and results are read back from the
// label, the models and the clipboard, so the cases check what the window shows and not how it
// computes it. The base fixture supplies emptied settings, the fake ports and the recording
// presenter, whose empty message list several tests use as proof that no box came up.
class WindowFinderTest : public WindowTest {
  protected:
    // Port A is COM1; the window writes numbers with "." unless a case says
    // otherwise.
    void SetUp() override {
        // The port has to be added first: Show() makes the first call to Window(), which builds
        // the form from ports.Environment().
        ports.AddPort("ttyS0");
        Show();
        // A fixed locale keeps the expected strings independent of the machine's own number
        // format.
        Window().setLocale(QLocale::c());
    }

    QLineEdit* Edit() { return Form().TargetBaudEdit; }
    QString Answer() { return Form().TargetBaudLabel->text(); }
    QString FirstLine() { return Answer().section(u'\n', 0, 0); }

    // Types `text` as a keyboard delivers it, one key event per character,
    // whatever the script.
    void Type(const QString& text) {
        // Clearing first makes the text replace the old one; Type("") therefore just empties the
        // edit and sends no key.
        Edit()->clear();
        for (const QChar c : text) {
            // The edit inserts the event's text, so the key code can stay unknown; that is how
            // full-width digits get in without a matching key. sendEvent delivers at once, and the
            // answer can be read as soon as Type returns.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(Edit(), &press);
            QCoreApplication::sendEvent(Edit(), &release);
        }
    }

    // What the lists show: the settings rows, and the rate list's selected
    // row (-1 for none).
    struct Lists {
        std::vector<std::string> settings;
        int selectedRate = -1;
        // The defaulted comparison covers both members, so one EXPECT_EQ on two snapshots checks
        // the settings rows and the selected rate together.
        bool operator==(const Lists&) const = default;
    };
    // Settings come from the model, so rows scrolled out of view count too. The column header is
    // row 0: 842105 baud gives 6 entries, the header and five settings.
    Lists Snapshot() {
        Lists lists{Window().SettingsModel().Items().ToStrings(), -1};
        // This reads the selection, not the current row; the two can differ, since a list may have
        // a current row with nothing selected.
        const QModelIndexList selected =
            Form().lbPossibleBauds->selectionModel()->selectedIndexes();
        if (!selected.isEmpty()) lists.selectedRate = selected.front().row();
        return lists;
    }
    QString SelectedRate() {
        const int row = Snapshot().selectedRate;
        return row < 0 ? QString() : Window().RateModel().Text(row);
    }

    // Scrolling comes first because visualRect is relative to the viewport, and a row out of view
    // would put the point outside it. The result is null when the window has no menu of that name,
    // so callers check it before use.
    QMenu* OpenContextMenu(int row) {
        QListView* view = Form().lbWaysToGetBaud;
        view->scrollTo(view->model()->index(row, 0));
        const QPoint at = view->visualRect(view->model()->index(row, 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(view->viewport(), &event);
        return Window().findChild<QMenu*>("pmWaysToGetBaud");
    }
    QAction* MenuAction(const char* name) { return Window().findChild<QAction*>(name); }
};

// ---------------------------------------------------------------- the answer

TEST_F(WindowFinderTest, AnswerForTargetsOnBetweenBelowAndAboveTheTable) {
    // Errors are relative to the typed rate and use the unrounded divided clock: 48 MHz / 570 is
    // 84210.526, shown as 84211 yet 0.0 ppm off the typed 84210.5263157894. The drift figures are
    // 9.5 times the relative error: -1.6960 % gives -0.1611 bit.
    struct Case {
        const char* what;
        QString typed;
        QLocale locale;
        QString answer;
    };
    // German writes a decimal comma and groups digits with a point, yet a typed "9600.25" must
    // still read as a fraction and not as 960025.
    const QLocale comma(QLocale::German, QLocale::Germany);
    const std::vector<Case> cases = {
        {"a rate of the table", "1M", QLocale::c(),
         "48 MHz: 1000000\n0.0 ppm, 0.0000 %\nstop bit drift 0.0000 bit\n"
         "14.7456 MHz: 983040\n-16960.0 ppm, -1.6960 %\nstop bit drift -0.1611 bit"},
        {"between 48M / 52 and 48M / 53; exact from 14.7456M", "921600", QLocale::c(),
         "48 MHz: 923077\n+1602.6 ppm, +0.1603 %\nstop bit drift +0.0152 bit\n"
         "14.7456 MHz: 921600\n0.0 ppm, 0.0000 %\nstop bit drift 0.0000 bit"},
        {"the same with a suffix and spaces around", "  921.6k ", QLocale::c(),
         "48 MHz: 923077\n+1602.6 ppm, +0.1603 %\nstop bit drift +0.0152 bit\n"
         "14.7456 MHz: 921600\n0.0 ppm, 0.0000 %\nstop bit drift 0.0000 bit"},
        {"below the table", "9600", QLocale::c(),
         "48 MHz: 10435\n+86956.5 ppm, +8.6957 %\n"
         "too far off: a receiver at 9600 would misread\n"
         "14.7456 MHz: 9600\n0.0 ppm, 0.0000 %\nstop bit drift 0.0000 bit"},
        {"above the table", "20M", QLocale::c(),
         "48 MHz: 9600000\n-520000.0 ppm, -52.0000 %\n"
         "too far off: a receiver at 20000000 would misread\n"
         "14.7456 MHz: 2949120\n-852544.0 ppm, -85.2544 %\n"
         "too far off: a receiver at 20000000 would misread"},
        {"a comma locale, typed with a comma", "3,6864M", comma,
         "48 MHz: 3692308\n+1602,6 ppm, +0,1603 %\nstop bit drift +0,0152 bit\n"
         "14,7456 MHz: 2949120\n-200000,0 ppm, -20,0000 %\n"
         "too far off: a receiver at 3686400 would misread"},
        {"a fraction", "84210.5263157894", QLocale::c(),
         "48 MHz: 84211\n0.0 ppm, 0.0000 %\nstop bit drift 0.0000 bit\n"
         "14.7456 MHz: 84261\n+594.3 ppm, +0.0594 %\nstop bit drift +0.0056 bit"},
        {"a fraction in a comma locale, typed with a point", "9600.25", comma,
         "48 MHz: 10435\n+86928,2 ppm, +8,6928 %\n"
         "too far off: a receiver at 9600,25 would misread\n"
         "14,7456 MHz: 9600\n-26,0 ppm, -0,0026 %\nstop bit drift -0,0002 bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The locale is set before typing, so the keystrokes that produce the answer are already
        // read and written under it.
        Window().setLocale(c.locale);
        Type(c.typed);
        EXPECT_EQ(Answer(), c.answer);
    }
    // No key event is sent here: clearing the edit alone has to empty the answer.
    Type("");
    EXPECT_EQ(Answer(), "");
    EXPECT_TRUE(presenter.messages.empty());
}

// The answer never needs more room than it has: the lists do not move as
// one types, and no line is cut off.
TEST_F(WindowFinderTest, TheLongestAnswersFitTheirPlace) {
    QLabel* label = Form().TargetBaudLabel;
    // Taken while the answer is still empty, so growth of the label at the list's expense would
    // show up as a changed geometry.
    const QRect ratesBefore = Form().lbPossibleBauds->geometry();
    for (const char* typed :
         {"1", "999999999.999999", "999999999.999", "84210.5263157894", "20M"}) {
        SCOPED_TRACE(typed);
        for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down}) {
            // Typing again for each direction restarts from the nearest rate; otherwise the Down
            // run would begin where the Up run ended.
            Type(typed);
            for (int i = 0; i < 900; ++i) QTest::keyClick(Edit(), key);
            // Pending layout requests are handled here; without this the geometry checks could
            // read sizes from before the last text change.
            QApplication::processEvents();
            EXPECT_LE(label->heightForWidth(label->width()), label->height())
                << FirstLine().toStdString();
            EXPECT_EQ(Form().lbPossibleBauds->geometry(), ratesBefore);
        }
    }
}

// ---------------------------------------------------------------- bad input

TEST_F(WindowFinderTest, BadInputGetsAShortLineAndChangesNoList) {
    // The lists are narrowed and a rate is selected first, so a bad entry that reset or cleared
    // either of them would differ from the snapshot.
    Type("842105");
    QTest::keyClick(Edit(), Qt::Key_Return);
    const Lists before = Snapshot();
    ASSERT_EQ(before.settings.size(), 6u);

    struct Case {
        QString typed;
        QString message;
    };
    const QString notARate = "not a rate: type e.g. 921600, 921.6k or 1M";
    const QString outOfRange = "out of range: 1 to 1000M";
    // The cases also fix which message wins. Sixteen digits are reported as too many although the
    // value is out of range as well, while 15 digits with M get the range message. "-1,5M" is
    // called negative, and "1m" fails because the suffix is case-sensitive.
    const std::vector<Case> cases = {
        {"abc", notARate},
        {"1M5", notARate},
        {"1.5.5", notARate},
        {"1m", notARate},
        {"0x10", notARate},
        {QString::fromUtf8("１２"), notARate},  // full-width digits
        {"-5", "a rate cannot be negative"},
        {"-1,5M", "a rate cannot be negative"},
        {"0", "a rate must be above 0"},
        {"0,000", "a rate must be above 0"},
        {"0.5", outOfRange},
        {"2000M", outOfRange},
        {"999999999999999M", outOfRange},
        {"1234567890123456", "too many digits: at most 15 significant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        Type(c.typed);
        EXPECT_EQ(Answer(), c.message);
        // With no valid target, stepping and selecting must do nothing: the message stays, and
        // neither list moves.
        for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(Edit(), key);
        }
        Form().TargetBaudButton->click();
        EXPECT_EQ(Answer(), c.message);
        EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_TRUE(LogLines().isEmpty());
}

// ---------------------------------------------------------------- Enter and the arrow keys

// Enter (or the button) selects the rate and narrows the settings list just
// as a click on that rate does.
TEST_F(WindowFinderTest, EnterNarrowsTheSettingsAsAClickOnTheRate) {
    enum class Select { Return, KeypadEnter, Button };
    struct Case {
        QString typed;
        Select select;
        QString rate;
    };
    // Rates are right-aligned to eight characters, so the leading spaces are part of the text to
    // match. 9600 and 20M lie outside the table and select its lowest and highest 48 MHz rates.
    const std::vector<Case> cases = {
        {"842.1k", Select::Return, "  842105"}, {"921600", Select::KeypadEnter, "  923077"},
        {"1M", Select::Button, " 1000000"},     {"9600", Select::Return, "   10435"},
        {"20M", Select::Return, " 9600000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        Type(c.typed);
        switch (c.select) {
            case Select::Return:
                QTest::keyClick(Edit(), Qt::Key_Return);
                break;
            case Select::KeypadEnter:
                QTest::keyClick(Edit(), Qt::Key_Enter, Qt::KeypadModifier);
                break;
            case Select::Button:
                QTest::mouseClick(Form().TargetBaudButton, Qt::LeftButton);
                break;
        }
        const Lists entered = Snapshot();
        EXPECT_EQ(SelectedRate(), c.rate);
        EXPECT_EQ(Edit()->text(), c.typed);

        // Picking another rate first makes the next click a real change, so its result can be
        // compared with what Enter produced. For 20M both picks are the same row.
        PickRate(" 9600000");
        PickRate(c.rate);
        EXPECT_EQ(Snapshot(), entered);
        EXPECT_GT(entered.settings.size(), 1u);
        // Entry 1 is the first setting after the header, and its first eight characters repeat the
        // rate: "  842105= /19..." begins with "  842105".
        EXPECT_EQ(QString::fromStdString(entered.settings[1]).left(8), c.rate);
    }
    // Picking a rate runs no port test, whatever the check box says.
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(WindowFinderTest, UpAndDownStepToTheNextRates) {
    struct Case {
        QString typed;
        std::vector<Qt::Key> keys;
        QString firstLine;
        QString rateOnEnter;
    };
    using enum Qt::Key;
    // Steps walk the 48 MHz divisors: 1M is 48M / 48, one Up gives 48M / 46 = 1043478, the next
    // 48M / 45 = 1066667, and Down from 1M gives 48M / 49 = 979592. The offset is left out at
    // zero. Presses beyond an end are not counted, so Up, Up, Down from 9.6M reads -1.
    const std::vector<Case> cases = {
        {"1M", {Key_Up}, "48 MHz (+1): 1043478", " 1043478"},
        {"1M", {Key_Up, Key_Up}, "48 MHz (+2): 1066667", " 1066667"},
        {"1M", {Key_Down}, "48 MHz (-1): 979592", "  979592"},
        {"1M", {Key_Up, Key_Down}, "48 MHz: 1000000", " 1000000"},
        // At the ends of the table a step stays put, and the way back is
        // one key away.
        {"9.6M", {Key_Up, Key_Up}, "48 MHz: 9600000", " 9600000"},
        {"9.6M", {Key_Up, Key_Up, Key_Down}, "48 MHz (-1): 8000000", " 8000000"},
        {"1", {Key_Down}, "48 MHz: 10435", "   10435"},
        {"1", {Key_Down, Key_Up}, "48 MHz (+1): 10648", "   10648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString() + " with " + std::to_string(c.keys.size()) + " keys");
        Type(c.typed);
        const QString fourteen = Answer().section(u'\n', 3);
        for (const Qt::Key key : c.keys) QTest::keyClick(Edit(), key);
        EXPECT_EQ(FirstLine(), c.firstLine);
        // The 14.7456 MHz part keeps showing the nearest rate from that clock.
        EXPECT_EQ(Answer().section(u'\n', 3), fourteen);
        // Enter takes the stepped rate, not the one nearest to the typed text.
        QTest::keyClick(Edit(), Qt::Key_Return);
        EXPECT_EQ(SelectedRate(), c.rateOnEnter);
    }
    // Typing starts again from the nearest rate.
    Type("1M");
    QTest::keyClick(Edit(), Qt::Key_Up);
    // Backspace turns "1M" into "1" and the keys then make "1000k", the same target as before, so
    // the missing (+1) shows that editing dropped the step.
    QTest::keyClick(Edit(), Qt::Key_Backspace);
    QTest::keyClicks(Edit(), "000k");
    EXPECT_EQ(FirstLine(), "48 MHz: 1000000");
    // The step's error is measured against the target.
    Type("1M");
    // 1043478.3 against the target of 1000000 is +43478.3 ppm, and 9.5 times that is the +0.4130
    // bit drift.
    QTest::keyClick(Edit(), Qt::Key_Up);
    EXPECT_EQ(Answer().section(u'\n', 0, 2),
              "48 MHz (+1): 1043478\n+43478.3 ppm, +4.3478 %\nstop bit drift +0.4130 bit");
}

// ---------------------------------------------------------------- copying

TEST_F(WindowFinderTest, CtrlCCopiesTheCurrentRowOfEitherList) {
    // Narrowing comes before the table is built, because settings row 2 holds the expected text
    // only for this rate.
    PickRate("  842105");
    const struct {
        QListView* view;
        int row;
        QString text;
    } cases[] = {
        {Form().lbPossibleBauds, RowOf(Form().lbPossibleBauds, "  842105"), "  842105"},
        {Form().lbWaysToGetBaud, 2, k842105Row},
        {Form().lbWaysToGetBaud, 0, "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The marker text exposes a copy that did nothing, which could otherwise pass on text left
        // by an earlier case.
        QGuiApplication::clipboard()->setText("before");
        c.view->setFocus();
        c.view->setCurrentIndex(c.view->model()->index(c.row, 0));
        QTest::keySequence(c.view, QKeySequence::Copy);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.text);
    }
    EXPECT_TRUE(presenter.messages.empty());
}

// The context menu copies the row, its code word, or the command line that
// runs the same output test on port A from a shell.
TEST_F(WindowFinderTest, ContextMenuCopiesRowCodeWordAndCommand) {
    Form().cbTestOnSelectBaud->setChecked(false);
    PickRate("  842105");
    struct Case {
        QString portA;
        int row;
        QString rowText, code, command;  // empty: the item is disabled
    };
    const QString header = "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength";
    // The code word follows the row's columns: N 4, SCR 1, D 3 gives 0x71000304, and N 7, SCR 4, D
    // 3 gives 0x74000307. Plain digits stay bare in the command; other port texts are
    // single-quoted, a quote inside is written as '\'' and an empty text becomes '' so that the
    // argument is not lost.
    const std::vector<Case> cases = {
        {"1", 2, k842105Row, "0x71000304", "ravok-cli send-test --port 1 --code 0x71000304"},
        {"1", 5, "  842105= /19\t7\t0\t4\t3\t258695\t  (3865.560ns)", "0x74000307",
         "ravok-cli send-test --port 1 --code 0x74000307"},
        {"65", 1, "  842105= /19\t3\t0\t0\t3\t258695\t  (3865.560ns)", "0x70000303",
         "ravok-cli send-test --port 65 --code 0x70000303"},
        // The port edit's text as the row test would open it, quoted for the shell.
        {" 3", 2, k842105Row, "0x71000304", "ravok-cli send-test --port ' 3' --code 0x71000304"},
        {"it's", 2, k842105Row, "0x71000304",
         "ravok-cli send-test --port 'it'\\''s' --code 0x71000304"},
        {"", 2, k842105Row, "0x71000304", "ravok-cli send-test --port '' --code 0x71000304"},
        {"1", 0, header, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portA.toStdString() + " row " + std::to_string(c.row));
        // The port text is set before the menu opens, so the command has to reflect the edit as it
        // stands now, not as it was for the previous case.
        Form().COMEditA->setText(c.portA);
        QMenu* menu = OpenContextMenu(c.row);
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(menu->isVisible());
        const std::pair<const char*, QString> items[] = {
            {"miCopyRow", c.rowText}, {"miCopyCode", c.code}, {"miCopySendTest", c.command}};
        for (const auto& [name, text] : items) {
            SCOPED_TRACE(name);
            QAction* action = MenuAction(name);
            ASSERT_NE(action, nullptr);
            // An empty expected text means disabled: on the header row the row text can be copied,
            // but there is no code word or command.
            EXPECT_EQ(action->isEnabled(), !text.isEmpty());
            if (!action->isEnabled()) continue;
            QGuiApplication::clipboard()->setText("before");
            action->trigger();
            EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
        }
        // Closed before the next case, so the visibility check there proves that the menu opened
        // again.
        menu->close();
    }
    // Opening the menu picks nothing: no caption, no log line, no test.
    EXPECT_EQ(Window().windowTitle(), "Veltrix Tornquil");
    EXPECT_TRUE(LogLines().isEmpty());
    EXPECT_TRUE(presenter.messages.empty());
}

// Pasted into a POSIX shell, the command line gives send-test the port
// edit's text unchanged, whatever it holds.
TEST_F(WindowFinderTest, CopiedCommandSurvivesTheShell) {
    PickRate("  842105");
    // These texts hold what a shell would split, expand or unquote: blanks, a tab, $, backquotes,
    // both kinds of quote, a backslash, and nothing at all.
    const QString ports[] = {"1", " 3", "it's", "a b\tc", "$HOME", "`x`", "\"q\"", "", "\\"};
    for (const QString& port : ports) {
        SCOPED_TRACE(port.toStdString());
        Form().COMEditA->setText(port);
        // Opening the menu on row 1 sets what the actions copy; they are triggered after it has
        // closed.
        OpenContextMenu(1)->close();
        MenuAction("miCopySendTest")->trigger();
        const QString line = QGuiApplication::clipboard()->text();

        QProcess shell;
        // "set --" has the shell parse the line into positional parameters without running
        // ravok-cli, and printf then writes one word per line. A port text that was split or
        // expanded would change the words; an empty one must leave an empty line.
        shell.start("/bin/sh", {"-c", "set -- " + line + "; printf '%s\\n' \"$@\""});
        ASSERT_TRUE(shell.waitForFinished(30000));
        const QString words = QString::fromUtf8(shell.readAllStandardOutput());
        EXPECT_EQ(words, "ravok-cli\nsend-test\n--port\n" + port + "\n--code\n0x70000303\n");
    }
}

}  // namespace
