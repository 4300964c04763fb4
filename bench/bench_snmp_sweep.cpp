// A sweep of silent addresses, as a discovery run's probe threads ask them: one thread per address, each
// address a socket of 127.0.1.1 to 127.0.1.N that takes requests and never answers. Our client asks with
// version 2c, then with version 3 (authentication and privacy); Net-SNMP's snmpget, one process per address
// at once, does the same side by side. Prints the median seconds of each and the ratios; a version-3 sweep
// should take at most 1.2 times the version-2c one.
// Then the same over answering agents: a private snmpd on 127.0.4.1 to 127.0.4.N, three OIDs asked of each
// address as a probe with three OIDs does, rounds times over (so a sweep lasts long enough to measure on a
// busy machine); the first sweep (engines discovered, keys made) and the median of the sweeps are shown, and
// the version-3 median should take at most 1.3 times the version-2c one. snmpget asks one round.
// Usage: bench_snmp_sweep [addresses] [timeout ms] [retries] [runs] [rounds]   (defaults 14, 1000, 1, 3, 10)
#include "PrivateSnmpAgent.h"
#include "Tarnel.Network.SNMP.AgentList.h"
#include "Tarnel.Network.SNMP.Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnel;

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "bench_snmp_sweep: %s\n", what);
    std::exit(1);
}

QString Address(int i)
{
    return QStringLiteral("127.0.1.%1").arg(i + 1);
}

// Sockets that take every request and never answer, one per address, all on one port.
class SilentAddresses {
public:
    explicit SilentAddresses(int count)
    {
        for (int attempt = 0; attempt < 20 && m_fds.empty(); ++attempt) {
            if (!bindAll(count))
                closeAll();
        }
        if (m_fds.empty())
            Fail("cannot bind the silent addresses");
    }
    ~SilentAddresses() { closeAll(); }
    int port() const { return m_port; }

private:
    bool bindAll(int count)
    {
        m_port = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            m_fds.push_back(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(m_port));
            ::inet_pton(AF_INET, Address(i).toLatin1().constData(), &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                return false;
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
        }
        return true;
    }
    void closeAll()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

    std::vector<int> m_fds;
    int m_port = 0;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ProcessCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// This process's CPU seconds of the last OurRuns: on a busy machine a steadier figure than the wall clock.
double g_lastCpu = 0;

// One thread per address at once, each running ask(i); the seconds until all ended.
double OurRuns(int count, const std::function<void(int)>& ask)
{
    const double cpu = ProcessCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { ask(i); });
    for (std::thread& t : threads)
        t.join();
    g_lastCpu = ProcessCpuSeconds() - cpu;
    return double(timer.nsecsElapsed()) / 1e9;
}

double OurSweep(int count, const TBaseSNMPAgentItem& agent)
{
    return OurRuns(count, [&](int i) {
        QString value;
        if (SNMPGet(Address(i), QStringLiteral("1.3.6.1.2.1.1.5.0"), agent, value) != kSNMPNoReply)
            Fail("a silent address answered");
    });
}

QString AnsweringAddress(int i)
{
    return QStringLiteral("127.0.4.%1").arg(i + 1);
}

const QStringList kOIDs{QStringLiteral("1.3.6.1.2.1.1.1.0"), QStringLiteral("1.3.6.1.2.1.1.3.0"),
                        QStringLiteral("1.3.6.1.2.1.1.5.0")};

double OurAnsweringSweep(int count, int rounds, const TBaseSNMPAgentItem& agent)
{
    return OurRuns(count, [&](int i) {
        for (int round = 0; round < rounds; ++round)
            for (const QString& oid : kOIDs) {
                QString value;
                if (SNMPGet(AnsweringAddress(i), oid, agent, value) != 0)
                    Fail("an answering agent did not answer");
            }
    });
}

// One snmpget per address at once, each with the arguments args(i); the seconds until all ended. answered:
// whether each must get its answers (else none may).
double PeerRuns(int count, const std::function<QStringList(int)>& args, bool answered)
{
    QElapsedTimer timer;
    timer.start();
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < count; ++i) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIBS"), QString());
        env.insert(QStringLiteral("SNMPCONFPATH"), QStringLiteral("/nonexistent"));
        p->setProcessEnvironment(env);
        p->start(QStringLiteral("snmpget"), args(i));
        runs.push_back(std::move(p));
    }
    for (auto& p : runs) {
        p->waitForFinished(-1);
        if ((p->exitCode() == 0) != answered)
            Fail(answered ? "snmpget got no answer from an answering agent" : "snmpget got an answer from a silent address");
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

double PeerAnsweringSweep(int count, int port, const QStringList& security)
{
    return PeerRuns(
        count,
        [&](int i) { return security + QStringList{QStringLiteral("%1:%2").arg(AnsweringAddress(i)).arg(port)} + kOIDs; },
        true);
}

double PeerSweep(int count, int port, const QStringList& security, int timeoutMs, int retries)
{
    return PeerRuns(
        count,
        [&](int i) {
            return security
                   + QStringList{QStringLiteral("-t"), QString::number(double(timeoutMs) / 1000.0), QStringLiteral("-r"),
                                 QString::number(retries), QStringLiteral("%1:%2").arg(Address(i)).arg(port),
                                 QStringLiteral("1.3.6.1.2.1.1.5.0")};
        },
        false);
}

void PrintPeer(bool peer, double ours2, double ours3, const std::vector<double>& peer2,
               const std::vector<double>& peer3)
{
    if (!peer) {
        std::printf("snmpget not installed (package snmp): no peer figures\n");
        return;
    }
    const double p2 = Median(peer2);
    const double p3 = Median(peer3);
    std::printf("snmpget (one process per address at once): version 2c %.3f s, version 3 %.3f s\n", p2, p3);
    std::printf("ratio ours / snmpget: version 2c %.2f, version 3 %.2f\n", ours2 / p2, ours3 / p3);
}

double LoadAverage()
{
    double load[3] = {};
    return ::getloadavg(load, 3) > 0 ? load[0] : -1.0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 14;
    const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int retries = argc > 3 ? std::atoi(argv[3]) : 1;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 10;
    if (count < 1 || count > 250 || timeoutMs < 1 || retries < 0 || runs < 1 || rounds < 1 || rounds > 1000)
        Fail("usage: bench_snmp_sweep [addresses up to 250] [timeout ms] [retries] [runs] [rounds up to 1000]");
    InitSNMPLibrary();
    SilentAddresses silent(count);

    TSNMPAgentResultItem v2c;
    v2c.SNMPVersion = snmpV2c;
    v2c.Port = silent.port();
    v2c.Timeout = timeoutMs;
    v2c.Retries = retries;
    TSNMPAgentResultItem v3;
    v3.Assign(v2c);
    v3.SNMPVersion = snmpV3;
    v3.Username = QStringLiteral("tnlbench");
    v3.Auth = v3.Enc = QStringLiteral("bench-password");
    v3.SNMPV3AuthEncType = snmpAuthEnc;

    const bool peer = !QStandardPaths::findExecutable(QStringLiteral("snmpget")).isEmpty();
    std::vector<double> ours2, ours3, peer2, peer3;
    for (int r = 0; r < runs; ++r) {
        ours2.push_back(OurSweep(count, v2c));
        ours3.push_back(OurSweep(count, v3));
        if (peer) {
            peer2.push_back(PeerSweep(count, silent.port(), {QStringLiteral("-v2c"), QStringLiteral("-c"), QStringLiteral("public")},
                                      timeoutMs, retries));
            peer3.push_back(PeerSweep(count, silent.port(),
                                      {QStringLiteral("-v3"), QStringLiteral("-l"), QStringLiteral("authPriv"),
                                       QStringLiteral("-u"), QStringLiteral("tnlbench"), QStringLiteral("-a"),
                                       QStringLiteral("SHA"), QStringLiteral("-A"), QStringLiteral("bench-password"),
                                       QStringLiteral("-x"), QStringLiteral("AES"), QStringLiteral("-X"),
                                       QStringLiteral("bench-password")},
                                      timeoutMs, retries));
        }
    }
    const double o2 = Median(ours2);
    const double o3 = Median(ours3);
    std::printf("silent addresses: %d on %d threads, timeout %d ms, %d retries, median of %d runs\n", count, count,
                timeoutMs, retries, runs);
    std::printf("ours: version 2c %.3f s, version 3 %.3f s\n", o2, o3);
    std::printf("ratio ours version 3 / ours version 2c: %.2f (at most 1.20 wanted)\n", o3 / o2);
    PrintPeer(peer, o2, o3, peer2, peer3);

    // Answering agents.
    const int port = test::FreeUdpPort("127.0.4.1");
    QStringList addresses;
    for (int i = 0; i < count; ++i)
        addresses << AnsweringAddress(i);
    test::PrivateSnmpAgent agents(addresses, port, QStringLiteral("tnlbench"), 1, QStringLiteral("bench"),
                                  QStringLiteral("tnlbench"), QStringLiteral("bench-password"));
    if (!agents.started())
        Fail("cannot start snmpd (package snmpd)");
    TSNMPAgentResultItem a2;
    a2.Assign(v2c);
    a2.Port = port;
    TSNMPAgentResultItem a3;
    a3.Assign(v3);
    a3.Port = port;
    {
        QString value;
        int status = kSNMPNoReply;
        for (int i = 0; i < 50 && status != 0; ++i)
            if ((status = SNMPGet(AnsweringAddress(0), kOIDs.front(), a2, value)) != 0)
                QThread::msleep(100);
        if (status != 0)
            Fail("the private snmpd does not answer");
    }
    std::vector<double> answer2, answer3, answerPeer2, answerPeer3, cpu2, cpu3;
    for (int r = 0; r < runs; ++r) {
        answer2.push_back(OurAnsweringSweep(count, rounds, a2));
        cpu2.push_back(g_lastCpu);
        answer3.push_back(OurAnsweringSweep(count, rounds, a3));
        cpu3.push_back(g_lastCpu);
        if (peer) {
            answerPeer2.push_back(PeerAnsweringSweep(count, port, {QStringLiteral("-v2c"), QStringLiteral("-c"), QStringLiteral("public")}));
            answerPeer3.push_back(PeerAnsweringSweep(
                count, port,
                {QStringLiteral("-v3"), QStringLiteral("-l"), QStringLiteral("authPriv"), QStringLiteral("-u"),
                 QStringLiteral("tnlbench"), QStringLiteral("-a"), QStringLiteral("SHA"), QStringLiteral("-A"),
                 QStringLiteral("bench-password"), QStringLiteral("-x"), QStringLiteral("AES"), QStringLiteral("-X"),
                 QStringLiteral("bench-password")}));
        }
    }
    const double first2 = answer2.front();
    const double first3 = answer3.front();
    const double m2 = Median(answer2);
    const double m3 = Median(answer3);
    std::printf("answering agents: %d addresses, %lld OIDs each %d times, on %d threads, median of %d runs\n", count,
                static_cast<long long>(kOIDs.size()), rounds, count, runs);
    std::printf("ours: first sweep version 2c %.3f s, version 3 %.3f s (ratio %.2f)\n", first2, first3, first3 / first2);
    std::printf("ours: median version 2c %.3f s, version 3 %.3f s\n", m2, m3);
    std::printf("ratio ours version 3 / ours version 2c, answering: %.2f (at most 1.30 wanted)\n", m3 / m2);
    std::printf("ours: median CPU version 2c %.3f s, version 3 %.3f s (ratio %.2f); load average %.2f\n", Median(cpu2),
                Median(cpu3), Median(cpu3) / Median(cpu2), LoadAverage());
    std::printf("snmpget asks each OID once, ours %d times: ours per round below\n", rounds);
    PrintPeer(peer, m2 / rounds, m3 / rounds, answerPeer2, answerPeer3);
    return o3 / o2 <= 1.2 && m3 / m2 <= 1.3 ? 0 : 1;
}
