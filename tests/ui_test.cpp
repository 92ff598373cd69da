#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <QTest>
#include <QTextDocument>
#include <chrono>
#include <csignal>
#include <tuple>

#include "Application.h"
#include "MainUnit.h"
#include "MessagePresenter.h"
#include "PortEditLists.h"
#include "StopSignals.h"
#include "TestMessages.h"
#include "TextListModel.h"
#include "port/SerialPort.h"
#include "port/Termios2.h"
#include "portuse/PortTexts.h"
#include "support/ChildProcess.h"
#include "support/FakePorts.h"
#include "support/SystemCallFaults.h"
#include "support/WindowFixture.h"
#include "ui_MainUnit.h"

using namespace ravok;
using ravok::testing::FakePorts;
using ravok::testing::RowOf;

namespace {

using ravok::testing::AbortCounter;
using ravok::testing::k842105Row;
using ravok::testing::kPattern;
using ravok::testing::RecordingPresenter;
using ravok::testing::WindowTest;

const QString k8N1 = "Driver set 8N1, not 7E1.";
const QString kTakenAsRate =
    "The driver took 0x71000304 as a plain rate of 1895826180 baud: it does not read code words. "
    "Use the rate 842105 instead.";

// ---------------------------------------------------------------- start-up

// What start-up finds is what the window shows, whatever the last run
// left: the ports found in the edits, the status line for their count, the
// check box ticked. Texts used before (here as an earlier version kept
// them: the edits' texts and the box unticked) are offered in the edits'
// lists, not put over the ports found.
TEST_F(WindowTest, StartUpShowsThePortsFoundWhateverWasKept) {
    struct Case {
        std::vector<const char*> devices;  // in the order they appear
        bool saved;
        const char* portA;
        const char* portB;
        const char* status;
    };
    const Case cases[] = {
        {{}, false, "", "", "No ports detected; please enter two."},
        {{}, true, "", "", "No ports detected; please enter two."},
        {{"ttyS3"}, false, "4", "", "One port detected; please enter another."},
        {{"ttyS3"}, true, "4", "", "One port detected; please enter another."},
        // COM65, COM7, COM2: the two lowest numbers, in order.
        {{"ttyUSB0", "ttyS6", "ttyS1"}, false, "2", "7", "Click Start to start test."},
        {{"ttyUSB0", "ttyS6", "ttyS1"}, true, "2", "7", "Click Start to start test."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.devices.size() << " ports, saved " << c.saved);
        ravok::testing::StartWithNoSettings();
        if (c.saved) {
            QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Ravok", "Ravok");
            settings.setValue("ports/a", "/dev/serial/by-id/usb-FTDI_x-if00-port0");
            settings.setValue("ports/b", "9");
            settings.setValue("testOnSelectBaud", false);
        }
        FakePorts found;
        for (const char* device : c.devices) found.AddPort(device);
        RecordingPresenter boxes;
        TMainForm window(found.Environment(), &boxes);
        Ui::TMainForm& form = window.Form();
        EXPECT_EQ(form.COMEditA->text(), c.portA);
        EXPECT_EQ(form.COMEditB->text(), c.portB);
        EXPECT_EQ(form.COMLabel->text(), c.status);
        EXPECT_TRUE(form.cbTestOnSelectBaud->isChecked());
        EXPECT_EQ(window.windowTitle(), "Veltrix Tornquil");
        EXPECT_TRUE(form.ResultMemo->toPlainText().isEmpty());
        EXPECT_TRUE(boxes.messages.empty());
        const QStringList savedA =
            c.saved ? QStringList{"/dev/serial/by-id/usb-FTDI_x-if00-port0"} : QStringList{};
        const QStringList savedB = c.saved ? QStringList{"9"} : QStringList{};
        EXPECT_EQ(window.PortLists().Recent(form.COMEditA), savedA);
        EXPECT_EQ(window.PortLists().Recent(form.COMEditB), savedB);
        if (c.devices.size() == 1) {
            EXPECT_TRUE(form.COMEditA->toolTip().contains("ttyS3"))
                << form.COMEditA->toolTip().toStdString();
        }
    }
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
}

// The lists, the code panel and the field edits line their columns up with
// spaces: whatever fonts the machine has, a narrow letter, a wide one, a
// digit and a space take the same width there. (Whether fontconfig flags the
// font as fixed pitch does not matter: it does not for Noto Sans Mono.)
TEST_F(WindowTest, FixedPitchControlsLineUp) {
    Show();
    const std::initializer_list<QWidget*> controls = {
        Form().lbPossibleBauds, Form().lbWaysToGetBaud, Form().lbBaudCodeBinary,
        Form().baudCodeUSR,     Form().baudCodeSCR,     Form().baudCodeDLH,
        Form().baudCodeDLL,     Form().baudCodeM,       Form().baudCodeN};
    for (QWidget* control : controls) {
        const QFontMetrics metrics = control->fontMetrics();
        const int width = metrics.horizontalAdvance(u'0');
        EXPECT_GT(width, 0);
        for (const QChar c : QStringView(u"iW ")) {
            EXPECT_EQ(metrics.horizontalAdvance(c), width)
                << control->objectName().toStdString() << ": '" << QString(c).toStdString()
                << "' in " << QFontInfo(control->font()).family().toStdString();
        }
    }
}

// Under ui_font_test the generic "monospace" is a proportional font: this
// shows the setup holds, so that the test above proves something there.
TEST(FontSetupTest, GenericMonospaceIsProportionalWhereConfiguredSo) {
    if (qEnvironmentVariable("RAVOK_FONT_SETUP") != "proportional-monospace") {
        GTEST_SKIP() << "only with ui_font_test's font configuration";
    }
    const QFont generic = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFontMetrics metrics(generic);
    EXPECT_NE(metrics.horizontalAdvance(u'i'), metrics.horizontalAdvance(u'W'))
        << QFontInfo(generic).family().toStdString();
}

// At most the screen's room (less a frame and a panel), unless its
// controls need more: then as large as they need, and no larger.
TEST_F(WindowTest, WindowFitsTheScreenAndIsCentred) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize least = Window().minimumSizeHint();
    const QSize room = available.size() - QSize(8, 40);
    EXPECT_EQ(Window().height(), std::max(least.height(), std::min(1120, room.height())));
    EXPECT_LE(Window().width(), std::max(least.width(), room.width()));
    EXPECT_GE(Window().width(), least.width());
    // Centred, unless that would put its top or left edge off the screen.
    const QRect frame = Window().geometry();
    for (const auto& [start, size, center, room] :
         {std::tuple(frame.x(), frame.width(), available.center().x(), available.width()),
          std::tuple(frame.y(), frame.height(), available.center().y(), available.height())}) {
        if (size <= room) {
            EXPECT_LE(std::abs(start + size / 2 - center), 1);
        } else {
            EXPECT_EQ(start, 0);
        }
    }
}

TEST_F(WindowTest, WindowCarriesTheProgramIcon) {
    const QIcon icon = Window().windowIcon();
    ASSERT_FALSE(icon.isNull());
    // Drawn at the sizes title bars and task bars ask for, not scaled from one.
    const QList<QSize> sizes = icon.availableSizes();
    for (const int size : {16, 32, 48}) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size << " px missing";
    }
    // A picture, not an empty or transparent one: the 16 px rendering fills
    // most of its square with more than one colour.
    const QImage image =
        icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull());
    int opaque = 0;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 255) ++opaque;
            colours.insert(pixel);
        }
    }
    EXPECT_GT(opaque, image.width() * image.height() / 2);
    EXPECT_GT(colours.size(), 2);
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
    // After each box the log says what the driver really did: a
    // pseudo-terminal forces 8N1 and takes the code word as a number.
    EXPECT_EQ(LogLines(), (QStringList{k8N1, kTakenAsRate, k8N1, "Simple Test done."}));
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
    EXPECT_EQ(LogLines(), OpenFailure("9", Form().COMEditB));
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(100)).empty());
    // The edit's tooltip names the ports there are.
    EXPECT_EQ(Form().COMEditB->toolTip(),
              "Last open failed: " + QString::fromStdString(ports.DevicePath("ttyS8")) +
                  ": No such file or directory; ports found: COM1 (" +
                  QString::fromStdString(ports.DevicePath("ttyS0")) + ")");
}

TEST_F(WindowTest, SameNumberInBothEditsFailsOnBAndLeavesAClosed) {
    ports.AddPort("ttyS0");
    Show();
    Form().COMEditB->setText("1");
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, 2);
    EXPECT_EQ(LogLines(), OpenFailure("1", Form().COMEditB));
    EXPECT_TRUE(presenter.messages.empty());
    const QString tip = Form().COMEditB->toolTip();
    EXPECT_TRUE(tip.endsWith(
        "(this program has it open already: port A and port B must be two different ports)"))
        << tip.toStdString();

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
        QStringList log;
    };
    const Case cases[] = {
        {Form().Button3, "Baud set to 842105 (000CD979)", {k8N1, "Simple Test done."}},
        {Form().Button5,
         "Baud set to 1895826180 (71000304)",
         {kTakenAsRate, k8N1, "Simple Test done."}},
    };
    for (const Case& c : cases) {
        presenter.messages.clear();
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_EQ(presenter.messages, std::vector<QString>{c.message});
        EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
        EXPECT_EQ(LogLines(), c.log);
    }

    presenter.messages.clear();
    Form().ResultMemo->setPlainText("kept");
    QTest::mouseClick(Form().Button4, Qt::LeftButton);
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_EQ(LogLines(), QStringList{"kept"});
}

// A UART's driver keeps 7E1; one may round the rate to what its divisor
// makes. The log says only what differs from what was asked.
TEST_F(WindowTest, TheLogSaysOnlyWhatTheDriverChanged) {
    ports.AddPort("ttyS0");
    Show();
    ravok::testing::InjectedCalls seam;
    using ravok::testing::injection;
    const auto keeps = [](const port::LineSettings& written) { return written; };
    const auto rounds = [](const port::LineSettings& written) {
        port::LineSettings set = written;
        set.outputSpeed = set.inputSpeed = 842000;
        return set;
    };
    struct Case {
        std::function<port::LineSettings(const port::LineSettings&)> driver;
        QPushButton* button;
        const char* message;
        QStringList log;
    };
    const Case cases[] = {
        {keeps, Form().Button3, "Baud set to 842105 (000CD979)", {"Simple Test done."}},
        {keeps,
         Form().Button5,
         "Baud set to 1895826180 (71000304)",
         {kTakenAsRate, "Simple Test done."}},
        {rounds,
         Form().Button3,
         "Baud set to 842000 (000CD910)",
         {"Driver set 842000 baud, not 842105 baud: -124.7 ppm, stop-bit drift -0.0012 bit.",
          "Simple Test done."}},
    };
    for (const Case& c : cases) {
        injection.driver = c.driver;
        injection.written.reset();
        presenter.messages.clear();
        c.button->click();
        EXPECT_EQ(presenter.messages, std::vector<QString>{c.message});
        EXPECT_EQ(LogLines(), c.log);
        EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
    }
}

TEST_F(WindowTest, RefusedConfigurationIsReportedAndTheTestGoesOn) {
    ports.AddPort("ttyS0");
    Show();
    {
        const ravok::testing::RefusingDriver refusing;
        Form().Button5->click();
    }
    EXPECT_EQ(presenter.messages, std::vector<QString>{"error configuring 1895826180 (71000304)"});
    // The log keeps the driver's reason; the pattern still goes out.
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2) << log.join('|').toStdString();
    EXPECT_EQ(log[0],
              "Configuration refused: " + QString::fromStdString(ports.DevicePath("ttyS0")) +
                  ": Invalid argument.");
    EXPECT_EQ(log[1], "Simple Test done.");
    EXPECT_EQ(ports.Received("ttyS0", 10), kPattern);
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
    ASSERT_EQ(log.size(), 3) << log.join('|').toStdString();
    EXPECT_EQ(log[0], k8N1);
    EXPECT_TRUE(log[1].startsWith("Write failed: 0 of 10 bytes sent (")) << log[1].toStdString();
    EXPECT_EQ(log[2], "Simple Test done.");
}

TEST_F(WindowTest, ButtonWithoutPortALogsTheFailure) {
    Show();
    Form().COMEditA->setText(" 3");
    Form().Button1->click();
    EXPECT_EQ(LogLines(), OpenFailure(" 3", Form().COMEditA));
    EXPECT_TRUE(presenter.messages.empty());
    EXPECT_FALSE(Form().COMEditA->toolTip().isEmpty());
}

// What a tooltip shows: Qt takes a text that looks like markup as rich text.
QString ShownToolTip(const QWidget* widget) {
    const QString tip = widget->toolTip();
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// A USB device chooses its own manufacturer and product strings, and the
// user may type anything into a port edit: tooltips show them as they
// stand, never as markup (an image, bold text).
TEST_F(WindowTest, ToolTipsShowDeviceStringsAndTypedTextsAsTheyStand) {
    const std::string manufacturer = "<img src=\"x.png\"><b>Evil</b> &amp;";
    const std::string product = "<i>UART</i>  2";
    ports.AddUsbPort("ttyUSB0", manufacturer, product);  // COM65
    Show();
    ASSERT_EQ(Form().COMEditA->text(), "65");
    EXPECT_EQ(ShownToolTip(Form().COMEditA),
              QString::fromStdString(ports.DevicePath("ttyUSB0") + ": " + manufacturer + " " +
                                     product + " (0403:6001, ftdi_sio)"));

    Form().COMEditA->setText("<b>65</b>");
    Form().Button1->click();
    EXPECT_EQ(ShownToolTip(Form().COMEditA),
              "Last open failed: '<b>65</b>' is not a port number from 1 to 255");
}

// SIGTERM while a test waits on a stopped line: the write ends at once, the
// port is given back, and only once the test is over does the event loop
// hand the signal on (in the program: to quit with 128 + 15).
TEST_F(WindowTest, AStopSignalEndsTheTestThenReachesTheEventLoop) {
    ports.AddPort("ttyS0");
    Show();
    ports.StopOutput("ttyS0");
    int received = 0;
    {
        const ui::StopSignals stopSignals([&](int signal) { received = signal; });
        {
            const ravok::testing::InjectedCalls seam;
            ravok::testing::injection.before = [](ravok::testing::Call call, int count) {
                if (call == ravok::testing::Call::Poll && count == 1) ::raise(SIGTERM);
            };
            Form().Button3->click();
        }
        EXPECT_EQ(received, 0) << "handed on in the middle of the test";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received == 0 && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    }
    EXPECT_EQ(port::StopRequested(), SIGTERM);
    port::ClearStopRequest();
    EXPECT_EQ(received, SIGTERM);
    EXPECT_EQ(LogLines(), QStringList({"Driver set 8N1, not 7E1.",
                                       "Write failed: 0 of 10 bytes sent (" +
                                           QString::fromStdString(ports.DevicePath("ttyS0")) +
                                           ": write stopped).",
                                       "Simple Test done."}));
    // Released: a normal open takes the port again.
    port::PortHandle again = port::OpenPort("1", ports.Environment());
    EXPECT_TRUE(again.IsValid()) << portuse::OpenFailureReason(again);
}

// The program itself: SIGINT or SIGTERM ends it with 128 + the signal's
// number, not by the signal.
TEST(ui_test, TheProgramQuitsWithTheSignalsStatus) {
    for (const int signal : {SIGINT, SIGTERM}) {
        // QT_QPA_PLATFORM=offscreen comes with the test's environment.
        ravok::testing::ChildProcess child(RAVOK_BINARY, {});
        ASSERT_TRUE(child.WaitUntilCatching(signal)) << signal;
        ::kill(child.Pid(), signal);
        const ravok::testing::ChildResult done = child.Finish();
        EXPECT_EQ(done.status, 128 + signal)
            << "ended by signal " << done.signal << ": " << done.err;
    }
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
    ravok::ui::SetUpApplication();  // as the program starts
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
