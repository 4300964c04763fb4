/*
 * Two SingleInstance objects in one process play two copies of a program. The one that takes the
 * name first listens on a local socket in the lock folder; a later one sends it a request, which
 * arrives as the restoreRequested signal. Each test creates its RuntimeFolder before any instance,
 * so the locks and sockets land in a temporary folder. Signals are counted while SpinUntil runs
 * the event loop.
 */
#include "Process/SingleInstance.h"
#include "RuntimeFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using tarnel::platform::SingleInstance;

namespace {

// Gives up after five seconds. The condition is asked once more at the end, so one that came true
// in the last pass still counts.
bool SpinUntil(const std::function<bool()>& done)
{
    const QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

const QString kName = QStringLiteral("{76BE4A92-618D-4483-8F4F-0FB537D8D4D1}");

} // namespace

TEST(SingleInstance, LaterCopyAsksTheRunningOneToRestore)
{
    RuntimeFolder runtime;
    SingleInstance first(kName);
    ASSERT_TRUE(first.isFirst());
    EXPECT_TRUE(first.socketPath().startsWith(runtime.lock + QLatin1Char('/')));
    int restores = 0;
    QObject::connect(&first, &SingleInstance::restoreRequested, [&] { ++restores; });

    SingleInstance second(kName);
    EXPECT_FALSE(second.isFirst());
    EXPECT_TRUE(second.sendRestore());
    EXPECT_TRUE(SpinUntil([&] { return restores == 1; }));

    // Anything but the one request line does nothing.
    for (const QByteArray& junk : {QByteArray("restorex\n"), QByteArray(200, 'r'), QByteArray("RESTORE\n")}) {
        QLocalSocket socket;
        socket.connectToServer(first.socketPath());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(junk);
        socket.waitForBytesWritten(2000);
        // Waits for the listener to hang up. The result is not checked; what matters is the
        // restore count below.
        SpinUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; });
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(restores, 1);
}

TEST(SingleInstance, NameIsFreeAgainAfterTheRunningCopyEndsAndAStaleSocketIsReplaced)
{
    RuntimeFolder runtime;
    {
        SingleInstance first(kName);
        ASSERT_TRUE(first.isFirst());
    }
    // A socket file left by a copy that died does not keep the next copy from listening.
    QFile stale(runtime.lock + QLatin1Char('/') + kName + QStringLiteral(".sock"));
    // Opening for writing leaves an ordinary empty file at the socket's path.
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance again(kName);
    EXPECT_TRUE(again.isFirst());
    int restores = 0;
    QObject::connect(&again, &SingleInstance::restoreRequested, [&] { ++restores; });
    SingleInstance later(kName);
    EXPECT_TRUE(later.sendRestore());
    EXPECT_TRUE(SpinUntil([&] { return restores == 1; }));
}

TEST(SingleInstance, RestoreWithNobodyListeningGivesUp)
{
    RuntimeFolder runtime;
    SingleInstance lone(kName);
    ASSERT_TRUE(lone.isFirst());
    // A name held by a lock whose socket is gone: the request times out instead of hanging.
    SingleInstance second(kName);
    // The lock stays with lone, so the name is still taken, but there is nothing left to connect
    // to.
    QFile::remove(lone.socketPath());
    QDeadlineTimer t(10000);
    EXPECT_FALSE(second.sendRestore(300));
    EXPECT_FALSE(t.hasExpired());
}
