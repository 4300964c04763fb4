// The console event sink: turns component events into console lines.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace tarnel::dastrel {

class TEventHandler {
public:
    // Status of the backup component and of the connection pool.
    void DoStatus(QObject* sender, const QString& statusText);
    // Entries of the run's log file component: the texts joined by TAB as one console line.
    void DoLogEntry(QObject* sender, const QStringList& statusTexts);
    // Progress of the export component: a line every 100 records; never aborts.
    void DoExportProgress(QObject* sender, int curValue, int maxValue, bool& abort);
};

} // namespace tarnel::dastrel
