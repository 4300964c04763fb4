#include "DastrelConsole.h"

#include "Tarnel.Strings.h"

#include <cstdio>
#include <limits>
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

} // namespace

QString ConsoleTimeStamp(const QDateTime& when, const QLocale& locale)
{
    return QStringLiteral("%1:%2").arg(DefaultDateTimeText(when, locale),
                                       QStringLiteral("%1").arg(when.time().msec(), 3, 10, QLatin1Char('0')));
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

// The stamp of this moment. Its date and time text changes once a second and costs more than the rest of a
// line (a time-zone lookup and the locale's formats), so it is made once a second and each line adds its
// milliseconds. The second of midnight, whose text depends on the milliseconds, is stamped whole.
QString NowTimeStamp()
{
    static std::mutex lock;
    static qint64 cachedSecond = std::numeric_limits<qint64>::min();
    static QLocale cachedLocale;
    static QString secondText;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const QLocale locale;
    std::lock_guard guard(lock);
    if (second != cachedSecond || !(locale == cachedLocale)) {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(second * 1000);
        secondText = when.time() == QTime(0, 0) ? QString() : DefaultDateTimeText(when, locale);
        cachedSecond = second;
        cachedLocale = locale;
    }
    if (secondText.isEmpty())
        return ConsoleTimeStamp(QDateTime::fromMSecsSinceEpoch(ms), locale);
    const int msec = static_cast<int>(ms - second * 1000);
    const char digits[] = {':', char('0' + msec / 100), char('0' + msec / 10 % 10), char('0' + msec % 10)};
    return secondText + QLatin1String(digits, 4);
}

void WriteConsoleLog(const QString& text)
{
    const QString line = NowTimeStamp() + QLatin1Char('\t') + text + QLatin1Char('\n');
    WriteConsole(line.toLocal8Bit());
}

void SetConsoleSink(std::function<void(const QByteArray&)> sink)
{
    std::lock_guard guard(ConsoleLock());
    ConsoleSink() = std::move(sink);
}

} // namespace tarnel::dastrel
