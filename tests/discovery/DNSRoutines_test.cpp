/*
 * Checks host name clean-up, the record type list, the reading of resolv.conf and the forward and
 * reverse lookups. The lookups run against a loopback server that counts what it receives and
 * never replies, so timeouts and retries can be measured without a real network. A forward query
 * reports failure by returning false, while a reverse lookup throws, and the tests pin down both
 * along with what happens to the output text.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.DNS.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace tarnel;

namespace {

// A DNS server on loopback that reads every query and never answers.
class SilentServer {
public:
    // The port is left at zero for bind, so the system picks a free one and getsockname reads it
    // back. The thread starts last, once the descriptor and port are set.
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_reader = std::thread([this] {
            char buffer[1500];
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                // The wait is cut into 20 ms slices because a blocking read would never notice
                // m_stop and the destructor would hang in join.
                if (::poll(&p, 1, 20) > 0 && ::recv(m_fd, buffer, sizeof buffer, 0) > 0)
                    ++m_queries;
            }
        });
    }
    // The reader must have ended before the descriptor is closed, or it could poll a number that
    // is no longer its own.
    ~SilentServer()
    {
        m_stop = true;
        m_reader.join();
        ::close(m_fd);
    }
    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    int Queries() const { return m_queries; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    std::thread m_reader;
};

} // namespace

TEST(DNSRoutines, CleanHostName)
{
    // One dot goes from each end, not all of them, so "..host.." keeps ".host.". Control bytes
    // become dots, and one at the front vanishes as a leading dot does: "\x03host\x03tnl" ends as
    // "host.tnl".
    const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {"host.tnl.test.", "host.tnl.test"},
        {".host.tnl.test", "host.tnl.test"},
        {"..host..", ".host."},
        {".", ""},
        {"", ""},
        {"host\x01part", "host.part"},
        {"\x03host\x03tnl", "host.tnl"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(CleanHostName(QString::fromLatin1(c.in)), QLatin1String(c.out)) << c.in;
}

TEST(DNSRoutines, RecordTypesOffered)
{
    EXPECT_EQ(DNSRecordTable().size(), 38);
    const auto types = GetDNSRecordTypes();
    ASSERT_EQ(types.size(), 16);
    EXPECT_EQ(types.first().first, QStringLiteral("[All Records]"));
    EXPECT_EQ(types.first().second, 255);
    EXPECT_EQ(types.last().first, QStringLiteral("TXT   [Text record]"));
    EXPECT_EQ(types.last().second, 16);
}

TEST(DNSRoutines, SystemServersComeFromResolvConfInItsOrder)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("resolv.conf"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Indented and tab-separated entries count. Comments with either sign, other keywords and a
    // nameserver that is no address are passed over without ending the read.
    f.write("# comment\nsearch tnl.test\nnameserver 10.200.0.53\n  nameserver\tfd54:6e6c:7072::53 \n"
            "nameserver not-an-address\n;nameserver 10.9.9.9\nnameserver 10.200.0.54\noptions ndots:1\n");
    f.close();
    EXPECT_EQ(GetSystemDNSServers(path), (QStringList{"10.200.0.53", "fd54:6e6c:7072::53", "10.200.0.54"}));
    // No file, no servers: c-ares would put loopback in their place.
    EXPECT_EQ(GetSystemDNSServers(dir.filePath(QStringLiteral("missing"))), QStringList());
}

TEST(DNSRoutines, AServerThatDoesNotAnswerTimesOut)
{
    SilentServer server;
    QString answer = QStringLiteral("old");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DNSQuery(QStringLiteral("peer.tnl.test"), 1, server.Address(), 200, answer));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answer.isEmpty());
    // The lower bound sits under the 200 ms timeout to leave slack for timer rounding, yet still
    // proves that the call waited.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_EQ(server.Queries(), 1);

    // The reverse lookup tries as often as asked, then raises the timeout.
    QString name = QStringLiteral("kept");
    QString error;
    try {
        // Two tries on top of the one forward query make the total of three expected below.
        ReverseDNSLookup(QStringLiteral("10.200.0.10"), server.Address(), 150, 2, name);
    } catch (const ETarnelError& e) {
        error = e.message();
    }
    EXPECT_TRUE(error.startsWith(QStringLiteral("No answer from DNS server 127.0.0.1:"))) << qPrintable(error);
    EXPECT_EQ(name, QStringLiteral("kept"));
    // The reader counts on its own thread and may lag behind the lookup, so the test gives it up
    // to 50 times 10 ms.
    for (int i = 0; i < 50 && server.Queries() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.Queries(), 3);
}

TEST(DNSRoutines, TextsThatAreNoServerOrAddress)
{
    QString answer;
    EXPECT_FALSE(DNSQuery(QStringLiteral("peer.tnl.test"), 1, QStringLiteral("ns1.tnl.test"), 100, answer));
    QString name;
    // Here the server text is bad and the address good; the next check turns that round.
    EXPECT_THROW(ReverseDNSLookup(QStringLiteral("10.200.0.10"), QStringLiteral("nowhere"), 100, 1, name),
                 ETarnelError);
    EXPECT_THROW(ReverseDNSLookup(QStringLiteral("peer"), QStringLiteral("127.0.0.1"), 100, 1, name), ETarnelError);
}
