#pragma once

// What the two port edits offer besides their text: the arrow inside each
// edit that lists the ports found (with their stable links) and the texts
// used in that edit before, most recent first; the width a device path gets;
// and the tooltip that names the device a number maps to.

#include <QObject>
#include <QString>
#include <QStringList>

#include "port/SerialPort.h"

class QAction;
class QLineEdit;

namespace ravok::ui {

class PortEditLists : public QObject {
    Q_OBJECT
  public:
    // Texts kept for each edit.
    static constexpr int kRecentKept = 8;
    // The width the edits are designed with, and the most a path widens
    // one to: the two group boxes then still fit the room before the rate
    // caption, so that the caption and Button4 never move.
    static constexpr int kDesignedWidth = 65;
    static constexpr int kWidestWidth = 165;

    PortEditLists(QLineEdit* portA, QLineEdit* portB, port::PortEnvironment environment,
                  QObject* parent);

    // The arrow inside `edit`: triggering it should call DropDown.
    QAction* DropDownAction(const QLineEdit* edit) const;
    // Lists the ports found now and the texts used before; picking one
    // puts it into the edit.
    void DropDown(QLineEdit* edit);

    void SetDiscovery(port::Discovery discovery) { discovery_ = std::move(discovery); }
    const port::Discovery& Discovery() const { return discovery_; }

    // The texts used before in `edit`, most recent first.
    void SetRecent(const QLineEdit* edit, const QStringList& texts);
    const QStringList& Recent(const QLineEdit* edit) const;
    // The texts to keep for the next run: the edit's text (when it names a
    // port) before those used before, without repeats.
    QStringList RecentWithCurrent(const QLineEdit* edit) const;

    // What follows a change of the edit's text: its tooltip and its width.
    void TextChanged(QLineEdit* edit);

  private:
    int Index(const QLineEdit* edit) const;
    void UpdateToolTip(QLineEdit* edit);
    static void Fit(QLineEdit* edit);

    QLineEdit* edits_[2];
    QAction* dropDowns_[2];
    QStringList recent_[2];
    port::PortEnvironment environment_;
    port::Discovery discovery_;
};

}  // namespace ravok::ui
