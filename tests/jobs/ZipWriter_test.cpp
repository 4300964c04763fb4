// Archives written in blocks by several threads as one deflate stream per item, read back by unzip, Python's
// zipfile and libzip (through the reader the restore uses).
#include "SmallFileSystem.h"
#include "Tarnel.Database.Firebird.BackupRestore.Zip.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Zip.ParallelDeflate.h"
#include "Tarnel.Zip.Writer.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using namespace tarnel;
using namespace tarnel::test;
using ::testing::HasSubstr;

namespace {

struct Item {
    QString name;
    QByteArray bytes;
};

QByteArray RandomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = static_cast<char>(rng.bounded(256));
    return bytes;
}

// Writes the items as a backup writes its volumes; returns the compressed size of the items.
uint64_t WriteArchive(const QString& archive, const std::vector<Item>& items, size_t blockSize, unsigned threads,
                      uint64_t zip64Threshold = 0xFFFFFFFFu, int level = 6)
{
    TZipWriter writer(archive);
    writer.SetZip64Threshold(zip64Threshold);
    uint64_t compressed = 0;
    for (const Item& item : items) {
        writer.BeginItem(item.name, level);
        TParallelDeflate deflate(level, threads, blockSize,
                                 [&](const unsigned char* d, size_t n) { writer.WriteItemData(d, n); });
        // In uneven pieces, as reads of a growing file come.
        const auto* p = reinterpret_cast<const unsigned char*>(item.bytes.constData());
        size_t left = static_cast<size_t>(item.bytes.size());
        for (size_t piece = 1; left > 0; piece = piece * 7 % 100003 + 1) {
            const size_t n = std::min(left, piece);
            deflate.Write(p, n);
            p += n;
            left -= n;
        }
        deflate.Finish();
        writer.EndItem(deflate.Crc(), deflate.InputSize(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 10)));
        EXPECT_EQ(deflate.InputSize(), static_cast<uint64_t>(item.bytes.size()));
        compressed += deflate.OutputSize();
    }
    EXPECT_TRUE(writer.Commit());
    return compressed;
}

QByteArray ReadWithLibzip(const QString& archive, int64_t index)
{
    TArchiveItemReader reader(archive);
    reader.Open(index);
    QByteArray bytes;
    QByteArray buffer(65536, Qt::Uninitialized);
    while (const size_t n = reader.Read(buffer.data(), static_cast<size_t>(buffer.size())))
        bytes.append(buffer.constData(), static_cast<qsizetype>(n));
    EXPECT_EQ(reader.Done(), static_cast<uint64_t>(bytes.size()));
    return bytes;
}

// unzip tests the archive and hands back each item; Python's zipfile names, sizes and checks them.
void ExpectReadersAgree(const QString& archive, const std::vector<Item>& items)
{
    const auto test = RunProgram(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-t"), archive});
    EXPECT_EQ(test.exitCode, 0) << test.out.toStdString() << test.err.toStdString();
    EXPECT_THAT(test.out.toStdString(), HasSubstr("No errors detected"));

    const auto listed = RunProgram(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "for i in z.infolist(): print(i.filename, i.file_size, i.compress_type, i.date_time)\n"),
         archive});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    QStringList expected;
    for (const Item& item : items)
        expected << QStringLiteral("%1 %2 8 (2024, 5, 6, 7, 8, 10)").arg(item.name).arg(item.bytes.size());
    EXPECT_EQ(QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);

    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].name.toStdString());
        const auto extracted = RunProgram(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-p"), archive, items[i].name});
        EXPECT_EQ(extracted.exitCode, 0);
        EXPECT_TRUE(extracted.out == items[i].bytes) << "unzip gives back other bytes";
        EXPECT_TRUE(ReadWithLibzip(archive, static_cast<int64_t>(i)) == items[i].bytes) << "libzip gives back other bytes";
    }
}

// The bytes this process has read and written through system calls so far (/proc/self/io).
struct IoCounts {
    uint64_t read = 0;
    uint64_t written = 0;
};

IoCounts ProcessIo()
{
    IoCounts io;
    for (const QByteArray& line : SplitLines(ReadWholeFile(QStringLiteral("/proc/self/io")))) {
        if (line.startsWith("rchar: "))
            io.read = line.mid(7).toULongLong();
        else if (line.startsWith("wchar: "))
            io.written = line.mid(7).toULongLong();
    }
    return io;
}

// A one-item archive with `data` stored under method 8 as it is, whatever it holds, and the CRC and size given.
QByteArray HandMadeArchive(const QByteArray& data, uint32_t crc, uint32_t size)
{
    const QByteArray name("v.fbk");
    const auto le = [](QByteArray& b, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto sizes = [&](QByteArray& b) {
        le(b, 8, 2);      // deflated
        le(b, 0, 2);      // time
        le(b, 0x21, 2);   // date: 1980-01-01
        le(b, crc, 4);
        le(b, static_cast<uint32_t>(data.size()), 4);
        le(b, size, 4);
        le(b, static_cast<uint32_t>(name.size()), 2);
        le(b, 0, 2);      // extra field
    };
    QByteArray zip;
    le(zip, 0x04034b50, 4);
    le(zip, 20, 2);
    le(zip, 0, 2);
    sizes(zip);
    zip += name + data;
    const uint32_t central = static_cast<uint32_t>(zip.size());
    le(zip, 0x02014b50, 4);
    le(zip, 20, 2);
    le(zip, 20, 2);
    le(zip, 0, 2);
    sizes(zip);
    le(zip, 0, 2);        // comment
    le(zip, 0, 2);        // disk
    le(zip, 0, 2);        // internal attributes
    le(zip, 0, 4);        // external attributes
    le(zip, 0, 4);        // local header's offset
    zip += name;
    const uint32_t centralSize = static_cast<uint32_t>(zip.size()) - central;
    le(zip, 0x06054b50, 4);
    le(zip, 0, 4);
    le(zip, 1, 2);
    le(zip, 1, 2);
    le(zip, centralSize, 4);
    le(zip, central, 4);
    le(zip, 0, 2);
    return zip;
}

QByteArray RawDeflate(const QByteArray& bytes)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(bytes.size()))), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.truncate(static_cast<qsizetype>(z.total_out));
    deflateEnd(&z);
    return out;
}

uint32_t Crc32(const QByteArray& bytes)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), static_cast<uInt>(bytes.size())));
}

// Reads the archive's one item in pieces of `piece` bytes; the error it raises, or "" with the bytes read.
QString ReadItemInPieces(const QString& archive, size_t piece, QByteArray& read)
{
    return ErrorOf([&] {
        TArchiveItemReader reader(archive);
        reader.Open(0);
        QByteArray buffer(static_cast<qsizetype>(piece), Qt::Uninitialized);
        while (const size_t n = reader.Read(buffer.data(), piece))
            read.append(buffer.constData(), static_cast<qsizetype>(n));
    });
}

QStringList EntriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

TEST(ZipWriter, ItemsOfEverySizeReadBackByEveryReader)
{
    QByteArray lines;
    for (int i = 0; lines.size() < 300000; ++i)
        lines += QByteArray("gbak:writing data for table FILLER ") + QByteArray::number(i % 97) + '\n';
    const struct {
        const char* what;
        QByteArray bytes;
        size_t blockSize;
        unsigned threads;
    } kCases[] = {
        {"empty", {}, 65536, 2},
        {"one byte", QByteArray("x"), 65536, 2},
        {"text over many small blocks", lines, 4096, 3},
        {"exactly four blocks", RandomBytes(4 * 65536, 1), 65536, 4},
        {"random, not a whole number of blocks", RandomBytes(1000003, 2), 65536, 4},
        {"one thread", lines, 10000, 1},
        {"the default block size", RandomBytes((3 << 20) + 5, 3), TParallelDeflate::kDefaultBlockSize,
         TParallelDeflate::DefaultThreads()},
    };
    // ISA-L's level the backups use, and zlib's.
    for (const auto& c : kCases) {
        for (const int level : {kArchiveLevel, 6}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(level);
            QTemporaryDir dir;
            const QString archive = dir.filePath(QStringLiteral("one.fbkz"));
            const std::vector<Item> items{{QStringLiteral("volume.fbk"), c.bytes}};
            WriteArchive(archive, items, c.blockSize, c.threads, 0xFFFFFFFFu, level);
            ExpectReadersAgree(archive, items);
            EXPECT_EQ(EntriesOf(dir.path()), QStringList{QStringLiteral("one.fbkz")}) << "no temporary file is left";
            struct stat st {};
            ASSERT_EQ(stat(QFile::encodeName(archive).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "the archive holds a whole database";
        }
    }
}

// The reader's own inflate holds the item to its headers wherever its deflated data breaks: cut short, followed by
// bytes its compressed size counts (1 to 9 of them, around what an inflater keeps in its bit buffer), a block of
// the reserved type, a reference before the data's start, or more or less data than the size given; read in
// pieces of one byte, of a few and of a megabyte, as the restore and the read-ahead read.
TEST(ArchiveItemReader, AnItemIsRefusedWhereverItsDeflatedDataDisagreesWithItsHeaders)
{
    const QByteArray bytes = RandomBytes(200000, 21) + QByteArray(100000, 'x') + RandomBytes(50000, 22);
    const QByteArray good = RawDeflate(bytes);
    const uint32_t crc = Crc32(bytes);
    const auto size = static_cast<uint32_t>(bytes.size());
    const struct {
        const char* what;
        QByteArray data;
        uint32_t crc;
        uint32_t size;
        const char* error; // "" when the item reads back whole
    } kCases[] = {
        {"whole", good, crc, size, ""},
        {"an empty item", RawDeflate(QByteArray()), 0, 0, ""},
        {"one byte after the stream", good + "A", crc, size, "goes on past its end"},
        {"three bytes after the stream", good + "ABC", crc, size, "goes on past its end"},
        {"eight bytes after the stream", good + "ABCDEFGH", crc, size, "goes on past its end"},
        {"nine bytes after the stream", good + "ABCDEFGHI", crc, size, "goes on past its end"},
        {"a second stream after the first", good + good, crc, size, "goes on past its end"},
        {"the last byte cut", good.chopped(1), crc, size, "ends early"},
        {"cut in the middle", good.left(good.size() / 2), crc, size, "ends early"},
        {"nothing at all", QByteArray(), crc, size, "ends early"},
        {"a block of the reserved type", QByteArray("\x07\x00\x00", 3), 0, 0, "is invalid"},
        // 'a', then 3 bytes from 2 back: the same with 1 back is "aaaa".
        {"a reference before the data's start", QByteArray("\x4b\x04\x42\x00", 4), Crc32("aaaa"), 4, "is invalid"},
        {"a reference within the data", QByteArray("\x4b\x04\x02\x00", 4), Crc32("aaaa"), 4, ""},
        {"one byte more than the size given", good, crc, size - 1, "holds more than"},
        {"one byte less than the size given", good, crc, size + 1, "holds 350000 bytes, its headers give 350001"},
        {"another CRC", good, crc ^ 1, size, "bad CRC"},
    };
    for (const auto& c : kCases) {
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("hand.zip"));
        WriteWholeFile(archive, HandMadeArchive(c.data, c.crc, c.size));
        for (const size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            if (piece == 1 && c.data.size() > 100000 && QByteArray(c.error) == "")
                continue; // a byte at a time, the whole item takes long for what it shows
            QByteArray read;
            const QString error = ReadItemInPieces(archive, piece, read);
            if (QByteArray(c.error).isEmpty()) {
                EXPECT_EQ(error, QStringLiteral("no error"));
                EXPECT_EQ(static_cast<uint32_t>(read.size()), c.size);
            } else {
                EXPECT_THAT(error.toStdString(), HasSubstr("Damaged archive "));
                EXPECT_THAT(error.toStdString(), HasSubstr(c.error));
                EXPECT_LE(static_cast<uint32_t>(read.size()), c.size) << "never more than the headers give";
            }
        }
    }
}

TEST(ZipWriter, BlocksReferBackAcrossTheirBoundariesAsOneStreamWould)
{
    // A 16 KiB pattern repeated: each block after the first is all references into the one before it.
    const QByteArray pattern = RandomBytes(16384, 4);
    const QByteArray bytes = pattern.repeated(64);
    for (const int level : {kArchiveLevel, 6}) {
        SCOPED_TRACE(level);
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("repeated.fbkz"));
        const uint64_t parallel = WriteArchive(archive, {{QStringLiteral("r.fbk"), bytes}}, 65536, 4, 0xFFFFFFFFu, level);

        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        QByteArray single(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(bytes.size()))), Qt::Uninitialized);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
        z.avail_in = static_cast<uInt>(bytes.size());
        z.next_out = reinterpret_cast<Bytef*>(single.data());
        z.avail_out = static_cast<uInt>(single.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        const uint64_t oneStream = z.total_out;
        deflateEnd(&z);

        // Without the window of the block before, each of the 16 blocks would hold the pattern again.
        EXPECT_LT(parallel, oneStream + 16 * 256) << "one stream: " << oneStream;
        ExpectReadersAgree(archive, {{QStringLiteral("r.fbk"), bytes}});
    }
}

TEST(ZipWriter, SeveralItemsAndTheZip64FormWhereSizesNeedIt)
{
    const std::vector<Item> items{{QStringLiteral("a.fbk"), RandomBytes(70000, 5)},
                                  {QStringLiteral("b.fbk"), QByteArray(200000, 'b')},
                                  {QStringLiteral("c.fbk"), QByteArray("tiny")}};
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain.fbkz"));
    WriteArchive(plain, items, 32768, 3);
    ExpectReadersAgree(plain, items);
    const QByteArray plainBytes = ReadWholeFile(plain);
    EXPECT_EQ(plainBytes.mid(4, 2), QByteArray("\x14\x00", 2)) << "version 2.0 needed, as before";
    EXPECT_FALSE(plainBytes.contains(QByteArray("PK\x06\x06", 4))) << "no zip64 record without need";

    // From 1000 bytes on, sizes and offsets take the zip64 form: the room kept in the first item's local header
    // holds its zip64 sizes, the later items' offsets and the directory's follow.
    const QString wide = dir.filePath(QStringLiteral("wide.fbkz"));
    WriteArchive(wide, items, 32768, 3, 1000);
    ExpectReadersAgree(wide, items);
    const QByteArray wideBytes = ReadWholeFile(wide);
    EXPECT_EQ(wideBytes.mid(4, 2), QByteArray("\x2d\x00", 2)) << "version 4.5 needed";
    EXPECT_EQ(wideBytes.mid(18, 8), QByteArray(8, '\xff')) << "the sizes are in the zip64 field";
    EXPECT_EQ(wideBytes.mid(30 + 5, 4), QByteArray("\x01\x00\x10\x00", 4)) << "the zip64 field follows the name";
    EXPECT_TRUE(wideBytes.contains(QByteArray("PK\x06\x06", 4)));
    EXPECT_TRUE(wideBytes.contains(QByteArray("PK\x06\x07", 4)));
}

TEST(ZipWriter, AnItemOfMoreThan4GiBTakesTheZip64FormAndNoByteIsWrittenTwice)
{
    // Zeros at the fastest level, so the archive stays a few megabytes and the test a few seconds while its
    // item passes the 32-bit sizes. Its size is not known before its data, as a volume's the server writes.
    const uint64_t size = (uint64_t(1) << 32) + 12345;
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("big.fbkz"));
    const IoCounts before = ProcessIo();
    {
        TZipWriter writer(archive);
        writer.BeginItem(QStringLiteral("big.fbk"), 1);
        TParallelDeflate deflate(1, TParallelDeflate::DefaultThreads(), TParallelDeflate::kDefaultBlockSize,
                                 [&](const unsigned char* d, size_t n) { writer.WriteItemData(d, n); });
        const std::vector<unsigned char> zeros(8 << 20, 0);
        for (uint64_t left = size; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
            deflate.Write(zeros.data(), n);
            left -= n;
        }
        deflate.Finish();
        writer.EndItem(deflate.Crc(), deflate.InputSize(), QDateTime::currentDateTime());
        ASSERT_TRUE(writer.Commit());
    }
    const IoCounts after = ProcessIo();
    const uint64_t archiveSize = static_cast<uint64_t>(QFileInfo(archive).size());
    EXPECT_LE(after.written - before.written, archiveSize + 4096) << "the item's data was written more than once";
    EXPECT_LT(after.read - before.read, 4096u) << "the archive was read back while it was written";

    const auto test = RunProgram(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-t"), archive}, {}, 300000);
    EXPECT_EQ(test.exitCode, 0) << test.out.toStdString() << test.err.toStdString();
    const auto listed = RunProgram(QStringLiteral("/usr/bin/python3"),
                                   {QStringLiteral("-c"),
                                    QStringLiteral("import sys, zipfile\n"
                                                   "print(zipfile.ZipFile(sys.argv[1]).infolist()[0].file_size)\n"),
                                    archive});
    EXPECT_EQ(listed.out.trimmed(), QByteArray::number(static_cast<qulonglong>(size)));
    TArchiveItemReader reader(archive);
    reader.Open(0);
    EXPECT_EQ(reader.ItemSize(), size);
}

// Where an item's local header keeps room for its zip64 sizes: room it needed holds them, room it did not need
// a padding field the readers skip; either way its data is written once. The zip64 threshold is lowered so
// the items stay small.
TEST(ZipWriter, RoomForTheZip64SizesIsKeptWhereAnItemMightNeedIt)
{
    constexpr uint64_t kThreshold = 100000;
    const QByteArray small = RandomBytes(20000, 9);
    const QByteArray large = RandomBytes(3 * kThreshold, 10);
    const QByteArray nearly = RandomBytes(kThreshold - 4, 11);
    const struct {
        const char* what;
        QByteArray bytes;
        std::optional<uint64_t> knownSize;
        const char* extra; // the local header's extra field: none, padding or zip64
    } kCases[] = {
        {"known and small: no room", small, small.size(), "none"},
        {"not known, stays small: padding", small, std::nullopt, "padding"},
        {"not known, passes the threshold: zip64", large, std::nullopt, "zip64"},
        {"known and past the threshold: zip64", large, large.size(), "zip64"},
        {"known, just below the threshold, its deflated form past it: zip64", nearly, nearly.size(), "zip64"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("room.fbkz"));
        const IoCounts before = ProcessIo();
        {
            TZipWriter writer(archive);
            writer.SetZip64Threshold(kThreshold);
            writer.BeginItem(QStringLiteral("v.fbk"), 6, c.knownSize);
            TParallelDeflate deflate(6, 2, 65536, [&](const unsigned char* d, size_t n) { writer.WriteItemData(d, n); });
            deflate.Write(reinterpret_cast<const unsigned char*>(c.bytes.constData()), static_cast<size_t>(c.bytes.size()));
            deflate.Finish();
            writer.EndItem(deflate.Crc(), deflate.InputSize(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 10)));
            ASSERT_TRUE(writer.Commit());
        }
        const IoCounts after = ProcessIo();
        const QByteArray bytes = ReadWholeFile(archive);
        EXPECT_LE(after.written - before.written, static_cast<uint64_t>(bytes.size()) + 512);
        EXPECT_LT(after.read - before.read, 512u);

        const uint16_t extraLength = static_cast<uint8_t>(bytes[28]) | static_cast<uint8_t>(bytes[29]) << 8;
        const QByteArray extra = bytes.mid(30 + 5, extraLength);
        if (QByteArray(c.extra) == "none") {
            EXPECT_EQ(extraLength, 0);
        } else {
            ASSERT_EQ(extraLength, 20);
            EXPECT_EQ(extra.left(4), QByteArray(QByteArray(c.extra) == "zip64" ? "\x01\x00\x10\x00" : "\x35\xd9\x10\x00", 4));
        }
        EXPECT_EQ(bytes.mid(4, 2), QByteArray(QByteArray(c.extra) == "zip64" ? "\x2d\x00" : "\x14\x00", 2))
            << "version 4.5 needed only with zip64 sizes";
        ExpectReadersAgree(archive, {{QStringLiteral("v.fbk"), c.bytes}});
    }

    // A size given that was too small: the item would need room it was not given, and fails rather than move.
    QTemporaryDir dir;
    TZipWriter writer(dir.filePath(QStringLiteral("wrong.fbkz")));
    writer.SetZip64Threshold(kThreshold);
    writer.BeginItem(QStringLiteral("v.fbk"), 6, 10);
    writer.WriteItemData(reinterpret_cast<const unsigned char*>(large.constData()), static_cast<size_t>(large.size()));
    EXPECT_THAT(ErrorOf([&] { writer.EndItem(0, static_cast<uint64_t>(large.size()), QDateTime::currentDateTime()); })
                    .toStdString(),
                HasSubstr("grew past the size it was begun with"));
}

TEST(ZipWriter, WhatIsNoRegularFileIsNeverReplacedAndAnUncommittedArchiveLeavesNothing)
{
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.txt"));
    WriteWholeFile(elsewhere, "not an archive");
    const struct {
        const char* what;
        std::function<void(const QString&)> make;
    } kCases[] = {
        {"a folder", [](const QString& p) { QDir().mkpath(p + QStringLiteral("/inside")); }},
        {"a FIFO", [](const QString& p) { ASSERT_EQ(mkfifo(QFile::encodeName(p).constData(), 0600), 0); }},
        {"a dangling link", [&](const QString& p) { ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("none")), p)); }},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString folder = dir.filePath(QStringLiteral("case%1").arg(n++));
        QDir().mkpath(folder);
        const QString archive = folder + QStringLiteral("/taken.fbkz");
        {
            // Taken while the archive is written: refused when it would be put in place.
            TZipWriter writer(archive);
            writer.BeginItem(QStringLiteral("v.fbk"), 6);
            writer.EndItem(0, 0, QDateTime::currentDateTime());
            c.make(archive);
            EXPECT_FALSE(TZipWriter::CanReplace(archive));
            EXPECT_FALSE(writer.Commit());
        }
        const QFileInfo before(archive);
        EXPECT_THAT(ErrorOf([&] { TZipWriter writer(archive); }).toStdString(), HasSubstr("is not a regular file"))
            << "taken before: refused at once";
        const QFileInfo after(archive);
        EXPECT_EQ(after.isDir(), before.isDir());
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
        EXPECT_EQ(EntriesOf(folder), QStringList{QStringLiteral("taken.fbkz")}) << "the temporary file is removed";
    }

    // A link to a regular file, as every output takes it: the file is replaced, the link stays.
    const QString linked = dir.filePath(QStringLiteral("linked.fbkz"));
    ASSERT_TRUE(QFile::link(elsewhere, linked));
    EXPECT_TRUE(TZipWriter::CanReplace(linked));
    WriteArchive(linked, {{QStringLiteral("v.fbk"), QByteArray("through the link")}}, 65536, 2);
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    ExpectReadersAgree(elsewhere, {{QStringLiteral("v.fbk"), QByteArray("through the link")}});

    // An archive that is never committed leaves nothing behind, and a regular file under its name stays.
    const QString older = dir.filePath(QStringLiteral("older.fbkz"));
    WriteWholeFile(older, "an older archive");
    {
        TZipWriter writer(older);
        writer.BeginItem(QStringLiteral("v.fbk"), 6);
        writer.WriteItemData(reinterpret_cast<const unsigned char*>("\x03\x00"), 2);
    }
    EXPECT_EQ(ReadWholeFile(older), QByteArray("an older archive"));
    EXPECT_FALSE(EntriesOf(dir.path()).join(QLatin1Char(' ')).contains(QStringLiteral(".older.fbkz.")));
}

TEST(ZipWriter, AFullDiskFailsTheWriteAndRemovesThePartialArchive)
{
    TARNEL_REQUIRE_SMALL_FS(small, 64 * 1024);
    const QString archive = small.filePath(QStringLiteral("full.fbkz"));
    const QByteArray bytes = RandomBytes(1 << 20, 6);
    try {
        TZipWriter writer(archive);
        writer.BeginItem(QStringLiteral("v.fbk"), 6);
        TParallelDeflate deflate(6, 2, 65536, [&](const unsigned char* d, size_t n) { writer.WriteItemData(d, n); });
        deflate.Write(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<size_t>(bytes.size()));
        deflate.Finish();
        writer.EndItem(deflate.Crc(), deflate.InputSize(), QDateTime::currentDateTime());
        writer.Commit();
        FAIL() << "a megabyte of random bytes fitted into 64 KiB";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cannot write file \"%1\". No space left on device").arg(archive));
    }
    EXPECT_EQ(small.entries(), QStringList{});
}

// The backup's archive follows a volume while it is written: what ends in the archive is the volume as it
// was left, whatever order it was written in; a volume changed behind the follower is compressed again.
TEST(BackupArchive, AFollowedVolumeEndsInTheArchiveAsItWasLeft)
{
    const QByteArray first = RandomBytes(3 << 20, 7);
    const struct {
        const char* what;
        // Writes the volume while it is followed; returns what it holds at the end.
        std::function<QByteArray(QFile&, const TBackupArchive&)> write;
        int recompressed;
    } kCases[] = {
        {"appended in pieces with pauses",
         [&](QFile& f, const TBackupArchive&) {
             for (qsizetype at = 0; at < first.size(); at += 300000) {
                 f.write(first.mid(at, 300000));
                 f.flush();
                 QThread::msleep(20);
             }
             return first;
         },
         0},
        {"its start written again at the end, as a header",
         [&](QFile& f, const TBackupArchive& archive) {
             f.write(first);
             f.flush();
             // Once the follower has read it all, the start it read is no longer what the file holds.
             const QDeadlineTimer hangGuard(60000);
             while (archive.FollowedBytes() < static_cast<uint64_t>(first.size()) && !hangGuard.hasExpired())
                 QThread::msleep(1);
             EXPECT_EQ(archive.FollowedBytes(), static_cast<uint64_t>(first.size()));
             f.seek(0);
             f.write("HEADER");
             f.flush();
             QByteArray last = first;
             last.replace(0, 6, "HEADER");
             return last;
         },
         1},
        {"empty", [](QFile&, const TBackupArchive&) { return QByteArray(); }, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString volume = dir.filePath(QStringLiteral("v.fbk"));
        QFile file(volume);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        std::atomic<bool> cancelled{false};
        TBackupArchive archive(dir.filePath(QStringLiteral("v.fbkz")), cancelled);
        archive.Follow({volume, QStringLiteral("v.fbk")});
        const QByteArray last = c.write(file, archive);
        file.close();
        archive.ServerDone();
        std::vector<int> progress;
        ASSERT_TRUE(archive.Complete({{volume, QStringLiteral("v.fbk")}}, [&](int p) { progress.push_back(p); }));
        EXPECT_EQ(archive.RecompressedItems(), c.recompressed);
        EXPECT_TRUE(ReadWithLibzip(dir.filePath(QStringLiteral("v.fbkz")), 0) == last);
        EXPECT_EQ(EntriesOf(dir.path()), (QStringList{QStringLiteral("v.fbk"), QStringLiteral("v.fbkz")}));
    }
}

TEST(BackupArchive, AVolumeThatNeverAppearsOrACancelEndsWithoutAnArchive)
{
    QTemporaryDir dir;
    const QString archiveName = dir.filePath(QStringLiteral("a.fbkz"));
    std::atomic<bool> cancelled{false};
    {
        TBackupArchive archive(archiveName, cancelled);
        archive.Follow({dir.filePath(QStringLiteral("never.fbk")), QStringLiteral("never.fbk")});
        QThread::msleep(50);
        archive.ServerDone();
        EXPECT_THAT(ErrorOf([&] { archive.Complete({{dir.filePath(QStringLiteral("never.fbk")), QStringLiteral("n")}}, {}); })
                        .toStdString(),
                    HasSubstr("Cannot open the backup file"));
    }
    EXPECT_EQ(EntriesOf(dir.path()), QStringList{});

    // A volume that keeps growing: the cancel ends the follower, and the archive is never put in place.
    const QString volume = dir.filePath(QStringLiteral("growing.fbk"));
    WriteWholeFile(volume, RandomBytes(100000, 8));
    {
        TBackupArchive archive(archiveName, cancelled);
        archive.Follow({volume, QStringLiteral("growing.fbk")});
        QThread::msleep(50);
        cancelled = true;
        EXPECT_THROW(archive.Complete({{volume, QStringLiteral("growing.fbk")}}, {}), EAbort);
    }
    EXPECT_EQ(EntriesOf(dir.path()), QStringList{QStringLiteral("growing.fbk")});
}
