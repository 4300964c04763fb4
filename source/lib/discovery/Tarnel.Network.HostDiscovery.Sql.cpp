/*
 * Runs parameterised statements for the discovery code: SelectRows prepares a query, binds and
 * executes it through ExecuteWith, then passes the rows on one at a time.
 */
#include "Tarnel.Network.HostDiscovery.Sql.h"

#include "FirebirdClient/FbError.h"

namespace tarnel {

using platform::FbStatement;
using platform::FbValue;

void BindParams(FbStatement& stmt, platform::FbTransaction& tr, const TSqlParams& params)
{
    stmt.bind(tr, [&params](const QString& name) -> const FbValue* {
        // The keys of params are upper case, so the statement's name is raised to match; a null
        // pointer reports a name that has no value.
        auto it = params.constFind(name.toUpper());
        return it == params.constEnd() ? nullptr : &it.value();
    });
}

void ExecuteWith(FbStatement& stmt, platform::FbTransaction& tr, const TSqlParams& params)
{
    BindParams(stmt, tr, params);
    stmt.execute(tr);
}

void SelectRows(platform::FbAttachment& db, platform::FbTransaction& tr, const QString& sql, const TSqlParams& params,
                const std::function<bool(const FbStatement&)>& onRow)
{
    FbStatement stmt(db);
    stmt.prepare(tr, sql);
    ExecuteWith(stmt, tr, params);
    while (stmt.fetch()) {
        if (!onRow(stmt)) {
            stmt.closeCursor();
            break;
        }
    }
}

// Doubling the inner quotes keeps the name a single identifier: a"b becomes "a""b".
QString QuotedIdentifier(const QString& name)
{
    QString doubled = name;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

bool IsLockConflict(const std::exception& error)
{
    // An exception of another type gives a null pointer here and so counts as no conflict.
    const auto* e = dynamic_cast<const platform::EFIBInterBaseError*>(&error);
    return e && (e->hasCode(isc_lock_conflict) || e->hasCode(isc_deadlock) || e->hasCode(isc_update_conflict));
}

} // namespace tarnel
