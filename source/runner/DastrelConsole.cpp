#include "DastrelConsole.h"

#include "Tarnel.Strings.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnel::dastrel {

namespace {

// Standard output. A write that follows a quiet spell goes out at once; writes that come in a burst (a
// script's statements, one line each) are gathered and go out together within kGatherTime, so ten thousand
// statements do not cost ten thousand system calls. Whatever is gathered is written before the program ends.
class ConsoleOutput {
public:
    static constexpr std::chrono::milliseconds kGatherTime{20};
    static constexpr qsizetype kMaxGathered = 64 * 1024;

    static ConsoleOutput& instance()
    {
        // Never destroyed: the exit handler writes what is left and stops the thread, after which a late
        // line still goes out directly.
        static ConsoleOutput* const output = [] {
            auto* o = new ConsoleOutput;
            std::atexit([] { ConsoleOutput::instance().stop(); });
            return o;
        }();
        return *output;
    }

    void write(const QByteArray& bytes)
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return;
        if (m_sink) {
            m_sink(bytes);
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_stopped || (m_gathered.isEmpty() && now - m_lastWrite >= kGatherTime)) {
            writeOut(bytes, now);
            return;
        }
        const bool first = m_gathered.isEmpty();
        m_gathered += bytes;
        if (m_gathered.size() >= kMaxGathered) {
            writeOut(std::exchange(m_gathered, {}), now);
            return;
        }
        if (!m_thread.joinable())
            m_thread = std::thread([this] { gatherLoop(); });
        // Only the first of a burst wakes the thread; the others join it silently.
        if (first)
            m_wake.notify_one();
    }

    // What was gathered, then these bytes at once; the console takes nothing after them.
    void writeLast(const QByteArray& bytes)
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!m_gathered.isEmpty())
            writeOut(std::exchange(m_gathered, {}), now);
        if (m_sink)
            m_sink(bytes);
        else
            writeOut(bytes, now);
        m_closed = true;
    }

    void flush()
    {
        std::lock_guard guard(m_lock);
        if (!m_gathered.isEmpty())
            writeOut(std::exchange(m_gathered, {}), std::chrono::steady_clock::now());
    }

    void setSink(std::function<void(const QByteArray&)> sink)
    {
        std::lock_guard guard(m_lock);
        if (!m_gathered.isEmpty())
            writeOut(std::exchange(m_gathered, {}), std::chrono::steady_clock::now());
        m_sink = std::move(sink);
    }

private:
    void stop()
    {
        {
            std::lock_guard guard(m_lock);
            m_stopped = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        flush();
    }

    void gatherLoop()
    {
        std::unique_lock lock(m_lock);
        while (!m_stopped) {
            m_wake.wait(lock, [this] { return m_stopped || !m_gathered.isEmpty(); });
            // The rest of the burst joins what came first, for at most kGatherTime.
            m_wake.wait_for(lock, kGatherTime, [this] { return m_stopped; });
            if (!m_gathered.isEmpty())
                writeOut(std::exchange(m_gathered, {}), std::chrono::steady_clock::now());
        }
    }

    // Under the lock, so lines go out whole and in order. A console that fails a write (a reader that went
    // away, a full disk) takes nothing more; the run goes on and its log stays whole.
    void writeOut(const QByteArray& bytes, std::chrono::steady_clock::time_point now)
    {
        m_lastWrite = now;
        if (m_broken)
            return;
        const size_t written = std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        if (written != static_cast<size_t>(bytes.size()) || std::fflush(stdout) != 0)
            m_broken = true;
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    QByteArray m_gathered;
    std::chrono::steady_clock::time_point m_lastWrite{};
    std::function<void(const QByteArray&)> m_sink;
    std::thread m_thread;
    bool m_stopped = false;
    bool m_closed = false;
    bool m_broken = false;
};

} // namespace

QString ConsoleTimeStamp(const QDateTime& when, const QLocale& locale)
{
    return QStringLiteral("%1:%2").arg(DefaultDateTimeText(when, locale),
                                       QStringLiteral("%1").arg(when.time().msec(), 3, 10, QLatin1Char('0')));
}

void WriteConsole(const QByteArray& bytes)
{
    ConsoleOutput::instance().write(bytes);
}

void FlushConsole()
{
    ConsoleOutput::instance().flush();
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
    const QString line = NowTimeStamp() + QLatin1Char('\t') + text + QLatin1Char('\n');
    WriteConsole(line.toLocal8Bit());
}

void WriteLastConsoleLog(const QString& text)
{
    const QString line = NowTimeStamp() + QLatin1Char('\t') + ControlCharsToSpaces(text) + QLatin1Char('\n');
    ConsoleOutput::instance().writeLast(line.toLocal8Bit());
}

void SetConsoleSink(std::function<void(const QByteArray&)> sink)
{
    ConsoleOutput::instance().setSink(std::move(sink));
}

} // namespace tarnel::dastrel
