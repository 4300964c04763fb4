/*
 * Builds the dialog that takes an alias name and its path, and fills the path from a file dialog
 * on request. It neither checks nor stores the entries. The caller presets the public edits, runs
 * the dialog and reads them back once it was accepted.
 */
#include "frmAliasEditU.h"

#include "Morwick.Controls.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "frmMorwickU.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {

TfrmAliasEdit::TfrmAliasEdit(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmAliasEdit"));
    setWindowTitle(QStringLiteral("Alias"));

    lblAliasName = new QLabel(QStringLiteral("Alias Name:"), this);
    edtAliasName = new QLineEdit(this);
    edtAliasName->setObjectName(QStringLiteral("edtAliasName"));
    lblAliasName->setBuddy(edtAliasName);
    lblAliasPath = new QLabel(QStringLiteral("Alias Path:"), this);
    edtAliasPath = new QLineEdit(this);
    edtAliasPath->setObjectName(QStringLiteral("edtAliasPath"));
    edtAliasPath->setMinimumWidth(360);
    lblAliasPath->setBuddy(edtAliasPath);
    btnBrowsePath = BrowseButton(this, "btnBrowsePath");

    auto* fields = new QGridLayout;
    fields->addWidget(lblAliasName, 0, 0, 1, 2);
    fields->addWidget(edtAliasName, 1, 0);
    fields->addWidget(lblAliasPath, 2, 0, 1, 2);
    fields->addWidget(edtAliasPath, 3, 0);
    fields->addWidget(btnBrowsePath, 3, 1);
    const TOkCancelPanel buttons = CreateOkCancelPanel(this, 30, 0);
    btnOK = buttons.OK;
    btnCancel = buttons.Cancel;
    // A push button in a QDialog is auto-default unless told otherwise, and would then answer
    // Enter while it has the focus.
    btnCancel->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addSpacing(8);
    layout->addWidget(buttons.Panel);
    // A fixed dialog border: the dialog keeps the size its contents ask for.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The click runs inside RouteErrors because an exception must not travel out of a slot into
    // Qt's event loop.
    connect(btnBrowsePath, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [&] { edtRestoreCompressedPropertiesButtonClick(); }); });
}

void TfrmAliasEdit::edtRestoreCompressedPropertiesButtonClick()
{
    BrowseInto(this, TMorwickFileDialog::AliasPath, edtAliasPath);
}

} // namespace tarnel
