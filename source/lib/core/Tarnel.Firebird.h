// The database file extension.
#pragma once

#include <QString>

namespace tarnel {

// "fdb"
QString DefaultDatabaseExt();
// fileName unchanged when it has an extension, else fileName + ".fdb".
QString AddDefaultDatabaseExt(const QString& fileName);

}  // namespace tarnel
