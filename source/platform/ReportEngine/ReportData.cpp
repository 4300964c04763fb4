/*
 * Hands out a report's rows one at a time from a reader that can be run only once, and lets them
 * be walked again when the first Start asks for it. Start opens each walk: the first pulls rows
 * from the reader and serializes a copy of each, later ones read those copies back in the same
 * order. Copies collect in a memory buffer and move to a temporary file once they outgrow the
 * limit.
 */
#include "ReportData.h"

#include "ReportDecimal.h"

#include "Tarnel.Exceptions.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tarnel::platform {

namespace {

constexpr qsizetype kSpoolWriteBytes = 256 * 1024;

} // namespace

SpooledRows::SpooledRows(Reader read, qint64 memoryLimit) : m_read(std::move(read)), m_memoryLimit(memoryLimit)
{
    RegisterReportDecimal();
}

SpooledRows::~SpooledRows() = default;

void SpooledRows::check(const QDataStream& stream, const char* what) const
{
    if (stream.status() == QDataStream::Ok)
        return;
    throw EFileError(QStringLiteral("Cannot %1 the report's rows in a temporary file. %2")
                         .arg(QLatin1String(what), m_spool ? m_spool->errorString() : QString()));
}

void SpooledRows::keep(const QVariantList& values)
{
    // Each row goes to the device in one write, checked at once: the device's error still names the cause.
    QByteArray row;
    {
        QDataStream s(&row, QIODevice::WriteOnly);
        s.setVersion(QDataStream::Qt_6_0);
        s << values;
        if (s.status() != QDataStream::Ok)
            throw EFileError(QStringLiteral("Cannot keep the report's rows: a value has no stored form."));
    }
    // A null cast means the rows have already moved to the file; they then gather in m_pending,
    // whose tail stays unwritten until the next walk starts.
    auto* buffer = qobject_cast<QBuffer*>(m_spool.get());
    if (!buffer) {
        m_pending += row;
        if (m_pending.size() >= kSpoolWriteBytes)
            writePending();
        return;
    }
    // With a limit of 1000, a buffer at 990 bytes and a row of 20 make 1010, so all 1010 bytes
    // move to the file; a limit of 0 moves the first row.
    buffer->write(row);
    if (buffer->size() <= m_memoryLimit)
        return;
    auto file = std::make_unique<QTemporaryFile>(QDir(QDir::tempPath()).filePath(QStringLiteral("tarnel-rows-XXXXXX")));
    if (!file->open())
        throw EFileError(
            QStringLiteral("Cannot create a temporary file for the report's rows. %1").arg(file->errorString()));
    // Nameless from the start, so nothing stays behind however the run ends; it is only ever sought, never
    // opened again by name.
    QFile::remove(file->fileName());
    file->setAutoRemove(false);
    m_pending = buffer->data();
    // The stream must leave the buffer first, since assigning m_spool destroys it.
    m_stream->setDevice(file.get());
    m_spool = std::move(file);
    writePending();
}

// Through the file's descriptor: a failed write names its cause (the device's own error text may not).
void SpooledRows::writePending()
{
    // Writes go to the descriptor's own position, so they may only append: Start drains the reader
    // before it seeks back, and no row is written after that.
    const int fd = static_cast<QFileDevice*>(m_spool.get())->handle();
    for (qsizetype done = 0; done < m_pending.size();) {
        const ssize_t n = ::write(fd, m_pending.constData() + done, size_t(m_pending.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw EFileError(QStringLiteral("Cannot keep the report's rows in a temporary file. %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC))));
        done += n;
    }
    m_pending.clear();
}

// Only the first call's again counts; without it no row is stored and a second walk throws.
void SpooledRows::Start(bool again)
{
    ++m_walks;
    if (m_walks == 1) {
        m_keep = again;
        if (m_keep) {
            auto buffer = std::make_unique<QBuffer>();
            buffer->open(QIODevice::ReadWrite);
            m_stream = std::make_unique<QDataStream>(buffer.get());
            m_stream->setVersion(QDataStream::Qt_6_0);
            m_spool = std::move(buffer);
        }
        return;
    }
    if (!m_keep)
        throw ETarnelError(QStringLiteral("The report's rows were read once and not kept."));
    // A walk that stopped early leaves rows in the reader: the later walks see them all.
    RowCount();
    if (qobject_cast<QFileDevice*>(m_spool.get()))
        writePending();
    m_spool->seek(0);
    m_stream->resetStatus();
    m_at = 0;
}

bool SpooledRows::Next(QVariantList& values)
{
    if (m_walks == 1) {
        if (m_readerDone)
            return false;
        if (!m_read(values)) {
            m_readerDone = true;
            return false;
        }
        ++m_readCount;
        if (m_keep)
            keep(values);
        return true;
    }
    if (m_at >= m_readCount)
        return false;
    values.clear();
    *m_stream >> values;
    check(*m_stream, "read back");
    ++m_at;
    return true;
}

// Counting drains the reader. If 3 of 10 rows were taken in the first walk, this returns 10 and
// that walk's Next then reports the end; a later walk over kept rows still gives all 10.
int SpooledRows::RowCount()
{
    QVariantList values;
    while (!m_readerDone) {
        if (!m_read(values)) {
            m_readerDone = true;
            break;
        }
        ++m_readCount;
        if (m_keep)
            keep(values);
    }
    return m_readCount;
}

bool SpooledRows::SpilledToFile() const
{
    return qobject_cast<QTemporaryFile*>(m_spool.get()) != nullptr;
}

} // namespace tarnel::platform
