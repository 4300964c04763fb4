// DNS messages: the query we send and the answer we read back. The answer comes from the network, so every
// field is checked against the message's bounds before it is read; a malformed answer raises, never reads
// past its end and never loops on compression pointers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tarnel {

struct TDNSRecord {
    QString Name;
    int Type = 0;
    int Class = 0;
    uint32_t TTL = 0;
    // The record's data as text (see DNSRecordText).
    QString Text;
};

struct TDNSMessage {
    uint16_t ID = 0;
    bool IsResponse = false;
    bool Truncated = false;
    int RCode = 0;
    QList<TDNSRecord> Answers;
};

constexpr int kDNSTypeAll = 255;

// Raises ETarnelError "Malformed DNS answer: ..." for a message that breaks its own bounds.
TDNSMessage DecodeDNSMessage(const QByteArray& message);

// One line per answer record: every record for kDNSTypeAll, else those of that type.
QStringList DNSAnswerLines(const TDNSMessage& message, int recordType);

// The name of the PTR record of an IPv4 or IPv6 address (in-addr.arpa / ip6.arpa); empty for other texts.
QString ReverseLookupName(const QString& address);

} // namespace tarnel
