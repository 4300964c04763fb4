#include "Tarnel.UI.Helpers.h"

#include "Tarnel.StopSignals.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QTreeView>

namespace tarnel {

void SetControlsEnabled(QWidget* control, bool enabled)
{
    if (!control)
        return;
    control->setEnabled(enabled);
    for (QObject* child : control->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Labels only show text; they keep the state they were given.
        if (widget && !qobject_cast<QLabel*>(widget) && !widget->isWindow())
            SetControlsEnabled(widget, enabled);
    }
}

QModelIndex FindChildByIndex(QTreeView* tree, int index, const QModelIndex& parent)
{
    QAbstractItemModel* model = tree ? tree->model() : nullptr;
    if (!model || index < 0)
        return {};
    if (model->canFetchMore(parent))
        model->fetchMore(parent);
    return index < model->rowCount(parent) ? model->index(index, 0, parent) : QModelIndex();
}

void SelectSingleNode(QTreeView* tree, const QModelIndex& node)
{
    if (!tree || !tree->selectionModel())
        return;
    tree->selectionModel()->clearSelection();
    if (node.isValid())
        tree->selectionModel()->setCurrentIndex(node, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void SelectChildByIndex(QTreeView* tree, int index, const QModelIndex& parent)
{
    SelectSingleNode(tree, FindChildByIndex(tree, index, parent));
}

void QuitOnStopSignal()
{
    SetStopHandler([](int) {
        // The signal thread only posts; the windows are the main thread's.
        QMetaObject::invokeMethod(
            qApp,
            [] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
                        dialog->reject();
                // exit(), not quit(): a window must not ask whether it may close.
                QCoreApplication::exit(0);
            },
            Qt::QueuedConnection);
    });
}

void SetMinimumSizeFromLayout(QWidget& window)
{
    QLayout* layout = window.layout();
    if (!layout)
        return;
    window.ensurePolished();
    layout->activate();
    const QSize minimum = layout->totalMinimumSize();
    const int height = layout->hasHeightForWidth()
                           ? std::max(minimum.height(), layout->totalHeightForWidth(minimum.width()))
                           : minimum.height();
    window.setMinimumSize(minimum.width(), height);
}

} // namespace tarnel
