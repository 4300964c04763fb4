/*
 * Hands texts between QString and the forms the scheduler helpers use: one function fills a single
 * static UTF-16 buffer, the other looks a result code up in a constant table. The two share no
 * data. The buffer is the only state that changes, and each conversion overwrites the one before
 * it.
 */
#include "TaskScheduler/MsTaskUtils.h"

#include <array>

namespace tarnel {

using namespace platform;

namespace {

// Each call writes from the start, so characters of an earlier, longer text may remain behind the
// new terminator; they are not part of the result.
std::array<char16_t, kWideBufferChars> g_wideBuffer{};

// One row of the lookup table. The text points to a string literal, so it stays valid for the
// whole run and nobody frees it.
struct StatusText {
    HResult code;
    const char* text;
};

// The texts as the platform words them, "dont" included.
const StatusText kStatusTexts[] = {
    {SCHED_S_TASK_READY, "The task is ready to run at its next scheduled time."},
    {SCHED_S_TASK_RUNNING, "The task is currently running."},
    {SCHED_S_TASK_DISABLED, "The task will not run at the scheduled times because it has been disabled."},
    {SCHED_S_TASK_HAS_NOT_RUN, "The task has not yet run."},
    {SCHED_S_TASK_NO_MORE_RUNS, "There are no more runs scheduled for this task."},
    {SCHED_S_TASK_NOT_SCHEDULED,
     "One or more of the properties that are needed to run this task on a schedule have not been set."},
    {SCHED_S_TASK_TERMINATED, "The last run of the task was terminated by the user."},
    {SCHED_S_TASK_NO_VALID_TRIGGERS,
     "Either the task has no triggers or the existing triggers are disabled or not set."},
    {SCHED_S_EVENT_TRIGGER, "Event triggers dont have set run times."},
    {SCHED_E_TRIGGER_NOT_FOUND, "Trigger not found."},
    {SCHED_E_TASK_NOT_READY, "One or more of the properties that are needed to run this task have not been set."},
    {SCHED_E_TASK_NOT_RUNNING, "There is no running instance of the task to terminate."},
    {SCHED_E_SERVICE_NOT_INSTALLED, "The Task Scheduler Service is not installed on this computer."},
    {SCHED_E_CANNOT_OPEN_TASK, "The task object could not be opened."},
    {SCHED_E_INVALID_TASK, "The object is either an invalid task object or is not a task object."},
    {SCHED_E_ACCOUNT_INFORMATION_NOT_SET,
     "No account information could be found in the Task Scheduler security database for the task indicated."},
    {SCHED_E_ACCOUNT_NAME_NOT_FOUND, "Unable to establish existence of the account specified."},
    {SCHED_E_ACCOUNT_DBASE_CORRUPT,
     "Corruption was detected in the Task Scheduler security database; the database has been reset."},
    {SCHED_E_NO_SECURITY_SERVICES, "Task Scheduler security services are available only on Windows NT."},
    {SCHED_E_UNKNOWN_OBJECT_VERSION, "The task object version is either unsupported or invalid."},
    {SCHED_E_UNSUPPORTED_ACCOUNT_OPTION,
     "The task has been configured with an unsupported combination of account settings and run time options."},
    {SCHED_E_SERVICE_NOT_RUNNING, "The Task Scheduler Service is not running."},
    {E_OUTOFMEMORY, "Not enough memory is available."},
    {E_INVALIDARG, "The arguments are not valid."},
};

}  // namespace

const char16_t* StringToWideBuffer(const QString& s)
{
    // One place is kept for the terminator: a text of 600 characters gives n = 511, one of 3 gives
    // n = 3, and an empty one gives 0, which leaves just the terminator.
    const qsizetype n = std::min<qsizetype>(s.size(), kWideBufferChars - 1);
    std::copy_n(reinterpret_cast<const char16_t*>(s.utf16()), n, g_wideBuffer.begin());
    g_wideBuffer[size_t(n)] = u'\0';
    return g_wideBuffer.data();
}

void GetTaskStatusText(HResult code, QString& text)
{
    // A plain search in table order; with a code listed twice, the earlier row would win.
    for (const StatusText& s : kStatusTexts)
        if (s.code == code) {
            // The texts are decoded as Latin-1, so a new row must keep to that character set.
            text = QString::fromLatin1(s.text);
            return;
        }
}

}  // namespace tarnel
