#include "Tarnel.Database.Session.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Database.Admin.Firebird.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Firebird.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Strings.h"
#include "Tarnel.XML.Config.h"

#include <QBuffer>
#include <QThread>
#include <optional>

#include <pwd.h>
#include <unistd.h>

namespace tarnel {

namespace {

TLoginDialogHook& LoginDialogHook()
{
    static TLoginDialogHook hook;
    return hook;
}

const QStringList kSessionEvents = {
    QStringLiteral("user_message"),    QStringLiteral("user_logoff"),    QStringLiteral("address_added"),
    QStringLiteral("address_deleted"), QStringLiteral("firewall_event"), QStringLiteral("subnet_added"),
    QStringLiteral("subnet_deleted"),
};

const QString kDefault = QStringLiteral("DEFAULT");

QString OperatingSystemUserName()
{
    if (const passwd* pw = getpwuid(geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    throw ETarnelDBError(QStringLiteral("The operating-system user of this process has no name."));
}

// The bytes of a settings blob: binary blobs arrive as bytes, text blobs as Windows-1252 text.
QByteArray BlobBytes(const platform::FbValue& v)
{
    if (v.kind() == platform::FbValue::Kind::Text)
        return ToWindows1252(v.toString());
    return v.toBytes();
}

} // namespace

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
    m_pool->OnDBConnectionEvent = [this](QObject*, TBaseDBConnection* c, TDBConnectionEventType t) {
        PoolDBConnectionEvent(c, t);
    };
    m_pool->OnDBEventAlert = [this](TBaseDBConnection* sender, const QString& name, int count) {
        Guarded([&] { PoolDBEventAlert(sender, name, count); });
    };
    m_messageTimer.setInterval(10);
    connect(&m_messageTimer, &QTimer::timeout, this, [this] { Guarded([this] { MessageTimerTimer(); }); });
    connect(&m_inactivityTimer, &QTimer::timeout, this, [this] { Guarded([this] { InactivityTimerTimer(); }); });
}

TTarnelDB::~TTarnelDB()
{
    try {
        Disconnect();
    } catch (const std::exception& e) {
        qWarning("Disconnecting the database session failed: %s", e.what());
    }
    for (auto it = m_dataComponents.rbegin(); it != m_dataComponents.rend(); ++it)
        if (*it)
            (*it)->m_tarnelDB = nullptr;
    m_dataComponents.clear();
    m_messageTimer.stop();
    m_inactivityTimer.stop();
    delete m_pool; // before the members its handlers use
    m_pool = nullptr;
}

void TTarnelDB::SetLoginDialogHook(TLoginDialogHook hook)
{
    LoginDialogHook() = std::move(hook);
}

// --- connect and disconnect ---------------------------------------------------------------------------------

bool TTarnelDB::Connect(const QString& caption)
{
    bool result = false;
    m_inactivity = 0;
    try {
        DoStatus(QStringLiteral("Connecting to %1").arg(Databasename));
        NotifyDataComponents(TTarnelDBNotificationEvent::tdeBeforeConnection);
        const QString previousUser = GetUserName();
        if (LoginPrompt && !ShowLoginDialog(caption))
            return false;
        m_currentUser.clear();
        {
            std::optional<THourGlassGuard> busy;
            if (AutoHourGlass)
                busy.emplace();
            // A lost connection whose handling the event loop has not run yet is let go of now, so that
            // handling finds this connect's connection and leaves it alone.
            if (m_connection && !GetConnected())
                LetGoOfLostConnection();
            InternalDisconnect(previousUser);
            AssignPoolSettings();
            result = OpenConnection();
            if (result)
                FinishConnect();
        }
        DoStatus(QStringLiteral("Connected."));
    } catch (...) {
        m_connection = nullptr;
        try {
            m_pool->CloseAllConnections();
        } catch (const std::exception& e) {
            m_pool->Log(QStringLiteral("Closing the connections after a failed connect failed: %1")
                            .arg(QString::fromUtf8(e.what())));
        }
        DoStatus(QStringLiteral("Could not connect"));
        throw;
    }
    return result;
}

bool TTarnelDB::OpenConnection()
{
    if (Username.isEmpty() && !Servername.isEmpty())
        throw ETarnelDBError(QStringLiteral("Windows authentication is only possible for a database opened locally "
                                            "(an empty server name); enter a user name and password for server "
                                            "\"%1\".")
                                 .arg(Servername));
    if (ConnectionType == TTNLConnectionType::tctServerOnly)
        return true;
    m_connection = m_pool->AcquireConnection(false, false);
    if (!m_connection)
        throw ETarnelDBError(QStringLiteral("No database connection is available."));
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
    m_currentUser = Username.isEmpty() ? reported.toUpper() : reported;
}

void TTarnelDB::FinishConnect()
{
    if ((ConnectionType == TTNLConnectionType::tctTNLDatabase
         || ConnectionType == TTNLConnectionType::tctTNLDatabaseNoPrivCheck)
        && AutoRespondToDBEvents) {
        m_totalsLoaded = true;
        DoStatus(QStringLiteral("Setting initial properties..."));
        m_totalAddressCount = GetTotalAddressCount(nullptr, 0);
        m_totalSubnetCount = GetTotalSubnetCount(nullptr, 0);
    }
    m_admin->Username = Username;
    m_admin->Password = Password;
    m_admin->Database = Databasename;
    m_admin->Server = Servername;
    m_admin->Port = Port;
    DoStatus(QStringLiteral("Connected"));
    DoStatus(QStringLiteral("Opening database objects..."));
    NotifyDataComponents(TTarnelDBNotificationEvent::tdeAfterConnection);
    DoDBConnectionEvent(m_connection, TDBConnectionEventType::deAfterLoadedSettings);
}

bool TTarnelDB::ShowLoginDialog(const QString& caption)
{
    if (!LoginDialogHook())
        throw ETarnelError(QStringLiteral("This program has no login dialog: turn the login prompt off and give "
                                          "the login details instead."));
    return LoginDialogHook()(*this, caption);
}

void TTarnelDB::Disconnect()
{
    InternalDisconnect(QString());
}

void TTarnelDB::InternalDisconnect(const QString& settingsUserName)
{
    // A lost connection is no longer attached, but it is still to be let go of and its pool emptied.
    if (!GetConnected() && !(m_handlingLostConnection && m_connection))
        return;
    std::exception_ptr error;
    try {
        if (m_handlingLostConnection) {
            NotifyDataComponents(TTarnelDBNotificationEvent::tdeAfterDisconnection);
            DoDBConnectionEvent(m_connection, TDBConnectionEventType::deAfterDisconnect);
        } else {
            NotifyDataComponents(TTarnelDBNotificationEvent::tdeBeforeDisconnection);
            DoDBConnectionEvent(m_connection, TDBConnectionEventType::deBeforeDisconnect);
            // Without loaded settings there is nothing of the user's to save, and an empty document
            // would overwrite theirs.
            if (ConnectionType == TTNLConnectionType::tctTNLDatabase && SaveSettings && LoadUserSettings)
                SaveStoredSettings(*m_userSettings, false, settingsUserName, true);
        }
        m_pool->CloseAllConnections();
    } catch (...) {
        error = std::current_exception();
    }
    m_connection = nullptr;
    try {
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

TBaseDBConnection* TTarnelDB::RequireConnection()
{
    TBaseDBConnection* c = GetConnection();
    if (!c)
        throw ETarnelDBError(QStringLiteral("Not connected to a database."));
    return c;
}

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
    return Username.isEmpty() || !m_currentUser.isEmpty() ? m_currentUser : Username;
}

bool TTarnelDB::IsSYSDBA() const
{
    return GetUserName().compare(QLatin1String("SYSDBA"), Qt::CaseInsensitive) == 0;
}

QString TTarnelDB::GetConnectionDescription() const
{
    if (Databasename.isEmpty())
        return QStringLiteral("%1/%2").arg(Servername, QString::number(Port));
    return QStringLiteral("%1/%2:%3").arg(Servername, QString::number(Port), AddDefaultDatabaseExt(Databasename));
}

void TTarnelDB::AssignPoolSettings()
{
    // No user name on a local database: the embedded engine opens it as the operating-system user (it would
    // otherwise take root for SYSDBA).
    m_pool->Username = Username.isEmpty() && Servername.isEmpty() ? OperatingSystemUserName() : Username;
    m_pool->Password = Password;
    m_pool->CharSet = CharSet;
    m_pool->Server = Servername;
    m_pool->Database = Databasename;
    m_pool->Port = Port;
}

void TTarnelDB::CheckServerVersion()
{
    int major = 0, minor = 0, release = 0, build = 0;
    if (m_connection->GetServerVersion(major, minor, release, build) && major < 2)
        throw ETarnelDBError(QStringLiteral("Tarnel V3 requires a Firebird database server of V2.0.0.0 or greater. "
                                            "Please upgrade the server and try again."));
}

void TTarnelDB::LoadDatabaseObjects()
{
    DoStatus(QStringLiteral("Checking database version..."));
    CheckVersionHistoryTable();
    CheckDatabaseVersion();
    m_userSettings->Clear();
    m_systemSettings->Clear();
    m_unreadableRows.clear();
    DoStatus(QStringLiteral("Loading table properties..."));
    LoadTableProperties();
    DoStatus(QStringLiteral("Loading field properties..."));
    LoadFieldProperties();
    if (!LoadUserSettings)
        return;
    DoStatus(QStringLiteral("Loading user settings..."));
    if (!LoadStoredSettings(*m_userSettings, false, GetUserName())) {
        m_userSettings->Clear();
        m_userSettings->SubConfigs().AddSubConfig(kDefault, true);
    }
    DoStatus(QStringLiteral("Loading system settings..."));
    if (!LoadStoredSettings(*m_systemSettings, true, GetUserName())) {
        m_systemSettings->Clear();
        m_systemSettings->SubConfigs().AddSubConfig(kDefault, true);
    }
    DoStatus(QStringLiteral("Loading function settings..."));
    LoadDeniedFunctions();
    const TXMLSubConfig* system = GetSystemSettings();
    m_inactivity = system ? system->ReadInteger(QStringLiteral("Timeouts"), QStringLiteral("Inactivity"), 0) : 0;
}

void TTarnelDB::CheckVersionHistoryTable()
{
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE "
                                "RDB$RELATION_NAME='TNL_DATABASE_VERSION_HISTORY'"));
    if (c->GetDataSet().eof())
        throw ETarnelDBError(QStringLiteral(
            "The database you are attempting to open is not a valid Tarnel V3 database. Note that it is not "
            "possible to open an Tarnel V2 database in Tarnel V3. Instead, use the Tarnel V3 Client application to "
            "import the data from your old database."));
}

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
    if (dbVersion == kSupportedDBVersion && appVersion <= kSupportedAppVersion)
        return;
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
    throw ETarnelDBError(
        QStringLiteral("The database could not be opened as your Tarnel application needs to be upgraded."));
}

// --- metadata -----------------------------------------------------------------------------------------------

void TTarnelDB::LoadTableProperties()
{
    m_tables.Clear();
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral("SELECT * FROM TNL_TABLES"));
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
        const auto text = [&](const char* name) { return ds.fieldByName(QLatin1String(name)).toString(); };
        m_tables.Add(text("TABLE_NAME").trimmed(), text("PARENT_TABLE_NAME").trimmed(),
                     text("ASSOCIATED_VIEW_NAME").trimmed(), text("DISPLAY_NAME"),
                     text("USER_EDITABLE") == QLatin1String("T"));
    }
}

void TTarnelDB::LoadFieldProperties()
{
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral("SELECT * FROM TNL_FIELDS"));
    m_fieldProperties.Clear();
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
        const auto value = [&](const char* name) -> const platform::FbValue& {
            return ds.fieldByName(QLatin1String(name));
        };
        const auto isT = [&](const char* name) { return value(name).toString() == QLatin1String("T"); };
        TFieldPropertiesItem& item = m_fieldProperties.Items(
            m_fieldProperties.Add(value("TABLE_NAME").toString().trimmed(), value("FIELD_NAME").toString().trimmed()));
        item.Flags = 0;
        for (int i = 0; i < 7; ++i)
            if (value(kFieldPropertyFlagColumns[i]).toString().compare(QLatin1String("T"), Qt::CaseInsensitive) == 0)
                item.Flags |= 1u << i;
        const QString lookup = value("LOOKUP_TYPE").toString().trimmed();
        item.LookupType = lookup.compare(QLatin1String("F"), Qt::CaseInsensitive) == 0   ? 2
                          : lookup.compare(QLatin1String("E"), Qt::CaseInsensitive) == 0 ? 1
                                                                                         : 0;
        const QString display = value("DISPLAY_NAME").toString();
        item.DisplayName = display.isEmpty() ? FieldNameToCaption(item.FieldName) : display;
        item.FontColour = value("FONT_COLOUR").isNull() ? -1 : static_cast<int>(value("FONT_COLOUR").toInt64());
        item.BackgroundColour =
            value("BACKGROUND_COLOUR").isNull() ? -1 : static_cast<int>(value("BACKGROUND_COLOUR").toInt64());
        item.Bold = isT("BOLD");
        item.Italic = isT("ITALIC");
        item.Underline = isT("UNDERLINE");
        item.ShowInWebGrid = isT("SHOW_IN_WEB_GRID");
        item.IsURL = isT("IS_URL");
        item.IsNonLogField = isT("IS_NON_LOG_FIELD");
        item.MandatoryField = isT("MANDATORY_FIELD");
        item.EditMask = value("EDIT_MASK").toString();
    }

    c->OpenQuery(QStringLiteral("SELECT * FROM FIELD_LOOKUPS"));
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
        const auto value = [&](const char* name) -> const platform::FbValue& {
            return ds.fieldByName(QLatin1String(name));
        };
        TFieldPropertiesItem& item = m_fieldProperties.Items(
            m_fieldProperties.Add(value("TABLE_NAME").toString().trimmed(), value("FIELD_NAME").toString().trimmed()));
        auto lookup = std::make_unique<TLookupItem>();
        lookup->Value = value("LOOKUP_VALUE").toString();
        const QString description = value("LOOKUP_DESCRIPTION").toString();
        lookup->Description = description.isEmpty() ? lookup->Value : description;
        // A NULL colour reads as 0 here, unlike the field entries.
        lookup->FontColour = value("FONT_COLOUR").isNull() ? 0 : static_cast<int>(value("FONT_COLOUR").toInt64());
        lookup->BackgroundColour =
            value("BACKGROUND_COLOUR").isNull() ? 0 : static_cast<int>(value("BACKGROUND_COLOUR").toInt64());
        lookup->Bold = value("BOLD").toString() == QLatin1String("T");
        lookup->Italic = value("ITALIC").toString() == QLatin1String("T");
        lookup->Underline = value("UNDERLINE").toString() == QLatin1String("T");
        item.Lookups.Add(std::move(lookup));
    }
}

void TTarnelDB::LoadDeniedFunctions()
{
    m_deniedFunctions.clear();
    if (IsSYSDBA())
        return;
    TBaseDBConnection* c = RequireConnection();
    c->OpenQuery(QStringLiteral("SELECT * FROM V_DENIED_USER_FUNCTIONS"));
    for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next())
        m_deniedFunctions << ds.fieldByName(QStringLiteral("DENIED_FUNCTION")).toString().trimmed();
}

QString TTarnelDB::GetTableViewName(const QString& tableName) const
{
    for (int i = 0; i < m_tables.Count(); ++i) {
        const TTableListItem& t = m_tables.Items(i);
        if (t.TableName.compare(tableName, Qt::CaseInsensitive) == 0) {
            if (!t.AssociatedViewName.isEmpty())
                return t.AssociatedViewName.toUpper();
            break;
        }
    }
    return tableName.toUpper();
}

bool TTarnelDB::GetFieldTypeInfo(const QString& fieldName, const QString& tableName, int& length, TFieldType& fieldType)
{
    length = -1;
    fieldType = TFieldType::ftUnknown;
    TBaseDBConnection* c = RequireConnection();
    c->SetParams({QStringLiteral("FIELD_NAME"), QStringLiteral("TABLE_NAME")},
                 {TFieldType::ftString, TFieldType::ftString}, {fieldName, tableName});
    c->OpenQuery(
        QStringLiteral("SELECT F.RDB$FIELD_LENGTH, F.RDB$FIELD_TYPE, F.RDB$FIELD_SUB_TYPE FROM RDB$RELATION_FIELDS R "
                       "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE "
                       "WHERE R.RDB$FIELD_NAME = :FIELD_NAME AND R.RDB$RELATION_NAME = :TABLE_NAME"));
    const platform::FbDataSet& ds = c->GetDataSet();
    if (ds.eof())
        return false;
    length = static_cast<int>(ds.field(0).toInt64());
    fieldType = FieldTypeFromFirebird(static_cast<int32_t>(ds.field(1).toInt64()),
                                      ds.field(2).isNull() ? 0 : static_cast<int32_t>(ds.field(2).toInt64()));
    return true;
}

int64_t TTarnelDB::TotalCount(TBaseDBConnection* connection, int64_t id, const char* procedure, const char* column,
                              const char* emptyText)
{
    TBaseDBConnection* c = connection ? connection : RequireConnection();
    const QString arg = id != 0 ? QString::number(id) : QStringLiteral("NULL");
    c->OpenQuery(QStringLiteral("SELECT * FROM %1(%2)").arg(QLatin1String(procedure), arg));
    const platform::FbDataSet& ds = c->GetDataSet();
    if (ds.eof())
        throw ETarnelDBError(QString::fromLatin1(emptyText));
    return ds.fieldByName(QLatin1String(column)).toInt64();
}

int64_t TTarnelDB::GetTotalAddressCount(TBaseDBConnection* connection, int64_t id)
{
    return TotalCount(connection, id, "P_TOTAL_ADDRESS_COUNT", "ADDRESS_COUNT", "Unable to retrieve address count.");
}

int64_t TTarnelDB::GetTotalSubnetCount(TBaseDBConnection* connection, int64_t id)
{
    return TotalCount(connection, id, "P_TOTAL_SUBNET_COUNT", "SUBNET_COUNT", "Unable to retrieve subnet count.");
}

void TTarnelDB::CheckTableRights(const QString&, bool&, bool&, bool&, bool&) {}

// --- settings documents -------------------------------------------------------------------------------------

TXMLSubConfig* TTarnelDB::GetUserSettings() const
{
    return m_userSettings->SubConfigs().Find(kDefault);
}

TXMLSubConfig* TTarnelDB::GetSystemSettings() const
{
    return m_systemSettings->SubConfigs().Find(kDefault);
}

bool TTarnelDB::LoadStoredSettings(TXMLConfig& config, bool isSystem, const QString& userName)
{
    const QString source = isSystem ? QStringLiteral("V_SYSTEM_SETTINGS") : QStringLiteral("V_USER_SETTINGS");
    const QString user = userName.isEmpty() ? GetUserName() : userName;
    TBaseDBConnection* c = RequireConnection();
    c->SetParams({QStringLiteral("USER_NAME")}, {TFieldType::ftString}, {user});
    c->OpenQuery(QStringLiteral("SELECT * FROM %1 WHERE SETTING_NAME='DEFAULT' AND "
                                "(USER_NAME=:USER_NAME OR COALESCE(USER_NAME, '')='')")
                     .arg(source));
    // The user's own row wins over the shared one: saving at disconnect writes the user's row, so loading the
    // shared one in its place would lose the user's settings.
    QByteArray data;
    bool compressed = false;
    bool found = false;
    QString rowUser;
    try {
        for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
            const QString rowName = ds.fieldByName(QStringLiteral("USER_NAME")).toString();
            const bool own = rowName == user;
            if (found && !own)
                continue;
            rowUser = rowName;
            found = true;
            data = BlobBytes(ds.fieldByName(QStringLiteral("SETTING_DATA")));
            compressed = ds.fieldByName(QStringLiteral("COMPRESSED")).toString() == QLatin1String("T");
            if (own)
                break;
        }
    } catch (const std::exception&) {
        if (found)
            m_unreadableRows.insert({isSystem, rowUser});
        return false;
    }
    if (!found)
        return false;
    try {
        QBuffer stream(&data);
        stream.open(QIODevice::ReadOnly);
        config.LoadFromStream(stream, compressed);
    } catch (const std::exception&) {
        // The session carries on with an empty document, but that row keeps what it holds.
        m_unreadableRows.insert({isSystem, rowUser});
        return false;
    }
    m_unreadableRows.erase({isSystem, rowUser});
    return true;
}

void TTarnelDB::SaveStoredSettings(TXMLConfig& config, bool isSystem, const QString& userName, bool commit)
{
    DoStatus(QStringLiteral("Saving settings..."));
    const QString target = isSystem ? QStringLiteral("SYSTEM_SETTINGS") : QStringLiteral("V_USER_SETTINGS");
    const QString user = !isSystem && userName.isEmpty() ? GetUserName() : userName;
    if (m_unreadableRows.contains({isSystem, user})) {
        DoStatus(QStringLiteral("The stored settings could not be read, so they are left as they are."));
        return;
    }
    TBaseDBConnection* c = RequireConnection();
    try {
        QByteArray data;
        {
            QBuffer stream(&data);
            stream.open(QIODevice::WriteOnly);
            config.SaveToStream(stream, true);
        }
        c->SetParams({QStringLiteral("BLOBDATA"), QStringLiteral("USER_NAME")},
                     {TFieldType::ftMemo, TFieldType::ftString}, {data, user});
        c->OpenQuery(QStringLiteral("SELECT SETTING_NAME FROM %1 WHERE SETTING_NAME='DEFAULT' AND USER_NAME=:USER_NAME")
                         .arg(target));
        const bool exists = !c->GetDataSet().eof();
        if (exists)
            c->ExecSQL(QStringLiteral("UPDATE %1 SET SETTING_DATA=:BLOBDATA, COMPRESSED='T' WHERE "
                                      "SETTING_NAME='DEFAULT' AND USER_NAME=:USER_NAME")
                           .arg(target));
        else if (!user.isEmpty())
            c->ExecSQL(QStringLiteral("INSERT INTO %1 (SETTING_NAME, USER_NAME, SETTING_DATA, COMPRESSED) VALUES "
                                      "('DEFAULT', :USER_NAME, :BLOBDATA, 'T')")
                           .arg(target));
        else
            c->ExecSQL(QStringLiteral("INSERT INTO %1 (SETTING_NAME, USER_NAME, SETTING_DATA, COMPRESSED, "
                                      "DEFAULT_SETTINGS) VALUES ('DEFAULT', '', :BLOBDATA, 'T', 'T')")
                           .arg(target));
        if (commit)
            c->Commit();
    } catch (...) {
        if (commit) {
            try {
                c->Rollback();
            } catch (const std::exception& e) {
                qWarning("Rolling back a failed settings save failed: %s", e.what());
            }
        }
        throw;
    }
}

// --- notifications, events and timers ------------------------------------------------------------------------

void TTarnelDB::DoStatus(const QString& text)
{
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

void TTarnelDB::DoUpgradeRequired(bool& cancelConnect, int oldDBVersion, int newDBVersion, int oldAppVersion,
                                  int newAppVersion, const QString& downloadPath)
{
    if (OnUpgradeRequired)
        OnUpgradeRequired(this, cancelConnect, oldDBVersion, newDBVersion, oldAppVersion, newAppVersion, downloadPath);
}

void TTarnelDB::DoEventAlert(TBaseDBConnection* sender, const QString& eventName, int eventCount)
{
    if (EventAlert)
        EventAlert(sender, eventName, eventCount);
}

void TTarnelDB::DoObjectCountChanged()
{
    if (OnDBObjectCountChanged)
        OnDBObjectCountChanged(this);
}

void TTarnelDB::DoDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType)
{
    if (OnDBConnectionEvent)
        OnDBConnectionEvent(this, connection, eventType);
}

void TTarnelDB::PoolDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType)
{
    DoDBConnectionEvent(connection, eventType);
    // The current connection is the session's thread's own; other threads' connections only pass on.
    if (QThread::currentThread() != thread() || !connection || connection != m_connection)
        return;
    if (eventType == TDBConnectionEventType::deAfterDisconnect) {
        DoStatus(QStringLiteral("Disconnected"));
        NotifyDataComponents(TTarnelDBNotificationEvent::tdeAfterDisconnection);
        m_connection = nullptr;
    } else if (eventType == TDBConnectionEventType::deLostConnection && !m_handlingLostConnection) {
        // Reported from inside a call on that very connection: the disconnect, which destroys it, runs from
        // the event loop once that call has returned, and only when that connection is still the current one.
        const int64_t lostId = connection->GetID();
        QMetaObject::invokeMethod(
            this,
            [this, lostId] {
                if (m_connection && m_connection->GetID() == lostId)
                    Guarded([this] { LetGoOfLostConnection(); });
            },
            Qt::QueuedConnection);
    }
}

void TTarnelDB::LetGoOfLostConnection()
{
    if (m_handlingLostConnection)
        return;
    m_handlingLostConnection = true;
    try {
        Disconnect();
    } catch (...) {
        m_handlingLostConnection = false;
        throw;
    }
    m_handlingLostConnection = false;
}

void TTarnelDB::RegisterDataComponent(TTarnelDBDataComponent* component)
{
    if (!component)
        return;
    for (const auto& c : m_dataComponents)
        if (c == component)
            return;
    m_dataComponents.emplace_back(component);
    component->m_tarnelDB = this;
}

void TTarnelDB::UnregisterDataComponent(TTarnelDBDataComponent* component)
{
    if (!component)
        return;
    component->m_tarnelDB = nullptr;
    std::erase_if(m_dataComponents,
                  [component](const QPointer<TTarnelDBDataComponent>& c) { return c.isNull() || c == component; });
}

void TTarnelDB::NotifyDataComponents(TTarnelDBNotificationEvent event)
{
    const auto components = m_dataComponents; // a handler may unregister
    for (const auto& c : components)
        if (c)
            c->DoTarnelDBEvent(this, event);
}

void TTarnelDB::PoolDBEventAlert(TBaseDBConnection* sender, const QString& eventName, int eventCount)
{
    DoEventAlert(sender, eventName, eventCount);
    if (AutoRespondToDBEvents)
        HandleDBEvent(eventName, eventCount);
}

void TTarnelDB::HandleDBEvent(const QString& eventName, int count)
{
    const auto is = [&](const char* name) { return eventName.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    if (is("user_message") || is("user_logoff")) {
        TBaseDBConnection* c = m_pool->AcquireConnection(false, false);
        if (!c)
            return;
        struct Release {
            TDBConnectionPool* pool;
            TBaseDBConnection* c;
            ~Release()
            {
                try {
                    if (c->GetInTransaction())
                        c->Rollback(); // only reads are left open here
                    pool->ReleaseConnection(c, false);
                } catch (const std::exception& e) {
                    qWarning("Giving back an event connection failed: %s", e.what());
                }
            }
        } release{m_pool, c};
        if (is("user_message")) {
            if (!OnDBEventMessage)
                return;
            c->OpenQuery(QStringLiteral(
                "SELECT DISTINCT MSG FROM V_USER_MESSAGES WHERE EXPIRY_DATE>CURRENT_DATE AND BEEN_READ='F'"));
            QStringList messages;
            for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next())
                messages << ds.fieldByName(QStringLiteral("MSG")).toString();
            for (const QString& m : messages)
                OnDBEventMessage(this, m);
            c->StartTransaction();
            c->ExecSQL(QStringLiteral("UPDATE V_USER_MESSAGES SET BEEN_READ='T'"));
            c->Commit();
        } else {
            c->OpenQuery(QStringLiteral("SELECT * FROM V_USER_LOGOFF"));
            if (c->GetDataSet().eof())
                return;
            QThread::msleep(2000);
            c->StartTransaction();
            c->ExecSQL(QStringLiteral("DELETE FROM V_USER_LOGOFF"));
            c->Commit();
            m_pendingMessage = QStringLiteral(
                "You have been forcibly disconnected by the database administrator. Please close any open windows "
                "and reconnect to the database.");
            m_messageTimer.start();
        }
    } else if (is("address_added")) {
        m_totalAddressCount += count;
        DoObjectCountChanged();
    } else if (is("subnet_added")) {
        m_totalSubnetCount += count;
        DoObjectCountChanged();
    } else if (is("address_deleted")) {
        m_totalAddressCount -= count;
        DoObjectCountChanged();
    } else if (is("subnet_deleted")) {
        m_totalSubnetCount -= count;
        DoObjectCountChanged();
    } else if (is("firewall_event")) {
        m_firewallEventPending = true;
    }
}

void TTarnelDB::MessageTimerTimer()
{
    m_messageTimer.stop();
    Disconnect();
    if (OnDBEventMessage)
        OnDBEventMessage(this, m_pendingMessage);
}

void TTarnelDB::InactivityTimerTimer()
{
    if (!GetConnected())
        return;
    m_inactivityTimer.stop();
    m_pendingMessage = QStringLiteral(
        "Your database connection has timed out. Please close any open windows and reconnect to the database.");
    m_messageTimer.start();
}

void TTarnelDB::RouteError(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    DoStatus(text);
    if (m_pool)
        m_pool->Log(text);
}

// --- data components ----------------------------------------------------------------------------------------

TTarnelDBDataComponent::TTarnelDBDataComponent(QObject* owner) : QObject(owner) {}

TTarnelDBDataComponent::~TTarnelDBDataComponent()
{
    TTarnelDBDataComponent::SetTarnelDB(nullptr);
}

void TTarnelDBDataComponent::SetTarnelDB(TTarnelDB* value)
{
    if (m_tarnelDB)
        m_tarnelDB->UnregisterDataComponent(this);
    if (value)
        value->RegisterDataComponent(this);
}

void TTarnelDBDataComponent::DoTarnelDBEvent(TTarnelDB* session, TTarnelDBNotificationEvent event)
{
    if (OnTarnelDBEvent)
        OnTarnelDBEvent(this, session, event);
}

void TTarnelDBDataComponent::ShowHourGlass()
{
    if (AutoHourGlass)
        tarnel::ShowHourGlass();
}

void TTarnelDBDataComponent::HideHourGlass()
{
    if (AutoHourGlass)
        tarnel::HideHourGlass();
}

} // namespace tarnel
