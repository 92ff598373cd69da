#pragma once

#include <QString>

namespace ravok::ui {

// Shows a message to the user and returns once it has been dismissed. The
// window shows every message box through one of these, so tests can read the
// texts without a person at the screen.
class MessagePresenter {
  public:
    virtual ~MessagePresenter() = default;
    virtual void ShowMessage(const QString& text) = 0;
};

// A modal box with the text, no icon and one OK button, titled with the
// application's name and centred on the screen.
class MessageBoxPresenter : public MessagePresenter {
  public:
    void ShowMessage(const QString& text) override;
};

}  // namespace ravok::ui
