// Server work of the maintenance wizard through the Firebird services manager: the server log, the
// statistics of a database, a sweep, a shutdown in each mode and bringing the database online again. Each
// call attaches its own service for its length with the session's server, port and login, and detaches at
// the end whatever happens. Lines go to the caller as they come; errors propagate as Firebird errors.
#pragma once

#include "Tarnel.Database.Connection.h"

#include <QString>
#include <functional>

namespace tarnel {

// Where output lines go and how the caller stays responsive: `log` takes every line (an empty text is the
// log page's empty stamp line), `cancelRequested` is asked between lines of the cancellable listings, and
// `idle` runs between waits for the server, also while it holds the call that starts an action (the page
// processes window messages there; nothing else of the service is touched meanwhile). All may be empty.
struct TMaintenanceOutput {
    std::function<void(const QString&)> log;
    std::function<bool()> cancelRequested;
    std::function<void()> idle;
};

// Runs work on a helper thread while the calling thread runs idle every 50 ms until it has ended (at once
// without idle); what work raises is raised here. Work must not touch the caller's Qt objects.
void RunWhileIdling(const std::function<void()>& work, const std::function<void()>& idle);

enum class TMaintenanceResult {
    Done,
    Cancelled,
    // The statistics could not all be read (the service refused the start or broke off the listing).
    Incomplete,
};

// Items of the statistics radio group, in its order.
enum class TStatisticsKind { AllStatistics, DataPages, HeaderPage, IndexPages, SystemRelations };

// What the page shows when the statistics come back Incomplete.
inline constexpr const char* kStatisticsIncompleteText =
    "Some of the statistics could not be displayed. To retrieve all statistics you must be logged in as SYSDBA.";

// The modes of the shutdown drop-down, in its order ("Forced", "DenyTransaction", "DenyAttachment").
enum class TShutdownMode { Forced = 0, DenyTransaction = 1, DenyAttachment = 2 };

// The services request option bits of a statistics kind (isc_spb_sts_*); never the database log. All
// statistics are data and index pages and system relations: their listing begins with the header page.
unsigned StatisticsOptions(TStatisticsKind kind);

// Server settings used: Server (empty: the embedded services manager), Port, Username, Password, and
// Database for everything but the server log.

// Lines of the server log; then "", and "Cancelled" or "Done". Cancellable.
TMaintenanceResult ShowServerLog(const TDBConnectionSettings& server, const TMaintenanceOutput& out);

// "Database Statistics - <database>", the service's lines trimmed, "", then "Cancelled" or "Done".
// An error after the attach (no rights, the listing broken off) ends the listing with Incomplete, the
// caller then shows kStatisticsIncompleteText; an error attaching propagates. Cancellable.
TMaintenanceResult ShowDatabaseStatistics(const TDBConnectionSettings& server, TStatisticsKind kind,
                                          const TMaintenanceOutput& out);

// "Sweeping. Please wait...", the service's lines, then "Cancelled" or "Done". Cancellable.
TMaintenanceResult SweepDatabase(const TDBConnectionSettings& server, const TMaintenanceOutput& out);

// "Attaching to database.", "Shutting down database. Please wait...", then, only once the server has
// finished the shutdown without an error, "Database successfully shutdown. Only SYSDBA can now attach.".
// A shutdown the server could not carry out (users still attached after the wait) raises its error. The
// server ends a shutdown after `waitSeconds`; our own wait for it is bounded a minute beyond that.
void ShutdownDatabase(const TDBConnectionSettings& server, TShutdownMode mode, int waitSeconds,
                      const TMaintenanceOutput& out);

// "Attaching to database.", "Restarting database. Please wait...", then "Database successfully restarted."
// once the server accepted it. A database that is already online is accepted as it is.
void BringDatabaseOnline(const TDBConnectionSettings& server, const TMaintenanceOutput& out);

} // namespace tarnel
