/*
 * Edits pasted port text down to one line, shows key presses to handlers before the watched widget
 * gets them, and makes tooltip text that looks like markup appear literally.
 */
#include "WidgetFilters.h"

#include <QEvent>
#include <QKeyEvent>
#include <QTextDocument>
#include <algorithm>

namespace ravok::ui {

namespace {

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

}  // namespace

QValidator::State OneLineValidator::validate(QString& input, int& pos) const {
    qsizetype end = input.size();
    while (end > 0 && IsLineBreak(input.at(end - 1))) --end;
    // The cursor may stand in the part cut off, so it is pulled back to the new end.
    if (end < input.size()) {
        input.truncate(end);
        pos = std::min(pos, static_cast<int>(end));
    }
    // One character for one, so the length and the cursor stay valid.
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (IsLineBreak(input.at(i))) input[i] = u' ';
    }
    return Acceptable;
}

bool PickFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            handler_();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

bool KeyDownFilter::eventFilter(QObject* watched, QEvent* event) {
    // The type test comes first, so the cast is made only on a key event.
    if (event->type() == QEvent::KeyPress && handler_(static_cast<QKeyEvent*>(event)->key())) {
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QString PlainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    // Escaping alone would let rich text fold spaces and line breaks; the pre style keeps them.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace ravok::ui
