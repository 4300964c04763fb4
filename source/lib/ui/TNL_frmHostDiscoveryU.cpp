/*
 * Shows a running host discovery in a window of its own and lets the user pause, resume or stop
 * it. ShowForDiscovery creates the window and returns a relay, which the run's threads call; the
 * relay queues each call to the window's thread, where the tree, the two memos and the status bar
 * are updated. Button states and the state text are not pushed by the engine but polled by a
 * timer. EndDiscovery cuts the tie to the engine, after which the window can be closed, and
 * closing deletes it.
 */
#include "TNL_frmHostDiscoveryU.h"

#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.VirtualTrees.DiscoveryTree.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <cmath>
#include <mutex>

namespace tarnel {

namespace {

constexpr int kMaxStatusLines = 2000;

// Pads to at least two digits and never cuts: 7 gives "07" and 123 gives "123".
QString TwoDigits(qint64 n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QPlainTextEdit* MakeMemo(QWidget* parent)
{
    auto* memo = new QPlainTextEdit(parent);
    memo->setReadOnly(true);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The oldest line goes when a new one would pass the limit.
    memo->setMaximumBlockCount(kMaxStatusLines);
    return memo;
}

} // namespace

// What the run's threads call: each call copies its values into a queued call to the window and returns. The
// window detaches itself when it goes, after which the calls are dropped.
class TDiscoveryWindowRelay : public TDiscoveryProgressView {
public:
    explicit TDiscoveryWindowRelay(TfrmHostDiscovery* form) : m_form(form) {}

    // Takes the same lock as post, so it waits for a call that is just being queued. Once it
    // returns, nothing more is posted to the window.
    void Detach()
    {
        std::lock_guard lock(m_lock);
        m_form = nullptr;
    }

    void StatusLine(const QString& text, TIPDiscoveryStatus status) override
    {
        // The text is captured by value because the lambda runs later, when the caller's reference
        // may no longer be valid. The other calls copy their records for the same reason.
        post([text, status](TfrmHostDiscovery& f) { f.StatusLine(text, status); });
    }
    void ClearProgress() override
    {
        post([](TfrmHostDiscovery& f) { f.VirtualDiscoveryTree1->ClearRows(); });
    }
    void SubnetProgress(const TSubnetProgressRec& progress) override
    {
        post([progress](TfrmHostDiscovery& f) { f.VirtualDiscoveryTree1->SubnetProgress(progress); });
    }
    void AddressComplete(const TIPCompleteRec& complete) override
    {
        post([complete](TfrmHostDiscovery& f) { f.VirtualDiscoveryTree1->AddressComplete(complete); });
    }
    void OverallProgress(int position, int maximum, int totalDiscovered) override
    {
        post([=](TfrmHostDiscovery& f) {
            f.VirtualDiscoveryTree1->OverallProgress(position, maximum, totalDiscovered);
        });
    }
    void EndDiscovery() override
    {
        post([](TfrmHostDiscovery& f) { f.EndDiscovery(); });
    }

private:
    template <typename F> void post(F call)
    {
        // Held while posting, so the window cannot go in between; a queued call to a window that has gone
        // since is dropped by Qt with it.
        std::lock_guard lock(m_lock);
        if (!m_form)
            return;
        TfrmHostDiscovery* form = m_form;
        // The form is the context object, so the call runs in its thread and is discarded if the
        // form is destroyed first. Queuing also matters for the lock: a direct call would run the
        // handler while holding it, and a handler that destroyed the window would then block in
        // Detach.
        QMetaObject::invokeMethod(
            form, [form, call = std::move(call)] { RouteErrors(form, [&] { call(*form); }); }, Qt::QueuedConnection);
    }

    std::mutex m_lock;
    TfrmHostDiscovery* m_form;
};

// For 3725 seconds and 10000 addresses: 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, and the
// average 2.68 rounds to 3, giving "01h 02m 05s - 10000 scanned (Average: 3/s)". Below one second
// it returns "-", which also avoids dividing by zero.
QString DiscoveryElapsedText(qint64 elapsedSeconds, int totalDiscovered)
{
    if (elapsedSeconds < 1)
        return QStringLiteral("-");
    const qint64 average = std::llround(double(totalDiscovered) / double(elapsedSeconds));
    return QStringLiteral("%1h %2m %3s - %4 scanned (Average: %5/s)")
        .arg(TwoDigits(elapsedSeconds / 3600), TwoDigits(elapsedSeconds / 60 % 60), TwoDigits(elapsedSeconds % 60))
        .arg(totalDiscovered)
        .arg(average);
}

TfrmHostDiscovery::TfrmHostDiscovery(THostDiscovery* discovery)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint),
      m_discovery(discovery), m_relay(std::make_shared<TDiscoveryWindowRelay>(this))
{
    setObjectName(QStringLiteral("frmHostDiscovery"));
    // The window owns itself: an accepted close deletes it, so no one else may delete it or keep a
    // plain pointer to it after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Tarnel V3 Host Discovery"));
    // Blocks input to the application's other windows, but show() still returns at once, so the
    // discovery can start while the window is open.
    setWindowModality(Qt::ApplicationModal);
    resize(1000, 600);

    auto action = [this](const QString& text, QStyle::StandardPixmap icon) {
        auto* a = new QAction(style()->standardIcon(icon), text, this);
        return a;
    };
    actClose = action(QStringLiteral("&Close"), QStyle::SP_DialogCloseButton);
    actStopDiscovery = action(QStringLiteral("&Stop"), QStyle::SP_MediaStop);
    actPauseDiscovery = action(QStringLiteral("&Pause"), QStyle::SP_MediaPause);
    actRestartDiscovery = action(QStringLiteral("&Resume"), QStyle::SP_MediaPlay);
    actMinimise = action(QStringLiteral("&Minimise"), QStyle::SP_TitleBarMinButton);
    actAutoScroll = action(QStringLiteral("&Auto Scroll"), QStyle::SP_ArrowDown);
    actAutoScroll->setCheckable(true);
    actAutoScroll->setChecked(true);

    ToolBar1 = new QToolBar(this);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    ToolBar1->setIconSize(QSize(32, 32));
    ToolBar1->addAction(actClose);
    ToolBar1->addSeparator();
    ToolBar1->addAction(actStopDiscovery);
    ToolBar1->addAction(actPauseDiscovery);
    ToolBar1->addAction(actRestartDiscovery);
    ToolBar1->addSeparator();
    ToolBar1->addAction(actMinimise);
    ToolBar1->addSeparator();
    ToolBar1->addAction(actAutoScroll);

    VirtualDiscoveryTree1 = new TVirtualDiscoveryTree(this);
    VirtualDiscoveryTree1->SetColumns({QStringLiteral("Subnet"), QStringLiteral("IP Address"), QStringLiteral("CIDR"),
                                       QStringLiteral("Auto Net ID"), QStringLiteral("Responded"),
                                       QStringLiteral("No Response"), QStringLiteral("Total"),
                                       QStringLiteral("Progress")},
                                      {140, 120, 40, 70, 85, 85, 85, 172});
    VirtualDiscoveryTree1->Model().SetImages(
        {style()->standardIcon(QStyle::SP_BrowserReload), style()->standardIcon(QStyle::SP_DialogApplyButton)});
    // The relay hands overall progress to the tree, and the tree passes it on through this
    // callback to the progress bar and the status labels.
    VirtualDiscoveryTree1->OnOverallProgress = [this](TVirtualDiscoveryTree*, int pos, int max, int total) {
        VirtualDiscoveryTree1OverallProgress(pos, max, total);
    };

    memStatus = MakeMemo(this);
    memStatus->setObjectName(QStringLiteral("memStatus"));
    memError = MakeMemo(this);
    memError->setObjectName(QStringLiteral("memError"));
    memError->setStyleSheet(QStringLiteral("QPlainTextEdit { color: red; }"));
    // Stays hidden until the first error, when AddStatusLine makes it visible.
    memError->setVisible(false);
    auto* bottom = new QWidget(this);
    auto* bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->addWidget(memStatus);
    bottomLayout->addWidget(memError);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(VirtualDiscoveryTree1);
    splitter->addWidget(bottom);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);

    dxStatusBar1 = new QStatusBar(this);
    dxStatusBar1->setSizeGripEnabled(false);
    pnlElapsed = new QLabel(QStringLiteral("-"), this);
    pnlElapsed->setMinimumWidth(300);
    pnlState = new QLabel(this);
    pnlState->setMinimumWidth(100);
    pnlState->setAlignment(Qt::AlignCenter);
    pnlSubnets = new QLabel(this);
    pnlSubnets->setMinimumWidth(120);
    pnlSubnets->setAlignment(Qt::AlignCenter);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setFixedWidth(250);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    dxStatusBar1->addWidget(pnlElapsed);
    dxStatusBar1->addWidget(pnlState);
    dxStatusBar1->addWidget(pnlSubnets);
    dxStatusBar1->addWidget(ProgressBar1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ToolBar1);
    layout->addWidget(splitter, 1);
    layout->addWidget(dxStatusBar1);

    // Goes through closeEvent, which refuses while a run is active, so the action cannot bypass
    // that check.
    connect(actClose, &QAction::triggered, this, [this] { close(); });
    connect(actStopDiscovery, &QAction::triggered, this, [this] {
        RouteErrors(this, [&] {
            // EndDiscovery clears the pointer, so a click arriving after the run has ended does
            // nothing to the engine.
            if (m_discovery)
                m_discovery->StopDiscovery();
            // Shows the new state at once instead of at the next timer tick.
            ActionList1Update();
        });
    });
    connect(actPauseDiscovery, &QAction::triggered, this, [this] {
        RouteErrors(this, [&] {
            if (m_discovery)
                m_discovery->PauseDiscovery();
            ActionList1Update();
        });
    });
    connect(actRestartDiscovery, &QAction::triggered, this, [this] {
        RouteErrors(this, [&] {
            if (m_discovery)
                m_discovery->ResumeDiscovery();
            ActionList1Update();
        });
    });
    // The window is application modal, so minimising it alone would leave the other windows
    // visible but blocked. All visible top-level windows go down together.
    connect(actMinimise, &QAction::triggered, this, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                w->showMinimized();
    });
    connect(actAutoScroll, &QAction::toggled, this,
            [this](bool checked) { VirtualDiscoveryTree1->AutoScroll = checked; });

    // Running, paused and stopping are read from the engine ten times a second, so a change made
    // elsewhere shows up within about 100 ms.
    m_updateTimer = new QTimer(this);
    m_updateTimer->setInterval(100);
    connect(m_updateTimer, &QTimer::timeout, this, [this] { ActionList1Update(); });
    m_updateTimer->start();
    ActionList1Update();
}

TfrmHostDiscovery::~TfrmHostDiscovery()
{
    // The run may still hold the relay through its shared pointer. Detaching here, before the
    // members and child widgets go, turns its later calls into no-ops.
    m_relay->Detach();
}

// The caller receives the relay and not the window, so its threads never touch a widget directly.
// The window does not own the engine: the engine must stay alive until the queued EndDiscovery has
// run, since the timer keeps querying it until then.
std::shared_ptr<TDiscoveryProgressView> TfrmHostDiscovery::ShowForDiscovery(THostDiscovery& discovery)
{
    auto* form = new TfrmHostDiscovery(&discovery); // freed when it closes
    // An empty text with the clear flag only empties the memo; no line is added and its visibility
    // does not change.
    form->AddStatusLine(QString(), form->memStatus, true);
    form->AddStatusLine(QString(), form->memError, true);
    form->ProgressBar1->setVisible(true);
    if (QScreen* screen = QApplication::primaryScreen()) {
        QRect frame = form->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        form->move(frame.topLeft());
    }
    form->show();
    // The engine counts as running only once this call has returned.
    QTimer::singleShot(0, form, [form] { form->ActionList1Update(); });
    return form->m_relay;
}

bool TfrmHostDiscovery::RunActive() const
{
    return m_discovery && m_discovery->Running();
}

void TfrmHostDiscovery::ActionList1Update()
{
    const bool running = RunActive();
    // The engine is asked only when running is true, which also guarantees that m_discovery is not
    // null here.
    const bool paused = running && m_discovery->Paused();
    const bool stopping = running && m_discovery->Stopping();
    actClose->setEnabled(!running);
    actPauseDiscovery->setEnabled(running && !paused && !stopping);
    // Stop is unavailable during a pause, so a paused run has to be resumed before it can be
    // stopped.
    actStopDiscovery->setEnabled(running && !paused && !stopping);
    actRestartDiscovery->setEnabled(running && paused);
    QString state = QStringLiteral("Active");
    if (!running)
        state = QStringLiteral("Idle");
    else if (paused)
        state = QStringLiteral("Paused");
    else if (stopping)
        state = QStringLiteral("Stopping");
    // This runs on each timer tick, so the label is touched only when the text really changes.
    if (pnlState->text() != state)
        pnlState->setText(state);
}

// Without the clear flag the memo is made visible even if the text is empty, which is how the
// error memo first appears.
void TfrmHostDiscovery::AddStatusLine(const QString& text, QPlainTextEdit* memo, bool clear)
{
    if (clear)
        memo->clear();
    else
        memo->setVisible(true);
    if (text.isEmpty())
        return;
    // Read once, so the seconds and the milliseconds in the stamp belong to the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    const QString stamp = locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ')
                          + now.time().toString(QStringLiteral("HH:mm:ss"));
    // The time part reads like 14:07:09:045, followed by a tab. All three values are inserted in
    // one call, so a "%1" inside the message is kept as text.
    memo->appendPlainText(QStringLiteral("%1:%2\t%3").arg(stamp, now.toString(QStringLiteral("zzz")), text));
    if (actAutoScroll->isChecked()) {
        memo->moveCursor(QTextCursor::End);
        memo->ensureCursorVisible();
    }
}

void TfrmHostDiscovery::StatusLine(const QString& text, TIPDiscoveryStatus status)
{
    // These three states go to the red memo, any other to the normal one.
    const bool error = status == TIPDiscoveryStatus::isErrorGeneral || status == TIPDiscoveryStatus::isErrorDiscovery
                       || status == TIPDiscoveryStatus::isErrorDB;
    AddStatusLine(text, error ? memError : memStatus, false);
}

void TfrmHostDiscovery::EndDiscovery()
{
    ProgressBar1->setVisible(false);
    // The engine forgets this window now; a later run of it gets a window of its own.
    m_discovery = nullptr;
    // With the pointer cleared, RunActive is false, so this enables Close and shows "Idle".
    ActionList1Update();
}

void TfrmHostDiscovery::VirtualDiscoveryTree1OverallProgress(int progressPos, int progressMax, int totalDiscovered)
{
    // Position 3 of maximum 9 gives 33.3, shown as 33. A maximum of 0 counts as complete, which
    // avoids a division by zero.
    ProgressBar1->setValue(
        progressMax == 0 ? 100 : static_cast<int>(std::lround(double(progressPos) / double(progressMax) * 100.0)));
    // Both numbers count from zero, so position 3 with maximum 9 reads "4 of 10".
    pnlSubnets->setText(QStringLiteral("%1 of %2").arg(progressPos + 1).arg(progressMax + 1));
    pnlElapsed->setText(DiscoveryElapsedText(m_shown.isValid() ? m_shown.elapsed() / 1000 : 0, totalDiscovered));
}

void TfrmHostDiscovery::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The action was checked in the constructor before its toggled signal was connected, so the
    // tree has to be given the initial setting here.
    VirtualDiscoveryTree1->AutoScroll = actAutoScroll->isChecked();
    // The clock starts at the first show only; minimising and restoring the window does not reset
    // the elapsed time.
    if (!m_shown.isValid())
        m_shown.start();
}

void TfrmHostDiscovery::closeEvent(QCloseEvent* event)
{
    // The window watches a run until it ends; closing it under a running engine would hide a run that goes on.
    if (RunActive()) {
        // Ignoring the event also prevents the deletion that WA_DeleteOnClose would otherwise
        // bring while the engine is still reporting.
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

} // namespace tarnel
