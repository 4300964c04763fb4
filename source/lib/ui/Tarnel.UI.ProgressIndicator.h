// Shows long work in the small "Working" window while the caller keeps working on the main thread: the other
// windows of the program are disabled while it shows, the caller keeps it current with UpdateProgress and reads
// Cancelled (or hears OnCancel) to stop.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

namespace tarnel {

class TfrmProgress;

enum TProgressDisplay { pdNone, pdSingle, pdDouble };

class TProgressIndicator : public QObject {
    Q_OBJECT
public:
    explicit TProgressIndicator(QObject* owner = nullptr);
    ~TProgressIndicator() override;

    TProgressDisplay ProgressDisplay() const { return m_display; }
    void SetProgressDisplay(TProgressDisplay value);
    int DisplayDelay = 0; // milliseconds between Show and the window appearing
    bool AutoShow = true; // an update while hidden shows the window
    bool DisplayHourGlass = false;
    bool AllowCancel() const { return m_allowCancel; }
    void SetAllowCancel(bool value);
    QString Title() const { return m_title; }
    void SetTitle(const QString& value);
    void SetCancelButtonText(const QString& value);
    void SetMinimiseButtonText(const QString& value);
    void SetShowMinimiseButton(bool value);
    void SetHelpContext(int value);
    // Kept and handed to the window; no estimate is computed.
    void SetShowETA(bool value);
    void SetEstimatedTimeText(const QString& value);

    std::function<void(TProgressIndicator*)> OnCancel;
    // For hosts; the indicator does not fire them.
    std::function<void(TProgressIndicator*)> OnShow;
    std::function<void(TProgressIndicator*)> OnHide;

    void Show(bool reset);
    void Hide();
    // line 0 is the first label and bar, 1 the second. Position and max both -1 leave the bar, both 0 fill it.
    void UpdateProgress(int line, const QString& text, int position, int max);
    void ResetProgress();
    // The window's cancel: only the first press of a showing counts.
    void Cancel();
    bool Cancelled() const { return m_cancelled; }
    bool Showing() const { return m_showing; }
    // The window, created on first use.
    TfrmProgress* GetForm();
    void ApplySettings();

private:
    void Minimise();

    std::unique_ptr<TfrmProgress> m_form;
    TProgressDisplay m_display = pdNone;
    bool m_allowCancel = true;
    QString m_title = QStringLiteral("Working");
    QString m_cancelText = QStringLiteral("&Cancel");
    QString m_minimiseText = QStringLiteral("&Minimise");
    bool m_showMinimise = true;
    int m_helpContext = 0;
    bool m_showETA = true;
    QString m_estimatedTimeText = QStringLiteral("Estimated time to completion");
    bool m_cancelled = false;
    bool m_showing = false;
    bool m_windowsDisabled = false;
    QList<QPointer<QWidget>> m_disabled;
};

} // namespace tarnel
