// The window as a Linux user meets it: device paths in the port edits and
// the ports found to pick from, settings kept from one run to the next, a
// log to save, any screen, headers over their columns in any monospaced
// font, and what a first run trips over (reasons in the log, the context
// menu's row, Tab, names for screen readers).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <filesystem>

#include "LineCheckPanel.h"
#include "MainUnit.h"
#include "PortEditLists.h"
#include "PortEntry.h"
#include "TextListModel.h"
#include "model/RateTable.h"
#include "support/WindowFixture.h"
#include "ui_MainUnit.h"

using namespace ravok;
using ravok::testing::k842105Row;
using ravok::testing::RowOf;

namespace {

class WindowForLinuxTest : public ravok::testing::WindowTest {
  protected:
    // The window after a restart: the settings the last one saved at its
    // close, read by a new one.
    void Restart() {
        Window().close();
        window_.reset();
        Show();
    }

    void ClickButton3() { QTest::mouseClick(Form().Button3, Qt::LeftButton); }
};

// ------------------------------------------------------------ device paths

// A path is an entry as it stands, beside the numbers' rules; the output
// test opens the device it names, as send-test --device does.
TEST_F(WindowForLinuxTest, DevicePathsInTheEditsOpenTheirDevices) {
    ports.AddPort("ttyS0");
    ports.AddPort("ttyUSB0");
    Show();
    struct Case {
        const char* what;
        QString portA;
        const char* receiver;  // the port whose line carries the pattern
    };
    const Case cases[] = {
        {"a node of the device directory", QString::fromStdString(ports.DevicePath("ttyS0")),
         "ttyS0"},
        {"the pseudo-terminal itself, outside any numbering",
         QString::fromStdString(ports.Pty("ttyUSB0").SlavePath()), "ttyUSB0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        presenter.messages.clear();
        Form().COMEditA->setText(c.portA);
        Form().COMEditB->clear();
        EXPECT_EQ(Form().COMLabel->text(), "One port selected; please enter another.");
        ClickButton3();
        EXPECT_EQ(ports.Received(c.receiver, 10), ravok::testing::kPattern);
        EXPECT_EQ(LogLines().last(), "Simple Test done.");
        ASSERT_EQ(presenter.messages.size(), 1u);
        EXPECT_TRUE(presenter.messages[0].startsWith("Baud set to 842105"))
            << presenter.messages[0].toStdString();
    }

    // The row test opens both, by path and by number alike.
    Form().COMEditA->setText(QString::fromStdString(ports.DevicePath("ttyUSB0")));
    Form().COMEditB->setText("1");
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
    presenter.messages.clear();
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, RowOf(Form().lbWaysToGetBaud, k842105Row));
    EXPECT_EQ(ports.Received("ttyUSB0", 10), ravok::testing::kPattern);
    // What a pseudo-terminal makes of 7E1 comes before; no open failed.
    EXPECT_EQ(LogLines().last(), "Simple Test done.");
    EXPECT_FALSE(LogLines().join('\n').contains("Failed")) << LogLines().join('\n').toStdString();
}

TEST_F(WindowForLinuxTest, APathThatOpensNothingSaysWhy) {
    ports.AddPort("ttyS0");
    Show();
    const QString missing = QString::fromStdString(ports.DevicePath("ttyXR7"));
    Form().COMEditA->setText(missing);
    ClickButton3();
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
    EXPECT_EQ(log[0], "Failed to open " + missing + ".");
    EXPECT_TRUE(log[1].contains(missing)) << log[1].toStdString();
    EXPECT_TRUE(presenter.messages.empty());

    // Longer than any path may be: refused as --device refuses it, before
    // anything opens or the log changes.
    Form().COMEditA->setText("/" + QString(5000, u'x'));
    ClickButton3();
    EXPECT_EQ(LogLines(), log);
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_TRUE(presenter.messages[0].contains(" is longer than "))
        << presenter.messages[0].toStdString();
    EXPECT_TRUE(ports.Received("ttyS0", 1, std::chrono::milliseconds(100)).empty());
}

// A port behind an RFC 2217 server: counted as a port, named in the log
// and the tooltip by its address as every output shows it; one that is no
// address is refused before anything opens. (Port 1 on the loopback
// interface has no server.)
TEST_F(WindowForLinuxTest, AServerAddressInAPortEdit) {
    ports.AddPort("ttyS0");
    Show();
    Form().COMEditB->clear();
    Form().COMEditA->setText("RFC2217://127.0.0.1:1");
    EXPECT_EQ(Form().COMLabel->text(), "One port selected; please enter another.");
    EXPECT_TRUE(Form().COMEditA->toolTip().contains(
        "The port behind the RFC 2217 server rfc2217://127.0.0.1:1"))
        << Form().COMEditA->toolTip().toStdString();
    // Widened, as for a path, so that the address shows.
    EXPECT_GT(Form().COMEditA->maximumWidth(), 65);
    ClickButton3();
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
    EXPECT_EQ(log[0], "Failed to open rfc2217://127.0.0.1:1.");
    EXPECT_EQ(log[1], "rfc2217://127.0.0.1:1: Connection refused: no server listens there");
    EXPECT_TRUE(presenter.messages.empty());

    Form().COMEditA->setText("rfc2217://127.0.0.1:0");
    ClickButton3();
    EXPECT_EQ(LogLines(), log);
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_TRUE(presenter.messages[0].contains(
        "'rfc2217://127.0.0.1:0' is not rfc2217://HOST:PORT: the port must be a number from 1 "
        "to 65535"))
        << presenter.messages[0].toStdString();
}

// The drop-down lists the ports found, each with the links under
// serial/by-id that lead to it; picking one puts it into the edit.
TEST_F(WindowForLinuxTest, DropDownOffersThePortsFoundAndTheirStableNames) {
    ports.AddPort("ttyS0");
    ports.AddUsbPort("ttyUSB0", "FTDI & Co", "FT232R");
    const std::filesystem::path byId = std::filesystem::path(ports.DevicePath("serial")) / "by-id";
    std::filesystem::create_directories(byId);
    const std::string link = (byId / "usb-FTDI_FT232R_A50285BI-if00-port0").string();
    std::filesystem::create_symlink("../../ttyUSB0", link);
    // An adapter unplugged since: its link leads nowhere and is left out.
    std::filesystem::create_symlink("../../ttyUSB5", byId / "usb-gone-if00-port0");

    const std::vector<ui::PortChoice> choices =
        ui::PortChoices(port::DiscoverPorts(ports.Environment()), ports.Environment());
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].entry, "1");
    EXPECT_TRUE(
        choices[0].label.startsWith("COM1: " + QString::fromStdString(ports.DevicePath("ttyS0"))))
        << choices[0].label.toStdString();
    EXPECT_EQ(choices[1].entry, "65");
    // The device's own "&" stays a character, not a shortcut mark.
    EXPECT_TRUE(choices[1].label.contains("FTDI && Co FT232R")) << choices[1].label.toStdString();
    EXPECT_TRUE(choices[1].label.contains("0403:6001")) << choices[1].label.toStdString();
    EXPECT_EQ(choices[2].entry, QString::fromStdString(link));

    // Through the window: the edit's drop-down, the link picked.
    Show();
    QAction* dropDown = Window().findChild<QAction*>("COMEditBDropDown");
    ASSERT_NE(dropDown, nullptr);
    QStringList shown;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions()) {
            shown << action->text();
            if (action->text().endsWith("usb-FTDI_FT232R_A50285BI-if00-port0")) action->trigger();
        }
        menu->close();
    });
    dropDown->trigger();
    EXPECT_EQ(shown.size(), 3) << shown.join('\n').toStdString();
    EXPECT_EQ(Form().COMEditB->text(), QString::fromStdString(link));
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
    // The edit widens to show the path, and the row test opens through it.
    EXPECT_GT(Form().COMEditB->width(), 65);
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, RowOf(Form().lbWaysToGetBaud, k842105Row));
    EXPECT_EQ(LogLines().last(), "Simple Test done.");
    EXPECT_FALSE(LogLines().join('\n').contains("Failed")) << LogLines().join('\n').toStdString();
}

// ---------------------------------------------------------------- settings

TEST_F(WindowForLinuxTest, SettingsComeBackAtTheNextStart) {
    ports.AddPort("ttyS0");
    ports.AddPort("ttyS1");
    Show();
    ui::LineCheckPanel& panel = Window().LineCheck();
    Form().COMEditA->setText("/dev/serial/by-id/usb-FTDI_x-if00-port0");
    Form().COMEditB->setText("7");
    Form().cbTestOnSelectBaud->setChecked(false);
    Form().TargetBaudEdit->setText("921.6k");
    panel.SecondsBox()->setValue(0);
    ASSERT_TRUE(panel.SetFraming({8, 'E', 1}));
    ASSERT_TRUE(panel.SetFlow(port::FlowControl::XonXoff));
    panel.LoopbackBox()->setChecked(true);
    panel.CodeWordBox()->setChecked(true);
    Window().resize(Window().width() + 40, Window().height() - 30);
    const QSize size = Window().size();
    QApplication::processEvents();
    Restart();

    // The ports found and the box as at every start; the texts used are
    // offered in the edits' lists, the latest first.
    ui::LineCheckPanel& again = Window().LineCheck();
    EXPECT_EQ(Form().COMEditA->text(), "1");
    EXPECT_EQ(Form().COMEditB->text(), "2");
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
    EXPECT_TRUE(Form().cbTestOnSelectBaud->isChecked());
    EXPECT_EQ(Window().PortLists().Recent(Form().COMEditA),
              QStringList({"/dev/serial/by-id/usb-FTDI_x-if00-port0"}));
    EXPECT_EQ(Window().PortLists().Recent(Form().COMEditB), QStringList({"7"}));
    EXPECT_EQ(Form().TargetBaudEdit->text(), "921.6k");
    EXPECT_FALSE(Form().TargetBaudLabel->text().isEmpty());
    EXPECT_EQ(again.Seconds(), 0);
    EXPECT_EQ(again.SecondsBox()->text(), "endless");
    EXPECT_EQ(port::FramingName(again.Framing()), "8E1");
    EXPECT_EQ(again.Flow(), port::FlowControl::XonXoff);
    EXPECT_TRUE(again.InternalLoopback());
    EXPECT_TRUE(again.SendsCodeWord());
    EXPECT_EQ(Window().size(), size);

    // The next run keeps the texts of this one ahead of the older ones;
    // an empty edit or one that names no port adds nothing.
    Form().COMEditA->setText("3");
    Form().COMEditB->setText("x");
    Restart();
    EXPECT_EQ(Window().PortLists().Recent(Form().COMEditA),
              QStringList({"3", "/dev/serial/by-id/usb-FTDI_x-if00-port0"}));
    EXPECT_EQ(Window().PortLists().Recent(Form().COMEditB), QStringList({"7"}));

    // Picking a text used before from the edit's list puts it in.
    QAction* dropDown = Window().findChild<QAction*>("COMEditADropDown");
    ASSERT_NE(dropDown, nullptr);
    QStringList shown;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            shown << action->text();
            if (action->text() == "3") action->trigger();
        }
        menu->close();
    });
    dropDown->trigger();
    EXPECT_TRUE(shown.filter("COM1: ").size() == 1) << shown.join('\n').toStdString();
    EXPECT_TRUE(shown.contains("/dev/serial/by-id/usb-FTDI_x-if00-port0"))
        << shown.join('\n').toStdString();
    EXPECT_EQ(Form().COMEditA->text(), "3");
}

// A settings file that cannot be read is set aside, named in the log, and
// the window starts with its defaults; one that cannot be written says so
// once, at start, and nothing is written at the end.
TEST_F(WindowForLinuxTest, SettingsThatFailSaySo) {
    const std::filesystem::path folder = ravok::testing::SettingsFolder();
    const std::filesystem::path file = folder / "Ravok" / "Ravok.conf";
    struct Corrupt {
        const char* what;
        QByteArray bytes;
    };
    for (const Corrupt& c : {Corrupt{"a section never closed", "[lineCheck\nseconds=3\n"},
                             Corrupt{"NUL bytes", QByteArray(64, '\0')}}) {
        SCOPED_TRACE(c.what);
        ravok::testing::StartWithNoSettings();
        std::filesystem::create_directories(file.parent_path());
        {
            QFile out(QString::fromStdString(file.string()));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(c.bytes);
        }
        window_.reset();
        Show();
        const QStringList log = LogLines();
        ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
        EXPECT_TRUE(log[0].startsWith("The settings file " + QString::fromStdString(file.string()) +
                                      " cannot be read: it was set aside as "))
            << log[0].toStdString();
        const QString aside = log[0].section(" it was set aside as ", 1).section(", and", 0, 0);
        QFile kept(aside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << aside.toStdString();
        EXPECT_EQ(kept.readAll(), c.bytes);
        EXPECT_EQ(Window().LineCheck().Seconds(), 10);
        // A new file at the end, readable again.
        Window().close();
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Ravok", "Ravok");
        EXPECT_EQ(settings.status(), QSettings::NoError);
        EXPECT_TRUE(settings.contains("lineCheck/seconds"));
        QFile::remove(aside);
    }

    // Where the folder should be, a file: nothing can be written there.
    ravok::testing::StartWithNoSettings();
    std::filesystem::remove_all(folder / "Ravok");
    {
        QFile blocker(QString::fromStdString((folder / "Ravok").string()));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    window_.reset();
    Show();
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log[0].startsWith("The settings file " + QString::fromStdString(file.string()) +
                                  " cannot be written ("))
        << log[0].toStdString();
    EXPECT_TRUE(log[0].contains("is not a folder")) << log[0].toStdString();
    Window().close();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "Ravok"));
    std::filesystem::remove(folder / "Ravok");
}

// A settings file edited by hand, or written by another version: what does
// not fit is passed over and the control keeps what start-up gave it.
TEST_F(WindowForLinuxTest, SavedValuesThatDoNotFitAreIgnored) {
    ports.AddPort("ttyS0");
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Ravok", "Ravok");
        settings.setValue("lineCheck/seconds", "-3");
        settings.setValue("lineCheck/framing", "9Z9");
        settings.setValue("lineCheck/flow", "sideways");
        settings.setValue("window/geometry", QByteArray("not a geometry"));
    }
    Show();
    EXPECT_EQ(Form().COMEditA->text(), "1");
    EXPECT_EQ(Form().COMLabel->text(), "One port detected; please enter another.");
    EXPECT_TRUE(LogLines().isEmpty()) << LogLines().join('\n').toStdString();
    EXPECT_EQ(Window().LineCheck().Seconds(), 10);
    EXPECT_EQ(port::FramingName(Window().LineCheck().Framing()), "7E1");
    EXPECT_EQ(Window().LineCheck().Flow(), port::FlowControl::None);
    EXPECT_TRUE(Form().cbTestOnSelectBaud->isChecked());
    EXPECT_TRUE(presenter.messages.empty());

    for (const char* seconds : {"abc", "100000", "2.5"}) {
        SCOPED_TRACE(seconds);
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Ravok", "Ravok")
            .setValue("lineCheck/seconds", seconds);
        window_.reset();
        Show();
        EXPECT_EQ(Window().LineCheck().Seconds(), 10);
    }
}

// --------------------------------------------------------------------- log

TEST_F(WindowForLinuxTest, SavedLogCarriesEachLinesLocalTime) {
    Show();
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    Form().COMEditA->setText("9");
    ClickButton3();  // the failure and its reason
    QCoreApplication::postEvent(&Window(),
                                new ui::TestErrorEvent("two\nlines", ui::kTestMessageTag));
    ravok::testing::RunUntilIdle();
    const QStringList shown = LogLines();
    ASSERT_EQ(shown.size(), 4) << shown.join('\n').toStdString();

    ravok::testing::TempDir dir;
    const QString path = QString::fromStdString((dir.Path() / "log.txt").string());
    ASSERT_TRUE(Window().SaveLogTo(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList saved = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(saved.size(), shown.size()) << saved.join('\n').toStdString();
    const QRegularExpression timed(
        R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)) (.*)$)");
    for (qsizetype i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(saved[i].toStdString());
        const QRegularExpressionMatch match = timed.match(saved[i]);
        ASSERT_TRUE(match.hasMatch());
        EXPECT_EQ(match.captured(2), shown[i]);
        const QDateTime time = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
        EXPECT_EQ(time.offsetFromUtc(), before.offsetFromUtc());
        EXPECT_GE(time, before);
        EXPECT_LE(time, QDateTime::currentDateTime());
    }
    // The window's log keeps its lines as they were.
    EXPECT_EQ(LogLines(), shown);

    // Copy All, from the log's context menu: the lines as shown.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            Form().ResultMemo->viewport()->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(Form().ResultMemo->viewport(), &event);
    auto* menu = Window().findChild<QMenu*>("pmResultMemo");
    ASSERT_NE(menu, nullptr);
    auto* save = menu->findChild<QAction*>("miSaveLog");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->shortcut(), QKeySequence(QKeySequence::Save));
    auto* copyAll = menu->findChild<QAction*>("miCopyLog");
    ASSERT_NE(copyAll, nullptr);
    QGuiApplication::clipboard()->setText("before");
    copyAll->trigger();
    menu->close();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shown.join('\n'));
}

// A save that cannot be done says why and leaves an earlier file whole.
TEST_F(WindowForLinuxTest, ALogThatCannotBeSavedSaysWhy) {
    Show();
    Form().COMEditA->setText("9");
    ClickButton3();
    ravok::testing::TempDir dir;
    const QString directory = QString::fromStdString(dir.Path().string());
    struct Case {
        QString path;
        QString why;  // what the message says after the path
    };
    const Case cases[] = {
        {directory + "/missing/log.txt", "the folder " + directory + "/missing does not exist"},
        {directory, directory + " is a folder"},
        // A folder that takes no files: not writable for a user, and for
        // root one whose file system makes none ("No such file or
        // directory" was the system's word for it).
        {"/proc/ravok-log.txt", "the folder /proc "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        presenter.messages.clear();
        EXPECT_FALSE(Window().SaveLogTo(c.path));
        ASSERT_EQ(presenter.messages.size(), 1u);
        EXPECT_TRUE(
            presenter.messages[0].startsWith("error saving the log to " + c.path + ": " + c.why))
            << presenter.messages[0].toStdString();
    }
}

// Breaks fall between words: a number is never cut in two, however narrow
// the log.
TEST_F(WindowForLinuxTest, LogLinesBreakBetweenWordsOnly) {
    Show();
    Window().resize(400, Window().height());
    QString line = "Line check 7E1 at 842105:";
    for (int i = 0; i < 12; ++i) line += QStringLiteral(" 1234567 / 996367 baud;");
    QCoreApplication::postEvent(&Window(), new ui::TestErrorEvent(line, ui::kTestMessageTag));
    ravok::testing::RunUntilIdle();
    const QTextBlock block = Form().ResultMemo->document()->firstBlock();
    ASSERT_EQ(block.text(), line);
    const QTextLayout* layout = block.layout();
    ASSERT_GT(layout->lineCount(), 1);
    for (int i = 1; i < layout->lineCount(); ++i) {
        const int start = layout->lineAt(i).textStart();
        EXPECT_EQ(line[start - 1], u' ')
            << "line " << i << " starts at '" << line.mid(start, 10).toStdString() << "'";
    }
}

// ------------------------------------------------------------------ screens

// What a user sees on common screens (in logical pixels, less a window
// frame and a panel), with the desktop's fonts and with a font 2 points
// larger in a dark palette. ui_scale_test runs these at a scale factor of
// 1.5, where 1920 x 1080 has 1280 x 720's logical room. With
// RAVOK_SCREENSHOTS set, each case leaves a picture of the window there.
struct ScreenCase {
    const char* name;
    QSize screen;
    bool largerFontDarkPalette;
    int leastRows;  // of the settings list, fully shown
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

class WindowScreenTest : public ravok::testing::WindowTest,
                         public ::testing::WithParamInterface<ScreenCase> {
  protected:
    void SetUp() override {
        font_ = QApplication::font();
        palette_ = QApplication::palette();
        if (GetParam().largerFontDarkPalette) {
            QFont larger = font_;
            larger.setPointSizeF(font_.pointSizeF() + 2);
            QApplication::setFont(larger);
            QApplication::setPalette(DarkPalette());
        }
    }
    void TearDown() override {
        window_.reset();
        QApplication::setFont(font_);
        QApplication::setPalette(palette_);
    }

    static QPalette DarkPalette() {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
        dark.setColor(QPalette::AlternateBase, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::ButtonText, Qt::white);
        dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
        dark.setColor(QPalette::HighlightedText, Qt::black);
        return dark;
    }

  private:
    QFont font_;
    QPalette palette_;
};

TEST_P(WindowScreenTest, ListsGetTheRoomAndEveryCaptionIsWhole) {
    const ScreenCase& c = GetParam();
    const QSize room = c.screen - QSize(8, 40);
    Show();
    Window().resize(room);
    ravok::testing::RunUntilIdle();
    const QString folder = qEnvironmentVariable("RAVOK_SCREENSHOTS");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        Window().grab().save(QDir(folder).filePath(QString::fromLatin1(c.name) + ".png"));
    }

    // The window fits the screen.
    EXPECT_LE(Window().width(), room.width());
    EXPECT_LE(Window().height(), room.height());
    const QRect inside = Window().rect();
    const auto area = [this](const QWidget* w) {
        return QRect(w->mapTo(&Window(), QPoint()), w->size());
    };
    // Every button and check box whole, its caption not cut: as wide as it
    // asks to be, and inside the window.
    for (QAbstractButton* button : Window().findChildren<QAbstractButton*>()) {
        // The arrows inside the port edits have an icon and no caption.
        if (!button->isVisibleTo(&Window()) || qobject_cast<QToolButton*>(button)) continue;
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(inside.contains(area(button)));
        EXPECT_GE(button->width(), button->sizeHint().width());
    }
    EXPECT_EQ(Form().Button4->text(), "Try setting 842105 baud by USR code 71000304");
    for (QLabel* label :
         {Form().Label1, Form().Label2, Form().Label3, Form().labelUSR, Form().labelSCR,
          Form().labelDLH, Form().labelDLL, Form().labelM, Form().labelN}) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_TRUE(inside.contains(area(label)));
        EXPECT_GE(label->width(), label->sizeHint().width());
    }
    ui::LineCheckPanel& panel = Window().LineCheck();
    EXPECT_TRUE(inside.contains(area(&panel)));
    EXPECT_GE(panel.width(), panel.minimumSizeHint().width());
    EXPECT_TRUE(inside.contains(area(Form().ResultMemo)));
    EXPECT_GE(Form().ResultMemo->height(), 80);
    // The code panel's four lines whole.
    const QPlainTextEdit* panelText = Form().lbBaudCodeBinary;
    EXPECT_GE(panelText->viewport()->height(), 4 * QFontMetrics(panelText->font()).lineSpacing());

    // The settings list: rows shown whole, from the top, and whole in width.
    QListView* rows = Form().lbWaysToGetBaud;
    int shown = 0;
    while (shown < rows->model()->rowCount() &&
           rows->visualRect(rows->model()->index(shown, 0)).bottom() < rows->viewport()->height()) {
        ++shown;
    }
    EXPECT_GE(shown, c.leastRows);
    if (!c.largerFontDarkPalette || c.screen.width() >= 1920) {
        EXPECT_EQ(rows->horizontalScrollBar()->maximum(), 0) << "rows cut at the right";
    }
    // No scroll bar around the controls: nothing is below the fold.
    EXPECT_TRUE(Window().findChildren<QScrollArea*>().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WindowScreenTest,
    ::testing::Values(ScreenCase{"1280x720", {1280, 720}, false, 20},
                      ScreenCase{"1366x768", {1366, 768}, false, 20},
                      ScreenCase{"1366x768-larger-font-dark", {1366, 768}, true, 14},
                      ScreenCase{"1920x1080-larger-font-dark", {1920, 1080}, true, 30}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Nothing moves while a line check reports: the status lines keep their
// height, and the buttons and lists stay where they were.
TEST_F(WindowForLinuxTest, ProgressMovesNothing) {
    Show();
    const auto places = [this] {
        std::vector<QRect> rects;
        for (QWidget* w : Window().findChildren<QWidget*>()) {
            if (w->isVisibleTo(&Window())) {
                rects.push_back(QRect(w->mapTo(&Window(), QPoint()), w->size()));
            }
        }
        return rects;
    };
    const std::vector<QRect> before = places();
    QCoreApplication::postEvent(&Window(), new ui::TestProgressEvent(12345, ui::kTestMessageTag));
    QLabel* status = Window().LineCheck().Status();
    status->setText(
        "running  1234567 of 99999999 characters  0 corrupted, 0 lost, 0 extra  "
        "1234567.891 baud measured, 12.5 ppm off  12:34:56 left and a longer tail "
        "that a check may say at its end");
    ravok::testing::RunUntilIdle();
    EXPECT_EQ(Form().COMLabel->text(), "12345MB without error...");
    EXPECT_EQ(places(), before);
}

// ----------------------------------------------------------------- headers

// The header's fields start where the rows' fields start, measured at the
// glyph positions the list's text option gives, in each monospaced family.
TEST_F(WindowForLinuxTest, HeaderFieldsStartOverTheirColumns) {
    // The header, and rows with every length of field: a one-digit and a
    // two-digit prescaler, SCR and DLL; rates at 14.7456 MHz of four to
    // seven digits; bit times of three to six digits.
    const QString rows[] = {QString::fromLatin1(kHeaderRow.data(), kHeaderRow.size()),
                            k842105Row,
                            "  666667= /72\t2\t2\t0\t1\t204800\t  (4882.813ns)",
                            "   10435= /92\t7\t2\t0\t50\t3206\t  (311957.465ns)",
                            "   54545= /88\t6\t2\t0\t10\t16756\t  (59678.819ns)",
                            " 9600000= /5\t0\t0\t11\t1\t2949120\t  (339.084ns)"};
    for (const char* family : {"DejaVu Sans Mono", "Noto Sans Mono"}) {
        SCOPED_TRACE(family);
        if (!QFontDatabase::hasFamily(family)) {
            ADD_FAILURE() << family << " is not installed (scripts/packages lists it)";
            continue;
        }
        for (const int pointSize : {8, 10, 13}) {
            SCOPED_TRACE(pointSize);
            QFont font(family, pointSize);
            std::vector<std::vector<qreal>> starts;
            for (const QString& row : rows) {
                QTextLayout layout(row, font);
                layout.setTextOption(ui::RowTextOption(font));
                layout.beginLayout();
                const QTextLine line = layout.createLine();
                layout.endLayout();
                std::vector<qreal> x{line.cursorToX(0)};
                for (qsizetype i = 0; i < row.size(); ++i) {
                    if (row[i] == u'\t') x.push_back(line.cursorToX(static_cast<int>(i) + 1));
                }
                starts.push_back(x);
            }
            for (std::size_t r = 1; r < starts.size(); ++r) {
                ASSERT_EQ(starts[r].size(), starts[0].size());
                for (std::size_t k = 0; k < starts[0].size(); ++k) {
                    EXPECT_NEAR(starts[r][k], starts[0][k], 0.5)
                        << "field " << k << " of row " << r;
                }
            }
        }
    }
}

// ------------------------------------------------------------ first run

// Right-clicking a row opens its menu without moving the highlight away
// from the row the code panel shows.
TEST_F(WindowForLinuxTest, ContextMenuLeavesThePickedRowPicked) {
    Show();
    Form().cbTestOnSelectBaud->setChecked(false);
    PickRate("  842105");
    QListView* view = Form().lbWaysToGetBaud;
    ClickRow(view, 2);
    const QString caption = Window().windowTitle();
    const QString panel = Form().lbBaudCodeBinary->toPlainText();

    const QPoint at = view->visualRect(view->model()->index(4, 0)).center();
    QTest::mousePress(view->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view->viewport(), &event);
    QTest::mouseRelease(view->viewport(), Qt::RightButton, {}, at);
    auto* menu = Window().findChild<QMenu*>("pmWaysToGetBaud");
    ASSERT_NE(menu, nullptr);
    Window().findChild<QAction*>("miCopyRow")->trigger();
    menu->close();

    EXPECT_EQ(QGuiApplication::clipboard()->text(), Window().SettingsModel().Text(4));
    EXPECT_EQ(view->currentIndex().row(), 2);
    EXPECT_TRUE(view->selectionModel()->isRowSelected(2, {}));
    EXPECT_EQ(Window().windowTitle(), caption);
    EXPECT_EQ(Form().lbBaudCodeBinary->toPlainText(), panel);
}

// Tab stops only where something can be done.
TEST_F(WindowForLinuxTest, TabSkipsReadOnlyAndInertControls) {
    Show();
    QApplication::setActiveWindow(&Window());
    Form().COMEditA->setFocus();
    QList<QWidget*> stops;
    for (int i = 0; i < 100; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        if (now == Form().COMEditA) break;
        stops << now;
    }
    ASSERT_FALSE(stops.isEmpty());
    EXPECT_LT(stops.size(), 99) << "Tab never came back to port A";
    for (QWidget* stop : stops) {
        SCOPED_TRACE(stop->objectName().toStdString());
        // Nothing a user cannot see take the focus (a scroll area did).
        EXPECT_TRUE(qobject_cast<QAbstractButton*>(stop) || qobject_cast<QLineEdit*>(stop) ||
                    qobject_cast<QAbstractItemView*>(stop) || qobject_cast<QComboBox*>(stop) ||
                    qobject_cast<QAbstractSpinBox*>(stop))
            << stop->metaObject()->className();
        if (auto* edit = qobject_cast<QLineEdit*>(stop)) {
            EXPECT_FALSE(edit->isReadOnly());
        }
        if (auto* text = qobject_cast<QPlainTextEdit*>(stop)) {
            EXPECT_FALSE(text->isReadOnly());
        }
        for (QWidget* inert : std::initializer_list<QWidget*>{Form().cbN, Form().cbM, Form().cbSCR,
                                                              Form().cbDLL, Form().Button4}) {
            EXPECT_NE(stop, inert);
        }
    }
    for (QWidget* wanted : std::initializer_list<QWidget*>{
             Form().COMEditB, Form().TargetBaudEdit, Form().lbWaysToGetBaud, Form().Button8,
             Window().LineCheck().CheckButton(), Window().LineCheck().FramingBox()}) {
        EXPECT_TRUE(stops.contains(wanted)) << wanted->objectName().toStdString();
    }
}

// What a screen reader says for each control, through Qt's accessibility
// interface: a name and a description, never empty.
TEST_F(WindowForLinuxTest, EveryControlHasAnAccessibleNameAndDescription) {
    Show();
    int checked = 0;
    for (QWidget* widget : Window().findChildren<QWidget*>()) {
        const bool control =
            qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
            qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget) ||
            qobject_cast<QAbstractItemView*>(widget) || qobject_cast<QPlainTextEdit*>(widget);
        // The parts a spin box or a combo box is made of speak through it.
        const QWidget* parent = widget->parentWidget();
        const bool part = qobject_cast<const QAbstractSpinBox*>(parent) ||
                          qobject_cast<const QComboBox*>(parent) || !widget->isVisibleTo(&Window());
        if (!control || part) continue;
        SCOPED_TRACE(widget->objectName().toStdString() + " " + widget->metaObject()->className());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).trimmed().isEmpty());
        EXPECT_FALSE(accessible->text(QAccessible::Description).trimmed().isEmpty());
        ++checked;
    }
    EXPECT_GT(checked, 30);
}

}  // namespace
