#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include "model/RateTable.h"
#include "model/TextList.h"

namespace ravok::ui {

// A read-only list model over a TextList. Rows are turned into QStrings only
// when a view asks for one, so the 14,401-row settings list costs one block
// of characters, not 14,401 strings.
class TextListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const TextList& List() const { return list_; }
    void SetList(TextList list);
    QString Text(int row) const;

  private:
    TextList list_;
};

// The window's two lists as the rate table fills them.
class ModelBaudLists : public BaudLists {
  public:
    ModelBaudLists(TextListModel& rates, TextListModel& settings)
        : rates_(rates), settings_(settings) {}
    const TextList& Rates() const override { return rates_.List(); }
    void SetRates(TextList rates) override { rates_.SetList(std::move(rates)); }
    void SetSettings(TextList rows) override { settings_.SetList(std::move(rows)); }

  private:
    TextListModel& rates_;
    TextListModel& settings_;
};

// Draws row texts with a tab stop every five average character widths, so
// the TAB-separated columns of the settings list line up.
class TabStopDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kColumnsPerTabStop = 5;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace ravok::ui
