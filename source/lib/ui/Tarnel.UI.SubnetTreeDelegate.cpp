/*
 * Adds two things to the first column of the subnet tree on top of the standard cell: the prefix
 * length over the icon and the comment behind the name. Both come from the model through its own
 * roles, and an empty text means there is nothing to draw. sizeHint reserves room for the comment
 * with the same gap that paint uses.
 */
#include "Tarnel.UI.SubnetTreeDelegate.h"

#include "Tarnel.UI.SubnetTreeModel.h"

#include <QApplication>
#include <QPainter>

namespace tarnel {

namespace {

constexpr int kStaticTextGap = 8;

// The underline is removed because the cell's font may carry one, as the model's parent subnets
// do, and it would blur the small digits.
QFont PrefixFont(const QFont& base)
{
    QFont f = base;
    f.setPointSize(6);
    f.setBold(true);
    f.setUnderline(false);
    return f;
}

} // namespace

void TSubnetTreeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The standard cell goes first, since its background and icon would cover the additions.
    QStyledItemDelegate::paint(painter, option, index);
    if (index.column() != 0)
        return;
    QStyleOptionViewItem opt = option;
    // Fills in the text, font and icon of this index; the rectangles asked from the style below
    // depend on them.
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();

    const QString prefix = index.data(TSubnetTreeModel::CIDRTextRole).toString();
    if (!prefix.isEmpty()) {
        const QRect icon = style->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, widget);
        painter->save();
        painter->setFont(PrefixFont(opt.font));
        painter->setPen(Qt::black);
        painter->drawText(icon, Qt::AlignCenter, prefix);
        painter->restore();
    }

    const QString comment = index.data(TSubnetTreeModel::StaticTextRole).toString();
    if (!comment.isEmpty()) {
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
        // The comment starts behind the measured name: in a text area 300 wide, a name of 90
        // leaves 300 - 98 = 202 for it.
        const int used = QFontMetrics(opt.font).horizontalAdvance(opt.text) + kStaticTextGap;
        QRect area = text.adjusted(used, 0, 0, 0);
        if (area.width() <= 0)
            return;
        painter->save();
        // Null when the view shows another model, such as a proxy; then the cell's font and plain
        // grey are used.
        const auto* model = qobject_cast<const TSubnetTreeModel*>(index.model());
        // The light colour is for the highlight of an active window; in an inactive one the
        // comment keeps its usual colour.
        const bool selected = (opt.state & QStyle::State_Selected) && (opt.state & QStyle::State_Active);
        painter->setFont(model ? model->FontSettings.Comments.Font : opt.font);
        painter->setPen(selected ? QColor(0xE5, 0xE5, 0xE5)
                                 : (model ? model->FontSettings.Comments.Color : QColor(Qt::gray)));
        painter->drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                          QFontMetrics(painter->font()).elidedText(comment, Qt::ElideRight, area.width()));
        painter->restore();
    }
}

// Asks for room for the whole comment; paint shortens it when the column is narrower.
QSize TSubnetTreeDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QString comment = index.column() == 0 ? index.data(TSubnetTreeModel::StaticTextRole).toString() : QString();
    if (!comment.isEmpty())
        size.rwidth() += kStaticTextGap + QFontMetrics(option.font).horizontalAdvance(comment);
    return size;
}

} // namespace tarnel
