// The product's binary files: a common header and little-endian primitives, read with bounds checks.
// A count or length is checked against the bytes left before anything is allocated for it.
#pragma once

#include "Tarnel.Exceptions.h"

#include <QDateTime>
#include <QString>
#include <cstdint>

class QIODevice;

namespace tarnel {

// A string count of 0, or a stream that ends inside a primitive: "Stream end reached".
TARNEL_DECLARE_EXCEPTION(ETNLEndOfStream, Exception);
// A binary file header that does not fit: "Unsupported stream format" or "Unexpected Tarnel stream format".
TARNEL_DECLARE_EXCEPTION(ETNLBrokenStream, Exception);

inline constexpr uint32_t kTarnelStreamMagic = 0x038A040F;

// Moves to offset 0, checks magic and format id, returns the version. A version above maxVersion
// raises ETarnelError (the later-version text).
int32_t ReadStreamHeader(QIODevice& stream, uint32_t formatId, int32_t maxVersion);
int32_t ReadStreamInteger(QIODevice& stream);
double ReadStreamDouble(QIODevice& stream);
bool ReadStreamBoolean(QIODevice& stream);
// Count n, then n - 1 Windows-1252 bytes (n = 1: the empty string and one filler byte).
QString ReadStreamString(QIODevice& stream);
// A string count; 0 (and a negative count) is the end of the data.
int32_t ReadStreamLength(QIODevice& stream);

// Bytes between the position and the end (what is buffered, for a sequential device).
qint64 StreamBytesLeft(QIODevice& stream);

// Dates and times as day numbers from 1899-12-30 with the time of day as fraction.
QDateTime DelphiToDateTime(double days);
QDate DelphiToDate(double days);
QTime DelphiToTime(double days);
double DateTimeToDelphi(const QDateTime& when);

}  // namespace tarnel
