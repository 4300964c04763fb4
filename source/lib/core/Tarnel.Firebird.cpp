/*
 * Supplies the default database extension and appends it to names that lack one.
 */
#include "Tarnel.Firebird.h"

namespace tarnel {

QString DefaultDatabaseExt()
{
    return QStringLiteral("fdb");
}

QString AddDefaultDatabaseExt(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // In "/data.d/shop" the dot precedes the last slash, so the extension is still added; with
    // neither present, -1 > -1 is false too.
    if (dot > fileName.lastIndexOf(QLatin1Char('/')))
        return fileName;
    return QStringLiteral("%1.%2").arg(fileName, DefaultDatabaseExt());
}

}  // namespace tarnel
