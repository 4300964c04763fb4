#include "Tarnel.UI.Helpers.h"

#include "Tarnel.StopSignals.h"
#include "Tarnel.UI.BusyCall.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QTreeView>

#include <algorithm>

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

void FitIntoScreen(QWidget& window)
{
    const QRect frame = window.frameGeometry();
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The window manager's frame around the client area.
    const QSize decoration = frame.size() - window.size();
    const QSize room = area.size() - decoration;
    const QSize size(std::max(window.minimumWidth(), std::min(window.width(), room.width())),
                     std::max(window.minimumHeight(), std::min(window.height(), room.height())));
    if (size != window.size())
        window.resize(size);
    const QSize outer = size + decoration;
    const int x = std::max(area.left(), std::min(frame.left(), area.right() + 1 - outer.width()));
    const int y = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - outer.height()));
    if (QPoint(x, y) != frame.topLeft())
        window.move(x, y);
}

namespace {

class FitOnShow : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->isWindow() && widget->windowType() != Qt::Popup
                && widget->windowType() != Qt::ToolTip && !widget->isMaximized()
                && !widget->isFullScreen())
                FitIntoScreen(*widget);
        }
        return false;
    }
};

} // namespace

void FitWindowsIntoScreenWhenShown()
{
    // One filter for the application object's life, however often this is called.
    static QPointer<QObject> installed;
    if (qApp && !installed) {
        installed = new FitOnShow(qApp);
        qApp->installEventFilter(installed);
    }
}

void QuitOnStopSignal()
{
    SetStopHandler([](int) {
        // However the window's thread is held up (a call on a server that stopped answering, a detach on the
        // way out), the program has ended two seconds after the signal.
        EndProcessAfter(kStopDeadline, 0);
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
