#include "TextListModel.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextOption>
#include <QtMath>

namespace ravok::ui {

namespace {

// The width the list really draws a character in, a digit's: the font's
// average character width, which fonts declare as they like, put Noto Sans
// Mono's tab stops a column short of its glyphs. In a fixed-pitch font every
// character takes this width.
// Measured unrounded: a glyph drawn 7.2 pixels wide is 7.2 pixels wide on
// every one of a row's sixty columns.
qreal ColumnWidth(const QFont& font) { return QFontMetricsF(font).horizontalAdvance(u'0'); }

}  // namespace

QTextOption RowTextOption(const QFont& font) {
    QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(TabStopDelegate::kColumnsPerTabStop * ColumnWidth(font));
    return option;
}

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
    // Width of the text with its TABs expanded to the tab stops.
    const int columns = kColumnsPerTabStop;
    int column = 0;
    for (const QChar c : text) {
        column = c == u'\t' ? (column / columns + 1) * columns : column + 1;
    }
    return {qCeil(column * ColumnWidth(option.font)) + 8, metrics.height() + 2};
}

}  // namespace ravok::ui
