// The few statement helpers the discovery run shares: values by parameter name, rows handed to a callback,
// quoted names, and what a database error means for the run.
#pragma once

#include "FirebirdClient/FbError.h"
#include "FirebirdClient/FbStatement.h"

#include <QHash>
#include <QString>
#include <exception>
#include <functional>

namespace tarnel {

// Parameter values by upper-case name.
using TSqlParams = QHash<QString, platform::FbValue>;

// Binds every ":NAME" of the prepared statement from params (a missing name raises before anything runs).
void BindParams(platform::FbStatement& stmt, platform::FbTransaction& tr, const TSqlParams& params);
void ExecuteWith(platform::FbStatement& stmt, platform::FbTransaction& tr, const TSqlParams& params);
// Prepares and runs a select, handing each row to onRow, which stops the reading by returning false.
void SelectRows(platform::FbAttachment& db, platform::FbTransaction& tr, const QString& sql, const TSqlParams& params,
                const std::function<bool(const platform::FbStatement&)>& onRow);

// A name as a quoted SQL identifier.
QString QuotedIdentifier(const QString& name);

using platform::IsLostConnection;
// The error is another transaction's lock on a row this one wanted to write.
bool IsLockConflict(const std::exception& error);

} // namespace tarnel
