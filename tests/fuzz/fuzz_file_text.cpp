// Text of outside files (scripts, IP lists, the registry file): UTF-8 when the bytes are UTF-8, else
// Windows-1252, a leading byte-order mark never part of the text. Windows-1252 keeps every byte, and what
// we write decodes to the same text.
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"

using namespace tarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    const QString text = DecodeFileText(bytes);
    const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray body = bytes.startsWith(bom) ? bytes.mid(3) : bytes;

    if (IsValidUtf8(bytes))
        FUZZ_CHECK(text == QString::fromUtf8(body), "valid UTF-8 decoded otherwise");
    else
        FUZZ_CHECK(text == FromWindows1252(body), "the Windows-1252 fallback took in the byte-order mark");

    FUZZ_CHECK(ToWindows1252(FromWindows1252(bytes)) == bytes, "a Windows-1252 byte changed through decoding");
    // A text that itself begins with the mark's character cannot keep it through a file; that is the format.
    if (!text.startsWith(QChar(0xFEFF)))
        FUZZ_CHECK(DecodeFileText(EncodeFileText(text)) == text, "written text decodes otherwise");
    return 0;
}
