/*
 * Drives TTNLLogFile from formatting a single line up to threads and processes appending to one
 * shared file. The fixture aims a log at a temporary folder and records what the OnLogEntry
 * handler receives in seen, so a test can compare the entries handed to the handler with the bytes
 * on disk. The two format tests call LogTimeStamp and FormatLine directly and touch no file.
 */
#include "Tarnel.LogFile.h"
#include "TestSupport.h"

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnel;
using tarnel::test::ReadWholeFile;

namespace {

// dir is declared before log, so it is destroyed after it: the folder outlasts the log that writes
// into it.
struct LogFixture : ::testing::Test {
    QTemporaryDir dir;
    TTNLLogFile log;
    QStringList seen;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The logs folder is only named here, not created, so the first entry written has to
        // create it, and a test can put something else under that name first.
        log.SetLogDirectory(dir.path() + QStringLiteral("/logs"));
        log.SetLogFilename(QStringLiteral("run.log"));
        // seen has no lock of its own. The test with several threads relies on Log running the
        // handler for one entry at a time.
        log.OnLogEntry = [this](TTNLLogFile*, const QStringList& texts) { seen << texts.join(QLatin1Char('|')); };
    }
    QString logPath() const { return dir.path() + QStringLiteral("/logs/run.log"); }
};

} // namespace

TEST(LogFileFormat, TimeStampUsesTheLocaleSeparators)
{
    // The 17 milliseconds must come out padded to three digits, as 017, and the month 4 as 04.
    const QDateTime when(QDate(2009, 4, 1), QTime(13, 5, 22, 17));
    const struct {
        const char* locale;
        const char* stamp;
    } kCases[] = {
        {"en_US", "2009/04/01 13:05:22:017"},
        {"de_DE", "2009.04.01 13:05:22:017"},
        {"nl_NL", "2009-04-01 13:05:22:017"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(LogTimeStamp(when, QLocale(QLatin1String(c.locale))), QLatin1String(c.stamp)) << c.locale;
}

TEST(LogFileFormat, FieldsAreTabTerminatedAndControlCharactersBlanked)
{
    TTNLLogFile log;
    const QDateTime when(QDate(2009, 4, 1), QTime(13, 5, 22, 17));
    // FormatLine takes no locale, so the expected stamp is built with the system locale and the
    // test does not depend on the machine's settings.
    const QByteArray stamp = LogTimeStamp(when, QLocale::system()).toUtf8() + '\t';
    EXPECT_EQ(log.FormatLine({QStringLiteral("Started"), QStringLiteral("OK")}, when), stamp + "Started\tOK\t");
    EXPECT_EQ(log.FormatLine({}, when), stamp);
    // Each control character becomes one blank: CR and LF give two, the tab one and 0x7F one,
    // before the tab that ends the field. Text in a field therefore cannot start a new column or
    // line.
    EXPECT_EQ(log.FormatLine({QStringLiteral("a\r\nb\tc\x7f")}, when), stamp + "a  b c \t");
    log.SetDateTimeColumn(false);
    EXPECT_EQ(log.FormatLine({}, when), QByteArray());
    EXPECT_EQ(log.FormatLine({QString::fromUtf8("caf\u00E9")}, when), QByteArray("caf\xC3\xA9\t"));
}

TEST_F(LogFixture, WritesHandlerFirstThenAppendsCrLfLinesCreatingTheFolder)
{
    log.Log({QStringLiteral("one"), QStringLiteral("two")});
    log.Log({QStringLiteral("three")});
    EXPECT_EQ(seen, (QStringList{QStringLiteral("one|two"), QStringLiteral("three")}));
    // Splitting two CR LF lines at LF gives three pieces: two that still end in CR, and an empty
    // one after the last LF.
    const QList<QByteArray> lines = ReadWholeFile(logPath()).split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith("\tone\ttwo\t\r")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("\tthree\t\r"));
    EXPECT_TRUE(lines[2].isEmpty());
}

TEST_F(LogFixture, WhatSuppressesTheFileAndWhatSuppressesTheEvent)
{
    log.SetLogFilename(QString());
    log.Log({QStringLiteral("no file")});
    log.SetLogFilename(QStringLiteral("run.log"));
    log.SetWriteLogFiles(false);
    log.Log({QStringLiteral("files off")});
    // Both entries reached the handler although neither was written to a file.
    EXPECT_EQ(seen.size(), 2);
    EXPECT_FALSE(QFile::exists(logPath()));

    log.SetWriteLogFiles(true);
    log.Log({QStringLiteral("quiet")}, /*fireEvent=*/false);
    EXPECT_EQ(seen.size(), 2);
    EXPECT_TRUE(ReadWholeFile(logPath()).contains("\tquiet\t"));

    log.SetLogDirectory(QString());
    log.Log({QStringLiteral("no folder")});
    // This reads the file from the earlier folder, which must not receive the entry once the
    // directory is empty.
    EXPECT_FALSE(ReadWholeFile(logPath()).contains("no folder"));
}

TEST_F(LogFixture, DirectoryPerDayPutsTheFileInADayFolder)
{
    log.SetDirectoryPerDay(true);
    log.Log({QStringLiteral("day")});
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    // Around midnight the entry may land in the next day's folder.
    const QString next = QDate::currentDate().addDays(1).toString(QStringLiteral("yyyy-MM-dd"));
    const QString path = dir.path() + QStringLiteral("/logs/") + day + QStringLiteral("/run.log");
    const QString nextPath = dir.path() + QStringLiteral("/logs/") + next + QStringLiteral("/run.log");
    EXPECT_TRUE(QFile::exists(path) || QFile::exists(nextPath));
}

TEST_F(LogFixture, FileErrorsAreSwallowed)
{
    // A file where the folder should be: the folder cannot be created.
    tarnel::test::WriteWholeFile(dir.path() + QStringLiteral("/logs"), "blocker");
    EXPECT_NO_THROW(log.Log({QStringLiteral("lost")}));
    // The handler still gets the entry when its line cannot be written.
    EXPECT_EQ(seen.size(), 1);
}

TEST_F(LogFixture, ALogThatIsNoRegularFileGetsNoLine)
{
    // A FIFO with a reader, so that even a blocking open would not wait: the line must still not go into it.
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/logs")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(logPath()).constData(), 0600), 0);
    // Without O_NONBLOCK, opening a FIFO for reading would wait until a writer opens it.
    const int reader = ::open(QFile::encodeName(logPath()).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log.Log({QStringLiteral("not for a pipe")});
    char buffer[256];
    // With no data, read returns 0 if no writer has the FIFO open and -1 if one does; both mean
    // that no byte arrived.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    EXPECT_EQ(seen, QStringList{QStringLiteral("not for a pipe")});
}

TEST_F(LogFixture, HandlerExceptionReachesTheCallerWithTheLockReleased)
{
    log.OnLogEntry = [](TTNLLogFile*, const QStringList&) { throw std::runtime_error("handler failed"); };
    EXPECT_THROW(log.Log({QStringLiteral("x")}), std::runtime_error);
    // Another thread can log at once: the lock was released.
    TTNLLogFile other;
    other.SetLogFilename(QString());
    bool logged = false;
    other.OnLogEntry = [&](TTNLLogFile*, const QStringList&) { logged = true; };
    // The second thread matters: a recursive lock still held by this thread would let this thread
    // in again. A lock left held would show as a join that never returns.
    std::thread t([&] { other.Log({QStringLiteral("y")}); });
    t.join();
    EXPECT_TRUE(logged);
}

TEST_F(LogFixture, HandlerMayLogThroughAnotherComponent)
{
    TTNLLogFile inner;
    inner.SetLogDirectory(dir.path() + QStringLiteral("/logs"));
    inner.SetLogFilename(QStringLiteral("inner.log"));
    // The inner Log runs on the same thread while the outer Log is still calling its handler, so a
    // lock common to both must allow re-entry.
    log.OnLogEntry = [&](TTNLLogFile*, const QStringList& texts) { inner.Log(texts); };
    log.Log({QStringLiteral("nested")});
    EXPECT_TRUE(ReadWholeFile(dir.path() + QStringLiteral("/logs/inner.log")).contains("\tnested\t"));
}

TEST_F(LogFixture, ConcurrentThreadsWriteWholeLinesInHandlerOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    const QString longText(300, QLatin1Char('x'));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest can
        // be captured by reference since every thread is joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                log.Log({QStringLiteral("T%1").arg(t), QString::number(i), longText});
        });
    }
    for (auto& th : threads)
        th.join();

    const QList<QByteArray> lines = tarnel::test::SplitLines(ReadWholeFile(logPath()));
    ASSERT_EQ(lines.size(), kThreads * kPerThread);
    ASSERT_EQ(seen.size(), kThreads * kPerThread);
    std::vector<int> nextOf(kThreads, 0);
    for (int i = 0; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split('\t');
        // A whole line splits into stamp, thread name, index, long text and the final CR, which
        // makes five fields.
        ASSERT_EQ(fields.size(), 5) << "line " << i << " is not whole";
        EXPECT_EQ(fields[4], "\r");
        EXPECT_EQ(fields[3], longText.toUtf8());
        EXPECT_EQ(QString::fromUtf8(fields[1] + '|' + fields[2] + '|' + fields[3]), seen[i])
            << "file order differs from handler order at line " << i;
        const int t = fields[1].mid(1).toInt();
        // Each thread numbers its entries from 0, so nextOf holds the index due next from that
        // thread. A lost, repeated or reordered entry breaks the count.
        EXPECT_EQ(fields[2].toInt(), nextOf[t]++);
    }
}

TEST_F(LogFixture, ProcessesSharingOneFileNeverInterleaveInsideALine)
{
    constexpr int kProcesses = 4;
    constexpr int kPerProcess = 300;
    const QString longText(2000, QLatin1Char('p'));
    // After fork each child has its own copy of seen, so a handler's records would never reach the
    // parent.
    log.OnLogEntry = nullptr;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kPerProcess; ++i)
                log.Log({QStringLiteral("P%1").arg(p), longText});
            // _exit skips destructors, so a child does not delete the temporary folder the others
            // are still using, nor run on into the parent's checks.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const QList<QByteArray> lines = tarnel::test::SplitLines(ReadWholeFile(logPath()));
    ASSERT_EQ(lines.size(), kProcesses * kPerProcess);
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        // Stamp, process name, text and the final CR make four fields; a line cut into by another
        // process would change this count or the 2000 characters checked next.
        ASSERT_EQ(fields.size(), 4);
        EXPECT_EQ(fields[2].size(), 2000);
    }
}
