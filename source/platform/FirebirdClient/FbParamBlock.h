// The one builder of database, service and transaction parameter blocks.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace tarnel::platform {

// Writes the version byte first, then items. String items of the classic formats carry a one-byte length, so a
// longer value is refused. A block that held a secret wipes its bytes when it dies.
class FbParamBlock {
public:
    // `version` is isc_dpb_version1, isc_spb_version (service attach), isc_tpb_version3, or 0 for a service
    // request block that starts with its action byte (add that with addTag).
    explicit FbParamBlock(uint8_t version);
    ~FbParamBlock();
    FbParamBlock(FbParamBlock&& other) noexcept;
    FbParamBlock& operator=(FbParamBlock&&) = delete;
    FbParamBlock(const FbParamBlock&) = delete;
    FbParamBlock& operator=(const FbParamBlock&) = delete;

    // An item without value (a tag or an action).
    FbParamBlock& addTag(uint8_t tag);
    // tag, one-byte length, bytes. Text is written as UTF-8.
    FbParamBlock& add(uint8_t tag, const QString& text);
    FbParamBlock& addBytes(uint8_t tag, const QByteArray& bytes);
    // A secret: same form, and the block is wiped on destruction.
    FbParamBlock& addSecret(uint8_t tag, const QString& secret);
    // tag, length 4, 32-bit little-endian value (database blocks).
    FbParamBlock& addInt(uint8_t tag, int32_t value);
    // tag, one-byte length 1, value.
    FbParamBlock& addByte(uint8_t tag, uint8_t value);

    // Service request blocks: tag, two-byte length, bytes; and tag, four-byte value without a length.
    FbParamBlock& addServiceString(uint8_t tag, const QString& text);
    FbParamBlock& addServiceInt(uint8_t tag, uint32_t value);
    // A secret in a service request block: same form, and the block is wiped on destruction.
    FbParamBlock& addServiceSecret(uint8_t tag, const QString& secret);

    const char* data() const { return m_bytes.constData(); }
    // The whole length; the caller checks it against the field it goes into (FbShortLength, FbUShortLength).
    qsizetype size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    // Whether the block holds a secret and so is wiped when it dies.
    bool holdsSecret() const { return m_secret; }

private:
    void appendLength1(uint8_t tag, const QByteArray& value);
    void appendLength2(uint8_t tag, const QByteArray& value);
    // Makes room first, so this and the items after it never reallocate and leave an unwiped copy behind.
    void reserveForSecret(qsizetype bytes);
    QByteArray m_bytes;
    bool m_secret = false;
};

} // namespace tarnel::platform
