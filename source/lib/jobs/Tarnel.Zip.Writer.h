// A zip archive written in one pass, its items' data handed over already deflated: a temporary file beside
// the archive, each item's local header completed once its data is in, the central directory at the end and
// zip64 records only where a size or an offset needs them. Commit puts the archive in place by renaming;
// a file that was not committed is removed.
#pragma once

#include "Tarnel.OutputFile.h"

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel {

class TZipWriter {
public:
    // Creates the temporary file (readable by its owner only) in the archive's folder, or raises.
    explicit TZipWriter(const QString& archiveName);
    ~TZipWriter();
    TZipWriter(const TZipWriter&) = delete;
    TZipWriter& operator=(const TZipWriter&) = delete;

    // Whether an archive of this name could be put in place: nothing there (or nothing to be seen), or a
    // regular file.
    static bool CanReplace(const QString& archiveName);

    // Starts an item of deflated data; level only sets the header's compression hint.
    void BeginItem(const QString& name, int level);
    void WriteItemData(const unsigned char* data, size_t size);
    // The CRC-32, length and time of the item's uncompressed data.
    void EndItem(uint32_t crc, uint64_t size, const QDateTime& modified);
    // Writes the central directory, flushes the file to the disk and renames it over the archive. False (and
    // the temporary file removed) when something is there under the archive's name that cannot be replaced.
    bool Commit();
    // Removes the temporary file.
    void Discard();

    const QString& ArchiveName() const { return m_archiveName; }
    const QString& TemporaryName() const { return m_tempName; }
    // Sizes from this value up are written in zip64 form; lower than 0xFFFFFFFF only to try that form out.
    void SetZip64Threshold(uint64_t threshold) { m_zip64Threshold = threshold; }

private:
    struct Item {
        QByteArray name;
        uint16_t flags = 0;
        uint16_t dosTime = 0;
        uint16_t dosDate = 0;
        uint32_t crc = 0;
        uint64_t compressedSize = 0;
        uint64_t size = 0;
        uint64_t headerOffset = 0;
        bool zip64Local = false;
    };
    [[noreturn]] void Fail(const QString& what, int error) const;
    void WriteAt(uint64_t offset, const QByteArray& bytes);
    void Append(const QByteArray& bytes);
    QByteArray LocalHeader(const Item& item) const;
    // Makes room for the zip64 sizes in the local header of the last item by moving its data up.
    void MakeRoomForZip64(Item& item);
    QByteArray CentralDirectory() const;

    QString m_archiveName;
    QString m_tempName;
    // A stop by signal removes the unfinished temporary file.
    std::unique_ptr<TPartialOutputGuard> m_partial;
    int m_fd = -1;
    uint64_t m_offset = 0;
    std::vector<Item> m_items;
    bool m_inItem = false;
    uint64_t m_zip64Threshold = 0xFFFFFFFFu;
};

} // namespace tarnel
