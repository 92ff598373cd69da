#include "ResultLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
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
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qsizetype lines = line.count(u'\n') + 1;
    if (!stamps_.empty() && stamps_.back().msecsSinceEpoch == now) {
        stamps_.back().lines += lines;
    } else {
        stamps_.push_back({now, lines});
    }
}

void ResultLog::Clear() {
    memo_->clear();
    pending_.clear();
    pendingLines_ = 0;
    holdsOneEmptyLine_ = false;
    stamps_.clear();
}

QString ResultLog::TimedText() {
    Flush();
    QString text;
    QTextBlock block = memo_->document()->begin();
    for (const Stamp& stamp : stamps_) {
        // With the offset, so that a log read in another time zone, or
        // across a change to summer time, still tells when.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(stamp.msecsSinceEpoch);
        const QString time =
            local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
        for (qsizetype i = 0; i < stamp.lines && block.isValid(); ++i, block = block.next()) {
            text += time + u' ' + block.text() + u'\n';
        }
    }
    return text;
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
