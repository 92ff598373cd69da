#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "MainUnit.h"
#include "MessagePresenter.h"
#include "TestMessages.h"
#include "TextListModel.h"
#include "support/FakePorts.h"
#include "support/WindowFixture.h"
#include "ui_MainUnit.h"

using namespace ravok;
using ravok::testing::FakePorts;

namespace {

using ravok::testing::AbortCounter;
using ravok::testing::k842105Row;
using ravok::testing::kPattern;
using ravok::testing::WindowTest;

// ---------------------------------------------------------------- start-up

TEST_F(WindowTest, StartUpWithoutPorts) {
    EXPECT_EQ(Form().COMEditA->text(), "");
    EXPECT_EQ(Form().COMEditB->text(), "");
    EXPECT_EQ(Form().COMLabel->text(), "No ports detected; please enter two.");
    EXPECT_EQ(Window().windowTitle(), "Veltrix Tornquil");
    EXPECT_TRUE(Form().cbTestOnSelectBaud->isChecked());
    EXPECT_TRUE(presenter.messages.empty());
}

TEST_F(WindowTest, StartUpWithOnePort) {
    ports.AddPort("ttyS3");
    EXPECT_EQ(Form().COMEditA->text(), "4");
    EXPECT_EQ(Form().COMEditB->text(), "");
    EXPECT_EQ(Form().COMLabel->text(), "One port detected; please enter another.");
    EXPECT_TRUE(Form().COMEditA->toolTip().contains("ttyS3"))
        << Form().COMEditA->toolTip().toStdString();
}

TEST_F(WindowTest, StartUpWithTwoPortsTakesTheFirstTwo) {
    ports.AddPort("ttyUSB0");  // COM65
    ports.AddPort("ttyS6");    // COM7
    ports.AddPort("ttyS1");    // COM2
    EXPECT_EQ(Form().COMEditA->text(), "2");
    EXPECT_EQ(Form().COMEditB->text(), "7");
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
}

TEST_F(WindowTest, StatusLineFollowsThePortEdits) {
    Form().COMEditB->setText("3");
    EXPECT_EQ(Form().COMLabel->text(), "One port selected; please enter another.");
    Form().COMEditA->setText("1");
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
    Form().COMEditA->clear();
    EXPECT_EQ(Form().COMLabel->text(), "One port selected; please enter another.");

    struct Case {
        const char* text;
        const char* status;
    };
    const Case cases[] = {
        {"x", "One port selected; please enter another."},
        {" 3", "Click Start to start test."},
        {"3 ", "One port selected; please enter another."},
        {"$1F", "Click Start to start test."},
        {"0x10", "Click Start to start test."},
    };
    for (const Case& c : cases) {
        Form().COMEditA->setText(c.text);
        EXPECT_EQ(Form().COMLabel->text(), c.status) << c.text;
    }
    EXPECT_TRUE(presenter.messages.empty());

    // A negative number is a range error, whatever follows it: reported, and
    // the status line keeps its text.
    Form().COMEditA->setText("1");
    Form().COMEditB->clear();
    const QString before = Form().COMLabel->text();
    Form().COMEditB->setText("-5x");
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_TRUE(presenter.messages[0].contains("-5x")) << presenter.messages[0].toStdString();
    EXPECT_EQ(Form().COMLabel->text(), before);
    EXPECT_EQ(Form().COMEditB->text(), "-5x");
}

TEST_F(WindowTest, ControlsCarryTheirCaptions) {
    EXPECT_EQ(Form().GroupBox1->title(), " COM &A ");
    EXPECT_EQ(Form().GroupBox2->title(), " COM &B ");
    EXPECT_EQ(Form().Label1->text(), "Possible Baud Rates");
    EXPECT_EQ(Form().Label2->text(), "Possible Baud Codes");
    EXPECT_EQ(Form().Label3->text(), "Selected Baud / Code");
    EXPECT_EQ(Form().cbTestOnSelectBaud->text(),
              "Check this box to run an output test when you click on a specific baud-code");
    EXPECT_EQ(Form().cbN->placeholderText(), "cbN");
    EXPECT_EQ(Form().cbDLL->placeholderText(), "cbDLL");
    EXPECT_TRUE(Form().lbPossibleBauds->uniformItemSizes());
    EXPECT_TRUE(Form().lbWaysToGetBaud->uniformItemSizes());
    // Fixed pitch as the user sees it: narrow and wide characters take the
    // same room, so the rows' columns line up. (The font's own flag depends
    // on the font set: some monospaced fonts do not set it.)
    for (QWidget* list : {static_cast<QWidget*>(Form().lbWaysToGetBaud),
                          static_cast<QWidget*>(Form().lbPossibleBauds)}) {
        const QFontMetrics metrics(list->font());
        EXPECT_EQ(metrics.horizontalAdvance("iiiiiiii"), metrics.horizontalAdvance("WWWWWWWW"))
            << list->objectName().toStdString() << ": " << list->font().family().toStdString();
    }
}

TEST_F(WindowTest, WindowFitsTheScreenAndIsCentred) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize expected = QSize(946, 1120).boundedTo(available.size() - QSize(8, 40));
    EXPECT_EQ(Window().size(), expected);
    EXPECT_LE(std::abs(Window().geometry().center().x() - available.center().x()), 1);
    EXPECT_LE(std::abs(Window().geometry().center().y() - available.center().y()), 1);
}

// ---------------------------------------------------------------- lists

TEST_F(WindowTest, ListsAreFilledBeforeTheWindowShows) {
    EXPECT_FALSE(Window().isVisible());
    EXPECT_EQ(Window().RateModel().rowCount(), 853);
    EXPECT_EQ(Window().SettingsModel().rowCount(), 14401);
    EXPECT_EQ(Window().SettingsModel().Text(0), "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength");
    EXPECT_EQ(Window().RateModel().Text(0), "   10435");
}

TEST_F(WindowTest, PickingARateNarrowsTheSettings) {
    Show();
    PickRate("  842105");
    ASSERT_EQ(Window().SettingsModel().rowCount(), 6);
    EXPECT_EQ(Window().SettingsModel().Text(2), k842105Row);
    EXPECT_EQ(Window().RateModel().rowCount(), 853);
    EXPECT_TRUE(presenter.messages.empty());
}

TEST_F(WindowTest, PickingTheHeaderRowShowsTheErrorAndChangesNothing) {
    Show();
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, 0);
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_EQ(presenter.messages[0], "'N' is not a valid integer value");
    EXPECT_EQ(Window().windowTitle(), "Veltrix Tornquil");
    EXPECT_EQ(Form().BaudLabel->text(), "");
    EXPECT_EQ(Form().lbBaudCodeBinary->toPlainText(), "");
    EXPECT_EQ(Form().baudCodeDLL->text(), "");
    EXPECT_EQ(Form().ResultMemo->toPlainText(), "");
}

TEST_F(WindowTest, PickingARowWithTheBoxClearedShowsTheCodeWordOnly) {
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    Show();
    Form().cbTestOnSelectBaud->setChecked(false);
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, 2);

    const QString caption = "  842105=N=4\tM=0\tSCR=1\tDLL=3\t258695 --> 71000304";
    EXPECT_EQ(Window().windowTitle(), caption);
    EXPECT_EQ(LogLines(), QStringList{caption});
    EXPECT_EQ(Form().lbBaudCodeBinary->toPlainText(),
              "Attempting to set Baud 842105\n"
              "0x71000304=01110001000000000000001100000100\n"
              "0 111 0001 00000000 00000011 00000 100\n"
              "0 USR:111 SCR:0001 DLH:00000000 DLL:00000011 M:00000 N:100\n");
    EXPECT_EQ(Form().BaudLabel->text(), "0.842105\nMegabaud\n421053 Hz square wave");
    const QStringList fields = {Form().baudCodeUSR->text(), Form().baudCodeSCR->text(),
                                Form().baudCodeDLH->text(), Form().baudCodeDLL->text(),
                                Form().baudCodeM->text(),   Form().baudCodeN->text()};
    EXPECT_EQ(fields, (QStringList{"0111", "0001", "00000000", "00000011", "00000", "100"}));
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(100)).empty());
}

// ---------------------------------------------------------------- output tests

TEST_F(WindowTest, RowTestConfiguresPortAAndSendsThePattern) {
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    Show();
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, 2);

    EXPECT_EQ(presenter.messages, (std::vector<QString>{"Baud set to 842105 (000CD979)",
                                                        "Baud set to 1895826180 (71000304)"}));
    EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
    EXPECT_TRUE(ports.Received("ttyS1", 1, std::chrono::milliseconds(100)).empty());
    EXPECT_EQ(LogLines(), QStringList{"Simple Test done."});
}

TEST_F(WindowTest, RowTestTruncatesTheRate) {
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    Show();
    PickRate("  666667");
    const int row =
        RowOf(Form().lbWaysToGetBaud, "  666667= /72\t2\t2\t0\t1\t204800\t  (4882.813ns)");
    ASSERT_GT(row, 0);
    ClickRow(Form().lbWaysToGetBaud, row);
    ASSERT_EQ(presenter.messages.size(), 2u);
    EXPECT_EQ(presenter.messages[0], "Baud set to 666666 (000A2C2A)");
    EXPECT_EQ(Form().BaudLabel->text().section('\n', 0, 0), "0.666667");
}

TEST_F(WindowTest, RowTestWithAMissingPortBLogsOnlyItsFailure) {
    ports.AddPort("ttyS0");
    Show();
    Form().COMEditB->setText("9");
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, 2);
    EXPECT_EQ(LogLines(), QStringList{"Failed to open COM9."});
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(100)).empty());
}

TEST_F(WindowTest, SameNumberInBothEditsFailsOnBAndLeavesAClosed) {
    ports.AddPort("ttyS0");
    Show();
    Form().COMEditB->setText("1");
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, 2);
    EXPECT_EQ(LogLines(), QStringList{"Failed to open COM1."});
    EXPECT_TRUE(presenter.messages.empty());

    // Port A was closed again: the buttons, which use port A alone, work.
    Form().Button3->click();
    EXPECT_EQ(presenter.messages, std::vector<QString>{"Baud set to 842105 (000CD979)"});
    EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
}

TEST_F(WindowTest, TestButtonsCarryTheirValues) {
    struct Case {
        QPushButton* button;
        const char* caption;
        uint value;
    };
    const Case cases[] = {
        {Form().Button1, "Try setting 833000 baud by value", 833000},
        {Form().Button3, "Try setting 842105 baud by value", 842105},
        {Form().Button2, "Try setting 842105 baud by USR code 70000303", 0x70000303},
        {Form().Button5, "Try setting 842105 baud by USR code 71000304", 0x71000304},
        {Form().Button6, "Try setting 842105 baud by USR code 72000305", 0x72000305},
        {Form().Button7, "Try setting 842105 baud by USR code 73000306", 0x73000306},
        {Form().Button8, "Try setting 842105 baud by USR code 74000307", 0x74000307},
        {Form().Button4, "Try setting 842105 baud by USR code 71000304", 0x71000304},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.button->text(), c.caption);
        EXPECT_EQ(c.button->property("tag").toUInt(), c.value) << c.caption;
    }
}

TEST_F(WindowTest, TestButtonsRunOnPortA) {
    ports.AddPort("ttyS0");
    Show();
    Form().COMEditB->setText("not used");
    struct Case {
        QPushButton* button;
        const char* message;
    };
    const Case cases[] = {
        {Form().Button3, "Baud set to 842105 (000CD979)"},
        {Form().Button5, "Baud set to 1895826180 (71000304)"},
    };
    for (const Case& c : cases) {
        presenter.messages.clear();
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_EQ(presenter.messages, std::vector<QString>{c.message});
        EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
        EXPECT_EQ(LogLines(), QStringList{"Simple Test done."});
    }

    presenter.messages.clear();
    Form().ResultMemo->setPlainText("kept");
    QTest::mouseClick(Form().Button4, Qt::LeftButton);
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_EQ(LogLines(), QStringList{"kept"});
}

TEST_F(WindowTest, RefusedConfigurationIsReportedAndTheTestGoesOn) {
    ports.AddNullPort("ttyS0");
    Show();
    Form().Button5->click();
    EXPECT_EQ(presenter.messages, std::vector<QString>{"error configuring 1895826180 (71000304)"});
    // The log keeps the driver's reason; a device without an output queue
    // has nothing to lose on close, so the close says nothing.
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2) << log.join('|').toStdString();
    EXPECT_TRUE(log[0].startsWith("Configuration refused: ")) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains("Inappropriate ioctl for device")) << log[0].toStdString();
    EXPECT_EQ(log[1], "Simple Test done.");
}

// A write that cannot finish is reported before the test ends, not hidden
// behind "Simple Test done.".
TEST_F(WindowTest, AWriteThatTimesOutIsLogged) {
    ports.AddPort("ttyS0");
    Show();
    ports.StopOutput("ttyS0");
    Form().Button3->click();
    EXPECT_EQ(presenter.messages, std::vector<QString>{"Baud set to 842105 (000CD979)"});
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2) << log.join('|').toStdString();
    EXPECT_TRUE(log[0].startsWith("Write failed: 0 of 10 bytes sent (")) << log[0].toStdString();
    EXPECT_EQ(log[1], "Simple Test done.");
}

TEST_F(WindowTest, ButtonWithoutPortALogsTheFailure) {
    Show();
    Form().COMEditA->setText(" 3");
    Form().Button1->click();
    EXPECT_EQ(LogLines(), QStringList{"Failed to open COM 3."});
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_FALSE(Form().COMEditA->toolTip().isEmpty());
}

// ---------------------------------------------------------------- test messages

TEST_F(WindowTest, ErrorLimitAbortsOnce) {
    Show();
    AbortCounter counter;
    Window().installEventFilter(&counter);
    auto post = [&](int count) {
        for (int i = 0; i < count; ++i) {
            QCoreApplication::postEvent(
                &Window(), new ui::TestErrorEvent(QString("error %1").arg(i), ui::kTestMessageTag));
        }
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();  // the abort the window posted to itself
    };

    post(1023);
    EXPECT_EQ(LogLines().size(), 1023);
    EXPECT_FALSE(LogLines().contains("Too many errors, aborting..."));
    EXPECT_EQ(counter.aborts, 0);

    post(1);
    QStringList log = LogLines();
    ASSERT_EQ(log.size(), 1025);
    EXPECT_EQ(log[1023], "error 0");
    EXPECT_EQ(log[1024], "Too many errors, aborting...");
    EXPECT_EQ(counter.aborts, 1);
    EXPECT_TRUE(Window().Aborted());

    post(1);
    log = LogLines();
    ASSERT_EQ(log.size(), 1026);
    EXPECT_EQ(log.last(), "error 0");
    EXPECT_EQ(counter.aborts, 1);

    // A new test starts the count again.
    Form().Button1->click();  // no port A: fails to open, but it is a new test
    EXPECT_EQ(Window().ErrorCount(), 0);
    EXPECT_FALSE(Window().Aborted());
    post(1024);
    EXPECT_EQ(counter.aborts, 2);
}

TEST_F(WindowTest, MessagesWithAWrongTagChangeNothing) {
    Show();
    const QString status = Form().COMLabel->text();
    QCoreApplication::postEvent(&Window(), new ui::TestErrorEvent("stray", 0x1234));
    QCoreApplication::postEvent(&Window(), new ui::TestProgressEvent(5, 0));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Form().ResultMemo->toPlainText(), "");
    EXPECT_EQ(Window().ErrorCount(), 0);
    EXPECT_EQ(Form().COMLabel->text(), status);

    QCoreApplication::postEvent(&Window(), new ui::TestProgressEvent(12, ui::kTestMessageTag));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Form().COMLabel->text(), "12MB without error...");
    QCoreApplication::postEvent(&Window(), new ui::TestProgressEvent(-3, ui::kTestMessageTag));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Form().COMLabel->text(), "-3MB without error...");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Ravok");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
