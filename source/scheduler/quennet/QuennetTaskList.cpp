/*
 * Turns scheduled tasks and crontab jobs into rows of ready-made text and shows them through a
 * table model. TaskRows picks and orders the rows, TaskRowOf and CrontabJobRowOf fill them, and
 * SetRows hands them to the model, which does no lookups of its own except for a program's icon. A
 * row's ImageIndex links the two halves: it is chosen while the row is filled and resolved to an
 * icon in ImageOf.
 */
#include "QuennetTaskList.h"

#include "QuennetTasks.h"
#include "Tarnel.Strings.h"
#include "TaskScheduler/MsTaskUtils.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStyle>

namespace tarnel::quennet {

using namespace platform;

namespace {

QString StatusText(HResult code)
{
    QString text;
    GetTaskStatusText(code, text);
    return text;
}

// The time is used only when the code is S_OK; otherwise the code's text takes its place in the
// column.
QString RunTimeText(const RunTime& run)
{
    return run.code == S_OK ? DefaultDateTimeText(run.time) : StatusText(run.code);
}

} // namespace

// Only the creator text is put in upper case, so the prefix constant must itself be upper case to
// match.
bool IsOwnTask(const TaskDefinition& task)
{
    return task.creator.toUpper().startsWith(QLatin1String(kOwnTaskCreatorPrefix));
}

TTaskNodeData TaskRowOf(const TaskInfo& info)
{
    const TaskDefinition& task = info.definition;
    TTaskNodeData row;
    row.Name = task.name;
    // Cutting off the prefix leaves the kind's name, as CreatorOf put it together; it is both
    // shown and used below to find the image.
    row.TaskType =
        IsOwnTask(task) ? task.creator.mid(int(qstrlen(kOwnTaskCreatorPrefix))) : QStringLiteral("Non Tarnel");
    row.ApplicationPath = task.workingDirectory;
    row.Application = task.applicationName;
    row.Status = info.error.isEmpty() ? StatusText(info.status) : info.error;
    row.NextRunTime = RunTimeText(info.nextRun);
    row.LastRunTime = RunTimeText(info.mostRecentRun);
    // A task without triggers keeps an empty schedule text.
    if (info.triggerCount() > 1)
        row.Schedule = QStringLiteral("Multiple schedule times");
    else if (info.triggerCount() == 1)
        row.Schedule = info.triggerString(0);
    // The position in ActionTypes sets the image: "Host Discovery" is at 1 and gets 2 + 1 = 3. A
    // type not in the list gets its image by whether the program file exists.
    const QStringList kinds = ActionTypes();
    int found = -1;
    for (int i = 0; i < kinds.size(); ++i)
        if (kinds[i].compare(row.TaskType, Qt::CaseInsensitive) == 0)
            found = i;
    if (found >= 0)
        row.ImageIndex = kFirstKindImage + found;
    else
        row.ImageIndex = QFileInfo(task.applicationName).isFile() ? kImageOtherProgram : kImageMissingProgram;
    return row;
}

// A job has no status or run times here, so those texts stay empty. ReadOnly is what makes
// IsTaskRow refuse the row.
TTaskNodeData CrontabJobRowOf(const CrontabJob& job)
{
    TTaskNodeData row;
    row.Name = job.command;
    row.TaskType = QStringLiteral("Non Tarnel");
    row.Schedule = job.schedule;
    row.ReadOnly = true;
    // The program is the command's first word, found as the shell would find it.
    const QString program = job.command.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    // A word with a slash is taken as a path; a bare name is searched for in PATH. If nothing is
    // found the path is empty, isFile is false and the row gets the missing-program image.
    row.Application = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    row.ImageIndex = QFileInfo(row.Application).isFile() ? kImageOtherProgram : kImageMissingProgram;
    return row;
}

QList<TTaskNodeData> TaskRows(const QList<TaskInfo>& tasks, bool showAll, const QList<CrontabJob>& otherJobs)
{
    QList<TTaskNodeData> rows;
    for (const TaskInfo& info : tasks)
        if (showAll || IsOwnTask(info.definition))
            rows << TaskRowOf(info);
    if (showAll)
        for (const CrontabJob& job : otherJobs)
            rows << CrontabJobRowOf(job);
    return rows;
}

TTaskListModel::TTaskListModel(QObject* parent) : QAbstractTableModel(parent)
{
    QStyle* style = QApplication::style();
    // The order follows the image numbers: 0 missing program, 1 an empty place because ImageOf
    // looks that icon up, and from 2 the kinds in the order of ActionTypes.
    m_fixedImages = {style->standardIcon(QStyle::SP_MessageBoxWarning), QIcon(),
                     style->standardIcon(QStyle::SP_DriveHDIcon), style->standardIcon(QStyle::SP_DriveNetIcon),
                     style->standardIcon(QStyle::SP_FileDialogDetailedView)};
}

// The column order here must match ColumnWidths and the cases in data, and the count of 7 is
// repeated in columnCount and headerData.
QStringList TTaskListModel::ColumnCaptions()
{
    return {QStringLiteral("Name"),    QStringLiteral("Type"),          QStringLiteral("Application Path"),
            QStringLiteral("Status"),  QStringLiteral("Next Run Time"), QStringLiteral("Last Run Time"),
            QStringLiteral("Schedule")};
}

QList<int> TTaskListModel::ColumnWidths()
{
    return {200, 100, 150, 250, 120, 120, 220};
}

// Avoids a model reset, which would make views drop their current row and selection. Going from 5
// rows to 3 removes rows 3 and 4; going from 3 to 5 inserts them. The new list must be assigned
// between the begin and end calls, so that rowCount changes when the views expect it.
void TTaskListModel::SetRows(const QList<TTaskNodeData>& rows)
{
    const int oldCount = int(m_rows.size());
    const int newCount = int(rows.size());
    if (newCount < oldCount) {
        beginRemoveRows({}, newCount, oldCount - 1);
        m_rows = rows;
        endRemoveRows();
    } else if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        m_rows = rows;
        endInsertRows();
    } else {
        m_rows = rows;
    }
    // Rows that kept their position may now hold another task, so the whole table is reported as
    // changed. An empty table has no index to report.
    if (newCount > 0)
        emit dataChanged(index(0, 0), index(newCount - 1, columnCount() - 1));
}

QString TTaskListModel::GetNodeTaskName(const QModelIndex& index) const
{
    return index.isValid() && index.row() < m_rows.size() ? m_rows[index.row()].Name : QString();
}

bool TTaskListModel::IsTaskRow(const QModelIndex& index) const
{
    return index.isValid() && index.row() < m_rows.size() && !m_rows[index.row()].ReadOnly;
}

// A valid parent is a cell, and cells of a table have no children.
int TTaskListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TTaskListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 7;
}

// An image number outside the list gives an empty icon.
QIcon TTaskListModel::ImageOf(const TTaskNodeData& row) const
{
    if (row.ImageIndex == kImageOtherProgram)
        return QFileIconProvider().icon(QFileInfo(row.Application));
    return row.ImageIndex >= 0 && row.ImageIndex < m_fixedImages.size() ? m_fixedImages[row.ImageIndex] : QIcon();
}

// The first column alone carries the icon. The tooltip repeats the cell's text, so a text cut off
// by a narrow column can still be read.
QVariant TTaskListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const TTaskNodeData& row = m_rows[index.row()];
    if (role == Qt::DecorationRole && index.column() == 0)
        return ImageOf(row);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (index.column()) {
    case 0:
        return row.Name;
    case 1:
        return row.TaskType;
    case 2:
        return row.ApplicationPath;
    case 3:
        return row.Status;
    case 4:
        return row.NextRunTime;
    case 5:
        return row.LastRunTime;
    case 6:
        return row.Schedule;
    default:
        return {};
    }
}

QVariant TTaskListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 7)
        return ColumnCaptions().at(section);
    return {};
}

} // namespace tarnel::quennet
