#pragma once

// The window's private test messages: code in the same process reports on a
// running test through them. Each is posted to the main window and handled
// on the user-interface thread in the order it arrives.

#include <QEvent>
#include <QString>

namespace ravok::ui {

inline constexpr QEvent::Type WM_TEST_ERROR = static_cast<QEvent::Type>(QEvent::User + 0x99);
inline constexpr QEvent::Type WM_TEST_PROGRESS = static_cast<QEvent::Type>(QEvent::User + 0x98);
inline constexpr QEvent::Type WM_TEST_ABORT = static_cast<QEvent::Type>(QEvent::User + 0x89);

// Marks a message as coming from this system; the window ignores error and
// progress messages carrying any other value. ("RVK1")
inline constexpr quint32 kTestMessageTag = 0x52564B31;

// A line for the result log. It carries its own copy of the text, so the
// sender need not keep anything alive until the window gets to it.
class TestErrorEvent : public QEvent {
  public:
    TestErrorEvent(QString text, quint32 tag)
        : QEvent(WM_TEST_ERROR), text_(std::move(text)), tag_(tag) {}
    const QString& Text() const { return text_; }
    quint32 Tag() const { return tag_; }

  private:
    QString text_;
    quint32 tag_;
};

// A progress figure for the status line.
class TestProgressEvent : public QEvent {
  public:
    TestProgressEvent(qint32 count, quint32 tag)
        : QEvent(WM_TEST_PROGRESS), count_(count), tag_(tag) {}
    qint32 Count() const { return count_; }
    quint32 Tag() const { return tag_; }

  private:
    qint32 count_;
    quint32 tag_;
};

// A request to stop the running test.
class TestAbortEvent : public QEvent {
  public:
    TestAbortEvent() : QEvent(WM_TEST_ABORT) {}
};

}  // namespace ravok::ui
