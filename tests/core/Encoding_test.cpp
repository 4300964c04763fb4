#include "Tarnel.Encoding.h"

#include <gtest/gtest.h>

using namespace tarnel;

TEST(Encoding, Windows1252RoundTripsEveryByte)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(static_cast<char>(b));
    EXPECT_EQ(ToWindows1252(FromWindows1252(all)), all);
    EXPECT_EQ(FromWindows1252("\x80\xA4\x9F"), QString::fromUtf8("\u20AC\u00A4\u0178"));
    EXPECT_EQ(ToWindows1252(QString::fromUtf8("a\u4E2Db")), QByteArray("a?b"));
}

TEST(Encoding, FileTextIsUtf8UnlessItCannotBe)
{
    const struct {
        QByteArray bytes;
        QString text;
    } kCases[] = {
        {"plain", QStringLiteral("plain")},
        {"\xEF\xBB\xBFwith bom", QStringLiteral("with bom")},
        {"caf\xC3\xA9", QString::fromUtf8("caf\u00E9")},
        {"caf\xE9", QString::fromUtf8("caf\u00E9")}, // a Windows-1252 file
        {"\x80 5", QString::fromUtf8("\u20AC 5")},   // a lone continuation byte is not UTF-8
        {"", QString()},
        // A mark followed by bytes that are not UTF-8: the fallback decodes what follows the mark.
        {"\xEF\xBB\xBF[Settings]\r\nName=caf\xE9", QString::fromUtf8("[Settings]\r\nName=caf\u00E9")},
        {"\xEF\xBB\xBF\xE9", QString::fromUtf8("\u00E9")},
        {QByteArray("\xFF\xFE[\0a\0]\0\xE9\0", 10), QString::fromUtf8("[a]\u00E9")}, // UTF-16 with its mark
        {QByteArray("\xFE\xFF\0[\0a\0]", 8), QStringLiteral("[a]")},
        {QByteArray("\xFF\xFE\x3D\xD8\x00\xDE", 6), QString::fromUtf8("\U0001F600")}, // a surrogate pair
        // UTF-16 that is not well-formed: a surrogate alone or an odd last byte reads as U+FFFD, as UTF-8
        // could not hold it when the text is written back.
        {QByteArray("\xFF\xFE\x00\xD8"
                    "a\0",
                    6),
         QString::fromUtf8("\uFFFDa")},
        {QByteArray("\xFF\xFE"
                    "a\0\x00\xDC",
                    6),
         QString::fromUtf8("a\uFFFD")},
        {QByteArray("\xFE\xFF\xD8\x00", 4), QString::fromUtf8("\uFFFD")},
        {QByteArray("\xFF\xFE"
                    "a\0b",
                    5),
         QString::fromUtf8("a\uFFFD")},
        // Marks repeated after the first are no text either.
        {QByteArray("\xFE\xFF\xFE\xFF", 4), QString()},
        {QByteArray("\xFF\xFE\xFF\xFE\xFF\xFE[\0", 8), QStringLiteral("[")},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF[S]", QStringLiteral("[S]")},
        {"a\xEF\xBB\xBF", QString::fromUtf8("a\uFEFF")}, // not at the start: text
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(DecodeFileText(c.bytes), c.text) << c.bytes.toHex().toStdString();
        // What we write for the text reads back as the same text.
        EXPECT_EQ(DecodeFileText(EncodeFileText(c.text)), c.text) << c.bytes.toHex().toStdString();
    }
}

TEST(Encoding, Windows1252HoldsOnlyItsOwnCharacters)
{
    EXPECT_TRUE(HasWindows1252(QString::fromUtf8("caf\u00E9 \u20AC \u0178")));
    EXPECT_TRUE(HasWindows1252(QString()));
    EXPECT_FALSE(HasWindows1252(QString::fromUtf8("caf\u00E9 \u4E2D")));
    EXPECT_FALSE(HasWindows1252(QString(QChar(0x0100))));
}
