// The connection pool against an embedded Firebird database.
#include "FbTestDatabase.h"
#include "Tarnel.Database.BlockingCall.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Database.ConnectionPool.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.LogFile.h"

#include "FirebirdClient/FbDataSet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

using namespace tarnel;
using namespace std::chrono_literals;

namespace {

struct PoolFixture : ::testing::Test {
    void SetUp() override
    {
        db = test::FbTestDatabase::createEmbedded();
        pool.Settings.Database = db->path();
        pool.Settings.Username = QStringLiteral("SYSDBA");
        pool.SweepTimer().stop(); // ticks are driven by hand
        pool.SetClock([this] { return now; });
        log.SetWriteLogFiles(false);
        log.OnLogEntry = [this](TTNLLogFile*, const QStringList& texts) { lines << texts.join(QLatin1Char('|')); };
        pool.LogFile = &log;
        pool.OnDBConnectionEvent = [this](QObject*, TBaseDBConnection* c, TDBConnectionEventType t) {
            std::lock_guard lock(eventsMutex);
            if (t == TDBConnectionEventType::deAfterConnect)
                ++attaches;
            if (t == TDBConnectionEventType::deAfterDisconnect)
                detached.push_back(c->GetID());
        };
    }

    std::unique_ptr<test::FbTestDatabase> db;
    TDBConnectionPool pool;
    TTNLLogFile log;
    QStringList lines;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    std::mutex eventsMutex;
    int attaches = 0;
    std::vector<int64_t> detached;
};

QString id(TBaseDBConnection* c)
{
    return QString::number(c->GetID());
}

// A Firebird server that does not answer: a loopback TCP listener that accepts and never replies. Closing
// it ends what waits on it with a network error.
class SilentServer {
public:
    SilentServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), len) != 0
            || ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        m_port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(); }
    int port() const { return m_port; }
    // Takes one connection and keeps it without a word; false when none came within the guard.
    bool acceptOne()
    {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return false;
        m_accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_accepted >= 0;
    }
    void close()
    {
        for (int* fd : {&m_accepted, &m_listener}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

private:
    int m_listener = -1;
    int m_accepted = -1;
    int m_port = 0;
};

TEST_F(PoolFixture, ReleasedConnectionIsReusedWithoutSecondAttach)
{
    TBaseDBConnection* a = pool.AcquireConnection();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->GetConnected());
    a->OpenQuery(QStringLiteral("select 1 from rdb$database"));
    a->Commit();
    pool.ReleaseConnection(a);
    TBaseDBConnection* b = pool.AcquireConnection();
    EXPECT_EQ(a, b);
    EXPECT_EQ(attaches, 1);
    EXPECT_EQ(lines, (QStringList{
                         "DB Pool Connection Created (ID: " + id(a) + ")",
                         "DB Pool Connections: [Active: 1, Total: 1]",
                         "DB Pool SQL Query (ID: " + id(a) + ") (SQL: \"select 1 from rdb$database\")",
                         "DB Pool Connection Released (ID: " + id(a) + ")",
                         "DB Pool Connection Acquired (ID: " + id(a) + ")",
                         "DB Pool Connections: [Active: 1, Total: 1]",
                     }));
    pool.ReleaseConnection(nullptr); // nothing
    EXPECT_EQ(pool.GetCount(), 1);
}

TEST_F(PoolFixture, ReleaseFreesTheEditDataSetsAndTheirStatements)
{
    // The connection's own prepared statements, as the server counts them.
    const auto statements = [](TBaseDBConnection* c) {
        c->OpenQuery("select count(*) from MON$STATEMENTS where MON$ATTACHMENT_ID = current_connection");
        const int64_t n = c->GetDataSet().field(0).toInt64();
        c->Commit(); // the next count sees a fresh monitoring snapshot
        return n;
    };
    TBaseDBConnection* c = pool.AcquireConnection(false, false);
    const int64_t alone = statements(c);
    for (int i = 0; i < 2; ++i) {
        TEditDataSet* eds = c->NewEditDataSet();
        eds->SelectSQL = "select 1 from RDB$DATABASE";
        eds->Open(false);
    }
    EXPECT_EQ(statements(c), alone + 2);
    pool.ReleaseConnection(c, false);
    TBaseDBConnection* again = pool.AcquireConnection(false, false);
    ASSERT_EQ(again, c); // the same attachment, reused
    EXPECT_EQ(again->GetEditDataSets().Count(), 0);
    EXPECT_EQ(statements(again), alone);
    pool.ReleaseConnection(again, true);
}

TEST_F(PoolFixture, SweepClosesIdleConnectionsLastFirstOnePerTick)
{
    TBaseDBConnection* a = pool.AcquireConnection();
    TBaseDBConnection* b = pool.AcquireConnection();
    TBaseDBConnection* neverReleased = pool.AcquireConnection();
    const int64_t idA = a->GetID(), idB = b->GetID();
    pool.ReleaseConnection(a);
    pool.ReleaseConnection(b);
    now += 30s;
    pool.Sweep(); // exactly 30 s idle is not yet past the limit
    EXPECT_EQ(pool.GetCount(), 3);
    now += 1s;
    pool.Sweep();
    EXPECT_EQ(detached, std::vector<int64_t>{idB});
    pool.Sweep();
    EXPECT_EQ(detached, (std::vector<int64_t>{idB, idA}));
    now += 1h;
    pool.Sweep(); // in use and never given back: never closed for age
    EXPECT_EQ(pool.GetCount(), 1);
    EXPECT_TRUE(neverReleased->GetConnected());
    EXPECT_TRUE(lines.contains("DB Pool Connection Closed (ID: " + QString::number(idB) + ")"));
}

TEST_F(PoolFixture, BoundedPoolRefusesSecondConnection)
{
    pool.MaximumConnections = 1;
    TBaseDBConnection* a = pool.AcquireConnection();
    ASSERT_NE(a, nullptr);
    lines.clear();
    EXPECT_EQ(pool.AcquireConnection(), nullptr);
    EXPECT_EQ(lines, (QStringList{"Attempt to acquire a DB Pool connection failed",
                                  "DB Pool Connections: [Active: 1, Total: 1]"}));
}

TEST_F(PoolFixture, ReleaseWithCloseDestroysAtOnceAndAttachFailureLeavesNothing)
{
    TBaseDBConnection* a = pool.AcquireConnection();
    pool.ReleaseConnection(a, true);
    EXPECT_EQ(pool.GetCount(), 0);

    pool.Settings.Database = db->dir() + QStringLiteral("/missing.fdb");
    EXPECT_THROW(pool.AcquireConnection(), platform::EFIBError);
    EXPECT_EQ(pool.GetCount(), 0);
}

TEST_F(PoolFixture, WithoutLogFileNothingIsWritten)
{
    pool.LogFile = nullptr;
    TBaseDBConnection* a = pool.AcquireConnection();
    pool.ReleaseConnection(a, true);
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(PoolFixture, CloseAllClosesOwnAndFreeConnections)
{
    TBaseDBConnection* a = pool.AcquireConnection();
    TBaseDBConnection* b = pool.AcquireConnection();
    pool.AcquireConnection();
    pool.ReleaseConnection(b);
    a->ExecSQL(QStringLiteral("create table t (i integer)")); // committed by the close
    pool.CloseAllConnections();
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_EQ(detached.size(), 3u);
    TBaseDBConnection* c = pool.AcquireConnection();
    EXPECT_NO_THROW(c->OpenQuery(QStringLiteral("select * from t")));
}

// A discovery-like thread keeps its connection while the main thread closes all: the connection stays
// usable until the thread gives it back, and only then is it destroyed.
TEST_F(PoolFixture, CloseAllWaitsForConnectionInUseByAnotherThread)
{
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    std::atomic<int64_t> threadConnId{0};
    std::atomic<bool> queryWorked{false};
    pool.AcquireConnection(); // the main thread's own
    std::thread worker([&] {
        TBaseDBConnection* c = pool.AcquireConnection();
        threadConnId = c->GetID();
        {
            std::unique_lock lock(m);
            step = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return step == 2; });
        }
        c->OpenQuery(QStringLiteral("select 1 from rdb$database"));
        queryWorked = !c->GetDataSet().eof();
        c->Commit();
        pool.ReleaseConnection(c);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return step == 1; });
    }
    pool.CloseAllConnections();
    EXPECT_EQ(pool.GetCount(), 1);
    {
        std::lock_guard lock(eventsMutex);
        EXPECT_EQ(std::count(detached.begin(), detached.end(), threadConnId.load()), 0);
    }
    {
        std::lock_guard lock(m);
        step = 2;
        cv.notify_all();
    }
    worker.join();
    EXPECT_TRUE(queryWorked);
    EXPECT_EQ(pool.GetCount(), 0);
    std::lock_guard lock(eventsMutex);
    EXPECT_EQ(std::count(detached.begin(), detached.end(), threadConnId.load()), 1);
}

TEST_F(PoolFixture, FailingCommitDoesNotStopCloseAll)
{
    TBaseDBConnection* a = pool.AcquireConnection();
    a->ExecSQL(QStringLiteral("create table p (id integer)"));
    a->Commit();
    a->ExecSQL(QStringLiteral("insert into p values (1)"));
    a->ExecSQL(QStringLiteral("insert into p values (1)"));
    a->Commit();
    pool.AcquireConnection();
    TBaseDBConnection* b = pool.AcquireConnection();
    // The index is built when the transaction commits, and the duplicates make that fail.
    b->ExecSQL(QStringLiteral("create unique index ux on p (id)"));
    pool.AcquireConnection();
    EXPECT_THROW(pool.CloseAllConnections(), platform::EFIBError);
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_EQ(detached.size(), 4u);
}

TEST_F(PoolFixture, PoolsAnswerWhileAnotherPoolAttachesToAServerThatDoesNotAnswer)
{
    TBaseDBConnection* own = pool.AcquireConnection(); // attached and free before the other pool starts
    pool.ReleaseConnection(own);

    SilentServer silent;
    TDBConnectionPool stuck;
    stuck.SweepTimer().stop();
    stuck.Settings.Server = QStringLiteral("127.0.0.1");
    stuck.Settings.Port = silent.port();
    stuck.Settings.Database = QStringLiteral("/nowhere/silent.fdb");
    stuck.Settings.Username = QStringLiteral("SYSDBA");
    stuck.Settings.Password = QStringLiteral("masterkey");
    std::atomic<bool> attachFailed{false};
    std::thread attacher([&] {
        try {
            stuck.AcquireConnection();
        } catch (const platform::EFIBError&) {
            attachFailed = true;
        }
    });
    ASSERT_TRUE(silent.acceptOne()) << "the client never reached the listener";

    // The attach now waits for an answer that never comes. Everything else goes on.
    struct Answer {
        int otherCount = -1, stuckCount = -1;
        bool sameConnection = false;
        std::chrono::milliseconds took{};
    };
    auto answer = std::async(std::launch::async, [&] {
        Answer a;
        const auto start = std::chrono::steady_clock::now();
        a.otherCount = pool.GetCount();
        a.stuckCount = stuck.GetCount();
        TBaseDBConnection* c = pool.AcquireConnection(); // the free one: no attach
        a.sameConnection = c == own;
        pool.ReleaseConnection(c);
        pool.Sweep();
        a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return a;
    });
    const bool answeredWhileStuck = answer.wait_for(5s) == std::future_status::ready;
    // A new attach of the other pool, to a server that answers, does not wait for the stuck one either.
    auto attach = std::async(std::launch::async, [&] {
        TBaseDBConnection* c = pool.AcquireConnection(false, true);
        TBaseDBConnection* d = pool.AcquireConnection(false, true);
        const bool both = c && d && c != d && d->GetConnected();
        pool.ReleaseConnection(c);
        pool.ReleaseConnection(d, true);
        return both;
    });
    const bool attachedWhileStuck = attach.wait_for(20s) == std::future_status::ready;
    silent.close();
    attacher.join();
    EXPECT_TRUE(attachFailed);
    EXPECT_EQ(stuck.GetCount(), 0);

    EXPECT_TRUE(answeredWhileStuck) << "the other pool waited for the silent server";
    const Answer a = answer.get();
    EXPECT_LT(a.took.count(), 1000) << "answers within a few milliseconds; the slack is for a loaded machine";
    EXPECT_EQ(a.otherCount, 1);
    EXPECT_EQ(a.stuckCount, 1); // the connection attaching counts, in use
    EXPECT_TRUE(a.sameConnection);
    EXPECT_TRUE(attachedWhileStuck) << "a new attach waited for the silent server";
    EXPECT_TRUE(attach.get());
}

// The window programs' runner as Cancel leaves it: a call that has not ended within a moment is given up on and
// goes on by itself on its own thread.
class GivingUpRunner {
public:
    GivingUpRunner()
    {
        SetBlockingCallRunner([running = m_running](const QString&, const std::function<void()>& call) {
            auto ended = std::make_shared<std::promise<void>>();
            std::future<void> result = ended->get_future();
            ++*running;
            std::thread([call, ended, running] {
                try {
                    call();
                    ended->set_value();
                } catch (...) {
                    ended->set_exception(std::current_exception());
                }
                --*running;
            }).detach();
            if (result.wait_for(300ms) != std::future_status::ready)
                throw EAbort();
            result.get();
        });
    }
    ~GivingUpRunner() { SetBlockingCallRunner({}); }
    int running() const { return *m_running; }
    // False when a call still runs after a generous guard against hanging.
    bool callsEnded() const
    {
        for (int i = 0; i < 2000 && *m_running > 0; ++i)
            std::this_thread::sleep_for(10ms);
        return *m_running == 0;
    }

private:
    std::shared_ptr<std::atomic<int>> m_running = std::make_shared<std::atomic<int>>(0);
};

// A pool whose connections count their own destruction.
class CountingPool : public TDBConnectionPool {
public:
    explicit CountingPool(std::shared_ptr<std::atomic<int>> freed) : m_freed(std::move(freed)) {}

protected:
    std::unique_ptr<TBaseDBConnection> CreateConnection() override
    {
        struct Counted : TFirebirdDBConnection {
            Counted(TDBConnectionOwner* pool, const TDBConnectionSettings& s, std::shared_ptr<std::atomic<int>> f)
                : TFirebirdDBConnection(pool, s), freed(std::move(f))
            {
            }
            ~Counted() override { ++*freed; }
            std::shared_ptr<std::atomic<int>> freed;
        };
        return std::make_unique<Counted>(this, Settings, m_freed);
    }

private:
    std::shared_ptr<std::atomic<int>> m_freed;
};

// A connection given up on (Cancel while it attaches or waits in a statement) is freed once its call has ended,
// whether the pool let go of it before or after; neither the pool nor its destruction ever waits for the call.
TEST(PoolGivenUp, AConnectionGivenUpOnIsFreedOnceItsCallHasEnded)
{
    auto db = test::FbTestDatabase::createEmbedded();
    db->exec({QStringLiteral("create table FLAG (N integer)")});
    const struct {
        const char* what;
        bool attach;    // given up while attaching to a server that never answers, else in a statement
        bool poolFirst; // the pool goes while the call still runs, else after the call has ended
    } kCases[] = {{"attaching, the pool gone first", true, true},
                  {"in a statement, the pool gone first", false, true},
                  {"in a statement that ends before the pool goes", false, false}};
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ++n;
        const auto freed = std::make_shared<std::atomic<int>>(0);
        auto pool = std::make_unique<CountingPool>(freed);
        pool->SweepTimer().stop();
        pool->Settings.Database = db->path();
        pool->Settings.Username = QStringLiteral("SYSDBA");
        SilentServer silent;
        TBaseDBConnection* connection = nullptr;
        if (c.attach) {
            pool->Settings.Server = QStringLiteral("127.0.0.1");
            pool->Settings.Port = silent.port();
            pool->Settings.Password = QStringLiteral("masterkey");
        } else {
            connection = pool->AcquireConnection(); // attached before calls are given up on
        }
        // The statement runs until the test writes its row: it cannot end before it is given up on.
        const auto endTheCall = [&] {
            if (c.attach)
                silent.close();
            else
                db->exec({QStringLiteral("insert into FLAG (N) values (%1)").arg(n)});
        };
        GivingUpRunner runner;
        bool gaveUp = false;
        try {
            if (c.attach)
                pool->AcquireConnection();
            else
                connection->ExecSQL(QStringLiteral("execute block as declare i bigint = 0; begin "
                                                   "while (not exists (select * from FLAG where N = %1)) do "
                                                   "i = i + 1; end")
                                        .arg(n));
        } catch (const EAbort&) {
            gaveUp = true;
        }
        ASSERT_TRUE(gaveUp);
        EXPECT_EQ(runner.running(), 1);
        if (c.poolFirst) {
            pool.reset();
            EXPECT_EQ(runner.running(), 1) << "the pool's end waited for the call";
            EXPECT_EQ(*freed, 0) << "freed while its call still runs";
            endTheCall();
            ASSERT_TRUE(runner.callsEnded());
        } else {
            endTheCall();
            ASSERT_TRUE(runner.callsEnded());
            EXPECT_EQ(*freed, 0) << "freed while its pool still holds it";
            pool.reset();
        }
        EXPECT_EQ(*freed, 1) << "the connection given up on was never freed";
    }
}

// Every handler may use the pools from any thread: no pool lock is held while one runs.
TEST_F(PoolFixture, HandlersRunWithoutThePoolLock)
{
    std::vector<std::future<void>> askers;
    QStringList blocked;
    const auto othersGetThrough = [&](const QString& where) {
        askers.push_back(std::async(std::launch::async, [this] { pool.GetCount(); }));
        if (askers.back().wait_for(2s) != std::future_status::ready)
            blocked << where;
    };
    pool.OnAllocateConnection = [&](TDBConnectionPool*, TBaseDBConnection*) { othersGetThrough("allocate"); };
    pool.OnReleaseConnection = [&](TDBConnectionPool*, TBaseDBConnection*) { othersGetThrough("release"); };
    pool.OnDBConnectionEvent = [&](QObject*, TBaseDBConnection*, TDBConnectionEventType t) {
        othersGetThrough(QStringLiteral("connection event %1").arg(int(t)));
    };
    log.OnLogEntry = [&](TTNLLogFile*, const QStringList& texts) { othersGetThrough("log " + texts.join(' ')); };

    TBaseDBConnection* a = pool.AcquireConnection();
    pool.ReleaseConnection(a);
    now += 31s;
    pool.Sweep(); // closes it for age: commit and detach
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_TRUE(blocked.isEmpty()) << blocked.join(QStringLiteral(", ")).toStdString();
    EXPECT_GE(askers.size(), 8u); // allocate, release, four connection events, log lines
}

} // namespace
