// "cmake --install" of this build into a temporary DESTDIR with the prefix /usr, as a package build does: the
// programs, the MIB modules, the man page, the desktop entries and icons land in the prefix's usual places, the
// desktop entries pass desktop-file-validate, the man page renders and names every switch, and the installed
// quennet, started on Xvfb as a person would, schedules a task whose crontab line calls the installed runner.
#include "QuennetTestSupport.h"
#include "Tarnel.UI.MibFiles.h"
#include "TarnelInstallDirs.h"
#include "TaskScheduler/TaskScheduler.h"
#include "TestSupport.h"
#include "XvfbDesktop.h"

#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

using namespace tarnel;

namespace {

// Installs once for the whole suite, then examines the resulting tree from outside: file places,
// desktop entries, manual pages and finally a scheduled run. SetUpTestSuite keeps the outcome and
// output of the install in statics, and SetUp asserts on them, so a failed install shows the
// tool's own messages instead of a row of missing files. The tests share the tree under s_dest and
// reach into it through installed(). In the last test the steps depend on their order: the window
// creates the task, the scheduler reads it back, and the runner then executes it by its id.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dest = new QTemporaryDir;
        QProcessEnvironment env;
        // DESTDIR is put in front of the absolute prefix, so bin/quennet lands in <temporary
        // folder>/usr/bin and the real /usr stays untouched.
        env.insert(QStringLiteral("DESTDIR"), s_dest->path());
        const test::ProgramResult r = test::RunProgram(
            QStringLiteral(TARNEL_CMAKE), {"--install", TARNEL_BUILD_DIR, "--prefix", "/usr"}, env, 120000);
        s_installed = r.exitCode == 0;
        s_output = r.out + r.err;
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the installed tree from disk, so paths made by
        // installed() are of no use afterwards.
        delete s_dest;
        s_dest = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_installed) << s_output.toStdString(); }

    // Takes a path relative to the prefix, without a leading slash: "bin/quennet" becomes
    // <temporary folder>/usr/bin/quennet.
    static QString installed(const QString& path) { return s_dest->path() + QStringLiteral("/usr/") + path; }

    static inline QTemporaryDir* s_dest = nullptr;
    static inline bool s_installed = false;
    static inline QByteArray s_output;
};

TEST_F(InstallTest, EveryFileLandsInThePrefixsUsualPlace)
{
    for (const char* program :
         {"bin/dastrel", "bin/quennet", "bin/morwick", "lib/tarnel/tnl-taskrun", "lib/tarnel/tnl-mibparse"}) {
        const QFileInfo file(installed(QLatin1String(program)));
        EXPECT_TRUE(file.isFile() && file.isExecutable()) << program;
    }
    for (const char* helper : {"tnl-taskrun", "tnl-mibparse"}) {
        EXPECT_FALSE(QFileInfo::exists(installed(QStringLiteral("bin/") + QLatin1String(helper)))) << helper;
        // The installed programs find their helpers in lib/tarnel; the build tree keeps them beside the programs.
        EXPECT_EQ(HelperProgramPath(installed(QStringLiteral("bin")), QLatin1String(helper)),
                  installed(QStringLiteral("lib/tarnel/") + QLatin1String(helper)));
        EXPECT_EQ(HelperProgramPath(test::BinDir(), QLatin1String(helper)),
                  test::BinDir() + QLatin1Char('/') + QLatin1String(helper));
    }
    for (const char* data :
         {"share/tarnel/Mibs/base/SNMPv2-SMI.txt", "share/tarnel/Mibs/base/SNMPv2-TC.txt", "share/man/man1/dastrel.1",
          "share/applications/quennet.desktop", "share/applications/morwick.desktop"})
        EXPECT_TRUE(QFileInfo(installed(QLatin1String(data))).isFile()) << data;
    for (int size : {48, 128, 256})
        for (const char* app : {"quennet", "morwick"}) {
            // The first arg() fills both places of %1, so 48 gives 48x48, and the second fills %2.
            // A missing or unreadable file yields a null image of size 0x0, so the size check
            // below also proves that the icon exists.
            const QImage icon(installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(app)));
            EXPECT_EQ(icon.size(), QSize(size, size)) << app << " " << size;
            EXPECT_TRUE(icon.hasAlphaChannel()) << app << " " << size;
        }
    // The build tree keeps the MIB modules beside the programs; an install finds them under share.
    EXPECT_EQ(MibFolderFor(installed(QStringLiteral("bin"))), installed(QStringLiteral("share/tarnel/Mibs")));
    EXPECT_EQ(MibFolderFor(test::BinDir()), test::BinDir() + QStringLiteral("/Mibs"));
    // The comparison above is between path strings; this looks for a real module in that folder.
    EXPECT_TRUE(QFileInfo(test::BinDir() + QStringLiteral("/Mibs/base/SNMPv2-SMI.txt")).isFile());
}

TEST_F(InstallTest, DesktopEntriesAreValidAndStartTheInstalledWizards)
{
    for (const char* app : {"quennet", "morwick"}) {
        SCOPED_TRACE(app);
        const QString entry = installed(QStringLiteral("share/applications/%1.desktop").arg(app));
        const test::ProgramResult r = test::RunProgram(QStringLiteral("/usr/bin/desktop-file-validate"), {entry});
        EXPECT_EQ(r.exitCode, 0);
        // The exit code alone is not enough, since the validator can print warnings and still exit
        // with 0.
        EXPECT_TRUE(r.out.isEmpty() && r.err.isEmpty()) << r.out.toStdString() << r.err.toStdString();
        const QByteArray text = test::ReadWholeFile(entry);
        // The line breaks on both sides pin the whole line: "TryExec=quennet" or "Exec=quennet %F"
        // would not match.
        EXPECT_TRUE(text.contains("\nExec=" + QByteArray(app) + "\n")) << "the program of bin, found on PATH";
        EXPECT_TRUE(text.contains("\nIcon=" + QByteArray(app) + "\n")) << "the icon of the theme";
        EXPECT_TRUE(QFileInfo(installed(QStringLiteral("bin/%1").arg(app))).isExecutable());
    }
}

// Every program's page and the page of the script formats render without a warning.
TEST_F(InstallTest, EveryManPageRendersWithoutWarnings)
{
    for (const char* page :
         {"man1/dastrel.1", "man1/quennet.1", "man1/morwick.1", "man1/tnl-taskrun.1", "man5/tarnel-scripts.5"}) {
        SCOPED_TRACE(page);
        const QString path = installed(QStringLiteral("share/man/") + QLatin1String(page));
        ASSERT_TRUE(QFileInfo(path).isFile());
        // A fixed width and cat as the pager keep the output independent of the terminal and of
        // the user's own pager settings.
        QProcessEnvironment env;
        env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
        env.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
        // With -l the argument is read as a file, so man does not search its own path and show a
        // page of the same name from the system. Formatter warnings arrive on the error output,
        // which has to stay empty.
        const test::ProgramResult man =
            test::RunProgram(QStringLiteral("/usr/bin/man"), {"--warnings", "-l", path}, env);
        EXPECT_EQ(man.exitCode, 0);
        EXPECT_TRUE(man.err.isEmpty()) << man.err.toStdString();
        // Shows that the text of the page was really rendered; an empty output would pass the two
        // checks before it.
        EXPECT_TRUE(man.out.contains("SEE ALSO"));
    }
}

TEST_F(InstallTest, TheManPageRendersAndNamesEverySwitchAndExitCode)
{
    const QString page = installed(QStringLiteral("share/man/man1/dastrel.1"));
    // -z suppresses the formatted page and -ww turns on all warnings, so this run is about the
    // error output alone.
    const test::ProgramResult strict =
        test::RunProgram(QStringLiteral("/usr/bin/groff"), {"-man", "-Tutf8", "-ww", "-z", page});
    EXPECT_EQ(strict.exitCode, 0);
    EXPECT_TRUE(strict.err.isEmpty()) << strict.err.toStdString();
    QProcessEnvironment env;
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("100"));
    env.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
    const test::ProgramResult man = test::RunProgram(QStringLiteral("/usr/bin/man"), {"-l", page}, env);
    ASSERT_EQ(man.exitCode, 0) << man.err.toStdString();
    // The UTF-8 output may use the typographic hyphen U+2010 or the minus U+2212. Both become an
    // ASCII "-", otherwise a search for "-smtpto" could miss a switch that is on the page.
    const QString text =
        QString::fromUtf8(man.out).replace(QChar(0x2010), QLatin1Char('-')).replace(QChar(0x2212), QLatin1Char('-'));
    for (const char* section : {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT"})
        EXPECT_TRUE(text.contains(QLatin1String(section))) << section;
    // Every switch the installed program's usage text names, and those it reads beyond them.
    const test::ProgramResult usage = test::RunProgram(installed(QStringLiteral("bin/dastrel")), {});
    QStringList switches;
    // A dash counts if neither a word character nor another dash precedes it: "-smtpto" gives
    // "smtpto", while "well-known" and "--name" give nothing.
    for (const QRegularExpressionMatch& m :
         QRegularExpression(QStringLiteral("(?<![\\w-])-(\\w+)")).globalMatch(QString::fromLocal8Bit(usage.out)))
        switches << m.captured(1);
    // Counted before the fixed names are added. If the usage text were empty, the loop below would
    // look for the fixed names alone and could still pass.
    EXPECT_GE(switches.size(), 12);
    switches << QStringList{"windowsauth",   "discoveryan",  "discoverysubnetid", "discoveryprogressid",
                            "mailrecipient", "smtpto",       "smtpfrom",          "smtpserver",
                            "smtpuser",      "smtppassword", "smtpport",          "sendifempty"};
    for (const QString& name : switches)
        EXPECT_TRUE(text.contains(QLatin1Char('-') + name)) << name.toStdString();
    for (const char* variable : {"DASTREL_ENCPWD", "DASTREL_PASSWORD", "DASTREL_SMTPPASSWORD", "XDG_RUNTIME_DIR"})
        EXPECT_TRUE(text.contains(QLatin1String(variable))) << variable;
}

TEST_F(InstallTest, TheInstalledQuennetSchedulesTheInstalledRunnerAndDastrel)
{
    // Locals are destroyed in reverse order, so the display and the scheduler folder, declared
    // first, outlive the session and the process that use them.
    test::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb (Debian package xvfb) must be installed";
    test::SchedulerFolder folder;
    const QString script = folder.path("nightly.ebs");
    // An empty section is enough for the script to be scheduled, yet dastrel fails on it. The exit
    // codes of 1 expected further down rest on this.
    test::WriteWholeFile(script, "[Backup]\n");
    const test::QuennetSession session(xvfb.display(), folder.path(""));
    const QProcessEnvironment& env = session.env();
    QProcess quennet;
    ASSERT_TRUE(session.start(quennet, installed(QStringLiteral("bin/quennet"))));
    const test::Desktop desktop(env);
    const QString window = desktop.waitForWindow(quennet);
    ASSERT_FALSE(window.isEmpty()) << quennet.readAllStandardError().toStdString();
    const QImage list = desktop.shootAfterChange(window, QImage(), QStringLiteral("quennet-installed-xvfb-1-list.png"));
    test::CreateBackupTaskFromTheKeyboard(desktop, window, list, script, QStringLiteral("Installed backup"),
                                          QStringLiteral("quennet-installed-xvfb"));
    // quennet is asked to quit and killed if it has not ended after ten seconds, so it no longer
    // works on the folder when the stored task is read.
    quennet.terminate();
    if (!quennet.waitForFinished(10000))
        quennet.kill();

    platform::TaskSchedulerSettings settings = folder.settings();
    settings.runnerPath = HelperProgramPath(installed(QStringLiteral("bin")), QStringLiteral("tnl-taskrun"));
    // This scheduler shares no memory with quennet, so finding the task here shows that the window
    // really stored it.
    const platform::TaskScheduler scheduler(settings);
    ASSERT_TRUE(scheduler.exists(QStringLiteral("Installed backup")));
    const platform::TaskInfo task = scheduler.activate(QStringLiteral("Installed backup"));
    // The task must name the dastrel of the installed tree, not the one in the build tree.
    EXPECT_EQ(task.definition.applicationName, installed(QStringLiteral("bin/dastrel")));
    const QByteArray table = test::ReadWholeFile(folder.path("table"));
    // The runner's path stands in single quotes, followed by the command and the task's id.
    // encodeName gives the path in the bytes used for file names, as the table holds it.
    EXPECT_TRUE(table.contains("'" + QFile::encodeName(installed(QStringLiteral("lib/tarnel/tnl-taskrun"))) + "' run "
                               + task.id.toLatin1()))
        << table.toStdString();

    // The installed runner runs the installed dastrel, which reports the script's fault in the task's log;
    // the runner tells of the failure in one line, as cron mails it.
    QProcessEnvironment runEnv;
    // Points the runner at the folder of this test, so that it finds the task by the id read
    // above.
    runEnv.insert(QStringLiteral("TNL_TASK_FOLDER"), settings.taskFolder);
    const test::ProgramResult run =
        test::RunProgram(installed(QStringLiteral("lib/tarnel/tnl-taskrun")), {"run-now", task.id}, runEnv, 120000);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Task \"Installed backup\" failed with exit code 1")) << run.err.toStdString();
    // Read again because task was taken before the run and does not change with it.
    const platform::TaskInfo after = scheduler.activate(QStringLiteral("Installed backup"));
    // Stops the test if no run was recorded, since the lines below dereference lastRun.
    ASSERT_TRUE(after.lastRun.has_value());
    // S_OK together with exit code 1 tells the two kinds of failure apart: dastrel was started and
    // then failed by itself, rather than never having been started.
    EXPECT_EQ(after.lastRun->startError, platform::S_OK) << after.lastRun->startErrorText.toStdString();
    EXPECT_EQ(after.lastRun->exitCode, 1)
        << test::ReadWholeFile(settings.taskFolder + '/' + task.id + ".log").toStdString();
}

} // namespace
