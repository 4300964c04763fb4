// Binary stream reader: the first bytes choose a sequence of reads, the rest is the stream. Every read
// either takes exactly its bytes or raises a stream error without moving past the end; strings keep their
// bytes through the Windows-1252 decoding, and a date read from a stream converts back to the same date.
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Streams.h"

#include <QBuffer>

#include <cstring>

using namespace tarnel;

namespace {

constexpr size_t kOpBytes = 8;

void CheckDate(double days)
{
    const QDateTime when = DelphiToDateTime(days);
    if (!when.isValid())
        return;
    const QDateTime again = DelphiToDateTime(DateTimeToDelphi(when));
    FUZZ_CHECK(again == when, std::to_string(days) + ": " + fuzz::Show(when.toString(Qt::ISODateWithMs)) + " then "
                                  + fuzz::Show(again.toString(Qt::ISODateWithMs)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kOpBytes)
        return 0;
    QByteArray body = fuzz::Bytes(data + kOpBytes, size - kOpBytes);
    QBuffer stream(&body);
    stream.open(QIODevice::ReadOnly);

    for (size_t i = 0;; ++i) {
        uint8_t op = data[i % kOpBytes] % 6;
        if (op == 0 && i != 0) // the header read starts again at offset 0: only the first read may be one
            op = 3;
        const qint64 before = stream.pos();
        try {
            switch (op) {
            case 0:
                ReadStreamHeader(stream, data[1], data[2]);
                FUZZ_CHECK(stream.pos() == 12, std::to_string(stream.pos()));
                break;
            case 1:
                ReadStreamInteger(stream);
                FUZZ_CHECK(stream.pos() == before + 4, "");
                break;
            case 2: {
                const double d = ReadStreamDouble(stream);
                FUZZ_CHECK(stream.pos() == before + 8, "");
                CheckDate(d);
                break;
            }
            case 3:
                ReadStreamBoolean(stream);
                FUZZ_CHECK(stream.pos() == before + 1, "");
                break;
            case 4: {
                const int32_t n = ReadStreamLength(stream);
                FUZZ_CHECK(n > 0, std::to_string(n));
                break;
            }
            case 5: {
                const QString s = ReadStreamString(stream);
                const qint64 taken = stream.pos() - before;
                FUZZ_CHECK(taken >= 5, std::to_string(taken));
                if (taken > 5) {
                    const QByteArray raw = body.mid(before + 4, taken - 4);
                    FUZZ_CHECK(ToWindows1252(s) == raw, "string bytes changed through decoding");
                }
                break;
            }
            }
        } catch (const ETNLEndOfStream&) {
            FUZZ_CHECK(stream.pos() <= body.size(), "");
            return 0;
        } catch (const ETNLBrokenStream&) {
            return 0;
        } catch (const ETarnelError&) {
            return 0;
        }
        if (stream.atEnd())
            return 0;
    }
}
