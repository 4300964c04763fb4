/*
 * Turns a caught exception into something the user sees, and connects the lower layers to the
 * windows they need. An error enters at ShowRoutedError, which drops it, hands it to the database
 * hook or passes its text to ShowWarningBox; that in turn uses the warning hook, a scrolling list
 * or a plain message box. The two hooks are shared by the whole process and have no lock.
 * InstallUIHooks sets the database hook and leaves the warning hook alone.
 */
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
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace tarnel {

namespace {

// A function-local static is built on first use, so the hook can be set or read even during
// start-up. Returning a reference lets SetWarningBoxHook replace it in place.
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

// Lines of a warning past which it is shown in a list that scrolls.
constexpr int kWarningBoxLines = 20;

// A text this long would make a message box taller than a screen, its OK button out of reach.
bool NeedsScrolling(const QString& text)
{
    // Either limit is enough: 20 line breaks, or more than 40 * 20 = 800 characters, so one long
    // line without breaks scrolls too.
    return text.count(QLatin1Char('\n')) >= kWarningBoxLines || text.size() > 40 * kWarningBoxLines;
}

// The warning in a list that scrolls, the box never taller or wider than the screen it opens on.
void ShowScrollingWarningBox(QWidget* parent, const QString& text)
{
    QDialog box(parent);
    box.setObjectName(QStringLiteral("ScrollingWarningBox"));
    box.setWindowTitle(QApplication::applicationDisplayName());
    auto* icon = new QLabel(&box);
    const int side = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    icon->setPixmap(box.style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, &box).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);
    auto* list = new QPlainTextEdit(&box);
    list->setReadOnly(true);
    list->setPlainText(text);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(list, 1);
    auto* layout = new QVBoxLayout(&box);
    layout->addLayout(row, 1);
    layout->addWidget(buttons);
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 640, 480);
    // Room for the window frame, which the box's own size leaves out.
    const QSize most(area.width() * 9 / 10, area.height() * 8 / 10);
    box.setMaximumSize(most);
    const QFontMetrics fm(list->font());
    list->setMinimumSize(fm.horizontalAdvance(QLatin1Char('x')) * 30, fm.lineSpacing() * 5);
    box.resize(std::min(most.width(), std::max(480, fm.horizontalAdvance(QLatin1Char('x')) * 100)),
               std::min(most.height(), fm.lineSpacing() * (kWarningBoxLines + 8)));
    // The area is in desktop coordinates, so the box opens on the parent's screen even when that
    // is not the primary one.
    box.move(area.center() - box.rect().center());
    buttons->button(QDialogButtonBox::Ok)->setFocus();
    box.exec();
}

} // namespace

// An empty hook brings the built-in boxes back, since ShowWarningBox tests it on each call.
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
    if (NeedsScrolling(text))
        ShowScrollingWarningBox(parent, text);
    else
        QMessageBox::warning(parent, QApplication::applicationDisplayName(), text);
}

// RouteErrors calls this from a noexcept function, so an exception that escaped from here would
// end the program.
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
        // Without an application object there is no cursor to change.
        if (!qApp)
            return;
        if (busy) {
            // Qt keeps override cursors on a stack, so one is pushed only when none is set and
            // repeated busy calls do not pile up.
            if (!QApplication::overrideCursor())
                QApplication::setOverrideCursor(Qt::WaitCursor);
        } else {
            // Each restore pops one level, so the loop empties the stack, cursors set elsewhere
            // included.
            while (QApplication::overrideCursor())
                QApplication::restoreOverrideCursor();
        }
    });
    // From here on ShowRoutedError gives database errors to this dialog and no longer to the plain
    // warning box.
    SetDatabaseErrorHook(ShowDatabaseErrorDialog);
    TReportExport::SetAskQueryParams(TfrmParamEditor::EditQueryParams);
    SetDiscoveryProgressHook(TfrmHostDiscovery::ShowForDiscovery);
    TTarnelDB::SetLoginDialogHook(
        [](TTarnelDB& session, const QString& caption) { return TfrmTNLDBLogin::ShowLoginDialog(session, caption); });
    FitWindowsIntoScreenWhenShown();
    // No window waits on a server on its own thread.
    SetBlockingCallRunner([](const QString& what, const std::function<void()>& call) {
        // activeWindow is null when no window of the program has the focus, and the busy window is
        // then given no parent.
        RunWithBusyWindow(QApplication::activeWindow(), what, call);
    });
}

} // namespace tarnel
