// The runtime folder a program takes when cron starts it without XDG_RUNTIME_DIR: a private folder of the user's
// own under the temporary folder, never one somebody else could have prepared.
#include "Process/RuntimeFolder.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The test's own temporary folder and runtime variable, put back afterwards.
struct Environment {
    QTemporaryDir tmp;
    // Members are initialised in declaration order before the constructor body runs, so the old
    // TMPDIR is saved before the body overwrites it.
    QByteArray savedTmp = qgetenv("TMPDIR");
    QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    Environment() { qputenv("TMPDIR", QFile::encodeName(tmp.path())); }
    ~Environment()
    {
        qputenv("TMPDIR", savedTmp);
        // An unset variable and an empty one both read back as an empty byte array, so hadRuntime
        // decides whether the variable is set again or removed.
        if (hadRuntime)
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    // The name ends in the effective user id: for user 1000 it is tarnel-runtime-1000.
    QString shared() const { return tmp.filePath(QStringLiteral("tarnel-runtime-%1").arg(geteuid())); }
};

int ModeOf(const QString& path)
{
    struct stat st {};
    // lstat does not follow links, so a link to a folder gives -1, as a file or a missing path
    // does. The mask 07777 also keeps the setuid, setgid and sticky bits, so a stray one fails the
    // comparison with 0700.
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) ? int(st.st_mode & 07777) : -1;
}

} // namespace

TEST(PrepareRuntimeFolder, AMissingOrUnusableFolderIsReplacedByAPrivateOne)
{
    const struct {
        const char* name;
        std::function<QString(Environment&)> given; // the variable's value; empty: unset
        bool keptAsGiven;
        bool sharedName; // else a fresh folder beside it
    } kCases[] = {
        {"unset, as under cron", [](Environment&) { return QString(); }, false, true},
        {"a private folder",
         [](Environment& e) {
             QDir(e.tmp.path()).mkdir(QStringLiteral("mine"));
             // The mode mkdir gives depends on the umask, so it is set explicitly.
             chmod(QFile::encodeName(e.tmp.filePath(QStringLiteral("mine"))).constData(), 0700);
             return e.tmp.filePath(QStringLiteral("mine"));
         },
         true, false},
        {"a folder others can enter",
         [](Environment& e) {
             QDir(e.tmp.path()).mkdir(QStringLiteral("open"));
             chmod(QFile::encodeName(e.tmp.filePath(QStringLiteral("open"))).constData(), 0755);
             return e.tmp.filePath(QStringLiteral("open"));
         },
         false, true},
        {"a folder that is gone", [](Environment& e) { return e.tmp.filePath(QStringLiteral("gone")); }, false, true},
        {"the shared name taken by a file",
         [](Environment& e) {
             tarnel::test::WriteWholeFile(e.shared(), "somebody else's");
             return QString();
         },
         false, false},
        {"the shared name a link to a private folder",
         [](Environment& e) {
             QDir(e.tmp.path()).mkdir(QStringLiteral("elsewhere"));
             chmod(QFile::encodeName(e.tmp.filePath(QStringLiteral("elsewhere"))).constData(), 0700);
             QFile::link(e.tmp.filePath(QStringLiteral("elsewhere")), e.shared());
             return QString();
         },
         false, false},
        {"the shared folder left open",
         [](Environment& e) {
             QDir(e.tmp.path()).mkdir(e.shared());
             // This user owns the folder, but with mode 0777 others could already have put
             // something in it. The case expects a new folder, not this one made private again.
             chmod(QFile::encodeName(e.shared()).constData(), 0777);
             return QString();
         },
         false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new environment for each case: what one case leaves at the shared name is gone before
        // the next, also after the continue below.
        Environment env;
        const QString given = c.given(env);
        if (given.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(given));
        tarnel::platform::PrepareRuntimeFolder();
        const QString now = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (c.keptAsGiven) {
            EXPECT_EQ(now, given);
            continue;
        }
        if (c.sharedName)
            EXPECT_EQ(now, env.shared());
        else
            EXPECT_TRUE(now.startsWith(env.shared() + QLatin1Char('-'))) << now.toStdString();
        EXPECT_EQ(ModeOf(now), 0700);
    }
}

TEST(PrepareRuntimeFolder, TheUmaskDoesNotLeaveTheFolderUnusable)
{
    Environment env;
    qunsetenv("XDG_RUNTIME_DIR");
    // With this umask a folder created as 0700 comes out as 0500, which its owner cannot write to.
    const mode_t saved = umask(0277);
    tarnel::platform::PrepareRuntimeFolder();
    // The umask belongs to the whole process, so it is put back before anything else creates
    // files.
    umask(saved);
    EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), env.shared());
    EXPECT_EQ(ModeOf(env.shared()), 0700);
}
