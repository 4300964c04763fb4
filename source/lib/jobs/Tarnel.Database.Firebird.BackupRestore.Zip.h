// The archive of a backup run and the reader of an archive's item, used by the backup and restore
// components only.
#pragma once

#include "Tarnel.Zip.Writer.h"

#include <QString>
#include <atomic>
#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

struct zip;

namespace tarnel {

class TVolumeInput;

// The archive at path, opened read-only for libzip; only a regular file is opened, and never by a blocking open.
// Raises ETarnelError "Cannot open the archive <path>: <reason>".
zip* OpenArchiveForReading(const QString& path);

// The archive's compression level: ISA-L's level 3 (TParallelDeflate). On a backup of rows that are hard to
// compress it made an archive 3% smaller than zlib's level 6 with a tenth of its processor time; zlib's level 9
// searched six times as long as level 6 for about the same size.
constexpr int kArchiveLevel = 3;

// Builds the archive ".fbkz" of a backup: one deflated item per volume, in volume order. The first volume
// can be followed while the server writes it, so most of it is compressed by the time the backup ends.
// Nothing is under the archive's name before Commit; what was not committed is removed.
class TBackupArchive {
public:
    struct Volume {
        QString path;
        QString itemName;
    };
    // `cancelled` is looked at between blocks; it must outlive the object.
    TBackupArchive(const QString& archiveName, const std::atomic<bool>& cancelled);
    ~TBackupArchive();
    TBackupArchive(const TBackupArchive&) = delete;
    TBackupArchive& operator=(const TBackupArchive&) = delete;

    // Starts compressing the volume in a thread of its own while the server is still writing it.
    void Follow(const Volume& volume);
    // The server will not write any more (it finished or failed); the follower reads to the end and stops.
    void ServerDone();
    // Completes the archive with every volume in order and puts it in place: the followed volume is checked
    // against the finished file (and compressed again should they differ), the others are compressed now.
    // `progress` gets percentages on the calling thread. Raises when the archive cannot be written; false
    // when something under the archive's name cannot be replaced.
    bool Complete(const std::vector<Volume>& volumes, const std::function<void(int)>& progress);

    // Bytes of the followed volume compressed so far.
    uint64_t FollowedBytes() const { return m_followedBytes.load(); }
    // After Complete: the volumes compressed a second time, as the followed one changed after it was read.
    int RecompressedItems() const { return m_recompressed; }

private:
    // How one item is read: whether to go on, whether an end of the file is the end of the volume, how to
    // wait for more, and what was read.
    struct Feed {
        std::optional<uint64_t> knownSize; // the whole volume's, when it is finished
        std::function<bool()> proceed;
        std::function<bool()> endIsFinal;
        std::function<void()> wait;
        std::function<void(size_t)> progressed;
    };
    // The file's bytes as one new item: its CRC and size, nothing when `proceed` stopped it.
    std::optional<std::pair<uint32_t, uint64_t>> CompressItem(TVolumeInput& file, const Volume& volume,
                                                              const Feed& feed);
    void FollowLoop(Volume volume);
    // Compresses one finished file into the current writer.
    void AddFile(const Volume& volume, uint64_t& done, uint64_t total, const std::function<void(int)>& progress);
    void StopFollower();
    void CheckCancelled() const;

    QString m_archiveName;
    const std::atomic<bool>& m_cancelled;
    std::unique_ptr<TZipWriter> m_writer;

    std::thread m_follower;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_serverDone{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_followedBytes{0};
    bool m_followerFinished = false; // under m_mutex
    std::exception_ptr m_followError;
    QString m_followedPath;
    uint32_t m_followedCrc = 0;
    uint64_t m_followedSize = 0;
    int m_recompressed = 0;
};

// One item of an archive, inflated as it is read and checked to its end. The archive's local headers must
// agree with its central directory (CRC-32, both sizes, name, method); an item's compressed data must end
// where its compressed size says, and what it inflates to must have the size and CRC-32 its headers give.
// Any difference raises, and an item never yields more than its headers give.
class TArchiveItemReader {
public:
    // Opens the archive; raises when it cannot be read or its headers disagree.
    explicit TArchiveItemReader(const QString& archiveName);
    ~TArchiveItemReader();
    TArchiveItemReader(const TArchiveItemReader&) = delete;
    TArchiveItemReader& operator=(const TArchiveItemReader&) = delete;

    int64_t ItemCount() const { return m_count; }
    // Opens the item of that index for reading.
    void Open(int64_t index);
    // The open item's name as stored.
    const QString& ItemName() const { return m_itemName; }
    // Up to `size` bytes of the item; 0 at its end, once the end has been checked. A damaged item raises.
    size_t Read(char* data, size_t size);
    uint64_t ItemSize() const { return m_size; }
    uint64_t Done() const { return m_done; }

    // From here on the open item is inflated ahead in a thread of its own, at most `ahead` bytes before
    // what Read has handed out, so inflating and the reader's own work overlap.
    void ReadAhead(size_t ahead);

private:
    struct Item;
    size_t ReadItem(char* data, size_t size);
    void ReadAheadLoop();
    void StopReadAhead();

    QString m_archiveName;
    QString m_itemName;
    zip* m_archive = nullptr;
    std::unique_ptr<Item> m_item;
    int64_t m_count = 0;
    uint64_t m_size = 0;
    uint64_t m_done = 0;

    std::thread m_ahead;
    std::mutex m_aheadMutex;
    std::condition_variable m_aheadChanged;
    std::deque<QByteArray> m_chunks; // inflated, not yet handed out
    size_t m_chunkOffset = 0;        // into the front chunk
    size_t m_buffered = 0;
    size_t m_aheadLimit = 0;
    bool m_aheadEnded = false;
    bool m_aheadStop = false;
    std::exception_ptr m_aheadError;
};

} // namespace tarnel
