#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "port/SerialPort.h"

namespace Ui {
class TMainForm;
}
class QAction;
class QLineEdit;
class QMenu;
class QPushButton;

#include "RateFinder.h"
#include "TextListModel.h"

namespace ravok::ui {
class LineCheckPanel;
class LineCheckPlotWindow;
class WaveformWindow;
class MessagePresenter;
class PortEditLists;
class ResultLog;
}  // namespace ravok::ui
namespace ravok::linecheck {
struct LineCheckResult;
}  // namespace ravok::linecheck

// The one window: the rate list, the settings list of the picked rate, the
// code word of the picked setting, and the output tests.
class TMainForm : public QWidget {
    Q_OBJECT
  public:
    // `presenter` shows every message box (the window's own box when null);
    // `environment` tells the serial layer where devices live.
    explicit TMainForm(ravok::port::PortEnvironment environment = ravok::port::SystemEnvironment(),
                       ravok::ui::MessagePresenter* presenter = nullptr, QWidget* parent = nullptr);
    ~TMainForm() override;

    Ui::TMainForm& Form() { return *ui; }
    const ravok::ui::RateListModel& RateModel() const { return *FRates; }
    const ravok::ui::SettingsListModel& SettingsModel() const { return *FSettings; }

    // Error lines received since the last test started, and whether the error
    // limit has been reached since then.
    qint32 ErrorCount() const { return FErrorCount; }
    bool Aborted() const { return FAborted; }

    static constexpr qint32 kErrorLimit = 1024;

    ravok::ui::LineCheckPanel& LineCheck() { return *FLineCheck; }
    // The port edits' lists: the ports found and the texts used before.
    const ravok::ui::PortEditLists& PortLists() const { return *FPortLists; }
    // The pictures' windows, made on first use: none until then.
    ravok::ui::WaveformWindow* Waveform() const { return FWaveform; }
    ravok::ui::LineCheckPlotWindow* LineCheckPlot() const { return FPlot; }

    // Writes the result log to `path`, each line after its local time;
    // false, after saying why in a message box, when it could not.
    bool SaveLogTo(const QString& path);

  protected:
    void customEvent(QEvent* event) override;
    // Stops a running line check, which closes its ports, before the window goes.
    void closeEvent(QCloseEvent* event) override;

  private:
    // The parts of building the form, in the order the constructor runs them.
    void SetUpFonts();
    void SetUpLists();
    void SetUpLog();
    void SetUpPortEdits();
    void SetUpTargetFinder();
    void SetUpCodeMenu();
    void SetUpLineCheck();
    void SetUpKeyboard();
    void SetUpRoom();

    void FormCreate();
    void COMEditChange();
    void lbPossibleBaudsClick();
    void lbWaysToGetBaudClick();
    void Button1Click(QPushButton* sender);
    void TargetBaudEditChange();
    // True when the key was the edit's to handle (Up, Down, Return, Enter).
    bool TargetBaudEditKeyDown(int key);
    void TargetBaudButtonClick();
    void lbWaysToGetBaudContextPopup(const QPoint& pos);
    void miCopyRowClick();
    void miCopyCodeClick();
    void miCopySendTestClick();
    void miShowWaveformClick();
    void miShowLineCheckPlotClick();
    ravok::ui::LineCheckPlotWindow& MakeLineCheckPlot();
    void LineCheckClick();
    void LineCheckFinished(const ravok::linecheck::LineCheckResult& result);
    void ResultMemoContextPopup(const QPoint& pos);
    void miSaveLogClick();
    void miCopyLogClick();
    // What the last run kept, on the controls it belongs to; the port edits
    // and the check box keep what start-up gives them.
    void RestoreSettings();
    void SaveSettings();
    // True, after saying so in the log, while a line check holds the ports.
    bool PortsBusy();

    // Runs a handler; an error escaping it ends the handler and is shown in a
    // message box. The one place where errors are reported.
    template <typename Handler>
    void Guarded(Handler&& handler);

    void ResetTestState();
    void RunRowTest(std::uint32_t plainRate, std::uint32_t code);
    // Runs the output test with `values` on port A, and on port B as well
    // when `withPortB`: B must open too.
    void RunOutputTest(const std::vector<std::uint32_t>& values, bool withPortB);
    void LogOpenFailure(QLineEdit* edit, const QString& portText, const std::string& reason);
    // Appends a line to the result log now, after any lines still pending.
    void Log(const QString& line);
    char DecimalSeparator() const;
    void ShowTargetAnswer();

    std::unique_ptr<Ui::TMainForm> ui;
    std::unique_ptr<ravok::ui::MessagePresenter> FOwnPresenter;
    ravok::ui::MessagePresenter* FPresenter;
    ravok::port::PortEnvironment FEnvironment;
    ravok::ui::PortEditLists* FPortLists;
    // Whether the settings may be written at the end, and whether a failed
    // write has been reported already.
    bool FSettingsWritable = true;
    bool FSettingsFailureSaid = false;
    // The window's size and place and the splitter's, as the last run left
    // them; applied once the controls are in place.
    QByteArray FGeometry;
    QByteArray FSplitterState;
    ravok::ui::RateListModel* FRates;
    ravok::ui::SettingsListModel* FSettings;

    // The last row picked in the settings list: the line check's rate.
    struct PickedSetting {
        std::uint32_t truncatedRate;
        std::uint32_t code;
    };
    std::optional<PickedSetting> FPicked;
    ravok::ui::LineCheckPanel* FLineCheck;
    QString FLineCheckPortA;  // the port texts the running check was given
    QString FLineCheckPortB;

    ravok::port::PortHandle FPortA;
    ravok::port::PortHandle FPortB;
    qint32 FErrorCount = 0;
    bool FAborted = false;

    // The answer under the target edit, and how far Up and Down have moved
    // it from the nearest rate.
    ravok::ui::TargetAnswer FTargetAnswer;
    int FTargetStep = 0;

    // The settings list's context menu and the row it was opened on (kept
    // as text: the list may be refilled while the menu is open).
    QMenu* pmWaysToGetBaud;
    QAction* miCopyRow;
    QAction* miCopyCode;
    QAction* miCopySendTest;
    QAction* miShowWaveform;
    QAction* miShowLineCheckPlot;
    ravok::ui::WaveformWindow* FWaveform = nullptr;
    ravok::ui::LineCheckPlotWindow* FPlot = nullptr;
    QString FMenuRow;  // empty when it was opened below the last row

    // Lines of handled test messages wait there for the queue to drain.
    ravok::ui::ResultLog* FLog;
};
