// Finds the ":NAME" parameters of a statement text, skipping strings, quoted names and comments.
#pragma once

#include <QString>
#include <QStringList>

namespace tarnel::platform {

struct FbParamPosition {
    QString name;  // as written (a quoted name keeps its case, an unquoted one is upper-cased)
    int start = 0;  // offset of the ':'
    int length = 0;  // up to the end of the name
};

struct FbScannedSql {
    QString sql;  // the text with every parameter replaced by '?'
    QList<FbParamPosition> params;  // in the order they occur; a name used twice occurs twice
    QStringList names() const;
};

// The parameters of `sql`: ":NAME" (letters, digits, '_' and '$', starting with a letter or '_') or ':"Quoted"'.
// Text inside '...' strings, "..." quoted names, -- line comments and /* */ comments is not looked at.
FbScannedSql ScanParams(const QString& sql);

// Just the names, in order of occurrence.
QStringList ScanParamNames(const QString& sql);

}  // namespace tarnel::platform
