#pragma once

#include <QObject>
#include <QString>
#include <QValidator>
#include <functional>

namespace ravok::ui {

// Keeps a port edit's text on one line. Qt's line edit keeps the line
// breaks of a pasted text, and one in a port number would split its
// "Failed to open COM" line in the result log. Breaks at the end (a line
// copied with its end) are dropped; any other becomes a space, so that
// "1\n2" never turns into port 12. Any other text is accepted: the status
// line tells whether it counts as a number.
class OneLineValidator : public QValidator {
  public:
    using QValidator::QValidator;

    State validate(QString& input, int& pos) const override;
};

// Calls `handler` when Return, Enter or Space is pressed on the watched view
// (a click is the view's own signal). Moving with the arrow keys only moves:
// with the test box ticked a pick runs a port test, which should not happen
// on every row passed.
class PickFilter : public QObject {
  public:
    PickFilter(QObject* parent, std::function<void()> handler)
        : QObject(parent), handler_(std::move(handler)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<void()> handler_;
};

// Hands every key pressed on a widget to `handler`, which says whether it
// took the key.
class KeyDownFilter : public QObject {
  public:
    KeyDownFilter(QObject* parent, std::function<bool(int)> handler)
        : QObject(parent), handler_(std::move(handler)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<bool(int)> handler_;
};

// Qt shows a tooltip as rich text when its text looks like markup: a USB
// device chooses its own manufacturer and product strings, and "<img ...>"
// there would become an image. Such a text is escaped into rich text that
// shows it as it stands.
QString PlainToolTip(const QString& text);

}  // namespace ravok::ui
