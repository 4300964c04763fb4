/*
 * Runs calls and programs for the tests and hands back plain values to compare: an error text, an
 * exit code with its output, a file's bytes or lines. Trouble in starting a program, waiting for
 * it, or reading or writing a file is recorded with ADD_FAILURE, which doesn't stop the test, so
 * callers still get a value and carry on.
 */
#include "TestSupport.h"

#include "Tarnel.Exceptions.h"

#include <QFile>
#include <QProcess>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnel::test {

QString ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QStringLiteral("no error");
}

QString ErrorOfReadingFifo(const QString& fifo, const std::function<void()>& call, int seconds)
{
    const QByteArray native = QFile::encodeName(fifo);
    if (::mkfifo(native.constData(), 0600) != 0)
        return QStringLiteral("cannot make the FIFO %1").arg(fifo);
    // The task holds the call by reference, so both ways out join the thread before returning. An
    // exception that ErrorOf doesn't catch is kept in the future and rethrown by get().
    std::packaged_task<QString()> task([&call] { return ErrorOf(call); });
    std::future<QString> result = task.get_future();
    std::thread reader(std::move(task));
    if (result.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
        reader.join();
        return result.get();
    }
    // A writer lets the blocked open return; the reader then sees an empty file.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // With O_NONBLOCK this open fails at once while no reader has the FIFO open, instead of
        // blocking here too. The loop tries again every 100 ms, as the call may open the FIFO late
        // or more than once.
        const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    reader.join();
    return QStringLiteral("hung, then: %1").arg(result.get());
}

QString SourceDir()
{
    return QStringLiteral(TARNEL_SOURCE_DIR);
}
QString FixturesDir()
{
    return QStringLiteral(TARNEL_FIXTURES_DIR);
}
QString BinDir()
{
    return QStringLiteral(TARNEL_BIN_DIR);
}

ProgramResult RunProgram(const QString& program, const QStringList& args, const QProcessEnvironment& extraEnv,
                         int timeoutMs, const QString& workingDir)
{
    QProcess p;
    // Starts from the tests' own environment; an extra variable replaces one of the same name.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& key : extraEnv.keys())
        env.insert(key, extraEnv.value(key));
    p.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    const QString path = program.contains(QLatin1Char('/')) ? program : BinDir() + QLatin1Char('/') + program;
    p.start(path, args);
    ProgramResult r;
    if (!p.waitForStarted(10000)) {
        ADD_FAILURE() << "cannot start " << path.toStdString() << ": " << p.errorString().toStdString();
        return r;
    }
    // A program that reads its standard input gets end of file instead of waiting until the
    // timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << path.toStdString() << " did not finish in " << timeoutMs << " ms";
    }
    // A program killed at the timeout also counts as crashed.
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

int TimeFactor()
{
    // Unset, non-numeric or below 1 falls back to the built-in factor: "3" gives 3, "0" doesn't
    // count.
    bool ok = false;
    const int factor = qEnvironmentVariableIntValue("TARNEL_TIME_FACTOR", &ok);
    return ok && factor >= 1 ? factor : TARNEL_TIME_FACTOR;
}

bool SignalProgram(const QProcess& program, int signal)
{
    // The pid is 0 when the program isn't running, and kill(0, ...) would signal the tests' own
    // process group.
    const auto pid = pid_t(program.processId());
    return pid > 0 && ::kill(pid, signal) == 0;
}

QByteArray ReadWholeFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return f.readAll();
}

void WriteWholeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
}

QList<QByteArray> SplitLines(const QByteArray& bytes)
{
    // Only the empty piece after a final newline goes: "a\n\n" gives "a" and "", and empty input
    // gives no lines.
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace tarnel::test
