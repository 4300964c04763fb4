// The event alerter: waits for database events on a thread of its own and hands each alert to the thread
// the alerter lives on (the main thread) with the count of each event since the last alert.
#pragma once

#include "FbAttachment.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

namespace tarnel::platform {

class FbEventAlerter : public QObject {
    Q_OBJECT
public:
    // `db` must stay attached while events are registered; the owner unregisters before it detaches.
    explicit FbEventAlerter(FbAttachment& db, QObject* parent = nullptr);
    ~FbEventAlerter() override; // unregisters; a client callback that comes later finds nothing to touch

    // Called on the alerter's thread once per event name that occurred, with its count since the last alert.
    void setOnAlert(std::function<void(const QString& name, int count)> onAlert) { m_onAlert = std::move(onAlert); }

    QStringList& eventNames() { return m_names; }
    const QStringList& eventNames() const { return m_names; }
    // Queues a request for every name (names beyond 15 go into further requests) and waits for the first
    // answer, which only sets the baseline counts and is not reported: events posted afterwards are.
    void registerEvents();
    void unregisterEvents();
    bool isRegistered() const { return !m_requests.empty(); }

protected:
    bool event(QEvent* e) override;

private:
    class Request;
    void deliver(const QList<QPair<QString, int>>& counts);

    FbAttachment& m_db;
    QStringList m_names;
    std::function<void(const QString&, int)> m_onAlert;
    std::vector<std::unique_ptr<Request>> m_requests;
};

} // namespace tarnel::platform
