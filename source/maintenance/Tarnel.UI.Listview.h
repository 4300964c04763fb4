// Keeps a list's selection across a refill: saved before the list is emptied, restored after it is filled
// again, by the selected item's caption or, when that item is gone, by its position.
#pragma once

#include <QString>

class QTreeWidget;

namespace tarnel {

// Saves the selected index (-1 for none) and caption (the given one when not empty, else the selected item's).
void SaveListViewSelection(QTreeWidget* list, const QString& caption);
// Selects the item with the saved caption; else the saved index, the last item when the list became shorter,
// the first when nothing was selected, nothing when the list is empty. The saved index is then forgotten.
void RestoreListViewSelection(QTreeWidget* list);

} // namespace tarnel
