/*
 * Carries a database session from login to disconnect around one current connection taken from a
 * pool. Connect asks for the login, saves and closes what was open, hands the login to the pool,
 * then checks versions and loads metadata and settings before components are told. The pool
 * reports back through handlers, and a lost connection is let go of later from the event loop,
 * once no call is running on it. Nearly all steps share m_connection, which is cleared when a
 * connection goes, and the user name the server reported, which settings and rights depend on.
 */
#include "Tarnel.Database.Session.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Database.Admin.Firebird.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Firebird.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Strings.h"
#include "Tarnel.XML.Config.h"

#include <QThread>
#include <optional>

#include <pwd.h>
#include <unistd.h>

namespace tarnel {

namespace {

// One hook for all sessions of the process. Being a local static it is built on first use, so it
// can be set even while other static objects are still being initialised.
TLoginDialogHook& LoginDialogHook()
{
    static TLoginDialogHook hook;
    return hook;
}

// The names registered with the server. HandleDBEvent compares against the same ones, so a new
// event needs an entry here and a branch there.
const QStringList kSessionEvents = {
    QStringLiteral("user_message"),    QStringLiteral("user_logoff"),    QStringLiteral("address_added"),
    QStringLiteral("address_deleted"), QStringLiteral("firewall_event"), QStringLiteral("subnet_added"),
    QStringLiteral("subnet_deleted"),
};

// Uses the effective user, whose rights apply when the embedded engine opens the file. The name is
// copied at once because getpwuid returns static storage. A user id without an account entry, as
// can happen in a container, raises the error.
QString OperatingSystemUserName()
{
    if (const passwd* pw = getpwuid(geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    throw ETarnelDBError(QStringLiteral("The operating-system user of this process has no name."));
}


} // namespace

// For code called from timers and pool callbacks, where there is no caller to catch: an exception
// must not travel into Qt's event loop. It becomes a status text and a log line instead.
template <typename F> void TTarnelDB::Guarded(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        RouteError(e);
    } catch (...) {
        RouteError(ETarnelError(QStringLiteral("Unknown error")));
    }
}

// --- construction -------------------------------------------------------------------------------------------

TTarnelDB::TTarnelDB(QObject* owner)
    : QObject(owner), m_pool(new TDBConnectionPool(this)), m_userSettings(std::make_unique<TXMLConfig>()),
      m_systemSettings(std::make_unique<TXMLConfig>()), m_admin(std::make_unique<TFBDatabaseAdmin>())
{
    // Connection events run unguarded, so an error in their handlers reaches the pool call that
    // raised them; database events are guarded.
    m_pool->OnDBConnectionEvent = [this](QObject*, TBaseDBConnection* c, TDBConnectionEventType t) {
        PoolDBConnectionEvent(c, t);
    };
    m_pool->OnDBEventAlert = [this](TBaseDBConnection* sender, const QString& name, int count) {
        Guarded([&] { PoolDBEventAlert(sender, name, count); });
    };
    // The timer is used as a short delay, long enough for the method that starts it to return
    // first. The inactivity timer gets its interval in GetConnection.
    m_messageTimer.setInterval(10);
    connect(&m_messageTimer, &QTimer::timeout, this, [this] { Guarded([this] { MessageTimerTimer(); }); });
    connect(&m_inactivityTimer, &QTimer::timeout, this, [this] { Guarded([this] { InactivityTimerTimer(); }); });
}

TTarnelDB::~TTarnelDB()
{
    // An exception leaving a destructor ends the program, so a failed disconnect is logged and the
    // clean-up goes on.
    try {
        Disconnect();
    } catch (const std::exception& e) {
        qWarning("Disconnecting the database session failed: %s", e.what());
    }
    // Components may outlive the session. Without this their own destructors would unregister from
    // an object that no longer exists.
    for (auto it = m_dataComponents.rbegin(); it != m_dataComponents.rend(); ++it)
        if (*it)
            (*it)->m_tarnelDB = nullptr;
    m_dataComponents.clear();
    m_messageTimer.stop();
    m_inactivityTimer.stop();
    delete m_pool; // before the members its handlers use
    // RouteError checks this pointer before it logs.
    m_pool = nullptr;
}

void TTarnelDB::SetLoginDialogHook(TLoginDialogHook hook)
{
    // Replaces the previous hook for all sessions. After an empty one, a connect with the login
    // prompt on raises an error.
    LoginDialogHook() = std::move(hook);
}

// --- connect and disconnect ---------------------------------------------------------------------------------

bool TTarnelDB::Connect(const QString& caption)
{
    bool result = false;
    // Loading asks for the connection many times, and a timeout left from the previous login would
    // start the inactivity timer meanwhile. LoadSettingsDocuments sets the new value.
    m_inactivity = 0;
    try {
        DoStatus(QStringLiteral("Connecting to %1").arg(Login.Database));
        NotifyDataComponents(TTarnelDBNotificationEvent::tdeBeforeConnection);
        // Taken before the dialog can change Login: the settings still in memory belong to this
        // user and are saved under this name below.
        const QString previousUser = GetUserName();
        // Cancelling the dialog returns before anything is closed, so an existing connection stays
        // in use.
        if (LoginPrompt && !ShowLoginDialog(caption))
            return false;
        // From here GetUserName goes by the new login until the server has reported its own name
        // for it.
        m_currentUser.clear();
        {
            // Optional, so that the guard exists just when the hour-glass is wanted; it ends with
            // this block, also when an exception leaves it.
            std::optional<THourGlassGuard> busy;
            if (AutoHourGlass)
                busy.emplace();
            // A lost connection whose handling the event loop has not run yet is let go of now, so that
            // handling finds this connect's connection and leaves it alone.
            if (m_connection && !GetConnected())
                LetGoOfLostConnection();
            // The old session is saved and closed while the pool still has its settings; the new
            // login is assigned after that.
            InternalDisconnect(previousUser);
            AssignPoolSettings();
            result = OpenConnection();
            if (result)
                FinishConnect();
        }
        DoStatus(QStringLiteral("Connected."));
    } catch (...) {
        // Cleared before the pool closes, so PoolDBConnectionEvent does not take the closing for
        // the end of an established session and notify the components.
        m_connection = nullptr;
        try {
            m_pool->CloseAllConnections();
        } catch (const std::exception& e) {
            // Logged and not thrown, so that the caller gets the reason the connect failed.
            m_pool->Log(QStringLiteral("Closing the connections after a failed connect failed: %1")
                            .arg(QString::fromUtf8(e.what())));
        }
        DoStatus(QStringLiteral("Could not connect"));
        throw;
    }
    return result;
}

// How much is done depends on ConnectionType: server-only opens no database, tctTNLDatabase also
// checks versions, registers events and loads metadata, and the remaining types stop after reading
// the user name.
bool TTarnelDB::OpenConnection()
{
    // Without a user name the operating-system user is used, which the embedded engine accepts but
    // a server reached by name does not. Checked first, before a connection is attempted.
    if (Login.Username.isEmpty() && !Login.Server.isEmpty())
        throw ETarnelDBError(QStringLiteral("Windows authentication is only possible for a database opened locally "
                                            "(an empty server name); enter a user name and password for server "
                                            "\"%1\".")
                                 .arg(Login.Server));
    // Counts as success with m_connection still null, so RequireConnection raises an error in this
    // mode.
    if (ConnectionType == TTNLConnectionType::tctServerOnly)
        return true;
    m_connection = m_pool->AcquireConnection(false, false);
    if (!m_connection)
        throw ETarnelDBError(QStringLiteral("No database connection is available."));
    // Has to come before the loading, which picks settings rows and the SYSDBA exemption by this
    // name.
    ReadCurrentUser();
    if (ConnectionType == TTNLConnectionType::tctTNLDatabase) {
        CheckServerVersion();
        if (AutoRespondToDBEvents)
            m_connection->RegisterEvents(kSessionEvents);
        LoadDatabaseObjects();
    }
    return GetConnected();
}

void TTarnelDB::ReadCurrentUser()
{
    // The server upper-cases a user name given without quotes; the settings rows are the server's user's.
    m_connection->OpenQuery(QStringLiteral("select CURRENT_USER from rdb$database"));
    const QString reported = m_connection->GetDataSet().field(0).toString().trimmed();
    // Logged in as "smith", the server reports "SMITH", which is kept as it is. For an
    // operating-system login the reported name is put in upper case here.
    m_currentUser = Login.Username.isEmpty() ? reported.toUpper() : reported;
}

void TTarnelDB::FinishConnect()
{
    if ((ConnectionType == TTNLConnectionType::tctTNLDatabase
         || ConnectionType == TTNLConnectionType::tctTNLDatabaseNoPrivCheck)
        && AutoRespondToDBEvents) {
        m_totalsLoaded = true;
        DoStatus(QStringLiteral("Setting initial properties..."));
        // Null and 0 ask for the overall totals on the session's own connection. HandleDBEvent
        // later moves these figures up and down, so they have to be read once to start from.
        m_totalAddressCount = GetTotalAddressCount(nullptr, 0);
        m_totalSubnetCount = GetTotalSubnetCount(nullptr, 0);
    }
    // Passed on before the notifications, so a handler that uses the administration object works
    // with the new login.
    m_admin->Login = Login;
    DoStatus(QStringLiteral("Connected"));
    DoStatus(QStringLiteral("Opening database objects..."));
    NotifyDataComponents(TTarnelDBNotificationEvent::tdeAfterConnection);
    // Comes after the components have been told, so the owner's handler finds them already
    // notified. In server-only mode the connection passed is null.
    DoDBConnectionEvent(m_connection, TDBConnectionEventType::deAfterLoadedSettings);
}

bool TTarnelDB::ShowLoginDialog(const QString& caption)
{
    if (!LoginDialogHook())
        throw ETarnelError(QStringLiteral("This program has no login dialog: turn the login prompt off and give "
                                          "the login details instead."));
    // The hook gets this session, so it can fill in Login, which Connect reads afterwards. False
    // makes Connect give up without an error.
    return LoginDialogHook()(*this, caption);
}

void TTarnelDB::Disconnect()
{
    // An empty name lets SaveStoredSettings fall back to the current user; just Connect has to
    // name the previous one.
    InternalDisconnect(QString());
}

// Announces the end, saves the user's settings, closes the pool and clears m_connection. The first
// error is kept and raised at the end, so that a failing handler or save does not leave
// connections open.
void TTarnelDB::InternalDisconnect(const QString& settingsUserName)
{
    // A lost connection is no longer attached, but it is still to be let go of and its pool emptied.
    if (!GetConnected() && !(m_handlingLostConnection && m_connection))
        return;
    std::exception_ptr error;
    try {
        // The server can no longer be reached, so nothing is saved and the components are told
        // straight away that the connection is gone.
        if (m_handlingLostConnection) {
            NotifyDataComponents(TTarnelDBNotificationEvent::tdeAfterDisconnection);
            DoDBConnectionEvent(m_connection, TDBConnectionEventType::deAfterDisconnect);
        } else {
            // Handlers run while the connection is still open and before the save, so they can use
            // it, and what they write to the user settings is stored.
            NotifyDataComponents(TTarnelDBNotificationEvent::tdeBeforeDisconnection);
            DoDBConnectionEvent(m_connection, TDBConnectionEventType::deBeforeDisconnect);
            // Without loaded settings there is nothing of the user's to save, and an empty document
            // would overwrite theirs.
            if (ConnectionType == TTNLConnectionType::tctTNLDatabase && SaveSettings && LoadUserSettings)
                SaveStoredSettings(*m_userSettings, false, settingsUserName, true);
        }
        // m_connection is still set here, which is how PoolDBConnectionEvent recognises the
        // session's own connection as it closes.
        m_pool->CloseAllConnections();
    } catch (...) {
        error = std::current_exception();
    }
    m_connection = nullptr;
    try {
        // Repeated for the case that the block above was left early by an exception and did not
        // get as far as closing.
        m_pool->CloseAllConnections();
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }
    if (error)
        std::rethrow_exception(error);
}

bool TTarnelDB::GetConnected() const
{
    return m_connection && m_connection->GetConnected();
}

// Tests for a connection object, not for whether it is still attached. It goes through
// GetConnection, so using it counts as activity.
TBaseDBConnection* TTarnelDB::RequireConnection()
{
    TBaseDBConnection* c = GetConnection();
    if (!c)
        throw ETarnelDBError(QStringLiteral("Not connected to a database."));
    return c;
}

// Asking for the connection is what counts as user activity: it restarts the timeout, 300 seconds
// becoming an interval of 300000 ms. It touches a QTimer, so it must be called on the session's
// thread. Code that must not prolong the session reads m_connection directly.
TBaseDBConnection* TTarnelDB::GetConnection()
{
    if (!IsSYSDBA() && m_inactivity != 0 && DatabaseTimeoutEnabled) {
        m_inactivityTimer.stop();
        m_inactivityTimer.setInterval(m_inactivity * 1000);
        m_inactivityTimer.start();
    }
    return m_connection;
}

QString TTarnelDB::GetUserName() const
{
    // While connected: the name the server knows the user by, which its rows carry.
    return Login.Username.isEmpty() || !m_currentUser.isEmpty() ? m_currentUser : Login.Username;
}

bool TTarnelDB::IsSYSDBA() const
{
    return GetUserName().compare(QLatin1String("SYSDBA"), Qt::CaseInsensitive) == 0;
}

// Three forms: a local database gives its file name, a server alone gives "db1/3050", and both
// give "db1/3050:" followed by the file name. The default extension is added to the database name.
QString TTarnelDB::GetConnectionDescription() const
{
    // A local database file is opened by the embedded engine: no server and no port take part.
    if (Login.Server.isEmpty() && !Login.Database.isEmpty())
        return AddDefaultDatabaseExt(Login.Database);
    if (Login.Database.isEmpty())
        return QStringLiteral("%1/%2").arg(Login.Server, QString::number(Login.Port));
    // All values go into one arg call, which replaces them in a single pass, so a "%1" inside a
    // path is not taken for a placeholder.
    return QStringLiteral("%1/%2:%3")
        .arg(Login.Server, QString::number(Login.Port), AddDefaultDatabaseExt(Login.Database));
}

void TTarnelDB::AssignPoolSettings()
{
    // No user name on a local database: the embedded engine opens it as the operating-system user (it would
    // otherwise take root for SYSDBA).
    TDBConnectionSettings login = Login;
    // Changed in a copy: Login.Username has to stay empty, because ReadCurrentUser and GetUserName
    // tell an operating-system login by it.
    if (login.Username.isEmpty() && login.Server.isEmpty())
        login.Username = OperatingSystemUserName();
    m_pool->Settings = login;
}

void TTarnelDB::CheckServerVersion()
{
    int major = 0, minor = 0, release = 0, build = 0;
    // A server whose version cannot be determined is let through. Otherwise the major number
    // decides: 1.5 is refused, 2.0 accepted.
    if (m_connection->GetServerVersion(major, minor, release, build) && major < 2)
        throw ETarnelDBError(QStringLiteral("Tarnel V3 requires a Firebird database server of V2.0.0.0 or greater. "
                                            "Please upgrade the server and try again."));
}

// The version checks come first, so that a foreign or outdated database is refused with a clear
// message before its tables are read.
void TTarnelDB::LoadDatabaseObjects()
{
    DoStatus(QStringLiteral("Checking database version..."));
    CheckVersionHistoryTable();
    CheckDatabaseVersion();
    // Documents and unreadable marks may come from another database. With LoadUserSettings off
    // they stay empty, which is why InternalDisconnect does not save them then.
    m_userSettings->Clear();
    m_systemSettings->Clear();
    m_unreadableRows.clear();
    DoStatus(QStringLiteral("Loading table properties..."));
    LoadTableProperties();
    DoStatus(QStringLiteral("Loading field properties..."));
    LoadFieldProperties();
    if (LoadUserSettings)
        LoadSettingsDocuments();
}

void TTarnelDB::CheckVersionHistoryTable()
{
    TBaseDBConnection* c = RequireConnection();
    // Asks the system table, because selecting from a missing table would raise a plain SQL error
    // instead of the explanation below.
    c->OpenQuery(QStringLiteral("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE "
                                "RDB$RELATION_NAME='TNL_DATABASE_VERSION_HISTORY'"));
    if (c->GetDataSet().eof())
        throw ETarnelDBError(QStringLiteral(
            "The database you are attempting to open is not a valid Tarnel V3 database. Note that it is not "
            "possible to open an Tarnel V2 database in Tarnel V3. Instead, use the Tarnel V3 Client application to "
            "import the data from your old database."));
}

// Compares the newest history row with what this program supports. On a mismatch the owner's
// handler may allow the connect; otherwise one of three errors says which side is out of date.
void TTarnelDB::CheckDatabaseVersion()
{
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral(
        "SELECT DATABASE_VERSION, APPLICATION_VERSION, DOWNLOAD_PATH FROM TNL_DATABASE_VERSION_HISTORY WHERE "
        "(VERSION_ID = (SELECT MAX(VERSION_ID) FROM TNL_DATABASE_VERSION_HISTORY))"));
    const platform::FbDataSet& ds = c->GetDataSet();
    if (ds.eof())
        throw ETarnelDBError(QStringLiteral(
            "Your Tarnel database is out of date. Please create a new database using the Tarnel Database "
            "Administrator"));
    const auto dbVersion = static_cast<int>(ds.fieldByName(QStringLiteral("DATABASE_VERSION")).toInt64());
    const auto appVersion = static_cast<int>(ds.fieldByName(QStringLiteral("APPLICATION_VERSION")).toInt64());
    const QString downloadPath = ds.fieldByName(QStringLiteral("DOWNLOAD_PATH")).toString();
    // The database version must match exactly, while the application version is an upper limit. If
    // 12 and 5 were supported, a row with 12 and 4 would pass, but 12 and 6 or 11 and 5 would not.
    if (dbVersion == kSupportedDBVersion && appVersion <= kSupportedAppVersion)
        return;
    // Starts as true, so without a handler a mismatch refuses the connect.
    bool cancelConnect = true;
    DoUpgradeRequired(cancelConnect, dbVersion, kSupportedDBVersion, appVersion, kSupportedAppVersion, downloadPath);
    if (!cancelConnect)
        return;
    if (dbVersion > kSupportedDBVersion)
        throw ETarnelDBError(
            QStringLiteral("The database you are attempting to open was created/updated with a later version of "
                           "Tarnel V3."));
    if (dbVersion < kSupportedDBVersion)
        throw ETarnelDBError(QStringLiteral("The database could not be opened as it needs to be upgraded. To do "
                                            "this, use the Tarnel V3 Database Administrator."));
    // Reached just when the database versions are equal, so it is the application version that is
    // too high.
    throw ETarnelDBError(
        QStringLiteral("The database could not be opened as your Tarnel application needs to be upgraded."));
}

// --- status, hour-glass and the pool's connection events ----------------------------------------------------

void TTarnelDB::DoStatus(const QString& text)
{
    // Also called while Connect handles an exception, where an error from the handler would
    // replace the one to be rethrown.
    if (!OnStatus)
        return;
    try {
        OnStatus(this, text);
    } catch (...) {
        // A status handler never disturbs the session.
    }
}

void TTarnelDB::ShowHourGlass()
{
    if (AutoHourGlass)
        tarnel::ShowHourGlass();
}

void TTarnelDB::HideHourGlass()
{
    if (AutoHourGlass)
        tarnel::HideHourGlass();
}

// The "old" numbers are those found in the database, the "new" ones those this program supports.
// Without a handler cancelConnect keeps the caller's value.
void TTarnelDB::DoUpgradeRequired(bool& cancelConnect, int oldDBVersion, int newDBVersion, int oldAppVersion,
                                  int newAppVersion, const QString& downloadPath)
{
    if (OnUpgradeRequired)
        OnUpgradeRequired(this, cancelConnect, oldDBVersion, newDBVersion, oldAppVersion, newAppVersion, downloadPath);
}

void TTarnelDB::DoDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType)
{
    if (OnDBConnectionEvent)
        OnDBConnectionEvent(this, connection, eventType);
}

void TTarnelDB::PoolDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType)
{
    // Runs on the thread that raised the event, before the thread check below, so the owner's
    // handler must cope with being called off the session's thread.
    DoDBConnectionEvent(connection, eventType);
    if (!connection)
        return;
    if (eventType == TDBConnectionEventType::deLostConnection) {
        // Reported from inside a call on that very connection, on whatever thread the call waits on (the window
        // programs wait off the window's thread): the disconnect, which destroys it, runs from the session's
        // event loop once that call has returned, and only when that connection is still the current one.
        const int64_t lostId = connection->GetID();
        QMetaObject::invokeMethod(this, [this, lostId] { LetGoOfLostConnectionOnceIdle(lostId); }, Qt::QueuedConnection);
        return;
    }
    // The current connection is the session's thread's own; other threads' connections only pass on.
    if (QThread::currentThread() != thread() || connection != m_connection)
        return;
    if (eventType == TDBConnectionEventType::deAfterDisconnect) {
        DoStatus(QStringLiteral("Disconnected"));
        // The components are told while m_connection is still set; it is cleared right after,
        // before the pool goes on.
        NotifyDataComponents(TTarnelDBNotificationEvent::tdeAfterDisconnection);
        m_connection = nullptr;
    }
}

void TTarnelDB::LetGoOfLostConnectionOnceIdle(int64_t lostId)
{
    // A connect or disconnect may have run since the loss was reported. The ids then differ or
    // there is no connection, and nothing is left to do.
    if (m_handlingLostConnection || !m_connection || m_connection->GetID() != lostId)
        return;
    // The loop of the window's events that runs this may be the one a call on that connection waits in (the
    // call that met the loss, still unwinding): the connection is let go of once no call on it is running.
    if (m_connection->GetCallRunning()) {
        // Each retry goes through all the checks again, so it ends by itself if the connection has
        // been replaced meanwhile.
        QTimer::singleShot(10, this, [this, lostId] { LetGoOfLostConnectionOnceIdle(lostId); });
        return;
    }
    Guarded([this] { LetGoOfLostConnection(); });
}

void TTarnelDB::LetGoOfLostConnection()
{
    if (m_handlingLostConnection)
        return;
    // Makes InternalDisconnect take the path without saving, and turns away a nested call from a
    // handler. It has to be reset on both ways out, or later losses would be ignored.
    m_handlingLostConnection = true;
    try {
        Disconnect();
    } catch (...) {
        m_handlingLostConnection = false;
        throw;
    }
    m_handlingLostConnection = false;
}

// Last stop for errors that have no caller. The text goes to the status handler and, while the
// pool exists, to its log.
void TTarnelDB::RouteError(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    DoStatus(text);
    if (m_pool)
        m_pool->Log(text);
}

} // namespace tarnel
