#include "MainUnit.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>
#include <algorithm>

#include "ControlDescriptions.h"
#include "CopyTexts.h"
#include "FixedPitchFont.h"
#include "LineCheckPanel.h"
#include "LineCheckPlot.h"
#include "MessagePresenter.h"
#include "PortEntry.h"
#include "ResultLog.h"
#include "TestMessages.h"
#include "TextListModel.h"
#include "Waveform.h"
#include "WidgetFilters.h"
#include "linecheck/LineCheckTexts.h"
#include "model/BaudCode.h"
#include "model/RateTable.h"
#include "outputtest/OutputTest.h"
#include "portuse/PortTexts.h"
#include "ui_MainUnit.h"
#include "util/TextHelpers.h"

using namespace ravok;
using namespace ravok::ui;

namespace {

QString FromModel(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The model's texts use "\r\n" between lines; Qt's text widgets want "\n".
QString Lines(const std::string& text) { return FromModel(text).replace("\r\n", "\n"); }

// Where the desktop keeps programs' settings: ~/.config/Ravok/Ravok.conf on
// Linux, the registry on Windows.
QSettings WindowSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Ravok"),
                     QStringLiteral("Ravok"));
}

// Where a log is offered to be saved: on Windows in Documents, where its
// programs keep what the user saves; elsewhere in the working directory, as
// a program started from a terminal is expected to.
QString DefaultLogPath() {
    const QString name = QStringLiteral("ravok-log.txt");
#ifdef _WIN32
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty()) return QDir(documents).filePath(name);
#endif
    return name;
}

// Swallows the right button's press on a list, which would move the
// highlight to the row under the pointer while the code panel, the caption
// and the line check's rate stay with the row picked before. The context
// menu, which follows the press, acts on the row under the pointer itself.
class RightPressFilter : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() == QEvent::MouseButtonPress ||
             event->type() == QEvent::MouseButtonDblClick) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

TMainForm::TMainForm(port::PortEnvironment environment, MessagePresenter* presenter,
                     QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::TMainForm>()),
      FPresenter(presenter),
      FEnvironment(std::move(environment)) {
    if (!FPresenter) {
        FOwnPresenter = std::make_unique<MessageBoxPresenter>();
        FPresenter = FOwnPresenter.get();
    }
    ui->setupUi(this);

    const QFont fixed = FixedPitchFont();
    const std::initializer_list<QWidget*> fixedPitch = {
        ui->lbPossibleBauds, ui->lbWaysToGetBaud, ui->baudCodeUSR, ui->baudCodeSCR,
        ui->baudCodeDLH,     ui->baudCodeDLL,     ui->baudCodeM,   ui->baudCodeN};
    for (QWidget* w : fixedPitch) {
        w->setFont(fixed);
    }
    QFont fixedBold = fixed;
    fixedBold.setBold(true);
    ui->lbBaudCodeBinary->setFont(fixedBold);

    FRates = new RateListModel(this);
    FSettings = new SettingsListModel(this);
    ui->lbPossibleBauds->setModel(FRates);
    ui->lbWaysToGetBaud->setModel(FSettings);
    for (QListView* view : {ui->lbPossibleBauds, ui->lbWaysToGetBaud}) {
        view->setItemDelegate(new TabStopDelegate(view));
        view->setUniformItemSizes(true);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
    }

    // The four register boxes only show their names; an editable box would
    // invite typing into a control that does nothing.
    for (QComboBox* combo : {ui->cbN, ui->cbM, ui->cbSCR, ui->cbDLL}) {
        combo->setPlaceholderText(combo->objectName());
    }

    // Lines break between words only, never inside a number. The default,
    // at word boundaries if it can and anywhere if it must, searches a long
    // unbroken run again for every screen line and took most of a minute to
    // lay out a 1,000,000-character log line; such a run now stays on one
    // line, which the log scrolls sideways.
    ui->ResultMemo->setWordWrapMode(QTextOption::WordWrap);
    FLog = new ResultLog(ui->ResultMemo, this);
    ui->ResultMemo->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->ResultMemo, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { Guarded([this, pos] { ResultMemoContextPopup(pos); }); });
    auto* saveLog = new QAction(tr("Save Log..."), this);
    saveLog->setObjectName(QStringLiteral("miSaveLogShortcut"));
    saveLog->setShortcut(QKeySequence::Save);
    saveLog->setShortcutContext(Qt::WindowShortcut);
    addAction(saveLog);
    connect(saveLog, &QAction::triggered, this, [this] { Guarded([this] { miSaveLogClick(); }); });

    for (QLineEdit* edit : {ui->COMEditA, ui->COMEditB}) {
        edit->setValidator(new OneLineValidator(edit));
        // The ports found, to pick from, inside the edit's right end.
        QAction* dropDown = edit->addAction(style()->standardIcon(QStyle::SP_ArrowDown),
                                            QLineEdit::TrailingPosition);
        dropDown->setObjectName(edit->objectName() + QStringLiteral("DropDown"));
        dropDown->setText(tr("Ports found"));
        dropDown->setToolTip(tr("The ports found, to pick one from"));
        for (QWidget* button : edit->findChildren<QToolButton*>()) {
            button->setAccessibleName(dropDown->text());
            button->setAccessibleDescription(dropDown->toolTip());
        }
        connect(dropDown, &QAction::triggered, this,
                [this, edit] { Guarded([this, edit] { PortEditDropDown(edit); }); });
        connect(edit, &QLineEdit::textChanged, this, [this, edit] {
            UpdatePortToolTip(edit);
            FitPortEdit(edit);
            Guarded([this] { COMEditChange(); });
        });
    }
    connect(ui->lbPossibleBauds, &QListView::clicked, this,
            [this] { Guarded([this] { lbPossibleBaudsClick(); }); });
    connect(ui->lbWaysToGetBaud, &QListView::clicked, this,
            [this] { Guarded([this] { lbWaysToGetBaudClick(); }); });
    ui->lbPossibleBauds->installEventFilter(
        new PickFilter(this, [this] { Guarded([this] { lbPossibleBaudsClick(); }); }));
    ui->lbWaysToGetBaud->installEventFilter(
        new PickFilter(this, [this] { Guarded([this] { lbWaysToGetBaudClick(); }); }));
    for (QPushButton* button : {ui->Button1, ui->Button2, ui->Button3, ui->Button5, ui->Button6,
                                ui->Button7, ui->Button8}) {
        connect(button, &QPushButton::clicked, this,
                [this, button] { Guarded([this, button] { Button1Click(button); }); });
    }
    // Button4 carries a value but has no action.

    connect(ui->TargetBaudEdit, &QLineEdit::textChanged, this,
            [this] { Guarded([this] { TargetBaudEditChange(); }); });
    ui->TargetBaudEdit->installEventFilter(new KeyDownFilter(this, [this](int key) {
        bool handled = false;
        Guarded([this, key, &handled] { handled = TargetBaudEditKeyDown(key); });
        return handled;
    }));
    connect(ui->TargetBaudButton, &QPushButton::clicked, this,
            [this] { Guarded([this] { TargetBaudButtonClick(); }); });
    // A fixed size in both directions: a new answer then repaints the label
    // alone, without laying out the window again (half the time of a
    // keystroke), and the rate list above it never moves.
    ui->TargetBaudLabel->setFixedSize(ui->lbPossibleBauds->maximumWidth(), TargetAnswerHeight());

    pmWaysToGetBaud = new QMenu(this);
    pmWaysToGetBaud->setObjectName(QStringLiteral("pmWaysToGetBaud"));
    miCopyRow = pmWaysToGetBaud->addAction(tr("Copy Row"));
    miCopyRow->setObjectName(QStringLiteral("miCopyRow"));
    // Shown in the menu; on the list itself Ctrl+C is the view's own key,
    // which copies the current row.
    miCopyRow->setShortcut(QKeySequence::Copy);
    miCopyRow->setShortcutContext(Qt::WidgetShortcut);
    miCopyCode = pmWaysToGetBaud->addAction(tr("Copy Code Word"));
    miCopyCode->setObjectName(QStringLiteral("miCopyCode"));
    miCopySendTest = pmWaysToGetBaud->addAction(tr("Copy ravok-cli send-test Command"));
    miCopySendTest->setObjectName(QStringLiteral("miCopySendTest"));
    pmWaysToGetBaud->addSeparator();
    miShowWaveform = pmWaysToGetBaud->addAction(tr("Show Test Character on the Line..."));
    miShowWaveform->setObjectName(QStringLiteral("miShowWaveform"));
    miShowLineCheckPlot = pmWaysToGetBaud->addAction(tr("Show Line Check over Time..."));
    miShowLineCheckPlot->setObjectName(QStringLiteral("miShowLineCheckPlot"));
    ui->lbWaysToGetBaud->setContextMenuPolicy(Qt::CustomContextMenu);
    ui->lbWaysToGetBaud->viewport()->installEventFilter(new RightPressFilter(this));
    connect(
        ui->lbWaysToGetBaud, &QWidget::customContextMenuRequested, this,
        [this](const QPoint& pos) { Guarded([this, pos] { lbWaysToGetBaudContextPopup(pos); }); });
    connect(miCopyRow, &QAction::triggered, this,
            [this] { Guarded([this] { miCopyRowClick(); }); });
    connect(miCopyCode, &QAction::triggered, this,
            [this] { Guarded([this] { miCopyCodeClick(); }); });
    connect(miCopySendTest, &QAction::triggered, this,
            [this] { Guarded([this] { miCopySendTestClick(); }); });
    connect(miShowWaveform, &QAction::triggered, this,
            [this] { Guarded([this] { miShowWaveformClick(); }); });
    connect(miShowLineCheckPlot, &QAction::triggered, this,
            [this] { Guarded([this] { miShowLineCheckPlotClick(); }); });
    // The line check's group sits below the register boxes, where the
    // column has room to spare.
    FLineCheck = new LineCheckPanel(this, this);
    ui->combosColumn->insertWidget(ui->combosColumn->indexOf(ui->cbDLL) + 1, FLineCheck);
    // As wide as the boxes above it, so that nothing else on the form moves.
    FLineCheck->setMaximumWidth(ui->cbDLL->maximumWidth());
    connect(FLineCheck, &LineCheckPanel::checkRequested, this,
            [this] { Guarded([this] { LineCheckClick(); }); });
    connect(FLineCheck, &LineCheckPanel::finished, this,
            [this](const linecheck::LineCheckResult& result) { LineCheckFinished(result); });
    connect(FLineCheck, &LineCheckPanel::progressed, this,
            [this](const linecheck::LineCheckProgress& progress) {
                if (FPlot) FPlot->Add(progress);
            });
    // The plot is also a right click away on the line check's group.
    FLineCheck->setContextMenuPolicy(Qt::ActionsContextMenu);
    FLineCheck->addAction(miShowLineCheckPlot);

    // Tab goes from control to control that does something: the field
    // edits, the code panel and the log are read-only (a click still
    // selects their text), and the register boxes and Button4 do nothing.
    for (QWidget* readOnly : std::initializer_list<QWidget*>{
             ui->baudCodeUSR, ui->baudCodeSCR, ui->baudCodeDLH, ui->baudCodeDLL, ui->baudCodeM,
             ui->baudCodeN, ui->lbBaudCodeBinary, ui->ResultMemo}) {
        readOnly->setFocusPolicy(Qt::ClickFocus);
    }
    for (QWidget* inert :
         std::initializer_list<QWidget*>{ui->cbN, ui->cbM, ui->cbSCR, ui->cbDLL, ui->Button4}) {
        inert->setFocusPolicy(Qt::NoFocus);
    }
    DescribeControls(this);
    // SIGINT and SIGTERM (a session logging out) quit without closing the
    // window first: the settings are kept then too.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { SaveSettings(); });

    // The designed size, but never larger than the screen's usable area, centred.
    QSize size(946, 1120);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        size = size.boundedTo(available.size() - QSize(8, 40));
        resize(size);
        QRect frame(QPoint(), size);
        frame.moveCenter(available.center());
        move(frame.topLeft());
    } else {
        resize(size);
    }

    Guarded([this] { FormCreate(); });
}

// The check's worker posts to this window until it ends.
TMainForm::~TMainForm() { FLineCheck->StopAndWait(-1); }

void TMainForm::closeEvent(QCloseEvent* event) {
    FLineCheck->StopAndWait(-1);
    SaveSettings();
    QWidget::closeEvent(event);
}

template <typename Handler>
void TMainForm::Guarded(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        FPresenter->ShowMessage(QString::fromUtf8(error.what()));
    }
}

char TMainForm::DecimalSeparator() const {
    const QString point = locale().decimalPoint();
    return point.size() == 1 && point[0].unicode() < 0x80 ? static_cast<char>(point[0].unicode())
                                                          : '.';
}

void TMainForm::FormCreate() {
    FDiscovery = port::DiscoverPorts(FEnvironment);
    if (FDiscovery.count >= 1) ui->COMEditA->setText(QString::number(FDiscovery.numbers[0]));
    if (FDiscovery.count >= 2) ui->COMEditB->setText(QString::number(FDiscovery.numbers[1]));
    static const char* const kDetected[] = {"No ports detected; please enter two.",
                                            "One port detected; please enter another.",
                                            "Click Start to start test."};
    ui->COMLabel->setText(QString::fromLatin1(kDetected[FDiscovery.count]));
    UpdatePortToolTip(ui->COMEditA);
    UpdatePortToolTip(ui->COMEditB);

    ModelBaudLists lists(*FRates, *FSettings);
    FillBaudLists("", lists, DecimalSeparator());
    RestoreSettings();
}

namespace {

const QString kPortA = QStringLiteral("ports/a");
const QString kPortB = QStringLiteral("ports/b");
const QString kTestOnPick = QStringLiteral("testOnSelectBaud");
const QString kTarget = QStringLiteral("targetBaud");
const QString kSeconds = QStringLiteral("lineCheck/seconds");
const QString kFraming = QStringLiteral("lineCheck/framing");
const QString kFlow = QStringLiteral("lineCheck/flow");
const QString kLoopback = QStringLiteral("lineCheck/internalLoopback");
const QString kCodeWord = QStringLiteral("lineCheck/codeWord");
const QString kGeometry = QStringLiteral("window/geometry");

}  // namespace

// Only what was saved changes; a value that does not fit its control (an
// edited file, another version's) is passed over, and the control keeps
// what start-up gave it.
void TMainForm::RestoreSettings() {
    const QSettings settings = WindowSettings();
    if (settings.childKeys().isEmpty() && settings.childGroups().isEmpty()) return;
    // The port texts as they were left, even when a port has gone: the
    // status line and a failed open then say what is missing.
    if (settings.contains(kPortA)) ui->COMEditA->setText(settings.value(kPortA).toString());
    if (settings.contains(kPortB)) ui->COMEditB->setText(settings.value(kPortB).toString());
    if (settings.contains(kTestOnPick)) {
        ui->cbTestOnSelectBaud->setChecked(settings.value(kTestOnPick).toBool());
    }
    if (settings.contains(kTarget)) {
        ui->TargetBaudEdit->setText(settings.value(kTarget).toString());
    }
    bool ok = false;
    const int seconds = settings.value(kSeconds).toInt(&ok);
    QSpinBox* const secondsBox = FLineCheck->SecondsBox();
    if (ok && seconds >= secondsBox->minimum() && seconds <= secondsBox->maximum()) {
        secondsBox->setValue(seconds);
    }
    const QString framing = settings.value(kFraming).toString();
    for (const port::Framing& offered : LineCheckPanel::Framings()) {
        if (framing == QString::fromStdString(port::FramingName(offered))) {
            FLineCheck->SetFraming(offered);
        }
    }
    const QString flow = settings.value(kFlow).toString();
    for (const port::FlowControl offered :
         {port::FlowControl::None, port::FlowControl::RtsCts, port::FlowControl::XonXoff}) {
        if (flow == QString::fromStdString(port::FlowControlName(offered))) {
            FLineCheck->SetFlow(offered);
        }
    }
    if (settings.contains(kLoopback)) {
        FLineCheck->LoopbackBox()->setChecked(settings.value(kLoopback).toBool());
    }
    if (settings.contains(kCodeWord)) {
        FLineCheck->CodeWordBox()->setChecked(settings.value(kCodeWord).toBool());
    }
    if (settings.contains(kGeometry)) restoreGeometry(settings.value(kGeometry).toByteArray());
}

void TMainForm::SaveSettings() const {
    QSettings settings = WindowSettings();
    settings.setValue(kPortA, ui->COMEditA->text());
    settings.setValue(kPortB, ui->COMEditB->text());
    settings.setValue(kTestOnPick, ui->cbTestOnSelectBaud->isChecked());
    settings.setValue(kTarget, ui->TargetBaudEdit->text());
    settings.setValue(kSeconds, FLineCheck->SecondsBox()->value());
    settings.setValue(kFraming, QString::fromStdString(port::FramingName(FLineCheck->Framing())));
    settings.setValue(kFlow, QString::fromStdString(port::FlowControlName(FLineCheck->Flow())));
    settings.setValue(kLoopback, FLineCheck->InternalLoopback());
    settings.setValue(kCodeWord, FLineCheck->SendsCodeWord());
    settings.setValue(kGeometry, saveGeometry());
}

void TMainForm::COMEditChange() {
    int selected = 0;
    for (const QLineEdit* edit : {ui->COMEditA, ui->COMEditB}) {
        // A path or a server's address is an entry as it stands; whether it
        // opens, the test says.
        if (NamesPort(edit->text())) ++selected;
    }
    static const char* const kSelected[] = {"No ports selected; please enter two.",
                                            "One port selected; please enter another.",
                                            "Click Start to start test."};
    ui->COMLabel->setText(QString::fromLatin1(kSelected[selected]));
}

void TMainForm::UpdatePortToolTip(QLineEdit* edit) {
    if (IsDevicePath(edit->text())) {
        edit->setToolTip(PlainToolTip(edit->text()));
        return;
    }
    if (IsRemotePort(edit->text())) {
        const auto parse = port::ParseRemoteAddress(edit->text().toStdString());
        edit->setToolTip(PlainToolTip(
            parse.address ? tr("The port behind the RFC 2217 server %1")
                                .arg(QString::fromStdString(parse.address->Text()))
                          : tr("Not rfc2217://HOST:PORT: %1")
                                .arg(QString::fromStdString(parse.problem))));
        return;
    }
    const auto number = port::ParsePortNumber(PortNumberText(edit->text()).toStdString());
    const auto device = number ? port::DeviceForNumber(*number, FEnvironment) : std::nullopt;
    if (!device) {
#ifdef _WIN32
        edit->setToolTip(
            tr("Port number, 1 to 255, COM1 to COM255, a device name such as \\\\.\\COM12, "
               "or rfc2217://HOST:PORT"));
#else
        edit->setToolTip(tr("Port number, 1 to 255, a device path or rfc2217://HOST:PORT"));
#endif
        return;
    }
    QString tip = QString::fromStdString(*device);
    for (const port::PortInfo& info : FDiscovery.ports) {
        if (info.number == *number) tip = QString::fromStdString(info.Description());
    }
    edit->setToolTip(PlainToolTip(tip));
}

void TMainForm::lbPossibleBaudsClick() {
    const QModelIndex current = ui->lbPossibleBauds->currentIndex();
    if (!current.isValid() || !ui->lbPossibleBauds->selectionModel()->isSelected(current)) return;
    const std::string filter = FRates->Text(current.row()).toStdString();
    ModelBaudLists lists(*FRates, *FSettings);
    FillBaudLists(filter, lists, DecimalSeparator());
}

void TMainForm::lbWaysToGetBaudClick() {
    const QModelIndex current = ui->lbWaysToGetBaud->currentIndex();
    if (!current.isValid() || !ui->lbWaysToGetBaud->selectionModel()->isSelected(current)) return;
    const std::string row = FSettings->Items()[static_cast<std::size_t>(current.row())];

    // Everything is computed before anything changes on screen: a row that
    // does not parse (the header always fails) leaves every text as it was.
    const std::optional<ParsedRow> parsed = ParseRateRow(row);
    if (!parsed) return;
    const SelectionTexts texts = DescribeSelection(*parsed, DecimalSeparator());

    ui->BaudLabel->setText(Lines(texts.rateCaption));
    ui->lbBaudCodeBinary->setPlainText(Lines(texts.codePanel));
    QLineEdit* const fieldEdits[] = {ui->baudCodeUSR, ui->baudCodeSCR, ui->baudCodeDLH,
                                     ui->baudCodeDLL, ui->baudCodeM,   ui->baudCodeN};
    for (std::size_t i = 0; i < texts.fields.size(); ++i) {
        fieldEdits[i]->setText(QString::fromStdString(texts.fields[i]));
    }
    const QString caption = FromModel(texts.windowCaption);
    setWindowTitle(caption);
    Log(caption);
    FPicked = PickedSetting{static_cast<std::uint32_t>(texts.truncatedRate), texts.code};
    if (FWaveform) FWaveform->SetSetting(parsed->setting);

    if (!ui->cbTestOnSelectBaud->isChecked()) return;
    RunRowTest(static_cast<std::uint32_t>(texts.truncatedRate), texts.code);
}

// The window's rendering of an output test: each answer of the driver in a
// message box, and in the result log whatever else went wrong.
class TMainForm::TestLog : public outputtest::Reporter {
  public:
    explicit TestLog(TMainForm& form) : form_(form) {}

    void OpenFailed(outputtest::PortRole role, const port::PortHandle& handle,
                    const port::OpenFailureFacts& facts) override {
        QLineEdit* const edit =
            role == outputtest::PortRole::A ? form_.ui->COMEditA : form_.ui->COMEditB;
        form_.LogOpenFailure(edit, edit->text(), portuse::OpenFailureReason(handle, facts));
    }

    void Configured(const port::ConfigureOutcome& outcome,
                    const std::optional<portuse::DriverVerdict>& verdict) override {
        form_.FPresenter->ShowMessage(QString::fromStdString(portuse::ConfiguredMessage(outcome)));
        // The box says that the value was refused; the log keeps why.
        if (!outcome.Accepted()) {
            form_.Log(QStringLiteral("Configuration refused: %1.")
                          .arg(QString::fromStdString(portuse::RefusalReason(outcome))));
        }
        // The box shows the rate as read back; the log says what that, and
        // the framing read back, mean for the line.
        if (verdict) {
            for (const std::string& line :
                 portuse::VerdictLines(*verdict, form_.DecimalSeparator())) {
                form_.Log(QString::fromStdString(line));
            }
        }
    }

    void Wrote(const port::WriteOutcome& outcome, std::size_t written, std::size_t count) override {
        if (outcome.Ok()) return;
        form_.Log(QStringLiteral("Write failed: %1 of %2 bytes sent (%3).")
                      .arg(written)
                      .arg(count)
                      .arg(QString::fromStdString(portuse::WriteFailureReason(outcome))));
    }

    // Closing drops what a dead or stopped line still holds; the log says so
    // when the test pattern may not have gone out.
    void Closed(const port::CloseOutcome& outcome) override {
        if (outcome.Ok()) return;
        form_.Log(QStringLiteral("Close failed: %1.")
                      .arg(QString::fromStdString(portuse::CloseFailureReason(outcome))));
    }

    void Done() override { form_.Log(QStringLiteral("Simple Test done.")); }

  private:
    TMainForm& form_;
};

bool TMainForm::PortsBusy() {
    if (!FLineCheck->Running()) return false;
    Log(QStringLiteral("Ports busy: a line check is running; stop it first."));
    return true;
}

void TMainForm::RunRowTest(std::uint32_t plainRate, std::uint32_t code) {
    if (PortsBusy()) return;
    RunOutputTest({plainRate, code}, true);
}

void TMainForm::Button1Click(QPushButton* sender) {
    const std::uint32_t value = sender->property("tag").toUInt();
    if (PortsBusy()) return;
    // The buttons use port A alone.
    RunOutputTest({value}, false);
}

void TMainForm::RunOutputTest(const std::vector<std::uint32_t>& values, bool withPortB) {
    outputtest::OutputTestPlan plan;
    plan.portA = EntryTarget(ui->COMEditA->text(), FEnvironment);
    if (withPortB) plan.portB = EntryTarget(ui->COMEditB->text(), FEnvironment);
    plan.values = values;
    // After the ports are resolved: a path the system cannot take leaves
    // the log as it was.
    ResetTestState();
    TestLog log(*this);
    outputtest::RunOutputTest(plan, FPortA, FPortB, FEnvironment, log);
}

void TMainForm::LineCheckClick() {
    if (FLineCheck->Running()) return;
    if (!FPicked) {
        Log(QStringLiteral("Pick a setting in the list first: the line check uses its rate."));
        return;
    }
    LineCheckRequest request;
    linecheck::LineCheckSettings& settings = request.settings;
    settings.internalLoopback = FLineCheck->InternalLoopback();
    // Resolved before anything changes, so that a path the system cannot
    // take leaves the log as it was.
    request.ports.portA = EntryTarget(ui->COMEditA->text(), FEnvironment);
    // The UART's own loopback needs no second port.
    if (!settings.internalLoopback) {
        request.ports.portB = EntryTarget(ui->COMEditB->text(), FEnvironment);
    }
    ResetTestState();
    FLineCheckPortA = ui->COMEditA->text();
    FLineCheckPortB = settings.internalLoopback ? QString() : ui->COMEditB->text();
    request.environment = FEnvironment;
    request.decimalSeparator = DecimalSeparator();
    settings.value = FLineCheck->SendsCodeWord() ? FPicked->code : FPicked->truncatedRate;
    settings.framing = FLineCheck->Framing();
    settings.flow = FLineCheck->Flow();
    settings.seconds = FLineCheck->Seconds();
    // One arg() call: the port texts are typed, and a "%1" in them must stay
    // as typed rather than be filled in by a later arg().
    QString framing = QString::fromStdString(port::FramingName(settings.framing));
    if (settings.flow != port::FlowControl::None) {
        framing += QStringLiteral(", %1 flow control").arg(LineCheckPanel::FlowText(settings.flow));
    }
    const QString howLong = *settings.seconds > 0
                                ? QStringLiteral("for %1 s").arg(*settings.seconds)
                                : QStringLiteral("until stopped");
    if (settings.internalLoopback) {
        Log(QStringLiteral("Checking the line through %1's internal loopback at %2 (%3) %4...")
                .arg(EntryName(FLineCheckPortA), QString::number(settings.value), framing,
                     howLong));
    } else {
        Log(QStringLiteral("Checking the line from %1 to %2 at %3 (%4) %5...")
                .arg(EntryName(FLineCheckPortA), EntryName(FLineCheckPortB),
                     QString::number(settings.value), framing, howLong));
    }
    const QString plotTitle =
        settings.internalLoopback
            ? QStringLiteral("Line check %1 (internal loopback) at %2 (%3)")
                  .arg(EntryName(FLineCheckPortA), QString::number(settings.value), framing)
            : QStringLiteral("Line check %1 \u2192 %2 at %3 (%4)")
                  .arg(EntryName(FLineCheckPortA), EntryName(FLineCheckPortB),
                       QString::number(settings.value), framing);
    const double expected = linecheck::ExpectedRate(settings.value);
    const double seconds = *settings.seconds;
    const double tolerance = linecheck::DefaultRateTolerancePpm(settings.framing);
    if (FLineCheck->Start(std::move(request))) {
        MakeLineCheckPlot().Begin(plotTitle, expected, seconds, tolerance);
    }
}

void TMainForm::LineCheckFinished(const linecheck::LineCheckResult& result) {
    // The same lines as a row test's when a port does not open, for the
    // port texts the check started with.
    if (result.openFailureA) LogOpenFailure(ui->COMEditA, FLineCheckPortA, *result.openFailureA);
    if (result.openFailureB) LogOpenFailure(ui->COMEditB, FLineCheckPortB, *result.openFailureB);
    Log(QString::fromStdString(linecheck::SummaryLine(result, DecimalSeparator())));
    if (FPlot) FPlot->End(result, QString::fromStdString(linecheck::StatusLine(result)));
    // The last progress figure would otherwise stay, as if the line had
    // carried that much without error up to now.
    Guarded([this] { COMEditChange(); });
}

void TMainForm::ResetTestState() {
    FErrorCount = 0;
    FAborted = false;
    FLog->Clear();
}

void TMainForm::LogOpenFailure(QLineEdit* edit, const QString& portText,
                               const std::string& reason) {
    Log(QStringLiteral("Failed to open ") + EntryName(portText) + QStringLiteral("."));
    // Why, and how to fix it, on a line of its own: a first-time user reads
    // the log, not a tooltip. The tooltip keeps it beside the edit. It
    // quotes what was typed: plain text, never markup.
    const QString why = QString::fromStdString(reason);
    Log(why);
    edit->setToolTip(PlainToolTip(tr("Last open failed: %1").arg(why)));
}

void TMainForm::Log(const QString& line) { FLog->Append(line); }

void TMainForm::customEvent(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == WM_TEST_ERROR) {
        const auto* message = static_cast<TestErrorEvent*>(event);
        if (message->Tag() != kTestMessageTag) return;
        FLog->Queue(message->Text());
        ++FErrorCount;
        if (FErrorCount >= kErrorLimit && !FAborted) {
            FLog->Queue(QStringLiteral("Too many errors, aborting..."));
            QCoreApplication::postEvent(this, new TestAbortEvent);
            FAborted = true;
        }
        return;
    }
    if (type == WM_TEST_PROGRESS) {
        const auto* message = static_cast<TestProgressEvent*>(event);
        if (message->Tag() != kTestMessageTag) return;
        ui->COMLabel->setText(QString::number(message->Count()) +
                              QStringLiteral("MB without error..."));
        return;
    }
    if (type == WM_TEST_ABORT) {
        // The line check is what runs long enough to be stopped.
        FLineCheck->RequestStop();
        return;
    }
    QWidget::customEvent(event);
}

void TMainForm::TargetBaudEditChange() {
    FTargetStep = 0;
    ShowTargetAnswer();
}

bool TMainForm::TargetBaudEditKeyDown(int key) {
    switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (FTargetAnswer.valid) {
                FTargetStep += key == Qt::Key_Up ? 1 : -1;
                ShowTargetAnswer();
            }
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            TargetBaudButtonClick();
            return true;
        default:
            return false;
    }
}

// Selects the rate the answer shows and narrows the settings list to it,
// through the same handler as a click on that rate.
void TMainForm::TargetBaudButtonClick() {
    if (!FTargetAnswer.valid) return;
    const std::string rateText = FTargetAnswer.rateText.toStdString();
    const TextList& rates = FRates->Items();
    const auto found = std::find(rates.begin(), rates.end(), rateText);
    if (found == rates.end()) return;
    const QModelIndex index = FRates->index(static_cast<int>(found - rates.begin()));
    ui->lbPossibleBauds->setCurrentIndex(index);
    ui->lbPossibleBauds->scrollTo(index, QAbstractItemView::PositionAtCenter);
    lbPossibleBaudsClick();
}

void TMainForm::ShowTargetAnswer() {
    FTargetAnswer = AnswerTarget(ui->TargetBaudEdit->text(), FTargetStep, DecimalSeparator());
    FTargetStep = FTargetAnswer.step;
    ui->TargetBaudLabel->setText(FTargetAnswer.text);
    if (FWaveform) {
        FWaveform->SetTarget(FTargetAnswer.valid ? std::optional(FTargetAnswer.target)
                                                 : std::nullopt);
    }
}

// The height of the longest answers: the largest numbers, the longest
// target and the widest step, wrapped at the rate list's width. Measured
// with the label's font metrics, which break lines as the label does: the
// label's own heightForWidth lays out a text document each time, and six of
// those were the largest single cost on the way to the first paint. The
// document gives its last line the font's leading too, which the metrics
// leave out.
int TMainForm::TargetAnswerHeight() const {
    const QLabel* const label = ui->TargetBaudLabel;
    const QMargins margins = label->contentsMargins();
    const int frame = 2 * label->margin();
    const QRect room(0, 0,
                     ui->lbPossibleBauds->maximumWidth() - margins.left() - margins.right() - frame,
                     QWIDGETSIZE_MAX);
    const QFontMetrics metrics(label->font());
    int height = 0;
    // 999999999.999 is the longest target as the answer quotes it (to three
    // decimals); 999999999.999999 rounds to a shorter 1000000000.
    for (const QString& target :
         {QStringLiteral("1"), QStringLiteral("84210.5263157894"), QStringLiteral("999999999.999"),
          QStringLiteral("999999999.999999")}) {
        for (const int step : {-1000, 1000}) {
            const QString answer = AnswerTarget(target, step, DecimalSeparator()).text;
            height = std::max(
                height,
                metrics.boundingRect(room, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, answer)
                    .height());
        }
    }
    return height + std::max(0, metrics.leading()) + margins.top() + margins.bottom() + frame;
}

void TMainForm::lbWaysToGetBaudContextPopup(const QPoint& pos) {
    QListView* const view = ui->lbWaysToGetBaud;
    QModelIndex index = view->indexAt(pos);
    if (!index.isValid()) index = view->currentIndex();
    FMenuRow = index.isValid() ? FSettings->Text(index.row()) : QString();
    const bool isSetting = RowCode(FMenuRow.toStdString()).has_value();
    miCopyRow->setEnabled(!FMenuRow.isEmpty());
    miCopyCode->setEnabled(isSetting);
    miCopySendTest->setEnabled(isSetting);
    miShowWaveform->setEnabled(isSetting);
    pmWaysToGetBaud->popup(view->viewport()->mapToGlobal(pos));
}

void TMainForm::miCopyRowClick() {
    if (!FMenuRow.isEmpty()) QGuiApplication::clipboard()->setText(FMenuRow);
}

void TMainForm::miCopyCodeClick() {
    if (const auto code = RowCode(FMenuRow.toStdString())) {
        QGuiApplication::clipboard()->setText(CodeWordText(*code));
    }
}

// The row test configures port A with the truncated rate and then with the
// code word, and sends the pattern at the second. send-test sends one value:
// the code word, with which the pattern goes out. The port is given by the
// port A edit's own text, as the row test opens it; port B, which the row
// test only opens and closes, plays no part.
void TMainForm::miCopySendTestClick() {
    if (const auto code = RowCode(FMenuRow.toStdString())) {
        QGuiApplication::clipboard()->setText(SendTestCommand(ui->COMEditA->text(), *code));
    }
}

// The edit's drop-down: every port found, with its stable links, listed
// when it opens, so that an adapter plugged in since start-up is there.
void TMainForm::PortEditDropDown(QLineEdit* edit) {
    FDiscovery.ports = port::DiscoverPorts(FEnvironment).ports;
    QMenu menu(this);
    menu.setObjectName(edit->objectName() + QStringLiteral("Ports"));
    const std::vector<PortChoice> choices = PortChoices(FDiscovery, FEnvironment);
    if (choices.empty()) menu.addAction(tr("No ports found"))->setEnabled(false);
    for (const PortChoice& choice : choices) {
        const QString entry = choice.entry;
        connect(menu.addAction(choice.label), &QAction::triggered, edit,
                [edit, entry] { edit->setText(entry); });
    }
    menu.exec(edit->mapToGlobal(QPoint(0, edit->height())));
}

// A number keeps the edit at its designed width; a path widens it, up to
// a limit past which the edit scrolls, so that the rest of the row stays.
void TMainForm::FitPortEdit(QLineEdit* edit) {
    constexpr int kDesigned = 65;
    constexpr int kWidest = 200;
    int width = kDesigned;
    if (IsDevicePath(edit->text()) || IsRemotePort(edit->text())) {
        // The text, the frame and the drop-down's icon beside it.
        const int text = edit->fontMetrics().horizontalAdvance(edit->text());
        width = std::clamp(text + edit->height() + 16, kDesigned, kWidest);
    }
    if (edit->maximumWidth() == width) return;
    edit->setMinimumWidth(width);
    edit->setMaximumWidth(width);
    edit->parentWidget()->setMinimumWidth(width + 16);
}

void TMainForm::ResultMemoContextPopup(const QPoint& pos) {
    QMenu* menu = ui->ResultMemo->createStandardContextMenu(pos);
    menu->setObjectName(QStringLiteral("pmResultMemo"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    QAction* save = menu->addAction(tr("Save Log..."));
    save->setObjectName(QStringLiteral("miSaveLog"));
    connect(save, &QAction::triggered, this, [this] { Guarded([this] { miSaveLogClick(); }); });
    QAction* copyAll = menu->addAction(tr("Copy All"));
    copyAll->setObjectName(QStringLiteral("miCopyLog"));
    connect(copyAll, &QAction::triggered, this, [this] { Guarded([this] { miCopyLogClick(); }); });
    menu->popup(ui->ResultMemo->viewport()->mapToGlobal(pos));
}

void TMainForm::miSaveLogClick() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Save Log"), DefaultLogPath(),
                                                      tr("Text files (*.txt);;All files (*)"));
    if (!path.isEmpty()) SaveLogTo(path);
}

// The log as the window shows it, without the times.
void TMainForm::miCopyLogClick() {
    QGuiApplication::clipboard()->setText(ui->ResultMemo->toPlainText());
}

// Written to a new file that replaces the old one only when complete: a
// full disk or a vanished directory leaves an earlier log as it was.
bool TMainForm::SaveLogTo(const QString& path) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        const QByteArray text = FLog->TimedText().toUtf8();
        if (file.write(text) == text.size() && file.commit()) {
            // The check's plot belongs with its log: kept beside it.
            if (FPlot && !FPlot->Series().Empty()) {
                FPlot->SavePng(LineCheckPlotWindow::PathBesideLog(path));
            }
            return true;
        }
    }
    FPresenter->ShowMessage(tr("error saving the log to %1: %2").arg(path, file.errorString()));
    return false;
}

// Shows the row the menu was opened on; the window then follows the rows
// picked in the list.
void TMainForm::miShowWaveformClick() {
    const std::optional<ParsedRow> parsed = ParseRateRow(FMenuRow.toStdString());
    if (!parsed || ComputeDivider(parsed->setting) == 0) return;
    if (!FWaveform) FWaveform = new WaveformWindow(this, DecimalSeparator());
    FWaveform->SetTarget(FTargetAnswer.valid ? std::optional(FTargetAnswer.target) : std::nullopt);
    FWaveform->SetSetting(parsed->setting);
    FWaveform->show();
    FWaveform->raise();
    FWaveform->activateWindow();
}

void TMainForm::miShowLineCheckPlotClick() {
    LineCheckPlotWindow& plot = MakeLineCheckPlot();
    plot.show();
    plot.raise();
    plot.activateWindow();
}

LineCheckPlotWindow& TMainForm::MakeLineCheckPlot() {
    if (!FPlot) FPlot = new LineCheckPlotWindow(this, DecimalSeparator());
    return *FPlot;
}
