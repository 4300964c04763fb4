// tnl-taskrun run <id> <trigger>: run the task when the trigger fires today (the crontab calls this).
// tnl-taskrun run-now <id>: run the task at once.
// Silent when the task is not due, already running or succeeded; the task's result goes to its run record and
// log. A run that failed says so in one line on stderr and exits 1: cron mails what a job prints.
#include "Process/RuntimeFolder.h"
#include "Tarnel.StopSignals.h"
#include "TaskScheduler/TaskRunner.h"
#include "TaskScheduler/TaskScheduler.h"

#include <QCoreApplication>
#include <QDate>
#include <cstdio>

using namespace tarnel::platform;

namespace {

int Usage()
{
    std::fputs("usage: tnl-taskrun run <task id> <trigger>\n"
               "       tnl-taskrun run-now <task id>\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: the stop signals are passed on to the task's program, which the runner waits for.
    tarnel::InstallStopSignals();
    PrepareRuntimeFolder();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    std::optional<int> trigger;
    if (args.size() == 3 && args[0] == QLatin1String("run")) {
        bool ok = false;
        trigger = args[2].toInt(&ok);
        if (!ok)
            return Usage();
    } else if (!(args.size() == 2 && args[0] == QLatin1String("run-now"))) {
        return Usage();
    }
    try {
        const TaskStore store(qEnvironmentVariable("TNL_TASK_FOLDER",
                                                   TaskSchedulerSettings::defaultTaskFolder()));
        const TaskRunResult result = RunStoredTask(store, args[1], trigger, QDate::currentDate());
        const QString failure = result.failureLine();
        if (failure.isEmpty())
            return 0;
        std::fprintf(stderr, "tnl-taskrun: %s\n", qPrintable(failure));
        return 1;
    } catch (const ETaskSchedulerError& e) {
        std::fprintf(stderr, "tnl-taskrun: %s Error Code: %08X\n", e.what(), unsigned(e.code()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tnl-taskrun: %s\n", e.what());
        return 1;
    }
}
