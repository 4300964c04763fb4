// The "Edit Parameters" window a query collection shows before an interactive run.
#pragma once

#include <QDialog>

class QPushButton;

namespace tarnel {

class TParamList;
class TParamPageControl;
class TTarnelDB;

class TfrmParamEditor : public QDialog {
    Q_OBJECT
public:
    explicit TfrmParamEditor(QWidget* parent = nullptr);

    TParamPageControl* ParamPageControl1 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // Shows params for editing; on OK they take the edited values and true is returned. session serves the
    // subnet parameters.
    static bool EditQueryParams(TParamList& params, TTarnelDB* session);

protected:
    void done(int result) override;
};

} // namespace tarnel
