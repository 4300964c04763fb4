// The log file component: every job's status lines pass through it to its owner's handler and,
// when a file is set, into a tab-separated log file. One process-wide lock orders all entries.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace tarnel {

class TTNLLogFile;

// Sender and the fields of one entry.
using TOnLogEntry = std::function<void(TTNLLogFile* sender, const QStringList& statusTexts)>;

class TTNLLogFile : public QObject {
    Q_OBJECT
public:
    explicit TTNLLogFile(QObject* owner = nullptr);
    ~TTNLLogFile() override;

    // Writes one entry: the handler first (when fireEvent), then the file line. File errors are
    // swallowed; an exception of the handler reaches the caller after the lock is released.
    void Log(const QStringList& texts, bool fireEvent = true);

    TOnLogEntry OnLogEntry;

    QString LogDirectory() const { return m_logDirectory; }
    void SetLogDirectory(const QString& dir) { m_logDirectory = dir; }
    bool WriteLogFiles() const { return m_writeLogFiles; }
    void SetWriteLogFiles(bool on) { m_writeLogFiles = on; }
    bool DateTimeColumn() const { return m_dateTimeColumn; }
    void SetDateTimeColumn(bool on) { m_dateTimeColumn = on; }
    bool DirectoryPerDay() const { return m_directoryPerDay; }
    void SetDirectoryPerDay(bool on) { m_directoryPerDay = on; }
    QString LogFilename() const { return m_logFilename; }
    void SetLogFilename(const QString& name) { m_logFilename = name; }

    // The file the next line would go to (empty when none would be written).
    QString CurrentLogPath(const QDateTime& now) const;

    // The per-user default folder: $XDG_STATE_HOME/tarnel/TNLLogs/ (~/.local/state when unset).
    static QString DefaultLogDirectory();

    // The line as written to the file, without its CR LF.
    QByteArray FormatLine(const QStringList& texts, const QDateTime& now) const;

private:
    void WriteLine(const QStringList& texts);

    QString m_logDirectory;
    bool m_writeLogFiles = true;
    bool m_dateTimeColumn = true;
    bool m_directoryPerDay = false;
    QString m_logFilename;
    bool m_destroying = false;
};

// "yyyy/mm/dd hh:nn:ss:zzz" with the locale's date and time separators.
QString LogTimeStamp(const QDateTime& when, const QLocale& locale);

// A log is only ever appended to: a regular file or a character device (/dev/null, a terminal) serves. Raises
// CheckOutputTarget's error for anything else that exists (a FIFO, a folder, a block device, a socket).
void CheckLogTarget(const QString& path);
// The separators the locale puts between the parts of a short date and of a time.
QChar LocaleDateSeparator(const QLocale& locale);
QChar LocaleTimeSeparator(const QLocale& locale);

} // namespace tarnel
