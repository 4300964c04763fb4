/*
 * Edits a copy of a scheduled task and stores nothing itself. The constructor fills the controls
 * from the task, UpdateOk allows OK only while the input can be used, and Task builds the result
 * from the copy in m_task, overwriting just what the dialog shows, so the other fields come back
 * unchanged.
 */
#include "QuennetTaskDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel::quennet {

using namespace platform;

TfrmTaskEdit::TfrmTaskEdit(const TaskDefinition& task, QWidget* parent) : QDialog(parent), m_task(task)
{
    setObjectName(QStringLiteral("frmTaskEdit"));
    setWindowTitle(task.name);
    edtApplication = new QLineEdit(task.applicationName, this);
    edtApplication->setObjectName(QStringLiteral("edtApplication"));
    memArguments = new QPlainTextEdit(task.arguments.join(QLatin1Char('\n')), this);
    memArguments->setObjectName(QStringLiteral("memArguments"));
    memArguments->setLineWrapMode(QPlainTextEdit::NoWrap);
    edtWorkingDirectory = new QLineEdit(task.workingDirectory, this);
    edtWorkingDirectory->setObjectName(QStringLiteral("edtWorkingDirectory"));
    chkEnabled = new QCheckBox(QStringLiteral("E&nabled"), this);
    chkEnabled->setObjectName(QStringLiteral("chkEnabled"));
    chkEnabled->setChecked(task.enabled);

    auto* schedule = new QGroupBox(QStringLiteral("Schedule"), this);
    scheduleEditor = new TScheduleEditor(schedule);
    // The editor shows the first trigger only. A task with none leaves it at its own starting
    // values: daily, every 1 day.
    if (!task.triggers.isEmpty())
        scheduleEditor->SetChoice(ScheduleOf(task.triggers.first()));
    auto* scheduleLayout = new QVBoxLayout(schedule);
    scheduleLayout->addWidget(scheduleEditor);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(scheduleEditor, &TScheduleEditor::Changed, this, &TfrmTaskEdit::UpdateOk);
    connect(edtApplication, &QLineEdit::textChanged, this, &TfrmTaskEdit::UpdateOk);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Run:"), edtApplication);
    form->addRow(QStringLiteral("Arguments:"), memArguments);
    form->addRow(QStringLiteral("Start in:"), edtWorkingDirectory);
    form->addRow(chkEnabled);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(schedule, 1);
    layout->addWidget(buttons);
    // SetChoice ran before Changed was connected, so the button's first state has to be worked out
    // here.
    UpdateOk();
}

// ScheduleProblem gives an empty text for a usable schedule, so OK needs a program and no problem
// text.
void TfrmTaskEdit::UpdateOk()
{
    buttons->button(QDialogButtonBox::Ok)
        ->setEnabled(!edtApplication->text().isEmpty() && ScheduleProblem(scheduleEditor->Choice()).isEmpty());
}

TaskDefinition TfrmTaskEdit::Task() const
{
    TaskDefinition task = m_task;
    task.applicationName = edtApplication->text();
    const QString arguments = memArguments->toPlainText();
    // Splitting an empty text would give one empty argument, so it is turned into no arguments.
    // Blank lines between others do count: "a", a blank line and "b" are three arguments.
    task.arguments = arguments.isEmpty() ? QStringList() : arguments.split(QLatin1Char('\n'));
    task.workingDirectory = edtWorkingDirectory->text();
    task.enabled = chkEnabled->isChecked();
    // The editor has no control for the begin date, so it is carried over from the old trigger.
    const QDate begin = task.triggers.isEmpty() ? QDate::currentDate() : task.triggers.first().beginDate;
    const TaskTrigger trigger = TriggerOf(scheduleEditor->Choice(), begin);
    // Only the first trigger is replaced; further ones stay in the task as they were.
    if (task.triggers.isEmpty())
        task.triggers = {trigger};
    else
        task.triggers.first() = trigger;
    return task;
}

} // namespace tarnel::quennet
