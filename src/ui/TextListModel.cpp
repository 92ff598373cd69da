#include "TextListModel.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextOption>
#include <QtMath>
#include <algorithm>
#include <iterator>

namespace ravok::ui {

namespace {

constexpr int kDefaultTabColumns = 5;

// The width the list really draws a character in, a digit's: the font's
// average character width, which fonts declare as they like, put Noto Sans
// Mono's tab stops a column short of its glyphs. In a fixed-pitch font every
// character takes this width.
// Measured unrounded: a glyph drawn 7.2 pixels wide is 7.2 pixels wide on
// every one of a row's sixty columns.
qreal ColumnWidth(const QFont& font) { return QFontMetricsF(font).horizontalAdvance(u'0'); }

// Where each field of a settings row starts, in characters, so that every
// row and the header line up whatever the length of their numbers: the
// rate and prescaler ("  842105= /19", at most 13 characters; the header's
// "/prescaler"), N, M, SCR (up to 11; the header's "SCR"), DLL (up to 50),
// the rate at 14.7456 MHz (3206 to 2949120; the header's "baud ") and the
// bit time ("  (311957.465ns)", at most 16). A stop every five characters
// left the header's "baud " and the four- to seven-digit rates a stop
// apart; these stops also keep a whole row inside the list on a 1280-pixel
// screen.
constexpr int kFieldColumns[] = {15, 17, 19, 23, 26, 35};
constexpr int kRowColumns = 35 + 16;

// The column a text reaches, its TABs expanded to those stops.
int Columns(const QString& text) {
    int column = 0;
    for (const QChar c : text) {
        if (c != u'\t') {
            ++column;
            continue;
        }
        const auto next =
            std::upper_bound(std::begin(kFieldColumns), std::end(kFieldColumns), column);
        column = next != std::end(kFieldColumns)
                     ? *next
                     : (column / kDefaultTabColumns + 1) * kDefaultTabColumns;
    }
    return column;
}

}  // namespace

QTextOption RowTextOption(const QFont& font) {
    QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::NoWrap);
    const qreal width = ColumnWidth(font);
    QList<QTextOption::Tab> tabs;
    for (const int column : kFieldColumns)
        tabs.append(QTextOption::Tab(column * width, QTextOption::LeftTab));
    option.setTabs(tabs);
    option.setTabStopDistance(kDefaultTabColumns * width);
    return option;
}

int SettingsRowWidth(const QFont& font) { return qCeil(kRowColumns * ColumnWidth(font)) + 8; }

void TabStopDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    const QString text = item.text;
    item.text.clear();

    // The style draws the background, selection and focus; the text is drawn
    // here because the style's item text ignores tab stops.
    const QWidget* widget = item.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
    const QPalette::ColorGroup group = !(item.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (item.state & QStyle::State_Active) ? QPalette::Active
                                                                             : QPalette::Inactive;
    const QPalette::ColorRole role =
        (item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    painter->save();
    painter->setFont(item.font);
    painter->setPen(item.palette.color(group, role));
    painter->drawText(QRectF(textRect).adjusted(2, 0, 0, 0), text, RowTextOption(item.font));
    painter->restore();
}

QSize TabStopDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QFontMetrics metrics(option.font);
    const QString text = index.data(Qt::DisplayRole).toString();
    return {qCeil(Columns(text) * ColumnWidth(option.font)) + 8, metrics.height() + 2};
}

}  // namespace ravok::ui
