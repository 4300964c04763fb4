/*
 * Asks the user for database login settings and passes them between a session, the form and the
 * registry. ShowLoginDialog drives the sequence: LoadFromSession fills the controls, Execute runs
 * the modal loop, and StoreToSession copies the result back only after OK. While the form is open,
 * changes to the fields and radio buttons lead to edtServerChange, which decides whether Windows
 * authentication may be offered and whether OK is enabled. Three bit sets of the session steer
 * this: which fields are enabled, which are remembered, and which groups are visible.
 */
#include "TNL_frmDBLoginU.h"

#include "Tarnel.Database.Session.h"
#include "Tarnel.Firebird.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Lists.Database.h"
#include "Tarnel.Registry.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "ui_TNL_frmDBLoginU.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QValidator>

namespace tarnel {

namespace {

// The RegRead and RegWrite calls take this key as it stands, while the recent-entry boxes are
// given it with RegistryRoot() in front.
const QString kLoginKey = QStringLiteral("Common\\Login");

// Typed letters become upper case, as Firebird user names are.
class UpperCaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Edits the text in place and accepts it whatever it holds, so nothing typed is refused. Only
    // a to z change: "sysdba" becomes "SYSDBA", while digits and accented letters stay as they
    // are.
    State validate(QString& input, int&) const override
    {
        for (QChar& c : input)
            if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                c = c.toUpper();
        return Acceptable;
    }
};

// The box shows the registry value when the field is remembered (the default when the value is missing).
void SetLoginControlText(TRegCombo* box, bool remembered, const QString& valueName, const QString& defaultValue)
{
    box->setEditText(remembered ? RegReadString(kLoginKey, valueName, defaultValue) : defaultValue);
}

} // namespace

QString DefaultLoginDatabase()
{
    return RegReadString(kLoginKey, QStringLiteral("Default Database Name"),
                         QStringLiteral("/var/lib/firebird/3.0/data/TNLV3.FDB"));
}

std::function<QString(QWidget*, const QString&)>& TfrmTNLDBLogin::ChooseFileHook()
{
    // One function object for the whole process, handed out by reference so a caller can assign
    // it. While it is empty, btnDatabaseClick opens the real file dialog.
    static std::function<QString(QWidget*, const QString&)> hook;
    return hook;
}

std::function<void(QWidget*, const QString&)>& TfrmTNLDBLogin::InformationHook()
{
    static std::function<void(QWidget*, const QString&)> hook;
    return hook;
}

TfrmTNLDBLogin::TfrmTNLDBLogin(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::TfrmTNLDBLogin>())
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The line edit is the validator's parent and frees it.
    m_ui->edtUserName->lineEdit()->setValidator(new UpperCaseValidator(m_ui->edtUserName->lineEdit()));
    m_ui->cbCharSet->setEditText(QStringLiteral("NONE"));

    // FormCreate: each box loads its recent entries and shows the newest.
    const QString root = RegistryRoot() + kLoginKey;
    // The lists are loaded before the signals are connected, so filling them does not run
    // edtServerChange on a half-prepared form.
    m_ui->edtUserName->SetRegistryKey(root + QStringLiteral("\\Users"));
    m_ui->edtDatabase->SetRegistryKey(root + QStringLiteral("\\Databases"));
    m_ui->edtServer->SetRegistryKey(root + QStringLiteral("\\Servers"));

    // Wraps a handler so that it runs inside RouteErrors with this form as the window, and a
    // failure is reported instead of escaping into Qt's signal delivery.
    const auto guarded = [this](void (TfrmTNLDBLogin::*handler)()) {
        return [this, handler] { RouteErrors(this, [&] { (this->*handler)(); }); };
    };
    connect(m_ui->edtUserName, &QComboBox::editTextChanged, this, guarded(&TfrmTNLDBLogin::edtServerChange));
    connect(m_ui->edtPassword, &QLineEdit::textChanged, this, guarded(&TfrmTNLDBLogin::edtServerChange));
    connect(m_ui->edtDatabase, &QComboBox::editTextChanged, this, guarded(&TfrmTNLDBLogin::edtServerChange));
    connect(m_ui->edtServer, &QComboBox::editTextChanged, this, guarded(&TfrmTNLDBLogin::edtServerChange));
    // clicked fires for the user's clicks, not for setChecked. Code that changes the choice must
    // therefore call rbFirebirdAuthClick itself, as UpdateWindowsAuthOffer does.
    connect(m_ui->rbWindowsAuth, &QRadioButton::clicked, this, guarded(&TfrmTNLDBLogin::rbFirebirdAuthClick));
    connect(m_ui->rbFirebirdAuth, &QRadioButton::clicked, this, guarded(&TfrmTNLDBLogin::rbFirebirdAuthClick));
    connect(m_ui->btnDatabase, &QToolButton::clicked, this, guarded(&TfrmTNLDBLogin::btnDatabaseClick));
    connect(m_ui->btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TfrmTNLDBLogin::~TfrmTNLDBLogin() = default;

bool TfrmTNLDBLogin::Execute(TTarnelDB& session)
{
    m_session = &session;
    return exec() == QDialog::Accepted;
}

void TfrmTNLDBLogin::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    RouteErrors(this, [&] { FormShow(); });
}

// Brings the enabled states up to date first, since the choice of focus depends on them. The first
// usable field wins: password, then database, then server. With Windows authentication chosen the
// password is disabled, so the focus goes to the database.
void TfrmTNLDBLogin::FormShow()
{
    edtServerChange();
    rbFirebirdAuthClick();
    auto& u = *m_ui;
    // isVisibleTo asks whether the group would show along with the form, so the answer does not
    // depend on the form already being on screen.
    if (u.gbUser->isVisibleTo(this) && u.edtPassword->isEnabled())
        u.edtPassword->setFocus();
    else if (u.gbDatabase->isVisibleTo(this) && u.edtDatabase->isEnabled())
        u.edtDatabase->setFocus();
    else if (u.gbServer->isVisibleTo(this) && u.edtServer->isEnabled())
        u.edtServer->setFocus();
}

void TfrmTNLDBLogin::UpdateWindowsAuthOffer()
{
    // The operating-system user exists only for the embedded engine, that is a database opened without a server.
    auto& u = *m_ui;
    // LoadFromSession stores the session's permission in the tnlAllowed property; until then it is
    // unset and reads as false. The enabled state cannot hold the permission, because it also
    // follows the server text and would lose it as soon as a server was typed.
    const bool offered = u.rbWindowsAuth->property("tnlAllowed").toBool() && u.edtServer->currentText().isEmpty();
    u.rbWindowsAuth->setEnabled(offered);
    // Typing a server name while Windows authentication is chosen falls back to Firebird.
    // rbFirebirdAuthClick comes back here through edtServerChange, and the recursion ends because
    // checking one radio button has unchecked the other.
    if (!offered && u.rbWindowsAuth->isChecked()) {
        u.rbFirebirdAuth->setChecked(true);
        rbFirebirdAuthClick();
    }
}

// The common handler for the user, password, database and server fields. The Windows offer is
// settled first because it can change the radio button that the OK test reads.
void TfrmTNLDBLogin::edtServerChange()
{
    auto& u = *m_ui;
    UpdateWindowsAuthOffer();
    const bool userHidden = !u.gbUser->isVisibleTo(this);
    // An empty server names a local database opened through the embedded engine, so it does not block OK.
    const bool databaseOk = !u.edtDatabase->currentText().isEmpty() || !u.gbDatabase->isVisibleTo(this);
    // User "SYSDBA" with an empty password keeps OK disabled. The same fields do not matter when
    // Windows authentication is chosen or the user group is hidden.
    const bool userOk = u.rbWindowsAuth->isChecked() || userHidden
                        || (!u.edtUserName->currentText().isEmpty() && !u.edtPassword->text().isEmpty());
    u.btnOk->setEnabled(databaseOk && userOk);
}

void TfrmTNLDBLogin::rbFirebirdAuthClick()
{
    auto& u = *m_ui;
    const bool firebird = u.rbFirebirdAuth->isChecked();
    // UserNameEnabled keeps the session's permission, so switching to Windows authentication and
    // back does not unlock a user name the session has fixed.
    u.edtUserName->setEnabled(firebird && UserNameEnabled);
    u.edtPassword->setEnabled(firebird);
    u.chkSavePassword->setEnabled(firebird);
    if (firebird && u.edtPassword->isEnabled() && u.gbUser->isVisibleTo(this))
        u.edtPassword->setFocus();
    // Comes last because the OK button depends on the radio choice that has just taken effect.
    edtServerChange();
}

void TfrmTNLDBLogin::btnDatabaseClick()
{
    auto& u = *m_ui;
    const QString server = u.edtServer->currentText();
    // The chooser browses this machine's disk, so its paths mean something only for an empty
    // server (the embedded engine) or a local one.
    if (!server.isEmpty() && !IsLocalHost(server)) {
        const QString text = QStringLiteral(
            "You can only select a database file if you are connecting to the server locally(i.e. the server is "
            "running on this PC). If you are connecting to a remote server, you must enter the path and the "
            "filename manually.");
        if (InformationHook())
            InformationHook()(this, text);
        else
            QMessageBox::information(this, windowTitle(), text, QMessageBox::Ok);
        return;
    }
    const QString start = u.edtDatabase->currentText();
    const QString chosen =
        ChooseFileHook() ? ChooseFileHook()(this, start)
                         : QFileDialog::getOpenFileName(this, QStringLiteral("Open Database"), start,
                                                        QStringLiteral("Tarnel V2 Database (*.fdb);;All Files (*)"));
    if (chosen.isEmpty())
        return;
    // Setting the text also fires editTextChanged, which re-evaluates OK. SaveItems is called
    // explicitly because a path set from code does not pass through the box losing the focus.
    u.edtDatabase->setEditText(AddDefaultDatabaseExt(chosen));
    u.edtDatabase->SaveItems();
}

// OK, Cancel and closing the window all end here, so the entry of a focused box is recorded even
// when the login is cancelled.
void TfrmTNLDBLogin::done(int result)
{
    // A box that had the focus records its entry before the form goes, as leaving it would; a registry that
    // cannot be written is reported and does not keep the user from connecting.
    if (auto* box = qobject_cast<TRegCombo*>(focusWidget()))
        RouteErrors(this, [&] { box->SaveItems(); });
    // Takes the focus out of the edit field while the form is still open, so its focus-out
    // handling runs before QDialog::done closes the form.
    m_ui->btnCancel->setFocus();
    QDialog::done(result);
}

bool TfrmTNLDBLogin::ShowLoginDialog(TTarnelDB& session, const QString& caption)
{
    session.DoStatus(QStringLiteral("Authenticating..."));
    TfrmTNLDBLogin form(QApplication::activeWindow());
    if (!caption.isEmpty())
        form.setWindowTitle(caption);
    // Must come before Execute, because showing the form derives the focus and the OK state from
    // what is loaded here. On Cancel the session's login settings are left untouched.
    form.LoadFromSession(session);
    if (!form.Execute(session)) {
        session.DoStatus(QStringLiteral("Connection cancelled"));
        return false;
    }
    form.StoreToSession(session);
    return true;
}

void TfrmTNLDBLogin::LoadFromSession(const TTarnelDB& session)
{
    auto& u = *m_ui;
    const unsigned enabled = session.EnabledLoginFields;
    const unsigned remembered = session.RegistryLoginFields;
    const unsigned groups = session.VisibleLoginGroups;

    // Kept in a member instead of being applied to the box directly, since rbFirebirdAuthClick
    // combines it with the chosen authentication.
    UserNameEnabled = enabled & elfUsername;
    u.edtPassword->setEnabled(enabled & elfPassword);
    u.edtDatabase->setEnabled(enabled & elfDatabase);
    u.btnDatabase->setEnabled(enabled & elfDatabase);
    u.cbCharSet->setEnabled(enabled & elfCharSet);
    u.edtServer->setEnabled(enabled & elfServer);
    u.edtPort->setEnabled(enabled & elfPort);
    if (!(enabled & elfCharSet)) {
        u.lblCharSet->hide();
        u.cbCharSet->hide();
    }
    if (!(enabled & elfSavePass))
        u.chkSavePassword->hide();

    if (remembered & rlfCharSet) {
        const QString stored = RegReadString(kLoginKey, QStringLiteral("lc_ctype"), session.Login.CharSet);
        // A remembered character set that is no longer in the list falls back to the first entry.
        // The session's own value, in the other branch, is shown even if the list lacks it.
        const int i = u.cbCharSet->findText(stored, Qt::MatchExactly);
        u.cbCharSet->setCurrentIndex(i >= 0 ? i : 0);
    } else {
        u.cbCharSet->setEditText(session.Login.CharSet);
    }
    u.chkSavePassword->setChecked((remembered & rlfSavePass)
                                      ? RegReadBool(kLoginKey, QStringLiteral("Save"), session.SavePassword)
                                      : session.SavePassword);

    // The permission is stored before the server text is set below, because that change already
    // runs UpdateWindowsAuthOffer, which reads it.
    u.rbWindowsAuth->setProperty("tnlAllowed", bool(enabled & elfWindowsAuth));
    u.rbWindowsAuth->setEnabled(enabled & elfWindowsAuth);

    SetLoginControlText(u.edtUserName, remembered & rlfUsername, QStringLiteral("Username"), session.Login.Username);
    SetLoginControlText(u.edtDatabase, remembered & rlfDatabase, QStringLiteral("Database Name"),
                        DefaultLoginDatabase());
    SetLoginControlText(u.edtServer, remembered & rlfServer, QStringLiteral("Server Name"), session.Login.Server);
    const QString port = (remembered & rlfPort)
                             ? RegReadString(kLoginKey, QStringLiteral("Port"), QString::number(session.Login.Port))
                             : QString::number(session.Login.Port);
    // Text that is not a number converts to 0, and the spin box then limits the value to its own
    // range.
    u.edtPort->setValue(port.toInt());

    if ((remembered & rlfWindowsAuth) && u.rbWindowsAuth->isEnabled()) {
        const bool windows = RegReadBool(kLoginKey, QStringLiteral("WindowsAuth"), false);
        (windows ? u.rbWindowsAuth : u.rbFirebirdAuth)->setChecked(true);
    }
    // Runs once the server and the remembered choice are both in place: a stored Windows choice
    // combined with a non-empty server goes back to Firebird authentication.
    UpdateWindowsAuthOffer();

    u.gbUser->setVisible(groups & vlgUser);
    // A visible user group starts with an empty password to be typed. With the group hidden, the
    // field carries the session's password unseen, so that StoreToSession writes the same one back
    // under Firebird authentication.
    u.edtPassword->setText((groups & vlgUser) ? QString() : session.Login.Password);
    u.gbDatabase->setVisible(groups & vlgDatabase);
    u.gbServer->setVisible(groups & vlgServer);
    adjustSize();
    // However long the remembered entries, the buttons stay on the screen.
    if (const QScreen* shown = screen())
        resize(std::min(width(), shown->availableGeometry().width()), height());
}

void TfrmTNLDBLogin::StoreToSession(TTarnelDB& session)
{
    auto& u = *m_ui;
    const unsigned remembered = session.RegistryLoginFields;
    const bool windows = u.rbWindowsAuth->isChecked();
    // Starts from a copy of the session's settings, so members the form has no control for keep
    // their values.
    TDBConnectionSettings login = session.Login;
    login.Server = u.edtServer->currentText();
    login.Port = u.edtPort->value();
    // The embedded engine takes the operating-system user, so a name or password left in the
    // disabled fields must not reach the session.
    if (windows) {
        login.Username.clear();
        login.Password.clear();
    } else {
        login.Username = u.edtUserName->currentText();
        login.Password = u.edtPassword->text();
    }
    login.CharSet = u.cbCharSet->currentText();
    login.Database = u.edtDatabase->currentText();
    session.Login = login;
    session.SavePassword = u.chkSavePassword->isChecked();

    // Written on each accepted login, whatever the remembered set says. With the box unticked an
    // empty string replaces a password stored earlier.
    RegWriteEncryptedString(kLoginKey, QStringLiteral("CheckSum"),
                            u.chkSavePassword->isChecked() ? u.edtPassword->text() : QString(), LoginKey());
    // From here on a value is written only if its bit is set, matching the bits LoadFromSession
    // tests before reading the same names.
    if (remembered & rlfUsername)
        RegWriteString(kLoginKey, QStringLiteral("Username"), u.edtUserName->currentText());
    if (remembered & rlfDatabase)
        RegWriteString(kLoginKey, QStringLiteral("Database Name"), u.edtDatabase->currentText());
    if (remembered & rlfCharSet)
        RegWriteString(kLoginKey, QStringLiteral("lc_ctype"), u.cbCharSet->currentText());
    if (remembered & rlfServer)
        RegWriteString(kLoginKey, QStringLiteral("Server Name"), u.edtServer->currentText());
    if (remembered & rlfPort)
        RegWriteString(kLoginKey, QStringLiteral("Port"), QString::number(u.edtPort->value()));
    if (remembered & rlfWindowsAuth)
        RegWriteBool(kLoginKey, QStringLiteral("WindowsAuth"), windows);
    if (remembered & rlfSavePass)
        RegWriteBool(kLoginKey, QStringLiteral("Save"), u.chkSavePassword->isChecked());
}

} // namespace tarnel
