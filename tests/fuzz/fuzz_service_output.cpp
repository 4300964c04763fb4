// Services manager answers of a listing read a full answer at a time, and the lines split from them: an answer
// is read or refused as malformed, never read past its end; the lines, joined again, are the output read, cut
// into any other chunks they split the same, and more than the bound is refused.
#include "FirebirdClient/FbService.h"
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"

using tarnel::platform::EFIBError;
using tarnel::platform::FbService;
using tarnel::platform::FbServiceLines;

namespace {

QStringList Split(const QByteArray& output, qsizetype chunk)
{
    FbServiceLines lines(1 << 20);
    QStringList result;
    for (qsizetype at = 0; at < output.size(); at += chunk) {
        lines.feed(QByteArrayView(output).sliced(at, std::min(chunk, output.size() - at)));
        while (auto line = lines.take(false))
            result << *line;
    }
    while (auto line = lines.take(true))
        result << *line;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray answer = tarnel::fuzz::Bytes(data, size);
    FbService::Chunk chunk;
    try {
        chunk = FbService::parseChunkAnswer(answer);
    } catch (const EFIBError&) {
        return 0;
    }
    FUZZ_CHECK((chunk.kind == FbService::Poll::Kind::Line) == !chunk.bytes.isEmpty(), std::to_string(chunk.bytes.size()));
    FUZZ_CHECK(chunk.bytes.size() <= answer.size(), std::to_string(chunk.bytes.size()));

    const QStringList whole = Split(chunk.bytes, chunk.bytes.size() + 1);
    for (const QString& line : whole)
        FUZZ_CHECK(!line.contains(QLatin1Char('\n')), tarnel::fuzz::Show(line));
    for (const qsizetype piece : {1, 2, 7})
        FUZZ_CHECK(Split(chunk.bytes, piece) == whole, std::to_string(piece));
    const QString joined = whole.join(QLatin1Char('\n'));
    FUZZ_CHECK(tarnel::ToWindows1252(joined).size() <= chunk.bytes.size(), tarnel::fuzz::Show(joined));

    if (!chunk.bytes.isEmpty()) {
        FbServiceLines bounded(chunk.bytes.size() - 1);
        bool refused = false;
        try {
            bounded.feed(chunk.bytes);
        } catch (const EFIBError&) {
            refused = true;
        }
        FUZZ_CHECK(refused, std::to_string(chunk.bytes.size()));
    }
    return 0;
}
