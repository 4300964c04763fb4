// A user's crontab as the scheduler reads it: the user's own jobs are bounded in number, each has a schedule
// and a one-line command, and adding one of the scheduler's pairs to the table leaves them as they were.
#include "FuzzSupport.h"
#include "TaskScheduler/CrontabBlock.h"

using namespace tarnel::platform;

namespace {

std::string Show(const QList<CrontabJob>& jobs)
{
    std::string out;
    for (const CrontabJob& j : jobs)
        out += tarnel::fuzz::Show(j.schedule) + " | " + tarnel::fuzz::Show(j.command) + "\n";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray table = tarnel::fuzz::Bytes(data, size);
    const QList<CrontabJob> jobs = OtherCrontabJobs(table);
    FUZZ_CHECK(jobs.size() <= kMaxCrontabJobs, Show(jobs));
    for (const CrontabJob& j : jobs) {
        FUZZ_CHECK(!j.schedule.isEmpty() && !j.command.isEmpty(), Show(jobs));
        FUZZ_CHECK(!j.command.contains(QLatin1Char('\n')) && !j.schedule.contains(QLatin1Char('\n')), Show(jobs));
        // Blanks and tabs part the fields, as cron parts them; other white space belongs to the command.
        FUZZ_CHECK(!j.command.startsWith(QLatin1Char(' ')) && !j.command.startsWith(QLatin1Char('\t'))
                       && !j.command.back().isSpace(),
                   Show(jobs));
    }
    if (jobs.size() < kMaxCrontabJobs) {
        const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
        const QByteArray withPair = EditCrontab(table, {}, ManagedLines(id, 0, QStringLiteral("0 3 * * *"), "'/x'"));
        const QList<CrontabJob> after = OtherCrontabJobs(withPair);
        FUZZ_CHECK(after == jobs, Show(jobs) + "---\n" + Show(after));
    }
    return 0;
}
