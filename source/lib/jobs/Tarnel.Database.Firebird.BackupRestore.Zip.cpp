/*
 * Packs the volume files of a backup into a zip archive and reads the items of such an archive
 * back with full checks. TBackupArchive can run a follower thread that compresses the first volume
 * while it still grows. Complete then waits for that thread, compares the finished file with what
 * was compressed, adds the remaining volumes and commits. TArchiveItemReader opens an item,
 * inflates it and compares its size and CRC with the headers at its end. It works either on the
 * caller's thread or through a thread that fills a queue of chunks for Read. In both classes the
 * second thread is joined before anything it uses is torn down.
 */
#include "Tarnel.Database.Firebird.BackupRestore.Zip.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"
#include "Tarnel.Zip.ParallelDeflate.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace tarnel {

namespace {

// 1 MiB (1,048,576 bytes): the size of the buffers volumes are read into, of the inflater's input
// and of one chunk read ahead.
constexpr size_t kReadSize = 1 << 20;
// How long the follower waits for the server to write more before it looks again.
constexpr auto kFollowPause = std::chrono::milliseconds(5);

// Changes what waiters wait for under its lock, then wakes them.
template <typename Change> void Signal(std::mutex& mutex, std::condition_variable& changed, Change change)
{
    {
        // The lock is needed even for atomic flags. Without it the change could fall between a
        // waiter's test of its condition and its going to sleep, and the wake-up would be lost.
        std::lock_guard lock(mutex);
        change();
    }
    changed.notify_all();
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

} // namespace

// A backup volume open for reading, closed when it goes.
class TVolumeInput {
public:
    // Does not throw for a missing or refused file but records the reason, so that FollowLoop can
    // tell a file not there yet (ENOENT, worth another try) from one that will not do.
    explicit TVolumeInput(const QString& path) : m_path(path)
    {
        // Never a blocking open, and nothing but a regular file: a FIFO in a volume's place must not hang the run.
        try {
            if (std::optional<TRegularFile> file = TRegularFile::OpenIfExists(path))
                m_fd = file->release();
            else
                m_error = ENOENT;
        } catch (const EFileError& e) {
            // Any code other than ENOENT serves here: it stops FollowLoop from trying again. The
            // text shown comes from m_refusal instead.
            m_error = EINVAL;
            m_refusal = e.message();
        }
    }
    ~TVolumeInput()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    int error() const { return m_error; }
    // The size it has now.
    uint64_t size() const
    {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            throw ETarnelError(QStringLiteral("Cannot read the backup file %1: %2").arg(m_path, ErrnoText(errno)));
        return static_cast<uint64_t>(st.st_size);
    }
    void raiseUnlessOpen() const
    {
        if (m_fd >= 0)
            return;
        throw ETarnelError(QStringLiteral("Cannot open the backup file %1: %2")
                               .arg(m_path, m_refusal.isEmpty() ? ErrnoText(m_error) : m_refusal));
    }
    // Bytes read, 0 at the current end.
    size_t read(unsigned char* data, size_t size)
    {
        // Repeats only when a signal interrupted the call. A result of 0 does not move the file
        // position, so a later call on a growing volume carries on with the bytes added since.
        for (;;) {
            const ssize_t n = ::read(m_fd, data, size);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR)
                throw ETarnelError(QStringLiteral("Cannot read the backup file %1: %2").arg(m_path, ErrnoText(errno)));
        }
    }

private:
    QString m_path;
    int m_fd = -1;
    int m_error = 0;
    QString m_refusal; // why an existing file was not opened
};


TBackupArchive::TBackupArchive(const QString& archiveName, const std::atomic<bool>& cancelled)
    : m_archiveName(archiveName), m_cancelled(cancelled), m_writer(std::make_unique<TZipWriter>(archiveName))
{
}

// Joins the follower before any member is destroyed, as the thread uses the writer, the mutex and
// the flags. Destroying a thread object that is still joinable would end the program.
TBackupArchive::~TBackupArchive()
{
    StopFollower();
}

void TBackupArchive::CheckCancelled() const
{
    if (m_cancelled.load(std::memory_order_relaxed))
        throw EAbort();
}

// Runs FollowLoop in a thread holding its own copy of the volume, so the caller's may go. An
// exception cannot leave the thread; it is kept for Complete to raise on the calling thread.
void TBackupArchive::Follow(const Volume& volume)
{
    m_followedPath = volume.path;
    m_follower = std::thread([this, volume] {
        try {
            FollowLoop(volume);
        } catch (...) {
            // Stored before m_followerFinished is signalled, and read by Complete only after the
            // join, so it needs no lock of its own. The same holds for m_followedCrc and
            // m_followedSize.
            m_followError = std::current_exception();
        }
        Signal(m_mutex, m_wake, [this] { m_followerFinished = true; });
    });
}

void TBackupArchive::ServerDone()
{
    Signal(m_mutex, m_wake, [this] { m_serverDone = true; });
}

// Ends the follower without waiting for the end of the volume, unlike ServerDone, after which it
// still reads everything. Does nothing when no follower was started or Complete has already joined
// it.
void TBackupArchive::StopFollower()
{
    if (!m_follower.joinable())
        return;
    Signal(m_mutex, m_wake, [this] { m_stop = true; });
    m_follower.join();
}

// Waits for the volume to appear, then compresses it as it grows. When stopped or cancelled it
// returns without a result; otherwise it leaves the CRC and size of what it read for Complete to
// compare.
void TBackupArchive::FollowLoop(Volume volume)
{
    auto stopping = [this] { return m_stop.load() || m_cancelled.load(std::memory_order_relaxed); };
    // Setting m_cancelled does not signal m_wake, so a cancel during a pause is noticed when the 5
    // ms run out. Once the server is done the pause returns at once.
    auto pause = [this] {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, kFollowPause, [this] { return m_stop.load() || m_serverDone.load(); });
    };
    // The server may create the file itself; it is there once it has written anything.
    std::optional<TVolumeInput> file;
    for (;;) {
        if (stopping())
            return;
        // Taken before the attempt to open. If it were read afterwards, a file created just after
        // a failed attempt, with the server finishing right then, would be reported as missing.
        const bool lastTry = m_serverDone.load();
        file.emplace(volume.path);
        if (file->isOpen())
            break;
        // A missing file is an error only on a try begun after the server finished; any other
        // reason is raised at once.
        if (file->error() != ENOENT || lastTry)
            file->raiseUnlessOpen();
        pause();
    }

    const auto result = CompressItem(*file, volume,
                                     {.knownSize = std::nullopt,
                                      .proceed = [&] { return !stopping(); },
                                      // Only an end seen after the server finished is the end of the volume.
                                      .endIsFinal = [this] { return m_serverDone.load(); },
                                      .wait = pause,
                                      .progressed = [this](size_t n) { m_followedBytes += n; }});
    if (result) {
        m_followedCrc = result->first;
        m_followedSize = result->second;
    }
}

// Shared by the follower and AddFile; the feed decides what an end of file means. An empty result
// leaves the item begun but not ended in the writer, so the archive must not be committed after
// it.
std::optional<std::pair<uint32_t, uint64_t>> TBackupArchive::CompressItem(TVolumeInput& file, const Volume& volume,
                                                                           const Feed& feed)
{
    TZipWriter& writer = *m_writer;
    writer.BeginItem(volume.itemName, kArchiveLevel, feed.knownSize);
    TParallelDeflate deflate(kArchiveLevel, TParallelDeflate::DefaultThreads(), TParallelDeflate::kDefaultBlockSize,
                             [&writer](const unsigned char* data, size_t size) { writer.WriteItemData(data, size); });
    std::vector<unsigned char> buffer(kReadSize);
    for (;;) {
        if (!feed.proceed())
            return std::nullopt;
        // Asked before the read, and the order matters. Suppose the read gives 0, then the server
        // writes its last 10 bytes and finishes: asking afterwards would answer true and lose
        // those 10 bytes. Asked first, the answer is false, and the loop waits and reads again.
        const bool final = feed.endIsFinal();
        const size_t n = file.read(buffer.data(), buffer.size());
        if (n > 0) {
            deflate.Write(buffer.data(), n);
            feed.progressed(n);
        } else if (final) {
            break;
        } else {
            feed.wait();
        }
    }
    // Finish comes before EndItem, so that blocks still being compressed reach the writer while
    // the item is open. The CRC and size handed over are those of the uncompressed volume.
    deflate.Finish();
    writer.EndItem(deflate.Crc(), deflate.InputSize(), QFileInfo(volume.path).lastModified());
    return std::make_pair(deflate.Crc(), deflate.InputSize());
}

// Works on the calling thread and adds to `done` across calls, so the percentage covers all
// volumes. The result of CompressItem needs no test, as `proceed` here either returns true or
// throws EAbort.
void TBackupArchive::AddFile(const Volume& volume, uint64_t& done, uint64_t total,
                             const std::function<void(int)>& progress)
{
    TVolumeInput file(volume.path);
    file.raiseUnlessOpen();
    // The server has finished it: its size now is its size.
    CompressItem(file, volume,
                 {.knownSize = file.size(),
                  .proceed =
                      [this] {
                          CheckCancelled();
                          return true;
                      },
                  .endIsFinal = [] { return true; },
                  .wait = [] {},
                  .progressed =
                      [&](size_t n) {
                          // With 300 of 400 bytes done this reports 75. The cap at 100 covers a
                          // file that has grown since `total` was taken, and an empty total skips
                          // the report instead of dividing by zero.
                          done += n;
                          if (progress && total > 0)
                              progress(static_cast<int>(std::min<uint64_t>(done * 100 / total, 100)));
                      }});
}

bool TBackupArchive::Complete(const std::vector<Volume>& volumes, const std::function<void(int)>& progress)
{
    // A size below zero counts as 0, as the sum is unsigned.
    uint64_t total = 0;
    for (const Volume& v : volumes)
        total += static_cast<uint64_t>(std::max<qint64>(QFileInfo(v.path).size(), 0));

    // Stays false when there was no follower or its result cannot be used; then all volumes are
    // compressed below, starting with the first.
    bool followed = false;
    if (m_follower.joinable()) {
        ServerDone();
        // The calling thread reports progress while the follower catches up.
        for (;;) {
            {
                // Wakes at least every 100 ms to report progress. m_followedBytes is atomic, so it
                // is read below without the lock.
                std::unique_lock lock(m_mutex);
                if (m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_followerFinished; }))
                    break;
            }
            if (progress && total > 0)
                progress(static_cast<int>(std::min<uint64_t>(m_followedBytes * 100 / total, 100)));
        }
        // The join makes the follower's plain fields readable here and hands m_writer back to this
        // thread, which uses it from now on.
        m_follower.join();
        if (m_followError)
            std::rethrow_exception(m_followError);
        // A cancelled follower ends without an error and without a CRC, so the cancel has to be
        // raised here, before the comparison.
        CheckCancelled();
        // The volume as the server left it must be what went into the archive, whatever order it wrote in.
        TVolumeInput check(m_followedPath);
        check.raiseUnlessOpen();
        std::vector<unsigned char> buffer(kReadSize);
        uint32_t crc = 0;
        uint64_t size = 0;
        while (const size_t n = check.read(buffer.data(), buffer.size())) {
            crc = crc32_gzip_refl(crc, buffer.data(), n);
            size += n;
        }
        // The CRC and the size of the finished file must both match, and the followed path must be
        // that of the first volume, because its item already stands first in the archive.
        followed = crc == m_followedCrc && size == m_followedSize && !volumes.empty()
                   && volumes.front().path == m_followedPath;
        if (!followed) {
            // The old writer goes before a new one is made for the same archive name. This drops
            // the item already written, and the new archive starts empty.
            m_writer.reset();
            m_writer = std::make_unique<TZipWriter>(m_archiveName);
            m_recompressed = 1;
        }
    }

    // Progress carries on from the followed volume: with 600 of 1000 bytes followed, the next
    // report starts above 60. After a mismatch it starts again from 0.
    uint64_t done = followed ? m_followedSize : 0;
    for (size_t i = followed ? 1 : 0; i < volumes.size(); ++i)
        AddFile(volumes[i], done, total, progress);
    return m_writer->Commit();
}

// ---------------------------------------------------------------------------------------------------------

// The item being read: its data as stored, the inflater where the reader inflates it itself, and what
// both headers say it holds.
struct TArchiveItemReader::Item {
    // Belongs to the archive handle, so the item must be destroyed before that handle is
    // discarded.
    zip_file_t* file = nullptr;
    // Deflated data is inflated here, so its end can be checked against its size; by ISA-L, whose inflate
    // takes about 70% of zlib's processor time on a backup's archive.
    std::unique_ptr<inflate_state> inflater;
    // Compressed bytes waiting for the inflater, which keeps pointers into this buffer between
    // calls. It must not be resized or refilled while avail_in is above 0.
    std::vector<unsigned char> input;
    bool inputEnded = false;
    bool streamEnded = false;
    // Set once the end has passed every check; later reads then return 0 without touching the
    // inflater again.
    bool checked = false;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint32_t expectedCrc = 0;
    uint64_t expectedSize = 0;

    ~Item()
    {
        if (file)
            zip_fclose(file);
    }
};

namespace {

[[noreturn]] void RaiseDamaged(const QString& archive, const QString& what)
{
    throw ETarnelError(QStringLiteral("Damaged archive %1: %2").arg(archive, what));
}

// Eight hex digits padded with zeros: 0x1a2b gives "00001a2b".
QString Hex8(uint32_t value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

QString InflateErrorText(int rc)
{
    switch (rc) {
    case ISAL_INVALID_BLOCK:
        return QStringLiteral("invalid block");
    case ISAL_INVALID_SYMBOL:
        return QStringLiteral("invalid code");
    case ISAL_INVALID_LOOKBACK:
        return QStringLiteral("invalid distance too far back");
    default:
        return QStringLiteral("inflate error %1").arg(rc);
    }
}

} // namespace

zip* OpenArchiveForReading(const QString& path)
{
    std::optional<TRegularFile> file;
    try {
        file.emplace(path);
    } catch (const EFileError& e) {
        throw ETarnelError(QStringLiteral("Cannot open the archive %1: %2").arg(path, e.message()));
    }
    int error = 0;
    // libzip takes the descriptor over only when it succeeds. Every local header is compared with the
    // central directory as the archive is opened.
    zip_t* archive = zip_fdopen(file->fd(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        if (error == ZIP_ER_INCONS)
            RaiseDamaged(path, QStringLiteral("its local headers and its central directory differ"));
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const QString text = QString::fromLocal8Bit(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        throw ETarnelError(QStringLiteral("Cannot open the archive %1: %2").arg(path, text));
    }
    // From here libzip closes the descriptor. Without the release it would be closed when `file`
    // goes, and the archive returned would be unusable.
    file->release();
    return archive;
}

TArchiveItemReader::TArchiveItemReader(const QString& archiveName) : m_archiveName(archiveName)
{
    m_archive = OpenArchiveForReading(archiveName);
    m_count = zip_get_num_entries(m_archive, 0);
}

// The order is fixed: first the thread that reads the item, then the item with its open file, then
// the archive. zip_discard closes the archive without writing anything.
TArchiveItemReader::~TArchiveItemReader()
{
    StopReadAhead();
    m_item.reset();
    if (m_archive)
        zip_discard(m_archive);
}

// Replaces the item being read, if there is one. The new item is put in m_item only when
// everything has succeeded; after a failure m_item is empty and a read returns 0.
void TArchiveItemReader::Open(int64_t index)
{
    // The thread reading ahead uses m_item without a lock, so it must have ended before the item
    // is destroyed.
    StopReadAhead();
    m_item.reset();
    const auto at = static_cast<zip_uint64_t>(index);
    const char* name = zip_get_name(m_archive, at, 0);
    m_itemName = name ? QString::fromUtf8(name) : QString::number(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_archive, at, 0, &st) != 0)
        throw ETarnelError(QStringLiteral("Cannot read %1 from %2: %3")
                               .arg(m_itemName, m_archiveName, QString::fromLocal8Bit(zip_strerror(m_archive))));
    // All four values must be marked valid, as the checks below and at the item's end rest on
    // them.
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((st.valid & kNeeded) != kNeeded)
        RaiseDamaged(m_archiveName, QStringLiteral("%1 has no size or CRC").arg(m_itemName));
    if (st.comp_method == ZIP_CM_STORE && st.comp_size != st.size)
        RaiseDamaged(m_archiveName, QStringLiteral("%1 is stored in %2 bytes, its size is %3")
                                        .arg(m_itemName, QString::number(st.comp_size), QString::number(st.size)));

    auto item = std::make_unique<Item>();
    item->expectedCrc = st.crc;
    item->expectedSize = st.size;
    // Deflated and stored data are read as they lie in the archive; other methods are left to the library.
    const bool raw = (st.comp_method == ZIP_CM_DEFLATE || st.comp_method == ZIP_CM_STORE)
                     && (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE);
    item->file = zip_fopen_index(m_archive, at, raw ? ZIP_FL_COMPRESSED : 0);
    if (!item->file)
        throw ETarnelError(QStringLiteral("Cannot read %1 from %2: %3")
                               .arg(m_itemName, m_archiveName, QString::fromLocal8Bit(zip_strerror(m_archive))));
    // Only raw deflated data needs an inflater and an input buffer. For stored data, and for
    // methods libzip decodes itself, the bytes from zip_fread are already the content.
    if (raw && st.comp_method == ZIP_CM_DEFLATE) {
        item->inflater = std::make_unique<inflate_state>();
        isal_inflate_init(item->inflater.get());
        item->input.resize(kReadSize);
    }
    m_item = std::move(item);
    m_size = st.size;
    m_done = 0;
}

// Fills the buffer and keeps a running CRC and size. The final checks run in the call that yields
// nothing more: inflating 1.5 MiB with a 1 MiB buffer returns 1 MiB, then 0.5 MiB, then 0 after
// the checks. A caller that stops before the 0 has not had the item verified.
size_t TArchiveItemReader::ReadItem(char* data, size_t size)
{
    if (!m_item || m_item->checked || size == 0)
        return 0;
    Item& item = *m_item;
    const auto readStored = [&](void* into, size_t length) {
        const zip_int64_t n = zip_fread(item.file, into, length);
        if (n < 0)
            throw ETarnelError(QStringLiteral("Cannot read %1 from %2: %3")
                                   .arg(m_itemName, m_archiveName, QString::fromLocal8Bit(zip_file_strerror(item.file))));
        return static_cast<size_t>(n);
    };

    size_t produced = 0;
    if (!item.inflater) {
        produced = readStored(data, size);
        item.streamEnded = produced == 0;
    } else {
        inflate_state& z = *item.inflater;
        z.next_out = reinterpret_cast<uint8_t*>(data);
        // The inflater counts in 32 bits, so a larger request is cut to what fits and the caller
        // gets fewer bytes than it asked for.
        z.avail_out = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
        while (z.avail_out > 0 && !item.streamEnded) {
            // Refills only once the input is used up, since the refill overwrites the buffer. A
            // read of 0 bytes marks the end of the compressed data.
            if (z.avail_in == 0 && !item.inputEnded) {
                const size_t n = readStored(item.input.data(), item.input.size());
                item.inputEnded = n == 0;
                z.next_in = item.input.data();
                z.avail_in = static_cast<uint32_t>(n);
            }
            // Kept to recognise a standstill. With no input left the inflater may still give out
            // data it holds, so only a pass with no input and no output proves that the stream was
            // cut off. Without this test the loop would never end.
            const uint32_t inBefore = z.avail_in;
            const uint32_t outBefore = z.avail_out;
            const int rc = isal_inflate(&z);
            if (rc != ISAL_DECOMP_OK)
                RaiseDamaged(m_archiveName, QStringLiteral("the compressed data of %1 is invalid (%2)")
                                                .arg(m_itemName, InflateErrorText(rc)));
            if (z.block_state == ISAL_BLOCK_FINISH)
                item.streamEnded = true;
            else if (item.inputEnded && inBefore == 0 && z.avail_out == outBefore)
                RaiseDamaged(m_archiveName, QStringLiteral("the compressed data of %1 ends early").arg(m_itemName));
        }
        produced = static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - data);
    }
    // Covers the uncompressed bytes of this call and continues from the last value, so the result
    // does not depend on how the reads were divided.
    item.crc = crc32_gzip_refl(item.crc, reinterpret_cast<const unsigned char*>(data), produced);
    item.size += produced;
    // Checked in each call, not just at the end, so an item that inflates to far more than its
    // stated size is stopped before the excess is returned.
    if (item.size > item.expectedSize)
        RaiseDamaged(m_archiveName, QStringLiteral("%1 holds more than the %2 bytes its headers give")
                                        .arg(m_itemName, QString::number(item.expectedSize)));
    // Data is handed over first, even if the stream ended in this call. The next call finds
    // streamEnded set, produces nothing and goes on to the checks below.
    if (produced > 0 || !item.streamEnded)
        return produced;

    // The end: nothing of the compressed data may follow its stream, and the data must be what both headers say.
    // The inflater keeps up to 8 bytes it read past the stream's end as bits of its own; the last byte's
    // padding is fewer than 8.
    if (item.inflater
        && (item.inflater->avail_in > 0 || item.inflater->read_in_length >= 8
            || (!item.inputEnded && readStored(item.input.data(), 1) > 0)))
        RaiseDamaged(m_archiveName, QStringLiteral("the compressed data of %1 goes on past its end").arg(m_itemName));
    // More than the expected size was refused above, so this catches an item that holds less.
    if (item.size != item.expectedSize)
        RaiseDamaged(m_archiveName, QStringLiteral("%1 holds %2 bytes, its headers give %3")
                                        .arg(m_itemName, QString::number(item.size), QString::number(item.expectedSize)));
    if (item.crc != item.expectedCrc)
        RaiseDamaged(m_archiveName, QStringLiteral("bad CRC of %1 (%2, its headers give %3)")
                                        .arg(m_itemName, Hex8(item.crc), Hex8(item.expectedCrc)));
    item.checked = true;
    return 0;
}

// Reads directly while no thread is reading ahead; otherwise it takes from the queue and may
// return less than asked, as one call never goes beyond the front chunk.
size_t TArchiveItemReader::Read(char* data, size_t size)
{
    if (!m_ahead.joinable()) {
        const size_t n = ReadItem(data, size);
        m_done += n;
        return n;
    }
    std::unique_lock lock(m_aheadMutex);
    m_aheadChanged.wait(lock, [this] { return !m_chunks.empty() || m_aheadEnded; });
    // The queue is emptied before an error is raised, so the caller gets all data inflated ahead
    // of the damage, just as when reading directly.
    if (m_chunks.empty()) {
        if (m_aheadError)
            std::rethrow_exception(m_aheadError);
        return 0;
    }
    const QByteArray& front = m_chunks.front();
    // A chunk of 1,048,576 bytes read 65,536 at a time lasts for 16 calls; m_chunkOffset remembers
    // the place in between.
    const size_t n = std::min(size, static_cast<size_t>(front.size()) - m_chunkOffset);
    memcpy(data, front.constData() + m_chunkOffset, n);
    m_chunkOffset += n;
    m_buffered -= n;
    // `front` refers into the queue and must not be used after the pop.
    if (m_chunkOffset == static_cast<size_t>(front.size())) {
        m_chunks.pop_front();
        m_chunkOffset = 0;
    }
    // Counts what the caller has received, not what has been inflated ahead.
    m_done += n;
    lock.unlock();
    m_aheadChanged.notify_all();
    return n;
}

// Call it after Open. The flags can be reset without the lock, as StopReadAhead has made sure that
// no thread is running.
void TArchiveItemReader::ReadAhead(size_t ahead)
{
    StopReadAhead();
    m_aheadLimit = std::max<size_t>(ahead, kReadSize);
    m_aheadEnded = false;
    m_aheadStop = false;
    m_aheadError = nullptr;
    m_ahead = std::thread([this] { ReadAheadLoop(); });
}

// The producer for Read. While it runs, it alone calls ReadItem, so the item needs no lock; the
// mutex guards the queue and the flags.
void TArchiveItemReader::ReadAheadLoop()
{
    std::exception_ptr error;
    try {
        for (;;) {
            {
                // The limit is tested before a chunk is inflated, so with a limit of 4 MiB and one
                // byte less in the queue, a further chunk of up to 1 MiB is still added.
                std::unique_lock lock(m_aheadMutex);
                m_aheadChanged.wait(lock, [this] { return m_aheadStop || m_buffered < m_aheadLimit; });
                if (m_aheadStop)
                    return;
            }
            QByteArray chunk(static_cast<qsizetype>(kReadSize), Qt::Uninitialized);
            // Runs outside the lock, so that Read can take chunks while the next one is being
            // inflated.
            const size_t n = ReadItem(chunk.data(), kReadSize);
            if (n == 0)
                break;
            chunk.truncate(static_cast<qsizetype>(n));
            Signal(m_aheadMutex, m_aheadChanged, [&] {
                m_chunks.push_back(std::move(chunk));
                m_buffered += n;
            });
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Reached at the item's end and after an error alike, so that a waiting Read always wakes. A
    // stop returns earlier, as StopReadAhead is then waiting for the join and not for the queue.
    Signal(m_aheadMutex, m_aheadChanged, [&] {
        m_aheadEnded = true;
        m_aheadError = error;
    });
}

// Throws away what was inflated but not yet handed out. The item is not wound back, so those bytes
// can be had again only by opening it anew.
void TArchiveItemReader::StopReadAhead()
{
    if (!m_ahead.joinable())
        return;
    Signal(m_aheadMutex, m_aheadChanged, [this] { m_aheadStop = true; });
    // May take as long as one chunk, as the stop flag is looked at only between chunks. After the
    // join the queue can be cleared without the lock.
    m_ahead.join();
    m_chunks.clear();
    m_chunkOffset = 0;
    m_buffered = 0;
}

} // namespace tarnel
