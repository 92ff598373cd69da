#include "MainUnit.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLocale>
#include <QMenu>
#include <QScreen>
#include <algorithm>

#include "CopyTexts.h"
#include "FixedPitchFont.h"
#include "LineCheckPanel.h"
#include "LineCheckPlot.h"
#include "MessagePresenter.h"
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

    // Breaking a line anywhere costs time in proportion to its length; the
    // default, at word boundaries if it can, searches a long unbroken run
    // again for every screen line and took most of a minute to lay out a
    // 1,000,000-character log line. The log's own lines fit its width, so
    // they look the same either way.
    ui->ResultMemo->setWordWrapMode(QTextOption::WrapAnywhere);
    FLog = new ResultLog(ui->ResultMemo, this);

    for (QLineEdit* edit : {ui->COMEditA, ui->COMEditB}) {
        edit->setValidator(new OneLineValidator(edit));
    }
    connect(ui->COMEditA, &QLineEdit::textChanged, this, [this] {
        UpdatePortToolTip(ui->COMEditA);
        Guarded([this] { COMEditChange(); });
    });
    connect(ui->COMEditB, &QLineEdit::textChanged, this, [this] {
        UpdatePortToolTip(ui->COMEditB);
        Guarded([this] { COMEditChange(); });
    });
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
}

void TMainForm::COMEditChange() {
    int selected = 0;
    for (const QLineEdit* edit : {ui->COMEditA, ui->COMEditB}) {
        if (CountsAsPortNumber(edit->text().toStdString())) ++selected;
    }
    static const char* const kSelected[] = {"No ports selected; please enter two.",
                                            "One port selected; please enter another.",
                                            "Click Start to start test."};
    ui->COMLabel->setText(QString::fromLatin1(kSelected[selected]));
}

void TMainForm::UpdatePortToolTip(QLineEdit* edit) {
    const auto number = port::ParsePortNumber(edit->text().toStdString());
    const auto device = number ? port::DeviceForNumber(*number, FEnvironment) : std::nullopt;
    if (!device) {
        edit->setToolTip(tr("Port number, 1 to 255"));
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
    ResetTestState();
    RunOutputTest({plainRate, code}, true);
}

void TMainForm::Button1Click(QPushButton* sender) {
    const std::uint32_t value = sender->property("tag").toUInt();
    if (PortsBusy()) return;
    ResetTestState();
    // The buttons use port A alone.
    RunOutputTest({value}, false);
}

void TMainForm::RunOutputTest(const std::vector<std::uint32_t>& values, bool withPortB) {
    outputtest::OutputTestPlan plan;
    plan.portA = portuse::Target::Port(ui->COMEditA->text().toStdString(), FEnvironment);
    if (withPortB)
        plan.portB = portuse::Target::Port(ui->COMEditB->text().toStdString(), FEnvironment);
    plan.values = values;
    TestLog log(*this);
    outputtest::RunOutputTest(plan, FPortA, FPortB, FEnvironment, log);
}

void TMainForm::LineCheckClick() {
    if (FLineCheck->Running()) return;
    if (!FPicked) {
        Log(QStringLiteral("Pick a setting in the list first: the line check uses its rate."));
        return;
    }
    ResetTestState();
    FLineCheckPortA = ui->COMEditA->text();
    FLineCheckPortB = ui->COMEditB->text();
    LineCheckRequest request;
    request.ports.portA = portuse::Target::Port(FLineCheckPortA.toStdString(), FEnvironment);
    request.ports.portB = portuse::Target::Port(FLineCheckPortB.toStdString(), FEnvironment);
    request.environment = FEnvironment;
    request.decimalSeparator = DecimalSeparator();
    linecheck::LineCheckSettings& settings = request.settings;
    settings.value = FLineCheck->SendsCodeWord() ? FPicked->code : FPicked->truncatedRate;
    settings.framing = FLineCheck->Framing();
    settings.seconds = FLineCheck->Seconds();
    // One arg() call: the port texts are typed, and a "%1" in them must stay
    // as typed rather than be filled in by a later arg().
    Log(QStringLiteral("Checking the line from COM%1 to COM%2 at %3 (%4) for %5 s...")
            .arg(FLineCheckPortA, FLineCheckPortB, QString::number(settings.value),
                 QString::fromStdString(port::FramingName(settings.framing)),
                 QString::number(*settings.seconds)));
    const QString plotTitle =
        QStringLiteral("Line check COM%1 \u2192 COM%2 at %3 (%4)")
            .arg(FLineCheckPortA, FLineCheckPortB, QString::number(settings.value),
                 QString::fromStdString(port::FramingName(settings.framing)));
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
}

void TMainForm::ResetTestState() {
    FErrorCount = 0;
    FAborted = false;
    FLog->Clear();
}

void TMainForm::LogOpenFailure(QLineEdit* edit, const QString& portText,
                               const std::string& reason) {
    Log(QStringLiteral("Failed to open COM") + portText + QStringLiteral("."));
    // The log line stays short; the reason, and how to fix it, go where the
    // user looks next. It quotes what was typed: plain text, never markup.
    edit->setToolTip(PlainToolTip(tr("Last open failed: %1").arg(QString::fromStdString(reason))));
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
