// Bad input tried as a new user would: every edit and list action of the
// window with empty, very long, non-ASCII and control-character text.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "support/WindowFixture.h"

namespace {

using ravok::testing::kHangBoundMs;
using ravok::testing::RunUntilIdle;
using ravok::testing::WindowTest;

// A text as it reads in a failure message: control and non-ASCII
// characters escaped, long texts cut.
std::string Escaped(const QString& text) {
    std::string out;
    for (const QChar c : text.left(60)) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u >= 0x7F) {
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(u));
            out += buffer;
        } else {
            out += static_cast<char>(u);
        }
    }
    if (text.size() > 60) out += "... (" + std::to_string(text.size()) + " characters)";
    return out;
}

std::string Lines(const QStringList& lines) {
    std::string out;
    for (const QString& line : lines) out += "[" + Escaped(line) + "]";
    return out;
}

// Types `text` as a keyboard layout would deliver it: one key event per
// character (a surrogate pair stays together), whatever the script.
void TypeText(QWidget* widget, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString key = text.mid(i, length);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, key);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, key);
        QCoreApplication::sendEvent(widget, &press);
        QCoreApplication::sendEvent(widget, &release);
        i += length - 1;
    }
}

const QString kNoPorts = "No ports selected; please enter two.";
const QString kOnePort = "One port selected; please enter another.";
const QString kTwoPorts = "Click Start to start test.";

class WindowInputTest : public WindowTest {
  protected:
    // Port A is COM1, a pseudo-terminal; no other port exists.
    void SetUp() override {
        ports.AddPort("ttyS0");
        Show();
        ASSERT_EQ(Form().COMEditA->text(), "1");
        status_ = Form().COMLabel->text();
    }

    // Clicks `action` and repaints the window: returns the time taken, which
    // the tests bound only to show nothing hangs (the bound is far above what
    // any machine takes; the benchmarks measure speed).
    template <typename Action>
    qint64 Timed(Action&& action) {
        QElapsedTimer timer;
        timer.start();
        action();
        Window().repaint();
        RunUntilIdle();
        return timer.elapsed();
    }

    // No message box, and no text of the window changed.
    void CheckUnchangedWindow() {
        EXPECT_TRUE(presenter.messages.empty()) << presenter.messages[0].toStdString();
        EXPECT_EQ(Form().COMLabel->text(), status_);
        EXPECT_EQ(Window().SettingsModel().rowCount(), settingsRows_);
        EXPECT_EQ(Window().windowTitle(), "Veltrix Tornquil");
        EXPECT_EQ(LogLines(), QStringList());
    }

    QString status_;
    int settingsRows_ = 14401;
};

// ---------------------------------------------------------------- port edits

enum class Counts { No, Yes, RangeError };

struct EditCase {
    const char* name;
    QString text;   // what the program or a paste puts into the edit
    QString shown;  // what the edit then holds
    Counts counts;  // as a port number for the status line
};

std::vector<EditCase> EditCases() {
    const QString longDigits(10000, u'7');
    return {
        {"empty", "", "", Counts::No},
        {"10,000 digits", longDigits, longDigits, Counts::RangeError},
        // A line edit keeps at most 32,767 characters.
        {"1,000,000 digits", QString(1000000, u'7'), QString(32767, u'7'), Counts::RangeError},
        {"1,000,000 letters", QString(1000000, u'x'), QString(32767, u'x'), Counts::No},
        {"negative", "-5x", "-5x", Counts::RangeError},
        {"fullwidth three", QString::fromUtf8("３"), QString::fromUtf8("３"), Counts::No},
        {"Arabic-Indic three", QString::fromUtf8("٣"), QString::fromUtf8("٣"), Counts::No},
        {"accented letter", QString::fromUtf8("é"), QString::fromUtf8("é"), Counts::No},
        {"device name", "COM1", "COM1", Counts::No},
        {"emoji", QString::fromUtf8("😀"), QString::fromUtf8("😀"), Counts::No},
        {"tab before", "\t2", "\t2", Counts::No},
        {"escape after", "2\x1b", "2\x1b", Counts::No},
        {"delete", "\x7f", "\x7f", Counts::No},
        {"NUL before", QChar(0) + QString("2"), QChar(0) + QString("2"), Counts::No},
        {"NUL after", "2" + QString(QChar(0)), "2" + QString(QChar(0)), Counts::No},
        // Line breaks: dropped at the end, a space anywhere else.
        {"line with its end", "2\n", "2", Counts::Yes},
        {"line with CR LF", "3\r\n", "3", Counts::Yes},
        {"paragraph separator", QString::fromUtf8("5\u2029"), "5", Counts::Yes},
        {"two lines", "1\n2", "1 2", Counts::No},
        {"line separator inside", QString::fromUtf8("1\u20282"), "1 2", Counts::No},
        {"break first", "\r2", " 2", Counts::Yes},  // counts, but names no port
    };
}

// Each text in port A: the status line, the message box for a range error,
// and the test button's open failure as one intact log line.
TEST_F(WindowInputTest, PortATextsReachTheStatusLineAndTheTestButton) {
    Form().COMEditB->clear();
    for (const EditCase& c : EditCases()) {
        SCOPED_TRACE(c.name);
        Form().COMEditA->clear();
        presenter.messages.clear();
        Form().COMEditA->setText(c.text);
        EXPECT_EQ(Form().COMEditA->text(), c.shown) << Escaped(Form().COMEditA->text());
        EXPECT_EQ(Form().COMLabel->text(), c.counts == Counts::Yes ? kOnePort : kNoPorts);
        if (c.counts == Counts::RangeError) {
            ASSERT_EQ(presenter.messages.size(), 1u);
            EXPECT_TRUE(presenter.messages[0].startsWith("Range check error: '"))
                << presenter.messages[0].toStdString();
            EXPECT_LT(presenter.messages[0].size(), 200);
        } else {
            EXPECT_TRUE(presenter.messages.empty()) << presenter.messages[0].toStdString();
        }
        EXPECT_FALSE(Form().COMEditA->toolTip().isEmpty());

        presenter.messages.clear();
        EXPECT_LT(Timed([&] { QTest::mouseClick(Form().Button1, Qt::LeftButton); }), kHangBoundMs);
        EXPECT_EQ(LogLines(), OpenFailure(c.shown, Form().COMEditA)) << Lines(LogLines());
        EXPECT_TRUE(presenter.messages.empty());
        EXPECT_TRUE(Form().COMEditA->toolTip().startsWith("Last open failed: "));
    }
}

// Each text in port B with port A present: the row test opens A, fails on B
// and logs only B's failure, with no configuration box.
TEST_F(WindowInputTest, PortBTextsReachTheStatusLineAndTheRowTest) {
    PickRate("  842105");
    for (const EditCase& c : EditCases()) {
        SCOPED_TRACE(c.name);
        Form().COMEditA->clear();
        Form().COMEditB->clear();
        Form().COMEditA->setText("1");
        presenter.messages.clear();
        Form().COMEditB->setText(c.text);
        EXPECT_EQ(Form().COMEditB->text(), c.shown) << Escaped(Form().COMEditB->text());
        EXPECT_EQ(Form().COMLabel->text(), c.counts == Counts::Yes ? kTwoPorts : kOnePort);
        EXPECT_EQ(presenter.messages.size(), c.counts == Counts::RangeError ? 1u : 0u);

        presenter.messages.clear();
        EXPECT_LT(Timed([&] { ClickRow(Form().lbWaysToGetBaud, 2); }), kHangBoundMs);
        EXPECT_EQ(LogLines(), OpenFailure(c.shown, Form().COMEditB)) << Lines(LogLines());
        EXPECT_TRUE(presenter.messages.empty());
    }
    // Port A was closed again each time: the buttons still use it.
    Form().Button3->click();
    EXPECT_EQ(presenter.messages, std::vector<QString>{"Baud set to 842105 (000CD979)"});
}

// Typing digit after digit: every keystroke past 4294967295 is a range
// error, reported and leaving the status line as it was; the long text is
// then logged whole.
TEST_F(WindowInputTest, TypingTenThousandDigits) {
    Form().COMEditA->clear();
    Form().COMEditB->clear();
    Form().COMEditA->setFocus();
    presenter.messages.clear();
    QTest::keyClicks(Form().COMEditA, QString(10000, u'7'));
    EXPECT_EQ(Form().COMEditA->text(), QString(10000, u'7'));
    // "777777777" still counts; from the tenth digit on each one is an error.
    EXPECT_EQ(presenter.messages.size(), 10000u - 9u);
    EXPECT_EQ(Form().COMLabel->text(), kOnePort);

    presenter.messages.clear();
    EXPECT_LT(Timed([&] { Form().Button1->click(); }), kHangBoundMs);
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0], "Failed to open COM" + QString(10000, u'7') + ".");
    EXPECT_EQ(log[1], LastFailure(Form().COMEditA));
    EXPECT_TRUE(presenter.messages.empty());
}

// Text in other scripts, typed key by key or committed by an input method:
// kept as typed, counted as no number, never a message box.
TEST_F(WindowInputTest, TypingOtherScripts) {
    const QString texts[] = {QString::fromUtf8("３"), QString::fromUtf8("٣"),
                             QString::fromUtf8("é"),  "COM1",
                             QString::fromUtf8("😀"),  QString::fromUtf8("３٣é😀")};
    Form().COMEditB->clear();
    for (const QString& text : texts) {
        SCOPED_TRACE(Escaped(text));
        Form().COMEditA->clear();
        TypeText(Form().COMEditA, text);
        EXPECT_EQ(Form().COMEditA->text(), text);
        EXPECT_EQ(Form().COMLabel->text(), kNoPorts);

        Form().COMEditA->clear();
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(Form().COMEditA, &commit);
        EXPECT_EQ(Form().COMEditA->text(), text);
        EXPECT_EQ(Form().COMLabel->text(), kNoPorts);
    }
    EXPECT_TRUE(presenter.messages.empty());
}

// Control keys do what they do in any line edit; control characters sent
// as key text are not inserted; a pasted text keeps to one line.
TEST_F(WindowInputTest, ControlKeysAndPastes) {
    struct KeyCase {
        const char* name;
        Qt::Key key;
        QString text;  // the key event's text
        QString after;
    };
    const KeyCase keys[] = {
        {"Escape", Qt::Key_Escape, "\x1b", "12"},
        {"Delete at end", Qt::Key_Delete, "\x7f", "12"},
        {"Return", Qt::Key_Return, "\r", "12"},
        {"Enter", Qt::Key_Enter, "\r", "12"},
        {"Backspace", Qt::Key_Backspace, "\b", "1"},
        {"NUL", Qt::Key_unknown, QString(QChar(0)), "12"},
        {"bell", Qt::Key_unknown, "\a", "12"},
        {"newline", Qt::Key_unknown, "\n", "12"},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.name);
        Form().COMEditA->setText("12");
        Form().COMEditA->setFocus();
        QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier, k.text);
        QCoreApplication::sendEvent(Form().COMEditA, &press);
        EXPECT_EQ(Form().COMEditA->text(), k.after) << Escaped(Form().COMEditA->text());
    }

    // Tab moves on to port B and types nothing.
    Form().COMEditA->setText("12");
    Form().COMEditA->setFocus();
    QTest::keyClick(Form().COMEditA, Qt::Key_Tab);
    EXPECT_EQ(Form().COMEditA->text(), "12");
    EXPECT_EQ(QApplication::focusWidget(), Form().COMEditB);

    struct PasteCase {
        QString clipboard;
        QString after;
    };
    const PasteCase pastes[] = {
        {"1\n2", "1 2"}, {"3\r\n", "3"}, {"\t4", "\t4"},
        {"5\r6", "5 6"}, {"7\n\n", "7"}, {QString(40000, u'9'), QString(32767, u'9')},
    };
    for (const PasteCase& p : pastes) {
        SCOPED_TRACE(Escaped(p.clipboard));
        Form().COMEditA->clear();
        Form().COMEditA->setFocus();
        QGuiApplication::clipboard()->setText(p.clipboard);
        QTest::keySequence(Form().COMEditA, QKeySequence::Paste);
        EXPECT_EQ(Form().COMEditA->text(), p.after) << Escaped(Form().COMEditA->text());
    }
}

// ---------------------------------------------------------------- lists

// Return, Enter and Space pick the current row; with none there is nothing
// to pick.
TEST_F(WindowInputTest, KeyboardPickWithNoCurrentRow) {
    for (QListView* view : {Form().lbPossibleBauds, Form().lbWaysToGetBaud}) {
        SCOPED_TRACE(view->objectName().toStdString());
        view->setFocus();
        view->selectionModel()->clear();
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            view->selectionModel()->clear();
            QTest::keyClick(view, key);
            CheckUnchangedWindow();
        }
    }
}

// A click below the last row or with the rows deselected picks nothing.
TEST_F(WindowInputTest, ClicksWithNothingSelected) {
    PickRate("  842105");
    settingsRows_ = 6;
    QListView* rows = Form().lbWaysToGetBaud;
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {},
                      QPoint(10, rows->viewport()->height() - 5));
    CheckUnchangedWindow();

    // Ctrl+click on the picked rate deselects it: the click finds no
    // selection and keeps the list as it is.
    QListView* rates = Form().lbPossibleBauds;
    const QRect picked = rates->visualRect(rates->currentIndex());
    QTest::mouseClick(rates->viewport(), Qt::LeftButton, Qt::ControlModifier, picked.center());
    EXPECT_FALSE(rates->selectionModel()->hasSelection());
    CheckUnchangedWindow();
}

// The header row is no setting: every pick of it, by mouse or keyboard,
// shows the conversion error and changes nothing else.
TEST_F(WindowInputTest, HeaderRowPickedByMouseAndKeyboard) {
    QListView* rows = Form().lbWaysToGetBaud;
    ClickRow(rows, 0);
    rows->setFocus();
    QTest::keyClick(rows, Qt::Key_Return);
    QTest::keyClick(rows, Qt::Key_Space);
    EXPECT_EQ(presenter.messages, std::vector<QString>(3, "'N' is not a valid integer value"));
    presenter.messages.clear();
    CheckUnchangedWindow();
    EXPECT_EQ(Form().lbBaudCodeBinary->toPlainText(), "");
}

// Select-all and copy in the lists: one row at most is ever selected, and a
// copy takes the current row's text.
TEST_F(WindowInputTest, SelectAllAndCopyInTheLists) {
    QGuiApplication::clipboard()->setText("before");
    for (QListView* view : {Form().lbPossibleBauds, Form().lbWaysToGetBaud}) {
        SCOPED_TRACE(view->objectName().toStdString());
        view->setFocus();
        view->setCurrentIndex(QModelIndex());
        QTest::keySequence(view, QKeySequence::Copy);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
        QTest::keySequence(view, QKeySequence::SelectAll);
        EXPECT_LE(view->selectionModel()->selectedIndexes().size(), 1);
        CheckUnchangedWindow();
    }

    Form().lbWaysToGetBaud->setCurrentIndex(Form().lbWaysToGetBaud->model()->index(1, 0));
    QTest::keySequence(Form().lbWaysToGetBaud, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Window().SettingsModel().Text(1));
    CheckUnchangedWindow();
}

// Letters and digits typed into a list only move its current row (the
// view's keyboard search): nothing is picked, nothing is logged.
TEST_F(WindowInputTest, TypingIntoTheLists) {
    const QString texts[] = {"abc", "842105", "N", "/19", QString(200, u'z')};
    for (QListView* view : {Form().lbPossibleBauds, Form().lbWaysToGetBaud}) {
        for (const QString& text : texts) {
            SCOPED_TRACE(view->objectName().toStdString() + " " + Escaped(text));
            view->setFocus();
            EXPECT_LT(Timed([&] { QTest::keyClicks(view, text); }), kHangBoundMs);
            TypeText(view, QString::fromUtf8("３é😀"));
            CheckUnchangedWindow();
        }
    }
}

// ---------------------------------------------------------------- read-only boxes

// The code panel, the field edits and the result log show texts the window
// writes; keys and edit shortcuts change none of them.
TEST_F(WindowInputTest, ReadOnlyBoxesIgnoreTyping) {
    Form().cbTestOnSelectBaud->setChecked(false);
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, 2);
    ASSERT_FALSE(Form().lbBaudCodeBinary->toPlainText().isEmpty());
    QGuiApplication::clipboard()->setText("pasted");

    auto type = [](QWidget* box) {
        box->setFocus();
        QTest::keyClicks(box, "abc 123");
        TypeText(box, QString::fromUtf8("３é😀"));
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Backspace, Qt::Key_Delete}) {
            QTest::keyClick(box, key);
        }
        for (const auto shortcut : {QKeySequence::SelectAll, QKeySequence::Paste, QKeySequence::Cut,
                                    QKeySequence::Undo, QKeySequence::Delete}) {
            QTest::keySequence(box, shortcut);
        }
    };
    for (QPlainTextEdit* box : {Form().lbBaudCodeBinary, Form().ResultMemo}) {
        SCOPED_TRACE(box->objectName().toStdString());
        const QString before = box->toPlainText();
        type(box);
        EXPECT_EQ(box->toPlainText(), before);
    }
    for (QLineEdit* box : {Form().baudCodeUSR, Form().baudCodeSCR, Form().baudCodeDLH,
                           Form().baudCodeDLL, Form().baudCodeM, Form().baudCodeN}) {
        SCOPED_TRACE(box->objectName().toStdString());
        const QString before = box->text();
        type(box);
        EXPECT_EQ(box->text(), before);
    }
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_EQ(Window().SettingsModel().rowCount(), 6);
}

// The four register boxes have empty lists: clicks, arrows and typing leave
// them showing their names.
TEST_F(WindowInputTest, RegisterBoxesStayEmpty) {
    for (QComboBox* box : {Form().cbN, Form().cbM, Form().cbSCR, Form().cbDLL}) {
        SCOPED_TRACE(box->objectName().toStdString());
        QTest::mouseClick(box, Qt::LeftButton);
        RunUntilIdle();
        box->hidePopup();
        box->setFocus();
        QTest::keyClicks(box, "abc");
        TypeText(box, QString::fromUtf8("３😀"));
        for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_End,
                                  Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space}) {
            QTest::keyClick(box, key);
        }
        QTest::keyClick(box, Qt::Key_Down, Qt::AltModifier);
        RunUntilIdle();
        box->hidePopup();
        EXPECT_EQ(box->count(), 0);
        EXPECT_EQ(box->currentIndex(), -1);
        EXPECT_EQ(box->currentText(), "");
        EXPECT_EQ(box->placeholderText(), box->objectName());
    }
    CheckUnchangedWindow();
}

// ---------------------------------------------------------------- test messages

// Message texts go to the log as sent, however long or odd.
TEST_F(WindowInputTest, OddMessageTextsAreLoggedWhole) {
    const QString texts[] = {QString(1000000, u'e'), QString::fromUtf8("３٣é😀"), "\t\x1b\x7f",
                             QChar(0) + QString("nul"), ""};
    for (const QString& text : texts) {
        QCoreApplication::postEvent(
            &Window(), new ravok::ui::TestErrorEvent(text, ravok::ui::kTestMessageTag));
    }
    EXPECT_LT(RunUntilIdle(), kHangBoundMs);
    QStringList expected(std::begin(texts), std::end(texts));
    EXPECT_TRUE(LogLines() == expected) << Lines(LogLines());
    EXPECT_EQ(Window().ErrorCount(), 5);

    // The window still answers a click after the very long line.
    EXPECT_LT(Timed([&] { PickRate("  842105"); }), kHangBoundMs);
    EXPECT_EQ(Window().SettingsModel().rowCount(), 6);
}

}  // namespace
