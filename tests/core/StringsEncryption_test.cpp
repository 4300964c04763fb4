/*
 * Checks the scrambling and encryption of secret texts against fixed vectors and by round trips.
 * Text first becomes bytes through SecretTextToBytes and then goes either through the hex XOR or,
 * under a key digested with RIPEMD-256, through chained Blowfish; both give upper-case hex.
 * Decoding runs the same path backwards and turns the bytes into text last. The fixed vectors pin
 * the stored format, whose change round trips alone would not notice.
 */
#include "Tarnel.Strings.Encryption.h"

#include "Tarnel.Exceptions.h"

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// The arguments stand the other way round than in the QByteArray constructor, which takes the size
// first. char and int convert to each other, so a swapped call would still compile and build the
// wrong array.
QByteArray Repeat(char c, int n)
{
    return QByteArray(n, c);
}

} // namespace

// Each byte is XORed with one key character and written as two hex digits, while the key is walked
// downwards and wraps from its first character to its last. "Hello" with "Key12" takes key
// characters 2,1,5,4,3: 'H' 0x48 xor 'e' 0x65 is 2D, 'e' 0x65 xor 'K' 0x4B is 2E.
TEST(HexXor, GoldenVectors)
{
    const struct {
        const char* plain;
        const char* key;
        const char* hex;
    } kCases[] = {
        {"Password1", "ABCDEFG", "13233234312A362773"}, // key order 3,2,1,7,6,5,4,3,2
        {"abc", "Z", "3B3839"},                         // one-character key: every byte with it
        {"Hello", "Key12", "2D2E5E5D16"},
        {"", "Key12", ""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(HexXorEncode(QString::fromLatin1(c.plain), QString::fromLatin1(c.key)), QString::fromLatin1(c.hex))
            << c.plain;
        EXPECT_EQ(HexXorDecode(QString::fromLatin1(c.hex), QString::fromLatin1(c.key)), QString::fromLatin1(c.plain))
            << c.hex;
    }
}

TEST(HexXor, DecodeAcceptsLowerCaseAndIgnoresALoneLastDigit)
{
    EXPECT_EQ(HexXorDecode(QStringLiteral("13233234312a362773"), QStringLiteral("ABCDEFG")),
              QStringLiteral("Password1"));
    // Eleven digits make five pairs and a single F, which is dropped; a text of one digit holds no
    // pair and decodes to empty text.
    EXPECT_EQ(HexXorDecode(QStringLiteral("2D2E5E5D16F"), QStringLiteral("Key12")), QStringLiteral("Hello"));
    EXPECT_EQ(HexXorDecode(QStringLiteral("F"), QStringLiteral("Key12")), QString());
}

// 0xE9 would open a three-byte UTF-8 sequence, but the 't' after it is no continuation byte. The
// bytes are therefore not valid UTF-8 and are read as Windows-1252.
TEST(HexXor, ReadsWindows1252TextOfTheWindowsPrograms)
{
    // "s3cr" 0xE9 "t" scrambled by a Windows program: one byte per character.
    EXPECT_EQ(HexXorDecode(QStringLiteral("160B12248815"), QStringLiteral("#-dQwzr2ITmaaVq8eQZJpAHUR9SBrotpEKk")),
              QStringLiteral("s3cr\u00E9t"));
}

// U+4E2D has no Windows-1252 byte, so the whole text goes through UTF-8, the two characters that
// do have one included.
TEST(HexXor, RoundTripsNonAsciiText)
{
    const QString plain = QStringLiteral("p\u00E4ss \u20AC \u4E2D");
    EXPECT_EQ(HexXorDecode(HexXorEncode(plain, QStringLiteral("key")), QStringLiteral("key")), plain);
}

TEST(SecretBytes, Windows1252WhenEveryCharacterHasABytePlusUtf8Otherwise)
{
    const QString key = QStringLiteral("#-dQwzr2ITmaaVq8eQZJpAHUR9SBrotpEKk");
    const struct {
        QString plain;
        QByteArray bytes; // what the encodings work on
    } kCases[] = {
        {QStringLiteral("s3cr\u00E9t \u20AC"), QByteArray("s3cr\xE9t \x80")},
        {QStringLiteral("plain"), QByteArray("plain")},
        {QStringLiteral("\u00C4\u00F6\u00DF\u0178"), QByteArray("\xC4\xF6\xDF\x9F")},
        {QStringLiteral("p\u00E4ss \u4E2D"), QStringLiteral("p\u00E4ss \u4E2D").toUtf8()}, // no byte for U+4E2D
        // Its Windows-1252 bytes C3 A9 would read back as U+00E9.
        {QStringLiteral("\u00C3\u00A9"), QByteArray("\xC3\x83\xC2\xA9")},
    };
    for (const auto& c : kCases) {
        const std::string label = c.plain.toStdString();
        EXPECT_EQ(SecretTextToBytes(c.plain), c.bytes) << label;
        // The text functions must equal the byte functions applied to SecretTextToBytes. A change
        // in only one of the two layers shows up here, even where the round trip below still
        // succeeds.
        EXPECT_EQ(HexXorEncode(c.plain, key), QString::fromLatin1(HexXorEncodeBytes(c.bytes, key.toLatin1()))) << label;
        EXPECT_EQ(HexXorDecode(HexXorEncode(c.plain, key), key), c.plain) << label;
        EXPECT_EQ(EncryptString(c.plain, key),
                  QString::fromLatin1(BlowfishChainEncrypt(c.bytes, BlowfishKeyFromText(key)).toHex().toUpper()))
            << label;
        EXPECT_EQ(DecryptString(EncryptString(c.plain, key), key), c.plain) << label;
    }
    // Texts written as UTF-8 before still read.
    const QString utf8Scrambled = QString::fromLatin1(HexXorEncodeBytes(QByteArray("s3cr\xC3\xA9t"), key.toLatin1()));
    // C3 A9 is a valid UTF-8 pair, so it decodes to the one character U+00E9 and not to two
    // Windows-1252 characters.
    EXPECT_EQ(HexXorDecode(utf8Scrambled, key), QStringLiteral("s3cr\u00E9t"));
}

TEST(HexXor, EmptyKeyIsRefused)
{
    EXPECT_THROW(HexXorEncode(QStringLiteral("a"), QString()), ETarnelError);
}

// A single digit is the low half of the byte. In a pair, a character that is no hex digit counts
// as zero, so "G1" gives 0x01 and "1G" gives 0x10; "123", being longer than a pair, gives 0 as a
// whole.
TEST(HexPairToByte, Table)
{
    const struct {
        const char* text;
        int value;
    } kCases[] = {
        {"7", 0x07},  {"f", 0x0F},  {"A0", 0xA0}, {"ff", 0xFF}, {"fF", 0xFF},
        {"G1", 0x01}, {"1G", 0x10}, {"", 0},      {"123", 0},   {"zz", 0},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(HexPairToByte(QString::fromLatin1(c.text)), c.value) << c.text;
}

// The lengths matter for the padding in 64-byte blocks: the 56-byte message leaves no room for the
// marker and the length, so they spill into a second block, and 1000000 bytes fill exactly 15625
// blocks, so the padding takes one of its own.
TEST(Ripemd256, PublishedTestVectors)
{
    const struct {
        QByteArray message;
        const char* digest;
    } kCases[] = {
        {"", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
        {"a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
        {"abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
        {"message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
        {"abcdefghijklmnopqrstuvwxyz", "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
        {QByteArray("1234567890").repeated(8), "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
        {Repeat('a', 1000000), "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    };
    // toHex gives lower-case digits, as the table has them. Failure output shows 20 bytes of the
    // message at most, which matters for the one of a million bytes.
    for (const auto& c : kCases)
        EXPECT_EQ(Ripemd256(c.message).toHex(), QByteArray(c.digest)) << c.message.left(20).constData();
}

TEST(BlowfishText, ChainingMatchesTheCipherLibraryOfTheWindowsPrograms)
{
    // Raw 16-byte key, no digest: the library's own check of its chaining.
    const QByteArray plain = QByteArray::fromHex("3044ED6E45A496F5F635A2EB3D1A5DD6CB1D09822DBDF560C2B858A191F981B1");
    const QByteArray cipher = QByteArray::fromHex("1971CACD2B9C8529DA8147B7EBCE16C6910E1DC840123E3570EDBC964C13D0B8");
    // The 32 bytes are four blocks of 8, so the chaining from block to block is exercised apart
    // from text conversion and key digest.
    EXPECT_EQ(BlowfishChainEncrypt(plain, "TCipher_Blowfish"), cipher);
    EXPECT_EQ(BlowfishChainDecrypt(cipher, "TCipher_Blowfish"), plain);
}

// Eight characters are exactly one block and give 16 hex digits, with no padding or header added.
// Decryption takes the digits in either case.
TEST(BlowfishText, GoldenVectorWithDigestedKey)
{
    EXPECT_EQ(EncryptString(QStringLiteral("12345678"), QStringLiteral("TestKey")), QStringLiteral("796D3232ADE7B262"));
    EXPECT_EQ(DecryptString(QStringLiteral("796D3232ADE7B262"), QStringLiteral("TestKey")), QStringLiteral("12345678"));
    EXPECT_EQ(DecryptString(QStringLiteral("796d3232ade7b262"), QStringLiteral("TestKey")), QStringLiteral("12345678"));
}

// The literal is split before the "b" because 'b' is itself a hex digit and would otherwise be
// read as part of the \xA4 escape.
TEST(BlowfishText, KeyCharactersAreWindows1252Bytes)
{
    // U+00A4 is the single byte 0xA4, not its two UTF-8 bytes.
    EXPECT_EQ(BlowfishKeyFromText(QStringLiteral("a\u00A4b")), Ripemd256(QByteArray("a\xA4"
                                                                                    "b")));
}

TEST(BlowfishText, RoundTripsOverBlockBoundaries)
{
    // The 200-character key is longer than the 56 bytes Blowfish accepts; it works because the
    // cipher gets the 32-byte digest instead.
    const QString keys[] = {QStringLiteral("k"), QStringLiteral("kDzUNxB.vd93IWb5BB+UhKFi..FJR*Pd.44k"),
                            QString(200, QLatin1Char('K'))};
    const int lengths[] = {0, 1, 7, 8, 9, 16, 17};
    for (const QString& key : keys) {
        for (int n : lengths) {
            QString plain;
            for (int i = 0; i < n; ++i)
                plain.append(QLatin1Char(static_cast<char>('a' + i % 26)));
            const QString hex = EncryptString(plain, key);
            // The output is as long as the input, also for a broken last block: 9 characters give
            // 18 digits. This holds as the letters are one byte each.
            EXPECT_EQ(hex.size(), 2 * n) << n;
            EXPECT_EQ(hex, hex.toUpper());
            EXPECT_EQ(DecryptString(hex, key), plain) << "length " << n << " key length " << key.size();
            const QString scrambled = HexXorEncode(plain, key);
            EXPECT_EQ(scrambled.size(), 2 * n);
            EXPECT_EQ(HexXorDecode(scrambled, key), plain) << "length " << n << " key length " << key.size();
        }
    }
}

TEST(BlowfishText, SameInputSameTextAndPrefixStable)
{
    const QString key = QStringLiteral("TestKey");
    // Nothing random goes into the result, so equal secrets under one key give equal text. In the
    // next check 16 digits are the first block of 8 bytes.
    EXPECT_EQ(EncryptString(QStringLiteral("abcdefghi"), key), EncryptString(QStringLiteral("abcdefghi"), key));
    // Whole blocks do not depend on what follows them.
    EXPECT_EQ(EncryptString(QStringLiteral("abcdefghi"), key).left(16), EncryptString(QStringLiteral("abcdefgh"), key));
    EXPECT_NE(EncryptString(QStringLiteral("abcdefgh"), key),
              EncryptString(QStringLiteral("abcdefgh"), QStringLiteral("Other")));
}

// The format carries nothing that tells a wrong key from the right one. A caller gets some other
// text back and must not wait for an exception.
TEST(BlowfishText, WrongKeyGivesOtherTextWithoutError)
{
    const QString hex = EncryptString(QStringLiteral("secret"), QStringLiteral("right"));
    QString wrong;
    EXPECT_NO_THROW(wrong = DecryptString(hex, QStringLiteral("wrong")));
    EXPECT_NE(wrong, QStringLiteral("secret"));
}

// The text is not empty, so the refusal comes from the key alone.
TEST(BlowfishText, EmptyKeyIsRefused)
{
    EXPECT_THROW(EncryptString(QStringLiteral("a"), QString()), ETarnelError);
}
