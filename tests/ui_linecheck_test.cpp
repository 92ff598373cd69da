// The line check in the window: it runs on a worker while the window goes
// on answering, reports through the test messages, stops on the abort
// request, the Stop button and the window closing, and keeps the other
// tests off the ports meanwhile. Over pseudo-terminals joined by a
// simulated line.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <optional>

#include "LineCheckPanel.h"
#include "MainUnit.h"
#include "support/Descriptors.h"
#include "support/LineSimulator.h"
#include "support/WindowFixture.h"
#include "ui_MainUnit.h"

using namespace ravok;
using ravok::testing::k842105Row;
using ravok::testing::kHangBoundMs;
using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::RowOf;

namespace {

class LineCheckWindowTest : public ravok::testing::WindowTest {
  protected:
    void SetUp() override {
        ports.AddPort("ttyS0");  // COM1
        ports.AddPort("ttyS1");  // COM2
    }
    // The window goes before the line: closing it ends the check.
    void TearDown() override { window_.reset(); }

    // Unpaced unless `rate` is given.
    void Connect(LineFaults faults = {}, bool loopback = false, double rate = 0) {
        line.emplace(ports.Pty("ttyS0"), ports.Pty(loopback ? "ttyS0" : "ttyS1"),
                     LinePace{rate, 10, 8}, std::move(faults));
    }

    ui::LineCheckPanel& Panel() { return Window().LineCheck(); }

    // Picks the 842105 row without running the row test.
    void PickRow() {
        Form().cbTestOnSelectBaud->setChecked(false);
        PickRate("  842105");
        ClickRow(Form().lbWaysToGetBaud, RowOf(Form().lbWaysToGetBaud, k842105Row));
    }

    void StartCheck(int seconds) {
        Panel().SecondsBox()->setValue(seconds);
        QTest::mouseClick(Panel().CheckButton(), Qt::LeftButton);
    }

    bool WaitForEnd() {
        QElapsedTimer timer;
        timer.start();
        while (Panel().Running() && timer.elapsed() < kHangBoundMs) {
            QTest::qWait(20);
        }
        return !Panel().Running();
    }

    std::optional<LineSimulator> line;
};

TEST_F(LineCheckWindowTest, RunsOnAWorkerWhileTheWindowAnswersAndEndsWithASummary) {
    Connect();
    Show();
    PickRow();
    StartCheck(1);
    ASSERT_TRUE(Panel().Running());
    EXPECT_FALSE(Panel().CheckButton()->isEnabled());
    EXPECT_TRUE(Panel().StopButton()->isEnabled());
    // The window answers a click while the check runs.
    PickRate("  842105");
    EXPECT_EQ(Window().SettingsModel().rowCount(), 6);
    ASSERT_TRUE(WaitForEnd());

    const QStringList log = LogLines();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.first(), "Checking the line from COM1 to COM2 at 842105 (7E1) for 1 s...");
    EXPECT_TRUE(log.last().startsWith("Line check 7E1 at 842105: ")) << log.last().toStdString();
    EXPECT_TRUE(log.last().contains(" 0 corrupted, 0 lost, 0 extra; 0 bit errors in "))
        << log.last().toStdString();
    EXPECT_TRUE(log.last().endsWith("; completed.")) << log.last().toStdString();
    EXPECT_EQ(Window().ErrorCount(), 0);
    // Back to the ports once the check has ended.
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
    EXPECT_EQ(Panel().Status()->text(), "completed, intact");
    EXPECT_TRUE(Panel().CheckButton()->isEnabled());
    EXPECT_FALSE(Panel().StopButton()->isEnabled());
    EXPECT_TRUE(presenter.messages.empty());

    // The code word, for drivers that read one, and 8N1. A pseudo-terminal
    // takes it as a plain rate of some 1.9 Gbaud, as termios2 passes it:
    // the characters are intact, but not at the register rate.
    Panel().CodeWordBox()->setChecked(true);
    Panel().FramingBox()->setCurrentIndex(1);
    StartCheck(1);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(LogLines().last().startsWith("Line check 8N1 at 1895826180 (842105 baud): "))
        << LogLines().last().toStdString();
    const QString atAnotherRate = QStringLiteral(
        "Driver set 1895826180 baud, not 842105: the line was checked at another rate");
    EXPECT_TRUE(LogLines().last().endsWith("; completed; " + atAnotherRate + "."))
        << LogLines().join("\n").toStdString();
    EXPECT_EQ(Panel().Status()->text(), "completed, intact; " + atAnotherRate);
}

TEST_F(LineCheckWindowTest, EachErrorIsATaggedLogLine) {
    Connect({.flips = {{1000, 0x01}}, .drops = {5000}});
    Show();
    PickRow();
    StartCheck(1);
    ASSERT_TRUE(WaitForEnd());
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 4) << log.join('\n').toStdString();
    EXPECT_TRUE(log[1].startsWith("Char 1000: expected 0x")) << log[1].toStdString();
    EXPECT_TRUE(log[1].endsWith(" (1 bit wrong)"));
    EXPECT_EQ(log[2], "Char 5000 lost");
    EXPECT_TRUE(log[3].contains(" 1 corrupted, 1 lost, 0 extra; 1 bit errors in "))
        << log[3].toStdString();
    EXPECT_EQ(Window().ErrorCount(), 2);
}

// Past 1024 error lines the window asks the check to stop, and it does:
// long before its minute is up, with a bounded number of lines posted.
TEST_F(LineCheckWindowTest, AbortAfterTheErrorLimitStopsTheCheck) {
    Connect({.garbleFrom = 0});
    Show();
    PickRow();
    QElapsedTimer timer;
    timer.start();
    StartCheck(60);
    ASSERT_TRUE(WaitForEnd());
    const QStringList log = LogLines();
    EXPECT_TRUE(Window().Aborted());
    EXPECT_EQ(log.count("Too many errors, aborting..."), 1);
    EXPECT_GE(Window().ErrorCount(), TMainForm::kErrorLimit);
    EXPECT_LE(Window().ErrorCount(), ui::LineCheckPanel::kMaxErrorLines);
    EXPECT_TRUE(log.last().endsWith("; stopped before its end.")) << log.last().toStdString();
    EXPECT_LT(timer.elapsed(), 50000);
}

TEST_F(LineCheckWindowTest, StopButtonEndsTheCheck) {
    Connect();
    Show();
    PickRow();
    StartCheck(60);
    QTest::qWait(300);
    ASSERT_TRUE(Panel().Running());
    QTest::mouseClick(Panel().StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForEnd());
    const QString summary = LogLines().last();
    EXPECT_TRUE(summary.contains(" 0 corrupted, 0 lost, 0 extra;")) << summary.toStdString();
    // Intact, but cut short of the 60 s asked for.
    EXPECT_TRUE(summary.endsWith("; stopped before its end.")) << summary.toStdString();
    EXPECT_EQ(Panel().Status()->text(), "stopped before its end, intact");
}

// Stop on a line that went dead: what never arrived makes the check
// incomplete, in the group's status and in the log, never intact.
TEST_F(LineCheckWindowTest, StopOnADeadLineIsIncomplete) {
    Connect({.stallAt = 2000, .stallFor = std::chrono::milliseconds(60000)});
    Show();
    PickRow();
    StartCheck(60);
    QTest::qWait(800);
    ASSERT_TRUE(Panel().Running());
    QTest::mouseClick(Panel().StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForEnd());
    const QString summary = LogLines().last();
    EXPECT_TRUE(summary.contains(
        QRegularExpression("; stopped before its end, incomplete \\(\\d+ characters missing\\)\\.$")))
        << summary.toStdString();
    EXPECT_TRUE(Panel().Status()->text().startsWith("stopped before its end, incomplete ("))
        << Panel().Status()->text().toStdString();
    EXPECT_FALSE(Panel().Status()->text().contains("intact"));
}

// Closing the window mid-check stops it and closes both ports before
// close() returns: both devices open again at once. Paced, so that
// characters are still on the way when it stops.
TEST_F(LineCheckWindowTest, ClosingTheWindowStopsTheCheckAndFreesThePorts) {
    Connect({}, false, 115200);
    Show();
    PickRow();
    const int descriptors = ravok::testing::OpenDescriptors();
    StartCheck(60);
    QTest::qWait(300);
    ASSERT_TRUE(Panel().Running());
    QElapsedTimer timer;
    timer.start();
    Window().close();
    const qint64 closeMs = timer.elapsed();
    EXPECT_FALSE(Panel().Running());
    for (const char* name : {"ttyS0", "ttyS1"}) {
        port::PortHandle again = port::OpenDevice(ports.DevicePath(name));
        EXPECT_TRUE(again.IsValid()) << name;
    }
    EXPECT_EQ(ravok::testing::OpenDescriptors(), descriptors);
    RecordProperty("close_ms", static_cast<int>(closeMs));
    EXPECT_LT(closeMs, kHangBoundMs);
}

TEST_F(LineCheckWindowTest, OtherTestsSayThePortsAreBusyMeanwhile) {
    Connect();
    Show();
    PickRow();
    StartCheck(60);
    ASSERT_TRUE(Panel().Running());
    Form().Button3->click();
    Form().cbTestOnSelectBaud->setChecked(true);
    ClickRow(Form().lbWaysToGetBaud, RowOf(Form().lbWaysToGetBaud, k842105Row));
    const QString busy = "Ports busy: a line check is running; stop it first.";
    EXPECT_EQ(LogLines().count(busy), 2) << LogLines().join('\n').toStdString();
    EXPECT_EQ(LogLines().first(),
              "Checking the line from COM1 to COM2 at 842105 (7E1) for 60 s...");
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_TRUE(Panel().Running());
    Panel().RequestStop();
    ASSERT_TRUE(WaitForEnd());

    // Afterwards the buttons work as before.
    Form().Button3->click();
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_EQ(presenter.messages[0], "Baud set to 842105 (000CD979)");
    EXPECT_EQ(LogLines().last(), "Simple Test done.");
}

TEST_F(LineCheckWindowTest, SamePortTwiceChecksALoopbackPlug) {
    Connect({}, true);
    Show();
    Form().COMEditB->setText("1");
    PickRow();
    StartCheck(1);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(LogLines().last().endsWith("; completed.")) << LogLines().last().toStdString();
    EXPECT_EQ(Window().ErrorCount(), 0);
}

TEST_F(LineCheckWindowTest, WithoutAPickOrAPortItSaysWhy) {
    Show();
    QTest::mouseClick(Panel().CheckButton(), Qt::LeftButton);
    EXPECT_FALSE(Panel().Running());
    EXPECT_EQ(LogLines().last(), "Pick a setting in the list first: the line check uses its rate.");

    Form().COMEditB->setText("9");
    PickRow();
    StartCheck(1);
    ASSERT_TRUE(WaitForEnd());
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 4) << log.join('\n').toStdString();
    EXPECT_EQ(log.mid(1, 2), OpenFailure("9", Form().COMEditB));
    EXPECT_TRUE(log[3].startsWith("Line check 7E1 at 842105: a port did not open: "))
        << log[3].toStdString();
    EXPECT_TRUE(Form().COMEditB->toolTip().startsWith("Last open failed: "));
}

// The group's options reach the check and its texts: the framing, flow
// control, running until stopped with the progress as it goes, device
// paths in the edits.
TEST_F(LineCheckWindowTest, OptionsReachTheCheckAndItsTexts) {
    Connect();
    Show();
    PickRow();
    const QString portA = QString::fromStdString(ports.DevicePath("ttyS0"));
    const QString portB = QString::fromStdString(ports.DevicePath("ttyS1"));
    Form().COMEditA->setText(portA);
    Form().COMEditB->setText(portB);
    ASSERT_TRUE(Panel().SetFraming({8, 'E', 1}));
    ASSERT_TRUE(Panel().SetFlow(port::FlowControl::RtsCts));
    StartCheck(2);
    ASSERT_TRUE(Panel().Running());
    // The progress while it goes, each field whole: "123 chars" is never
    // broken apart in the narrow group.
    QElapsedTimer timer;
    timer.start();
    while (Panel().Running() && !Panel().Status()->text().contains("chars") &&
           timer.elapsed() < kHangBoundMs) {
        QTest::qWait(10);
    }
    const QString progress = Panel().Status()->text();
    EXPECT_TRUE(progress.contains(QChar::Nbsp + QStringLiteral("chars"))) << progress.toStdString();
    ASSERT_TRUE(WaitForEnd());
    QStringList log = LogLines();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.first(), "Checking the line from " + portA + " to " + portB +
                               " at 842105 (8E1, RTS/CTS flow control) for 2 s...");
    EXPECT_TRUE(log.last().startsWith("Line check 8E1 at 842105: ")) << log.last().toStdString();
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");

    // Until stopped: zero seconds, which the Stop button ends.
    Panel().SetFlow(port::FlowControl::None);
    StartCheck(0);
    EXPECT_EQ(Panel().SecondsBox()->text(), "endless");
    timer.restart();
    while (Panel().Running() && !Panel().Status()->text().contains("chars") &&
           timer.elapsed() < kHangBoundMs) {
        QTest::qWait(10);
    }
    QTest::mouseClick(Panel().StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForEnd());
    log = LogLines();
    EXPECT_EQ(log.first(), "Checking the line from " + portA + " to " + portB +
                               " at 842105 (8E1) until stopped...");
}

// The UART's own loopback needs port A alone: port B's edit plays no part.
TEST_F(LineCheckWindowTest, InternalLoopbackUsesPortAAlone) {
    Connect({}, true);
    Show();
    PickRow();
    Form().COMEditB->setText("9");  // no such port
    Panel().LoopbackBox()->setChecked(true);
    StartCheck(1);
    ASSERT_TRUE(WaitForEnd());
    const QStringList log = LogLines();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.first(),
              "Checking the line through COM1's internal loopback at 842105 (7E1) for 1 s...");
    EXPECT_FALSE(log.join('\n').contains("Failed to open")) << log.join('\n').toStdString();
}

// A typed port text is shown as typed: in the first log line (never filled
// in as a placeholder) and in the tooltip (never taken as markup).
TEST_F(LineCheckWindowTest, TypedPortTextsStandAsTyped) {
    Show();
    const QString typed = QStringLiteral("%1<b>9</b>");
    Form().COMEditB->setText(typed);
    PickRow();
    StartCheck(1);
    ASSERT_TRUE(WaitForEnd());
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 4) << log.join('\n').toStdString();
    EXPECT_EQ(log[0], "Checking the line from COM1 to COM" + typed + " at 842105 (7E1) for 1 s...");
    EXPECT_EQ(log.mid(1, 2), OpenFailure(typed, Form().COMEditB));
    const QString tip = Form().COMEditB->toolTip();
    EXPECT_TRUE(tip.contains(typed.toHtmlEscaped())) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("<b>"))) << tip.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ravok");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
