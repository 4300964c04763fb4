#include "Tarnel.Zip.Writer.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Files.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool IsAscii(const QByteArray& bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

TZipWriter::TZipWriter(const QString& archiveName) : m_archiveName(archiveName)
{
    // Beside the archive, so the rename that puts it in place stays on one file system.
    QString base = ExtractFileName(archiveName).left(200);
    QByteArray templ = QFile::encodeName(ExtractFilePath(archiveName) + QLatin1Char('.') + base
                                         + QStringLiteral(".XXXXXX"));
    // Locked while it is written: a later run removes only the partial archives of runs that are gone.
    for (int attempt = 0; attempt < 100; ++attempt) {
        templ = QFile::encodeName(ExtractFilePath(archiveName) + QLatin1Char('.') + base + QStringLiteral(".XXXXXX"));
        m_fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (m_fd < 0)
            Fail(QStringLiteral("Cannot create the archive %1").arg(archiveName), errno);
        if (HoldLiveRunLock(m_fd))
            break;
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0)
        Fail(QStringLiteral("Cannot create the archive %1").arg(archiveName), EEXIST);
    m_tempName = QFile::decodeName(templ);
    m_partial = std::make_unique<TPartialOutputGuard>(m_tempName);
}

TZipWriter::~TZipWriter()
{
    Discard();
}

bool TZipWriter::CanReplace(const QString& archiveName)
{
    // A name that cannot be looked at is for the creation to fail on, with its own error.
    struct stat st {};
    if (::lstat(QFile::encodeName(archiveName).constData(), &st) != 0)
        return true;
    return S_ISREG(st.st_mode);
}

void TZipWriter::Fail(const QString& what, int error) const
{
    throw ETarnelError(QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(error))));
}

void TZipWriter::WriteAt(uint64_t offset, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t n = ::pwrite(m_fd, p, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(QStringLiteral("Cannot write the archive %1").arg(m_archiveName), errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void TZipWriter::Append(const QByteArray& bytes)
{
    WriteAt(m_offset, bytes);
    m_offset += static_cast<uint64_t>(bytes.size());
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
    Put16(h, item.zip64Local ? kZip64LocalExtra : 0);
    h.append(item.name);
    if (item.zip64Local) {
        Put16(h, kZip64ExtraId);
        Put16(h, 16);
        Put64(h, item.size);
        Put64(h, item.compressedSize);
    }
    return h;
}

void TZipWriter::BeginItem(const QString& name, int level)
{
    if (m_fd < 0 || m_inItem)
        throw ETarnelError(QStringLiteral("The archive %1 is not open for a new item").arg(m_archiveName));
    Item item;
    item.name = name.toUtf8();
    if (item.name.size() > kMax16)
        throw ETarnelError(QStringLiteral("The item name %1 is too long for an archive").arg(name));
    item.flags = LevelFlags(level) | (IsAscii(item.name) ? 0 : kUtf8Names);
    item.headerOffset = m_offset;
    Append(LocalHeader(item));
    m_items.push_back(item);
    m_inItem = true;
}

void TZipWriter::WriteItemData(const unsigned char* data, size_t size)
{
    if (!m_inItem)
        throw ETarnelError(QStringLiteral("No item of the archive %1 is open").arg(m_archiveName));
    WriteAt(m_offset, QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    m_offset += size;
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

    if (item.size >= m_zip64Threshold || item.compressedSize >= m_zip64Threshold)
        MakeRoomForZip64(item);
    WriteAt(item.headerOffset, LocalHeader(item));
    m_inItem = false;
}

void TZipWriter::MakeRoomForZip64(Item& item)
{
    // Rare (an item of 4 GiB or more): the data moves up from its end, so nothing is read after being overwritten.
    const uint64_t dataStart = item.headerOffset + 30 + static_cast<uint64_t>(item.name.size());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    uint64_t end = m_offset;
    while (end > dataStart) {
        const uint64_t chunk = std::min<uint64_t>(static_cast<uint64_t>(buffer.size()), end - dataStart);
        const uint64_t from = end - chunk;
        size_t got = 0;
        while (got < chunk) {
            const ssize_t n = ::pread(m_fd, buffer.data() + got, chunk - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Fail(QStringLiteral("Cannot read back the archive %1").arg(m_archiveName), n < 0 ? errno : EIO);
            got += static_cast<size_t>(n);
        }
        WriteAt(from + kZip64LocalExtra, QByteArray::fromRawData(buffer.constData(), static_cast<qsizetype>(chunk)));
        end = from;
    }
    m_offset += kZip64LocalExtra;
    item.zip64Local = true;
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
    if (m_fd < 0 || m_inItem)
        throw ETarnelError(QStringLiteral("The archive %1 is not complete").arg(m_archiveName));
    Append(CentralDirectory());
    // The volumes are deleted once the archive is in place: it must be on the disk by then.
    if (::fdatasync(m_fd) != 0)
        Fail(QStringLiteral("Cannot write the archive %1").arg(m_archiveName), errno);
    // The lock that marks the archive as a live run's stays until the rename.
    const TLiveRunLockKeeper keeper(m_fd);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        Discard();
        Fail(QStringLiteral("Cannot write the archive %1").arg(m_archiveName), error);
    }
    if (!CanReplace(m_archiveName)) {
        Discard();
        return false;
    }
    if (::rename(QFile::encodeName(m_tempName).constData(), QFile::encodeName(m_archiveName).constData()) != 0) {
        const int error = errno;
        Discard();
        if (error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == EPERM || error == EACCES
            || error == EBUSY)
            return false;
        Fail(QStringLiteral("Cannot put the archive %1 in place").arg(m_archiveName), error);
    }
    m_partial.reset();
    m_tempName.clear();
    return true;
}

void TZipWriter::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempName.isEmpty()) {
        ::unlink(QFile::encodeName(m_tempName).constData());
        m_partial.reset();
        m_tempName.clear();
    }
    m_inItem = false;
}

} // namespace tarnel
