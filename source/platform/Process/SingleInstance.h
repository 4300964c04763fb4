// One running copy of a program per user: a lock file names the copy that runs, and a local socket beside it,
// in the user's private lock folder, carries a later copy's request to bring the running one to the front.
#pragma once

#include "Process/NamedMutex.h"

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace tarnel::platform {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the text both the lock file and the socket are named by (a GUID text for the GUI programs).
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True for the copy that holds the name and listens; false for a later copy.
    bool isFirst() const { return m_server != nullptr; }
    // A later copy asks the running one to come to the front. The running copy may still be starting, so the
    // connection is tried again until timeoutMs have passed. False when nobody took the request.
    bool sendRestore(int timeoutMs = 3000) const;
    QString socketPath() const { return m_socketPath; }

    // The one request understood, a line of its own.
    static constexpr char kRestoreMessage[] = "restore\n";

signals:
    // The running copy was asked to come to the front.
    void restoreRequested();

private:
    void acceptConnection();
    void readRequest(QLocalSocket* socket);

    NamedMutex m_mutex;
    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace tarnel::platform
