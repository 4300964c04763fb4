#include "Tarnel.UI.ErrorRouter.h"

#include "FirebirdClient/FbError.h"
#include "TNL_frmDBLoginU.h"
#include "TNL_frmHostDiscoveryU.h"
#include "TNL_frmParamEditorU.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Database.BlockingCall.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.ReportsAndExports.h"
#include "Tarnel.UI.BusyCall.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.Helpers.h"

#include <QApplication>
#include <QCursor>
#include <QMessageBox>

namespace tarnel {

namespace {

TErrorBoxHook& WarningHook()
{
    static TErrorBoxHook hook;
    return hook;
}

TDatabaseErrorHook& DatabaseHook()
{
    static TDatabaseErrorHook hook;
    return hook;
}

} // namespace

void SetWarningBoxHook(TErrorBoxHook hook)
{
    WarningHook() = std::move(hook);
}

void SetDatabaseErrorHook(TDatabaseErrorHook hook)
{
    DatabaseHook() = std::move(hook);
}

void ShowWarningBox(QWidget* parent, const QString& text)
{
    if (WarningHook()) {
        WarningHook()(parent, text);
        return;
    }
    QMessageBox::warning(parent, QApplication::applicationDisplayName(), text);
}

void ShowRoutedError(QWidget* parent, const std::exception& error)
{
    if (dynamic_cast<const EAbort*>(&error))
        return;
    // A busy cursor left by the failed work would hide the box's own cursor.
    ResetHourGlass();
    if (dynamic_cast<const platform::EFIBInterBaseError*>(&error)) {
        if (DatabaseHook())
            DatabaseHook()(parent, error);
        else
            ShowWarningBox(parent, GetDatabaseErrorText(error, 0));
        return;
    }
    ShowWarningBox(parent, ExceptionMessage(error));
}

void InstallUIHooks()
{
    SetHourGlassHook([](bool busy) {
        if (!qApp)
            return;
        if (busy) {
            if (!QApplication::overrideCursor())
                QApplication::setOverrideCursor(Qt::WaitCursor);
        } else {
            while (QApplication::overrideCursor())
                QApplication::restoreOverrideCursor();
        }
    });
    SetDatabaseErrorHook(ShowDatabaseErrorDialog);
    TReportExport::SetAskQueryParams(TfrmParamEditor::EditQueryParams);
    SetDiscoveryProgressHook(TfrmHostDiscovery::ShowForDiscovery);
    TTarnelDB::SetLoginDialogHook(
        [](TTarnelDB& session, const QString& caption) { return TfrmTNLDBLogin::ShowLoginDialog(session, caption); });
    FitWindowsIntoScreenWhenShown();
    // No window waits on a server on its own thread.
    SetBlockingCallRunner([](const QString& what, const std::function<void()>& call) {
        RunWithBusyWindow(QApplication::activeWindow(), what, call);
    });
}

} // namespace tarnel
