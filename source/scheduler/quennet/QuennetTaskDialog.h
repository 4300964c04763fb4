// Editing a scheduled task: its program, arguments, working folder, whether it is enabled, and its schedule
// with the controls of the wizard's "When" page. Name, account, creator and secrets stay as they were.
#pragma once

#include "QuennetScheduleEditor.h"
#include "TaskScheduler/TaskStore.h"

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLineEdit;
class QPlainTextEdit;

namespace tarnel::quennet {

class TfrmTaskEdit : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTaskEdit(const platform::TaskDefinition& task, QWidget* parent = nullptr);

    // The task as the dialog's controls have it; its first trigger keeps its begin date.
    platform::TaskDefinition Task() const;

    QLineEdit* edtApplication;
    // One argument per line, as they stand.
    QPlainTextEdit* memArguments;
    QLineEdit* edtWorkingDirectory;
    QCheckBox* chkEnabled;
    TScheduleEditor* scheduleEditor;
    QDialogButtonBox* buttons;

private:
    void UpdateOk();

    platform::TaskDefinition m_task;
};

} // namespace tarnel::quennet
