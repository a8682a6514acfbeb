#pragma once

#include <QStyledItemDelegate>

// Shows a list cell's whole text as its tooltip when the cell is too narrow for it, or when
// the text holds a line break, which a row cannot show. A cell whose text fits shows none.
// The text is the model's, so the tooltip follows the entry the row shows.
namespace tarnvale {

class CutTextTips : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Whether the cell at `index`, drawn with `option`, cuts its text.
    bool isCut(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
};

} // namespace tarnvale
