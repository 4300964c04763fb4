/*
 * Runs a lazily built progress window for work that stays on the calling thread. Each setter
 * stores its value and pushes all settings to the window again, while Show, UpdateProgress and
 * Hide follow the work itself. Show disables the other usable top-level windows and remembers
 * them, and Hide enables just those again. UpdateProgress pumps the event loop, which is how a
 * click on Cancel gets through to set the flag that the caller polls.
 */
#include "Tarnel.UI.ProgressIndicator.h"

#include "TNL_frmProgressU.h"
#include "Tarnel.HourGlass.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace tarnel {

TProgressIndicator::TProgressIndicator(QObject* owner) : QObject(owner) {}

TProgressIndicator::~TProgressIndicator()
{
    // Windows this indicator disabled must not stay so after it has gone.
    for (const QPointer<QWidget>& w : m_disabled)
        if (w)
            w->setEnabled(true);
}

TfrmProgress* TProgressIndicator::GetForm()
{
    if (!m_form) {
        m_form = std::make_unique<TfrmProgress>();
        m_form->OnCancelButtonPressed = [this] { Cancel(); };
        QObject::connect(m_form->btnMinimise, &QPushButton::clicked, this, &TProgressIndicator::Minimise);
    }
    return m_form.get();
}

void TProgressIndicator::SetProgressDisplay(TProgressDisplay value)
{
    m_display = value;
    ApplySettings();
}

void TProgressIndicator::SetAllowCancel(bool value)
{
    m_allowCancel = value;
    ApplySettings();
}

void TProgressIndicator::SetTitle(const QString& value)
{
    m_title = value;
    ApplySettings();
}

void TProgressIndicator::SetCancelButtonText(const QString& value)
{
    m_cancelText = value;
    ApplySettings();
}

void TProgressIndicator::SetMinimiseButtonText(const QString& value)
{
    m_minimiseText = value;
    ApplySettings();
}

void TProgressIndicator::SetShowMinimiseButton(bool value)
{
    m_showMinimise = value;
    ApplySettings();
}

void TProgressIndicator::SetHelpContext(int value)
{
    m_helpContext = value;
    ApplySettings();
}

void TProgressIndicator::SetShowETA(bool value)
{
    m_showETA = value;
    ApplySettings();
}

void TProgressIndicator::SetEstimatedTimeText(const QString& value)
{
    m_estimatedTimeText = value;
    ApplySettings();
}

// Pushes the whole set of settings at once and builds the window if there is none yet, so the
// setters may be called in any order before Show.
void TProgressIndicator::ApplySettings()
{
    TfrmProgress* form = GetForm();
    // With pdNone the second label and bar keep the visibility they had.
    if (m_display != pdNone) {
        form->lblProgress2->setVisible(m_display == pdDouble);
        form->ProgressBar2->setVisible(m_display == pdDouble);
    }
    form->setWindowTitle(m_title);
    form->btnCancel->setEnabled(m_allowCancel);
    form->btnCancel->setText(m_cancelText);
    form->btnMinimise->setText(m_minimiseText);
    form->btnMinimise->setVisible(m_showMinimise);
    form->EstimateText = m_estimatedTimeText;
    form->setProperty("HelpContext", m_helpContext);
    form->setProperty("ShowETA", m_showETA);
    form->adjustSize();
}

void TProgressIndicator::ResetProgress()
{
    TfrmProgress* form = GetForm();
    form->StartTime = QDateTime::currentDateTime();
    for (QProgressBar* bar : {form->ProgressBar1, form->ProgressBar2}) {
        bar->setRange(0, 100);
        bar->setValue(0);
    }
    form->lblProgress1->clear();
    form->lblProgress2->clear();
}

// A second call while showing does nothing, so one Hide is enough to undo the hourglass and the
// disabled windows.
void TProgressIndicator::Show(bool reset)
{
    if (m_showing || m_display == pdNone)
        return;
    m_showing = true;
    if (DisplayHourGlass)
        ShowHourGlass();
    // Show(false) keeps an earlier cancel: Cancelled stays true and further presses are ignored
    // until a Show(true).
    if (reset) {
        m_cancelled = false;
        ResetProgress();
    }
    ApplySettings();
    TfrmProgress* form = GetForm();
    if (!m_windowsDisabled) {
        // Windows that are already disabled are left out of the list, so Hide does not enable one
        // that somebody else had disabled.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != form && w->isWindow() && w->isVisible() && w->isEnabled()) {
                w->setEnabled(false);
                m_disabled << w;
            }
        m_windowsDisabled = true;
    }
    // The other windows are blocked from here on, even while DisplayDelay is still running.
    form->ShowDelayed(DisplayDelay);
}

void TProgressIndicator::Hide()
{
    TfrmProgress* form = GetForm();
    // A show that is still pending must not bring the window up after the work has ended.
    form->tmrShow->stop();
    // The list is emptied before the windows are enabled, so the destructor finds nothing left to
    // do. Entries of windows destroyed meanwhile have become null.
    for (const QPointer<QWidget>& w : std::exchange(m_disabled, {}))
        if (w)
            w->setEnabled(true);
    m_windowsDisabled = false;
    // Releases the hourglass that Show took, so DisplayHourGlass must keep its value between the
    // two calls. A Hide without a Show releases nothing.
    if (m_showing && DisplayHourGlass)
        HideHourGlass();
    m_showing = false;
    form->hide();
}

void TProgressIndicator::UpdateProgress(int line, const QString& text, int position, int max)
{
    TfrmProgress* form = GetForm();
    QLabel* label = line == 0 ? form->lblProgress1 : form->lblProgress2;
    QProgressBar* bar = line == 0 ? form->ProgressBar1 : form->ProgressBar2;
    // An empty text keeps the current one. The label is repainted directly because the event loop
    // may not run before the caller goes on working.
    if (!text.isEmpty() && text != label->text()) {
        label->setText(text);
        label->repaint();
    }
    if (!(position == -1 && max == -1)) {
        // A range of 0 to 0 would turn the bar into Qt's busy indicator, so a full bar is drawn as
        // 1 of 1.
        if (position == 0 && max == 0) {
            bar->setRange(0, 1);
            bar->setValue(1);
        } else {
            // Out-of-range values are pulled in: position 130 of 100 shows 100, and position -1 of
            // 50 shows 0.
            bar->setRange(0, std::max(0, max));
            bar->setValue(std::clamp(position, 0, std::max(0, max)));
        }
        // Keeps the window alive and lets a Cancel click through while the caller works.
        QApplication::processEvents();
    }
    if (!form->isVisible() && AutoShow)
        Show(true);
    // An update brings the window up at once, even when the delay of Show has not run out.
    if (m_display != pdNone) {
        form->tmrShow->stop();
        form->show();
        form->raise();
    }
}

// Stops nothing by itself: the working code has to look at Cancelled or act in OnCancel. The flag
// is set before the handler runs, so a handler that calls Cancel again returns at once.
void TProgressIndicator::Cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (OnCancel)
        OnCancel(this);
}

void TProgressIndicator::Minimise()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            w->showMinimized();
}

} // namespace tarnel
