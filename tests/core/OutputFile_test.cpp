// The checked output file: what it refuses to replace, when the target changes, the modes it leaves, and a
// write that runs out of room on a small file system of the test's own.
#include "Tarnel.Exceptions.h"
#include "Tarnel.OutputFile.h"

#include "SmallFileSystem.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnel;

namespace {

QStringList Entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

mode_t ModeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.toLocal8Bit().constData(), &st), 0) << qPrintable(path);
    return st.st_mode;
}

// Sets the umask for one scope.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved); }
    mode_t saved;
};

} // namespace

TEST(OutputFile, RefusesATargetThatIsNoRegularFileAndLeavesItAsItWas)
{
    QTemporaryDir dir;
    const auto native = [&](const char* name) { return dir.filePath(name).toLocal8Bit(); };
    ASSERT_EQ(::mkfifo(native("fifo").constData(), 0600), 0);
    ASSERT_EQ(::mkdir(native("folder").constData(), 0700), 0);
    ASSERT_EQ(::symlink(native("missing").constData(), native("dangling").constData()), 0);
    ASSERT_EQ(::symlink(native("fifo").constData(), native("to-fifo").constData()), 0);
    QStringList targets = {dir.filePath("fifo"), dir.filePath("folder"), dir.filePath("dangling"),
                           dir.filePath("to-fifo")};
    // A device node of the test's own, in its own folder; made only where the test may.
    if (::geteuid() == 0 && ::mknod(native("null-device").constData(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        targets << dir.filePath("null-device");
    else
        std::printf("no device node case: mknod needs root\n");

    const QStringList before = Entries(dir.path());
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        const mode_t mode = ModeOf(target);
        const QString refused = QStringLiteral("Cannot write file \"%1\". \"%1\" is not a regular file.").arg(target);
        EXPECT_EQ(test::ErrorOf([&] { TOutputFile::Replace(target); }), refused);
        EXPECT_EQ(test::ErrorOf([&] { CheckOutputTarget(target); }), refused);
        EXPECT_EQ(ModeOf(target), mode);
    }
    EXPECT_EQ(Entries(dir.path()), before);
    EXPECT_EQ(test::ErrorOf([&] { CheckOutputTarget(dir.filePath("new")); }), QStringLiteral("no error"));
}

TEST(OutputFile, TheTargetChangesOnlyWhenCommitted)
{
    ScopedUmask mask(022);
    QTemporaryDir dir;
    const QString target = dir.filePath("report.pdf");
    test::WriteWholeFile(target, "old");
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ReadGroup));
    {
        // Let go of without a commit: the old file stays and nothing else is left.
        auto file = TOutputFile::Replace(target);
        file->write("half");
        EXPECT_EQ(Entries(dir.path()).size(), 2);
    }
    EXPECT_EQ(test::ReadWholeFile(target), QByteArray("old"));
    EXPECT_EQ(Entries(dir.path()), QStringList{"report.pdf"});

    auto file = TOutputFile::Replace(target);
    EXPECT_EQ(file->fileName(), target);
    ASSERT_EQ(file->write(QByteArray(300 * 1024, 'x')), 300 * 1024); // past the buffer
    EXPECT_EQ(test::ReadWholeFile(target), QByteArray("old"));
    file->commit();
    EXPECT_EQ(test::ReadWholeFile(target).size(), 300 * 1024);
    EXPECT_EQ(ModeOf(target) & 07777, mode_t(0640)); // a replaced file keeps its mode
    EXPECT_EQ(Entries(dir.path()), QStringList{"report.pdf"});

    // A new file gets the umask's mode; a link to a regular file stays a link to the new content.
    const QString fresh = dir.filePath("fresh.html");
    auto second = TOutputFile::Replace(fresh);
    second->write("<p>");
    second->commit();
    EXPECT_EQ(ModeOf(fresh) & 07777, mode_t(0644));
    const QString link = dir.filePath("link.pdf");
    ASSERT_TRUE(QFile::link(target, link));
    auto third = TOutputFile::Replace(link);
    third->write("through the link");
    third->commit();
    EXPECT_TRUE(S_ISLNK(ModeOf(link)));
    EXPECT_EQ(test::ReadWholeFile(target), QByteArray("through the link"));
}

// What takes the target's name while the file is written is refused at the commit as it would have been at the
// start; bytes already written can be written over (a header completed last), never past the end.
TEST(OutputFile, WhatTakesTheNameWhileTheFileIsWrittenIsRefusedAtTheCommit)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("archive.zip");
    const QByteArray native = target.toLocal8Bit();
    const struct {
        const char* what;
        std::function<void()> take;
    } kCases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(native.constData(), 0600), 0); }},
        {"a folder", [&] { ASSERT_EQ(::mkdir(native.constData(), 0700), 0); }},
        {"a link", [&] { ASSERT_EQ(::symlink(dir.filePath("elsewhere").toLocal8Bit().constData(), native.constData()), 0); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto file = TOutputFile::Replace(target);
        file->write("0123456789");
        c.take();
        const mode_t mode = ModeOf(target);
        EXPECT_EQ(test::ErrorOf([&] { file->commit(); }),
                  QStringLiteral("Cannot write file \"%1\". \"%1\" is not a regular file.").arg(target));
        EXPECT_EQ(ModeOf(target), mode);
        EXPECT_EQ(Entries(dir.path()), QStringList{"archive.zip"}) << "the partial file is removed";
        ::rmdir(native.constData());
        ::unlink(native.constData());
    }

    auto file = TOutputFile::Replace(target);
    ASSERT_EQ(file->write("....body"), 8);
    EXPECT_TRUE(file->writeAt(0, "HEAD", 4)) << "written while still buffered";
    EXPECT_FALSE(file->writeAt(6, "past", 4)) << "past the end";
    file->commit();
    EXPECT_EQ(test::ReadWholeFile(target), QByteArray("HEADbody"));
}

TEST(OutputFile, CreateNewIsExclusiveAndOwnerOnly)
{
    ScopedUmask mask(0);
    QTemporaryDir dir;
    const QString path = dir.filePath("report.pdf");
    auto file = TOutputFile::CreateNew(path, 0600);
    ASSERT_TRUE(file);
    file->write("%PDF");
    file->commit();
    EXPECT_EQ(ModeOf(path) & 07777, mode_t(0600));
    EXPECT_EQ(test::ReadWholeFile(path), QByteArray("%PDF"));

    // Taken names, whatever takes them, are left alone.
    ASSERT_EQ(::symlink(dir.filePath("victim").toLocal8Bit().constData(),
                        dir.filePath("report1.pdf").toLocal8Bit().constData()),
              0);
    for (const QString& taken : {path, dir.filePath("report1.pdf"), dir.path()})
        EXPECT_FALSE(TOutputFile::CreateNew(taken, 0600)) << qPrintable(taken);
    EXPECT_FALSE(QFile::exists(dir.filePath("victim")));
    EXPECT_EQ(test::ReadWholeFile(path), QByteArray("%PDF"));

    // Not committed: removed.
    TOutputFile::CreateNew(dir.filePath("report2.pdf"), 0600)->write("x");
    EXPECT_FALSE(QFile::exists(dir.filePath("report2.pdf")));
}

TEST(OutputFile, AFullFileSystemFailsTheCommitAndLeavesNothingBehind)
{
    TARNEL_REQUIRE_SMALL_FS(small, 64 * 1024);
    const QString kept = small.filePath("kept.csv");
    test::WriteWholeFile(kept, "the last good export");
    const QString full = QStringLiteral("Cannot write file \"%1\". No space left on device");
    const struct {
        const char* what;
        QString target;
        std::function<std::unique_ptr<TOutputFile>(const QString&)> open;
    } kCases[] = {
        {"replacing a file", kept, [](const QString& t) { return TOutputFile::Replace(t); }},
        {"a new file", small.filePath("report.pdf"), [](const QString& t) { return TOutputFile::CreateNew(t); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto file = c.open(c.target);
        ASSERT_TRUE(file);
        // The writer may not look at what write returns (the PDF writer does not): commit does.
        for (int i = 0; i < 8; ++i)
            file->write(QByteArray(32 * 1024, 'x'));
        EXPECT_EQ(test::ErrorOf([&] { file->commit(); }), full.arg(c.target));
        EXPECT_EQ(small.entries(), QStringList{"kept.csv"});
    }
    EXPECT_EQ(test::ReadWholeFile(kept), QByteArray("the last good export"));
}

namespace {

// A process of its own holding a run's lock on path (flock), as another live run does.
class OtherRunLock {
public:
    explicit OtherRunLock(const QString& path)
    {
        m_process.start(QStringLiteral("/usr/bin/flock"), {path, QStringLiteral("sleep"), QStringLiteral("60")});
        m_process.waitForStarted(10000);
        // flock(1) holds the lock once it runs its command.
        for (int i = 0; i < 500 && !HasChild(); ++i)
            ::usleep(10000);
    }
    ~OtherRunLock()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    bool HasChild() const
    {
        return QFile::exists(QStringLiteral("/proc/%1/task/%1/children").arg(m_process.processId()))
               && !tarnel::test::ReadWholeFile(QStringLiteral("/proc/%1/task/%1/children").arg(m_process.processId()))
                       .trimmed()
                       .isEmpty();
    }
    QProcess m_process;
};

} // namespace

// What runs that are gone left is removed; what a live run holds (this process's, another process's), a link in
// the place of a folder and names of other shapes stay. A stop removes a run's own work folders and partial files.
TEST(OutputFile, LeftoversOfDeadRunsGoAndWhatLiveRunsHoldStays)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    auto make = [&](const QString& name) {
        QDir(d).mkpath(name + QStringLiteral("/inner"));
        tarnel::test::WriteWholeFile(d + QLatin1Char('/') + name + QStringLiteral("/inner/volume.fbk"), "data");
    };
    make(QStringLiteral("~tnlbckDead01"));
    make(QStringLiteral("~tnlrstOther1"));
    make(QStringLiteral("~tnlbckShort"));
    make(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QFile::link(d + QStringLiteral("/elsewhere"), d + QStringLiteral("/~tnlbckLinked")));
    tarnel::test::WriteWholeFile(d + QStringLiteral("/.rows.pdf.Dead0001.part"), "half a report");
    tarnel::test::WriteWholeFile(d + QStringLiteral("/.other.pdf.Dead0002.part"), "another target's");

    TWorkFolder live(d, QStringLiteral("~tnlbck"));
    const OtherRunLock other(d + QStringLiteral("/~tnlrstOther1"));
    QStringList reported;
    SetLeftoversReport([&](const QString& line) { reported << line; });
    auto report = TOutputFile::Replace(d + QStringLiteral("/rows.pdf"));
    SetLeftoversReport({});
    // Only the partial files of the same target, in one line.
    EXPECT_EQ(reported, QStringList{LeftoversRemovedText({d + QStringLiteral("/.rows.pdf.Dead0001.part")})});

    const QStringList removed = RemoveLeftoversOfDeadRuns(d, WorkFolderPattern({QStringLiteral("~tnlbck"),
                                                                                QStringLiteral("~tnlrst")}));
    EXPECT_EQ(removed, QStringList{d + QStringLiteral("/~tnlbckDead01")});
    const QStringList left = Entries(d);
    for (const QString& name : {QFileInfo(live.path()).fileName(), QStringLiteral("~tnlrstOther1"),
                                QStringLiteral("~tnlbckShort"), QStringLiteral("~tnlbckLinked"),
                                QStringLiteral(".other.pdf.Dead0002.part")})
        EXPECT_TRUE(left.contains(name)) << name.toStdString() << " went";
    EXPECT_TRUE(QFile::exists(d + QStringLiteral("/elsewhere/inner/volume.fbk"))) << "a link was followed";
    EXPECT_EQ(left.filter(QStringLiteral(".part")).size(), 2) << "the live partial file stays";

    // A stop, in a process of its own: the run's work folder and partial file go.
    tarnel::test::WriteWholeFile(live.path() + QStringLiteral("/work"), "x");
    const pid_t child = ::fork();
    if (child == 0) {
        RemovePartialOutputFiles();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(QFileInfo::exists(live.path()));
    EXPECT_EQ(Entries(d).filter(QStringLiteral(".rows.pdf.")), QStringList());
}

// The first step of a stop: from then on no commit puts a file in place, and what a run that takes its outputs back
// had put in place goes with its partial files; its work folders stay for its own wind-down. In a process of its
// own, since a stop is for good.
TEST(OutputFile, AStopRefusesLaterCommitsAndTakesBackWhatItIsToldTo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString kept = dir.filePath(QStringLiteral("kept.csv"));
    const QString taken = dir.filePath(QStringLiteral("taken.csv"));
    const QString refused = dir.filePath(QStringLiteral("refused.csv"));
    const pid_t child = ::fork();
    if (child == 0) {
        int failures = 0;
        try {
            auto before = TOutputFile::Replace(kept);
            before->write("before\n");
            before->commit();
            TakeBackOutputsOnStop();
            auto after = TOutputFile::Replace(taken);
            after->write("after\n");
            after->commit();
            failures |= QFileInfo::exists(taken) ? 0 : 1;
            auto late = TOutputFile::Replace(refused);
            late->write("late\n");
            TWorkFolder work(dir.path(), QStringLiteral("~tnlbck"));
            StopOutputCommits();
            try {
                late->commit();
                failures |= 2;
            } catch (const EFileError& e) {
                failures |= QString::fromUtf8(e.what()).contains(QStringLiteral("The run is being stopped.")) ? 0 : 4;
            }
            failures |= QFileInfo::exists(work.path()) ? 0 : 8;
        } catch (...) {
            failures |= 16;
        }
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not committed, 2: committed after the stop, 4: another error, 8: work "
                                         "folder gone, 16: raised";
    EXPECT_TRUE(QFileInfo::exists(kept)) << "a file put in place before the run took its outputs back went";
    EXPECT_FALSE(QFileInfo::exists(taken)) << "a file put in place before the stop stayed";
    EXPECT_FALSE(QFileInfo::exists(refused));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter(
                  QStringLiteral(".part")),
              QStringList());
}
