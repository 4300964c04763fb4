#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.Strings.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"

#include <crypto++/blowfish.h>
#include <crypto++/ripemd.h>

#include <array>
#include <cstring>
#include <memory>

namespace tarnel {

namespace {

constexpr int kBlock = 8;
// The chaining starts from the encryption of this block. The cipher library the Windows programs
// used starts from eight 0xFF bytes (not zeros); only this start reads the texts they wrote.
constexpr std::array<uint8_t, kBlock> kInitialFeedbackBlock = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

int HexValueOrZero(char c)
{
    const int v = AsciiHexValue(static_cast<unsigned char>(c));
    return v < 0 ? 0 : v;
}

// Position walk of the scramble key, 0-based: start at len/2 - 1 (0 for one byte), go down, wrap to the end.
class ScrambleKey {
public:
    explicit ScrambleKey(const QByteArray& key) : m_key(key)
    {
        if (key.isEmpty())
            throw ETarnelError(QStringLiteral("The scramble key must not be empty"));
        m_pos = key.size() == 1 ? 0 : key.size() / 2 - 1;
    }
    uint8_t next()
    {
        const auto b = static_cast<uint8_t>(m_key[m_pos]);
        m_pos = m_pos == 0 ? m_key.size() - 1 : m_pos - 1;
        return b;
    }

private:
    QByteArray m_key;
    qsizetype m_pos = 0;
};

QByteArray HexBytes(const QByteArray& hexText)
{
    QByteArray out;
    out.reserve(hexText.size() / 2);
    for (qsizetype i = 0; i + 1 < hexText.size(); i += 2)
        out.append(static_cast<char>(HexValueOrZero(hexText[i]) * 16 + HexValueOrZero(hexText[i + 1])));
    return out;
}

// A key's schedules, made once: setting a Blowfish key costs hundreds of block encryptions, far more than
// the few blocks of a stored secret.
struct PreparedKey {
    explicit PreparedKey(const QByteArray& rawKey)
    {
        if (rawKey.isEmpty())
            throw ETarnelError(QStringLiteral("The encryption key must not be empty"));
        enc.SetKey(reinterpret_cast<const CryptoPP::byte*>(rawKey.constData()), static_cast<size_t>(rawKey.size()));
        dec.SetKey(reinterpret_cast<const CryptoPP::byte*>(rawKey.constData()), static_cast<size_t>(rawKey.size()));
        enc.ProcessBlock(kInitialFeedbackBlock.data(), feedback.data());
    }
    CryptoPP::BlowfishEncryption enc;
    CryptoPP::BlowfishDecryption dec;
    std::array<uint8_t, kBlock> feedback{};
};

// The last key each thread used: a list of stored settings decrypts all its values under one key.
const PreparedKey& Prepare(const QByteArray& rawKey)
{
    thread_local QByteArray lastKey;
    thread_local std::unique_ptr<PreparedKey> last;
    if (!last || lastKey != rawKey) {
        last.reset();
        lastKey.fill('\0');
        last = std::make_unique<PreparedKey>(rawKey);
        lastKey = rawKey;
    }
    return *last;
}

class ChainCipher {
public:
    explicit ChainCipher(const QByteArray& rawKey) : m_key(Prepare(rawKey)), m_feedback(m_key.feedback) {}

    QByteArray run(const QByteArray& input, bool encrypt)
    {
        QByteArray out(input.size(), Qt::Uninitialized);
        auto* dst = reinterpret_cast<uint8_t*>(out.data());
        const auto* src = reinterpret_cast<const uint8_t*>(input.constData());
        const qsizetype whole = input.size() / kBlock * kBlock;
        std::array<uint8_t, kBlock> tmp{};
        for (qsizetype off = 0; off < whole; off += kBlock) {
            if (encrypt) {
                for (int i = 0; i < kBlock; ++i)
                    tmp[i] = src[off + i] ^ m_feedback[i];
                m_key.enc.ProcessBlock(tmp.data(), dst + off);
                for (int i = 0; i < kBlock; ++i)
                    m_feedback[i] ^= dst[off + i];
            } else {
                m_key.dec.ProcessBlock(src + off, tmp.data());
                for (int i = 0; i < kBlock; ++i) {
                    dst[off + i] = tmp[i] ^ m_feedback[i];
                    m_feedback[i] ^= src[off + i];
                }
            }
        }
        if (whole < input.size()) {
            m_key.enc.ProcessBlock(m_feedback.data(), tmp.data());
            for (qsizetype i = whole; i < input.size(); ++i)
                dst[i] = src[i] ^ tmp[i - whole];
        }
        return out;
    }

private:
    const PreparedKey& m_key;
    std::array<uint8_t, kBlock> m_feedback;
};

} // namespace

QByteArray HexXorEncodeBytes(const QByteArray& plain, const QByteArray& key)
{
    ScrambleKey k(key);
    QByteArray out;
    out.reserve(plain.size() * 2);
    static const char digits[] = "0123456789ABCDEF";
    for (const char c : plain) {
        const uint8_t v = static_cast<uint8_t>(c) ^ k.next();
        out.append(digits[v >> 4]);
        out.append(digits[v & 0x0F]);
    }
    return out;
}

QByteArray HexXorDecodeBytes(const QByteArray& hexText, const QByteArray& key)
{
    ScrambleKey k(key);
    QByteArray out = HexBytes(hexText);
    for (char& c : out)
        c = static_cast<char>(static_cast<uint8_t>(c) ^ k.next());
    return out;
}

uint8_t HexPairToByte(const QString& text)
{
    const QByteArray t = text.toUpper().toLatin1();
    if (t.size() == 1)
        return static_cast<uint8_t>(HexValueOrZero(t[0]));
    if (t.size() == 2)
        return static_cast<uint8_t>(HexValueOrZero(t[0]) * 16 + HexValueOrZero(t[1]));
    return 0;
}

QByteArray SecretTextToBytes(const QString& text)
{
    // The Windows programs that share these texts read one byte per character. A text whose Windows-1252
    // bytes would read back as other text ("Ã©" is also the UTF-8 of "é") goes as UTF-8, like one that has
    // characters outside the code page.
    if (HasWindows1252(text)) {
        QByteArray bytes = ToWindows1252(text);
        if (SecretBytesToText(bytes) == text)
            return bytes;
    }
    return text.toUtf8();
}

QString SecretBytesToText(const QByteArray& bytes)
{
    return IsValidUtf8(bytes) ? QString::fromUtf8(bytes) : FromWindows1252(bytes);
}

QString HexXorEncode(const QString& plain, const QString& key)
{
    return QString::fromLatin1(HexXorEncodeBytes(SecretTextToBytes(plain), ToWindows1252(key)));
}

QString HexXorDecode(const QString& hexText, const QString& key)
{
    return SecretBytesToText(HexXorDecodeBytes(hexText.toLatin1(), ToWindows1252(key)));
}

QByteArray Ripemd256(const QByteArray& data)
{
    CryptoPP::RIPEMD256 hash;
    QByteArray digest(CryptoPP::RIPEMD256::DIGESTSIZE, Qt::Uninitialized);
    hash.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                         reinterpret_cast<const CryptoPP::byte*>(data.constData()), static_cast<size_t>(data.size()));
    return digest;
}

QByteArray BlowfishChainEncrypt(const QByteArray& plain, const QByteArray& rawKey)
{
    return ChainCipher(rawKey).run(plain, true);
}

QByteArray BlowfishChainDecrypt(const QByteArray& cipher, const QByteArray& rawKey)
{
    return ChainCipher(rawKey).run(cipher, false);
}

QByteArray BlowfishKeyFromText(const QString& keyText)
{
    if (keyText.isEmpty())
        throw ETarnelError(QStringLiteral("The encryption key must not be empty"));
    return Ripemd256(ToWindows1252(keyText));
}

namespace {

// The last key text each thread turned into a key: a list of stored settings uses one key for all its values.
QByteArray CachedKeyFromText(const QString& keyText)
{
    thread_local QString lastText;
    thread_local QByteArray lastKey;
    if (lastKey.isEmpty() || lastText != keyText) {
        lastKey = BlowfishKeyFromText(keyText);
        lastText = keyText;
    }
    return lastKey;
}

} // namespace

QString EncryptString(const QString& plain, const QString& key)
{
    if (plain.isEmpty())
        return {};
    return QString::fromLatin1(
        BlowfishChainEncrypt(SecretTextToBytes(plain), CachedKeyFromText(key)).toHex().toUpper());
}

QString DecryptString(const QString& hexText, const QString& key)
{
    if (hexText.isEmpty())
        return {};
    return SecretBytesToText(BlowfishChainDecrypt(HexBytes(hexText.toLatin1()), CachedKeyFromText(key)));
}

} // namespace tarnel
