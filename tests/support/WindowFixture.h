#pragma once

// The main window over fake ports, with message boxes recorded instead of
// shown. Shared by the window's test executables.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <filesystem>
#include <memory>
#include <vector>

#include "MainUnit.h"
#include "MessagePresenter.h"
#include "TestMessages.h"
#include "TextListModel.h"
#include "support/FakePorts.h"
#include "support/HangBound.h"
#include "support/PseudoTerminal.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

namespace ravok::testing {

const std::vector<std::uint8_t> kPattern(10, 0x55);

// The window keeps its settings where the desktop keeps them. The tests keep
// theirs in a directory of their own, never the user's, emptied before each
// test: every window starts as at a first run unless a test saved settings
// for it.
// The folder the tests' settings live in: Ravok/Ravok.conf inside it.
inline std::filesystem::path SettingsFolder() {
    static const TempDir directory;
    static const bool moved = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(directory.Path().string()));
        return true;
    }();
    (void)moved;
    return directory.Path();
}

inline void StartWithNoSettings() { std::filesystem::remove_all(SettingsFolder() / "Ravok"); }

class WindowTest : public ::testing::Test {
  protected:
    WindowTest() { StartWithNoSettings(); }

    // Builds the window over the fake ports (added before this is called).
    TMainForm& Window() {
        if (!window_) window_ = std::make_unique<TMainForm>(ports.Environment(), &presenter);
        return *window_;
    }
    Ui::TMainForm& Form() { return Window().Form(); }

    QStringList LogLines() {
        const QString text = Form().ResultMemo->toPlainText();
        return text.isEmpty() ? QStringList() : text.split('\n');
    }

    // The lines a port's open failure adds to the log: "Failed to open COMn."
    // (n as the edit shows it) and then the reason, as the edit's tooltip
    // gives it after "Last open failed: ".
    static QStringList OpenFailure(const QString& shown, const QLineEdit* edit) {
        return {"Failed to open COM" + shown + ".", LastFailure(edit)};
    }
    // The reason in the edit's tooltip; empty when it holds none.
    static QString LastFailure(const QLineEdit* edit) {
        const QString prefix = QStringLiteral("Last open failed: ");
        const QString tip = edit->toolTip();
        if (tip.startsWith(prefix)) return tip.mid(prefix.size());
        // A reason that looks like markup comes escaped: plain text again.
        QString plain = tip;
        plain.remove(QStringLiteral("<p style='white-space:pre'>")).remove(QStringLiteral("</p>"));
        plain.replace("&lt;", "<")
            .replace("&gt;", ">")
            .replace("&quot;", "\"")
            .replace("&amp;", "&");
        return plain.startsWith(prefix) ? plain.mid(prefix.size()) : QString();
    }

    void ClickRow(QListView* view, int row) { ravok::testing::ClickRow(view, row); }

    void PickRate(const QString& rate) {
        ClickRow(Form().lbPossibleBauds, RowOf(Form().lbPossibleBauds, rate));
    }

    void Show() {
        Window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window(), static_cast<int>(kHangBoundMs)));
    }

    FakePorts ports;
    RecordingPresenter presenter;
    std::unique_ptr<TMainForm> window_;
};

}  // namespace ravok::testing
