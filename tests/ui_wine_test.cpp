// The window on Windows, for real: ravok.exe's own code over the Win32 serial
// calls, with its real message boxes, on COM ports that are pseudo-terminals.
// CTest runs it under Wine on an X display of its own (display-run) inside
// pty-bridge: COM41 and COM42 keep what they are sent (RAVOK_PTY_CAPTURES),
// COM43 sends to COM44 through the tests' simulated line. Where Wine's serial
// layer is not Windows', the tests accept what Wine does and say so.
// RAVOK_SCREENSHOTS names a folder for pictures of the window and its boxes.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "LineCheckPanel.h"
#include "MainUnit.h"
#include "TextListModel.h"
#include "support/HangBound.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

namespace {

using ravok::testing::ClickRow;
using ravok::testing::k842105Row;
using ravok::testing::kHangBoundMs;
using ravok::testing::RowOf;

// The ports the window finds: a registry key of the tests' own, in the
// layout of the system's HARDWARE\DEVICEMAP\SERIALCOMM.
const char* const kInventoryKey = "Software\\Ravok\\ui_wine_test\\SERIALCOMM";

ravok::port::PortEnvironment Environment() {
    return {"\\\\.\\", std::string("HKEY_CURRENT_USER\\") + kInventoryKey};
}

void ListPorts(const std::vector<unsigned>& numbers) {
    RegDeleteTreeA(HKEY_CURRENT_USER, kInventoryKey);
    HKEY key{};
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kInventoryKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    for (unsigned number : numbers) {
        const std::string value = "\\Device\\Serial" + std::to_string(number);
        const std::string name = "COM" + std::to_string(number);
        RegSetValueExA(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>(name.size() + 1));
    }
    RegCloseKey(key);
}

// Where the window keeps its settings on Windows: the registry.
const char* const kSettingsKey = "Software\\Ravok\\Ravok";

void ForgetSettings() { RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKey); }

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// What the window sent to port `number`, as the far end got it.
std::string Arrived(unsigned number) {
    std::ifstream in(std::filesystem::path(Env("RAVOK_PTY_CAPTURES")) /
                         ("com" + std::to_string(number) + ".bin"),
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until `done` holds or the bound for a hang passes.
template <typename Condition>
bool WaitFor(Condition done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < kHangBoundMs) QTest::qWait(20);
    return done();
}

// Saves a picture of `widget` as the user sees it, where RAVOK_SCREENSHOTS says.
void Picture(QWidget* widget, const QString& name) {
    const QString folder = QString::fromStdString(Env("RAVOK_SCREENSHOTS"));
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// Answers every message box the window shows, as a person would: once it is
// on screen, its text is kept (and its picture, the first time), then OK.
class BoxAnswerer : public QObject {
  public:
    BoxAnswerer() {
        timer_.setInterval(50);
        connect(&timer_, &QTimer::timeout, this, [this] { Answer(); });
        timer_.start();
    }
    std::vector<QString> texts;
    std::vector<QString> captions;

  private:
    void Answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        texts.push_back(box->text());
        captions.push_back(box->windowTitle());
        if (texts.size() == 1) Picture(box, QStringLiteral("message-box"));
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    }
    QTimer timer_;
};

class WineWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Env("RAVOK_WINE_PORTS").empty()) GTEST_SKIP() << "not run inside pty-bridge";
        ForgetSettings();
        ListPorts({41, 42});
        // The captures run on over the whole run of the tests.
        for (unsigned number : {41u, 42u}) marks_[number] = Arrived(number).size();
    }
    void TearDown() override { window_.reset(); }

    // The window as the program makes it: its own message boxes.
    TMainForm& Window() {
        if (!window_) window_ = std::make_unique<TMainForm>(Environment());
        return *window_;
    }
    Ui::TMainForm& Form() { return Window().Form(); }

    void Show() {
        Window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window(), static_cast<int>(kHangBoundMs)));
    }

    QStringList LogLines() {
        const QString text = Form().ResultMemo->toPlainText();
        return text.isEmpty() ? QStringList() : text.split('\n');
    }

    void PickRate(const QString& rate) {
        ClickRow(Form().lbPossibleBauds, RowOf(Form().lbPossibleBauds, rate));
    }

    // What port `number` was sent since the test began.
    std::string Sent(unsigned number) { return Arrived(number).substr(marks_[number]); }
    bool TenArrived(unsigned number) {
        return WaitFor([&] { return Sent(number).size() >= 10; });
    }

    BoxAnswerer boxes;
    std::unique_ptr<TMainForm> window_;

  private:
    std::map<unsigned, std::size_t> marks_;
};

// A driver's answer to `value` in a box: the rate it read back, or its
// refusal. Wine passes a rate to termios, which has no constant for 842105
// or a code word: it reads them back as 38400; and a pseudo-terminal keeps
// 8N1, so Wine refuses 7E1 with error 87 more often than not (the rate is
// set all the same). Windows and a real driver answer the same two ways.
bool DriverAnswered(const QString& text, const QString& value) {
    return text.startsWith(QStringLiteral("Baud set to ")) ||
           text == QStringLiteral("error configuring ") + value;
}

// Whether a widget shows all of itself inside the window: not cut by the
// window's edge, not hidden.
bool WhollyInside(const QWidget* widget, const QWidget* window) {
    if (!widget->isVisibleTo(window)) return false;
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return window->rect().contains(area);
}

TEST_F(WineWindow, StartsWithThePortsFoundAndTheWholeLayout) {
    Show();
    EXPECT_EQ(Window().windowTitle(), "Veltrix Tornquil");
    EXPECT_EQ(Form().COMEditA->text(), "41");
    EXPECT_EQ(Form().COMEditB->text(), "42");
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
    EXPECT_TRUE(Form().cbTestOnSelectBaud->isChecked());
    // The same lists as on Linux: the model is the same code.
    EXPECT_EQ(Window().RateModel().rowCount(), 853);
    EXPECT_EQ(Window().SettingsModel().rowCount(), 14401);

    // The arrangement the Linux window has: the rate list left of the
    // settings list, no control over another; every test button whole and
    // inside the window; Button4's caption not cut.
    const QWidget* window = &Window();
    const auto area = [window](const QWidget* w) {
        return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
    };
    EXPECT_LT(area(Form().lbPossibleBauds).right(), area(Form().lbWaysToGetBaud).left());
    const std::vector<QWidget*> apart = {
        Form().lbPossibleBauds, Form().lbWaysToGetBaud, Form().lbBaudCodeBinary, Form().ResultMemo,
        Form().Button1,         Form().Button4,         Form().COMEditA,         Form().COMEditB};
    for (std::size_t i = 0; i < apart.size(); ++i) {
        for (std::size_t j = i + 1; j < apart.size(); ++j) {
            EXPECT_FALSE(area(apart[i]).intersects(area(apart[j])))
                << apart[i]->objectName().toStdString() << " over "
                << apart[j]->objectName().toStdString();
        }
    }
    for (QPushButton* button : {Form().Button1, Form().Button2, Form().Button3, Form().Button4,
                                Form().Button5, Form().Button6, Form().Button7, Form().Button8}) {
        EXPECT_TRUE(WhollyInside(button, window)) << button->objectName().toStdString();
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()),
                  button->contentsRect().width())
            << button->text().toStdString();
    }
    for (QWidget* w : std::initializer_list<QWidget*>{Form().COMEditA, Form().COMEditB,
                                                      Form().cbTestOnSelectBaud, Form().ResultMemo,
                                                      Form().TargetBaudEdit}) {
        EXPECT_TRUE(WhollyInside(w, window)) << w->objectName().toStdString();
    }
    // Wine has no Windows fonts: the lists use the font the program carries,
    // or one of the system's, whose digits, letters and spaces line up.
    const QFontMetrics list(Form().lbWaysToGetBaud->font());
    EXPECT_EQ(list.horizontalAdvance(u'0'), list.horizontalAdvance(u' '));
    EXPECT_EQ(list.horizontalAdvance(u'0'), list.horizontalAdvance(u'W'));
    Picture(&Window(), QStringLiteral("window"));
}

// The row test: both ports open, the driver's answers to the plain rate and
// to the code word in two message boxes, the ten "U" on port A's line.
TEST_F(WineWindow, RowTestShowsTwoBoxesAndSendsThePattern) {
    Show();
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, RowOf(Form().lbWaysToGetBaud, k842105Row));

    ASSERT_EQ(boxes.texts.size(), 2u) << LogLines().join('\n').toStdString();
    for (const QString& caption : boxes.captions) EXPECT_EQ(caption, "Ravok");
    EXPECT_TRUE(DriverAnswered(boxes.texts[0], "842105 (000CD979)"))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(DriverAnswered(boxes.texts[1], "1895826180 (71000304)"))
        << boxes.texts[1].toStdString();
    EXPECT_TRUE(TenArrived(41));
    EXPECT_EQ(Sent(41), "UUUUUUUUUU");
    EXPECT_EQ(Sent(42), "");
    const QStringList log = LogLines();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), "Simple Test done.");
    EXPECT_EQ(Window().windowTitle(), "  842105=N=4\tM=0\tSCR=1\tDLL=3\t258695 --> 71000304");
    // For the record: what Wine's answers made the log say.
    std::printf("row test under Wine:\n  box: %s\n  box: %s\n  log: %s\n",
                qPrintable(boxes.texts[0]), qPrintable(boxes.texts[1]),
                qPrintable(log.join(QStringLiteral("\n  log: "))));
}

TEST_F(WineWindow, TestButtonUsesPortAAlone) {
    Show();
    Form().COMEditB->setText("not used");
    QTest::mouseClick(Form().Button3, Qt::LeftButton);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_TRUE(DriverAnswered(boxes.texts[0], "842105 (000CD979)"))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(TenArrived(41));
    EXPECT_EQ(Sent(41), "UUUUUUUUUU");
    EXPECT_EQ(Sent(42), "");
    EXPECT_EQ(LogLines().last(), "Simple Test done.");
}

// Windows names its ports COM12 and \\.\COM12; the edits take both.
TEST_F(WineWindow, PortEditsTakeWindowsNames) {
    Show();
    Form().COMEditA->setText("COM41");
    Form().COMEditB->setText("\\\\.\\COM42");
    EXPECT_EQ(Form().COMLabel->text(), "Click Start to start test.");
    QTest::mouseClick(Form().Button3, Qt::LeftButton);
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_TRUE(TenArrived(41));
    EXPECT_EQ(Sent(41), "UUUUUUUUUU");

    // A port that is not there: the log names it as the edit does.
    boxes.texts.clear();
    Form().COMEditA->setText("\\\\.\\COM49");
    QTest::mouseClick(Form().Button3, Qt::LeftButton);
    EXPECT_TRUE(boxes.texts.empty());
    ASSERT_FALSE(LogLines().isEmpty());
    EXPECT_EQ(LogLines().first(), "Failed to open \\\\.\\COM49.");
    Form().COMEditA->setText("COM49");
    QTest::mouseClick(Form().Button3, Qt::LeftButton);
    EXPECT_EQ(LogLines().first(), "Failed to open COM49.");
}

TEST_F(WineWindow, FinderPicksTheNearestRate) {
    Show();
    QTest::keyClicks(Form().TargetBaudEdit, "842000");
    EXPECT_TRUE(Form().TargetBaudLabel->text().contains("842105"))
        << Form().TargetBaudLabel->text().toStdString();
    QTest::keyClick(Form().TargetBaudEdit, Qt::Key_Return);
    const QModelIndex current = Form().lbPossibleBauds->currentIndex();
    ASSERT_TRUE(current.isValid());
    EXPECT_EQ(Window().RateModel().Text(current.row()), "  842105");
    EXPECT_EQ(Window().SettingsModel().rowCount(), 6);
}

// COM43 sends to COM44 through the simulated line: a line check between two
// Windows ports, on the window's worker, ends intact.
TEST_F(WineWindow, LineCheckBetweenTwoPorts) {
    Show();
    Form().cbTestOnSelectBaud->setChecked(false);
    Form().COMEditA->setText("43");
    Form().COMEditB->setText("44");
    PickRate("  842105");
    ClickRow(Form().lbWaysToGetBaud, RowOf(Form().lbWaysToGetBaud, k842105Row));
    ravok::ui::LineCheckPanel& panel = Window().LineCheck();
    panel.SecondsBox()->setValue(2);
    QTest::mouseClick(panel.CheckButton(), Qt::LeftButton);
    ASSERT_TRUE(panel.Running()) << LogLines().join('\n').toStdString();
    QTest::qWait(1000);
    Picture(&Window(), QStringLiteral("line-check-running"));
    ASSERT_TRUE(WaitFor([&panel] { return !panel.Running(); }));

    const QStringList log = LogLines();
    ASSERT_GE(log.size(), 2) << log.join('\n').toStdString();
    EXPECT_EQ(log.first(), "Checking the line from COM43 to COM44 at 842105 (7E1) for 2 s...");
    EXPECT_TRUE(log.last().contains(" 0 corrupted, 0 lost, 0 extra; 0 bit errors in "))
        << log.last().toStdString();
    // Wine reads 842105 back as 38400, and the summary says the line was
    // checked at that rate: intact, but not proof of 842105.
    EXPECT_TRUE(panel.Status()->text().startsWith("completed, intact"))
        << panel.Status()->text().toStdString();
    std::printf("line check under Wine:\n  %s\n  status: %s\n", qPrintable(log.last()),
                qPrintable(panel.Status()->text()));
    EXPECT_TRUE(boxes.texts.empty());
}

// The settings go to the registry when the window closes, and come back.
TEST_F(WineWindow, SettingsSurviveARestart) {
    Show();
    Form().TargetBaudEdit->setText("842105");
    Window().LineCheck().SecondsBox()->setValue(7);
    Window().close();
    window_.reset();

    HKEY key{};
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key), ERROR_SUCCESS)
        << "nothing in the registry";
    RegCloseKey(key);

    Show();
    EXPECT_EQ(Form().TargetBaudEdit->text(), "842105");
    EXPECT_EQ(Window().LineCheck().SecondsBox()->value(), 7);
}

// The log goes to a file with each line's local time.
TEST_F(WineWindow, LogIsSavedWithLocalTimes) {
    Show();
    QTest::mouseClick(Form().Button3, Qt::LeftButton);
    const QString path = QDir::temp().filePath(QStringLiteral("ravok-ui-wine-log.txt"));
    ASSERT_TRUE(Window().SaveLogTo(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    file.close();
    QFile::remove(path);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith("Simple Test done.")) << lines.last().toStdString();
    EXPECT_NE(lines.last(), "Simple Test done.") << "no time before the line";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ravok::ui::SetUpApplication();  // as the program starts
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    RegDeleteTreeA(HKEY_CURRENT_USER, kInventoryKey);
    ForgetSettings();
    return status;
}
