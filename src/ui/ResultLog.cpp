#include "ResultLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace ravok::ui {

namespace {

// Posted at low priority when a line is left pending: it arrives after the
// messages already queued, so one burst becomes one append.
const QEvent::Type kFlushLogEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

ResultLog::ResultLog(QPlainTextEdit* memo, QObject* parent) : QObject(parent), memo_(memo) {}

void ResultLog::Append(const QString& line) {
    AddPending(line);
    Flush();
}

void ResultLog::Queue(const QString& line) {
    AddPending(line);
    if (!flushPosted_) {
        flushPosted_ = true;
        QCoreApplication::postEvent(this, new QEvent(kFlushLogEvent), Qt::LowEventPriority);
    }
}

void ResultLog::AddPending(const QString& line) {
    if (pendingLines_ > 0) pending_ += u'\n';
    pending_ += line;
    ++pendingLines_;
}

void ResultLog::Clear() {
    memo_->clear();
    pending_.clear();
    pendingLines_ = 0;
    holdsOneEmptyLine_ = false;
}

void ResultLog::Flush() {
    if (pendingLines_ == 0) return;
    // The editor starts an appended text on a new line unless the document
    // is empty, and a document of one empty line counts as empty: without
    // the extra break that empty line would be taken over by the next one.
    if (holdsOneEmptyLine_ && memo_->document()->isEmpty()) pending_.prepend(u'\n');
    memo_->appendPlainText(pending_);
    holdsOneEmptyLine_ = memo_->document()->isEmpty();
    pending_.clear();
    pendingLines_ = 0;
}

void ResultLog::customEvent(QEvent* event) {
    if (event->type() != kFlushLogEvent) {
        QObject::customEvent(event);
        return;
    }
    flushPosted_ = false;
    Flush();
}

}  // namespace ravok::ui
