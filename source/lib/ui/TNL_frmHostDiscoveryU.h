// The window that watches a discovery run: the progress tree, the status and error lines, the elapsed time,
// scan rate, state and overall progress, and the buttons to stop, pause, resume, minimise and close.
#pragma once

#include "Tarnel.Network.HostDiscovery.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <memory>

class QAction;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QStatusBar;
class QTimer;
class QToolBar;

namespace tarnel {

class TVirtualDiscoveryTree;
class TDiscoveryWindowRelay;

// Panel 0 of the status bar: "-" within the first second, else the elapsed time and the average rate.
QString DiscoveryElapsedText(qint64 elapsedSeconds, int totalDiscovered);

class TfrmHostDiscovery : public QWidget {
    Q_OBJECT
public:
    explicit TfrmHostDiscovery(THostDiscovery* discovery);
    ~TfrmHostDiscovery() override;

    // Creates the window of a run and shows it; what the run's threads call goes through the returned view.
    static std::shared_ptr<TDiscoveryProgressView> ShowForDiscovery(THostDiscovery& discovery);

    QToolBar* ToolBar1 = nullptr;
    TVirtualDiscoveryTree* VirtualDiscoveryTree1 = nullptr;
    QPlainTextEdit* memStatus = nullptr;
    QPlainTextEdit* memError = nullptr;
    QStatusBar* dxStatusBar1 = nullptr;
    QLabel* pnlElapsed = nullptr;
    QLabel* pnlState = nullptr;
    QLabel* pnlSubnets = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QAction* actClose = nullptr;
    QAction* actStopDiscovery = nullptr;
    QAction* actPauseDiscovery = nullptr;
    QAction* actRestartDiscovery = nullptr;
    QAction* actMinimise = nullptr;
    QAction* actAutoScroll = nullptr;

    THostDiscovery* Discovery() const { return m_discovery.data(); }

    void AddStatusLine(const QString& text, QPlainTextEdit* memo, bool clear);
    void StatusLine(const QString& text, TIPDiscoveryStatus status);
    void EndDiscovery();
    // Brings the actions and the state panel in line with the engine.
    void ActionList1Update();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void VirtualDiscoveryTree1OverallProgress(int progressPos, int progressMax, int totalDiscovered);
    bool RunActive() const;

    QPointer<THostDiscovery> m_discovery;
    std::shared_ptr<TDiscoveryWindowRelay> m_relay;
    QElapsedTimer m_shown;
    QTimer* m_updateTimer = nullptr;
};

} // namespace tarnel
