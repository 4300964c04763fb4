// A discovery over TCP whose server is killed in the middle of the run and is back a second later: the batches
// that met the dead connection are written again on a new one, so nothing the probes found is lost. The test
// run's server is killed and started again, so this suite runs alone.
#include "BackgroundDastrel.h"
#include "DastrelConsole.h"
#include "DastrelRun.h"
#include "DiscoveryFixture.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <signal.h>
#include <thread>

using namespace tarnel;
using namespace tarnel::test;

namespace {

class ServerRestartTest : public DiscoveryFixture {
protected:
    void makeDatabase() override
    {
        auto s = FbTestServer::fromEnvironment();
        m_root = qEnvironmentVariable("TARNEL_TEST_FB_ROOT");
        if (!s || m_root.isEmpty())
            GTEST_SKIP() << "No Firebird server of this test run to restart (scripts/test starts one)";
        server = *s;
        db = FbTestDatabase::createOnServer(server);
        db->createProductSchema();
        db->exec(NetworkRows());
        db->exec({"insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                  "values (40, 1, '010.001.000.000', 21, 4)",
                  "insert into BATCH_OPERATIONS (OPERATION_ID, STATUS) values (8, 'QUEUED')"});
    }

    void TearDown() override
    {
        // Whatever happened, the server is up for the suites that follow.
        systemctl(QStringLiteral("start"));
        DiscoveryFixture::TearDown();
    }

    int systemctl(const QString& command)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("TARNEL_TEST_FB_ROOT"), m_root);
        return RunProgram(QStringLiteral(TARNEL_SOURCE_DIR "/tests/harness/firebird-systemctl.sh"),
                          {command, QStringLiteral("firebird3.0")}, env)
            .exitCode;
    }

    bool serverAnswers()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("TARNEL_TEST_FB_ROOT"), m_root);
        const auto r = RunProgram(QStringLiteral(TARNEL_SOURCE_DIR "/tests/harness/firebird-systemctl.sh"),
                                  {QStringLiteral("show"), QStringLiteral("firebird3.0")}, env);
        return r.out.contains("ActiveState=active");
    }

    // Kills the server as a crash would, and starts it again a second later.
    void killAndRestart()
    {
        const pid_t pid = ReadWholeFile(QDir(m_root).filePath(QStringLiteral("server.pid"))).trimmed().toInt();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
            QThread::msleep(50);
        QThread::msleep(1000);
        ASSERT_EQ(systemctl(QStringLiteral("start")), 0);
        for (int i = 0; i < 200 && !serverAnswers(); ++i)
            QThread::msleep(50);
        ASSERT_TRUE(serverAnswers());
    }

    QString m_root;
};

TEST_F(ServerRestartTest, BatchesThatMeetTheDeadConnectionAreWrittenOnANewOne)
{
    if (IsSkipped())
        return;
    engine.reset();
    session.reset();
    QTemporaryDir dir;
    THostDiscovery script;
    script.CreateIPRecords = true;
    script.MaxActiveThreadCount = 4;
    script.DatabaseUpdateCount = 100;
    script.Discoveries().AddByClassName(QStringLiteral("TDiscoveryTable"));
    const QString scriptPath = dir.filePath(QStringLiteral("scan.xhd"));
    script.SaveToFile(scriptPath);

    ProbeTable::Instance().AnswerAll();
    std::atomic<int> probed{0};
    ProbeTable::Instance().OnDiscover = [&probed](const QString&) {
        QThread::msleep(4);
        ++probed;
    };
    std::atomic<bool> restarted{false};
    std::thread killer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && rows("select count(*) from ADDRESSES").value(0).toInt() < 300)
            QThread::msleep(20);
        killAndRestart();
        restarted = true;
    });

    QByteArray console;
    std::mutex consoleLock;
    dastrel::SetConsoleSink([&](const QByteArray& b) {
        std::lock_guard lock(consoleLock);
        console += b;
    });
    qputenv("DASTREL_PASSWORD", server.password.toUtf8());
    const int exitCode = dastrel::DastrelMain({"-script", scriptPath, "-server", server.host, "-port",
                                               QString::number(server.port), "-database", db->path(), "-username",
                                               "SYSDBA", "-discoveryan", "1", "-discoverysubnetid", "40",
                                               "-discoveryprogressid", "8"});
    qunsetenv("DASTREL_PASSWORD");
    dastrel::SetConsoleSink({});
    killer.join();
    ASSERT_TRUE(restarted.load());

    const QStringList texts = ConsoleTexts(console);
    const std::string shown = texts.join('\n').toStdString();
    EXPECT_TRUE(texts.filter(QStringLiteral("not written to the database")).isEmpty()) << shown;
    EXPECT_FALSE(texts.filter(QRegularExpression(QStringLiteral("^    Database connection lost .*again\\.$"))).isEmpty())
        << shown;
    // Every address whose probes ran is in the database with what they found.
    EXPECT_EQ(rows("select count(*) from ADDRESSES where HOST_NAME = 'host-' || trim(SHORT_IP_ADDRESS)").value(0).toInt(),
              probed.load());
    // The run's own reads met the dead connection too: it ended as failed, and its row says how, not RUNNING.
    const QStringList row = rows("select STATUS, STATUS_MESSAGE from BATCH_OPERATIONS where OPERATION_ID = 8");
    if (exitCode == 0) {
        EXPECT_EQ(row, QStringList{QStringLiteral("FINISHED|Host Discovery Completed")}) << shown;
    } else {
        EXPECT_EQ(exitCode, 1);
        ASSERT_EQ(row.size(), 1);
        EXPECT_TRUE(row[0].startsWith(QStringLiteral("FINISHED|*** FATAL ERROR: "))) << row[0].toStdString();
    }
}

} // namespace
