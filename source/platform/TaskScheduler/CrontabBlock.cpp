/*
 * Reads and edits the text of a crontab without running anything. ManagedLines writes a task's
 * pair of lines, and the other functions recognise such a pair through ParseMarker and
 * IsJobLineOf, so the written form and these two must change together. Lines are handled as bytes,
 * which lets EditCrontab return foreign lines unchanged whatever their encoding.
 */
#include "TaskScheduler/CrontabBlock.h"

#include "TaskScheduler/SchedCodes.h"

#include <QRegularExpression>

namespace tarnel::platform {

namespace {

const QRegularExpression& MarkerPattern()
{
    // Anchored at both ends: a comment with anything added, even a trailing blank, is not a
    // marker.
    static const QRegularExpression re(QStringLiteral("^# tnl-task ([0-9a-f]{32}) ([0-9]{1,5})$"));
    return re;
}

struct Marker {
    QString id;
    QString trigger;
};

bool ParseMarker(const QByteArray& line, Marker& marker)
{
    // Latin-1 maps each byte to one character, so no line fails to decode.
    const QRegularExpressionMatch m = MarkerPattern().match(QString::fromLatin1(line));
    if (!m.hasMatch())
        return false;
    marker = {m.captured(1), m.captured(2)};
    return true;
}

// The job line of a marker: it ends with the runner's arguments for the same task and trigger.
bool IsJobLineOf(const QByteArray& line, const Marker& marker)
{
    return line.endsWith(QStringLiteral(" run %1 %2").arg(marker.id, marker.trigger).toLatin1());
}

QList<QByteArray> SplitKeepingBytes(const QByteArray& text)
{
    // The final newline would yield one empty entry too many: "a\nb\n" splits into "a", "b" and
    // "". Only that one is dropped, so blank lines at the end of the table survive.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

}  // namespace

QByteArray ManagedLines(const QString& taskId, int trigger, const QString& cronFields, const QByteArray& command)
{
    // The id must be 32 lowercase hex digits and the trigger one to five digits, or the pair will
    // not be recognised later. The fields and the command go in as given, without quoting.
    const QByteArray n = QByteArray::number(trigger);
    return "# tnl-task " + taskId.toLatin1() + ' ' + n + '\n' + cronFields.toLatin1() + ' ' + command + " run "
           + taskId.toLatin1() + ' ' + n + '\n';
}

QByteArray EditCrontab(const QByteArray& crontab, const QSet<QString>& removeIds, const QByteArray& add)
{
    const QList<QByteArray> lines = SplitKeepingBytes(crontab);
    QByteArray out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        Marker marker;
        if (ParseMarker(lines[i], marker) && removeIds.contains(marker.id)) {
            // A marker whose job line is gone or altered is removed alone; the line after it is
            // kept as someone else's.
            if (i + 1 < lines.size() && IsJobLineOf(lines[i + 1], marker))
                ++i;
            continue;
        }
        out += lines[i];
        out += '\n';
    }
    return out + add;
}

QMap<QString, int> ScheduledTasks(const QByteArray& crontab)
{
    const QList<QByteArray> lines = SplitKeepingBytes(crontab);
    QMap<QString, int> found;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        Marker marker;
        // After a lone marker the loop advances by one line only, so a complete pair directly
        // behind it is still counted.
        if (ParseMarker(lines[i], marker) && IsJobLineOf(lines[i + 1], marker)) {
            ++found[marker.id];
            ++i;
        }
    }
    return found;
}

QList<CrontabJob> OtherCrontabJobs(const QByteArray& crontab)
{
    // "NAME = value", the name possibly quoted: how cron tells a variable setting from a job.
    static const QRegularExpression setting(QStringLiteral("^(\"[^\"]*\"|'[^']*'|[^\\s=]+)\\s*="));
    static const QRegularExpression blanks(QStringLiteral("[ \t]+"));
    const QList<QByteArray> lines = SplitKeepingBytes(crontab);
    QList<CrontabJob> jobs;
    for (qsizetype i = 0; i < lines.size() && jobs.size() < kMaxCrontabJobs; ++i) {
        Marker marker;
        // Markers are skipped whatever their id, and a line that does not belong to its marker is
        // then judged as a job of its own.
        if (ParseMarker(lines[i], marker)) {
            if (i + 1 < lines.size() && IsJobLineOf(lines[i + 1], marker))
                ++i;
            continue;
        }
        const QString line = QString::fromUtf8(lines[i]).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || setting.match(line).hasMatch())
            continue;
        const int timeFields = line.startsWith(QLatin1Char('@')) ? 1 : 5;
        const QStringList fields = line.split(blanks);
        // Without anything after the time fields there is no command to report.
        if (fields.size() <= timeFields)
            continue;
        // The command keeps its own spacing: it starts after the last time field.
        qsizetype at = 0;
        // Each pass starts with at on the field itself. "0 5 * * *  tool  -a" gives the schedule
        // "0 5 * * *" and the command "tool  -a", its double blank intact.
        for (int f = 0; f < timeFields; ++f) {
            at = line.indexOf(fields[f], at) + fields[f].size();
            while (at < line.size() && (line[at] == QLatin1Char(' ') || line[at] == QLatin1Char('\t')))
                ++at;
        }
        jobs.append({fields.mid(0, timeFields).join(QLatin1Char(' ')), line.mid(at)});
    }
    return jobs;
}

QByteArray CronShellQuote(const QString& text)
{
    // cron turns an unescaped "%" into a line break, and quotes do not prevent that; a real line
    // break would end the job line.
    for (const QChar c : text)
        if (c == QLatin1Char('%') || c.unicode() < 0x20 || c.unicode() == 0x7F)
            throw ETaskSchedulerError(E_INVALIDARG,
                                      QStringLiteral("A crontab line cannot hold the text \"%1\"").arg(text));
    QByteArray quoted = text.toUtf8();
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and reopens them: it's becomes 'it'\''s'.
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

}  // namespace tarnel::platform
