/*
 * Wraps changes to the address structure in a begin, progress and end sequence, and moves subnets
 * inside a savepoint. The two flags set along the way are shared by the whole sequence: one holds
 * the cancel request, the other records that it has already been raised as an exception. A cancel
 * therefore leaves the work loop once, and the closing steps can still report progress without
 * being interrupted again.
 */
#include "Tarnel.Database.Edit.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.UI.ProgressIndicator.h"

#include <QDebug>

namespace tarnel {

namespace {

const QString kMoveSavepoint = QStringLiteral("TNL_MOVE_ITEMS");

} // namespace

TTarnelDBEdit::TTarnelDBEdit(QObject* owner) : TTarnelDBDataComponent(owner) {}

void TTarnelDBEdit::BeginAction(const QString& actionDescription, TProgressDisplayType displayType, bool allowCancel,
                                bool canUndo, bool fireEvent)
{
    // Cleared before the first report, as a cancel left from the previous action would otherwise
    // abort this one at once.
    m_cancel = false;
    m_aborted = false;
    if (fireEvent && OnBeginAction)
        OnBeginAction(this, actionDescription, displayType, allowCancel, canUndo);
    DoProgress(0, 0, QStringLiteral(" "), ptPrimaryReset, m_cancel);
    DoProgress(0, 0, QStringLiteral(" "), ptSecondaryReset, m_cancel);
    ShowHourGlass();
    if (m_indicator) {
        // pdtNone and pdtPrimaryStatusOnly both end up as pdNone; only the other two types show
        // bars.
        m_indicator->SetProgressDisplay(displayType == pdtPrimaryOnly ? pdSingle
                                        : displayType == pdtBoth      ? pdDouble
                                                                      : pdNone);
        m_indicator->SetTitle(actionDescription);
        m_indicator->SetAllowCancel(allowCancel);
        m_indicator->Show(true);
    }
}

void TTarnelDBEdit::EndAction(bool fireEvent)
{
    HideHourGlass();
    try {
        DoProgress(0, 0, QStringLiteral("Done"), ptPrimaryReset, m_cancel);
        DoProgress(0, 0, QStringLiteral("Done"), ptSecondaryReset, m_cancel);
    } catch (...) {
        // A cancel first raised by these closing resets still reaches the host's end event, with
        // m_aborted already true, before it travels on.
        if (fireEvent && OnEndAction)
            OnEndAction(this, m_aborted);
        throw;
    }
    if (fireEvent && OnEndAction)
        OnEndAction(this, m_aborted);
    if (m_indicator)
        m_indicator->Hide();
}

void TTarnelDBEdit::DoProgress(int progressPos, int progressMax, const QString& status, TProgressType progressType,
                               bool& cancel)
{
    if (OnProgress)
        OnProgress(this, progressPos, progressMax, status, progressType, cancel);
    // Resets and debug reports go to the host's handler only; the indicator sees just the two bar
    // types, as bar 0 and bar 1.
    if (m_indicator && (progressType == ptPrimary || progressType == ptSecondary)) {
        m_indicator->UpdateProgress(progressType == ptPrimary ? 0 : 1, status, progressPos, progressMax);
        if (m_indicator->Cancelled())
            cancel = true;
    }
    // The caller's cancel stays true after the throw, so m_aborted is what keeps later reports
    // from throwing again.
    if (cancel && !m_aborted) {
        m_aborted = true;
        throw EAbort();
    }
}

bool TTarnelDBEdit::MoveItems(const TInt64List& subnetIDs, int64_t newParentID)
{
    if (subnetIDs.Count() == 0)
        return false;
    TTarnelDB* session = GetTarnelDB();
    if (!session)
        throw ETarnelError(QStringLiteral("TarnelDB property must be assigned before opening."));
    bool canSelect = false, canInsert = true, canUpdate = true, canDelete = true;
    // Session and rights are dealt with before BeginAction, so an exception from either leaves no
    // action open.
    session->CheckTableRights(QStringLiteral("SUBNETS"), canSelect, canInsert, canUpdate, canDelete);

    BeginAction(QStringLiteral("Move Items"), pdtPrimaryOnly, true, true, true);
    TBaseDBConnection* connection = nullptr;
    // Set only once the SAVEPOINT statement has succeeded; a failure before that has nothing to
    // undo.
    bool savepoint = false;
    try {
        connection = session->GetConnection();
        const QString parent = newParentID == 0 ? QStringLiteral("NULL") : QString::number(newParentID);
        // The rows moved so far go back together when a later one fails or the user cancels; the rest of the
        // open transaction stays as it was.
        connection->ExecSQL(QStringLiteral("SAVEPOINT %1").arg(kMoveSavepoint), true);
        savepoint = true;
        const int count = subnetIDs.Count();
        for (int i = 0; i < count; ++i) {
            // Reported before each update, so a cancel at "Moving item 3 of 3" (i = 2) undoes the
            // two rows already moved.
            DoProgress(i, count, QStringLiteral("Moving item %1 of %2").arg(i + 1).arg(count), ptPrimary, m_cancel);
            connection->ExecSQL(QStringLiteral("UPDATE V_SUBNETS_USER SET PARENT_ID=%1 WHERE SUBNET_ID=%2")
                                    .arg(parent)
                                    .arg(subnetIDs.Items(i).Value()),
                                true);
        }
        // Comes before the release, so a cancel at this last moment can still undo every row.
        DoProgress(count, count, QString(), ptPrimary, m_cancel);
        // Releasing keeps the moved rows as part of the open transaction; no commit is issued
        // here.
        connection->ExecSQL(QStringLiteral("RELEASE SAVEPOINT %1 ONLY").arg(kMoveSavepoint), true);
    } catch (...) {
        if (savepoint) {
            try {
                connection->ExecSQL(QStringLiteral("ROLLBACK TO SAVEPOINT %1").arg(kMoveSavepoint), true);
                // Rolling back to a savepoint leaves it in existence, hence the separate release.
                connection->ExecSQL(QStringLiteral("RELEASE SAVEPOINT %1 ONLY").arg(kMoveSavepoint), true);
            } catch (const std::exception& e) {
                // The original failure is what the user must hear of; the transaction rolls back as a whole.
                qWarning().noquote() << "Undoing a failed move:" << ExceptionMessage(e);
                connection->Rollback();
            }
        }
        EndAction(true);
        // Rethrows the failure that stopped the move, not one met while undoing it, since the
        // inner handler has finished by now.
        throw;
    }
    EndAction(true);
    return true;
}

} // namespace tarnel
