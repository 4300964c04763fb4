// Small helpers shared by windows: enabling a group of controls, picking a tree row by position, the minimum
// size of a window whose layout wraps text, and the GUI programs' end on SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <QModelIndex>

class QWidget;
class QTreeView;

namespace tarnel {

// control and, recursively, every child that takes input; labels and pictures keep their own state.
void SetControlsEnabled(QWidget* control, bool enabled);
// The child at position index under parent (the top level for an invalid parent); invalid when there is none.
// Rows the model has not read yet are read first.
QModelIndex FindChildByIndex(QTreeView* tree, int index, const QModelIndex& parent = {});
// Clears the selection; a valid node becomes the focused, selected row. The tree does not scroll.
void SelectSingleNode(QTreeView* tree, const QModelIndex& node);
void SelectChildByIndex(QTreeView* tree, int index, const QModelIndex& parent = {});
// Qt gives a window whose layout wraps text no minimum height of its own, so at its narrowest the wrapped
// lines squeeze the other rows. This sets the minimum to the layout's minimum width and the height the layout
// needs at that width. Call it once the window's rows are in place.
void SetMinimumSizeFromLayout(QWidget& window);

// A SIGTERM, SIGINT or SIGHUP (InstallStopSignals) ends the program as a closing desktop session does: on the main
// thread, open dialogs are rejected and every event loop is left without asking anything, so main's windows
// and then their connections are let go of in order and the program exits with code 0.
void QuitOnStopSignal();

} // namespace tarnel
