#include "DastrelConsole.h"

#include "Tarnel.Strings.h"

#include <cstdio>
#include <mutex>

namespace tarnel::dastrel {

namespace {

std::mutex& ConsoleLock()
{
    static std::mutex lock;
    return lock;
}

bool g_consoleClosed = false; // under ConsoleLock()

std::function<void(const QByteArray&)>& ConsoleSink()
{
    static std::function<void(const QByteArray&)> sink;
    return sink;
}

void WriteConsoleLocked(const QByteArray& bytes)
{
    if (g_consoleClosed)
        return;
    if (ConsoleSink()) {
        ConsoleSink()(bytes);
        return;
    }
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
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
    WriteConsoleLocked(bytes);
}

void WriteConsoleLog(const QString& text)
{
    WriteConsoleLogFields({text});
}

void WriteConsoleLogFields(const QStringList& fields)
{
    // Before each field a TAB once the line holds text, as the entry's fields were always joined.
    QString text;
    for (const QString& field : fields) {
        if (!text.isEmpty())
            text += QLatin1Char('\t');
        text += ControlCharsToSpaces(field);
    }
    const QString line =
        ConsoleTimeStamp(QDateTime::currentDateTime(), QLocale()) + QLatin1Char('\t') + text + QLatin1Char('\n');
    WriteConsole(line.toLocal8Bit());
}

void WriteLastConsoleLog(const QString& text)
{
    const QByteArray line =
        (ConsoleTimeStamp(QDateTime::currentDateTime(), QLocale()) + QLatin1Char('\t') + text + QLatin1Char('\n'))
            .toLocal8Bit();
    std::lock_guard guard(ConsoleLock());
    WriteConsoleLocked(line);
    g_consoleClosed = true;
}

void SetConsoleSink(std::function<void(const QByteArray&)> sink)
{
    std::lock_guard guard(ConsoleLock());
    ConsoleSink() = std::move(sink);
}

} // namespace tarnel::dastrel
