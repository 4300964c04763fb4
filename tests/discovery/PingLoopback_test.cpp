// The ping client's choice of socket, over loopback only: the datagram kind where the system lets this
// group have it, the raw kind otherwise.
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.Ping.h"

#include <QFile>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace tarnel;

namespace {

// Reads the lowest and highest group that may open ICMP datagram sockets, both included. A range
// of "1 0" admits nobody, as no group is at least 1 and at most 0. If the file cannot be read, the
// answer is no.
bool DatagramAllowed()
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // The two numbers are separated by a tab, which simplified() turns into the single blank that
    // split expects.
    const QList<QByteArray> range = f.readAll().simplified().split(' ');
    const auto gid = static_cast<long long>(getgid());
    return range.size() == 2 && range[0].toLongLong() <= gid && gid <= range[1].toLongLong();
}

TPingOptions Options(TPingSocketKind kind)
{
    TPingOptions o;
    o.Kind = kind;
    o.TimeoutMs = 2000;
    return o;
}

} // namespace

TEST(PingLoopback, DatagramFirstThenRaw)
{
    const bool datagram = DatagramAllowed();
    // Raw sockets are expected only for root.
    const bool raw = geteuid() == 0;
    if (!datagram && !raw)
        GTEST_SKIP() << "neither ICMP datagram sockets nor raw sockets are allowed here";

    TPingClient automatic(Options(TPingSocketKind::Auto));
    EXPECT_TRUE(automatic.Ping(QStringLiteral("127.0.0.1")).Answered);
    // The kind is asked after a ping, for IPv4 here. Datagram wins even when raw would work too.
    EXPECT_EQ(automatic.SocketKind(false), datagram ? TPingSocketKind::Datagram : TPingSocketKind::Raw);

    if (!datagram) {
        // The client is made outside the try block, so the error has to come from Ping, not from
        // the constructor.
        TPingClient only(Options(TPingSocketKind::Datagram));
        try {
            only.Ping(QStringLiteral("127.0.0.1"));
            ADD_FAILURE() << "no exception";
        } catch (const ETarnelError& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("Cannot open an ICMP socket: ")))
                << qPrintable(e.message());
        }
    }
    // Forcing the raw kind covers it even where the automatic choice took a datagram socket, and
    // for both address families.
    if (raw) {
        TPingClient rawOnly(Options(TPingSocketKind::Raw));
        EXPECT_TRUE(rawOnly.Ping(QStringLiteral("127.0.0.1")).Answered);
        EXPECT_TRUE(rawOnly.Ping(QStringLiteral("::1")).Answered);
        EXPECT_EQ(rawOnly.SocketKind(true), TPingSocketKind::Raw);
    }
}
