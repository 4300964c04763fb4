/*
 * Encodes parameter block items by appending them to one byte array in call order, after an
 * optional version byte. The item methods return the block itself, so calls can be chained; text
 * and byte items go through two private writers, one for a one-byte length and one for a two-byte
 * length. A value too long for its length field throws before any byte of that item is appended,
 * so earlier items stay intact.
 */
#include "FbParamBlock.h"

#include "FbError.h"

#include <cstring>

namespace tarnel::platform {

FbParamBlock::FbParamBlock(uint8_t version)
{
    if (version != 0)
        m_bytes.append(static_cast<char>(version));
}

FbParamBlock::~FbParamBlock()
{
    if (m_secret && !m_bytes.isEmpty()) {
        // Writing through a volatile pointer keeps the compiler from dropping stores to memory
        // that is about to be freed.
        volatile char* p = m_bytes.data();
        for (qsizetype i = 0; i < m_bytes.size(); ++i)
            p[i] = 0;
    }
}

FbParamBlock::FbParamBlock(FbParamBlock&& other) noexcept : m_bytes(std::move(other.m_bytes)), m_secret(other.m_secret)
{
    // The source keeps its m_secret mark, but with no bytes left its destructor has nothing to
    // wipe.
    other.m_bytes.clear();
}

void FbParamBlock::appendLength1(uint8_t tag, const QByteArray& value)
{
    if (value.size() > 255)
        throw EFIBError(QStringLiteral("Parameter block item %1 is longer than 255 bytes").arg(tag));
    m_bytes.append(static_cast<char>(tag));
    m_bytes.append(static_cast<char>(value.size()));
    m_bytes.append(value);
}

FbParamBlock& FbParamBlock::addTag(uint8_t tag)
{
    m_bytes.append(static_cast<char>(tag));
    return *this;
}

FbParamBlock& FbParamBlock::add(uint8_t tag, const QString& text)
{
    appendLength1(tag, text.toUtf8());
    return *this;
}

FbParamBlock& FbParamBlock::addBytes(uint8_t tag, const QByteArray& bytes)
{
    appendLength1(tag, bytes);
    return *this;
}

void FbParamBlock::reserveForSecret(qsizetype bytes)
{
    m_secret = true;
    // Room for the secret, its tag and length, and about 2 KB of later items.
    m_bytes.reserve(m_bytes.size() + bytes + 2048);
}

FbParamBlock& FbParamBlock::addSecret(uint8_t tag, const QString& secret)
{
    QByteArray bytes = secret.toUtf8();
    reserveForSecret(bytes.size());
    appendLength1(tag, bytes);
    // The block now has its own copy; the destructor wipes only that one, so this temporary is
    // zeroed here.
    std::memset(bytes.data(), 0, static_cast<size_t>(bytes.size()));
    return *this;
}

FbParamBlock& FbParamBlock::addServiceSecret(uint8_t tag, const QString& secret)
{
    QByteArray bytes = secret.toUtf8();
    reserveForSecret(bytes.size());
    appendLength2(tag, bytes);
    std::memset(bytes.data(), 0, static_cast<size_t>(bytes.size()));
    return *this;
}

FbParamBlock& FbParamBlock::addInt(uint8_t tag, int32_t value)
{
    m_bytes.append(static_cast<char>(tag));
    m_bytes.append(static_cast<char>(4));
    // Shifting the unsigned form sends negative values out in two's complement: -2 becomes FE FF
    // FF FF.
    const auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        m_bytes.append(static_cast<char>((u >> (8 * i)) & 0xFF));
    return *this;
}

FbParamBlock& FbParamBlock::addByte(uint8_t tag, uint8_t value)
{
    m_bytes.append(static_cast<char>(tag));
    m_bytes.append(static_cast<char>(1));
    m_bytes.append(static_cast<char>(value));
    return *this;
}

void FbParamBlock::appendLength2(uint8_t tag, const QByteArray& value)
{
    if (value.size() > 65535)
        throw EFIBError(QStringLiteral("Service parameter %1 is longer than 65535 bytes").arg(tag));
    m_bytes.append(static_cast<char>(tag));
    // Low byte first: a length of 300 (0x012C) is written as 2C 01.
    m_bytes.append(static_cast<char>(value.size() & 0xFF));
    m_bytes.append(static_cast<char>((value.size() >> 8) & 0xFF));
    m_bytes.append(value);
}

FbParamBlock& FbParamBlock::addServiceString(uint8_t tag, const QString& text)
{
    appendLength2(tag, text.toUtf8());
    return *this;
}

FbParamBlock& FbParamBlock::addServiceInt(uint8_t tag, uint32_t value)
{
    m_bytes.append(static_cast<char>(tag));
    for (int i = 0; i < 4; ++i)
        m_bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
}

} // namespace tarnel::platform
