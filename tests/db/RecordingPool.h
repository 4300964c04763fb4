// A connection owner that records what its connections report, for tests of the connection layer.
#pragma once

#include "Tarnel.Database.Connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace tarnel::test {

class RecordingPool : public TDBConnectionOwner {
public:
    struct Alert {
        QString name;
        int count = 0;
        bool onMainThread = false;
    };
    QStringList logs;
    QStringList statuses;
    QList<TDBConnectionEventType> events;
    QList<Alert> alerts;

    void Log(const QString& text) override { logs << text; }
    void DoStatus(const QString& text) override { statuses << text; }
    void DoDBConnectionEvent(TBaseDBConnection*, TDBConnectionEventType eventType) override { events << eventType; }
    void DoDBEventAlert(TBaseDBConnection*, const QString& eventName, int eventCount) override
    {
        alerts << Alert{eventName, eventCount, QThread::currentThread() == QCoreApplication::instance()->thread()};
    }
};

// Runs the event loop until `done` holds or a generous deadline passes (a guard against hanging, not a timing).
template <typename F>
bool ProcessEventsUntil(F done, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return done();
}

}  // namespace tarnel::test
