// Address texts: validation, the expanded form (what the database stores and compares) and the short form
// (what people see), and subnet arithmetic done on texts of binary digits.
#pragma once

#include "Tarnel.IP.Types.h"

#include <QString>
#include <QStringList>
#include <cstdint>

namespace tarnel {

[[noreturn]] void RaiseIPError(const QString& message);

// Validation and version
bool IsIPv4Address(const QString& text);
bool IsIPv6Address(const QString& text);
bool IsIPAddress(const QString& text);
TIPVersion GetIPVersion(const QString& text);
int GetIPVersionNumber(const QString& text);
bool IsIPv4Octet(const QString& text);
bool IsIPv6Group(const QString& text);
bool SplitIPv4Octets(const QString& text, QStringList& list);
int SplitIPv6Groups(const QString& text, QStringList& list);

// The two forms
TIPString ExpandIPAddress(const QString& address, bool raiseOnError);
TIPString ShortenIPAddress(const QString& address, bool raiseOnError);
TIPString ExpandIPv4(const QString& text);
TIPString ShortenIPv4(const QString& text);
TIPString ExpandIPv6(const QString& text, bool raiseOnError);
TIPString CompressIPv6(const QString& text);

QString PadWithZeros(const QString& text, int width);
QString StripLeadingZeros(const QString& text, bool allowEmpty);

}  // namespace tarnel

// Subnet arithmetic on the same texts.
#include "Tarnel.IP.Subnets.h"
