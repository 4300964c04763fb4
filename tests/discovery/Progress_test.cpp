// The batch-operation row that mirrors a run, cancels from outside, the fatal-error path and the mail.
#include "DiscoveryFixture.h"
#include "SmtpSink.h"
#include "Tarnel.Network.Email.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tarnel;
using namespace tarnel::test;

namespace {

using Kind = TIPDiscoveryStatus;

class ProgressTest : public DiscoveryFixture {
protected:
    void SetUp() override
    {
        DiscoveryFixture::SetUp();
        db->exec({"insert into BATCH_OPERATIONS (OPERATION_ID, OPERATION_TYPE, STATUS, PASS_WORD, COMMAND_LINE) "
                  "values (5, 'DISCOVERY', 'QUEUED', 'kept', '-script x.xhd')"});
    }
    QString row()
    {
        return rows("select STATUS, STATUS_MESSAGE, PROGRESS1, MAXPROGRESS1, PROGRESS2, MAXPROGRESS2, "
                    "iif(START_DATE is null, 'no start', 'started'), iif(END_DATE is null, 'no end', 'ended'), "
                    "PASS_WORD, COMMAND_LINE from V_BATCH_OPERATIONS where OPERATION_ID = 5")
            .value(0);
    }
    // Sets the row's status from an attachment of its own and commits.
    void setStatus(const char* status)
    {
        db->exec({QStringLiteral("update BATCH_OPERATIONS set STATUS = '%1' where OPERATION_ID = 5").arg(status)});
    }
};

TEST_F(ProgressTest, TheRowFollowsTheRunFromRunningToFinished)
{
    ProbeTable::Instance().AnswerAll();
    QStringList seen;
    ProbeTable::Instance().OnDiscover = [&](const QString& address) {
        if (address == QLatin1String("10.0.1.1"))
            seen << row();
    };
    addTableProbe();
    engine->MaxActiveThreadCount = 1;
    TIPList list;
    engine->ProgressID = 5;
    runAndWait(entries(list, {{1, 10}}), dmSubnetTrees);
    EXPECT_EQ(seen,
              QStringList({"RUNNING|Started: 10.0.1.0/29 (AN: 1) [2 of 2]|2|2|0|0|started|no end|kept|-script x.xhd"}));
    EXPECT_EQ(row(), QStringLiteral("FINISHED|Host Discovery Completed|0|0|0|0|started|ended|kept|-script x.xhd"));
    EXPECT_FALSE(engine->LastRunFailed());

    // Without a progress id the row is left alone.
    setStatus("QUEUED");
    engine = makeEngine();
    addTableProbe();
    TIPList again;
    runAndWait(entries(again, {{2, 20}}), dmSubnets);
    EXPECT_TRUE(row().startsWith(QStringLiteral("QUEUED|Host Discovery Completed|0|0|0|0|started|ended")));
}

TEST_F(ProgressTest, ACancelFromOutsideEndsTheRunCancelledAndTheMailIsStillSent)
{
    SmtpSink sink;
    ASSERT_NE(sink.port(), 0);
    ProbeTable::Instance().AnswerAll();
    ProbeTable::Instance().OnDiscover = [this](const QString& address) {
        if (address == QLatin1String("10.0.0.1"))
            setStatus("CANCELLING");
    };
    addTableProbe();
    engine->MaxActiveThreadCount = 1;
    engine->ProgressID = 5;
    engine->CreateIPRecords = true;
    engine->MailOnCompletion = true;
    engine->MailIncludeDiscoveredIPs = true;
    TSendMail& mail = engine->MailSettings();
    mail.SetSMTPServer(QStringLiteral("127.0.0.1"));
    mail.SetSMTPPort(sink.port());
    mail.SetFrom(QStringLiteral("ipam@example.test"));
    mail.SetRecipients(QStringLiteral("ops@example.test"));
    mail.SetSubject(QStringLiteral("Discovery finished"));
    TIPList list;
    runAndWait(entries(list, {{1, 10}}), dmSubnetTrees);

    EXPECT_TRUE(row().startsWith(QStringLiteral("CANCELLED|Host Discovery Cancelled|0|0|0|0|started|ended|")));
    // The second subnet's progress update saw the request; none of its addresses was probed.
    EXPECT_EQ(ProbeTable::Instance().Asked().size(), 14);
    EXPECT_TRUE(texts().contains(QStringLiteral("14 Hosts Scanned")));
    EXPECT_TRUE(texts().contains(QStringLiteral("Email sent"))) << texts().join('\n').toStdString();
    const QList<QByteArray> messages = sink.waitFor(1);
    ASSERT_EQ(messages.size(), 1);
    const QByteArray& m = messages[0];
    EXPECT_TRUE(m.contains("Subject: Discovery finished"));
    EXPECT_TRUE(m.contains("Host Discovery completed at "));
    for (const char* line :
         {"Hosts that Responded: 14", "Hosts that did not Respond: 0", "IP Address Records Added: 14",
          "IP Address Records Updated: 0", "IP Addresses added to the database:", "  10.0.0.14"})
        EXPECT_TRUE(m.contains(line)) << line << "\n" << m.toStdString();
}

// Another attachment holds an uncommitted change to the row for five seconds from the run's first address on:
// longer than the rest of the run takes. Probing must not wait for it, a progress update that meets the lock
// gives way, the run's last update waits until the row is free, and every result is written.
TEST_F(ProgressTest, AnotherWriterHoldingTheRowCostsNoResultAndTheLastUpdateWaitsForIt)
{
    std::thread holder;
    platform::FbAttachment other;
    std::atomic<bool> holding{false};
    std::atomic<bool> lastProbedWhileHeld{false};
    ProbeTable::Instance().AnswerAll();
    ProbeTable::Instance().OnDiscover = [&](const QString& address) {
        if (address == QLatin1String("10.0.1.6"))
            lastProbedWhileHeld = holding.load();
        if (address != QLatin1String("10.0.0.1"))
            return;
        other.attach(db->login());
        auto held = std::make_shared<platform::FbTransaction>(other);
        platform::FbStatement update(other);
        update.prepare(*held, QStringLiteral("update BATCH_OPERATIONS set STATUS_MESSAGE = 'held by another tool' "
                                             "where OPERATION_ID = 5"));
        update.execute(*held);
        holding = true;
        holder = std::thread([held, &holding] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            holding = false;
            held->rollback();
        });
    };
    addTableProbe();
    engine->MaxActiveThreadCount = 1;
    engine->CreateIPRecords = true;
    engine->ProgressID = 5;
    TIPList list;
    runAndWait(entries(list, {{1, 10}}), dmSubnetTrees);
    const bool heldAtTheEnd = holding.load();
    holder.join();
    other.detach();
    EXPECT_TRUE(matching(QStringLiteral("*** FATAL ERROR")).isEmpty()) << texts().join('\n').toStdString();
    EXPECT_FALSE(engine->LastRunFailed());
    EXPECT_TRUE(lastProbedWhileHeld) << "probing waited for the row";
    EXPECT_FALSE(heldAtTheEnd) << "the run ended before its last update was written";
    EXPECT_EQ(rows("select count(*) from ADDRESSES"), QStringList({"20"}));
    EXPECT_TRUE(texts().contains(QStringLiteral("20 IP Address records added to the database.")));
    EXPECT_EQ(row(), QStringLiteral("FINISHED|Host Discovery Completed|0|0|0|0|started|ended|kept|-script x.xhd"));
}

TEST_F(ProgressTest, AFailureEndsWithTheFatalErrorLineAndFinishedRow)
{
    addTableProbe();
    engine->ProgressID = 5;
    engine->MailOnCompletion = true; // no mail after a failure
    TIPList list;
    list.Add(QStringLiteral("not an address"), 24, 0, 1); // its network address cannot be formed
    runAndWait(list, dmAddresses);
    const QStringList fatal = texts(Kind::isErrorGeneral);
    ASSERT_EQ(fatal.size(), 1);
    EXPECT_TRUE(fatal[0].startsWith(QStringLiteral("*** FATAL ERROR: "))) << fatal[0].toStdString();
    EXPECT_TRUE(engine->LastRunFailed());
    EXPECT_EQ(row().section(QLatin1Char('|'), 0, 1), QStringLiteral("FINISHED|") + fatal[0]);
    EXPECT_TRUE(matching(QStringLiteral("Generating Email")).isEmpty());
    EXPECT_TRUE(matching(QStringLiteral("Discovery completed.")).isEmpty());
}

// Not one result, because every probe call failed (as a ping probe without the rights to ping fails on every
// address): the run ends with an error line and counts as failed, so a scheduled task shows it.
TEST_F(ProgressTest, ARunWhoseEveryProbeCallFailedEndsWithAnErrorLineAndFails)
{
    const struct {
        const char* name;
        QStringList failing;
        bool namer; // a second probe that always answers
        bool failed;
    } kCases[] = {
        {"every call failed", {"192.168.5.1", "192.168.5.2"}, false, true},
        {"one address did not fail", {"192.168.5.1"}, false, false},
        {"another probe worked", {"192.168.5.1", "192.168.5.2"}, true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        clearLines();
        ProbeTable::Instance().Clear();
        setStatus("QUEUED");
        for (const QString& address : c.failing)
            ProbeTable::Instance().Answer(address, {{}, {}, QStringLiteral("no rights to ping")});
        engine = makeEngine();
        addTableProbe();
        if (c.namer)
            engine->Discoveries().AddByClassName(QStringLiteral("TDiscoveryNamer"));
        engine->ProgressID = 5;
        TIPList list;
        runAndWait(entries(list, {{2, 20}}), dmSubnets);
        EXPECT_EQ(engine->LastRunFailed(), c.failed);
        EXPECT_TRUE(texts().contains(QStringLiteral("2 Hosts Scanned")));
        const QString failure = QStringLiteral("*** ERROR: All 2 probe attempts failed; no results were obtained.");
        if (c.failed) {
            EXPECT_EQ(texts().last(), failure);
            EXPECT_EQ(texts(Kind::isErrorGeneral), QStringList{failure});
            EXPECT_TRUE(matching(QStringLiteral("Discovery completed.")).isEmpty());
            EXPECT_EQ(row().section(QLatin1Char('|'), 0, 1), QStringLiteral("FINISHED|") + failure);
        } else {
            EXPECT_EQ(texts().last(), QStringLiteral("Discovery completed."));
            EXPECT_TRUE(texts(Kind::isErrorGeneral).isEmpty());
            EXPECT_EQ(row().section(QLatin1Char('|'), 0, 1), QStringLiteral("FINISHED|Host Discovery Completed"));
        }
    }
}

// Records what a run tells its window. The first subnet progress holds back until a finished address has come
// (or two seconds have passed), so a finished address reported before its subnet's progress shows for sure.
class OrderView : public TDiscoveryProgressView {
public:
    void StatusLine(const QString&, TIPDiscoveryStatus) override {}
    void ClearProgress() override {}
    void OverallProgress(int, int, int) override {}
    void EndDiscovery() override {}
    void SubnetProgress(const TSubnetProgressRec& progress) override
    {
        std::unique_lock lock(m_lock);
        if (!m_heldBack) {
            m_heldBack = true;
            m_completed.wait_for(lock, std::chrono::seconds(2), [&] { return !m_calls.isEmpty(); });
        }
        m_calls << QStringLiteral("progress %1").arg(progress.IPAddress);
    }
    void AddressComplete(const TIPCompleteRec& complete) override
    {
        {
            std::lock_guard lock(m_lock);
            m_calls << QStringLiteral("complete %1").arg(complete.IPAddress);
        }
        m_completed.notify_all();
    }
    QStringList calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_completed;
    bool m_heldBack = false;
    QStringList m_calls;
};

// The window finds a subnet's row by its progress: an address finished before that progress would be lost
// from the row's counts.
TEST_F(ProgressTest, EveryAddressIsInItsSubnetsProgressBeforeItFinishes)
{
    auto view = std::make_shared<OrderView>();
    SetDiscoveryProgressHook([view](THostDiscovery&) { return view; });
    ProbeTable::Instance().AnswerAll();
    addTableProbe();
    engine->ShowDiscoveryProgress = true;
    TIPList list;
    runAndWait(entries(list, {{1, 11}}), dmSubnets);
    SetDiscoveryProgressHook(nullptr);

    const QStringList calls = view->calls();
    int completes = 0;
    for (int i = 0; i < calls.size(); ++i) {
        if (!calls[i].startsWith(QLatin1String("complete ")))
            continue;
        ++completes;
        const QString address = calls[i].section(QLatin1Char(' '), 1);
        EXPECT_TRUE(calls.mid(0, i).contains(QStringLiteral("progress ") + address))
            << address.toStdString() << " finished before its progress:\n"
            << calls.join('\n').toStdString();
    }
    EXPECT_EQ(completes, 14) << calls.join('\n').toStdString(); // the /28's host addresses
}

} // namespace
