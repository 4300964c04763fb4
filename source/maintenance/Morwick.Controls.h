// Small pieces the wizard's pages and dialogs build their rows from, and the file choosers they open.
#pragma once

#include "frmMorwickU.h"

#include <QLabel>

class QLineEdit;
class QPushButton;
class QWidget;

namespace tarnel {

// A word-wrapped label whose minimum height is what its text needs at the width it has, so a narrow window
// grows rather than cutting lines off.
class TWrappedLabel : public QLabel {
public:
    explicit TWrappedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

QLineEdit* NamedEdit(QWidget* parent, const char* name, const QString& text = {});
// The narrow "..." button beside an edit.
QPushButton* BrowseButton(QWidget* parent, const char* name = nullptr);
// The edit stretched, the button beside it, in one row.
QWidget* EditWithBrowse(QWidget* parent, QLineEdit* edit, QPushButton* browse);

// The names a chooser gave, without the empty one a cancelled single-file chooser returns.
QStringList ChooseFiles(QWidget* parent, TMorwickFileDialog kind, const QString& start);
// Opens the chooser at the edit's text; a name chosen replaces it, a cancel leaves it.
void BrowseInto(QWidget* parent, TMorwickFileDialog kind, QLineEdit* edit);

} // namespace tarnel
