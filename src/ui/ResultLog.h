#pragma once

#include <QObject>
#include <QString>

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

  protected:
    void customEvent(QEvent* event) override;

  private:
    void AddPending(const QString& line);
    void Flush();

    QPlainTextEdit* memo_;
    // Lines not yet in the log, joined by "\n".
    QString pending_;
    qsizetype pendingLines_ = 0;
    bool flushPosted_ = false;
    // The log's document looks empty but holds one empty line written here.
    bool holdsOneEmptyLine_ = false;
};

}  // namespace ravok::ui
