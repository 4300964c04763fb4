// A zip archive written in one pass, its items' data handed over already deflated, through the one output
// path (TOutputFile): each item's local header completed once its data is in, the central directory at the
// end and zip64 records only where a size or an offset needs them. An item whose size is not known before its
// data, or that might pass 4 GiB, gets room for its zip64 sizes in its local header, so no byte of its data is
// ever moved; room it did not need holds a padding field that readers skip. Commit puts the archive in place;
// a file that was not committed is removed.
#pragma once

#include "Tarnel.OutputFile.h"

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel {

class TZipWriter {
public:
    // Creates the temporary file in the archive's folder (readable by its owner only; an archive replaced
    // keeps its mode), or raises EFileError.
    explicit TZipWriter(const QString& archiveName);
    ~TZipWriter();
    TZipWriter(const TZipWriter&) = delete;
    TZipWriter& operator=(const TZipWriter&) = delete;

    // Whether an archive of this name could be put in place: nothing there (or nothing to be seen), a
    // regular file, or a link to one (the file is replaced, the link stays).
    static bool CanReplace(const QString& archiveName);

    // Starts an item of deflated data; level only sets the header's compression hint. knownSize: the size of
    // the item's uncompressed data when it is known before the data, nothing when it is not.
    void BeginItem(const QString& name, int level, std::optional<uint64_t> knownSize = std::nullopt);
    void WriteItemData(const unsigned char* data, size_t size);
    // The CRC-32, length and time of the item's uncompressed data.
    void EndItem(uint32_t crc, uint64_t size, const QDateTime& modified);
    // Writes the central directory, flushes the file to the disk, renames it over the archive and flushes the
    // folder. False (and the temporary file removed) when something is there under the archive's name that
    // cannot be replaced.
    bool Commit();
    // Removes the temporary file.
    void Discard();

    const QString& ArchiveName() const { return m_archiveName; }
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
        bool roomForZip64 = false; // the local header keeps room for the zip64 sizes
        bool zip64Local = false;   // and they are in it
    };
    [[noreturn]] void Fail() const;
    void WriteAt(uint64_t offset, const QByteArray& bytes);
    void Append(const char* data, size_t size);
    QByteArray LocalHeader(const Item& item) const;
    QByteArray CentralDirectory() const;

    QString m_archiveName;
    // Also removed by a stop while it is written.
    std::unique_ptr<TOutputFile> m_file;
    uint64_t m_offset = 0;
    std::vector<Item> m_items;
    bool m_inItem = false;
    uint64_t m_zip64Threshold = 0xFFFFFFFFu;
};

} // namespace tarnel
