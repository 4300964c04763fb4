// The database session of a program: connection settings, the login step, its current connection from its own
// pool, the checks that the server and database are ones the product works with, the product's metadata and
// settings documents, the registered data components, the database events and the inactivity timeout.
// One class, implemented by job: connecting (Tarnel.Database.Session.cpp), metadata (.Session.Metadata.cpp),
// settings documents (.Session.Settings.cpp), data components, database events and timers (.Session.Events.cpp).
#pragma once

#include "Tarnel.Database.ConnectionPool.h"
#include "Tarnel.Lists.Database.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>
#include <utility>

namespace tarnel {

class TXMLConfig;
class TXMLSubConfig;
class TFBDatabaseAdmin;
class TTarnelDB;
class TTarnelDBDataComponent;

enum class TTNLConnectionType { tctServerOnly, tctTNLDatabase, tctAnyDatabase, tctTNLDatabaseNoPrivCheck };

// What the login dialog lets the user change, shows, and keeps in the registry; each a set of flags.
enum TEnabledLoginField : unsigned {
    elfUsername = 1u << 0,
    elfPassword = 1u << 1,
    elfDatabase = 1u << 2,
    elfServer = 1u << 3,
    elfSavePass = 1u << 4,
    elfCharSet = 1u << 5,
    elfPort = 1u << 6,
    elfWindowsAuth = 1u << 7,
};
enum TRegistryLoginField : unsigned {
    rlfUsername = 1u << 0,
    rlfPassword = 1u << 1,
    rlfDatabase = 1u << 2,
    rlfServer = 1u << 3,
    rlfSavePass = 1u << 4,
    rlfCharSet = 1u << 5,
    rlfPort = 1u << 6,
    rlfWindowsAuth = 1u << 7,
};
enum TVisibleLoginGroup : unsigned {
    vlgUser = 1u << 0,
    vlgDatabase = 1u << 1,
    vlgServer = 1u << 2,
};
inline constexpr unsigned kAllLoginFields = 0xFFu;
inline constexpr unsigned kAllLoginGroups = 0x7u;

enum class TTarnelDBNotificationEvent {
    tdeBeforeConnection,
    tdeAfterConnection,
    tdeBeforeDisconnection,
    tdeAfterDisconnection,
};

using TTarnelDBStatus = std::function<void(TTarnelDB* sender, const QString& statusText)>;
using TOnUpgradeRequired =
    std::function<void(TTarnelDB* sender, bool& cancelConnect, int oldDBVersion, int newDBVersion, int oldAppVersion,
                       int newAppVersion, const QString& downloadPath)>;
using TOnDBEventMessage = std::function<void(TTarnelDB* sender, const QString& messageText)>;
using TTarnelDBEvent = std::function<void(TTarnelDB* sender)>;
using TOnTarnelDBNotificationEvent =
    std::function<void(TTarnelDBDataComponent* sender, TTarnelDB* tarnelDB, TTarnelDBNotificationEvent event)>;
// The login dialog, installed by the UI library: true when the user confirmed (the dialog has then written the
// session's settings), false when cancelled.
using TLoginDialogHook = std::function<bool(TTarnelDB& session, const QString& caption)>;

// The versions of the product database this program works with.
inline constexpr int kSupportedDBVersion = 2;
inline constexpr int kSupportedAppVersion = 2;

class TTarnelDB : public QObject {
    Q_OBJECT
public:
    explicit TTarnelDB(QObject* owner = nullptr);
    // Disconnects (errors ignored), unbinds every data component without notifying, then frees what it owns.
    ~TTarnelDB() override;

    static void SetLoginDialogHook(TLoginDialogHook hook);

    // True when connected (for tctServerOnly: the login was taken); false when the login was cancelled. Every
    // failure empties the pool, reports "Could not connect" and propagates.
    bool Connect(const QString& caption = {});
    void Disconnect();
    bool GetConnected() const;
    // The current connection; counts as activity for the inactivity timeout.
    TBaseDBConnection* GetConnection();
    TDBConnectionPool* GetConnectionPool() { return m_pool; }
    QString GetUserName() const;
    bool IsSYSDBA() const;
    QString GetConnectionDescription() const;
    void SetPassword(const QString& value) { Login.Password = value; }
    void SetDatabasename(const QString& value) { Login.Database = value; }

    // Metadata and settings documents.
    TXMLSubConfig* GetUserSettings() const;
    TXMLSubConfig* GetSystemSettings() const;
    TXMLConfig& UserSettings() { return *m_userSettings; }
    TXMLConfig& SystemSettings() { return *m_systemSettings; }
    bool LoadStoredSettings(TXMLConfig& config, bool isSystem, const QString& userName);
    void SaveStoredSettings(TXMLConfig& config, bool isSystem, const QString& userName, bool commit);
    void LoadTableProperties();
    void LoadFieldProperties();
    void LoadDeniedFunctions();
    QString GetTableViewName(const QString& tableName) const;
    bool GetFieldTypeInfo(const QString& fieldName, const QString& tableName, int& length, TFieldType& fieldType);
    int64_t GetTotalAddressCount(TBaseDBConnection* connection, int64_t id);
    int64_t GetTotalSubnetCount(TBaseDBConnection* connection, int64_t id);
    void CheckTableRights(const QString& tableName, bool& canSelect, bool& canInsert, bool& canUpdate, bool& canDelete);
    const TTableList& Tables() const { return m_tables; }
    const TFieldPropertiesList& FieldProperties() const { return m_fieldProperties; }
    const QStringList& DeniedFunctions() const { return m_deniedFunctions; }
    TFBDatabaseAdmin& Admin() { return *m_admin; }

    // Data components and notifications.
    void RegisterDataComponent(TTarnelDBDataComponent* component);
    void UnregisterDataComponent(TTarnelDBDataComponent* component);
    void NotifyDataComponents(TTarnelDBNotificationEvent event);
    int DataComponentCount() const { return static_cast<int>(m_dataComponents.size()); }

    // Database events (the pool's alerts land here) and their effects.
    void PoolDBEventAlert(TBaseDBConnection* sender, const QString& eventName, int eventCount);
    void HandleDBEvent(const QString& eventName, int count);
    int64_t TotalAddressCount() const { return m_totalAddressCount; }
    int64_t TotalSubnetCount() const { return m_totalSubnetCount; }
    bool FirewallEventPending() const { return m_firewallEventPending; }
    bool TotalsLoaded() const { return m_totalsLoaded; }
    int Inactivity() const { return m_inactivity; }
    QTimer& MessageTimer() { return m_messageTimer; }
    QTimer& InactivityTimer() { return m_inactivityTimer; }
    QString CurrentUser() const { return m_currentUser; }

    // Published settings. The login is one object, handed whole to the pool, the administration object and
    // whoever passes it on.
    TDBConnectionSettings Login{.Server = QStringLiteral("localhost"),
                                .Username = QStringLiteral("SYSDBA"),
                                .Port = 3050,
                                .CharSet = QStringLiteral("NONE")};
    bool SavePassword = false;
    bool LoginPrompt = true;
    unsigned EnabledLoginFields = kAllLoginFields;  // TEnabledLoginField flags
    unsigned VisibleLoginGroups = kAllLoginGroups;  // TVisibleLoginGroup flags
    unsigned RegistryLoginFields = kAllLoginFields; // TRegistryLoginField flags
    bool AutoHourGlass = true;
    int HelpContext = 0;
    TTNLConnectionType ConnectionType = TTNLConnectionType::tctTNLDatabase;
    bool SaveSettings = true;
    bool AutoRespondToDBEvents = false;
    bool DatabaseTimeoutEnabled = true;
    bool LoadUserSettings = true;

    TTarnelDBStatus OnStatus;
    TOnUpgradeRequired OnUpgradeRequired;
    TDBConnectionEvent OnDBConnectionEvent;
    TOnDBEventMessage OnDBEventMessage;
    TTarnelDBEvent OnDBObjectCountChanged;
    TDBEventAlert EventAlert;

    void DoStatus(const QString& text);

protected:
    virtual void ShowHourGlass();
    virtual void HideHourGlass();
    virtual void DoUpgradeRequired(bool& cancelConnect, int oldDBVersion, int newDBVersion, int oldAppVersion,
                                   int newAppVersion, const QString& downloadPath);
    virtual void DoEventAlert(TBaseDBConnection* sender, const QString& eventName, int eventCount);
    virtual void DoObjectCountChanged();

private:
    bool ShowLoginDialog(const QString& caption);
    // Steps of Connect: the connection and what is checked and loaded through it (false: not connected), the
    // server's name for the user, and the totals, credentials and notifications of a connect that succeeded.
    bool OpenConnection();
    void ReadCurrentUser();
    void FinishConnect();
    // The current connection, or ETarnelDBError "Not connected to a database." when there is none.
    TBaseDBConnection* RequireConnection();
    void InternalDisconnect(const QString& settingsUserName);
    void AssignPoolSettings();
    void CheckServerVersion();
    void LoadDatabaseObjects();
    // The user and system settings documents, the denied functions and the inactivity timeout.
    void LoadSettingsDocuments();
    void CheckVersionHistoryTable();
    void CheckDatabaseVersion();
    void DoDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType);
    void PoolDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType);
    // Disconnects from a current connection that was lost: nothing is saved, the pool is emptied.
    void LetGoOfLostConnection();
    // The same from the event loop, for the connection lostId if it is still the current one, once no call on it
    // is running.
    void LetGoOfLostConnectionOnceIdle(int64_t lostId);
    int64_t TotalCount(TBaseDBConnection* connection, int64_t id, const char* procedure, const char* column,
                       const char* emptyText);
    void MessageTimerTimer();
    void InactivityTimerTimer();
    // Timers, alerts and queued work never let an exception into the event loop: it ends here.
    void RouteError(const std::exception& error);
    template <typename F> void Guarded(F&& f);

    TDBConnectionPool* m_pool;
    TBaseDBConnection* m_connection = nullptr;
    QTimer m_messageTimer;
    QTimer m_inactivityTimer;
    std::unique_ptr<TXMLConfig> m_userSettings;
    std::unique_ptr<TXMLConfig> m_systemSettings;
    QStringList m_deniedFunctions;
    TTableList m_tables;
    TFieldPropertiesList m_fieldProperties;
    std::vector<QPointer<TTarnelDBDataComponent>> m_dataComponents;
    std::unique_ptr<TFBDatabaseAdmin> m_admin;
    QString m_currentUser;
    // Settings rows (system or not, USER_NAME) found but unreadable in this connect: never overwritten.
    std::set<std::pair<bool, QString>> m_unreadableRows;
    int m_inactivity = 0;
    QString m_pendingMessage;
    bool m_handlingLostConnection = false;
    int64_t m_totalAddressCount = 0;
    int64_t m_totalSubnetCount = 0;
    bool m_firewallEventPending = false;
    bool m_totalsLoaded = false;
};

// The ancestor of every component that works through a session.
class TTarnelDBDataComponent : public QObject {
    Q_OBJECT
public:
    explicit TTarnelDBDataComponent(QObject* owner = nullptr);
    ~TTarnelDBDataComponent() override;

    // Unregisters from the bound session, then registers with value (which binds it); the same session again
    // moves the component to the end of that session's list.
    virtual void SetTarnelDB(TTarnelDB* value);
    virtual TTarnelDB* GetTarnelDB() const { return m_tarnelDB; }
    virtual void DoTarnelDBEvent(TTarnelDB* session, TTarnelDBNotificationEvent event);
    virtual void ShowHourGlass();
    virtual void HideHourGlass();

    TOnTarnelDBNotificationEvent OnTarnelDBEvent;
    bool AutoHourGlass = true;

private:
    friend class TTarnelDB;
    QPointer<TTarnelDB> m_tarnelDB;
};

} // namespace tarnel
