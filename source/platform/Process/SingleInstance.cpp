/*
 * The copy that gets the lock clears the old socket file, listens, and turns a valid request line
 * into restoreRequested; a copy that finds the lock taken makes no server and can only call
 * sendRestore. Each accepted socket is read when data arrives and deletes itself once
 * disconnected. On destruction the server goes before the mutex member, so the socket closes while
 * the name is still held.
 */
#include "Process/SingleInstance.h"

#include "Tarnel.Exceptions.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

namespace tarnel::platform {

namespace {

// A client that has not said its line by then is dropped.
constexpr int kRequestTimeoutMs = 5000;
constexpr qint64 kMaxRequestBytes = 64;

} // namespace

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), m_mutex(name),
      m_socketPath(UserLockFolder() + QLatin1Char('/') + name + QStringLiteral(".sock"))
{
    if (!m_mutex.owned())
        return;
    // Holding the lock, any socket file left behind belongs to a copy that has died.
    QLocalServer::removeServer(m_socketPath);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_socketPath))
        throw EFileError(QStringLiteral("Cannot listen on %1: %2").arg(m_socketPath, server->errorString()));
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    m_server = std::move(server);
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The socket is the timer's context, so a client already deleted is not touched when the
        // time is up.
        QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
        // Bytes that came before the connect above may raise no further readyRead.
        if (socket->bytesAvailable() > 0)
            readRequest(socket);
    }
}

void SingleInstance::readRequest(QLocalSocket* socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequestBytes)
            socket->abort();
        return;
    }
    // A longer line is cut at 64 bytes and so cannot equal the request.
    const QByteArray line = socket->readLine(kMaxRequestBytes);
    socket->disconnectFromServer();
    if (line == kRestoreMessage)
        emit restoreRequested();
}

bool SingleInstance::sendRestore(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
            socket.write(kRestoreMessage);
            const bool sent = socket.waitForBytesWritten(int(std::max<qint64>(deadline.remainingTime(), 1)));
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState)
                socket.waitForDisconnected(500);
            // True means the bytes were written, not that the running copy acted on them.
            return sent;
        }
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    return false;
}

} // namespace tarnel::platform
