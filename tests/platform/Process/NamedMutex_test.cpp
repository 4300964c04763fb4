#include "Process/NamedMutex.h"
#include "RuntimeFolder.h"
#include "Tarnel.Exceptions.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using tarnel::platform::NamedMutex;

TEST(NamedMutex, SecondHolderLearnsTheNameWasTakenAndTheNameIsFreedAfterwards)
{
    RuntimeFolder runtime;
    {
        NamedMutex first(QStringLiteral("TNLV3-Test"));
        EXPECT_TRUE(first.owned());
        EXPECT_TRUE(first.lockFilePath().startsWith(runtime.lock + QLatin1Char('/')));
        NamedMutex second(QStringLiteral("TNLV3-Test"));
        EXPECT_TRUE(second.alreadyExisted());
        EXPECT_FALSE(second.owned());
    }
    NamedMutex again(QStringLiteral("TNLV3-Test"));
    EXPECT_TRUE(again.owned());
}

// A desktop session has a runtime folder and a temporary folder of its own, "su -" or cron may have none: the
// name is held in one place for the user whatever they say.
TEST(NamedMutex, OneNameWhateverRuntimeAndTemporaryFolderASessionHas)
{
    RuntimeFolder runtime;
    NamedMutex desktop(QStringLiteral("TNLV3-Test"));
    ASSERT_TRUE(desktop.owned());
    const QByteArray savedTmp = qgetenv("TMPDIR");
    QTemporaryDir tmp;
    for (const QByteArray& folder : {QByteArray(), QFile::encodeName(tmp.path())}) {
        qputenv("XDG_RUNTIME_DIR", folder);
        qputenv("TMPDIR", folder);
        NamedMutex su(QStringLiteral("TNLV3-Test"));
        EXPECT_TRUE(su.alreadyExisted()) << folder.constData();
        EXPECT_EQ(su.lockFilePath(), desktop.lockFilePath());
    }
    qputenv("TMPDIR", savedTmp);
}

TEST(NamedMutex, TheLockFolderIsPrivate)
{
    RuntimeFolder runtime;
    // Made 0700, and made so again when somebody opened it up.
    const QString folder = tarnel::platform::UserLockFolder();
    EXPECT_EQ(folder, runtime.lock);
    struct stat st {};
    ASSERT_EQ(lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    chmod(QFile::encodeName(folder).constData(), 0777);
    EXPECT_EQ(tarnel::platform::UserLockFolder(), folder);
    ASSERT_EQ(lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in its place, even to a private folder of this user, is refused: nothing is made where it points.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    EXPECT_THROW(NamedMutex(QStringLiteral("TNLV3-Test")), tarnel::EFileError);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}
