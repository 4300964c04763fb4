#include "DastrelConsole.h"

#include <QRegularExpression>
#include <cstdio>
#include <mutex>

namespace tarnel::dastrel {

namespace {

std::mutex& ConsoleLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(const QByteArray&)>& ConsoleSink()
{
    static std::function<void(const QByteArray&)> sink;
    return sink;
}

// The locale's long time format without its time-zone part, which the original format never had.
QString LongTimeFormat(const QLocale& locale)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*\\(?t+\\)?\\s*"));
    // Only unquoted "t" letters name the zone; the formats Qt ships quote no such letter.
    format.replace(zone, QStringLiteral(" "));
    return format.trimmed();
}

} // namespace

QString ConsoleTimeStamp(const QDateTime& when, const QLocale& locale)
{
    QString stamp = locale.toString(when.date(), QLocale::ShortFormat);
    const QTime t = when.time();
    if (t.hour() != 0 || t.minute() != 0 || t.second() != 0 || t.msec() != 0)
        stamp += QLatin1Char(' ') + locale.toString(t, LongTimeFormat(locale));
    return QStringLiteral("%1:%2").arg(stamp, QStringLiteral("%1").arg(t.msec(), 3, 10, QLatin1Char('0')));
}

void WriteConsole(const QByteArray& bytes)
{
    std::lock_guard guard(ConsoleLock());
    if (ConsoleSink()) {
        ConsoleSink()(bytes);
        return;
    }
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void WriteConsoleLog(const QString& text)
{
    const QString line = ConsoleTimeStamp(QDateTime::currentDateTime(), QLocale::system()) + QLatin1Char('\t') + text
                         + QLatin1Char('\n');
    WriteConsole(line.toLocal8Bit());
}

void SetConsoleSink(std::function<void(const QByteArray&)> sink)
{
    std::lock_guard guard(ConsoleLock());
    ConsoleSink() = std::move(sink);
}

} // namespace tarnel::dastrel
