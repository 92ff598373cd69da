#include "MainUnit.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QScreen>
#include <QTextDocument>
#include <QValidator>
#include <algorithm>

#include "CopyTexts.h"
#include "LineCheckPanel.h"
#include "MessagePresenter.h"
#include "TestMessages.h"
#include "TextListModel.h"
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

// Posted to the window at low priority when a test message leaves a line
// pending: it arrives after the messages already queued, so one burst
// becomes one append.
const QEvent::Type kFlushLogEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Qt shows a tooltip as rich text when its text looks like markup: a USB
// device chooses its own manufacturer and product strings, and "<img ...>"
// there would become an image. Such a text is escaped into rich text that
// shows it as it stands.
QString PlainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

// The characters the result log would start a new line at.
bool IsLineBreak(QChar c) {
    switch (c.unicode()) {
        case u'\n':
        case u'\r':
        case 0x2028:  // line separator
        case 0x2029:  // paragraph separator
        case 0xFDD0:  // the text document's frame marks
        case 0xFDD1:
            return true;
        default:
            return false;
    }
}

// Keeps a port edit's text on one line. Qt's line edit keeps the line
// breaks of a pasted text, and one in a port number would split its
// "Failed to open COM" line in the result log. Breaks at the end (a line
// copied with its end) are dropped; any other becomes a space, so that
// "1\n2" never turns into port 12. Any other text is accepted: the status
// line tells whether it counts as a number.
class OneLineValidator : public QValidator {
  public:
    using QValidator::QValidator;

    State validate(QString& input, int& pos) const override {
        qsizetype end = input.size();
        while (end > 0 && IsLineBreak(input.at(end - 1))) --end;
        if (end < input.size()) {
            input.truncate(end);
            pos = std::min(pos, static_cast<int>(end));
        }
        for (qsizetype i = 0; i < input.size(); ++i) {
            if (IsLineBreak(input.at(i))) input[i] = u' ';
        }
        return Acceptable;
    }
};

// Calls `handler` when the view is clicked or when Return, Enter or Space is
// pressed on it. Moving with the arrow keys only moves: with the test box
// ticked a pick runs a port test, which should not happen on every row passed.
class PickFilter : public QObject {
  public:
    PickFilter(QObject* parent, std::function<void()> handler)
        : QObject(parent), handler_(std::move(handler)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
                handler_();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> handler_;
};

// Whether a narrow letter, a wide one and a space take a digit's width in
// `font`, as the user sees it: then the columns of the fixed-pitch controls
// line up. Fontconfig's fixed-pitch flag cannot tell: it is missing on some
// monospaced fonts (Noto Sans Mono), and the generic "monospace" may name
// whatever font a desktop's configuration likes. Each character measured
// loads a glyph, so the sample stays small.
bool LinesUp(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(u'0');
    for (const QChar c : QStringView(u"iW ")) {
        if (metrics.horizontalAdvance(c) != width) return false;
    }
    return width > 0;
}

// The same, and for the code panel's bold weight too. Its glyphs are
// measured only when a desktop's configuration gives bold another family:
// within a monospaced family every weight has the same width.
bool LinesUpInBoth(const QFont& font) {
    if (!LinesUp(font)) return false;
    QFont bold = font;
    bold.setBold(true);
    return QFontInfo(bold).family() == QFontInfo(font).family() || LinesUp(bold);
}

// The font of the lists, the code panel and the field edits, whose columns
// must line up: the desktop's fixed-pitch font when it does, else the first
// font that does among common monospaced families and then every family the
// font database calls fixed pitch. Tried in that order only as far as needed:
// each try loads a font, and on most machines the first one fits.
QFont FixedPitchFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    if (LinesUpInBoth(font)) return font;

    QStringList families = {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono"),
                            QStringLiteral("Noto Mono"),        QStringLiteral("Liberation Mono"),
                            QStringLiteral("Ubuntu Mono"),      QStringLiteral("Nimbus Mono PS"),
                            QStringLiteral("FreeMono"),         QStringLiteral("Courier New")};
    for (const QString& family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family) && !families.contains(family)) families << family;
    }
    for (const QString& family : families) {
        if (!QFontDatabase::hasFamily(family)) continue;
        QFont candidate = font;
        candidate.setFamily(family);
        if (LinesUpInBoth(candidate)) return candidate;
    }
    return font;  // nothing installed lines up: the closest the desktop has
}

// Hands every key pressed on a widget to `handler`, which says whether it
// took the key.
class KeyDownFilter : public QObject {
  public:
    KeyDownFilter(QObject* parent, std::function<bool(int)> handler)
        : QObject(parent), handler_(std::move(handler)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && handler_(static_cast<QKeyEvent*>(event)->key())) {
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<bool(int)> handler_;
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

    // Breaking a line anywhere costs time in proportion to its length; the
    // default, at word boundaries if it can, searches a long unbroken run
    // again for every screen line and took most of a minute to lay out a
    // 1,000,000-character log line. The log's own lines fit its width, so
    // they look the same either way.
    ui->ResultMemo->setWordWrapMode(QTextOption::WrapAnywhere);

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
    ui->ResultMemo->clear();
    ResetTestState();
    RunOutputTest({plainRate, code}, true);
}

void TMainForm::Button1Click(QPushButton* sender) {
    const std::uint32_t value = sender->property("tag").toUInt();
    if (PortsBusy()) return;
    ui->ResultMemo->clear();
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
    ui->ResultMemo->clear();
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
    FLineCheck->Start(std::move(request));
}

void TMainForm::LineCheckFinished(const linecheck::LineCheckResult& result) {
    // The same lines as a row test's when a port does not open, for the
    // port texts the check started with.
    if (result.openFailureA) LogOpenFailure(ui->COMEditA, FLineCheckPortA, *result.openFailureA);
    if (result.openFailureB) LogOpenFailure(ui->COMEditB, FLineCheckPortB, *result.openFailureB);
    Log(QString::fromStdString(linecheck::SummaryLine(result, DecimalSeparator())));
}

void TMainForm::ResetTestState() {
    FErrorCount = 0;
    FAborted = false;
    // The log has just been emptied: lines still pending belong to it.
    FPendingLog.clear();
    FPendingLines = 0;
    FLogHoldsOneEmptyLine = false;
}

void TMainForm::LogOpenFailure(QLineEdit* edit, const QString& portText,
                               const std::string& reason) {
    Log(QStringLiteral("Failed to open COM") + portText + QStringLiteral("."));
    // The log line stays short; the reason, and how to fix it, go where the
    // user looks next. It quotes what was typed: plain text, never markup.
    edit->setToolTip(PlainToolTip(tr("Last open failed: %1").arg(QString::fromStdString(reason))));
}

void TMainForm::Log(const QString& line) {
    QueueLogLine(line);
    FlushLog();
}

void TMainForm::QueueLogLine(const QString& line) {
    if (FPendingLines > 0) FPendingLog += u'\n';
    FPendingLog += line;
    ++FPendingLines;
}

void TMainForm::FlushLog() {
    if (FPendingLines == 0) return;
    QPlainTextEdit* const memo = ui->ResultMemo;
    // The editor starts an appended text on a new line unless the document
    // is empty, and a document of one empty line counts as empty: without
    // the extra break that empty line would be taken over by the next one.
    if (FLogHoldsOneEmptyLine && memo->document()->isEmpty()) FPendingLog.prepend(u'\n');
    memo->appendPlainText(FPendingLog);
    FLogHoldsOneEmptyLine = memo->document()->isEmpty();
    FPendingLog.clear();
    FPendingLines = 0;
}

void TMainForm::customEvent(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == WM_TEST_ERROR) {
        const auto* message = static_cast<TestErrorEvent*>(event);
        if (message->Tag() != kTestMessageTag) return;
        QueueLogLine(message->Text());
        ++FErrorCount;
        if (FErrorCount >= kErrorLimit && !FAborted) {
            QueueLogLine(QStringLiteral("Too many errors, aborting..."));
            QCoreApplication::postEvent(this, new TestAbortEvent);
            FAborted = true;
        }
        if (!FFlushPosted) {
            FFlushPosted = true;
            QCoreApplication::postEvent(this, new QEvent(kFlushLogEvent), Qt::LowEventPriority);
        }
        return;
    }
    if (type == kFlushLogEvent) {
        FFlushPosted = false;
        FlushLog();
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
