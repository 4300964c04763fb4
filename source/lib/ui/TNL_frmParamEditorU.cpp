#include "TNL_frmParamEditorU.h"

#include "Tarnel.Lists.Params.h"
#include "Tarnel.UI.Database.ParamControls.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {

TfrmParamEditor::TfrmParamEditor(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmParamEditor"));
    setWindowTitle(QStringLiteral("Edit Parameters"));
    resize(473, 334);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 7, 7, 0);
    ParamPageControl1 = new TParamPageControl(this);
    ParamPageControl1->setObjectName(QStringLiteral("ParamPageControl1"));
    ParamPageControl1->MaxDisplayNameWidth = 250;
    column->addWidget(ParamPageControl1, 1);
    auto* panel = new QWidget(this);
    panel->setFixedHeight(29);
    auto* buttons = new QHBoxLayout(panel);
    buttons->setContentsMargins(0, 2, 0, 2);
    buttons->addStretch(1);
    btnOK = new QPushButton(QStringLiteral("&OK"), panel);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), panel);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    column->addWidget(panel);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// OK applies the rows; a value that cannot be taken (a float that is no number) keeps the window open.
void TfrmParamEditor::done(int result)
{
    if (result == QDialog::Accepted && !RouteErrors(this, [&] { ParamPageControl1->ApplyValues(); }))
        return;
    QDialog::done(result);
}

bool TfrmParamEditor::EditQueryParams(TParamList& params, TTarnelDB* session)
{
    TfrmParamEditor form(QApplication::activeWindow());
    form.ParamPageControl1->SetTarnelDB(session);
    form.ParamPageControl1->SetParamList(params);
    form.ParamPageControl1->SetActive(true);
    if (form.exec() != QDialog::Accepted)
        return false;
    params.Assign(form.ParamPageControl1->ParamList());
    return true;
}

} // namespace tarnel
