#include "Tarnel.Zip.Writer.h"

#include "Tarnel.Exceptions.h"

#include <QFile>
#include <sys/stat.h>


namespace tarnel {

namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kZip64EndOfCentralDirectory = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kDeflated = 8;
// Made on Unix by a writer of format 6.3, as the archives of earlier versions said.
constexpr uint16_t kMadeBy = (3 << 8) | 63;
constexpr uint16_t kNeeds = 20;
constexpr uint16_t kNeedsZip64 = 45;
constexpr uint16_t kUtf8Names = 1 << 11;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
// The size of the zip64 sizes in a local header: id, length, two 64-bit sizes.
constexpr int kZip64LocalExtra = 4 + 16;
// What room kept for them holds when they are not needed: the padding field of Android's zipalign, which
// every reader skips as it skips any field it does not know.
constexpr uint16_t kPaddingExtraId = 0xD935;

void Put16(QByteArray& out, uint16_t v)
{
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

void Put32(QByteArray& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Put64(QByteArray& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t Clamp32(uint64_t v, bool zip64)
{
    return zip64 ? kMax32 : static_cast<uint32_t>(v);
}

// The deflate option bits of the general-purpose flags, as zip tools set them for a level.
uint16_t LevelFlags(int level)
{
    if (level <= 1)
        return 3 << 1;
    if (level == 2)
        return 2 << 1;
    if (level >= 8)
        return 1 << 1;
    return 0;
}

// Whether an item of this size might reach the threshold once deflated: deflate adds at most a few bytes
// per block of stored data, and the blocks compressed apart a few bytes each.
bool MightReach(uint64_t size, uint64_t threshold)
{
    return size >= threshold || threshold - size <= size / 64 + (64 << 10);
}

bool IsAscii(const QByteArray& bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

TZipWriter::TZipWriter(const QString& archiveName)
    : m_archiveName(archiveName), m_file(TOutputFile::Replace(archiveName, 0600))
{
}

TZipWriter::~TZipWriter()
{
    Discard();
}

bool TZipWriter::CanReplace(const QString& archiveName)
{
    // A name that cannot be looked at is for the creation to fail on, with its own error.
    const QByteArray native = QFile::encodeName(archiveName);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return true;
    // A link to a regular file: TOutputFile replaces the file, the link stays.
    if (S_ISLNK(st.st_mode) && ::stat(native.constData(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode);
}

void TZipWriter::Fail() const
{
    throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_archiveName, m_file->errorString()));
}

void TZipWriter::WriteAt(uint64_t offset, const QByteArray& bytes)
{
    if (!m_file->writeAt(static_cast<qint64>(offset), bytes.constData(), bytes.size()))
        Fail();
}

void TZipWriter::Append(const char* data, size_t size)
{
    if (m_file->write(data, static_cast<qint64>(size)) != static_cast<qint64>(size))
        Fail();
    m_offset += size;
}

QByteArray TZipWriter::LocalHeader(const Item& item) const
{
    QByteArray h;
    Put32(h, kLocalHeader);
    Put16(h, item.zip64Local ? kNeedsZip64 : kNeeds);
    Put16(h, item.flags);
    Put16(h, kDeflated);
    Put16(h, item.dosTime);
    Put16(h, item.dosDate);
    Put32(h, item.crc);
    Put32(h, Clamp32(item.compressedSize, item.zip64Local));
    Put32(h, Clamp32(item.size, item.zip64Local));
    Put16(h, static_cast<uint16_t>(item.name.size()));
    Put16(h, item.roomForZip64 ? kZip64LocalExtra : 0);
    h.append(item.name);
    if (item.roomForZip64) {
        Put16(h, item.zip64Local ? kZip64ExtraId : kPaddingExtraId);
        Put16(h, 16);
        Put64(h, item.zip64Local ? item.size : 0);
        Put64(h, item.zip64Local ? item.compressedSize : 0);
    }
    return h;
}

void TZipWriter::BeginItem(const QString& name, int level, std::optional<uint64_t> knownSize)
{
    if (!m_file || m_inItem)
        throw ETarnelError(QStringLiteral("The archive %1 is not open for a new item").arg(m_archiveName));
    Item item;
    item.name = name.toUtf8();
    if (item.name.size() > kMax16)
        throw ETarnelError(QStringLiteral("The item name %1 is too long for an archive").arg(name));
    item.flags = LevelFlags(level) | (IsAscii(item.name) ? 0 : kUtf8Names);
    item.headerOffset = m_offset;
    item.roomForZip64 = !knownSize || MightReach(*knownSize, m_zip64Threshold);
    const QByteArray header = LocalHeader(item);
    Append(header.constData(), static_cast<size_t>(header.size()));
    m_items.push_back(item);
    m_inItem = true;
}

void TZipWriter::WriteItemData(const unsigned char* data, size_t size)
{
    if (!m_inItem)
        throw ETarnelError(QStringLiteral("No item of the archive %1 is open").arg(m_archiveName));
    Append(reinterpret_cast<const char*>(data), size);
    m_items.back().compressedSize += size;
}

void TZipWriter::EndItem(uint32_t crc, uint64_t size, const QDateTime& modified)
{
    if (!m_inItem)
        throw ETarnelError(QStringLiteral("No item of the archive %1 is open").arg(m_archiveName));
    Item& item = m_items.back();
    item.crc = crc;
    item.size = size;
    const QDateTime local = modified.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    if (d.year() >= 1980 && d.year() <= 2107) {
        item.dosDate = static_cast<uint16_t>(((d.year() - 1980) << 9) | (d.month() << 5) | d.day());
        item.dosTime = static_cast<uint16_t>((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    } else {
        item.dosDate = (1 << 5) | 1; // 1980-01-01, the earliest the format has
    }

    item.zip64Local = item.size >= m_zip64Threshold || item.compressedSize >= m_zip64Threshold;
    if (item.zip64Local && !item.roomForZip64)
        throw ETarnelError(QStringLiteral("The item %1 of the archive %2 grew past the size it was begun with")
                               .arg(QString::fromUtf8(item.name), m_archiveName));
    WriteAt(item.headerOffset, LocalHeader(item));
    m_inItem = false;
}

QByteArray TZipWriter::CentralDirectory() const
{
    const uint64_t start = m_offset;
    QByteArray cd;
    for (const Item& item : m_items) {
        const bool bigSize = item.size >= m_zip64Threshold;
        const bool bigCompressed = item.compressedSize >= m_zip64Threshold;
        const bool bigOffset = item.headerOffset >= m_zip64Threshold;
        QByteArray extra;
        if (bigSize)
            Put64(extra, item.size);
        if (bigCompressed)
            Put64(extra, item.compressedSize);
        if (bigOffset)
            Put64(extra, item.headerOffset);
        if (!extra.isEmpty()) {
            QByteArray field;
            Put16(field, kZip64ExtraId);
            Put16(field, static_cast<uint16_t>(extra.size()));
            extra.prepend(field);
        }
        Put32(cd, kCentralHeader);
        Put16(cd, kMadeBy);
        Put16(cd, extra.isEmpty() && !item.zip64Local ? kNeeds : kNeedsZip64);
        Put16(cd, item.flags);
        Put16(cd, kDeflated);
        Put16(cd, item.dosTime);
        Put16(cd, item.dosDate);
        Put32(cd, item.crc);
        Put32(cd, Clamp32(item.compressedSize, bigCompressed));
        Put32(cd, Clamp32(item.size, bigSize));
        Put16(cd, static_cast<uint16_t>(item.name.size()));
        Put16(cd, static_cast<uint16_t>(extra.size()));
        Put16(cd, 0);                    // comment
        Put16(cd, 0);                    // disk
        Put16(cd, 0);                    // internal attributes: binary
        Put32(cd, (0100600u) << 16);     // a regular file, its owner's alone
        Put32(cd, Clamp32(item.headerOffset, bigOffset));
        cd.append(item.name);
        cd.append(extra);
    }
    const uint64_t size = static_cast<uint64_t>(cd.size());
    const uint64_t count = m_items.size();
    const bool zip64 = count >= kMax16 || size >= m_zip64Threshold || start >= m_zip64Threshold;
    if (zip64) {
        const uint64_t recordOffset = start + size;
        Put32(cd, kZip64EndOfCentralDirectory);
        Put64(cd, 44);
        Put16(cd, kMadeBy);
        Put16(cd, kNeedsZip64);
        Put32(cd, 0);
        Put32(cd, 0);
        Put64(cd, count);
        Put64(cd, count);
        Put64(cd, size);
        Put64(cd, start);
        Put32(cd, kZip64Locator);
        Put32(cd, 0);
        Put64(cd, recordOffset);
        Put32(cd, 1);
    }
    Put32(cd, kEndOfCentralDirectory);
    Put16(cd, 0);
    Put16(cd, 0);
    // Each field that does not fit holds its marker; the zip64 record has the value.
    const uint16_t shortCount = count >= kMax16 ? kMax16 : static_cast<uint16_t>(count);
    Put16(cd, shortCount);
    Put16(cd, shortCount);
    Put32(cd, Clamp32(size, size >= m_zip64Threshold));
    Put32(cd, Clamp32(start, start >= m_zip64Threshold));
    Put16(cd, 0);
    return cd;
}

bool TZipWriter::Commit()
{
    if (!m_file || m_inItem)
        throw ETarnelError(QStringLiteral("The archive %1 is not complete").arg(m_archiveName));
    const QByteArray directory = CentralDirectory();
    Append(directory.constData(), static_cast<size_t>(directory.size()));
    if (!CanReplace(m_archiveName)) {
        Discard();
        return false;
    }
    // The volumes are deleted once the archive is in place: the archive and its name are on the disk by then.
    m_file->commit();
    m_file.reset();
    return true;
}

void TZipWriter::Discard()
{
    if (m_file) {
        m_file->discard();
        m_file.reset();
    }
    m_inItem = false;
}

} // namespace tarnel
