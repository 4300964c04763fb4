/*
 * Shows a parameter list for editing and hands the values back on OK. EditQueryParams gives the
 * page control its session and list before activating it, runs the dialog modally, and assigns the
 * control's list to params only when the dialog was accepted.
 */
#include "TNL_frmParamEditorU.h"

#include "Tarnel.Lists.Params.h"
#include "Tarnel.UI.Database.ParamControls.h"
#include "Tarnel.UI.Dialogs.h"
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
    const TOkCancelPanel panel = CreateOkCancelPanel(this, 29, 0);
    btnOK = panel.OK;
    btnCancel = panel.Cancel;
    column->addWidget(panel.Panel);
}

// OK applies the rows; a value that cannot be taken (a float that is no number) keeps the window open.
void TfrmParamEditor::done(int result)
{
    // Applying comes before QDialog::done, since that call hides the window and ends exec;
    // returning early leaves both going. Any result but Accepted skips the apply, so Cancel is not
    // held up by a bad value.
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
