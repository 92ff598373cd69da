// The window's test messages under load: a burst far beyond the error limit,
// and the order of message lines against the window's own log lines.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>

#include "support/WindowFixture.h"

using namespace ravok;

namespace {

using ravok::testing::AbortCounter;
using ravok::testing::k842105Row;
using ravok::testing::kHangBoundMs;
using ravok::testing::RunUntilIdle;
using ravok::testing::WindowTest;

const QString kAbortLine = "Too many errors, aborting...";

class WindowLoadTest : public WindowTest {
  protected:
    void PostError(const QString& text) {
        QCoreApplication::postEvent(&Window(), new ui::TestErrorEvent(text, ui::kTestMessageTag));
    }

    void PostErrors(int first, int count, const char* prefix = "error ") {
        for (int i = first; i < first + count; ++i) PostError(prefix + QString::number(i));
    }

    // Handles the messages already queued without letting the window do
    // anything else: their lines are handled but not yet in the log.
    void HandleQueuedMessagesOnly() {
        QCoreApplication::sendPostedEvents(&Window(), ui::WM_TEST_ERROR);
    }
};

TEST_F(WindowLoadTest, HundredThousandErrorsInOneBurstAreAllLoggedInOrder) {
    constexpr int kCount = 100000;
    Show();
    AbortCounter aborts;
    Window().installEventFilter(&aborts);

    PostErrors(0, kCount);
    // Does not hang: the real figure comes from bench/event_burst.
    EXPECT_LT(RunUntilIdle(), kHangBoundMs);

    EXPECT_EQ(Window().ErrorCount(), kCount);
    EXPECT_TRUE(Window().Aborted());
    EXPECT_EQ(aborts.aborts, 1);

    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), kCount + 1);
    // The abort line stands right after the line that reached the limit.
    EXPECT_EQ(log[TMainForm::kErrorLimit], kAbortLine);
    int mismatches = 0;
    for (int i = 0; i < kCount && mismatches < 5; ++i) {
        const int at = i < TMainForm::kErrorLimit ? i : i + 1;
        if (log[at] != "error " + QString::number(i)) {
            ADD_FAILURE() << "line " << at << " is '" << log[at].toStdString() << "'";
            ++mismatches;
        }
    }

    // The window still answers: a click on a rate re-filters the settings
    // list at once.
    QElapsedTimer click;
    click.start();
    PickRate("  842105");
    EXPECT_EQ(Window().SettingsModel().rowCount(), 6);
    EXPECT_EQ(Window().SettingsModel().Text(2), k842105Row);
    EXPECT_LT(click.elapsed(), kHangBoundMs);
    EXPECT_EQ(aborts.aborts, 1);
    EXPECT_TRUE(presenter.messages.empty());
}

TEST_F(WindowLoadTest, BurstsOnBothSidesOfTheLimitAbortOnce) {
    Show();
    AbortCounter aborts;
    Window().installEventFilter(&aborts);
    PostErrors(0, 1000);
    RunUntilIdle();
    PostErrors(1000, 1000);
    RunUntilIdle();
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2001);
    EXPECT_EQ(log[1023], "error 1023");
    EXPECT_EQ(log[1024], kAbortLine);
    EXPECT_EQ(log[1025], "error 1024");
    EXPECT_EQ(log.last(), "error 1999");
    EXPECT_EQ(aborts.aborts, 1);
}

// The window's own lines keep their place among message lines that were
// handled but not yet written out.
TEST_F(WindowLoadTest, OwnLogLinesFollowTheMessagesHandledBeforeThem) {
    Show();
    Form().cbTestOnSelectBaud->setChecked(false);
    PickRate("  842105");
    PostErrors(0, 3);
    HandleQueuedMessagesOnly();
    ClickRow(Form().lbWaysToGetBaud, 2);  // logs the window caption
    PostErrors(3, 2);
    RunUntilIdle();

    const QString caption = "  842105=N=4\tM=0\tSCR=1\tDLL=3\t258695 --> 71000304";
    EXPECT_EQ(LogLines().join('|').toStdString(),
              "error 0|error 1|error 2|" + caption.toStdString() + "|error 3|error 4");
}

// Lines handled before a test starts belong to the log the test empties.
TEST_F(WindowLoadTest, ANewTestDropsLinesOfTheOldLog) {
    Show();
    PostErrors(0, 3);
    HandleQueuedMessagesOnly();
    EXPECT_EQ(Window().ErrorCount(), 3);
    Form().Button1->click();  // no port A: the open fails and is logged
    PostErrors(3, 1);
    RunUntilIdle();
    EXPECT_EQ(LogLines(), OpenFailure("", Form().COMEditA) + QStringList{"error 3"});
    EXPECT_EQ(Window().ErrorCount(), 1);
}

// Empty texts are lines too, the first one included.
TEST_F(WindowLoadTest, EmptyMessageLinesAreKept) {
    struct Case {
        QStringList texts;
        QString log;
    };
    const Case cases[] = {
        {{"", "x"}, "\nx"},
        {{"", ""}, "\n"},
        {{"x", ""}, "x\n"},
        {{"", "", "x"}, "\n\nx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.join('|').toStdString());
        Form().Button1->click();  // a new test; its one line is cleared away
        Form().ResultMemo->clear();
        // One message per pass of the loop: every line its own append.
        for (const QString& text : c.texts) {
            PostError(text);
            RunUntilIdle();
        }
        EXPECT_EQ(Form().ResultMemo->toPlainText().toStdString(), c.log.toStdString());
        EXPECT_EQ(Window().ErrorCount(), c.texts.size());
        // The same texts in one burst.
        Form().Button1->click();
        Form().ResultMemo->clear();
        for (const QString& text : c.texts) PostError(text);
        RunUntilIdle();
        EXPECT_EQ(Form().ResultMemo->toPlainText().toStdString(), c.log.toStdString());
    }
}

}  // namespace
