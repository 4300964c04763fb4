// The server log, statistics, sweep, shutdown, restart and index selectivity pages of the maintenance wizard.
#include "frmMorwickU.h"

#include "Tarnel.Database.Session.h"

#include <QWidget>

namespace tarnel {

TDBConnectionSettings TfrmMorwick::ServiceParams(bool serverOnly) const
{
    const TTarnelDB& db = *m_session;
    TDBConnectionSettings s;
    s.Server = db.Servername;
    s.Port = db.Port;
    s.Username = db.Username;
    s.Password = db.Password;
    if (!serverOnly)
        s.Database = db.Databasename;
    return s;
}

namespace {
QWidget* EmptyPage(QWidget* parent, const char* name)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QString::fromLatin1(name));
    return page;
}
} // namespace

QWidget* TfrmMorwick::CreateServerLogsPage() { return EmptyPage(this, "wtabServerLogs"); }
QWidget* TfrmMorwick::CreateDatabaseStatisticsPage() { return EmptyPage(this, "wtabDatabaseStatistics"); }
QWidget* TfrmMorwick::CreateSweepPage() { return EmptyPage(this, "wtabSweep"); }
QWidget* TfrmMorwick::CreateShutdownPage() { return EmptyPage(this, "wtabShutdown"); }
QWidget* TfrmMorwick::CreateRestartPage() { return EmptyPage(this, "wtabRestart"); }
QWidget* TfrmMorwick::CreateRecalculateIndexesPage() { return EmptyPage(this, "wtabRecalculateIndexes"); }

void TfrmMorwick::ShowServerLog() { FinishOperation(); }
void TfrmMorwick::ShowDatabaseStatistics() { FinishOperation(); }
void TfrmMorwick::SweepDatabase() { FinishOperation(); }
void TfrmMorwick::ShutdownDatabase() { FinishOperation(); }
void TfrmMorwick::BringDatabaseOnline() { FinishOperation(); }
void TfrmMorwick::RecomputeIndexSelectivity() { FinishOperation(); }

} // namespace tarnel
