#include "MainUnit.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>

#include "ControlDescriptions.h"
#include "CopyTexts.h"
#include "FixedPitchFont.h"
#include "LineCheckPanel.h"
#include "LineCheckPlot.h"
#include "LogFile.h"
#include "MessagePresenter.h"
#include "OutputTestLog.h"
#include "PortEditLists.h"
#include "PortEntry.h"
#include "ResultLog.h"
#include "TestMessages.h"
#include "TextListModel.h"
#include "Waveform.h"
#include "WidgetFilters.h"
#include "WindowSettings.h"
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

// The longest line of the code panel: the code word's fields, one by one.
constexpr int kCodePanelColumns = 58;
constexpr int kCodePanelLines = 4;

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
    SetUpFonts();
    SetUpLists();
    SetUpLog();
    SetUpPortEdits();
    for (QPushButton* button : {ui->Button1, ui->Button2, ui->Button3, ui->Button5, ui->Button6,
                                ui->Button7, ui->Button8}) {
        connect(button, &QPushButton::clicked, this,
                [this, button] { Guarded([this, button] { Button1Click(button); }); });
    }
    // Button4 carries a value but has no action.
    SetUpTargetFinder();
    SetUpCodeMenu();
    SetUpLineCheck();
    SetUpKeyboard();
    DescribeControls(this);
    // SIGINT and SIGTERM (a session logging out) quit without closing the
    // window first: the settings are kept then too.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { SaveSettings(); });
    Guarded([this] { FormCreate(); });
    SetUpRoom();
}

// The check's worker posts to this window until it ends.
TMainForm::~TMainForm() { FLineCheck->StopAndWait(-1); }

// The lists, the code panel and the field edits line their columns up in a
// font whose characters share one width.
void TMainForm::SetUpFonts() {
    const QFont fixed = FixedPitchFont();
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->lbPossibleBauds, ui->lbWaysToGetBaud, ui->baudCodeUSR, ui->baudCodeSCR,
             ui->baudCodeDLH, ui->baudCodeDLL, ui->baudCodeM, ui->baudCodeN}) {
        w->setFont(fixed);
    }
    // The field edits as wide as the digits they show ('0111', '00000011',
    // ...), and no wider: the room beside them goes to the lists.
    const QFontMetrics digits(fixed);
    const std::pair<QLineEdit*, int> fields[] = {{ui->baudCodeUSR, 4}, {ui->baudCodeSCR, 4},
                                                 {ui->baudCodeDLH, 8}, {ui->baudCodeDLL, 8},
                                                 {ui->baudCodeM, 5},   {ui->baudCodeN, 3}};
    for (const auto& [edit, bits] : fields) {
        edit->setFixedWidth(
            std::max(edit->minimumWidth(), (bits + 2) * digits.horizontalAdvance(u'0') + 8));
    }
    QFont fixedBold = fixed;
    fixedBold.setBold(true);
    QPlainTextEdit* const panel = ui->lbBaudCodeBinary;
    panel->setFont(fixedBold);
    // The code panel's four lines, whole, and no more: the height beyond
    // it goes to the lists. Measured in the regular weight, whose widths
    // and lines the bold one shares (the font was chosen so): the bold
    // font is loaded only when the panel first shows a code word.
    const QFontMetrics& metrics = digits;
    const int frame = 2 * panel->frameWidth() +
                      2 * static_cast<int>(std::ceil(panel->document()->documentMargin()));
    panel->setFixedHeight(kCodePanelLines * metrics.lineSpacing() + frame);
    panel->setMinimumWidth(kCodePanelColumns * metrics.horizontalAdvance(u'0') + frame +
                           metrics.averageCharWidth());
    // The rate caption's three lines; Panel1 is as high as they and the
    // group boxes need.
    ui->BaudLabel->setMinimumHeight(3 * ui->BaudLabel->fontMetrics().lineSpacing() + 4);
}

void TMainForm::SetUpLists() {
    FRates = new RateListModel(this);
    FSettings = new SettingsListModel(this);
    ui->lbPossibleBauds->setModel(FRates);
    ui->lbWaysToGetBaud->setModel(FSettings);
    for (QListView* view : {ui->lbPossibleBauds, ui->lbWaysToGetBaud}) {
        view->setItemDelegate(new TabStopDelegate(view));
        view->setUniformItemSizes(true);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
    }
    connect(ui->lbPossibleBauds, &QListView::clicked, this,
            [this] { Guarded([this] { lbPossibleBaudsClick(); }); });
    connect(ui->lbWaysToGetBaud, &QListView::clicked, this,
            [this] { Guarded([this] { lbWaysToGetBaudClick(); }); });
    ui->lbPossibleBauds->installEventFilter(
        new PickFilter(this, [this] { Guarded([this] { lbPossibleBaudsClick(); }); }));
    ui->lbWaysToGetBaud->installEventFilter(
        new PickFilter(this, [this] { Guarded([this] { lbWaysToGetBaudClick(); }); }));
    // The four register boxes only show their names; an editable box would
    // invite typing into a control that does nothing.
    for (QComboBox* combo : {ui->cbN, ui->cbM, ui->cbSCR, ui->cbDLL}) {
        combo->setPlaceholderText(combo->objectName());
    }
}

void TMainForm::SetUpLog() {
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
}

void TMainForm::SetUpPortEdits() {
    FPortLists = new PortEditLists(ui->COMEditA, ui->COMEditB, FEnvironment, this);
    for (QLineEdit* edit : {ui->COMEditA, ui->COMEditB}) {
        edit->setValidator(new OneLineValidator(edit));
        connect(FPortLists->DropDownAction(edit), &QAction::triggered, this,
                [this, edit] { Guarded([this, edit] { FPortLists->DropDown(edit); }); });
        connect(edit, &QLineEdit::textChanged, this, [this, edit] {
            FPortLists->TextChanged(edit);
            Guarded([this] { COMEditChange(); });
        });
    }
    // The group boxes take the room before the rate caption and no more: a
    // path widens its edit into the gap between them and the caption, and
    // never moves the caption or Button4.
    ui->portsBox->setFixedWidth(2 * (PortEditLists::kWidestWidth + 16) +
                                ui->portsBoxLayout->spacing());
}

void TMainForm::SetUpTargetFinder() {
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
    QLabel* const answer = ui->TargetBaudLabel;
    const int width = ui->lbPossibleBauds->maximumWidth();
    answer->setFixedSize(width, AnswerHeight(*answer, width, DecimalSeparator()));
}

void TMainForm::SetUpCodeMenu() {
    pmWaysToGetBaud = new QMenu(this);
    pmWaysToGetBaud->setObjectName(QStringLiteral("pmWaysToGetBaud"));
    const auto item = [this](const QString& text, const char* name, void (TMainForm::*click)()) {
        QAction* action = pmWaysToGetBaud->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this,
                [this, click] { Guarded([this, click] { (this->*click)(); }); });
        return action;
    };
    miCopyRow = item(tr("Copy Row"), "miCopyRow", &TMainForm::miCopyRowClick);
    // Shown in the menu; on the list itself Ctrl+C is the view's own key,
    // which copies the current row.
    miCopyRow->setShortcut(QKeySequence::Copy);
    miCopyRow->setShortcutContext(Qt::WidgetShortcut);
    miCopyCode = item(tr("Copy Code Word"), "miCopyCode", &TMainForm::miCopyCodeClick);
    miCopySendTest = item(tr("Copy ravok-cli send-test Command"), "miCopySendTest",
                          &TMainForm::miCopySendTestClick);
    pmWaysToGetBaud->addSeparator();
    miShowWaveform = item(tr("Show Test Character on the Line..."), "miShowWaveform",
                          &TMainForm::miShowWaveformClick);
    miShowLineCheckPlot = item(tr("Show Line Check over Time..."), "miShowLineCheckPlot",
                               &TMainForm::miShowLineCheckPlotClick);
    ui->lbWaysToGetBaud->setContextMenuPolicy(Qt::CustomContextMenu);
    ui->lbWaysToGetBaud->viewport()->installEventFilter(new RightPressFilter(this));
    connect(
        ui->lbWaysToGetBaud, &QWidget::customContextMenuRequested, this,
        [this](const QPoint& pos) { Guarded([this, pos] { lbWaysToGetBaudContextPopup(pos); }); });
}

void TMainForm::SetUpLineCheck() {
    // The line check's group sits below the register boxes, where the
    // column has room to spare; as wide as its captions need.
    FLineCheck = new LineCheckPanel(this, this);
    ui->combosColumn->insertWidget(ui->combosColumn->indexOf(ui->cbDLL) + 1, FLineCheck);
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
}

// Tab goes from control to control that does something: the field edits,
// the code panel and the log are read-only (a click still selects their
// text), and the register boxes and Button4 do nothing.
void TMainForm::SetUpKeyboard() {
    for (QWidget* readOnly : std::initializer_list<QWidget*>{
             ui->baudCodeUSR, ui->baudCodeSCR, ui->baudCodeDLH, ui->baudCodeDLL, ui->baudCodeM,
             ui->baudCodeN, ui->lbBaudCodeBinary, ui->ResultMemo}) {
        readOnly->setFocusPolicy(Qt::ClickFocus);
    }
    for (QWidget* inert :
         std::initializer_list<QWidget*>{ui->cbN, ui->cbM, ui->cbSCR, ui->cbDLL, ui->Button4}) {
        inert->setFocusPolicy(Qt::NoFocus);
    }
}

// Every caption whole in any font: a button is never narrower than its
// caption, however narrow the window. The lists take the height left over,
// the log keeps its designed height until the user drags the splitter.
// The window opens at its designed size where the screen has room for it,
// wider where the lists need it, never smaller than its controls.
void TMainForm::SetUpRoom() {
    for (QPushButton* button : findChildren<QPushButton*>()) {
        const int width = std::max(button->minimumWidth(), button->sizeHint().width());
        button->setMinimumWidth(width);
        button->setMaximumWidth(std::max(button->maximumWidth(), width));
    }
    // The target edit and its button share the rate list's width: the edit
    // gives what a larger caption of the button takes.
    ui->TargetBaudEdit->setMaximumWidth(std::max(ui->TargetBaudEdit->minimumSizeHint().width(),
                                                 ui->lbPossibleBauds->maximumWidth() -
                                                     ui->targetRow->spacing() -
                                                     ui->TargetBaudButton->minimumWidth()));
    QSplitter* const splitter = ui->middleSplitter;
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    if (!splitter->restoreState(FSplitterState)) splitter->setSizes({1120, 80});
    if (!FGeometry.isEmpty() && restoreGeometry(FGeometry)) return;

    // The settings list's widest row, beside its scroll bar.
    QListView* const rows = ui->lbWaysToGetBaud;
    const int rowsWidth = SettingsRowWidth(rows->font()) +
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * rows->frameWidth();
    const QSize least = minimumSizeHint();
    const int listHint = std::max(rows->sizeHint().width(), rows->minimumWidth());
    QSize size(std::max(946, sizeHint().width() + std::max(0, rowsWidth - listHint)), 1120);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        size = size.boundedTo(available.size() - QSize(8, 40)).expandedTo(least);
        resize(size);
        // Centred; a window larger than the screen keeps its top left corner
        // (its captions and port edits) on it.
        QRect frame(QPoint(), size);
        frame.moveCenter(available.center());
        move(std::max(frame.left(), available.left()), std::max(frame.top(), available.top()));
    } else {
        resize(size.expandedTo(least));
    }
}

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

// What the last run kept comes first, so that what start-up finds is what
// the window shows: the ports found in the edits, the status line for their
// count, the check box ticked (as the designer left it).
void TMainForm::FormCreate() {
    RestoreSettings();
    port::Discovery discovery = port::DiscoverPorts(FEnvironment);
    const int count = discovery.count;
    const auto numbers = discovery.numbers;
    FPortLists->SetDiscovery(std::move(discovery));
    if (count >= 1) ui->COMEditA->setText(QString::number(numbers[0]));
    if (count >= 2) ui->COMEditB->setText(QString::number(numbers[1]));
    static const char* const kDetected[] = {"No ports detected; please enter two.",
                                            "One port detected; please enter another.",
                                            "Click Start to start test."};
    ui->COMLabel->setText(QString::fromLatin1(kDetected[count]));
    FPortLists->TextChanged(ui->COMEditA);
    FPortLists->TextChanged(ui->COMEditB);

    ModelBaudLists lists(*FRates, *FSettings);
    FillBaudLists("", lists, DecimalSeparator());
}

// A value that does not fit its control (an edited file, another
// version's) is passed over, and the control keeps what it had.
void TMainForm::RestoreSettings() {
    const LoadedSettings loaded = LoadWindowSettings();
    FSettingsWritable = loaded.writable;
    if (!loaded.logLine.isEmpty()) Log(loaded.logLine);
    const WindowSettings& saved = loaded.values;
    FPortLists->SetRecent(ui->COMEditA, saved.recentA);
    FPortLists->SetRecent(ui->COMEditB, saved.recentB);
    if (saved.target) ui->TargetBaudEdit->setText(*saved.target);
    QSpinBox* const secondsBox = FLineCheck->SecondsBox();
    if (saved.seconds && *saved.seconds >= secondsBox->minimum() &&
        *saved.seconds <= secondsBox->maximum()) {
        secondsBox->setValue(*saved.seconds);
    }
    for (const port::Framing& offered : LineCheckPanel::Framings()) {
        if (saved.framing == QString::fromStdString(port::FramingName(offered))) {
            FLineCheck->SetFraming(offered);
        }
    }
    for (const port::FlowControl offered :
         {port::FlowControl::None, port::FlowControl::RtsCts, port::FlowControl::XonXoff}) {
        if (saved.flow == QString::fromStdString(port::FlowControlName(offered))) {
            FLineCheck->SetFlow(offered);
        }
    }
    if (saved.loopback) FLineCheck->LoopbackBox()->setChecked(*saved.loopback);
    if (saved.codeWord) FLineCheck->CodeWordBox()->setChecked(*saved.codeWord);
    FGeometry = saved.geometry;
    FSplitterState = saved.splitter;
}

// A file that cannot be written was named in the log at start; one that
// fails now is named once on the standard error, the window being gone.
void TMainForm::SaveSettings() {
    if (!FSettingsWritable || FSettingsFailureSaid) return;
    WindowSettings values;
    values.recentA = FPortLists->RecentWithCurrent(ui->COMEditA);
    values.recentB = FPortLists->RecentWithCurrent(ui->COMEditB);
    values.target = ui->TargetBaudEdit->text();
    values.seconds = FLineCheck->SecondsBox()->value();
    values.framing = QString::fromStdString(port::FramingName(FLineCheck->Framing()));
    values.flow = QString::fromStdString(port::FlowControlName(FLineCheck->Flow()));
    values.loopback = FLineCheck->InternalLoopback();
    values.codeWord = FLineCheck->SendsCodeWord();
    values.geometry = saveGeometry();
    values.splitter = ui->middleSplitter->saveState();
    const QString failure = SaveWindowSettings(values);
    if (failure.isEmpty()) return;
    FSettingsFailureSaid = true;
    std::fprintf(stderr, "ravok: settings not kept: %s\n", qPrintable(failure));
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
    OutputTestLog log(
        *FPresenter, DecimalSeparator(), [this](const QString& line) { Log(line); },
        [this](outputtest::PortRole role, const std::string& reason) {
            QLineEdit* const edit = role == outputtest::PortRole::A ? ui->COMEditA : ui->COMEditB;
            LogOpenFailure(edit, edit->text(), reason);
        });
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
    const LineCheckTexts texts =
        DescribeLineCheck(settings, EntryName(FLineCheckPortA),
                          settings.internalLoopback ? QString() : EntryName(FLineCheckPortB));
    Log(texts.logLine);
    const double expected = linecheck::ExpectedRate(settings.value);
    const double seconds = *settings.seconds;
    const double tolerance = linecheck::DefaultRateTolerancePpm(settings.framing);
    if (FLineCheck->Start(std::move(request))) {
        MakeLineCheckPlot().Begin(texts.plotTitle, expected, seconds, tolerance);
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

void TMainForm::ResultMemoContextPopup(const QPoint& pos) {
    QMenu* menu = ui->ResultMemo->createStandardContextMenu(pos);
    menu->setObjectName(QStringLiteral("pmResultMemo"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    QAction* save = menu->addAction(tr("Save Log..."));
    save->setObjectName(QStringLiteral("miSaveLog"));
    // The window's own Ctrl+S does the same; the menu only shows it.
    save->setShortcut(QKeySequence::Save);
    save->setShortcutContext(Qt::WidgetShortcut);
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

bool TMainForm::SaveLogTo(const QString& path) {
    const QString failure = WriteLogFile(path, FLog->TimedText().toUtf8());
    if (!failure.isEmpty()) {
        FPresenter->ShowMessage(tr("error saving the log to %1: %2").arg(path, failure));
        return false;
    }
    // The check's plot belongs with its log: kept beside it.
    if (FPlot && !FPlot->Series().Empty()) {
        FPlot->SavePng(LineCheckPlotWindow::PathBesideLog(path));
    }
    return true;
}

// The log as the window shows it, without the times.
void TMainForm::miCopyLogClick() {
    QGuiApplication::clipboard()->setText(ui->ResultMemo->toPlainText());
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
