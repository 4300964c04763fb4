/*
 * Checks that files are read whole within a byte limit, and that a path naming anything but a
 * regular file raises EFileError with an exact message. Each test works in its own temporary
 * directory, so the paths in the expected messages are built at run time. The local ErrorOf turns
 * a raised error into its text for comparison.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;

namespace {

// Gives an empty string when nothing is raised, so a read that wrongly succeeds fails the
// comparison with the expected message.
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
    // By default, opening a FIFO for reading waits for a writer, and none comes here: a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString zeroLink = dir.filePath("zero");
    // Reading /dev/zero never ends, so it has to be refused by type. Going through a link shows
    // that the type of the target counts.
    ASSERT_EQ(::symlink("/dev/zero", zeroLink.toLocal8Bit().constData()), 0);

    for (const QString& path : {fifo, zeroLink, dir.path()})
        EXPECT_EQ(ErrorOf(path, 1 << 20), QString("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(path))
            << qPrintable(path);
    EXPECT_TRUE(ErrorOf(dir.filePath("missing"), 10)
                    .startsWith(QString("Cannot open file \"%1\". ").arg(dir.filePath("missing"))));
}

TEST(RegularFile, OpensOnlyRegularFilesAndTellsAMissingOneApart)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("f.txt");
    test::WriteWholeFile(file, "abc");
    std::optional<TRegularFile> opened = TRegularFile::OpenIfExists(file);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->readAll(3), QByteArray("abc"));
    EXPECT_FALSE(TRegularFile::OpenIfExists(dir.filePath("missing")).has_value());
    // A missing file gives no value, which stays distinct from the empty array an existing empty
    // file gives.
    EXPECT_EQ(ReadLimitedFileIfExists(dir.filePath("missing"), 10), std::nullopt);
    EXPECT_EQ(ReadLimitedFileIfExists(file, 10), QByteArray("abc"));

    const QString dangling = dir.filePath("dangling");
    // The link exists but its target does not; that counts as missing, not as an error.
    ASSERT_EQ(::symlink("nowhere", dangling.toLocal8Bit().constData()), 0);
    EXPECT_FALSE(TRegularFile::OpenIfExists(dangling).has_value());

    // What is there but no regular file is refused by name, whichever way it is opened.
    const QString fifo = dir.filePath("fifo");
    EXPECT_EQ(test::ErrorOfReadingFifo(fifo, [&] { TRegularFile::OpenIfExists(fifo); }),
              QString("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(fifo));
    EXPECT_EQ(test::ErrorOf([&] { TRegularFile{dir.path()}; }),
              QString("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(dir.path()));
}
