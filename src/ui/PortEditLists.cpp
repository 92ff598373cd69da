#include "PortEditLists.h"

#include <QAction>
#include <QApplication>
#include <QIconEngine>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>
#include <algorithm>

#include "PortEntry.h"
#include "WidgetFilters.h"

namespace ravok::ui {

namespace {

// The arrow inside a port edit, drawn by the style when it is painted, in
// the palette's colours. The style's own arrow icon is a set of PNGs that
// were all decoded when the window was made.
class ArrowDownIcon : public QIconEngine {
  public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QStyleOption option;
        option.rect = rect;
        option.palette = QApplication::palette();
        option.state = mode == QIcon::Disabled ? QStyle::State_None : QStyle::State_Enabled;
        QApplication::style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &option, painter);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return pixmap;
    }
    QIconEngine* clone() const override { return new ArrowDownIcon; }
};

// A menu takes "&" as the mark of a shortcut letter; a typed path keeps it.
QString MenuText(const QString& text) {
    QString escaped = text;
    return escaped.replace(u'&', QStringLiteral("&&"));
}

}  // namespace

PortEditLists::PortEditLists(QLineEdit* portA, QLineEdit* portB, port::PortEnvironment environment,
                             QObject* parent)
    : QObject(parent), edits_{portA, portB}, environment_(std::move(environment)) {
    for (int i = 0; i < 2; ++i) {
        QLineEdit* const edit = edits_[i];
        // The ports found, to pick from, inside the edit's right end.
        QAction* dropDown = edit->addAction(QIcon(new ArrowDownIcon), QLineEdit::TrailingPosition);
        dropDown->setObjectName(edit->objectName() + QStringLiteral("DropDown"));
        dropDown->setText(tr("Ports found and used before"));
        dropDown->setToolTip(tr("The ports found and the texts used before, to pick one from"));
        for (QWidget* button : edit->findChildren<QToolButton*>()) {
            button->setAccessibleName(dropDown->text());
            button->setAccessibleDescription(dropDown->toolTip());
        }
        dropDowns_[i] = dropDown;
    }
}

int PortEditLists::Index(const QLineEdit* edit) const { return edit == edits_[0] ? 0 : 1; }

QAction* PortEditLists::DropDownAction(const QLineEdit* edit) const {
    return dropDowns_[Index(edit)];
}

void PortEditLists::SetRecent(const QLineEdit* edit, const QStringList& texts) {
    QStringList& recent = recent_[Index(edit)];
    recent.clear();
    for (const QString& text : texts) {
        if (NamesPort(text) && !recent.contains(text)) recent << text;
        if (recent.size() == kRecentKept) break;
    }
}

const QStringList& PortEditLists::Recent(const QLineEdit* edit) const {
    return recent_[Index(edit)];
}

QStringList PortEditLists::RecentWithCurrent(const QLineEdit* edit) const {
    QStringList texts = Recent(edit);
    const QString current = edit->text();
    if (NamesPort(current)) {
        texts.removeAll(current);
        texts.prepend(current);
    }
    while (texts.size() > kRecentKept) texts.removeLast();
    return texts;
}

// Listed when it opens, so that an adapter plugged in since start-up is
// there; the texts used before follow, for a port that is not plugged in
// now or a path no discovery finds (a pseudo-terminal, a ttyXR).
void PortEditLists::DropDown(QLineEdit* edit) {
    discovery_.ports = port::DiscoverPorts(environment_).ports;
    QMenu menu(edit->window());
    menu.setObjectName(edit->objectName() + QStringLiteral("Ports"));
    const std::vector<PortChoice> choices = PortChoices(discovery_, environment_);
    if (choices.empty()) menu.addAction(tr("No ports found"))->setEnabled(false);
    for (const PortChoice& choice : choices) {
        const QString entry = choice.entry;
        connect(menu.addAction(choice.label), &QAction::triggered, edit,
                [edit, entry] { edit->setText(entry); });
    }
    const QStringList& recent = Recent(edit);
    if (!recent.isEmpty()) menu.addSection(tr("Used before"));
    for (const QString& text : recent) {
        connect(menu.addAction(MenuText(text)), &QAction::triggered, edit,
                [edit, text] { edit->setText(text); });
    }
    menu.exec(edit->mapToGlobal(QPoint(0, edit->height())));
}

void PortEditLists::TextChanged(QLineEdit* edit) {
    UpdateToolTip(edit);
    Fit(edit);
}

void PortEditLists::UpdateToolTip(QLineEdit* edit) {
    if (IsDevicePath(edit->text())) {
        edit->setToolTip(PlainToolTip(edit->text()));
        return;
    }
    if (IsRemotePort(edit->text())) {
        const auto parse = port::ParseRemoteAddress(edit->text().toStdString());
        edit->setToolTip(PlainToolTip(
            parse.address
                ? tr("The port behind the RFC 2217 server %1")
                      .arg(QString::fromStdString(parse.address->Text()))
                : tr("Not rfc2217://HOST:PORT: %1").arg(QString::fromStdString(parse.problem))));
        return;
    }
    const auto number = port::ParsePortNumber(PortNumberText(edit->text()).toStdString());
    const auto device = number ? port::DeviceForNumber(*number, environment_) : std::nullopt;
    if (!device) {
#ifdef _WIN32
        edit->setToolTip(
            tr("Port number, 1 to 255, COM1 to COM255, a device name such as \\\\.\\COM12, "
               "or rfc2217://HOST:PORT"));
#else
        edit->setToolTip(tr("Port number, 1 to 255, a device path or rfc2217://HOST:PORT"));
#endif
        return;
    }
    QString tip = QString::fromStdString(*device);
    for (const port::PortInfo& info : discovery_.ports) {
        if (info.number == *number) tip = QString::fromStdString(info.Description());
    }
    edit->setToolTip(PlainToolTip(tip));
}

// A number keeps the edit at its designed width; a path or a server's
// address widens it as far as the room beside the two group boxes allows,
// past which the edit scrolls and its tooltip shows the whole text.
void PortEditLists::Fit(QLineEdit* edit) {
    int width = kDesignedWidth;
    if (IsDevicePath(edit->text()) || IsRemotePort(edit->text())) {
        // The text, the frame and the drop-down's icon beside it.
        const int text = edit->fontMetrics().horizontalAdvance(edit->text());
        width = std::clamp(text + edit->height() + 16, kDesignedWidth, kWidestWidth);
    }
    if (edit->maximumWidth() == width) return;
    edit->setMinimumWidth(width);
    edit->setMaximumWidth(width);
}

}  // namespace ravok::ui
