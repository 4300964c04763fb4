/*
 * Passes component status texts and log entries on to the console and thins export progress to one
 * line per hundred records.
 */
#include "DastrelEventHandler.h"

#include "DastrelConsole.h"

namespace tarnel::dastrel {

void TEventHandler::DoStatus(QObject* sender, const QString& statusText)
{
    DoLogEntry(sender, QStringList{statusText});
}

void TEventHandler::DoLogEntry(QObject*, const QStringList& statusTexts)
{
    WriteConsoleLogFields(statusTexts);
}

void TEventHandler::DoExportProgress(QObject*, int curValue, int, bool&)
{
    // Zero is divisible by 100 too; the first test keeps it silent.
    if (curValue > 0 && curValue % 100 == 0)
        WriteConsoleLog(QStringLiteral("Exported %1 records...").arg(curValue));
}

} // namespace tarnel::dastrel
