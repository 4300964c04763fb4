// What the wizard's suites share: a task scheduler over a stand-in crontab program in a private folder (so no
// real crontab is touched), a window on it with every question answered by the test, and small files.
#pragma once

#include "StandInCrontab.h"
#include "TaskScheduler/TaskScheduler.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "frmScheduleMainU.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <deque>
#include <gtest/gtest.h>

namespace tarnel::test {

// A folder with the stand-in crontab, the task store and a cron pid file naming this process.
class SchedulerFolder {
public:
    SchedulerFolder()
    {
        writeScript(QStringLiteral("crontab"), kStandInCrontab);
        WriteWholeFile(path("crond.pid"), QByteArray::number(QCoreApplication::applicationPid()));
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    QString writeScript(const QString& name, const QByteArray& text) const
    {
        const QString file = path(name);
        WriteWholeFile(file, text);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return file;
    }

    platform::TaskSchedulerSettings settings() const
    {
        platform::TaskSchedulerSettings s;
        s.crontabProgram = path("crontab");
        s.taskFolder = path("tasks");
        s.runnerPath = BinDir() + QStringLiteral("/tnl-taskrun");
        s.cronPidFile = path("crond.pid");
        return s;
    }
    QByteArray crontab() const { return QFile::exists(path("table")) ? ReadWholeFile(path("table")) : QByteArray(); }

private:
    QTemporaryDir m_dir;
};

// Answers the window's questions from a queue and records them.
class Answers {
public:
    Answers()
    {
        quennet::TfrmScheduleMain::AskHook() = [this](QWidget*, QMessageBox::Icon icon, const QString& text,
                                                      QMessageBox::StandardButtons) {
            asked << text;
            icons << icon;
            if (queue.empty()) {
                ADD_FAILURE() << "unexpected question: " << text.toStdString();
                return QMessageBox::Cancel;
            }
            const QMessageBox::StandardButton a = queue.front();
            queue.pop_front();
            return a;
        };
        quennet::TfrmScheduleMain::FileHook() = [this](QWidget*, const QString& title, const QString&, const QString&,
                                                       bool) {
            fileTitles << title;
            return chooseFile;
        };
    }
    ~Answers()
    {
        quennet::TfrmScheduleMain::AskHook() = nullptr;
        quennet::TfrmScheduleMain::FileHook() = nullptr;
        EXPECT_TRUE(queue.empty()) << "questions that were never asked";
    }
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;

    std::deque<QMessageBox::StandardButton> queue;
    QStringList asked;
    QList<QMessageBox::Icon> icons;
    QString chooseFile;
    QStringList fileTitles;
};

} // namespace tarnel::test
