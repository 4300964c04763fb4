// A product database with networks, a group and subnets, a session on it and an engine without a window
// whose status lines the test keeps.
#pragma once

#include "FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "TableProbe.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Network.HostDiscovery.h"

#include <QRegularExpression>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>

namespace tarnel::test {

// One call of the engine's status callback, kept so that tests can filter by kind or by text.
struct StatusLine {
    QString text;
    TIPDiscoveryStatus kind;
};

// Network 1: group 10 holding 11 (10.0.0.0/28) and 12 (10.0.1.0/29); 13 (10.0.2.0/28) with its child
// 14 (10.0.2.0/29). Network 2: 20 (192.168.5.0/30). Network 3: 30 (fd00::/120, IPv6) and 31 (fd01::/64).
inline QStringList NetworkRows()
{
    return {
        "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Head office')",
        "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (2, 'Branch')",
        "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (3, 'Lab')",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (10, 1, null, 'Group', 0, 0)",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (11, 1, 10, '010.000.000.000', 28, 4)",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (12, 1, 10, '010.000.001.000', 29, 4)",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (13, 1, null, '010.000.002.000', 28, 4)",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (14, 1, 13, '010.000.002.000', 29, 4)",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (20, 2, null, '192.168.005.000', 30, 4)",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (30, 3, null, 'FD00:0000:0000:0000:0000:0000:0000:0000', 126, 6)",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (31, 3, null, 'FD01:0000:0000:0000:0000:0000:0000:0000', 64, 6)",
    };
}

// Base for tests that run a discovery against a real database. SetUp builds database, session and
// engine in that order; a test then adds probes, calls runAndWait and checks the status lines or
// the rows. A derived class can override makeDatabase to add rows or choose another database.
class DiscoveryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestProbes();
        // The probe table is one instance for the whole process, so answers set by an earlier test
        // would leak into this one. TearDown clears it again.
        ProbeTable::Instance().Clear();
        makeDatabase();
        // A skip raised inside makeDatabase leaves only that function, so SetUp has to check for
        // it before using db.
        if (IsSkipped())
            return;
        session = std::make_unique<TTarnelDB>();
        session->Login.Server = server.host;
        // Port 0 means none was given, and the session then keeps its own default.
        if (server.port != 0)
            session->Login.Port = server.port;
        session->Login.Database = db->path();
        session->Login.Username = QStringLiteral("SYSDBA");
        session->Login.Password = server.password;
        session->LoginPrompt = false;
        // A failed connect returns from here with engine still null.
        ASSERT_TRUE(session->Connect());
        engine = makeEngine();
    }

    void TearDown() override
    {
        // The engine goes first: it holds a plain pointer to the session, and its callback uses
        // linesLock and lines, which are declared after it and would be destroyed before it.
        engine.reset();
        session.reset();
        ProbeTable::Instance().Clear();
    }

    // Embedded unless a test asks for the server first.
    virtual void makeDatabase()
    {
        db = FbTestDatabase::createEmbedded();
        db->createProductSchema();
        db->exec(NetworkRows());
    }

    // Builds an engine tied to the current session, which must outlive it. Tests can call it for a
    // further engine; its status lines land in the same list.
    std::unique_ptr<THostDiscovery> makeEngine()
    {
        auto e = std::make_unique<THostDiscovery>();
        e->ShowDiscoveryProgress = false;
        e->SleepTime = 2;
        e->SetTarnelDB(session.get());
        e->OnDiscoveryStatus = [this](THostDiscovery*, const QString& text, TIPDiscoveryStatus kind) {
            // Lines can arrive while the test thread is reading the list, so both sides take this
            // lock.
            std::lock_guard lock(linesLock);
            lines.push_back({text, kind});
        };
        return e;
    }

    // The engine's probe chain: the table probe alone unless the test adds more.
    TBaseIPDiscoveryItem& addTableProbe()
    {
        // The engine must exist, and the reference is of no use after engine is reset.
        return engine->Discoveries().AddByClassName(QStringLiteral("TDiscoveryTable"));
    }

    // Starts a run and polls until the engine is idle. ASSERT_LT returns from this function only,
    // so after a timeout the caller carries on with the run still active unless it checks for a
    // fatal failure.
    void runAndWait(const TIPList& list, uint8_t mode, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        engine->StartDiscovery(list, mode);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (engine->Running()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the run did not end";
            QThread::msleep(5);
        }
    }

    // Returns a copy made under the lock, so the caller can go through it while more lines come
    // in.
    QStringList texts()
    {
        std::lock_guard lock(linesLock);
        QStringList out;
        for (const StatusLine& l : lines)
            out << l.text;
        return out;
    }
    QStringList texts(TIPDiscoveryStatus kind)
    {
        std::lock_guard lock(linesLock);
        QStringList out;
        for (const StatusLine& l : lines)
            if (l.kind == kind)
                out << l.text;
        return out;
    }
    QStringList matching(const QString& start)
    {
        return texts().filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(start)));
    }
    // Lets a test look at the lines of a second run alone.
    void clearLines()
    {
        std::lock_guard lock(linesLock);
        lines.clear();
    }

    // Rows of a query through an attachment of its own, each row's columns as texts joined by "|".
    QStringList rows(const QString& sql)
    {
        // A separate attachment sees only committed data, so a row found here was really committed
        // by the engine and not just pending in its transaction.
        platform::FbAttachment a;
        a.attach(db->login());
        platform::FbTransaction tr(a);
        platform::FbDataSet ds(a);
        ds.open(tr, sql);
        QStringList out;
        for (; !ds.eof(); ds.next()) {
            QStringList r;
            // Null gets a text of its own to tell it from an empty column. Trimming drops the
            // blanks that pad CHAR columns, so a row reads like "11|<null>|28".
            for (int i = 0; i < ds.fieldCount(); ++i)
                r << (ds.field(i).isNull() ? QStringLiteral("<null>") : ds.field(i).toString().trimmed());
            out << r.join(QLatin1Char('|'));
        }
        ds.close();
        tr.commit();
        return out;
    }

    // Pairs are written network first, but Add takes the subnet before the network, so the two
    // change places here. The list passed in is extended, not replaced, and returned so the call
    // can sit inside another one.
    static TIPList& entries(TIPList& list, const QList<std::pair<int64_t, int64_t>>& networkAndSubnet)
    {
        for (const auto& [network, subnet] : networkAndSubnet)
            list.Add(QString(), 0, subnet, network);
        return list;
    }

    FbTestServer server; // empty host: the embedded engine
    std::unique_ptr<FbTestDatabase> db;
    std::unique_ptr<TTarnelDB> session;
    std::unique_ptr<THostDiscovery> engine;
    std::mutex linesLock;
    std::vector<StatusLine> lines;
};

} // namespace tarnel::test
