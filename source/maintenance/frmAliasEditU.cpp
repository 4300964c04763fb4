#include "frmAliasEditU.h"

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
    btnBrowsePath = new QPushButton(QStringLiteral("..."), this);
    btnBrowsePath->setObjectName(QStringLiteral("btnBrowsePath"));
    btnBrowsePath->setFixedWidth(32);
    btnBrowsePath->setAutoDefault(false);
    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);

    auto* fields = new QGridLayout;
    fields->addWidget(lblAliasName, 0, 0, 1, 2);
    fields->addWidget(edtAliasName, 1, 0);
    fields->addWidget(lblAliasPath, 2, 0, 1, 2);
    fields->addWidget(edtAliasPath, 3, 0);
    fields->addWidget(btnBrowsePath, 3, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    // A fixed dialog border: the dialog keeps the size its contents ask for.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnBrowsePath, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [&] { edtRestoreCompressedPropertiesButtonClick(); }); });
}

void TfrmAliasEdit::edtRestoreCompressedPropertiesButtonClick()
{
    QStringList files = MorwickDialogs().ChooseFiles(this, TMorwickFileDialog::AliasPath, edtAliasPath->text());
    files.removeAll(QString());
    if (!files.isEmpty())
        edtAliasPath->setText(files.first());
}

} // namespace tarnel
