// Morwick's window: a wizard whose welcome page offers the maintenance operations, connects as the chosen
// operation needs, shows the operation's own pages and runs the operation on a shared log page.
#pragma once

#include "Morwick.FileList.h"
#include "Tarnel.Database.AliasIncludes.h"
#include "Tarnel.Database.Aliases.h"
#include "Tarnel.Database.Connection.h"
#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Database.SecurityImport.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTextEdit;
class QTreeWidget;

namespace tarnel {

class TAboutDialog;
struct TMaintenanceOutput;
class TTarnelDB;
class TRegForm;

// How an operation connects when the welcome page is left.
enum class TMorwickConnect { Database, ServerOnly, DatabaseAsSYSDBA, None };

// One maintenance operation, by its tag (1..11).
struct TMorwickOperation {
    int Tag;
    const char* RadioName;
    const char* Caption;
    TMorwickConnect Connect;
    const char* LogTitle;     // nullptr: the operation ends on its own page
    bool LogSubtitleIsServer; // the log page's subtitle names the server only
    bool Cancellable;
};
// The eleven operations in tag order.
const std::vector<TMorwickOperation>& MorwickOperations();
const TMorwickOperation& MorwickOperation(int tag);
// The descriptions shown on the welcome page, indexed by tag (0: "No operation").
QString OperationDescription(int tag);

// The Firebird server's service the import stops and starts: the stored "Name" under "Firebird Service"
// (Debian's unit when there is none), through systemctl or its init script.
platform::TServiceControlSettings StoredFirebirdService();

// The boxes and file choosers the window asks through; tests answer them instead of a person.
enum class TMorwickFileDialog {
    BackupFile,          // save, "Backup Files"
    Archive,             // open, "Open Compressed Firebird Backup"
    TestRestore,         // save, "Test Restore Database"
    SaveScript,          // save, "Save Backup Script"
    OpenScript,          // open, "Open backup script"
    RestoreSources,      // open, several, "*.fbk;*.gbk"
    RestoreTargets,      // open, several, "*.fdb"
    SaveLog,             // save, "Save"
    AliasPath,           // open, "Database path"
    OldSecurityDatabase, // open, "Select Firebird 1.x security database"
    FirebirdDirectory,   // a folder
};
struct TMorwickDialogs {
    // A Yes/No question (warning when warning is set); true for Yes.
    std::function<bool(QWidget* parent, const QString& text, bool warning)> Ask;
    // A plain message with an OK button.
    std::function<void(QWidget* parent, const QString& text)> Message;
    // The chosen files; empty when cancelled.
    std::function<QStringList(QWidget* parent, TMorwickFileDialog kind, const QString& start)> ChooseFiles;
    // An information box with OK and Cancel; true for OK.
    std::function<bool(QWidget* parent, const QString& text)> Confirm;
    // An error box with an OK button.
    std::function<void(QWidget* parent, const QString& text)> Error;
    // Runs one of the window's own modal dialogs (message to users, alias); its result code.
    std::function<int(QDialog* dialog)> Exec;
};
TMorwickDialogs& MorwickDialogs();

class TfrmMorwick : public QWidget {
    Q_OBJECT
public:
    enum TPage {
        wtabWelcome,
        wtabBackupOptions,
        wtabBackup,
        wtabRestoreOptions,
        wtabServerLogs,
        wtabDatabaseStatistics,
        wtabSweep,
        wtabShutdown,
        wtabRestart,
        wtabConnectedUsers,
        wtabAliases,
        wtabRecalculateIndexes,
        wtabImportUsers,
        wtabLog,
        kPageCount
    };

    explicit TfrmMorwick(QWidget* parent = nullptr);
    ~TfrmMorwick() override;

    TTarnelDB& TarnelDB1() { return *m_session; }
    TTNLDBBackup& TNLDBBackup1() { return *m_backup; }
    int SelectedOperation() const { return m_selectedOperation; }
    bool OperationRunning() const { return m_operationRunning; }
    bool CancelRequested() const { return m_cancelRequested; }
    const QString& BackupScriptFileName() const { return m_backupScriptFileName; }
    TPage ActivePage() const;
    QString PageTitle(TPage page) const;
    QString PageSubtitle(TPage page) const;

    // Buttons and events of the wizard.
    void SelectOperation(int tag); // a click on the operation's radio button
    void CommonNextClick();
    void CommonBackClick();
    void wzMorwickStartButtonClick();
    void wzMorwickCancelButtonClick();
    void wzMorwickFinishButtonClick();
    void btnDisconnectClick();
    void btnSaveOutputClick();
    void btnPrintOutputClick();
    void btnSaveBackupClick();
    void btnScheduleBackupClick();
    void urlOpenBackupScriptClick();

    // The log page, for the operations.
    void StartOperation(const QString& title, const QString& subtitle, bool cancellable);
    void FinishOperation();
    void LogLine(const QString& text);
    void ShowProgress(int percent);
    // A component's progress (done of a whole); a whole of 0 means it has ended, which hides the bar.
    void ShowComponentProgress(int progress, int progressMax);
    // "date time:zzz" + tab + text, as LogLine writes it.
    static QString LogLineText(const QDateTime& when, const QString& text);

    // Settings of the backup and restore pages under "Database Maintenance Wizard".
    void LoadSettings();
    void SaveSettings();
    void ApplyBackupSettings();
    void ShowBackupSettings();

    // Controls, for the tests and the screenshots.
    QPushButton* btnStart;
    QPushButton* btnBack;
    QPushButton* btnNext;
    QPushButton* btnFinish;
    QPushButton* btnCancel;
    QPushButton* btnHelp;
    QLabel* lblTitle;
    QLabel* lblSubtitle;
    QStackedWidget* pages;
    // Welcome page.
    std::vector<QRadioButton*> rbOperations; // by tag - 1; null for operations not offered
    QLabel* lblDescriptionCaption;
    QTextEdit* memDescription;
    QLabel* urlOpenBackupScript;
    QLabel* lblConnection;
    QPushButton* btnDisconnect;
    QLabel* urlTarnel;
    // Backup options page.
    TFileListGrid* grdBackupFiles;
    QTabWidget* pcBackupOptions;
    QCheckBox* chkZipBackup;
    QCheckBox* chkUseDateAsFilename;
    QCheckBox* chkTestBackup;
    QLineEdit* edtTestRestoreDatabase;
    QPushButton* btnTestRestoreBrowse;
    QCheckBox* chkWriteLog;
    QCheckBox* chkSendMail;
    QWidget* grpEmailOptions;
    QLineEdit* edtFrom;
    QLineEdit* edtRecipients;
    QLineEdit* edtSMTPServer;
    QLineEdit* edtSMTPUser;
    QLineEdit* edtSMTPPwd;
    QSpinBox* edtSMTPPort;
    QCheckBox* chkIncludeLog;
    QCheckBox* chkNonTransportable;
    QCheckBox* chkProcessChecksums;
    QCheckBox* chkMetadataOnly;
    QCheckBox* chkProcessTransactionsinLimbo;
    QCheckBox* chkConvertToTables;
    QCheckBox* chkCollectGarbage;
    // Backup page.
    QPushButton* btnSaveBackup;
    QPushButton* btnScheduleBackup;
    // Restore options page.
    QRadioButton* rbRestoreCompressed;
    QLineEdit* edtRestoreCompressed;
    QPushButton* btnRestoreCompressedBrowse;
    QRadioButton* rbRestoreStandard;
    TFileListGrid* grdRestoreSrcFiles;
    TFileListGrid* grdRestoreDestFiles;
    QCheckBox* chkOverwrite;
    QCheckBox* chkCreateShadowFiles;
    QCheckBox* chkRestoreValidityConditions;
    QCheckBox* chkCommitAfterEachTableRow;
    QCheckBox* chkDeactivateIndices;
    QCheckBox* chkUseAllSpace;
    QComboBox* cbPageSize;
    // Log page.
    QPlainTextEdit* memOutput;
    QPushButton* btnSaveOutput;
    QPushButton* btnPrintOutput;
    QProgressBar* ProgressBar1;

    // ---- Server log, statistics, sweep, shutdown, restart and recompute pages (frmMorwickU.Server.cpp).
    // The services' connection: the session's server, port and login (and database unless serverOnly).
    TDBConnectionSettings ServiceParams(bool serverOnly = false) const;
    void ShowServerLog();
    void ShowDatabaseStatistics();
    void SweepDatabase();
    void ShutdownDatabase();
    void BringDatabaseOnline();
    void RecomputeIndexSelectivity();
    // Statistics page: the group box and its items, in the order of TStatisticsKind.
    QWidget* rgrpDatabaseStats;
    std::vector<QRadioButton*> rgrpDatabaseStatsItems;
    // The chosen item of rgrpDatabaseStats, -1 for none.
    int DatabaseStatsIndex() const;
    // Shutdown page: items in the order of TShutdownMode; the wait in seconds.
    QComboBox* cbShutdownMode;
    QSpinBox* edtWaitTime;
    // ---- end of the server pages

    // ---- Connected users page and its message dialog (frmMorwickU.ConnectedUsers.cpp).
    void wtabConnectedUsersEnterPage();
    void RefreshConnectedUsers();
    void lstConnectedUsersChange();
    // Sends a message to every listed user.
    void btnSendMessageClick();
    void btnLogoffClick();
    // A log-off request for the selected users; the list is refreshed once the clients had their time.
    void LogOffUsers();
    // The clients' time to see a log-off request; three seconds when empty.
    std::function<void()> LogOffPause;
    QTreeWidget* lstConnectedUsers;
    QWidget* pnlUserButtons; // hidden: the list takes its place
    QPushButton* btnSendMessage;
    QPushButton* btnLogoff;
    QPushButton* btnRefreshUsers;
    // ---- end of the connected users page

    // ---- Aliases page and its dialog (frmMorwickU.Aliases.cpp).
    // The server's aliases file the page edits.
    QString AliasesFileName = TDatabasesConf::DefaultFileName();
    void wtabAliasesPage();
    void lvAliasChange();
    void btnAddAliasClick();
    void btnEditAliasClick();
    void btnDeleteAliasClick();
    // Reads AliasesFileName (a missing file keeps the lines read before) and the files it includes, and
    // refills the list: the file's own aliases, then the included ones, read only, with their file.
    void LoadAliases();
    void FillAliasList();
    QTreeWidget* lvAlias;
    QPushButton* btnAddAlias;
    QPushButton* btnEditAlias;
    QPushButton* btnDeleteAlias;
    // ---- end of the aliases page

    // ---- Import page (frmMorwickU.Import.cpp).
    // Whether the import page's Next may be clicked.
    bool ImportInputsValid() const;
    // The log page's subtitle of an import: the old database and the security database replaced (the
    // server's folder until the server has named it).
    QString ImportLogSubtitle(const QString& securityDatabase = {}) const;
    void ImportFB1Users();
    // What the import takes besides the page's fields: the service of the server and how it is started and
    // stopped (its name from the stored setting). Tests point the command at their stand-in.
    TSecurityImportSettings ImportDefaults;
    QLineEdit* edtUsername;
    QLineEdit* edtPassword;
    QLineEdit* edtServer;
    QSpinBox* edtPort;
    QLineEdit* edtFB2Dir;
    QPushButton* btnFB2DirBrowse;
    QLineEdit* edtFB1SecurityDB;
    QPushButton* btnFB1SecurityDBBrowse;
    // ---- end of the import page

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* CreateWelcomePage();
    QWidget* CreateBackupOptionsPage();
    QWidget* CreateBackupPage();
    QWidget* CreateRestoreOptionsPage();
    QWidget* CreateLogPage();
    QWidget* CreateServerLogsPage();
    QWidget* CreateDatabaseStatisticsPage();
    QWidget* CreateSweepPage();
    QWidget* CreateShutdownPage();
    QWidget* CreateRestartPage();
    QWidget* CreateRecalculateIndexesPage();
    QWidget* CreateConnectedUsersPage();
    QWidget* CreateAliasesPage();
    QWidget* CreateImportUsersPage();
    void CreateButtonBar();
    void AddPage(TPage page, QWidget* widget, const QString& title, const QString& subtitle, int helpContext);
    void SetActivePage(TPage page);
    void UpdateButtons();
    // keepUser: the session's user name stands (a script's), else the login starts from SYSDBA.
    void LeaveWelcomePage(bool keepUser = false);
    TRestoreOptions RestoreOptions() const;
    void LeaveBackupOptionsPage();
    void LeaveRestoreOptionsPage();
    void RunSelectedOperation();
    void RunBackup();
    void RestoreDatabase();
    void rbRestoreCompressedClick();
    void chkSendMailClick();
    void chkTestBackupClick();
    void BrowseFilesIntoDataset(TFileListGrid* list, TMorwickFileDialog kind);
    void BrowseBackupFile(int row);
    void HelpClick();

    std::unique_ptr<TTarnelDB> m_session;
    TTNLDBBackup* m_backup;     // owned as a child
    TAboutDialog* AboutDialog1; // owned as a child
    TRegForm* RegForm1;
    struct TPageInfo {
        QWidget* Widget = nullptr;  // in the stack: the scroll area holding the page
        QWidget* Content = nullptr; // the page itself
        QString Title;
        QString Subtitle;
        int HelpContext = 0;
        // The subtitle names the connection as it is whenever the page is shown.
        bool ShowsConnection = false;
    };
    TPageInfo m_pages[kPageCount];
    TPage m_operationPage = wtabWelcome; // the page an operation was started from
    int m_selectedOperation = 1;
    bool m_cancelRequested = false;
    bool m_operationRunning = false;
    bool m_closeAfterOperation = false;
    bool m_cancellable = false;
    QString m_backupScriptFileName;

    // ---- Private state of the server pages.
    // Runs a services call off the window's thread: its lines reach the log page as they come, the page's
    // Cancel stops it, and a call the server holds up is given up on once cancelled (the log then ends with
    // "Cancelled").
    void RunServiceCall(const std::function<void(const TMaintenanceOutput& out)>& call);

    // ---- Private state of the connected users page.
    TBaseDBConnection& ConnectedUsersConnection();

    // ---- Private state of the aliases page.
    std::unique_ptr<TDatabasesConf> m_aliases;
    TIncludedAliases m_includedAliases;
    QString SelectedAliasName() const;
    // Reads the file again before a change, so an edit made meanwhile by someone else is kept.
    TDatabasesConf& ReloadAliases();

    // ---- Private state of the import page.
    QString m_serviceSettingError; // why the stored service name was refused; empty when it was taken
    void edtUsernameChange();
};

} // namespace tarnel
