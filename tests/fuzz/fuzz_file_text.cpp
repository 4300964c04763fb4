// Text of outside files (scripts, IP lists, the registry file): UTF-16 when the bytes start with its
// byte-order mark (exports of the Windows registry editor), else UTF-8 when the bytes are UTF-8, else
// Windows-1252, leading byte-order marks never part of the text. Windows-1252 keeps every byte, and what
// we write decodes to the same text.
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"

#include <QStringDecoder>

using namespace tarnel;

namespace {

QString WithoutLeadingMarks(QString text)
{
    while (text.startsWith(QChar(QChar::ByteOrderMark)))
        text.remove(0, 1);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    const QString text = DecodeFileText(bytes);
    const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray body = bytes.startsWith(bom) ? bytes.mid(3) : bytes;
    const bool utf16le = bytes.startsWith("\xFF\xFE");

    if (utf16le || bytes.startsWith("\xFE\xFF")) {
        // Each pair of bytes after the mark is one UTF-16 code unit; well-formed units are the text as they stand.
        const QByteArray units = bytes.mid(2);
        QString expected;
        for (qsizetype i = 0; i + 1 < units.size(); i += 2) {
            const auto lo = static_cast<unsigned char>(units[i + (utf16le ? 0 : 1)]);
            const auto hi = static_cast<unsigned char>(units[i + (utf16le ? 1 : 0)]);
            expected.append(QChar(char16_t(lo | hi << 8)));
        }
        if (units.size() % 2 == 0 && expected.isValidUtf16())
            FUZZ_CHECK(text == WithoutLeadingMarks(expected), "well-formed UTF-16 after its mark decoded otherwise");
        // What is not well-formed becomes U+FFFD, unit for unit; an odd last byte is one more.
        FUZZ_CHECK(text.isValidUtf16(), "UTF-16 after its mark decoded to ill-formed text");
        const qsizetype marks = expected.size() - WithoutLeadingMarks(expected).size();
        FUZZ_CHECK(text.size() == units.size() / 2 + units.size() % 2 - marks, "UTF-16 units lost or added");
        if (units.size() % 2 != 0)
            FUZZ_CHECK(text.endsWith(QChar(QChar::ReplacementCharacter)), "an odd last byte was dropped");
    } else if (IsValidUtf8(bytes)) {
        QStringDecoder utf8(QStringDecoder::Utf8,
                            QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        FUZZ_CHECK(text == WithoutLeadingMarks(utf8.decode(body)), "valid UTF-8 decoded otherwise");
    } else {
        FUZZ_CHECK(text == FromWindows1252(body), "the Windows-1252 fallback took in the byte-order mark");
    }

    FUZZ_CHECK(ToWindows1252(FromWindows1252(bytes)) == bytes, "a Windows-1252 byte changed through decoding");
    // A text starting with the mark's character could not keep it through a file we write.
    FUZZ_CHECK(!text.startsWith(QChar(QChar::ByteOrderMark)), "the text starts with a byte-order mark");
    FUZZ_CHECK(DecodeFileText(EncodeFileText(text)) == text, "written text decodes otherwise");
    return 0;
}
