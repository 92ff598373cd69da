#pragma once

#include <QObject>
#include <QString>
#include <vector>

class QPlainTextEdit;

namespace ravok::ui {

// The window's result log. Lines come one at a time (the window's own) or
// in bursts (test messages): a burst is appended in one call when the event
// queue has drained, since one append per message would lay out the log
// 100,000 times.
class ResultLog : public QObject {
  public:
    ResultLog(QPlainTextEdit* memo, QObject* parent);

    // Appends `line` now, after any lines still pending.
    void Append(const QString& line);
    // Keeps `line` for the append after the messages already queued.
    void Queue(const QString& line);
    // Empties the log, lines still pending included.
    void Clear();

    // The log as a file keeps it: every line after the local time it was
    // added, in ISO 8601 with the offset from UTC. The window shows the
    // lines alone.
    QString TimedText();

  protected:
    void customEvent(QEvent* event) override;

  private:
    void AddPending(const QString& line);
    void Flush();

    QPlainTextEdit* memo_;
    // Lines not yet in the log, joined by "\n".
    QString pending_;
    qsizetype pendingLines_ = 0;
    // When the lines came, in order: lines of the same millisecond share
    // one stamp, so that a burst of messages costs one. A text with line
    // breaks in it counts as the lines it becomes in the log.
    struct Stamp {
        qint64 msecsSinceEpoch;
        qsizetype lines;
    };
    std::vector<Stamp> stamps_;
    bool flushPosted_ = false;
    // The log's document looks empty but holds one empty line written here.
    bool holdsOneEmptyLine_ = false;
};

}  // namespace ravok::ui
