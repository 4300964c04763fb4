/*
 * Passes log entries to a handler and appends them to a tab-separated file. Log takes the
 * process-wide lock, calls the handler and then WriteLine, which works out the path, formats the
 * line and appends it, dropping it silently on failure. The separator and time stamp functions
 * shape the first column, and CheckLogTarget lets a caller test a path beforehand.
 */
#include "Tarnel.LogFile.h"

#include "Tarnel.OutputFile.h"
#include "Tarnel.Strings.h"

#include <QDir>
#include <QLocale>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

namespace {

// Serialises every entry of every log component in the process. Re-entrant: a handler may log
// through another log component on the same thread.
std::recursive_mutex& LogLock()
{
    static std::recursive_mutex lock;
    return lock;
}

QChar FirstSeparatorIn(const QString& format, QChar fallback)
{
    // Quoted literals, letters and spaces are passed over, so "d 'de' M/yy" gives the slash.
    bool quoted = false;
    for (const QChar c : format) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && !c.isLetter() && !c.isSpace())
            return c;
    }
    return fallback;
}

bool Appendable(const struct stat& st)
{
    return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode);
}

// One write of the whole line in append mode, so that processes sharing the file never interleave
// inside a line. Regular files and character devices only: opening a FIFO must not wait for a reader.
bool AppendWhole(const QString& path, const QByteArray& bytes)
{
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting. One
    // that has a reader does open, and the type check below turns it away. The check uses the open
    // descriptor, so it concerns the very file that would be written.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !Appendable(st)) {
        ::close(fd);
        return false;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes; the loop continues from done. An interrupted
        // call is repeated, while any other error ends the loop and the function returns false.
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += n;
    }
    ::close(fd);
    return done == bytes.size();
}

} // namespace

QChar LocaleDateSeparator(const QLocale& locale)
{
    return FirstSeparatorIn(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
}

QChar LocaleTimeSeparator(const QLocale& locale)
{
    return FirstSeparatorIn(locale.timeFormat(QLocale::LongFormat), QLatin1Char(':'));
}

QString LogTimeStamp(const QDateTime& when, const QLocale& locale)
{
    const QChar d = LocaleDateSeparator(locale);
    const QChar t = LocaleTimeSeparator(locale);
    const QDate date = when.date();
    const QTime time = when.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    // Each arg call fills the lowest-numbered marker left, so the calls must keep the order of the
    // markers. With "/" and ":" as separators, 5 March 2024, 07:08:09 and 4 ms gives "2024/03/05
    // 07:08:09:004".
    return QStringLiteral("%1%2%3%4%5 %6%7%8%9%10%11%12")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(d)
        .arg(two(date.month()))
        .arg(d)
        .arg(two(date.day()))
        .arg(two(time.hour()))
        .arg(t)
        .arg(two(time.minute()))
        .arg(t)
        .arg(two(time.second()))
        .arg(t)
        .arg(time.msec(), 3, 10, QLatin1Char('0'));
}

void CheckLogTarget(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode))
        return;
    CheckOutputTarget(path);
}

TTNLLogFile::TTNLLogFile(QObject* owner) : QObject(owner), m_logDirectory(DefaultLogDirectory()) {}

TTNLLogFile::~TTNLLogFile()
{
    // Waits until an entry that another thread is logging is finished.
    std::lock_guard guard(LogLock());
    m_destroying = true;
}

QString TTNLLogFile::DefaultLogDirectory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/tarnel/TNLLogs/");
}

QString TTNLLogFile::CurrentLogPath(const QDateTime& now) const
{
    // The file name starts out empty, so nothing is written until one is set, even though
    // WriteLogFiles is on by default.
    if (!m_writeLogFiles || m_logFilename.isEmpty() || m_logDirectory.isEmpty())
        return {};
    QString folder = m_logDirectory;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    if (m_directoryPerDay)
        folder += now.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('/');
    return folder + m_logFilename;
}

QByteArray TTNLLogFile::FormatLine(const QStringList& texts, const QDateTime& now) const
{
    QString line;
    if (m_dateTimeColumn)
        line = LogTimeStamp(now, QLocale::system()) + QLatin1Char('\t');
    // Tabs and line breaks inside a field would add columns or lines, hence the replacement. The
    // last field gets a tab too: "a" and "b" without the time column give "a", tab, "b", tab.
    for (const QString& text : texts)
        line += ControlCharsToSpaces(text) + QLatin1Char('\t');
    return line.toUtf8();
}

void TTNLLogFile::WriteLine(const QStringList& texts)
{
    try {
        // The same moment serves path and time stamp, so a line logged around midnight lands in
        // the folder of the date it shows.
        const QDateTime now = QDateTime::currentDateTime();
        const QString path = CurrentLogPath(now);
        if (path.isEmpty())
            return;
        QDir().mkpath(QFileInfo(path).absolutePath());
        AppendWhole(path, FormatLine(texts, now) + "\r\n");
    } catch (...) {
        // The log never fails its caller: a line that cannot be written is dropped.
    }
}

void TTNLLogFile::Log(const QStringList& texts, bool fireEvent)
{
    // Held through the handler as well, so handler and file see entries in the same order. A
    // handler must therefore not wait for another thread that is itself logging, as both would
    // block.
    std::lock_guard guard(LogLock());
    if (m_destroying)
        return;
    // If the handler throws, the file line of this entry is not written.
    if (fireEvent && OnLogEntry)
        OnLogEntry(this, texts);
    WriteLine(texts);
}

} // namespace tarnel
