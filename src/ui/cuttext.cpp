#include "ui/cuttext.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>

namespace tarnvale {

bool CutTextTips::isCut(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QString &text = cell.text;
    if (text.contains(u'\n') || text.contains(u'\r') || text.contains(QChar::LineSeparator) ||
        text.contains(QChar::ParagraphSeparator))
        return true;
    const QWidget *widget = cell.widget;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    // As the style lays the text out: its rectangle less a margin on either side.
    const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    return cell.fontMetrics.horizontalAdvance(text) > area.width() - 2 * margin;
}

bool CutTextTips::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                            const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // What the model says of the cell (a mod's mark), under its whole text when that is cut.
    const QString note = index.data(Qt::ToolTipRole).toString();
    const bool cut = isCut(option, index);
    if (!cut && note.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // Plain text from the catalogue, never taken for markup, on one line as the row shows it
    // (its spaces kept; a line break stays one).
    QString text = cut ? index.data(Qt::DisplayRole).toString() : QString();
    if (!note.isEmpty())
        text += (cut ? QStringLiteral("\n") : QString()) + note;
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(text, Qt::WhiteSpacePre),
                       view->viewport(), option.rect);
    return true;
}

} // namespace tarnvale
