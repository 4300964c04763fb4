// The server log, statistics, sweep, shutdown, restart and index selectivity pages of the maintenance wizard.
#include "frmMorwickU.h"

#include "Tarnel.Database.IndexSelectivity.h"
#include "Tarnel.Database.ServerMaintenance.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.UI.BusyCall.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
    const char* const captions[] = {"A&ll Statistics", "&Data pages", "H&eader page", "&Index pages",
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

void TfrmMorwick::RunServiceCall(const std::function<void(const TMaintenanceOutput& out)>& call)
{
    struct Shared {
        std::atomic<bool> cancel{false};
        std::atomic<bool> givenUp{false}; // its lines no longer belong on the page
        std::atomic<int> unshown{0};       // lines handed on that the page does not show yet
    };
    const auto shared = std::make_shared<Shared>();
    TMaintenanceOutput out;
    // From the call's own thread: every line is handed to the window's thread, in order. A listing read a full
    // answer at a time runs no further ahead of the page than a bounded number of lines, so a Cancel stops it
    // near what the page shows and the lines in flight stay few.
    out.log = [this, shared](const QString& line) {
        constexpr int kMaxUnshownLines = 500;
        while (shared->unshown >= kMaxUnshownLines && !shared->givenUp && !shared->cancel)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (shared->givenUp)
            return;
        const QString text = LogLineText(QDateTime::currentDateTime(), line);
        ++shared->unshown;
        QMetaObject::invokeMethod(
            this,
            [this, shared, text] {
                --shared->unshown;
                if (!shared->givenUp)
                    memOutput->appendPlainText(text);
            },
            Qt::QueuedConnection);
    };
    out.cancelRequested = [shared] { return shared->cancel.load(); };
    try {
        RunOffWindowThread([call, out] { call(out); },
                           [this, shared] {
                               if (m_cancelRequested)
                                   shared->cancel = true;
                               return m_cancelRequested;
                           });
    } catch (const EAbort&) {
        shared->givenUp = true;
        // The server holds the call: the page says so and lets go of it.
        LogLine(QString());
        LogLine(QStringLiteral("Cancelled"));
        return;
    } catch (...) {
        QCoreApplication::sendPostedEvents(this); // its lines come before the error's
        throw;
    }
    // The last lines are still on their way.
    QCoreApplication::sendPostedEvents(this);
}

// Each operation ends with FinishOperation when it succeeds; an error leaves through RunSelectedOperation,
// which logs it and finishes the operation itself.

void TfrmMorwick::ShowServerLog()
{
    RunServiceCall([server = ServiceParams(true)](const TMaintenanceOutput& out) { tarnel::ShowServerLog(server, out); });
    FinishOperation();
}

void TfrmMorwick::ShowDatabaseStatistics()
{
    // The group is exclusive and starts on its first item, so one item is always chosen.
    const auto kind = static_cast<TStatisticsKind>(std::max(DatabaseStatsIndex(), 0));
    const auto result = std::make_shared<TMaintenanceResult>(TMaintenanceResult::Cancelled);
    RunServiceCall([server = ServiceParams(), kind, result](const TMaintenanceOutput& out) {
        *result = tarnel::ShowDatabaseStatistics(server, kind, out);
    });
    if (*result == TMaintenanceResult::Incomplete)
        MorwickDialogs().Message(this, QString::fromLatin1(kStatisticsIncompleteText));
    FinishOperation();
}

void TfrmMorwick::SweepDatabase()
{
    RunServiceCall([server = ServiceParams()](const TMaintenanceOutput& out) { tarnel::SweepDatabase(server, out); });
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
    RunServiceCall([params, mode = static_cast<TShutdownMode>(cbShutdownMode->currentIndex()),
                    wait = edtWaitTime->value()](const TMaintenanceOutput& out) {
        tarnel::ShutdownDatabase(params, mode, wait, out);
    });
    FinishOperation();
}

void TfrmMorwick::BringDatabaseOnline()
{
    RunServiceCall([server = ServiceParams()](const TMaintenanceOutput& out) { tarnel::BringDatabaseOnline(server, out); });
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
