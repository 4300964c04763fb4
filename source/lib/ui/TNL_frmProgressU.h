// The small stay-on-top "Working" window of the progress indicator: two status lines with a bar each, Minimise
// and Cancel. It can appear after a delay, so short work never flashes it.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tarnel {

class TfrmProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfrmProgress(QWidget* parent = nullptr);

    QLabel* lblProgress1 = nullptr;
    QLabel* lblProgress2 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QProgressBar* ProgressBar2 = nullptr;
    QPushButton* btnMinimise = nullptr;
    QPushButton* btnCancel = nullptr;
    QTimer* tmrShow = nullptr;

    std::function<void()> OnCancelButtonPressed;
    QDateTime StartTime;
    QString EstimateText;

    // 0 shows at once; otherwise the window appears when the delay has passed.
    void ShowDelayed(int delay);

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void tmrShowTimer();
};

} // namespace tarnel
