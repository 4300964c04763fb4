/*
 * Reads little-endian values from a QIODevice and converts between day numbers and Qt dates.
 * Fixed-size values and string bytes go through ReadExact, so data that ends early raises
 * ETNLEndOfStream instead of giving a partial value. ReadStreamHeader comes first, since it moves
 * a seekable device back to offset 0; the other readers continue from the current position, the
 * only state they share.
 */
#include "Tarnel.Streams.h"

#include "Tarnel.Encoding.h"

#include <QIODevice>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace tarnel {

namespace {

const QDate kDelphiEpoch(1899, 12, 30);
constexpr qint64 kMsPerDay = 86400000;

[[noreturn]] void RaiseEnd()
{
    throw ETNLEndOfStream(QStringLiteral("Stream end reached"));
}

void ReadExact(QIODevice& stream, char* into, qint64 size)
{
    // On a sequential device this counts only what is buffered, so a value that has not fully
    // arrived raises at once instead of waiting.
    if (size > StreamBytesLeft(stream))
        RaiseEnd();
    qint64 done = 0;
    while (done < size) {
        const qint64 n = stream.read(into + done, size - done);
        // A read of 0 or -1 must end the loop, or it would spin without progress.
        if (n <= 0)
            RaiseEnd();
        done += n;
    }
}

template <typename T>
T ReadLittle(QIODevice& stream)
{
    char buf[sizeof(T)];
    ReadExact(stream, buf, sizeof buf);
    return qFromLittleEndian<T>(buf);
}

}  // namespace

qint64 StreamBytesLeft(QIODevice& stream)
{
    return stream.isSequential() ? stream.bytesAvailable() : stream.size() - stream.pos();
}

int32_t ReadStreamHeader(QIODevice& stream, uint32_t formatId, int32_t maxVersion)
{
    // A sequential device cannot seek, so its header is read from where it stands.
    if (!stream.isSequential() && !stream.seek(0))
        RaiseEnd();
    if (ReadLittle<uint32_t>(stream) != kTarnelStreamMagic)
        throw ETNLBrokenStream(QStringLiteral("Unsupported stream format"));
    if (ReadLittle<uint32_t>(stream) != formatId)
        throw ETNLBrokenStream(QStringLiteral("Unexpected Tarnel stream format"));
    const int32_t version = ReadLittle<int32_t>(stream);
    if (version > maxVersion)
        throw ETarnelError(QStringLiteral("You are attempting to open a file that was created with a later version of "
                                          "Tarnel. Please upgrade your Tarnel installation and try again."));
    return version;
}

int32_t ReadStreamInteger(QIODevice& stream)
{
    return ReadLittle<int32_t>(stream);
}

double ReadStreamDouble(QIODevice& stream)
{
    const uint64_t bits = ReadLittle<uint64_t>(stream);
    double d;
    // The byte order is settled on the integer; copying its bits then gives the double without
    // breaking aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

bool ReadStreamBoolean(QIODevice& stream)
{
    char b;
    ReadExact(stream, &b, 1);
    return b != 0;
}

int32_t ReadStreamLength(QIODevice& stream)
{
    const int32_t n = ReadLittle<int32_t>(stream);
    if (n <= 0)
        RaiseEnd();
    return n;
}

QString ReadStreamString(QIODevice& stream)
{
    const int32_t n = ReadStreamLength(stream);
    if (n == 1) {
        char filler;
        ReadExact(stream, &filler, 1);
        return {};
    }
    // Checked before the buffer is allocated, so a corrupt count cannot demand up to 2 GB. n is at
    // least 2 here.
    if (n - 1 > StreamBytesLeft(stream))
        RaiseEnd();
    QByteArray bytes(n - 1, Qt::Uninitialized);
    ReadExact(stream, bytes.data(), bytes.size());
    return FromWindows1252(bytes);
}

QDateTime DelphiToDateTime(double days)
{
    // The limit keeps the cast to whole days in range; beyond it the date and time are both null.
    if (!std::isfinite(days) || std::fabs(days) > 3e6)
        return {};
    // The fraction is the time of day also for days before the epoch: -1.25 is 1899-12-29 06:00.
    const double whole = std::trunc(days);
    qint64 ms = std::llround(std::fabs(days - whole) * kMsPerDay);
    qint64 day = static_cast<qint64>(whole);
    // Rounding can fill the whole day: 1.9999999999 gives 86400000 ms, which becomes day 2 at
    // midnight. Below the epoch the carry goes down, so -1.9999999999 becomes day -2.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        day += whole < 0 ? -1 : 1;
    }
    return QDateTime(kDelphiEpoch.addDays(day), QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

QDate DelphiToDate(double days)
{
    return DelphiToDateTime(days).date();
}

QTime DelphiToTime(double days)
{
    return DelphiToDateTime(days).time();
}

double DateTimeToDelphi(const QDateTime& when)
{
    const qint64 day = kDelphiEpoch.daysTo(when.date());
    const double frac = when.time().msecsSinceStartOfDay() / double(kMsPerDay);
    // The fraction extends the day number away from zero: 1899-12-29 06:00 is day -1 and fraction
    // 0.25, giving -1.25.
    return day >= 0 ? day + frac : day - frac;
}

}  // namespace tarnel
