// The scheduling wizard's only window: the list of scheduled tasks, then one page per step of a new task
// (kind and script, schedule, account, name; the subnets of a discovery), which ends by creating the task.
#pragma once

#include "QuennetScheduleEditor.h"
#include "QuennetTaskList.h"
#include "QuennetTasks.h"
#include "TaskScheduler/TaskScheduler.h"

#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

class QLineEdit;
class QToolButton;

namespace Ui {
class TfrmScheduleMain;
}

namespace tarnel {
class TTarnelDB;
class TReportExport;
class TRegForm;
class TAboutDialog;
} // namespace tarnel

namespace tarnel::platform {
class SingleInstance;
}

namespace tarnel::quennet {

class TfrmScheduleMain : public QWidget {
    Q_OBJECT
public:
    enum Page { wtabScheduleList, wtabSelectScheduleType, wtabSelectWhen, wtabLogon, wtabTaskName, wtabSelectSubnets };

    explicit TfrmScheduleMain(
        platform::TaskSchedulerSettings settings = platform::TaskSchedulerSettings::fromEnvironment(),
        QWidget* parent = nullptr);
    // Stores the e-mail settings.
    ~TfrmScheduleMain() override;

    // A question box; tests answer it instead of a person.
    using TAskHook = std::function<QMessageBox::StandardButton(
        QWidget* parent, QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons)>;
    static TAskHook& AskHook();
    // A file chooser (empty: cancelled); tests answer it too.
    using TFileHook = std::function<QString(QWidget* parent, const QString& title, const QString& filter,
                                            const QString& suffix, bool save)>;
    static TFileHook& FileHook();

    // Where dastrel is: beside this program.
    QString DastrelPath;

    Page ActivePage() const;
    void ShowPage(Page page);
    QString PageTitle(Page page) const;
    QString PageSubtitle(Page page) const;
    // Whether the wizard's Next button may be pressed now.
    bool NextEnabled() const;
    void NextClick();
    void BackClick();

    void LoadEmailSettings();
    void SaveEmailSettings();
    void RefreshTaskList();
    void BuildTask();
    // The task the list's focused row shows; empty for none and for a crontab job of the user's own.
    QString FocusedTaskName() const;
    void actRunTaskExecute();
    void actEditTaskExecute();
    void actDeleteTaskExecute();
    // Brings a window hidden or minimised by the user to the front, as a second start asks.
    void RestoreWindow();
    // A later start's request brings this window to the front, unless the desktop session is ending.
    void AttachOneInstance(platform::SingleInstance& oneInstance);
    // One tick of the list's timer: refreshes while the list page shows and no dialog is open.
    void Timer1Timer();

    // Made on first use, by the list or by task creation, and kept for the life of the window.
    platform::TaskScheduler& Scheduler() const;
    TTarnelDB& TarnelDB1() { return *m_session; }
    TReportExport& ReportExport1() { return *m_reportExport; }
    TTaskListModel& TaskListModel() { return *m_taskModel; }
    QTimer& Timer1() { return m_timer; }

    Ui::TfrmScheduleMain& ui() { return *m_ui; }

    // The handlers of the type page.
    void cbActionTypeChange();
    void rbExportClick();
    void rbSaveReportToFileClick();
    void CommonActionTypeChange();
    void OpenReportExportScript(const QString& fileName);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ResizeToDefault();
    void SetUpTaskList();
    void ConnectFileButton(QToolButton* button, QLineEdit* target, const QString& title, const QString& filter,
                           const QString& suffix, bool save);
    void PageShown(Page page);
    void UpdateButtons();
    void UpdateActions();
    bool TypePageNextRule() const;
    bool LogonPageNextRule() const;
    TTaskKind Kind() const;
    TDatabaseLogin DatabaseLogin() const;
    void WriteObjectFile(const QString& fileName, const QString& section);
    void ShowHelp();
    QMessageBox::StandardButton Ask(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons);
    // Work done while a dialog is open: the list's timer waits.
    template <typename F> void WithTimerPaused(F&& work);

    std::unique_ptr<Ui::TfrmScheduleMain> m_ui;
    platform::TaskSchedulerSettings m_settings;
    mutable std::unique_ptr<platform::TaskScheduler> m_scheduler;
    TTarnelDB* m_session;
    TReportExport* m_reportExport;
    TTaskListModel* m_taskModel;
    TRegForm* m_regForm;
    TAboutDialog* m_about;
    QTimer m_timer;
    int m_pausedCount = 0;
    // The last refresh's error, so one lasting failure is shown once, not every second.
    QString m_lastRefreshError;
    bool m_endingSession = false;
    // Whether the collection named on the type page was read; a task is made only for one that was.
    bool m_collectionLoaded = false;
};

} // namespace tarnel::quennet
