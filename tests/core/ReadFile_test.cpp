#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;

namespace {

QString ErrorOf(const QString& path, qint64 limit)
{
    try {
        ReadLimitedFile(path, limit);
    } catch (const EFileError& e) {
        return e.message();
    }
    return {};
}

} // namespace

TEST(ReadLimitedFile, ReadsUpToItsLimitAndRefusesOneByteMore)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("f.txt");
    test::WriteWholeFile(path, "12345");
    EXPECT_EQ(ReadLimitedFile(path, 5), QByteArray("12345"));
    EXPECT_EQ(ErrorOf(path, 4), QString("Cannot open file \"%1\". The file is larger than 4 bytes.").arg(path));
    test::WriteWholeFile(path, "");
    EXPECT_EQ(ReadLimitedFile(path, 0), QByteArray());
}

TEST(ReadLimitedFile, RefusesWhatIsNoRegularFileWithoutBlocking)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString zeroLink = dir.filePath("zero");
    ASSERT_EQ(::symlink("/dev/zero", zeroLink.toLocal8Bit().constData()), 0);

    for (const QString& path : {fifo, zeroLink, dir.path()})
        EXPECT_EQ(ErrorOf(path, 1 << 20), QString("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(path))
            << qPrintable(path);
    EXPECT_TRUE(ErrorOf(dir.filePath("missing"), 10)
                    .startsWith(QString("Cannot open file \"%1\". ").arg(dir.filePath("missing"))));
}
