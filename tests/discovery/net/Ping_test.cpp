#include "TestNetwork.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.Ping.h"

#include <QProcess>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

using Clock = std::chrono::steady_clock;

TPingOptions Options(TPingSocketKind kind, int timeoutMs = 1000)
{
    TPingOptions o;
    o.Kind = kind;
    o.TimeoutMs = timeoutMs;
    return o;
}

// tcpdump in the answering peer's namespace, printing the first `count` packets its filter passes.
class Capture {
public:
    Capture(const char* filter, int count)
    {
        m_process.start(QStringLiteral("ip"),
                        {QStringLiteral("netns"), QStringLiteral("exec"), PeerNamespace(), QStringLiteral("tcpdump"),
                         QStringLiteral("-l"), QStringLiteral("-n"), QStringLiteral("-v"), QStringLiteral("-c"),
                         QString::number(count), QStringLiteral("-i"), QStringLiteral("eth0"), QLatin1String(filter)});
        // Ready once it says it listens.
        QByteArray err;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!err.contains("listening on") && Clock::now() < deadline) {
            m_process.waitForReadyRead(100);
            err += m_process.readAllStandardError();
        }
        m_ready = err.contains("listening on");
    }
    ~Capture()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(5000);
        }
    }
    bool Ready() const { return m_ready; }
    // What it printed once it has seen its packets (or after 10 s, short of them).
    QString Wait()
    {
        m_process.waitForFinished(10000);
        return QString::fromLocal8Bit(m_process.readAllStandardOutput());
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

} // namespace

TEST(PingClient, AnsweringPeerAnswersOverBothFamiliesAndSocketKinds)
{
    REQUIRE_TEST_NETWORK();
    for (const TPingSocketKind kind : {TPingSocketKind::Datagram, TPingSocketKind::Raw}) {
        TPingClient client(Options(kind));
        for (const char* address : {kAnswering4, kAnswering6, "010.200.000.010", "10.200.0.1"}) {
            const TPingReply reply = client.Ping(QLatin1String(address));
            EXPECT_TRUE(reply.Answered) << address << " raw " << (kind == TPingSocketKind::Raw);
            EXPECT_GE(reply.RoundTripMs, 0);
            EXPECT_LT(reply.RoundTripMs, 1000);
        }
        EXPECT_EQ(client.SocketKind(false), kind);
        EXPECT_EQ(client.SocketKind(true), kind);
    }
    // Datagram sockets are allowed in the probe namespace, so the automatic choice takes them.
    TPingClient automatic(Options(TPingSocketKind::Auto));
    EXPECT_TRUE(automatic.Ping(QLatin1String(kAnswering4)).Answered);
    EXPECT_EQ(automatic.SocketKind(false), TPingSocketKind::Datagram);
}

TEST(PingClient, SilentPeersAndEmptyAddressesGoUnansweredAfterTheTimeout)
{
    REQUIRE_TEST_NETWORK();
    TPingClient client(Options(TPingSocketKind::Auto, 300));
    for (const char* address : {kSilent4, kSilent6, kNoHost4}) {
        const auto start = Clock::now();
        EXPECT_FALSE(client.Ping(QLatin1String(address)).Answered) << address;
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290)) << address;
    }
    EXPECT_FALSE(client.Ping(QStringLiteral("10.200.0.255")).Answered) << "the broadcast address";
    EXPECT_THROW(client.Ping(QStringLiteral("peer.tnl.test")), ETarnelError);
}

// The ping probe's count, size and time to live, as the peer sees them.
TEST(PingClient, SizeAndTimeToLiveReachThePackets)
{
    REQUIRE_TEST_NETWORK();
    // Only requests with the time to live under test: other tests ping the same peer meanwhile.
    const struct {
        const char* address;
        const char* filter;
        const char* ttlText;
        const char* lengthText;
    } kCases[] = {
        {kAnswering4, "icmp[icmptype] == icmp-echo and ip[8] == 7", "ttl 7,", "length 208"},
        {kAnswering6, "icmp6 and ip6[40] == 128 and ip6[7] == 7", "hlim 7,", "payload length: 208"},
    };
    for (const auto& c : kCases) {
        Capture capture(c.filter, 3);
        ASSERT_TRUE(capture.Ready());
        TDiscoveryPing ping;
        ping.PingCount = 3;
        ping.PacketSize = 200;
        ping.TTL = 7;
        ping.Discover(QLatin1String(c.address), QVariant(), 24);
        EXPECT_EQ(ping.Results.FindByName(QStringLiteral("ALIVE"))->Level, 2);
        const QString seen = capture.Wait();
        EXPECT_EQ(seen.count(QLatin1String(c.ttlText)), 3) << qPrintable(seen);
        EXPECT_EQ(seen.count(QLatin1String(c.lengthText)), 3) << qPrintable(seen);
    }
    // Raw requests share one socket and carry their time to live each.
    if (geteuid() != 0)
        return;
    const struct {
        const char* address;
        const char* filter;
        const char* nine;
        const char* ten;
    } kRaw[] = {
        {kAnswering4, "icmp[icmptype] == icmp-echo and (ip[8] == 9 or ip[8] == 10)", "ttl 9,", "ttl 10,"},
        {kAnswering6, "icmp6 and ip6[40] == 128 and (ip6[7] == 9 or ip6[7] == 10)", "hlim 9,", "hlim 10,"},
    };
    for (const auto& c : kRaw) {
        Capture capture(c.filter, 3);
        ASSERT_TRUE(capture.Ready());
        TPingOptions nine = Options(TPingSocketKind::Raw);
        nine.TTL = 9;
        TPingOptions ten = nine;
        ten.TTL = 10;
        TPingClient first(nine);
        TPingClient second(ten);
        EXPECT_TRUE(first.Ping(QLatin1String(c.address)).Answered);
        EXPECT_TRUE(second.Ping(QLatin1String(c.address)).Answered);
        EXPECT_TRUE(first.Ping(QLatin1String(c.address)).Answered);
        const QString seen = capture.Wait();
        EXPECT_EQ(seen.count(QLatin1String(c.nine)), 2) << qPrintable(seen);
        EXPECT_EQ(seen.count(QLatin1String(c.ten)), 1) << qPrintable(seen);
    }
}

// 64 clients at once over the whole /24: a raw socket would see every reply of the host, so each client must
// keep to its own. The answering hosts are asked by every client as well.
TEST(PingClient, SixtyFourThreadsMatchEveryReplyToItsRequest)
{
    REQUIRE_TEST_NETWORK();
    const std::set<int> answering = {1, 10, 53};
    for (const TPingSocketKind kind : {TPingSocketKind::Raw, TPingSocketKind::Datagram}) {
        std::mutex lock;
        std::set<int> answered;
        std::atomic<int> missed{0};
        std::atomic<int> errors{0};
        std::atomic<int> foreign{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 64; ++t) {
            threads.emplace_back([&, t] {
                try {
                    // A generous timeout: a late reply under load must not count as lost.
                    TPingClient client(Options(kind, 1500));
                    for (int host = 1 + t; host <= 254; host += 64) {
                        if (client.Ping(QStringLiteral("10.200.0.%1").arg(host)).Answered) {
                            std::lock_guard guard(lock);
                            answered.insert(host);
                        }
                    }
                    for (int host : answering)
                        if (!client.Ping(QStringLiteral("10.200.0.%1").arg(host)).Answered)
                            ++missed;
                    foreign += client.ForeignReplies();
                } catch (...) {
                    ++errors;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(answered, answering) << "raw " << (kind == TPingSocketKind::Raw);
        EXPECT_EQ(missed, 0) << "raw " << (kind == TPingSocketKind::Raw);
        // The kernel hands each socket only the replies with its identifier, so no client reads another's. A
        // socket of another test process may hold the same identifier by chance and add a few; without the
        // filter every raw client would read every other client's replies, thousands of them.
        EXPECT_LT(foreign, 64) << "raw " << (kind == TPingSocketKind::Raw);
    }
}

// A sweep of a /20 where every host answers, on 200 threads with one client per address as the ping probe
// makes them, raw sockets only: every reply has to reach its request, however many sockets are open at once.
TEST(PingClient, TwoHundredRawThreadsOverAnAnsweringSlash20LoseNoReply)
{
    REQUIRE_TEST_NETWORK();
    if (geteuid() != 0)
        GTEST_SKIP() << "raw sockets need root";
    constexpr int kThreads = 200;
    for (int run = 1; run <= 3; ++run) {
        std::atomic<int> next{1};
        std::atomic<int> answered{0};
        std::atomic<int> errors{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int host = next++; host <= kAnsweringBlockHosts; host = next++) {
                    try {
                        TPingClient client(Options(TPingSocketKind::Raw, 1000));
                        if (client.Ping(QStringLiteral("10.202.%1.%2").arg(host >> 8).arg(host & 255)).Answered)
                            ++answered;
                    } catch (...) {
                        ++errors;
                    }
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(errors, 0) << "run " << run;
        EXPECT_EQ(answered, kAnsweringBlockHosts) << "run " << run;
    }
}
