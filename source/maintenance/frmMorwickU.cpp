/*
 * Builds the maintenance wizard's window and drives it through its pages, with one button bar and
 * one database session shared by them. The choice on the welcome page is held as a tag; Next logs
 * in as that operation requires and opens its page, and Next on the last page before the log
 * starts the run. StartOperation, RunSelectedOperation and FinishOperation frame a run through
 * flags for running, cancellable and cancel requested, which UpdateButtons and closeEvent read.
 * The constructor has to build the pages and buttons before it loads settings or activates a page.
 */
#include "frmMorwickU.h"

#include "FirebirdClient/FbError.h"
#include "Morwick.Controls.h"
#include "Morwick.Startup.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Files.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.OutputFile.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.RegForm.h"
#include "Tarnel.Version.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// The order in which the welcome page lists the operations.
constexpr int kListOrder[] = {1, 2, 9, 3, 4, 5, 10, 6, 7, 8, 11};

// The floor for the window in pixels. The width goes to the layout as a strut; the height is
// turned into a minimum for the page stack once the header and button bar are known.
constexpr int kMinimumWidth = 600;
constexpr int kMinimumHeight = 451;

const char* const kCannotCancelText =
    "The current operation cannot be cancelled. The window stays open until it has finished; close it then.";

const char* const kProductLinkText = "Tarnel IP address management tools - https://www.tarnel.example/";
const char* const kProductLinkUrl = "https://www.tarnel.example/";

} // namespace

// The table is built on the first call and shared from then on. Its entries must stay in tag order
// from 1 without gaps, because MorwickOperation finds an entry by position. Operations 8 and 9
// have no log title: their pages do their work themselves and do not lead to the log.
const std::vector<TMorwickOperation>& MorwickOperations()
{
    using C = TMorwickConnect;
    static const std::vector<TMorwickOperation> operations{
        {1, "rbBackup", "Backup database", C::Database, "Backing up database", false, false},
        {2, "rbRestore", "Restore database", C::ServerOnly, "Restoring Database", false, false},
        {3, "rbServerLogs", "View Firebird server logs", C::ServerOnly, "Server Log", true, true},
        {4, "rbDatabaseStats", "View Firebird database statistics", C::Database, "Database Statistics", false, true},
        {5, "rbSweep", "Sweep database", C::DatabaseAsSYSDBA, "Sweeping Database", false, true},
        {6, "rbShutdown", "Shutdown database", C::DatabaseAsSYSDBA, "Shutting down database", false, false},
        {7, "rbRestart", "Restart database", C::DatabaseAsSYSDBA, "Restarting database", false, false},
        {8, "rbConnectedUsers", "Connected users", C::Database, nullptr, false, false},
        {9, "RadioButton1", "Manage database aliases", C::None, nullptr, false, false},
        {10, "rbRecomputeSelectivity", "Recompute database index selectivity", C::Database,
         "Recalculating database indexes", false, false},
        {11, "rbUpgradeSecurityDatabase", "Import FB1 users to FB2 server", C::None,
         "Importing Firebird 1.x security database", false, true},
    };
    return operations;
}

// Tag 1 is the first entry, so tag 9 reads index 8, the database aliases. Tags 0 and 12 both
// throw, which keeps a wrong tag from reading outside the table.
const TMorwickOperation& MorwickOperation(int tag)
{
    const auto& operations = MorwickOperations();
    if (tag < 1 || tag > static_cast<int>(operations.size()))
        throw ETarnelError(QStringLiteral("Unknown operation %1").arg(tag));
    return operations[static_cast<size_t>(tag - 1)];
}

// Entry 0 is a text for no operation, so the tag is the index here without the shift by one that
// MorwickOperation makes. A tag outside the table gives an empty string rather than an error. The
// constructor also takes the texts of 10 and 11 as page subtitles.
QString OperationDescription(int tag)
{
    static const char* const texts[] = {
        "No operation",
        "Once you have entered all the backup settings, you can save them as a script, so the backup can be easily "
        "performed again.\n\nUsing the Tarnel v3 Scheduler, you can schedule the backup to run automatically on a "
        "regular basis.(e.g. Daily, Weekly, Monthly).\n\nFirebird databases can be backed up while they are online. "
        "No shutdown is required.",
        "A database, once backed up, can be easily restored using this option. During the restore, the indexes are "
        "rebuilt and the database is swept of all outdated transactions. If you are having problems with a "
        "database, it is often a good idea to perform a backup & restore, to see if the problem disappears. ",
        "Display the Firebird Server logs. This can be useful for diagnosing server problems.",
        "Displays the Statistics for a Firebird Database.",
        "Sweeping the database forces garbage collection to occur. This can improve database performance when "
        "completed, but will lower performance during the sweep.",
        "There are occasions when shutting down a database is required. Doing so will disconnect all clients. The "
        "database can be restarted via the \"Restart Database\" option.",
        "Restart a Firebird Database.",
        "Display the users currently connected to a Firebird Database",
        "Database aliases allow you to specify which databases can be accessed on the Firebird Server. Users can "
        "access the databases by their alias rather than the entire path on the server. To edit the aliases you "
        "must be running this application locally on the Firebird Server.",
        "When an index is initially created, its statistical value is 0. This means that the database optimizer may "
        "decide not to use an index on some queries. This can significantly slow down the performance of the "
        "database. Therefore it is important, particularly with new databases, to regularly recompute the "
        "selectivity of indexes.",
        "The Firebird 2.x server is not compatible with the Firebird 1.x security database. In order to use your "
        "existing users after upgrading from Firebird 1.x to Firebird 2.x you must import the settings from your "
        "Firebird 1.x security database into the Firebird 2.x security database",
    };
    if (tag < 0 || tag >= static_cast<int>(std::size(texts)))
        return {};
    return QString::fromLatin1(texts[tag]);
}

// Hands out one changeable set of callbacks that lives as long as the program. Code that asks or
// informs through it can be given other answers by replacing a member. The lambdas are matched to
// the members by position, so they must keep the order in which TMorwickDialogs declares them.
TMorwickDialogs& MorwickDialogs()
{
    static TMorwickDialogs dialogs{
        [](QWidget* parent, const QString& text, bool warning) {
            const QString title = QString::fromLatin1(kMorwickTitle);
            // The two boxes differ in icon only. Just an explicit Yes counts as consent; closing
            // the box any other way is taken as No.
            const auto answer = warning
                                    ? QMessageBox::warning(parent, title, text, QMessageBox::Yes | QMessageBox::No)
                                    : QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No);
            return answer == QMessageBox::Yes;
        },
        [](QWidget* parent, const QString& text) {
            QMessageBox::information(parent, QString::fromLatin1(kMorwickTitle), text);
        },
        [](QWidget* parent, TMorwickFileDialog kind, const QString& start) -> QStringList {
            using K = TMorwickFileDialog;
            const QString ebs = QStringLiteral("Tarnel V3 Backup Script (*.ebs);;All Files (*)");
            // The result is a list for every kind. When the user cancels, the dialogs for a single
            // name give a list with one empty string, while those for several names give an empty
            // list.
            switch (kind) {
            case K::BackupFile:
                // Choosing an existing file raises no overwrite question here, nor in the test
                // restore dialog; the dialogs for saving a script or the log keep Qt's own
                // confirmation.
                return {QFileDialog::getSaveFileName(parent, QStringLiteral("Backup Files"), start,
                                                     QStringLiteral("Firebird Database Backups (*.fbk *.fbkz);;"
                                                                    "(*.*) All Files (*)"),
                                                     nullptr, QFileDialog::DontConfirmOverwrite)};
            case K::Archive:
                return {QFileDialog::getOpenFileName(parent, QStringLiteral("Open Compressed Firebird Backup"), start,
                                                     QStringLiteral("Compressed Firebird Backup (*.fbkz *.gbkz *.zip)"
                                                                    ";;All Files (*)"))};
            case K::TestRestore:
                return {QFileDialog::getSaveFileName(parent, QStringLiteral("Test Restore Database"), start,
                                                     QStringLiteral("Backup Files (*.fdb);;All Files (*)"), nullptr,
                                                     QFileDialog::DontConfirmOverwrite)};
            case K::SaveScript:
                return {QFileDialog::getSaveFileName(parent, QStringLiteral("Save Backup Script"), start, ebs)};
            case K::OpenScript:
                return {QFileDialog::getOpenFileName(parent, QStringLiteral("Open backup script"), start, ebs)};
            case K::RestoreSources:
                return QFileDialog::getOpenFileNames(parent, QString(), start,
                                                     QStringLiteral("Backup files (*.fbk *.gbk);;All files (*)"));
            case K::RestoreTargets:
                return QFileDialog::getOpenFileNames(parent, QString(), start,
                                                     QStringLiteral("Backup files (*.fdb);;All files (*)"));
            case K::SaveLog:
                return {QFileDialog::getSaveFileName(parent, QStringLiteral("Save"), start,
                                                     QStringLiteral("Text Files (*.txt);;All files (*)"))};
            case K::AliasPath:
                return {QFileDialog::getOpenFileName(parent, QStringLiteral("Database path"), start,
                                                     QStringLiteral("Firebird database (*.fdb *.gdb);;All Files (*)"))};
            case K::OldSecurityDatabase:
                return {
                    QFileDialog::getOpenFileName(parent, QStringLiteral("Select Firebird 1.x security database"), start,
                                                 QStringLiteral("Firebird databases (*.fdb *.gdb);;All files (*)"))};
            case K::FirebirdDirectory:
                return {QFileDialog::getExistingDirectory(parent, QString(), start)};
            }
            // Reached only by a value outside the listed kinds; the caller then gets no files.
            return {};
        },
        [](QWidget* parent, const QString& text) {
            return QMessageBox::information(parent, QString::fromLatin1(kMorwickTitle), text,
                                            QMessageBox::Ok | QMessageBox::Cancel)
                   == QMessageBox::Ok;
        },
        [](QWidget* parent, const QString& text) {
            QMessageBox::critical(parent, QString::fromLatin1(kMorwickTitle), text);
        },
        [](QDialog* dialog) { return dialog->exec(); },
    };
    return dialogs;
}

// ---------------------------------------------------------------------------------------------------------

TfrmMorwick::TfrmMorwick(QWidget* parent)
    : QWidget(parent), m_session(std::make_unique<TTarnelDB>()), m_backup(new TTNLDBBackup(this)),
      AboutDialog1(new TAboutDialog(this))
{
    AboutDialog1->ApplicationName = QString::fromLatin1(kMorwickTitle);
    AboutDialog1->ShowVersion = true;
    setObjectName(QStringLiteral("frmMorwick"));
    setWindowTitle(QString::fromLatin1(kMorwickTitle));
    resize(900, 660);

    // The session as the wizard needs it: any database, login asked, nothing of the product loaded.
    TTarnelDB& db = *m_session;
    // With the character set NONE, Firebird passes text through without converting it, so the
    // wizard does not have to know the character set of the database it opens. Port 3050 is
    // Firebird's usual one.
    db.Login.CharSet = QStringLiteral("NONE");
    db.Login.Server = QStringLiteral("localhost");
    db.Login.Port = 3050;
    db.Login.Username = QStringLiteral("SYSDBA");
    db.SavePassword = false;
    db.LoginPrompt = true;
    // The password can be entered in the login but is absent from the set of fields tied to the
    // registry, in keeping with SavePassword being off.
    db.EnabledLoginFields = elfUsername | elfPassword | elfDatabase | elfServer | elfPort;
    db.RegistryLoginFields = rlfUsername | rlfDatabase | rlfServer | rlfPort;
    // Only the starting state: LeaveWelcomePage takes the database group out for an operation on
    // the server alone and puts it back for one on a database.
    db.VisibleLoginGroups = vlgUser | vlgDatabase | vlgServer;
    db.AutoHourGlass = true;
    db.ConnectionType = TTNLConnectionType::tctTNLDatabase;
    db.SaveSettings = false;
    db.LoadUserSettings = false;
    db.AutoRespondToDBEvents = false;
    db.DatabaseTimeoutEnabled = true;

    // The backup component reports through these two callbacks. Both end in processEvents, so the
    // window repaints and clicks are handled while a report is being shown.
    m_backup->OnStatus = [this](QObject*, const QString& text) { LogLine(text); };
    m_backup->OnProgress = [this](QObject*, int progress, int progressMax) {
        ShowComponentProgress(progress, progressMax);
    };

    lblTitle = new QLabel(this);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    QFont titleFont = lblTitle->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    lblTitle->setFont(titleFont);
    lblSubtitle = new TWrappedLabel(this);
    lblSubtitle->setObjectName(QStringLiteral("lblSubtitle"));
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("pnlHeader"));
    // A plain widget does not paint its own background unless told to; together with the palette
    // change below, this gives the header the colour of a text field under any colour scheme.
    header->setAutoFillBackground(true);
    QPalette headerPalette = header->palette();
    headerPalette.setColor(QPalette::Window, headerPalette.color(QPalette::Base));
    header->setPalette(headerPalette);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->addWidget(lblTitle);
    headerLayout->addWidget(lblSubtitle);

    pages = new QStackedWidget(this);
    // The Create functions assign the members that later steps use, so the pages come before the
    // settings and the first activation. A page's place in the stack follows the order of these
    // calls, not the enum, and nothing may rely on the stack index being a TPage.
    AddPage(wtabWelcome, CreateWelcomePage(), QString::fromLatin1(kMorwickTitle),
            QStringLiteral("With this wizard you can perform routine maintenance on a Firebird server/database. "
                           "Backups can be scheduled to run at regular intervals using the Scheduler application."),
            130005);
    AddPage(wtabBackupOptions, CreateBackupOptionsPage(), QStringLiteral("Backup Database Options"),
            QStringLiteral("Subtitle"), 130010);
    AddPage(wtabBackup, CreateBackupPage(), QStringLiteral("Backup Database Options"), QStringLiteral("Subtitle"),
            130025);
    AddPage(wtabRestoreOptions, CreateRestoreOptionsPage(), QStringLiteral("Restore Database"),
            QStringLiteral("Restore a previously backed up database"), 130035);
    AddPage(wtabServerLogs, CreateServerLogsPage(), QStringLiteral("Server Log"), QStringLiteral("Subtitle"), 130050);
    AddPage(wtabDatabaseStatistics, CreateDatabaseStatisticsPage(), QStringLiteral("Database Statistics"),
            QStringLiteral("Subtitle"), 130055);
    AddPage(wtabSweep, CreateSweepPage(), QStringLiteral("Database Sweep"), QStringLiteral("Subtitle"), 130060);
    AddPage(wtabShutdown, CreateShutdownPage(), QStringLiteral("Shutdown Database"), QStringLiteral("Subtitle"),
            130070);
    AddPage(wtabRestart, CreateRestartPage(), QStringLiteral("Restart Database"), QStringLiteral("Subtitle"), 130075);
    AddPage(wtabConnectedUsers, CreateConnectedUsersPage(), QStringLiteral("Connected Users"),
            QStringLiteral("Subtitle"), 130080);
    AddPage(wtabAliases, CreateAliasesPage(), QStringLiteral("Database Aliases"),
            QStringLiteral("Database aliases allow you to specify which databases can be accessed on the Firebird "
                           "Server. Users can access the databases by their alias rather than the entire path on the "
                           "server."),
            130045);
    AddPage(wtabRecalculateIndexes, CreateRecalculateIndexesPage(), QStringLiteral("Recompute database indexes"),
            OperationDescription(10), 130065);
    AddPage(wtabImportUsers, CreateImportUsersPage(), QStringLiteral("Import Firbird v1.x security database"),
            OperationDescription(11), 130085);
    // The title and subtitle here are placeholders; StartOperation overwrites both for each run.
    AddPage(wtabLog, CreateLogPage(), QStringLiteral("Log"), QStringLiteral("Subtitle"), 130005);

    // Must come before the layout below, which places the buttons it creates, and before
    // SetActivePage, which changes their state.
    CreateButtonBar();
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnStart);
    buttons->addStretch();
    buttons->addWidget(btnBack);
    buttons->addWidget(btnNext);
    buttons->addWidget(btnFinish);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnHelp);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(header);
    layout->addWidget(pages, 1);
    auto* buttonBar = new QWidget(this);
    // The fixed height enters the minimum height computed further down, so the bar takes the same
    // share of the window at any size.
    buttonBar->setFixedHeight(42);
    buttonBar->setLayout(buttons);
    layout->addWidget(buttonBar);

    // FormCreate: the stored position, then the stored settings of the pages.
    RegForm1 = new TRegForm(this);
    // The position is loaded by an explicit call instead, inside RouteErrors, so an error in
    // reading it is dealt with there.
    RegForm1->AutoLoad = false;
    RouteErrors(this, [&] { RegForm1->LoadPosition(); });
    urlTarnel->setVisible(true);
    // The minimum comes from the layouts: at least 600 by 451, and the first page whole; the other pages
    // scroll where they need more.
    layout->addStrut(kMinimumWidth);
    // Takes the larger of the welcome page's own need and what is left of 451 after the header,
    // the bar, the bottom margin and the two gaps between the three rows. With a header of 60 and
    // gaps of 6, that rest is 451 - 60 - 42 - 6 - 12 = 331.
    pages->setMinimumHeight(qMax(m_pages[wtabWelcome].Content->minimumSizeHint().height(),
                                 kMinimumHeight - header->minimumSizeHint().height() - buttonBar->height()
                                     - layout->contentsMargins().bottom() - 2 * layout->spacing()));
    m_selectedOperation = 1;
    rbOperations[0]->setChecked(true);
    // Checking a radio button from code does not emit clicked, so the description and the script
    // link have to be filled by this call.
    SelectOperation(1);
    // The values already in the controls serve as defaults, so this has to follow their creation.
    // It also precedes the first activation, which lets the pages be entered with the stored
    // choices in place.
    RouteErrors(this, [&] { LoadSettings(); });
    try {
        // A setting that is refused must not keep the wizard from opening, since the other
        // operations do not need it. The message is kept for the time the import is used.
        ImportDefaults.ServiceControl = StoredFirebirdService();
    } catch (const ETarnelError& e) {
        // Only the import uses it; that is where it is refused.
        m_serviceSettingError = e.message();
    }
    // Comes last because it fills the header labels and sets the buttons, all of which have to
    // exist by now.
    SetActivePage(wtabWelcome);
}

TfrmMorwick::~TfrmMorwick()
{
    // The child controls are still alive here, as QWidget deletes them after this body, so their
    // values can be read. An exception leaving a destructor would end the program, hence
    // RouteErrors; it gets no parent because this window is going away.
    RouteErrors(nullptr, [&] { SaveSettings(); });
}

// Puts the page into a scroll area and records both. The stack holds the area, so that is what
// gets activated and compared with the current widget, while the page itself is kept as Content
// for its size.
void TfrmMorwick::AddPage(TPage page, QWidget* widget, const QString& title, const QString& subtitle, int helpContext)
{
    // A placeholder subtitle stands for the connection; the log page gets its subtitle from each operation.
    const bool showsConnection =
        page != wtabLog && subtitle.compare(QLatin1String("Subtitle"), Qt::CaseInsensitive) == 0;
    // In a window smaller than the page needs, the page scrolls rather than squeezing its controls.
    auto* area = new QScrollArea(pages);
    // The area's name is derived from the page's, so wtabSweep sits in wtabSweepArea and both can
    // be found by name.
    area->setObjectName(widget->objectName() + QStringLiteral("Area"));
    area->setFrameShape(QFrame::NoFrame);
    // Lets the page grow with the window; without it the page would stay at its preferred size in
    // a corner of the area.
    area->setWidgetResizable(true);
    // The area becomes the page's parent and owner from here on, in place of the wizard.
    area->setWidget(widget);
    m_pages[page] = {area, widget, title, subtitle, helpContext, showsConnection};
    pages->addWidget(area);
}

// Looks the current widget up among the recorded areas, so the stack itself is the only record of
// where the user is. If nothing matches, the welcome page is assumed.
TfrmMorwick::TPage TfrmMorwick::ActivePage() const
{
    for (int p = 0; p < kPageCount; ++p)
        if (m_pages[p].Widget == pages->currentWidget())
            return static_cast<TPage>(p);
    return wtabWelcome;
}

QString TfrmMorwick::PageTitle(TPage page) const
{
    return m_pages[page].Title;
}

// For a page that shows the connection this is the text from the last time it was entered, not the
// connection of the moment; before the first visit it is still the placeholder.
QString TfrmMorwick::PageSubtitle(TPage page) const
{
    return m_pages[page].Subtitle;
}

QWidget* TfrmMorwick::CreateWelcomePage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabWelcome"));
    auto* operations = new QVBoxLayout;
    operations->addWidget(new QLabel(QStringLiteral("What would you like to do?"), page));
    // One slot for each operation, filled by tag and not by place in the list: the aliases button
    // is shown third but goes to slot 8. kListOrder must therefore name each tag once, or a slot
    // stays null, and the constructor uses slot 0 unchecked.
    rbOperations.assign(MorwickOperations().size(), nullptr);
    for (int tag : kListOrder) {
        const TMorwickOperation& op = MorwickOperation(tag);
        auto* rb = new QRadioButton(QString::fromLatin1(op.Caption), page);
        rb->setObjectName(QString::fromLatin1(op.RadioName));
        rbOperations[static_cast<size_t>(tag - 1)] = rb;
        operations->addWidget(rb);
        // clicked comes from the user alone, so the setChecked inside SelectOperation does not
        // call it again. The tag is captured by value, as the loop variable is gone by the time of
        // a click.
        connect(rb, &QRadioButton::clicked, this, [this, tag] { SelectOperation(tag); });
    }
    operations->addStretch();

    lblDescriptionCaption = new QLabel(page);
    lblDescriptionCaption->setObjectName(QStringLiteral("lblDescriptionCaption"));
    QFont bold = lblDescriptionCaption->font();
    bold.setBold(true);
    lblDescriptionCaption->setFont(bold);
    memDescription = new QTextEdit(page);
    memDescription->setObjectName(QStringLiteral("memDescription"));
    memDescription->setReadOnly(true);
    memDescription->setTextInteractionFlags(Qt::NoTextInteraction);
    memDescription->setFrameShape(QFrame::NoFrame);
    // Without its own fill the description shows the page's background and reads like a label
    // rather than an input field.
    memDescription->viewport()->setAutoFillBackground(false);
    auto* description = new QVBoxLayout;
    description->addWidget(lblDescriptionCaption);
    description->addWidget(memDescription, 1);

    // Starts without text; SelectOperation writes it, as a link or as plain text, depending on the
    // chosen operation.
    urlOpenBackupScript = new QLabel(page);
    urlOpenBackupScript->setObjectName(QStringLiteral("urlOpenBackupScript"));
    // Exceptions must not travel through Qt's event loop, so handlers that can throw are wrapped
    // in RouteErrors at the point of connection. The functions they call may then simply throw.
    connect(urlOpenBackupScript, &QLabel::linkActivated, this,
            [this] { RouteErrors(this, [&] { urlOpenBackupScriptClick(); }); });
    lblConnection = new QLabel(QStringLiteral("Not Connected"), page);
    lblConnection->setObjectName(QStringLiteral("lblConnection"));
    btnDisconnect = new QPushButton(QStringLiteral("&Disconnect"), page);
    btnDisconnect->setObjectName(QStringLiteral("btnDisconnect"));
    // The enabled state of this button doubles as the record of a successful login:
    // LeaveWelcomePage reads it to decide whether a server operation needs a new one. Changing it
    // for looks alone would change that decision.
    btnDisconnect->setEnabled(false);
    connect(btnDisconnect, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnDisconnectClick(); }); });
    urlTarnel = new QLabel(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(QLatin1String(kProductLinkUrl), QLatin1String(kProductLinkText)),
        page);
    urlTarnel->setObjectName(QStringLiteral("urlTarnel"));
    urlTarnel->setVisible(false);
    // The label does not open links by itself; the click arrives here with the address and is
    // passed on to ShellOpenFile.
    connect(urlTarnel, &QLabel::linkActivated, this,
            [this](const QString& link) { RouteErrors(this, [&] { ShellOpenFile(link, QString(), 1); }); });

    auto* columns = new QHBoxLayout;
    columns->addLayout(operations);
    columns->addSpacing(12);
    columns->addLayout(description, 1);
    auto* connection = new QHBoxLayout;
    connection->addWidget(lblConnection, 1);
    connection->addWidget(btnDisconnect);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(columns, 1);
    layout->addWidget(urlOpenBackupScript);
    layout->addLayout(connection);
    layout->addWidget(urlTarnel);
    return page;
}

QWidget* TfrmMorwick::CreateLogPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabLog"));
    memOutput = new QPlainTextEdit(page);
    memOutput->setObjectName(QStringLiteral("memOutput"));
    memOutput->setReadOnly(true);
    // Each entry keeps to one row, however long; the horizontal bar reaches the rest.
    memOutput->setLineWrapMode(QPlainTextEdit::NoWrap);
    memOutput->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memOutput->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The text follows its time stamp closely.
    memOutput->setTabStopDistance(memOutput->fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 2);
    btnSaveOutput = new QPushButton(QStringLiteral("&Save"), page);
    btnSaveOutput->setObjectName(QStringLiteral("btnSaveOutput"));
    btnPrintOutput = new QPushButton(QStringLiteral("&Print"), page);
    btnPrintOutput->setObjectName(QStringLiteral("btnPrintOutput"));
    ProgressBar1 = new QProgressBar(page);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    // ShowProgress makes it visible at the first report of a usable percentage and hides it again
    // at a value above 100.
    ProgressBar1->setVisible(false);
    connect(btnSaveOutput, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnSaveOutputClick(); }); });
    connect(btnPrintOutput, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnPrintOutputClick(); }); });
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(btnSaveOutput);
    bottom->addWidget(btnPrintOutput);
    bottom->addWidget(ProgressBar1, 1);
    // With the progress bar hidden, this takes the free width and keeps the two buttons at the
    // left; when the bar is visible, its stretch factor of 1 wins the space.
    bottom->addStretch();
    for (QPushButton* button : {btnSaveOutput, btnPrintOutput})
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(memOutput, 1);
    layout->addLayout(bottom);
    return page;
}

// Creates and connects the buttons but does not place them; the constructor does that afterwards.
void TfrmMorwick::CreateButtonBar()
{
    auto button = [this](const char* name, const char* caption) {
        auto* b = new QPushButton(QString::fromLatin1(caption), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        return b;
    };
    // These captions are only the first ones. UpdateButtons, StartOperation and FinishOperation
    // rewrite those of the Start and Cancel buttons as the wizard moves on.
    btnStart = button("btnStart", "&About");
    btnBack = button("btnBack", "< &Back");
    btnNext = button("btnNext", "&Next >");
    btnFinish = button("btnFinish", "&Finish");
    btnCancel = button("btnCancel", "Close");
    btnHelp = button("btnHelp", "&Help");
    connect(btnStart, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { wzMorwickStartButtonClick(); }); });
    connect(btnBack, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { CommonBackClick(); }); });
    connect(btnNext, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { CommonNextClick(); }); });
    connect(btnFinish, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [&] { wzMorwickFinishButtonClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [&] { wzMorwickCancelButtonClick(); }); });
    connect(btnHelp, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { HelpClick(); }); });
}

// The way to every page except the log during a run, which StartOperation shows itself. The work
// for entering a page is done on each visit, also when Back leads to it, so it has to bear
// repeating.
void TfrmMorwick::SetActivePage(TPage page)
{
    // Has to come first: UpdateButtons at the end asks the stack which page is active.
    pages->setCurrentWidget(m_pages[page].Widget);
    // The connection may have changed since the last visit, so the description is fetched again
    // and also stored, which keeps PageSubtitle in step with the label.
    if (m_pages[page].ShowsConnection)
        m_pages[page].Subtitle = m_session->GetConnectionDescription();
    lblTitle->setText(m_pages[page].Title);
    lblSubtitle->setText(m_pages[page].Subtitle);
    // The click handlers are called directly, so each option page is brought in line with its
    // boxes on entry even though nobody clicked.
    if (page == wtabBackupOptions) {
        chkSendMailClick();
        chkTestBackupClick();
    } else if (page == wtabBackup) {
        ApplyBackupSettings();
    } else if (page == wtabRestoreOptions) {
        rbRestoreCompressedClick();
    } else if (page == wtabConnectedUsers) {
        wtabConnectedUsersEnterPage();
    } else if (page == wtabAliases) {
        wtabAliasesPage();
    }
    // Comes after the entry work so that the buttons reflect the page as that work leaves it.
    UpdateButtons();
}

// Derives the state of the whole bar from the active page and the run flags. It has to be called
// after either of them changes.
void TfrmMorwick::UpdateButtons()
{
    const TPage page = ActivePage();
    // One button with two meanings; wzMorwickStartButtonClick makes the same page test, so caption
    // and action agree.
    btnStart->setText(page == wtabWelcome ? QStringLiteral("&About") : QStringLiteral("Firs&t Page"));
    if (page == wtabLog) {
        // While running only Cancel (when the operation can stop) and Help are usable.
        btnStart->setEnabled(!m_operationRunning);
        btnBack->setEnabled(!m_operationRunning);
        // The log is the end of the path, also after the run has finished; from there the user
        // goes back, to the first page, or closes.
        btnNext->setEnabled(false);
        btnCancel->setVisible(m_operationRunning);
        // An operation that cannot be stopped still shows the button, but greyed. After the run
        // the first half of the condition enables it again, though it is hidden in favour of
        // Finish.
        btnCancel->setEnabled(!m_operationRunning || m_cancellable);
        btnFinish->setVisible(!m_operationRunning);
        return;
    }
    // The connected users and aliases pages end their operation there: Finish closes the window.
    const bool endsHere = page == wtabConnectedUsers || page == wtabAliases;
    btnStart->setEnabled(true);
    btnBack->setEnabled(page != wtabWelcome);
    // The import page alone holds Next back until its inputs are usable; CommonNextClick tests
    // them again before it starts.
    btnNext->setEnabled(!endsHere && (page != wtabImportUsers || ImportInputsValid()));
    // Finish and Close replace each other, so one of the two is visible on a page outside the log.
    btnFinish->setVisible(endsHere);
    btnCancel->setVisible(!endsHere);
    btnCancel->setEnabled(true);
    // Takes back the caption that a run may have left on the button, Cancel or a Close with a
    // mnemonic.
    btnCancel->setText(QStringLiteral("Close"));
}

// Serves both a click and a call from code, which is why it checks the button itself. The tag has
// to be within the table, as it is used as an index without a test.
void TfrmMorwick::SelectOperation(int tag)
{
    m_selectedOperation = tag;
    if (QRadioButton* rb = rbOperations[static_cast<size_t>(tag - 1)]) {
        rb->setChecked(true);
        lblDescriptionCaption->setText(rb->text());
    }
    memDescription->setPlainText(OperationDescription(tag));
    // A link keeps its colour when disabled: it is shown as a link only while it can be followed.
    const bool canOpenScript = rbOperations[0]->isChecked();
    // Scripts belong to the backup, whose button is slot 0. The buttons exclude one another, and
    // the check above has already taken effect, so this sees the new choice.
    urlOpenBackupScript->setEnabled(canOpenScript);
    urlOpenBackupScript->setText(canOpenScript ? QStringLiteral("<a href=\"open\">Open backup script</a>")
                                               : QStringLiteral("Open backup script"));
}

// ---------------------------------------------------------------------------------------------------------
// Navigation

void TfrmMorwick::CommonNextClick()
{
    // Pages with input to check have a Leave function that decides where to go; the last page
    // before the log starts the operation straight away.
    switch (ActivePage()) {
    case wtabWelcome:
        LeaveWelcomePage();
        break;
    case wtabBackupOptions:
        LeaveBackupOptionsPage();
        break;
    case wtabRestoreOptions:
        LeaveRestoreOptionsPage();
        break;
    case wtabBackup:
    case wtabServerLogs:
    case wtabDatabaseStatistics:
    case wtabSweep:
    case wtabShutdown:
    case wtabRestart:
    case wtabRecalculateIndexes: {
        // The pages grouped here belong to operations with a log title, so the pointer is not
        // null. The subtitle is the server name where the operation concerns the server as a
        // whole, otherwise the description of the connection.
        const TMorwickOperation& op = MorwickOperation(m_selectedOperation);
        StartOperation(QString::fromLatin1(op.LogTitle),
                       op.LogSubtitleIsServer ? m_session->Login.Server : m_session->GetConnectionDescription(),
                       op.Cancellable);
        break;
    }
    case wtabImportUsers:
        // The same test that enables Next, made once more so that the start does not depend on the
        // button having been up to date.
        if (!ImportInputsValid())
            return;
        // The import goes without the session's login, so its subtitle comes from its own inputs
        // instead of the connection.
        StartOperation(QString::fromLatin1(MorwickOperation(11).LogTitle), ImportLogSubtitle(),
                       MorwickOperation(11).Cancellable);
        break;
    // Next is disabled on these three pages. kPageCount is the number of pages rather than a page;
    // it is listed so the switch covers the whole enum.
    case wtabConnectedUsers:
    case wtabAliases:
    case wtabLog:
    case kPageCount:
        return;
    }
}

// Moves from the welcome page to the chosen operation, logging in first when the present
// connection will not do. If the login is cancelled or the user lacks the rights, the wizard stays
// where it is. With keepUser the name already in Login is offered; otherwise it is set back to
// SYSDBA.
void TfrmMorwick::LeaveWelcomePage(bool keepUser)
{
    TTarnelDB& db = *m_session;
    const TMorwickOperation& op = MorwickOperation(m_selectedOperation);
    if (!keepUser)
        db.Login.Username = QStringLiteral("SYSDBA");
    bool connect = false;
    switch (op.Connect) {
    case TMorwickConnect::ServerOnly:
        // Any earlier login will do for the server, also one made for a database, so only a
        // missing one asks for a new login.
        connect = !btnDisconnect->isEnabled();
        db.Login.Database.clear();
        db.VisibleLoginGroups &= ~unsigned(vlgDatabase);
        db.ConnectionType = TTNLConnectionType::tctServerOnly;
        break;
    // Aliases and the import open without a login, and an existing connection is left as it is.
    case TMorwickConnect::None:
        break;
    case TMorwickConnect::Database:
    case TMorwickConnect::DatabaseAsSYSDBA:
        // Being connected is not enough, a database must be named too. After the server log the
        // name is empty although the login still stands, so choosing the statistics next asks for
        // a login again.
        connect = !(db.GetConnected() && !db.Login.Database.isEmpty());
        db.VisibleLoginGroups |= vlgDatabase;
        db.ConnectionType = TTNLConnectionType::tctAnyDatabase;
        break;
    }
    if (connect) {
        // The outcome goes straight into the button and is read back from it in the next line,
        // which keeps the record of the login in one place.
        btnDisconnect->setEnabled(db.Connect(QString()));
        if (!btnDisconnect->isEnabled()) {
            // A cancelled login leaves the earlier connection open; the label says "Not Connected" and the
            // Disconnect button is off, so it is closed to match rather than kept where nothing shows it.
            if (db.GetConnected())
                db.Disconnect();
            lblConnection->setText(QStringLiteral("Not Connected"));
            return;
        }
        // Cleared a second time because the login works on the same settings; an operation on the
        // server must not carry a database name along.
        if (op.Connect == TMorwickConnect::ServerOnly)
            db.Login.Database.clear();
        // A new login drops the remembered script name, while going on with an existing connection
        // keeps it.
        m_backupScriptFileName.clear();
        lblConnection->setText(QStringLiteral("Connected: %1").arg(db.GetConnectionDescription()));
    }
    // Checked for a reused connection as well as a new one, and before the page changes: the error
    // leaves the user on the welcome page with the connection still open.
    if (op.Connect == TMorwickConnect::DatabaseAsSYSDBA && !db.IsSYSDBA())
        throw ETarnelError(QStringLiteral("You must log in as SYSDBA in order to carry out this operation."));
    // Indexed by the tag itself, so the first entry is only a filler for tag 0. Tag 9 gives the
    // aliases page and tag 10 the index page; the order has to follow the tags, not the list on
    // the welcome page.
    static constexpr TPage operationPage[] = {
        wtabWelcome,  wtabBackupOptions, wtabRestoreOptions, wtabServerLogs, wtabDatabaseStatistics, wtabSweep,
        wtabShutdown, wtabRestart,       wtabConnectedUsers, wtabAliases,    wtabRecalculateIndexes, wtabImportUsers};
    SetActivePage(operationPage[m_selectedOperation]);
}

// Goes to the welcome page from most places. The backup has two pages and steps back by one, and
// the log returns to the page that started the run, so the operation can be repeated with its
// settings.
void TfrmMorwick::CommonBackClick()
{
    switch (ActivePage()) {
    case wtabWelcome:
    case kPageCount:
        return;
    case wtabBackup:
        SetActivePage(wtabBackupOptions);
        return;
    case wtabLog:
        // During a run the operation is still being executed below this click, so its page must
        // not be left.
        if (!m_operationRunning)
            SetActivePage(m_operationPage);
        return;
    default:
        SetActivePage(wtabWelcome);
        return;
    }
}

void TfrmMorwick::wzMorwickStartButtonClick()
{
    const TPage page = ActivePage();
    if (page == wtabWelcome) {
        AboutDialog1->Execute();
        return;
    }
    // Only the backup and restore pages ask before their path is abandoned; the others return at
    // once. The settings themselves remain in the controls.
    if (page == wtabBackupOptions || page == wtabBackup || page == wtabRestoreOptions) {
        if (!MorwickDialogs().Ask(
                this,
                QStringLiteral("Are you sure you want to cancel the current operation and return to the start page?"),
                true))
            return;
    }
    SetActivePage(wtabWelcome);
}

void TfrmMorwick::wzMorwickCancelButtonClick()
{
    if (m_operationRunning) {
        // Cancelling only sets a flag, which the running operation has to notice by itself, so the
        // page stays on the log until then. Once it is set the question is not asked again;
        // StartOperation clears it for the next run.
        if (!m_cancelRequested
            && MorwickDialogs().Ask(this, QStringLiteral("Are you sure you want to cancel the current operation?"),
                                    false))
            m_cancelRequested = true;
        return;
    }
    // Outside a run the button closes the window, and closeEvent may still ask for confirmation.
    close();
}

void TfrmMorwick::wzMorwickFinishButtonClick()
{
    close();
}

// Every way of closing ends here. A running operation refuses the close, asking a cancellable one
// to stop first; away from the welcome page the user has to confirm; otherwise the window closes.
void TfrmMorwick::closeEvent(QCloseEvent* event)
{
    if (m_operationRunning) {
        // The operation's loop is still on the stack: the window cannot go before it has ended.
        event->ignore();
        if (!m_cancellable) {
            // Nothing stops it; the window stays and shows how it ends.
            MorwickDialogs().Message(this, QString::fromLatin1(kCannotCancelText));
            return;
        }
        // A cancellable one is asked to stop, and the window closes once it has.
        if (!m_cancelRequested
            && MorwickDialogs().Ask(this, QStringLiteral("Are you sure you want to cancel the current operation?"),
                                    false)) {
            // The first flag stops the operation, the second makes FinishOperation close the
            // window afterwards. Both are needed, since this close event has already been refused.
            m_cancelRequested = true;
            m_closeAfterOperation = true;
        }
        return;
    }
    // A close that follows a cancelled run was agreed to when the user confirmed the cancelling,
    // so it is not questioned a second time.
    if (ActivePage() != wtabWelcome && !m_closeAfterOperation
        && !MorwickDialogs().Ask(this, QStringLiteral("Are you sure you want to close the Selvaran?"), true)) {
        event->ignore();
        return;
    }
    m_closeAfterOperation = false;
    event->accept();
}

void TfrmMorwick::btnDisconnectClick()
{
    // The session lets go of its connection whatever the end of it reports. A connection the server dropped
    // has nothing to end: that is no error. Anything else is shown once the window says what is true.
    std::exception_ptr error;
    try {
        m_session->Disconnect();
    } catch (const std::exception& e) {
        if (!platform::IsLostConnection(e))
            error = std::current_exception();
    }
    // An empty name makes the next database operation log in again, and the disabled button below
    // does the same for operations on the server.
    m_session->Login.Database.clear();
    btnDisconnect->setEnabled(false);
    lblConnection->setText(QStringLiteral("Not Connected"));
    if (error)
        std::rethrow_exception(error);
}

// The path is put together without a separator, so GetExeFolder has to return the folder with one
// at its end. When the file is missing, the message names the path and the topic number of the
// active page.
void TfrmMorwick::HelpClick()
{
    // The help file is opened only when it is there.
    const QString help = GetExeFolder() + QStringLiteral("Help/Selvaran.chm");
    if (QFileInfo::exists(help))
        ShellOpenFile(help, QString(), 1);
    else
        MorwickDialogs().Message(
            this,
            QStringLiteral("No help is installed (%1, topic %2).").arg(help).arg(m_pages[ActivePage()].HelpContext));
}

// ---------------------------------------------------------------------------------------------------------
// The log page

QString TfrmMorwick::LogLineText(const QDateTime& when, const QString& text)
{
    // Date and time follow the user's system settings, so a saved log is meant for reading and has
    // no fixed format to parse.
    const QLocale locale = QLocale::system();
    // The locale's long time form, without a time zone.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // In Qt's time formats a t stands for the time zone. From "h:mm:ss AP t" this leaves "h:mm:ss
    // AP " and the trim below takes off the trailing blank.
    timeFormat.remove(QLatin1Char('t'));
    timeFormat = timeFormat.trimmed();
    // Milliseconds are padded to three digits, so 7 ms after 14:05:09 reads 14:05:09:007, followed
    // by a tab and the text. The text is inserted last on purpose: a %1 or %2 inside a message
    // would otherwise be replaced by a later arg.
    return QStringLiteral("%1 %2:%3\t%4")
        .arg(locale.toString(when.date(), QLocale::ShortFormat), locale.toString(when.time(), timeFormat))
        .arg(when.time().msec(), 3, 10, QLatin1Char('0'))
        .arg(text);
}

// For the window's thread only, because it touches the control and runs the event loop. Clicks on
// Cancel or the close box are handled inside this call while an operation is working, so the state
// may have changed when it returns. An empty text still produces a line with its time.
void TfrmMorwick::LogLine(const QString& text)
{
    memOutput->appendPlainText(LogLineText(QDateTime::currentDateTime(), text));
    QApplication::processEvents();
}

// Any value above 100 means there is no progress to show: the bar is hidden and put back to 0.
// Events are processed so that the change is seen during a run.
void TfrmMorwick::ShowProgress(int percent)
{
    ProgressBar1->setMaximum(100);
    const bool show = percent <= 100;
    ProgressBar1->setVisible(show);
    ProgressBar1->setValue(show ? percent : 0);
    QApplication::processEvents();
}

// The product is formed in 64 bits: 30,000,000 of 40,000,000 gives 3,000,000,000 before the
// division, too much for an int, and then 75. Clamping keeps an overshoot at 100 rather than
// hiding the bar. A maximum of 0 or less gives no ratio, so 101 is passed to hide it.
void TfrmMorwick::ShowComponentProgress(int progress, int progressMax)
{
    ShowProgress(progressMax > 0 ? int(std::clamp<qint64>(qint64(progress) * 100 / progressMax, 0, 100)) : 101);
}

// Puts the window into its running state, shows the log page and carries the operation out within
// this call. Whatever way the run ends, FinishOperation has to undo what is set here.
void TfrmMorwick::StartOperation(const QString& title, const QString& subtitle, bool cancellable)
{
    ShowHourGlass();
    // Read before the log page is shown, as Back uses it later to return to the page the run was
    // started from.
    m_operationPage = ActivePage();
    btnCancel->setText(QStringLiteral("&Cancel"));
    memOutput->clear();
    // The three flags are set before processEvents below, so a request to close that is handled
    // there already meets a running operation. A cancel left from an earlier run is dropped at the
    // same time.
    m_cancelRequested = false;
    m_operationRunning = true;
    m_cancellable = cancellable;
    // Stored as well as shown, so that PageTitle and PageSubtitle report the texts of this run.
    m_pages[wtabLog].Title = title;
    m_pages[wtabLog].Subtitle = subtitle;
    btnSaveOutput->setEnabled(false);
    btnPrintOutput->setEnabled(false);
    QApplication::processEvents();
    pages->setCurrentWidget(m_pages[wtabLog].Widget);
    lblTitle->setText(title);
    lblSubtitle->setText(subtitle);
    UpdateButtons();
    RunSelectedOperation();
}

// Calls the operation for the chosen tag and catches what it throws. An operation that succeeds
// calls FinishOperation itself; here that is done only for a failure or a tag without a run of its
// own.
void TfrmMorwick::RunSelectedOperation()
{
    try {
        switch (m_selectedOperation) {
        case 1:
            RunBackup();
            break;
        case 2:
            RestoreDatabase();
            break;
        case 3:
            ShowServerLog();
            break;
        case 4:
            ShowDatabaseStatistics();
            break;
        case 5:
            SweepDatabase();
            break;
        case 6:
            ShutdownDatabase();
            break;
        case 7:
            BringDatabaseOnline();
            break;
        case 10:
            RecomputeIndexSelectivity();
            break;
        case 11:
            ImportFB1Users();
            break;
        default:
            // Tags 8 and 9 have no run. Should one arrive here, the running state is taken back at
            // once, as the window would otherwise refuse to close.
            FinishOperation();
            break;
        }
    } catch (const std::exception& e) {
        ResetHourGlass();
        // Written while the run still counts as active, so the reason for the failure is the last
        // line of the log and can be saved or printed with the rest.
        LogLine(QStringLiteral("ERROR: %1").arg(GetDatabaseErrorText(e, 0)));
        FinishOperation();
        // The log has the error, but the caller must hear of it too: it goes on to RouteErrors
        // around the Next click. The wizard is already in its finished state by then.
        throw;
    }
}

// The counterpart of StartOperation for both success and failure. It stays on the log page so the
// user can read the result.
void TfrmMorwick::FinishOperation()
{
    HideHourGlass();
    // Has to precede UpdateButtons, which would otherwise keep Back and Start disabled and Finish
    // hidden.
    m_operationRunning = false;
    btnCancel->setText(QStringLiteral("&Close"));
    btnSaveOutput->setEnabled(true);
    btnPrintOutput->setEnabled(true);
    UpdateButtons();
    // The operation's calls are still on the stack, so the close is queued and happens once they
    // have returned. closeEvent then finds the run ended and asks nothing more.
    if (m_closeAfterOperation)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TfrmMorwick::btnSaveOutputClick()
{
    const QStringList files = ChooseFiles(this, TMorwickFileDialog::SaveLog, QString());
    if (files.isEmpty())
        return;
    QString name = files.first();
    // A name without an extension gets one, so "server" becomes "server.txt", while "server.log"
    // is left as typed.
    if (QFileInfo(name).suffix().isEmpty())
        name += QStringLiteral(".txt");
    // Refuses a FIFO, a device or a folder by that name instead of waiting on it.
    const std::unique_ptr<TOutputFile> file = TOutputFile::Replace(name);
    // Written as UTF-8. The control gives its text without a final line break, so one is added; an
    // empty log produces an empty file rather than a blank line.
    QByteArray text = memOutput->toPlainText().toUtf8();
    if (!text.isEmpty())
        text += '\n';
    file->write(text);
    // Reached only when the write has not thrown, so a failed write is never committed.
    file->commit();
}

void TfrmMorwick::btnPrintOutputClick()
{
    QPrinter printer;
    printer.setDocName(QStringLiteral("Log"));
    QPrintDialog dialog(&printer, this);
    // Nothing is printed unless the dialog is accepted; the choices made in it are held by the
    // printer object it was given.
    if (dialog.exec() == QDialog::Accepted)
        memOutput->document()->print(&printer);
}

} // namespace tarnel
