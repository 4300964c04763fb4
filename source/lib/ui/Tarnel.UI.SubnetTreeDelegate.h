// Paints a subnet tree cell: the node's comment as grey static text after its name, and a subnet's prefix
// length written small over its icon.
#pragma once

#include <QStyledItemDelegate>

namespace tarnel {

class TSubnetTreeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace tarnel
