// A discovery whose results cannot all be written: dastrel's run counts every result that is not in the
// database, ends with one line naming the count, exits 1 and leaves its batch-operation row saying so.
#include "BackgroundDastrel.h"
#include "DastrelConsole.h"
#include "DastrelRun.h"
#include "DiscoveryFixture.h"
#include "SmallFileSystem.h"
#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// "*** ERROR: <n> of <m> results were not written to the database." as its two numbers.
std::pair<int, int> LostCount(const QString& line)
{
    static const QRegularExpression shape(
        QStringLiteral("^\\*\\*\\* ERROR: (\\d+) of (\\d+) results? (?:was|were) not written to the database\\.$"));
    const auto m = shape.match(line);
    return m.hasMatch() ? std::pair{m.captured(1).toInt(), m.captured(2).toInt()} : std::pair{-1, -1};
}

// The product database on a file system with little room, and a file that takes the rest of it until the
// test lets it go: the database runs out of space in the middle of the run, then has room again.
class FullDiskTest : public DiscoveryFixture {
protected:
    void makeDatabase() override
    {
        DiscoveryFixture::makeDatabase();
        db->exec({"insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                  "values (40, 1, '010.001.000.000', 21, 4)",
                  "insert into BATCH_OPERATIONS (OPERATION_ID, STATUS) values (8, 'QUEUED')"});
    }

    void SetUp() override
    {
        DiscoveryFixture::SetUp();
        if (IsSkipped())
            return;
        // The program opens the database itself.
        engine.reset();
        session.reset();
    }
};

TEST_F(FullDiskTest, ResultsNotWrittenAreCountedInTheLastLineTheExitCodeAndTheRow)
{
    if (IsSkipped())
        return;
    const qint64 size = QFileInfo(db->path()).size();
    // Room for the database and a little more: far from the records of a /21.
    TARNEL_REQUIRE_SMALL_FS(small, size + 6 * 1024 * 1024);
    const QString path = small.filePath(QStringLiteral("full.fdb"));
    ASSERT_TRUE(QFile::copy(db->path(), path));
    const QString filler = small.filePath(QStringLiteral("filler"));
    {
        QFile f(filler);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'x');
        while (f.write(block) == block.size())
            ;
        f.close();
        // What is left is not even one batch.
        QFile::resize(filler, QFileInfo(filler).size() - 128 * 1024);
    }

    QTemporaryDir dir;
    THostDiscovery script;
    script.CreateIPRecords = true;
    script.MaxActiveThreadCount = 8;
    script.DatabaseUpdateCount = 100;
    script.Discoveries().AddByClassName(QStringLiteral("TDiscoveryTable"));
    const QString scriptPath = dir.filePath(QStringLiteral("scan.xhd"));
    script.SaveToFile(scriptPath);
    ProbeTable::Instance().AnswerAll();

    std::mutex consoleLock;
    QByteArray console;
    // The disk has room again once the database has met the full disk a few times.
    int fullDiskLines = 0;
    dastrel::SetConsoleSink([&](const QByteArray& b) {
        std::lock_guard lock(consoleLock);
        console += b;
        fullDiskLines += b.count("No space left on device");
        if (fullDiskLines >= 3)
            QFile::remove(filler);
    });
    const int exitCode =
        dastrel::DastrelMain({"-script", scriptPath, "-database", path, "-username", "SYSDBA", "-discoveryan", "1",
                              "-discoverysubnetid", "40", "-discoveryprogressid", "8"});
    dastrel::SetConsoleSink({});
    QFile::remove(filler);

    const QStringList texts = ConsoleTexts(console);
    ASSERT_GE(fullDiskLines, 3) << "the database never met the full disk: " << texts.join('\n').toStdString();
    EXPECT_EQ(exitCode, 1);
    EXPECT_FALSE(texts.contains(QStringLiteral("Discovery completed.")));
    const auto [lost, total] = LostCount(texts.value(texts.size() - 1));
    ASSERT_GT(lost, 0) << texts.mid(texts.size() - 8).join('\n').toStdString();
    EXPECT_EQ(total, 2046);

    // The count is the truth: every result it does not name is in the database, whole.
    platform::FbLoginParams login = db->login();
    login.database = path;
    platform::FbAttachment a;
    a.attach(login);
    platform::FbTransaction tr(a);
    platform::FbDataSet ds(a);
    ds.open(tr, QStringLiteral("select count(*) from ADDRESSES where HOST_NAME = 'host-' || trim(SHORT_IP_ADDRESS)"));
    EXPECT_EQ(ds.field(0).toString().toInt(), total - lost);
    ds.close();
    ds.open(tr, QStringLiteral("select STATUS, STATUS_MESSAGE from BATCH_OPERATIONS where OPERATION_ID = 8"));
    EXPECT_EQ(ds.field(0).toString().trimmed(), QStringLiteral("FINISHED"));
    EXPECT_EQ(ds.field(1).toString().trimmed(), texts.value(texts.size() - 1));
    ds.close();
    tr.commit();
    a.detach();
}

} // namespace
