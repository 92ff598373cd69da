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

#include "TestMessages.h"
#include "linecheck/LineCheckTexts.h"

namespace ravok::ui {

namespace {

// The progress line, from the worker to the panel.
const QEvent::Type kProgressEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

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
    PostingObserver(QObject* window, QObject* panel, char decimalSeparator)
        : window_(window), panel_(panel), decimalSeparator_(decimalSeparator) {}

    void Started(const linecheck::LineCheckResult&) override { PostMegabytes(0); }

    void Error(const linecheck::CharError& error) override {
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

LineCheckPanel::LineCheckPanel(QObject* window, QWidget* parent)
    : QGroupBox(tr("Line check"), parent), window_(window) {
    setObjectName(QStringLiteral("GroupBoxLineCheck"));
    check_ = new QPushButton(tr("Check line A → B"), this);
    check_->setObjectName(QStringLiteral("btnLineCheck"));
    check_->setToolTip(
        tr("Sends a test pattern from port A and checks what arrives at port B, at the rate of "
           "the picked setting. The same port in both edits checks a loopback plug."));
    seconds_ = new QSpinBox(this);
    seconds_->setObjectName(QStringLiteral("seLineCheckSeconds"));
    seconds_->setRange(1, 24 * 3600);
    seconds_->setValue(static_cast<int>(linecheck::kDefaultSeconds));
    seconds_->setSuffix(QStringLiteral(" s"));
    framing_ = new QComboBox(this);
    framing_->setObjectName(QStringLiteral("cbLineCheckFraming"));
    framing_->addItems({QStringLiteral("7E1"), QStringLiteral("8N1")});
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

    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(tr("Time"), seconds_);
    form->addRow(tr("Framing"), framing_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(3);
    layout->addWidget(check_);
    layout->addLayout(form);
    layout->addWidget(codeWord_);
    layout->addWidget(stop_);
    layout->addWidget(status_);

    connect(check_, &QPushButton::clicked, this, &LineCheckPanel::checkRequested);
    connect(stop_, &QPushButton::clicked, this, &LineCheckPanel::RequestStop);
}

LineCheckPanel::~LineCheckPanel() { StopAndWait(-1); }

port::Framing LineCheckPanel::Framing() const {
    return framing_->currentIndex() == 1 ? port::k8N1 : port::k7E1;
}

double LineCheckPanel::Seconds() const { return seconds_->value(); }

bool LineCheckPanel::SendsCodeWord() const { return codeWord_->isChecked(); }

bool LineCheckPanel::Start(LineCheckRequest request) {
    if (thread_) return false;
    stopFlag_ = std::make_shared<std::atomic<bool>>(false);
    result_ = std::make_shared<linecheck::LineCheckResult>();
    thread_ = QThread::create([request = std::move(request), stop = stopFlag_, result = result_,
                               window = window_, panel = this] {
        PostingObserver observer(window, panel, request.decimalSeparator);
        *result = linecheck::RunLineCheck(request.ports, request.environment, request.settings,
                                          *stop, observer);
    });
    connect(thread_, &QThread::finished, this, &LineCheckPanel::Ended);
    check_->setEnabled(false);
    stop_->setEnabled(true);
    status_->setText(tr("Starting..."));
    thread_->start();
    return true;
}

void LineCheckPanel::RequestStop() {
    if (stopFlag_) stopFlag_->store(true);
}

bool LineCheckPanel::StopAndWait(int waitMs) {
    if (!thread_) return true;
    RequestStop();
    const QDeadlineTimer deadline =
        waitMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(waitMs);
    if (!thread_->wait(deadline)) return false;
    Ended();
    return true;
}

void LineCheckPanel::Ended() {
    // Called by the worker's finished signal, or sooner by StopAndWait; the
    // second call finds nothing to do.
    if (!thread_) return;
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    check_->setEnabled(true);
    stop_->setEnabled(false);
    status_->setText(QString::fromStdString(linecheck::StatusLine(*result_)));
    emit finished(*result_);
}

void LineCheckPanel::customEvent(QEvent* event) {
    if (event->type() == kProgressEvent) {
        // A late progress line after the end would hide the result.
        if (!thread_) return;
        const auto* progress = static_cast<ProgressEvent*>(event);
        status_->setText(progress->Text());
        emit progressed(progress->Progress());
        return;
    }
    QGroupBox::customEvent(event);
}

}  // namespace ravok::ui
