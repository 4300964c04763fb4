// The server log, statistics, sweep, shutdown, restart and index selectivity pages of the maintenance wizard.
#include "frmMorwickU.h"

#include "Tarnel.Database.IndexSelectivity.h"
#include "Tarnel.Database.ServerMaintenance.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnel {

TDBConnectionSettings TfrmMorwick::ServiceParams(bool serverOnly) const
{
    TDBConnectionSettings s = m_session->Login;
    if (serverOnly)
        s.Database.clear();
    return s;
}

namespace {

// A page of the wizard with its explaining text on top; given layoutOut, the caller adds controls below it.
QWidget* TextPage(QWidget* parent, const char* name, const char* text, QVBoxLayout** layoutOut = nullptr)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QString::fromLatin1(name));
    auto* label = new QLabel(QString::fromLatin1(text), page);
    label->setObjectName(QStringLiteral("lblText"));
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 18, 24, 12);
    layout->setSpacing(12);
    layout->addWidget(label);
    if (layoutOut)
        *layoutOut = layout;
    else
        layout->addStretch();
    return page;
}

// The services' output goes to the log page, which keeps the window responsive while they run.
TMaintenanceOutput LogPageOutput(TfrmMorwick& window)
{
    TMaintenanceOutput out;
    out.log = [&window](const QString& line) { window.LogLine(line); };
    out.cancelRequested = [&window] { return window.CancelRequested(); };
    out.idle = [] { QApplication::processEvents(); };
    return out;
}

} // namespace

QWidget* TfrmMorwick::CreateServerLogsPage()
{
    return TextPage(this, "wtabServerLogs",
                    "The server log can often become very large and therefore take a long time to retrieve from the "
                    "server. If you would like to continue and display the server log, click on \"Next\". To perform "
                    "a different function, click on \"Back\"");
}

QWidget* TfrmMorwick::CreateDatabaseStatisticsPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabDatabaseStatistics"));
    auto* group = new QGroupBox(QStringLiteral("Please select the database statistics you would like to see:"), page);
    group->setObjectName(QStringLiteral("rgrpDatabaseStats"));
    rgrpDatabaseStats = group;
    auto* items = new QVBoxLayout(group);
    const char* const captions[] = {"A&ll Statistics", "&Data pages", "&Header page", "&Index pages",
                                    "&System relations"};
    rgrpDatabaseStatsItems.clear();
    for (const char* caption : captions) {
        auto* item = new QRadioButton(QString::fromLatin1(caption), group);
        rgrpDatabaseStatsItems.push_back(item);
        items->addWidget(item);
    }
    rgrpDatabaseStatsItems.front()->setChecked(true);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 18, 24, 12);
    layout->addWidget(group);
    layout->addStretch();
    return page;
}

int TfrmMorwick::DatabaseStatsIndex() const
{
    for (size_t i = 0; i < rgrpDatabaseStatsItems.size(); ++i)
        if (rgrpDatabaseStatsItems[i]->isChecked())
            return static_cast<int>(i);
    return -1;
}

QWidget* TfrmMorwick::CreateSweepPage()
{
    return TextPage(this, "wtabSweep",
                    "Performing a database sweep on a large database can take a long time and lower performance for "
                    "user. If you wish to continue with the sweep, click on the \"Next\" button.");
}

QWidget* TfrmMorwick::CreateShutdownPage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = TextPage(this, "wtabShutdown",
                             "After shutting down the database, all connected users will be disconnected and no new "
                             "users other than SYSDBA will be able to connect until the database is restarted. Click "
                             "\"Next\" to continue shutting down the database.",
                             &layout);
    // In the order of TShutdownMode.
    cbShutdownMode = new QComboBox(page);
    cbShutdownMode->setObjectName(QStringLiteral("cbShutdownMode"));
    cbShutdownMode->addItems(
        {QStringLiteral("Forced"), QStringLiteral("DenyTransaction"), QStringLiteral("DenyAttachment")});
    cbShutdownMode->setCurrentIndex(0);
    edtWaitTime = new QSpinBox(page);
    edtWaitTime->setObjectName(QStringLiteral("edtWaitTime"));
    edtWaitTime->setRange(0, 100);
    edtWaitTime->setValue(5);
    edtWaitTime->setSuffix(QStringLiteral(" s"));
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->addRow(QStringLiteral("Shutdown Mode"), cbShutdownMode);
    form->addRow(QStringLiteral("Wait Time:"), edtWaitTime);
    layout->addLayout(form);
    layout->addStretch();
    return page;
}

QWidget* TfrmMorwick::CreateRestartPage()
{
    return TextPage(this, "wtabRestart",
                    "If the database is currently active, all active users will disconnected. Click \"Next\" to "
                    "restart the database");
}

QWidget* TfrmMorwick::CreateRecalculateIndexesPage()
{
    return TextPage(this, "wtabRecalculateIndexes", "Click \"Next\" to begin recalculating the database indexes.");
}

// Each operation ends with FinishOperation when it succeeds; an error leaves through RunSelectedOperation,
// which logs it and finishes the operation itself.

void TfrmMorwick::ShowServerLog()
{
    tarnel::ShowServerLog(ServiceParams(true), LogPageOutput(*this));
    FinishOperation();
}

void TfrmMorwick::ShowDatabaseStatistics()
{
    // The group is exclusive and starts on its first item, so one item is always chosen.
    const int index = std::max(DatabaseStatsIndex(), 0);
    const TMaintenanceResult result =
        tarnel::ShowDatabaseStatistics(ServiceParams(), static_cast<TStatisticsKind>(index), LogPageOutput(*this));
    if (result == TMaintenanceResult::Incomplete)
        MorwickDialogs().Message(this, QString::fromLatin1(kStatisticsIncompleteText));
    FinishOperation();
}

void TfrmMorwick::SweepDatabase()
{
    tarnel::SweepDatabase(ServiceParams(), LogPageOutput(*this));
    FinishOperation();
}

void TfrmMorwick::ShutdownDatabase()
{
    const TDBConnectionSettings params = ServiceParams();
    // The wizard's own attachment would hold off a shutdown that waits for attachments or transactions to
    // end, and a forced one would leave it dead: it is let go of first. The database name stays for the
    // restart.
    try {
        m_session->Disconnect();
    } catch (const std::exception&) {
        // An attachment the server already dropped cannot be detached cleanly; the session has let go of it.
    }
    btnDisconnect->setEnabled(false);
    lblConnection->setText(QStringLiteral("Not Connected"));
    tarnel::ShutdownDatabase(params, static_cast<TShutdownMode>(cbShutdownMode->currentIndex()), edtWaitTime->value(),
                             LogPageOutput(*this));
    FinishOperation();
}

void TfrmMorwick::BringDatabaseOnline()
{
    tarnel::BringDatabaseOnline(ServiceParams(), LogPageOutput(*this));
    FinishOperation();
}

void TfrmMorwick::RecomputeIndexSelectivity()
{
    TBaseDBConnection* connection = m_session->GetConnection();
    if (!connection)
        throw ETarnelError(QStringLiteral("No database connection is available."));
    tarnel::RecomputeIndexSelectivity(*connection, [this](const QString& line) { LogLine(line); });
    FinishOperation();
}

} // namespace tarnel
