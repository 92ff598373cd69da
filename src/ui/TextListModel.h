#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QTextOption>

#include "model/RateTable.h"
#include "model/TextList.h"

namespace ravok::ui {

// A read-only list model over one of the model's lists (a TextList or a
// SettingsList). Rows become QStrings only when a view asks for one, so the
// 14,401-row settings list is never held as 14,401 strings.
template <typename List>
class TextListModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(list_.size());
    }
    // The view asks for every row's index when it places the rows; the
    // base class checks each through two more virtual calls.
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override {
        if (parent.isValid() || column != 0 || row < 0 || row >= static_cast<int>(list_.size())) {
            return {};
        }
        return createIndex(row, 0);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
        return Text(index.row());
    }

    const List& Items() const { return list_; }
    void SetItems(List list) {
        beginResetModel();
        list_ = std::move(list);
        endResetModel();
    }
    QString Text(int row) const {
        const auto& text = list_[static_cast<std::size_t>(row)];
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }

  private:
    List list_;
};

using RateListModel = TextListModel<TextList>;
using SettingsListModel = TextListModel<SettingsList>;

// The window's two lists as the rate table fills them.
class ModelBaudLists : public BaudLists {
  public:
    ModelBaudLists(RateListModel& rates, SettingsListModel& settings)
        : rates_(rates), settings_(settings) {}
    const TextList& Rates() const override { return rates_.Items(); }
    void SetRates(TextList rates) override { rates_.SetItems(std::move(rates)); }
    void SetSettings(SettingsList rows) override { settings_.SetItems(std::move(rows)); }

  private:
    RateListModel& rates_;
    SettingsListModel& settings_;
};

// How a list draws a row text in `font`: on one line, with a tab stop at
// the start of each column of the settings list, so that its TAB-separated
// fields and the header's line up.
QTextOption RowTextOption(const QFont& font);

// The width of the settings list's widest row in `font`, as the list
// draws it.
int SettingsRowWidth(const QFont& font);

// Draws row texts with RowTextOption.
class TabStopDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace ravok::ui
