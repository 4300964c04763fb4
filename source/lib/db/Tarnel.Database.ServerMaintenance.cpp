#include "Tarnel.Database.ServerMaintenance.h"

#include "FirebirdClient/FbService.h"
#include "Tarnel.Exceptions.h"

#include <ibase.h>

#include <QDeadlineTimer>

#include <chrono>
#include <future>

namespace tarnel {

using platform::FbParamBlock;
using platform::FbService;

namespace {

// Seconds our own wait for a shutdown or online action may run beyond the server's wait.
constexpr int kActionGraceSeconds = 60;

// The most output a listing reads (a server log is rarely more than a few MB).
constexpr qsizetype kMaxListingBytes = qsizetype(256) * 1024 * 1024;

void Log(const TMaintenanceOutput& out, const QString& line)
{
    if (out.log)
        out.log(line);
}

bool Cancelled(const TMaintenanceOutput& out)
{
    return out.cancelRequested && out.cancelRequested();
}

void Idle(const TMaintenanceOutput& out)
{
    if (out.idle)
        out.idle();
}

// The service of one operation: attached by the constructor, detached by the destructor whatever happens.
class AttachedService {
public:
    explicit AttachedService(const TDBConnectionSettings& s)
    {
        m_service.attach(s.Server, s.Port, s.Username, s.Password);
    }
    ~AttachedService()
    {
        try {
            m_service.detach();
        } catch (const std::exception&) {
            // The server may already have dropped the attachment; the handle is gone either way.
        }
    }
    AttachedService(const AttachedService&) = delete;
    AttachedService& operator=(const AttachedService&) = delete;
    FbService& operator*() { return m_service; }
    FbService* operator->() { return &m_service; }

private:
    FbService m_service;
};

// Logs every line of the running action until its end or a cancel; true when cancelled. The server is not
// told to stop: detaching is all the services manager offers for these actions. The output comes a full answer
// at a time (a large server log would take minutes a line at a time), bounded in all.
bool ListingLoop(FbService& service, const TMaintenanceOutput& out, bool trim)
{
    platform::FbServiceLines lines(service, kMaxListingBytes);
    for (;;) {
        if (Cancelled(out))
            return true;
        FbService::Poll p = lines.next(1);
        switch (p.kind) {
        case FbService::Poll::Kind::End:
            return false;
        case FbService::Poll::Kind::NothingYet:
            Idle(out);
            break;
        case FbService::Poll::Kind::Line:
            Log(out, trim ? p.line.trimmed() : p.line);
            break;
        }
    }
}

// Waits for an action without output (shutdown, online) to end; the service raises the server's error when
// the action failed. Bounded: past the deadline the action counts as failed.
void WaitForAction(FbService& service, const TMaintenanceOutput& out, int seconds, const QString& what)
{
    QDeadlineTimer deadline(static_cast<qint64>(seconds) * 1000);
    for (;;) {
        const FbService::Poll p = service.pollLine(1);
        if (p.kind == FbService::Poll::Kind::End)
            return;
        if (deadline.hasExpired())
            throw ETarnelError(
                QStringLiteral("The server did not finish %1 within %2 seconds.").arg(what).arg(seconds));
        Idle(out);
    }
}

// Starts an action while the caller idles: the services manager holds the starting call for as long as some
// actions run (a shutdown for its whole wait), and the caller's window must stay alive.
void StartWhileIdling(FbService& service, const FbParamBlock& request, const TMaintenanceOutput& out)
{
    RunWhileIdling([&] { service.start(request); }, out.idle);
}

TMaintenanceResult EndOfListing(const TMaintenanceOutput& out, bool cancelled, bool stampLine)
{
    if (stampLine)
        Log(out, QString());
    Log(out, cancelled ? QStringLiteral("Cancelled") : QStringLiteral("Done"));
    return cancelled ? TMaintenanceResult::Cancelled : TMaintenanceResult::Done;
}

} // namespace

void RunWhileIdling(const std::function<void()>& work, const std::function<void()>& idle)
{
    if (!idle) {
        work();
        return;
    }
    auto done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        idle();
    done.get();
}

unsigned StatisticsOptions(TStatisticsKind kind)
{
    switch (kind) {
    case TStatisticsKind::AllStatistics:
        // Firebird 3 refuses the header option beside the others; their listing starts with the header
        // page all the same.
        return isc_spb_sts_data_pages | isc_spb_sts_idx_pages | isc_spb_sts_sys_relations;
    case TStatisticsKind::DataPages:
        return isc_spb_sts_data_pages;
    case TStatisticsKind::HeaderPage:
        return isc_spb_sts_hdr_pages;
    case TStatisticsKind::IndexPages:
        return isc_spb_sts_idx_pages;
    case TStatisticsKind::SystemRelations:
        return isc_spb_sts_sys_relations;
    }
    return 0;
}

TMaintenanceResult ShowServerLog(const TDBConnectionSettings& server, const TMaintenanceOutput& out)
{
    AttachedService service(server);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_get_fb_log);
    StartWhileIdling(*service, request, out);
    const bool cancelled = ListingLoop(*service, out, false);
    return EndOfListing(out, cancelled, true);
}

TMaintenanceResult ShowDatabaseStatistics(const TDBConnectionSettings& server, TStatisticsKind kind,
                                          const TMaintenanceOutput& out)
{
    AttachedService service(server);
    bool cancelled = false;
    try {
        FbParamBlock request(0);
        request.addTag(isc_action_svc_db_stats);
        request.addServiceString(isc_spb_dbname, server.Database);
        request.addServiceInt(isc_spb_options, StatisticsOptions(kind));
        StartWhileIdling(*service, request, out);
        Log(out, QStringLiteral("Database Statistics - ") + server.Database);
        cancelled = ListingLoop(*service, out, true);
    } catch (const std::exception&) {
        return TMaintenanceResult::Incomplete;
    }
    EndOfListing(out, cancelled, true);
    return cancelled ? TMaintenanceResult::Cancelled : TMaintenanceResult::Done;
}

TMaintenanceResult SweepDatabase(const TDBConnectionSettings& server, const TMaintenanceOutput& out)
{
    AttachedService service(server);
    Log(out, QStringLiteral("Sweeping. Please wait..."));
    FbParamBlock request(0);
    request.addTag(isc_action_svc_repair);
    request.addServiceString(isc_spb_dbname, server.Database);
    request.addServiceInt(isc_spb_options, isc_spb_rpr_sweep_db);
    StartWhileIdling(*service, request, out);
    const bool cancelled = ListingLoop(*service, out, false);
    return EndOfListing(out, cancelled, false);
}

void ShutdownDatabase(const TDBConnectionSettings& server, TShutdownMode mode, int waitSeconds,
                      const TMaintenanceOutput& out)
{
    if (waitSeconds < 0)
        throw ETarnelError(QStringLiteral("The wait time cannot be negative."));
    Log(out, QStringLiteral("Attaching to database."));
    AttachedService service(server);
    Log(out, QStringLiteral("Shutting down database. Please wait..."));
    FbParamBlock request(0);
    request.addTag(isc_action_svc_properties);
    request.addServiceString(isc_spb_dbname, server.Database);
    const uint8_t item = mode == TShutdownMode::DenyTransaction  ? isc_spb_prp_deny_new_transactions
                         : mode == TShutdownMode::DenyAttachment ? isc_spb_prp_deny_new_attachments
                                                                 : isc_spb_prp_shutdown_db;
    request.addServiceInt(item, static_cast<uint32_t>(waitSeconds));
    StartWhileIdling(*service, request, out);
    WaitForAction(*service, out, waitSeconds + kActionGraceSeconds, QStringLiteral("the shutdown"));
    Log(out, QStringLiteral("Database successfully shutdown. Only SYSDBA can now attach."));
}

void BringDatabaseOnline(const TDBConnectionSettings& server, const TMaintenanceOutput& out)
{
    Log(out, QStringLiteral("Attaching to database."));
    AttachedService service(server);
    Log(out, QStringLiteral("Restarting database. Please wait..."));
    FbParamBlock request(0);
    request.addTag(isc_action_svc_properties);
    request.addServiceString(isc_spb_dbname, server.Database);
    request.addServiceInt(isc_spb_options, isc_spb_prp_db_online);
    try {
        StartWhileIdling(*service, request, out);
        WaitForAction(*service, out, kActionGraceSeconds, QStringLiteral("bringing the database online"));
    } catch (const platform::EFIBInterBaseError& e) {
        // Firebird 3 refuses to bring an online database online; what was asked for holds already.
        if (!e.hasCode(isc_bad_shutdown_mode))
            throw;
    }
    Log(out, QStringLiteral("Database successfully restarted."));
}

} // namespace tarnel
