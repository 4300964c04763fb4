// Helpers shared by the test suites: where things are, running the real programs, small files.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>

class QProcess;

namespace tarnel::test {

// The message of the product exception the call raises, or "no error".
QString ErrorOf(const std::function<void()>& call);

// As ErrorOf, with a hang guard for readers that might wait on a FIFO: when the call has not ended after
// seconds, the FIFO is opened for writing and closed again (which lets a blocked open go on) and the text
// starts with "hung". The FIFO is made at fifo first (its folder must exist).
QString ErrorOfReadingFifo(const QString& fifo, const std::function<void()>& call, int seconds = 5);

// The factor a sanitizer build stretches hang guards and end-within bounds by: the build's TARNEL_TIME_FACTOR
// (1 in a normal build), or the environment's TARNEL_TIME_FACTOR when set.
int TimeFactor();

// Folders of this build and source tree.
QString SourceDir();
QString FixturesDir();
QString BinDir();

struct ProgramResult {
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

// Runs a program of this build (or any path) with an argument list, no shell, and waits for it.
// The environment is the test's own plus `extraEnv`; fails the test when it cannot start or time runs out.
ProgramResult RunProgram(const QString& program, const QStringList& args, const QProcessEnvironment& extraEnv = {},
                         int timeoutMs = 60000, const QString& workingDir = {});

// Sends the signal to a started program while it runs. False, and nothing sent, once it has ended: its pid is
// then 0, and kill(0, ...) would signal the test's whole process group, ctest and every test beside it.
bool SignalProgram(const QProcess& program, int signal);

QByteArray ReadWholeFile(const QString& path);
void WriteWholeFile(const QString& path, const QByteArray& bytes);

// Splits on LF, dropping the empty piece after a final LF.
QList<QByteArray> SplitLines(const QByteArray& bytes);

} // namespace tarnel::test
