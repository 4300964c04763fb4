// The two encodings that keep secrets out of plain text: the hex scramble (command lines, settings
// documents) and Blowfish text (registry, agent files). Keys are Windows-1252 bytes, as the Windows
// programs used them, so a stored text written there reads back here with the same key.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace tarnel {

// Hex scramble: every byte XOR a key byte, written as two upper-case hex digits. The key walks
// backwards from its middle and wraps to its end.
QByteArray HexXorEncodeBytes(const QByteArray& plain, const QByteArray& key);
QByteArray HexXorDecodeBytes(const QByteArray& hexText, const QByteArray& key);
// Text forms: the key as Windows-1252 bytes; the plain text as SecretTextToBytes gives it, read back as
// UTF-8 or, when not valid UTF-8, Windows-1252.
QString HexXorEncode(const QString& plain, const QString& key);
QString HexXorDecode(const QString& hexText, const QString& key);
// One or two characters to a byte; a character that is not a hex digit counts 0, other lengths give 0.
uint8_t HexPairToByte(const QString& text);

// Blowfish text: key = RIPEMD-256 of the key bytes, the cipher library's block chaining without
// padding, upper-case hex. Either case is read; a lone last digit is dropped.
QString EncryptString(const QString& plain, const QString& key);
QString DecryptString(const QString& hexText, const QString& key);

// The byte-level pieces, for the Base64 form of the backup scripts and for checks against raw keys.
QByteArray Ripemd256(const QByteArray& data);
QByteArray BlowfishChainEncrypt(const QByteArray& plain, const QByteArray& rawKey);
QByteArray BlowfishChainDecrypt(const QByteArray& cipher, const QByteArray& rawKey);
// Key text to the Blowfish key the encodings use.
QByteArray BlowfishKeyFromText(const QString& keyText);

// Bytes of a secret held as text, and back: Windows-1252 bytes out when every character has one and they
// read back as the same text, else UTF-8; in, UTF-8 when valid, else Windows-1252.
QByteArray SecretTextToBytes(const QString& text);
QString SecretBytesToText(const QByteArray& bytes);

} // namespace tarnel
