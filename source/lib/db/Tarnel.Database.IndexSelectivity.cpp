/*
 * Reads the index names from the system table into a list, then walks it over the same connection,
 * running one statement per quoted name.
 */
#include "Tarnel.Database.IndexSelectivity.h"

#include "FirebirdClient/FbDataSet.h"

namespace tarnel {

QStringList IndexNames(TBaseDBConnection& connection)
{
    connection.GetParams().Clear();
    return QueryNames(connection, QStringLiteral("SELECT RDB$INDEX_NAME FROM RDB$INDICES ORDER BY RDB$INDEX_NAME"));
}

QString QuoteIdentifier(const QString& name)
{
    QString quoted = name;
    // Inner quotes are doubled before the outer pair is added: A"B becomes "A""B".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

void RecomputeIndexSelectivity(TBaseDBConnection& connection, const std::function<void(const QString&)>& log)
{
    auto say = [&](const QString& line) {
        // An empty log function is allowed; calling one would throw.
        if (log)
            log(line);
    };
    say(QStringLiteral("Getting index names..."));
    const QStringList names = IndexNames(connection);
    for (const QString& name : names) {
        say(QStringLiteral("Recomputing index \"%1\"").arg(name));
        connection.StartTransaction();
        // An identifier cannot be a bound parameter, so the name goes into the text.
        connection.ExecSQL(QStringLiteral("SET STATISTICS INDEX %1").arg(QuoteIdentifier(name)));
        connection.Commit();
    }
    say(QStringLiteral("Finished."));
}

} // namespace tarnel
