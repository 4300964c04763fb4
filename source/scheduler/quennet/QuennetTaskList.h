// The wizard's first page: the rows of the scheduled tasks, as texts read from the task scheduler. Rows are
// reused from one refresh to the next, so the focused row stays where it was.
#pragma once

#include "TaskScheduler/TaskScheduler.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>
#include <QString>

namespace tarnel::quennet {

struct TTaskNodeData {
    QString Name;
    QString TaskType;
    QString ApplicationPath;
    QString Status;
    QString NextRunTime;
    QString LastRunTime;
    QString Schedule;
    QString Application; // the program's path, for its icon
    int ImageIndex = 0;
    // A job line of the user's own crontab: listed with its schedule and command, never run, edited or deleted.
    bool ReadOnly = false;

    bool operator==(const TTaskNodeData&) const = default;
};

// Fixed images of the list: 0 a task whose program file is missing, 2 + the kind for the wizard's own tasks.
inline constexpr int kImageMissingProgram = 0;
inline constexpr int kImageOtherProgram = 1; // the program's own icon, looked up for the row
inline constexpr int kFirstKindImage = 2;

// Whether the task is one of the wizard's, by the beginning of its creator text.
bool IsOwnTask(const platform::TaskDefinition& task);
// One row's texts. A task that cannot be read shows why in its status.
TTaskNodeData TaskRowOf(const platform::TaskInfo& info);
// One row of a job line of the user's own crontab.
TTaskNodeData CrontabJobRowOf(const platform::CrontabJob& job);
// The rows of a refresh: the wizard's tasks, or, when showAll, every task and then the user's own crontab jobs.
QList<TTaskNodeData> TaskRows(const QList<platform::TaskInfo>& tasks, bool showAll,
                              const QList<platform::CrontabJob>& otherJobs = {});

class TTaskListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TTaskListModel(QObject* parent = nullptr);

    static QStringList ColumnCaptions();
    static QList<int> ColumnWidths();

    // Rows keep their positions: rows are added or removed at the end, the others change in place.
    void SetRows(const QList<TTaskNodeData>& rows);
    const QList<TTaskNodeData>& Rows() const { return m_rows; }
    QString GetNodeTaskName(const QModelIndex& index) const;
    // Whether the row can be run, edited and deleted; false for no row.
    bool IsTaskRow(const QModelIndex& index) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QIcon ImageOf(const TTaskNodeData& row) const;

    QList<TTaskNodeData> m_rows;
    QList<QIcon> m_fixedImages;
};

} // namespace tarnel::quennet
