/*
 * Runs the crontab program to fetch or replace a whole table, and offers a file lock for the time
 * between the two. read and install both go through runCrontab, which limits time and output, and
 * they turn its exit code and messages into a result or an ETaskSchedulerError. Neither takes the
 * lock itself: a caller that changes the table must hold one CrontabLock from before read until
 * after install, or another program's change in between is lost.
 */
#include "TaskScheduler/CrontabProgram.h"

#include "TaskScheduler/SchedCodes.h"
#include "Tarnel.ChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

constexpr qint64 kMaxTableBytes = 1024 * 1024;
constexpr int kTimeoutMs = 30000;

QString Trimmed(const QByteArray& text) { return QString::fromLocal8Bit(text).trimmed(); }

}  // namespace

CrontabProgram::CrontabProgram(QString program, QString user) : m_program(std::move(program)), m_user(std::move(user))
{
}

CrontabProgram::Result CrontabProgram::runCrontab(const QStringList& args, const QByteArray& input) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));  // its messages are matched below
    p.setProcessEnvironment(env);
    QStringList all;
    if (!m_user.isEmpty())
        all << QStringLiteral("-u") << m_user;
    all << args;
    PrepareChildProcess(p);
    p.start(m_program, all);
    if (!p.waitForStarted(kTimeoutMs))
        throw ETaskSchedulerError(SCHED_E_SERVICE_NOT_INSTALLED, QStringLiteral("Cannot start %1: %2")
                                                                     .arg(m_program, p.errorString()));
    p.write(input);
    // "crontab -" reads its table up to the end of the input, so without this it would wait for
    // more.
    p.closeWriteChannel();
    Result r;
    const QDeadlineTimer deadline(kTimeoutMs);
    while (p.state() != QProcess::NotRunning) {
        // Short waits let the output be collected and measured as it grows, so a runaway program
        // is stopped early.
        p.waitForFinished(100);
        r.out += p.readAllStandardOutput();
        r.err += p.readAllStandardError();
        const bool tooLong = r.out.size() > kMaxTableBytes || r.err.size() > kMaxTableBytes;
        // The state is asked again so that a program which ended just at the deadline is not
        // reported as hanging.
        if (tooLong || (deadline.hasExpired() && p.state() != QProcess::NotRunning)) {
            p.kill();
            p.waitForFinished();
            throw ETaskSchedulerError(E_FAIL, tooLong ? QStringLiteral("%1 wrote more than %2 bytes")
                                                            .arg(m_program, QString::number(kMaxTableBytes))
                                                      : QStringLiteral("%1 did not finish").arg(m_program));
        }
    }
    // Collects what arrived after the last pass, or everything when the program had ended before
    // the loop began.
    r.out += p.readAllStandardOutput();
    r.err += p.readAllStandardError();
    if (p.exitStatus() != QProcess::NormalExit)
        throw ETaskSchedulerError(E_FAIL, QStringLiteral("%1 ended abnormally").arg(m_program));
    r.exitCode = p.exitCode();
    return r;
}

QByteArray CrontabProgram::read() const
{
    const Result r = runCrontab({QStringLiteral("-l")}, {});
    if (r.exitCode == 0)
        return r.out;
    // Only this message means an empty table. Taking any other failure for one would let the
    // caller install a table without the user's existing jobs.
    if (r.err.contains("no crontab for"))
        return {};
    throw ETaskSchedulerError(E_FAIL, QStringLiteral("%1 -l failed: %2").arg(m_program, Trimmed(r.err)));
}

void CrontabProgram::install(const QByteArray& table) const
{
    // Tested before the program starts, so a table that is too large leaves the old one untouched.
    if (table.size() > kMaxTableBytes)
        throw ETaskSchedulerError(E_FAIL, QStringLiteral("The crontab would be larger than %1 bytes")
                                              .arg(kMaxTableBytes));
    const Result r = runCrontab({QStringLiteral("-")}, table);
    if (r.exitCode != 0) {
        const HResult code = r.err.contains("not allowed") ? E_ACCESSDENIED : E_FAIL;
        throw ETaskSchedulerError(code, QStringLiteral("%1 refused the new table: %2").arg(m_program, Trimmed(r.err)));
    }
}

CrontabLock::CrontabLock(const QString& path)
{
    // O_CLOEXEC keeps the descriptor out of started programs, where an inherited copy would hold
    // the lock on after this object is gone.
    m_fd = open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int rc = m_fd < 0 ? -1 : 0;
    // Blocks without a time limit until the lock is free; a signal merely restarts the wait. A
    // second lock on the same path within one thread would wait for itself.
    while (rc == 0 && flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            rc = -1;
    }
    if (rc != 0) {
        // Saved first, because close may overwrite errno. The file is closed by hand since no
        // destructor runs when a constructor throws.
        const int err = errno;
        if (m_fd >= 0)
            close(m_fd);
        throw ETaskSchedulerError(HResultFromErrno(err), QStringLiteral("Cannot lock %1: %2")
                                                              .arg(path, QString::fromLocal8Bit(strerror(err))));
    }
}

// Closing the descriptor releases the lock; the file itself stays for the next user.
CrontabLock::~CrontabLock() { close(m_fd); }

}  // namespace tarnel::platform
