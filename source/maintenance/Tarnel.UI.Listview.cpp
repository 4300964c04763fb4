/*
 * Carries one selection across a list's refill in two variables of this file. They are shared by
 * all callers, so a save needs its own restore before another list is saved.
 */
#include "Tarnel.UI.Listview.h"

#include <QTreeWidget>

namespace tarnel {

namespace {

int g_savedIndex = -1;
QString g_savedCaption;

} // namespace

void SaveListViewSelection(QTreeWidget* list, const QString& caption)
{
    QTreeWidgetItem* selected = list->selectedItems().isEmpty() ? nullptr : list->selectedItems().first();
    g_savedIndex = selected ? list->indexOfTopLevelItem(selected) : -1;
    if (!caption.isEmpty())
        g_savedCaption = caption;
    else
        g_savedCaption = selected ? selected->text(0) : QString();
}

void RestoreListViewSelection(QTreeWidget* list)
{
    if (!g_savedCaption.isEmpty()) {
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->text(0) == g_savedCaption) {
                list->setCurrentItem(list->topLevelItem(i));
                return;
            }
        }
    }
    const int count = list->topLevelItemCount();
    // Saved index 5 with 3 items left becomes 2; with no items it becomes -1 and nothing is
    // selected.
    if (g_savedIndex >= count)
        g_savedIndex = count - 1;
    if (g_savedIndex == -1 && count > 0)
        g_savedIndex = 0;
    if (g_savedIndex >= 0)
        list->setCurrentItem(list->topLevelItem(g_savedIndex));
    g_savedIndex = -1;
}

} // namespace tarnel
