// Recomputes the selectivity of every index of the connected database (system tables' included), one index
// at a time, each in its own committed transaction, so the optimizer sees new indexes.
#pragma once

#include "Tarnel.Database.Connection.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace tarnel {

// Every index name of the database in ascending order, without the blanks that pad the CHAR column.
QStringList IndexNames(TBaseDBConnection& connection);

// A name as a quoted identifier: inside double quotes, each double quote doubled. Mixed case and blanks
// then reach the server unchanged.
QString QuoteIdentifier(const QString& name);

// Logs "Getting index names...", then per index "Recomputing index "NAME"" before its statement, then
// "Finished.". The first failing statement stops it and propagates; the indexes before it stay recomputed.
void RecomputeIndexSelectivity(TBaseDBConnection& connection, const std::function<void(const QString&)>& log);

} // namespace tarnel
