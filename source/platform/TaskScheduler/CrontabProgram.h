// The crontab program: reads the user's table with "crontab -l" and installs a new one with "crontab -".
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnel::platform {

class CrontabProgram {
public:
    // `user` empty: the caller's own table; otherwise "-u user" (only root may use it).
    CrontabProgram(QString program, QString user);

    // The current table; empty when the user has none. Throws ETaskSchedulerError.
    QByteArray read() const;
    // Replaces the table; on a refusal the old table stays. Throws ETaskSchedulerError.
    void install(const QByteArray& table) const;

private:
    struct Result {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    Result runCrontab(const QStringList& args, const QByteArray& input) const;

    QString m_program;
    QString m_user;
};

// An exclusive lock over the read, change and install of the table by the programs of this store.
class CrontabLock {
public:
    explicit CrontabLock(const QString& path);
    ~CrontabLock();
    CrontabLock(const CrontabLock&) = delete;
    CrontabLock& operator=(const CrontabLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace tarnel::platform
