/*
 * Builds the line check's controls and runs one check at a time on a worker thread. Start hands
 * the worker the request and shared pointers to a stop flag and a result; the worker reports
 * through events posted by PostingObserver, errors and megabytes to the window, progress lines to
 * the panel. Stopping only raises the flag. Ended joins the thread, restores the buttons and emits
 * the result, whether the worker finished by itself or StopAndWait waited for it. A non-null
 * thread_ means that a check is running or not yet cleaned up.
 */
#include "LineCheckPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>
#include <iterator>

#include "TestMessages.h"
#include "linecheck/LineCheckTexts.h"

namespace ravok::ui {

namespace {

// In the order of the flow box's entries: Flow() and SetFlow() use the box's index as the index
// here.
constexpr port::FlowControl kFlows[] = {port::FlowControl::None, port::FlowControl::RtsCts,
                                        port::FlowControl::XonXoff};

// The progress line's fields stand two spaces apart; a narrow status breaks
// lines only there, never between a number and its unit.
QString KeepFieldsWhole(const QString& line) {
    // A double space separates fields, a single one belongs to a field: "12 MB  3 s" gets no-break
    // spaces before both units and can wrap only between the two fields.
    QStringList fields = line.split(QStringLiteral("  "));
    for (QString& field : fields) field.replace(u' ', QChar::Nbsp);
    return fields.join(QStringLiteral("  "));
}

// The progress line, from the worker to the panel.
const QEvent::Type kProgressEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Carries copies of the text and the counts, so the worker can go on changing its own while the
// event waits in the queue.
class ProgressEvent : public QEvent {
  public:
    ProgressEvent(QString text, const linecheck::LineCheckProgress& progress)
        : QEvent(kProgressEvent), text_(std::move(text)), progress_(progress) {}
    const QString& Text() const { return text_; }
    const linecheck::LineCheckProgress& Progress() const { return progress_; }

  private:
    QString text_;
    linecheck::LineCheckProgress progress_;
};

// Turns what the check reports into posted events; runs on the worker.
class PostingObserver : public linecheck::LineCheckObserver {
  public:
    // Both receivers are borrowed and must outlive the run, as the worker posts to them.
    PostingObserver(QObject* window, QObject* panel, char decimalSeparator)
        : window_(window), panel_(panel), decimalSeparator_(decimalSeparator) {}

    // lastMegabytes_ starts at -1, so this 0 counts as a change and is posted.
    void Started(const linecheck::LineCheckResult&) override { PostMegabytes(0); }

    void Error(const linecheck::CharError& error) override {
        // Caps the error lines of one run, so that a bad line cannot flood the window's event
        // queue; further errors are dropped without a post.
        if (lines_ >= LineCheckPanel::kMaxErrorLines) return;
        ++lines_;
        QCoreApplication::postEvent(
            window_, new TestErrorEvent(QString::fromStdString(linecheck::ErrorLine(error)),
                                        kTestMessageTag));
    }

    void Progress(const linecheck::LineCheckProgress& progress) override {
        // Whole megabytes (of 2^20 bytes) since the last error, for the
        // status line's "NMB without error...".
        constexpr std::uint64_t kMegabyte = 1u << 20;
        // Rounds down: 2,621,440 bytes give 2. The cap comes before the cast, so a huge count
        // stays at INT32_MAX instead of turning negative.
        const std::uint64_t megabytes =
            std::min<std::uint64_t>(progress.counts.sinceLastError / kMegabyte, INT32_MAX);
        PostMegabytes(static_cast<qint32>(megabytes));
        QCoreApplication::postEvent(
            panel_, new ProgressEvent(QString::fromStdString(
                                          linecheck::ProgressLine(progress, decimalSeparator_)),
                                      progress));
    }

  private:
    void PostMegabytes(qint32 megabytes) {
        // Posts only on a change, which includes a fall: when the count since the last error drops
        // from 5 to 0, the 0 is sent.
        if (megabytes == lastMegabytes_) return;
        lastMegabytes_ = megabytes;
        QCoreApplication::postEvent(window_, new TestProgressEvent(megabytes, kTestMessageTag));
    }

    QObject* window_;
    QObject* panel_;
    char decimalSeparator_;
    int lines_ = 0;
    qint32 lastMegabytes_ = -1;
};

}  // namespace

// One arg() call for the port names: the port texts are typed, and a "%1"
// in them must stay as typed rather than be filled in by a later arg().
LineCheckTexts DescribeLineCheck(const linecheck::LineCheckSettings& settings, const QString& portA,
                                 const QString& portB) {
    QString framing = QString::fromStdString(port::FramingName(settings.framing));
    if (settings.flow != port::FlowControl::None) {
        framing += QStringLiteral(", %1 flow control").arg(LineCheckPanel::FlowText(settings.flow));
    }
    // No time set and a time of 0 both read "until stopped".
    const double seconds = settings.seconds.value_or(0);
    const QString howLong =
        seconds > 0 ? QStringLiteral("for %1 s").arg(seconds) : QStringLiteral("until stopped");
    const QString value = QString::number(settings.value);
    if (settings.internalLoopback) {
        return {QStringLiteral("Checking the line through %1's internal loopback at %2 (%3) %4...")
                    .arg(portA, value, framing, howLong),
                QStringLiteral("Line check %1 (internal loopback) at %2 (%3)")
                    .arg(portA, value, framing)};
    }
    return {QStringLiteral("Checking the line from %1 to %2 at %3 (%4) %5...")
                .arg(portA, portB, value, framing, howLong),
            QStringLiteral("Line check %1 \u2192 %2 at %3 (%4)").arg(portA, portB, value, framing)};
}

LineCheckPanel::LineCheckPanel(QObject* window, QWidget* parent)
    : QGroupBox(tr("Line check"), parent), window_(window) {
    // The object names set in this constructor are the keys DescribeControls looks up; a renamed
    // control silently loses its spoken name and description.
    setObjectName(QStringLiteral("GroupBoxLineCheck"));
    check_ = new QPushButton(tr("Check line A → B"), this);
    check_->setObjectName(QStringLiteral("btnLineCheck"));
    check_->setToolTip(
        tr("Sends a test pattern from port A and checks what arrives at port B, at the rate of "
           "the picked setting. The same port in both edits checks a loopback plug."));
    seconds_ = new QSpinBox(this);
    seconds_->setObjectName(QStringLiteral("seLineCheckSeconds"));
    // Zero, below the first second, runs the check until it is stopped; the
    // column is narrow, so the box says it in a word.
    seconds_->setRange(0, 24 * 3600);
    // Shown in place of "0 s", since Qt uses this text at the range's minimum.
    seconds_->setSpecialValueText(tr("endless"));
    seconds_->setValue(static_cast<int>(linecheck::kDefaultSeconds));
    seconds_->setSuffix(QStringLiteral(" s"));
    framing_ = new QComboBox(this);
    framing_->setObjectName(QStringLiteral("cbLineCheckFraming"));
    // Filled in the order of Framings(), which Framing() and SetFraming() rely on to turn an index
    // into a framing.
    for (const port::Framing& framing : Framings()) {
        framing_->addItem(QString::fromStdString(port::FramingName(framing)));
    }
    flow_ = new QComboBox(this);
    flow_->setObjectName(QStringLiteral("cbLineCheckFlow"));
    for (const port::FlowControl flow : kFlows) flow_->addItem(FlowText(flow));
    loopback_ = new QCheckBox(tr("Internal loopback"), this);
    loopback_->setObjectName(QStringLiteral("cbLineCheckLoopback"));
    loopback_->setToolTip(
        tr("Port A's UART loops its output back to its input inside the chip, so that it is "
           "checked without a plug: port A alone"));
    codeWord_ = new QCheckBox(tr("Send code word"), this);
    codeWord_->setObjectName(QStringLiteral("cbLineCheckCodeWord"));
    codeWord_->setToolTip(
        tr("Set both ports to the picked setting's baud code word instead of its truncated "
           "48 MHz rate, for drivers that read code words"));
    stop_ = new QPushButton(tr("Stop"), this);
    stop_->setObjectName(QStringLiteral("btnLineCheckStop"));
    stop_->setEnabled(false);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("lbLineCheckStatus"));
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for the progress line's four fields one under another, and no
    // more: the group keeps its height while a check runs, and a longer
    // status is cut here and whole in its tooltip and the log.
    status_->setFixedHeight(4 * status_->fontMetrics().lineSpacing());
    // The ignored width keeps a long status from widening the narrow column.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(tr("Time"), seconds_);
    form->addRow(tr("Framing"), framing_);
    form->addRow(tr("Flow"), flow_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(3);
    layout->addWidget(check_);
    layout->addLayout(form);
    layout->addWidget(loopback_);
    layout->addWidget(codeWord_);
    layout->addWidget(stop_);
    layout->addWidget(status_);

    connect(check_, &QPushButton::clicked, this, &LineCheckPanel::checkRequested);
    connect(stop_, &QPushButton::clicked, this, &LineCheckPanel::RequestStop);
}

// Waits without limit: the worker holds plain pointers to this panel and to the window, so it must
// be over before the panel goes.
LineCheckPanel::~LineCheckPanel() { StopAndWait(-1); }

const std::vector<port::Framing>& LineCheckPanel::Framings() {
    // Index 0 is 7E1, the framing a newly filled box shows and the one Framing() falls back to
    // when nothing is selected.
    static const std::vector<port::Framing> framings = {port::k7E1,  port::k8N1,  {8, 'E', 1},
                                                        {8, 'O', 1}, {7, 'O', 1}, {8, 'N', 2},
                                                        {7, 'E', 2}, {5, 'N', 1}};
    return framings;
}

QString LineCheckPanel::FlowText(port::FlowControl flow) {
    switch (flow) {
        case port::FlowControl::None:
            return tr("none");
        case port::FlowControl::RtsCts:
            return QStringLiteral("RTS/CTS");
        case port::FlowControl::XonXoff:
            return QStringLiteral("XON/XOFF");
    }
    return tr("none");
}

port::Framing LineCheckPanel::Framing() const {
    const int index = framing_->currentIndex();
    return index >= 0 ? Framings()[static_cast<std::size_t>(index)] : port::k7E1;
}

bool LineCheckPanel::SetFraming(const port::Framing& framing) {
    const auto& framings = Framings();
    for (std::size_t i = 0; i < framings.size(); ++i) {
        // Compared by name, so a framing counts as listed when it reads the same. An unlisted one
        // leaves the selection as it was.
        if (port::FramingName(framings[i]) == port::FramingName(framing)) {
            framing_->setCurrentIndex(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

port::FlowControl LineCheckPanel::Flow() const {
    const int index = flow_->currentIndex();
    return index >= 0 ? kFlows[index] : port::FlowControl::None;
}

bool LineCheckPanel::SetFlow(port::FlowControl flow) {
    for (int i = 0; i < static_cast<int>(std::size(kFlows)); ++i) {
        if (kFlows[i] == flow) {
            flow_->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

bool LineCheckPanel::InternalLoopback() const { return loopback_->isChecked(); }

double LineCheckPanel::Seconds() const { return seconds_->value(); }

bool LineCheckPanel::SendsCodeWord() const { return codeWord_->isChecked(); }

bool LineCheckPanel::Start(LineCheckRequest request) {
    // A second request is refused until Ended has cleared thread_.
    if (thread_) return false;
    // New for each run, so a stop asked for in the last run cannot end this one. The thread's
    // closure holds its own shares of both.
    stopFlag_ = std::make_shared<std::atomic<bool>>(false);
    result_ = std::make_shared<linecheck::LineCheckResult>();
    // The closure owns all it needs, so the worker reads no member of the panel; the panel and
    // window pointers serve only as addresses for events.
    thread_ = QThread::create([request = std::move(request), stop = stopFlag_, result = result_,
                               window = window_, panel = this] {
        PostingObserver observer(window, panel, request.decimalSeparator);
        *result = linecheck::RunLineCheck(request.ports, request.environment, request.settings,
                                          *stop, observer);
    });
    // The signal comes from the worker while the panel lives on another thread, so Qt queues the
    // call and Ended runs on the panel's thread. Connected before start(), so that even a very
    // short run is not missed.
    connect(thread_, &QThread::finished, this, &LineCheckPanel::Ended);
    check_->setEnabled(false);
    stop_->setEnabled(true);
    SetStatus(tr("Starting..."));
    thread_->start();
    return true;
}

// Returns at once; the buttons change only in Ended. Before the first run there is no flag, and
// after a run setting the old one has no effect.
void LineCheckPanel::RequestStop() {
    if (stopFlag_) stopFlag_->store(true);
}

// Blocks the caller until the worker is done; a negative waitMs waits forever. Without a running
// check it returns true at once.
bool LineCheckPanel::StopAndWait(int waitMs) {
    if (!thread_) return true;
    RequestStop();
    const QDeadlineTimer deadline =
        waitMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(waitMs);
    // On a timeout the stop request stands and thread_ stays set, so the finished signal can still
    // bring Ended later.
    if (!thread_->wait(deadline)) return false;
    // Called directly, since the queued signal would arrive only once control is back in the event
    // loop.
    Ended();
    return true;
}

void LineCheckPanel::Ended() {
    // Called by the worker's finished signal, or sooner by StopAndWait; the
    // second call finds nothing to do.
    if (!thread_) return;
    // The finished signal is emitted shortly before the thread has really ended, and deleting a
    // QThread that still runs aborts the program. The wait also makes the worker's write to
    // *result_ visible here without a lock.
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    check_->setEnabled(true);
    stop_->setEnabled(false);
    SetStatus(QString::fromStdString(linecheck::StatusLine(*result_)));
    emit finished(*result_);
}

void LineCheckPanel::SetStatus(const QString& text) {
    status_->setText(text);
    status_->setToolTip(text);
}

void LineCheckPanel::customEvent(QEvent* event) {
    // The type is checked before the cast, as other custom events may arrive here too; those go to
    // the base class.
    if (event->type() == kProgressEvent) {
        // A late progress line after the end would hide the result.
        if (!thread_) return;
        const auto* progress = static_cast<ProgressEvent*>(event);
        SetStatus(KeepFieldsWhole(progress->Text()));
        emit progressed(progress->Progress());
        return;
    }
    QGroupBox::customEvent(event);
}

}  // namespace ravok::ui
