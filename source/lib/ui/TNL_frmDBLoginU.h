// The "Connect" dialog a session shows when its login prompt is on: authentication kind, user and password,
// database and character set, server and port. The session decides which groups show, which fields may change
// and which are remembered under "Common\Login" of the registry root.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

namespace Ui {
class TfrmTNLDBLogin;
}

namespace tarnel {

class TTarnelDB;
class TRegCombo;

class TfrmTNLDBLogin : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTNLDBLogin(QWidget* parent = nullptr);
    ~TfrmTNLDBLogin() override;

    // The session's login step: fills the dialog from the session and the registry, shows it modally and, on OK,
    // writes the session's settings and the remembered values. False when cancelled.
    static bool ShowLoginDialog(TTarnelDB& session, const QString& caption);

    // Fills the form from the session's settings and sets and the remembered values.
    void LoadFromSession(const TTarnelDB& session);
    // Writes the form's values into the session and, as its sets say, the registry.
    void StoreToSession(TTarnelDB& session);
    // Shows the form modally for session; true when closed with OK.
    bool Execute(TTarnelDB& session);

    // The database file chooser (returns the chosen path, empty when cancelled) and the information box; tests
    // answer them instead of a person.
    static std::function<QString(QWidget* parent, const QString& startFile)>& ChooseFileHook();
    static std::function<void(QWidget* parent, const QString& text)>& InformationHook();

    Ui::TfrmTNLDBLogin& ui() { return *m_ui; }
    bool UserNameEnabled = true;

    void edtServerChange();
    void rbFirebirdAuthClick();
    void btnDatabaseClick();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void FormShow();
    void UpdateWindowsAuthOffer();

    std::unique_ptr<Ui::TfrmTNLDBLogin> m_ui;
    TTarnelDB* m_session = nullptr;
};

// Where a database is looked for when nothing was remembered: the "Default Database Name" value of
// "Common\Login", else the Debian server's data folder.
QString DefaultLoginDatabase();

} // namespace tarnel
