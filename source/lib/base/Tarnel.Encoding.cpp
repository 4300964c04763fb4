#include "Tarnel.Encoding.h"

#include <QStringDecoder>

#include <algorithm>
#include <iterator>

namespace tarnel {

namespace {

// Code points of the bytes 0x80..0x9F; the undefined ones (0x81, 0x8D, 0x8F, 0x90, 0x9D) pass through.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// UTF-16 code units as text. What is not well-formed (a surrogate without its partner, an odd last byte)
// becomes U+FFFD: such text could not be written back as UTF-8 the same.
QString FromUtf16(QByteArrayView bytes, bool littleEndian)
{
    const qsizetype count = bytes.size() / 2;
    const auto unit = [&](qsizetype i) {
        const auto a = static_cast<unsigned char>(bytes[2 * i]);
        const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return littleEndian ? char16_t(a | b << 8) : char16_t(b | a << 8);
    };
    QString text;
    text.reserve(count + 1);
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t u = unit(i);
        if (QChar::isHighSurrogate(u) && i + 1 < count && QChar::isLowSurrogate(unit(i + 1))) {
            text.append(QChar(u));
            text.append(QChar(unit(++i)));
        } else {
            text.append(QChar::isSurrogate(u) ? QChar(QChar::ReplacementCharacter) : QChar(u));
        }
    }
    if (bytes.size() % 2 != 0)
        text.append(QChar(QChar::ReplacementCharacter));
    return text;
}

// Further marks after the first are dropped as well: a text that began with one would be written as UTF-8
// starting with the mark's bytes, and read back without it.
QString WithoutLeadingMarks(QString text)
{
    qsizetype n = 0;
    while (n < text.size() && text.at(n) == QChar(QChar::ByteOrderMark))
        ++n;
    // Read without detaching: a text without marks is handed back without a copy.
    if (n > 0)
        text.remove(0, n);
    return text;
}

} // namespace

QString FromWindows1252(const QByteArray& bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        text[i] = QChar(b >= 0x80 && b <= 0x9F ? kHighControls[b - 0x80] : char16_t(b));
    }
    return text;
}

QByteArray ToWindows1252(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            bytes.append(static_cast<char>(u));
            continue;
        }
        char mapped = '?';
        for (int i = 0; i < 32; ++i) {
            if (kHighControls[i] == u) {
                mapped = static_cast<char>(0x80 + i);
                break;
            }
        }
        bytes.append(mapped);
    }
    return bytes;
}

bool IsValidUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

bool HasWindows1252(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
            continue;
        if (std::find(std::begin(kHighControls), std::end(kHighControls), u) == std::end(kHighControls))
            return false;
    }
    return true;
}

QString DecodeFileText(const QByteArray& bytes)
{
    // A UTF-16 file (the Windows registry editor's exports) is only recognised by its mark.
    const bool le = bytes.startsWith("\xFF\xFE");
    if (le || bytes.startsWith("\xFE\xFF"))
        return WithoutLeadingMarks(FromUtf16(QByteArrayView(bytes).sliced(2), le));
    const QByteArrayView body =
        bytes.startsWith("\xEF\xBB\xBF") ? QByteArrayView(bytes).sliced(3) : QByteArrayView(bytes);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(body);
    // The mark is no text of the file in either case.
    return decoder.hasError() ? FromWindows1252(body.toByteArray()) : WithoutLeadingMarks(decoded);
}

QByteArray EncodeFileText(const QString& text)
{
    return text.toUtf8();
}

} // namespace tarnel
