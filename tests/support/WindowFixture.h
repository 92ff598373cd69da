#pragma once

// The main window over fake ports, with message boxes recorded instead of
// shown. Shared by the window's test executables.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QTest>
#include <memory>
#include <vector>

#include "MainUnit.h"
#include "MessagePresenter.h"
#include "TestMessages.h"
#include "TextListModel.h"
#include "support/FakePorts.h"
#include "support/HangBound.h"
#include "support/WindowProbes.h"
#include "ui_MainUnit.h"

namespace ravok::testing {

const std::vector<std::uint8_t> kPattern(10, 0x55);

class WindowTest : public ::testing::Test {
  protected:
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
