#include "Process/NamedMutex.h"
#include "RuntimeFolder.h"
#include "Tarnel.Exceptions.h"
#include "TestSupport.h"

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
        EXPECT_TRUE(first.lockFilePath().startsWith(runtime.dir.path()));
        NamedMutex second(QStringLiteral("TNLV3-Test"));
        EXPECT_TRUE(second.alreadyExisted());
        EXPECT_FALSE(second.owned());
    }
    NamedMutex again(QStringLiteral("TNLV3-Test"));
    EXPECT_TRUE(again.owned());
}

TEST(NamedMutex, RuntimeFolderMustBePrivate)
{
    RuntimeFolder runtime;
    chmod(QFile::encodeName(runtime.dir.path()).constData(), 0777);
    // A shared runtime folder is not used; the private fallback under the temporary folder is.
    const QString folder = tarnel::platform::UserRuntimeFolder();
    EXPECT_NE(folder, runtime.dir.path());
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
