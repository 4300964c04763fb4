// Archives of a backup: the input read as an archive, each of its first items read to its end (where it is
// checked) or refused with the reader's own error; and the input as a volume's bytes, written into an archive in
// blocks of a size the input chooses, reads back unchanged.
#include "FuzzSupport.h"
#include <algorithm>
#include "Tarnel.Database.Firebird.BackupRestore.Zip.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Zip.ParallelDeflate.h"

using namespace tarnel;

namespace {

void ReadAsArchive(const QByteArray& bytes)
{
    const QString path = fuzz::Scratch().file(QStringLiteral("input.zip"));
    fuzz::WriteScratchFile(path, bytes);
    try {
        TArchiveItemReader reader(path);
        // The items a restore unpacks, each to its end, where its CRC and sizes are checked.
        for (int64_t i = 0; i < std::min<int64_t>(reader.ItemCount(), 4); ++i) {
            reader.Open(i);
            char buffer[4096];
            uint64_t total = 0;
            // A tiny input inflates to a few megabytes at most, and never past what its headers give.
            while (const size_t n = reader.Read(buffer, sizeof buffer)) {
                total += n;
                FUZZ_CHECK(total <= 64u << 20, std::to_string(total));
            }
            FUZZ_CHECK(reader.Done() == total, std::to_string(reader.Done()) + " " + std::to_string(total));
            FUZZ_CHECK(total == reader.ItemSize(), std::to_string(total) + " " + std::to_string(reader.ItemSize()));
        }
    } catch (const ETarnelError&) {
    }
}

void WriteAndReadBack(const QByteArray& payload, size_t blockSize, int level)
{
    const QString path = fuzz::Scratch().file(QStringLiteral("written.fbkz"));
    {
        TZipWriter writer(path);
        writer.BeginItem(QStringLiteral("volume.fbk"), level);
        TParallelDeflate deflate(level, 2, blockSize,
                                 [&](const unsigned char* d, size_t n) { writer.WriteItemData(d, n); });
        deflate.Write(reinterpret_cast<const unsigned char*>(payload.constData()), static_cast<size_t>(payload.size()));
        deflate.Finish();
        writer.EndItem(deflate.Crc(), deflate.InputSize(), QDateTime::currentDateTime());
        FUZZ_CHECK(writer.Commit(), "committed");
    }
    TArchiveItemReader reader(path);
    FUZZ_CHECK(reader.ItemCount() == 1, std::to_string(reader.ItemCount()));
    reader.Open(0);
    QByteArray back(payload.size() + 1, '\0');
    qsizetype got = 0;
    while (const size_t n = reader.Read(back.data() + got, static_cast<size_t>(back.size() - got)))
        got += static_cast<qsizetype>(n);
    back.truncate(got);
    FUZZ_CHECK(back == payload, std::to_string(payload.size()) + " bytes, read back " + std::to_string(got));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    ReadAsArchive(bytes);
    if (size < 2)
        return 0;
    const size_t blockSize = 1 + data[0];
    const int level = data[1] % 10;
    WriteAndReadBack(bytes.mid(2), blockSize, level);
    return 0;
}
