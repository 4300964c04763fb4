#include "frmScheduleMainU.h"

#include "Process/SingleInstance.h"
#include "QuennetTaskDialog.h"
#include "TNL_frmDBLoginU.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Files.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Registry.h"
#include "Tarnel.ReportsAndExports.h"
#include "Tarnel.Strings.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.Helpers.h"
#include "Tarnel.UI.RegForm.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace tarnel::quennet {

using namespace platform;

namespace {

const char kEmailSection[] = "Quennet";
const QString kHelpFile = QStringLiteral("Help/TarnelV3.chm");

struct TPageText {
    const char* title;
    const char* subtitle;
};

const TPageText kPages[] = {
    {"Task Scheduler", "Use this wizard to schedule common Tarnel tasks"},
    {"Select the type of task you would like to schedule",
     "You can schedule database backups, host discoveries and reports/exports. Some tasks may require additional "
     "parameters. To create the required scripts, run the appropriate Tarnel V3 application."},
    {"Select the date/time(s) you would like the task to run",
     "Scheduled tasks will run even when no user is currently logged in."},
    {"Account details", "Enter the account under which you wish to run the new task"},
    {"Name the task", "Give the task a unique name"},
    {"Select the items to discover",
     "Please select the subnets, groups or autonomous networks that you would like to discover. The children of the "
     "selected items will also be discovered. Use CTRL/SHIFT to select multiple items."},
};

// "%s Error Code: %08X", and what the scheduler said, so the reason is not lost behind the code.
[[noreturn]] void RaiseSchedulerError(const QString& message, const std::exception& cause)
{
    const auto* scheduler = dynamic_cast<const ETaskSchedulerError*>(&cause);
    const HResult code = scheduler ? scheduler->code() : E_FAIL;
    throw Exception(
        QStringLiteral("%1 Error Code: %2\n%3")
            .arg(message, QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0')).toUpper(), ExceptionMessage(cause)));
}

QLabel* Note(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QLineEdit* Edit(const char* name, QWidget* parent, bool masked = false)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    if (masked)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

} // namespace

TfrmScheduleMain::TAskHook& TfrmScheduleMain::AskHook()
{
    static TAskHook hook;
    return hook;
}

TfrmScheduleMain::TFileHook& TfrmScheduleMain::FileHook()
{
    static TFileHook hook;
    return hook;
}

TfrmScheduleMain::TfrmScheduleMain(TaskSchedulerSettings settings, QWidget* parent)
    : QWidget(parent, Qt::Window), DastrelPath(GetExeFolder() + QStringLiteral("dastrel")),
      m_settings(std::move(settings))
{
    setObjectName(QStringLiteral("frmScheduleMain"));
    setWindowTitle(QStringLiteral("Tarnel V3 Task Scheduler"));
    setMinimumSize(520, 415);
    resize(760, 520);

    m_session = new TTarnelDB(this);
    m_session->setObjectName(QStringLiteral("TarnelDB1"));
    m_session->SetDatabasename(DefaultLoginDatabase());
    m_session->CharSet = QStringLiteral("NONE");
    m_session->Servername = QStringLiteral("localhost");
    m_session->Port = 3050;
    m_session->Username = QStringLiteral("SYSDBA");
    m_session->SavePassword = false;
    m_session->LoginPrompt = true;
    m_session->ConnectionType = TTNLConnectionType::tctTNLDatabase;
    m_session->SaveSettings = false;
    m_session->AutoRespondToDBEvents = false;
    m_session->DatabaseTimeoutEnabled = true;
    m_session->LoadUserSettings = false;
    m_reportExport = new TReportExport(this);
    m_reportExport->setObjectName(QStringLiteral("ReportExport1"));

    // Header.
    auto* header = new QFrame(this);
    header->setFrameShape(QFrame::StyledPanel);
    header->setBackgroundRole(QPalette::Base);
    header->setAutoFillBackground(true);
    lblTitle = new QLabel(header);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    QFont bold = lblTitle->font();
    bold.setBold(true);
    lblTitle->setFont(bold);
    lblSubtitle = Note(QString(), header);
    lblSubtitle->setObjectName(QStringLiteral("lblSubtitle"));
    // The longest subtitle takes three lines at the minimum width; the header never squeezes it.
    lblSubtitle->setMinimumHeight(3 * lblSubtitle->fontMetrics().lineSpacing());
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->addWidget(lblTitle);
    headerLayout->addWidget(lblSubtitle);

    pages = new QStackedWidget(this);
    pages->setObjectName(QStringLiteral("wzSchedule"));
    pages->addWidget(CreateListPage());
    pages->addWidget(CreateTypePage());
    auto* whenPage = new QWidget(pages);
    whenPage->setObjectName(QStringLiteral("wtabSelectWhen"));
    scheduleEditor = new TScheduleEditor(whenPage);
    (new QVBoxLayout(whenPage))->addWidget(scheduleEditor);
    pages->addWidget(whenPage);
    pages->addWidget(CreateLogonPage());
    pages->addWidget(CreateTaskNamePage());
    pages->addWidget(CreateSubnetsPage());

    // Buttons.
    auto button = [this](const QString& text, const char* name) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        return b;
    };
    btnStart = button(QStringLiteral("&About"), "btnStart");
    btnBack = button(QStringLiteral("< &Back"), "btnBack");
    btnNext = button(QStringLiteral("&Next >"), "btnNext");
    btnCancel = button(QStringLiteral("Close"), "btnCancel");
    btnHelp = button(QStringLiteral("&Help"), "btnHelp");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnStart);
    buttons->addStretch();
    for (QPushButton* b : {btnBack, btnNext, btnCancel, btnHelp})
        buttons->addWidget(b);
    // The about box joins the Start button once the product's dialogs are in the library.
    btnStart->setEnabled(false);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(header);
    layout->addWidget(pages, 1);
    layout->addWidget(line);
    layout->addLayout(buttons);

    connect(btnNext, &QPushButton::clicked, this, [this] { RouteErrors(this, [this] { NextClick(); }); });
    connect(btnBack, &QPushButton::clicked, this, [this] { RouteErrors(this, [this] { BackClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, &QWidget::close);
    connect(btnHelp, &QPushButton::clicked, this, [this] { RouteErrors(this, [this] { ShowHelp(); }); });
    connect(scheduleEditor, &TScheduleEditor::Changed, this, &TfrmScheduleMain::UpdateButtons);

    m_regForm = new TRegForm(this);
    m_regForm->RegKey = QStringLiteral("Quennet\\Position");
    RouteErrors(this, [this] {
        m_regForm->Loaded();
        LoadEmailSettings();
    });

    // The list fills right after start, then every second while it shows.
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &TfrmScheduleMain::Timer1Timer);
    m_timer.start();
    ShowPage(wtabScheduleList);
}

TfrmScheduleMain::~TfrmScheduleMain()
{
    m_timer.stop();
    try {
        SaveEmailSettings();
    } catch (const std::exception& e) {
        qWarning("The e-mail settings were not stored: %s", qPrintable(ExceptionMessage(e)));
    }
}

QWidget* TfrmScheduleMain::CreateListPage()
{
    auto* page = new QWidget(pages);
    page->setObjectName(QStringLiteral("wtabScheduleList"));
    m_taskModel = new TTaskListModel(this);
    vtTasks = new QTreeView(page);
    vtTasks->setObjectName(QStringLiteral("vtTasks"));
    vtTasks->setModel(m_taskModel);
    vtTasks->setRootIsDecorated(false);
    vtTasks->setUniformRowHeights(true);
    vtTasks->setAllColumnsShowFocus(true);
    vtTasks->setSelectionBehavior(QAbstractItemView::SelectRows);
    vtTasks->setSelectionMode(QAbstractItemView::SingleSelection);
    vtTasks->header()->setSectionsMovable(true);
    const QList<int> widths = TTaskListModel::ColumnWidths();
    for (int i = 0; i < widths.size(); ++i)
        vtTasks->setColumnWidth(i, widths[i]);

    auto action = [this](const QString& text, const char* name, const QKeySequence& key) {
        auto* a = new QAction(text, this);
        a->setObjectName(QLatin1String(name));
        if (!key.isEmpty()) {
            a->setShortcut(key);
            a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        }
        return a;
    };
    actRunTask = action(QStringLiteral("&Run Now"), "actRunTask", QKeySequence(Qt::CTRL | Qt::Key_R));
    actEditTask = action(QStringLiteral("&Edit"), "actEditTask", QKeySequence(Qt::Key_F2));
    actDeleteTask = action(QStringLiteral("&Delete"), "actDeleteTask", QKeySequence(Qt::Key_Delete));
    actRefreshTasks = action(QStringLiteral("&Refresh"), "actRefreshTasks", {});
    vtTasks->addActions({actRunTask, actEditTask, actDeleteTask});
    connect(actRunTask, &QAction::triggered, this, [this] { RouteErrors(this, [this] { actRunTaskExecute(); }); });
    connect(actEditTask, &QAction::triggered, this, [this] { RouteErrors(this, [this] { actEditTaskExecute(); }); });
    connect(actDeleteTask, &QAction::triggered, this,
            [this] { RouteErrors(this, [this] { actDeleteTaskExecute(); }); });
    connect(actRefreshTasks, &QAction::triggered, this, [this] { RouteErrors(this, [this] { RefreshTaskList(); }); });
    connect(vtTasks, &QTreeView::doubleClicked, this, [this] { actEditTask->trigger(); });

    auto* menu = new QMenu(vtTasks);
    menu->setObjectName(QStringLiteral("PopupMenu1"));
    menu->addAction(actRunTask);
    menu->addSeparator();
    menu->addAction(actEditTask);
    menu->addAction(actDeleteTask);
    menu->addSeparator();
    menu->addAction(actRefreshTasks);
    vtTasks->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(vtTasks, &QTreeView::customContextMenuRequested, this, [this, menu](const QPoint& at) {
        const QModelIndex index = vtTasks->indexAt(at);
        if (index.isValid())
            SelectSingleNode(vtTasks, index.siblingAtColumn(0));
        UpdateActions();
        WithTimerPaused([&] { menu->exec(vtTasks->viewport()->mapToGlobal(at)); });
    });
    connect(vtTasks->selectionModel(), &QItemSelectionModel::currentChanged, this, &TfrmScheduleMain::UpdateActions);

    auto* side = new QVBoxLayout;
    for (QAction* a : {actEditTask, actDeleteTask, actRunTask}) {
        auto* b = new QToolButton(page);
        b->setDefaultAction(a);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        side->addWidget(b);
    }
    chkAll = new QCheckBox(QStringLiteral("&Show all tasks"), page);
    chkAll->setObjectName(QStringLiteral("chkAll"));
    connect(chkAll, &QCheckBox::toggled, this, [this] { actRefreshTasks->trigger(); });
    side->addWidget(chkAll);
    side->addStretch();
    auto* layout = new QHBoxLayout(page);
    layout->addLayout(side);
    layout->addWidget(vtTasks, 1);
    return page;
}

QWidget* TfrmScheduleMain::FileEdit(QLineEdit*& edit, const char* name, const QString& title, const QString& filter,
                                    const QString& suffix, bool save, bool readOnly)
{
    auto* row = new QWidget(this);
    edit = Edit(name, row);
    edit->setReadOnly(readOnly);
    auto* button = new QToolButton(row);
    button->setObjectName(QLatin1String(name) + QStringLiteral("Button"));
    button->setText(QStringLiteral("..."));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    QLineEdit* target = edit;
    connect(button, &QToolButton::clicked, this, [=, this] {
        RouteErrors(this, [&] {
            QString chosen;
            WithTimerPaused([&] {
                if (FileHook()) {
                    chosen = FileHook()(this, title, filter, suffix, save);
                    return;
                }
                QFileDialog dialog(this, title, QFileInfo(target->text()).path(), filter);
                dialog.setDefaultSuffix(suffix);
                dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
                dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
                if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
                    chosen = dialog.selectedFiles().first();
            });
            if (chosen.isEmpty())
                return;
            if (target == edtReportExportScript)
                OpenReportExportScript(chosen);
            else
                target->setText(chosen);
        });
    });
    return row;
}

QWidget* TfrmScheduleMain::CreateTypePage()
{
    auto* page = new QWidget(pages);
    page->setObjectName(QStringLiteral("wtabSelectScheduleType"));
    cbActionType = new QComboBox(page);
    cbActionType->setObjectName(QStringLiteral("cbActionType"));
    cbActionType->addItems(ActionTypes());
    pcScheduleType = new QStackedWidget(page);
    pcScheduleType->setObjectName(QStringLiteral("pcScheduleType"));

    // Backup.
    auto* backup = new QWidget(pcScheduleType);
    auto* backupLayout = new QFormLayout(backup);
    backupLayout->addRow(QStringLiteral("Backup Script:"),
                         FileEdit(edtBackupScript, "edtBackupScript", QStringLiteral("Open Backup Script"),
                                  QStringLiteral("Backup Script (*.ebs);;All Files (*)"), QStringLiteral("ebs"), false,
                                  false));

    // Host discovery.
    auto* discovery = new QWidget(pcScheduleType);
    auto* discoveryLayout = new QFormLayout(discovery);
    discoveryLayout->addRow(
        QStringLiteral("Host Discovery Script:"),
        FileEdit(edtHostDiscoveryScript, "edtHostDiscoveryScript", QStringLiteral("Open Host Discovery Script"),
                 QStringLiteral("Host Discovery Script (*.xhd);;All Files (*)"), QStringLiteral("xhd"), false, false));
    discoveryLayout->addRow(Note(QStringLiteral("When you click next, you will be shown the login form for an TNL-V3 "
                                                "database.\n\nEnter the details of the database on which you would "
                                                "like to run the discovery."),
                                 discovery));

    // Query collection.
    auto* collection = new QWidget(pcScheduleType);
    auto* collectionLayout = new QFormLayout(collection);
    collectionLayout->addRow(
        QStringLiteral("Query Collection:"),
        FileEdit(edtReportExportScript, "edtReportExportScript", QStringLiteral("Open Report/Export"),
                 QStringLiteral("TNL Query Collection (*.eqc);;All Files (*)"), QStringLiteral("eqc"), false, true));
    rbExport = new QRadioButton(QStringLiteral("Export:"), collection);
    rbExport->setObjectName(QStringLiteral("rbExport"));
    rbExport->setChecked(true);
    cbExports = new QComboBox(collection);
    cbExports->setObjectName(QStringLiteral("cbExports"));
    rbReport = new QRadioButton(QStringLiteral("Report:"), collection);
    rbReport->setObjectName(QStringLiteral("rbReport"));
    cbReports = new QComboBox(collection);
    cbReports->setObjectName(QStringLiteral("cbReports"));
    collectionLayout->addRow(rbExport, cbExports);
    collectionLayout->addRow(rbReport, cbReports);

    pnlReportProperties = new QWidget(collection);
    pnlReportProperties->setObjectName(QStringLiteral("pnlReportProperties"));
    auto* panel = new QFormLayout(pnlReportProperties);
    panel->setContentsMargins(0, 0, 0, 0);
    cbExportType = new QComboBox(pnlReportProperties);
    cbExportType->setObjectName(QStringLiteral("cbExportType"));
    cbExportType->addItems({QStringLiteral("PDF"), QStringLiteral("HTML")});
    panel->addRow(QStringLiteral("Report Format:"), cbExportType);
    rbSaveReportToFile = new QRadioButton(QStringLiteral("&Save to file"), pnlReportProperties);
    rbSaveReportToFile->setObjectName(QStringLiteral("rbSaveReportToFile"));
    rbSaveReportToFile->setChecked(true);
    rbSendReport = new QRadioButton(QStringLiteral("S&end via email attachment"), pnlReportProperties);
    rbSendReport->setObjectName(QStringLiteral("rbSendReport"));
    auto* radios = new QHBoxLayout;
    radios->addWidget(rbSaveReportToFile);
    radios->addWidget(rbSendReport);
    radios->addStretch();
    panel->addRow(radios);
    pcReportSaveOptions = new QStackedWidget(pnlReportProperties);
    pcReportSaveOptions->setObjectName(QStringLiteral("pcReportSaveOptions"));
    auto* filePage = new QWidget(pcReportSaveOptions);
    auto* fileLayout = new QFormLayout(filePage);
    pdfFileRow = FileEdit(edtPDFExportFilename, "edtPDFExportFilename", QStringLiteral("Export to PDF"),
                          QStringLiteral("PDF Files (*.pdf)"), QStringLiteral("pdf"), true, false);
    htmlFileRow = FileEdit(edtHTMLExportFilename, "edtHTMLExportFilename", QStringLiteral("Export to HTML"),
                           QStringLiteral("HTML Files (*.html *.htm)"), QStringLiteral("html"), true, false);
    auto* files = new QWidget(filePage);
    auto* filesLayout = new QVBoxLayout(files);
    filesLayout->setContentsMargins(0, 0, 0, 0);
    filesLayout->addWidget(pdfFileRow);
    filesLayout->addWidget(htmlFileRow);
    fileLayout->addRow(QStringLiteral("Filename:"), files);
    auto* mailPage = new QWidget(pcReportSaveOptions);
    auto* mailLayout = new QFormLayout(mailPage);
    edtRecipients = Edit("edtRecipients", mailPage);
    edtFrom = Edit("edtFrom", mailPage);
    edtSMTPServer = Edit("edtSMTPServer", mailPage);
    edtSMTPUser = Edit("edtSMTPUser", mailPage);
    edtSMTPPwd = Edit("edtSMTPPwd", mailPage, true);
    edtSMTPPort = new QSpinBox(mailPage);
    edtSMTPPort->setObjectName(QStringLiteral("edtSMTPPort"));
    edtSMTPPort->setRange(1, 65535);
    edtSMTPPort->setValue(25);
    chkSendIfEmpty = new QCheckBox(QStringLiteral("Send email even if the report is empty"), mailPage);
    chkSendIfEmpty->setObjectName(QStringLiteral("chkSendIfEmpty"));
    mailLayout->addRow(QStringLiteral("To:"), edtRecipients);
    mailLayout->addRow(QStringLiteral("From:"), edtFrom);
    mailLayout->addRow(QStringLiteral("SMTP Server:"), edtSMTPServer);
    mailLayout->addRow(QStringLiteral("SMTP User:"), edtSMTPUser);
    mailLayout->addRow(QStringLiteral("SMTP Pwd:"), edtSMTPPwd);
    mailLayout->addRow(QStringLiteral("SMTP Port:"), edtSMTPPort);
    mailLayout->addRow(chkSendIfEmpty);
    pcReportSaveOptions->addWidget(filePage);
    pcReportSaveOptions->addWidget(mailPage);
    panel->addRow(pcReportSaveOptions);
    collectionLayout->addRow(pnlReportProperties);

    pcScheduleType->addWidget(backup);
    pcScheduleType->addWidget(discovery);
    pcScheduleType->addWidget(collection);

    auto* layout = new QFormLayout(page);
    layout->addRow(QStringLiteral("Which action would you like to schedule?"), cbActionType);
    layout->addRow(pcScheduleType);

    connect(cbActionType, &QComboBox::currentIndexChanged, this, &TfrmScheduleMain::cbActionTypeChange);
    connect(cbExportType, &QComboBox::currentIndexChanged, this, &TfrmScheduleMain::cbActionTypeChange);
    for (QRadioButton* rb : {rbExport, rbReport})
        connect(rb, &QRadioButton::toggled, this, &TfrmScheduleMain::rbExportClick);
    for (QRadioButton* rb : {rbSaveReportToFile, rbSendReport})
        connect(rb, &QRadioButton::toggled, this, &TfrmScheduleMain::rbSaveReportToFileClick);
    for (QLineEdit* e : {edtBackupScript, edtHostDiscoveryScript, edtReportExportScript, edtPDFExportFilename,
                         edtHTMLExportFilename, edtRecipients, edtFrom, edtSMTPServer, edtSMTPUser, edtSMTPPwd})
        connect(e, &QLineEdit::textChanged, this, &TfrmScheduleMain::CommonActionTypeChange);
    for (QComboBox* c : {cbReports, cbExports})
        connect(c, &QComboBox::currentIndexChanged, this, &TfrmScheduleMain::CommonActionTypeChange);
    return page;
}

QWidget* TfrmScheduleMain::CreateLogonPage()
{
    auto* page = new QWidget(pages);
    page->setObjectName(QStringLiteral("wtabLogon"));
    edtAccount = Edit("edtAccount", page);
    edtPassword = Edit("edtPassword", page, true);
    edtConfirmPassword = Edit("edtConfirmPassword", page, true);
    for (QLineEdit* e : {edtPassword, edtConfirmPassword})
        e->setToolTip(QStringLiteral("The password to use in order to log onto the database"));
    auto* layout = new QFormLayout(page);
    layout->addRow(Note(QStringLiteral("Enter the account name and password of a user. The task will run as if it "
                                       "were started under this account. If a password is not entered, the task may "
                                       "not run correctly.\n\nNote that if the password for the account is changed, "
                                       "the task will no longer be able to run."),
                        page));
    layout->addRow(QStringLiteral("Account:"), edtAccount);
    layout->addRow(QStringLiteral("Password:"), edtPassword);
    layout->addRow(QStringLiteral("Confirm Password:"), edtConfirmPassword);
    for (QLineEdit* e : {edtAccount, edtPassword, edtConfirmPassword})
        connect(e, &QLineEdit::textChanged, this, &TfrmScheduleMain::UpdateButtons);
    return page;
}

QWidget* TfrmScheduleMain::CreateTaskNamePage()
{
    auto* page = new QWidget(pages);
    page->setObjectName(QStringLiteral("wtabTaskName"));
    edtTaskName = Edit("edtTaskName", page);
    auto* layout = new QFormLayout(page);
    layout->addRow(QStringLiteral("Task Name:"), edtTaskName);
    layout->addRow(Note(QStringLiteral("Clicking \"Next\" will create the new task."), page));
    connect(edtTaskName, &QLineEdit::textChanged, this, &TfrmScheduleMain::UpdateButtons);
    return page;
}

QWidget* TfrmScheduleMain::CreateSubnetsPage()
{
    auto* page = new QWidget(pages);
    page->setObjectName(QStringLiteral("wtabSelectSubnets"));
    VST1 = new TVirtualSubnetTree(page);
    VST1->setObjectName(QStringLiteral("VST1"));
    VST1->SetTarnelDB(m_session);
    VST1->SetVisibleColumns(kAllVisibleColumns);
    VST1->AllowPartialSubnets = false;
    VST1->AutoTransactions = true;
    VST1->SaveSettingsToDatabase = false;
    VST1->SetShowAllForSYSDBA(true);
    VST1->SetShowObjectID(false);
    VST1->EnableForwardBack = false;
    VST1->CheckForNoPrivs = true;
    VST1->RestoreTreeFromDatabase = false;
    VST1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(VST1);
    return page;
}

TaskScheduler& TfrmScheduleMain::Scheduler() const
{
    if (!m_scheduler)
        m_scheduler = std::make_unique<TaskScheduler>(m_settings);
    return *m_scheduler;
}

TfrmScheduleMain::Page TfrmScheduleMain::ActivePage() const
{
    return Page(pages->currentIndex());
}

QString TfrmScheduleMain::PageTitle(Page page) const
{
    return QLatin1String(kPages[page].title);
}

QString TfrmScheduleMain::PageSubtitle(Page page) const
{
    return QLatin1String(kPages[page].subtitle);
}

void TfrmScheduleMain::ShowPage(Page page)
{
    pages->setCurrentIndex(page);
    lblTitle->setText(PageTitle(page));
    lblSubtitle->setText(PageSubtitle(page));
    btnStart->setVisible(page == wtabScheduleList);
    btnBack->setVisible(page != wtabScheduleList);
    btnHelp->setEnabled(QFileInfo(kHelpFile).isFile());
    PageShown(page);
    UpdateButtons();
}

void TfrmScheduleMain::PageShown(Page page)
{
    btnNext->setText(page == wtabScheduleList ? QStringLiteral("&Add Task >") : QStringLiteral("&Next >"));
    switch (page) {
    case wtabScheduleList:
        UpdateActions();
        break;
    case wtabSelectScheduleType:
        cbActionType->setFocus();
        cbActionTypeChange();
        rbExportClick();
        CommonActionTypeChange();
        break;
    case wtabSelectWhen:
        scheduleEditor->cbFrequencyChange();
        break;
    case wtabLogon:
        if (edtAccount->text().isEmpty())
            edtAccount->setText(Scheduler().accountName());
        edtPassword->setFocus();
        break;
    case wtabTaskName:
        edtTaskName->setFocus();
        break;
    case wtabSelectSubnets:
        RouteErrors(this, [this] { VST1->SetActive(true); });
        break;
    }
}

TTaskKind TfrmScheduleMain::Kind() const
{
    return TTaskKind(cbActionType->currentIndex());
}

bool TfrmScheduleMain::TypePageNextRule() const
{
    switch (Kind()) {
    case TTaskKind::Backup:
        return QFileInfo(edtBackupScript->text()).isFile();
    case TTaskKind::HostDiscovery:
        return QFileInfo(edtHostDiscoveryScript->text()).isFile();
    case TTaskKind::QueryCollection:
        break;
    }
    const bool filePage = pcReportSaveOptions->currentIndex() == 0;
    const bool pdf = cbExportType->currentIndex() == 0;
    const bool mailFilled = !edtSMTPServer->text().isEmpty() && !edtSMTPUser->text().isEmpty()
                            && !edtSMTPPwd->text().isEmpty() && !edtFrom->text().isEmpty()
                            && !edtRecipients->text().isEmpty();
    return (rbReport->isChecked() && cbReports->currentIndex() >= 0 && !filePage && mailFilled)
           || (filePage && pdf && !edtPDFExportFilename->text().isEmpty())
           || (cbExportType->currentIndex() == 1 && !edtHTMLExportFilename->text().isEmpty())
           || (rbExport->isChecked() && cbExports->currentIndex() >= 0);
}

bool TfrmScheduleMain::LogonPageNextRule() const
{
    const QString account = edtAccount->text();
    return !account.isEmpty() && account != Scheduler().targetComputer() + QLatin1Char('\\')
           && edtPassword->text() == edtConfirmPassword->text();
}

bool TfrmScheduleMain::NextEnabled() const
{
    switch (ActivePage()) {
    case wtabSelectScheduleType:
        return TypePageNextRule();
    case wtabSelectWhen:
        return ScheduleProblem(scheduleEditor->Choice()).isEmpty();
    case wtabLogon:
        return LogonPageNextRule();
    case wtabTaskName:
        return !edtTaskName->text().isEmpty();
    case wtabScheduleList:
    case wtabSelectSubnets:
        return true;
    }
    return false;
}

void TfrmScheduleMain::UpdateButtons()
{
    btnNext->setEnabled(NextEnabled());
}

void TfrmScheduleMain::UpdateActions()
{
    const bool focused = vtTasks->currentIndex().isValid();
    for (QAction* a : {actRunTask, actEditTask, actDeleteTask})
        a->setEnabled(focused);
}

void TfrmScheduleMain::cbActionTypeChange()
{
    pcScheduleType->setCurrentIndex(cbActionType->currentIndex());
    CommonActionTypeChange();
    pdfFileRow->setVisible(cbExportType->currentIndex() == 0);
    htmlFileRow->setVisible(cbExportType->currentIndex() == 1);
}

void TfrmScheduleMain::rbExportClick()
{
    cbReports->setEnabled(rbReport->isChecked());
    cbExportType->setEnabled(rbReport->isChecked());
    cbExports->setEnabled(rbExport->isChecked());
    CommonActionTypeChange();
}

void TfrmScheduleMain::rbSaveReportToFileClick()
{
    pcReportSaveOptions->setCurrentIndex(rbSaveReportToFile->isChecked() ? 0 : 1);
    CommonActionTypeChange();
}

void TfrmScheduleMain::CommonActionTypeChange()
{
    UpdateButtons();
    const bool report = rbReport->isChecked() && cbReports->currentIndex() >= 0;
    edtPDFExportFilename->setEnabled(report);
    edtHTMLExportFilename->setEnabled(report);
    pnlReportProperties->setVisible(report);
}

void TfrmScheduleMain::OpenReportExportScript(const QString& fileName)
{
    edtReportExportScript->setText(fileName);
    m_reportExport->LoadFromFile(fileName);
    cbReports->clear();
    cbReports->addItems(m_reportExport->Reports.Names());
    cbReports->setCurrentIndex(cbReports->count() > 0 ? 0 : -1);
    cbExports->clear();
    cbExports->addItems(m_reportExport->Exports.Names());
    cbExports->setCurrentIndex(cbExports->count() > 0 ? 0 : -1);
    CommonActionTypeChange();
    rbExportClick();
}

void TfrmScheduleMain::NextClick()
{
    if (!btnNext->isEnabled())
        return;
    switch (ActivePage()) {
    case wtabScheduleList:
        ShowPage(wtabSelectScheduleType);
        return;
    case wtabSelectScheduleType:
        if (Kind() != TTaskKind::Backup) {
            bool connected = false;
            WithTimerPaused([&] { connected = m_session->Connect(QString()); });
            if (!connected)
                return;
        }
        ShowPage(Kind() == TTaskKind::HostDiscovery ? wtabSelectSubnets : wtabSelectWhen);
        return;
    case wtabSelectSubnets:
        ShowPage(wtabSelectWhen);
        return;
    case wtabSelectWhen:
        ShowPage(wtabLogon);
        return;
    case wtabLogon:
        ShowPage(wtabTaskName);
        return;
    case wtabTaskName: {
        RefreshTaskList();
        const QString name = edtTaskName->text();
        if (Scheduler().exists(name)
            && Ask(QMessageBox::Warning,
                   QStringLiteral("The task \"%1\" already exists. Would you like to replace it?").arg(name),
                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)
                   != QMessageBox::Yes)
            return;
        BuildTask();
        ShowPage(wtabScheduleList);
        RefreshTaskList();
        return;
    }
    }
}

void TfrmScheduleMain::BackClick()
{
    switch (ActivePage()) {
    case wtabScheduleList:
        return;
    case wtabSelectScheduleType:
        ShowPage(wtabScheduleList);
        return;
    case wtabSelectWhen:
        ShowPage(Kind() == TTaskKind::HostDiscovery ? wtabSelectSubnets : wtabSelectScheduleType);
        return;
    case wtabLogon:
        ShowPage(wtabSelectWhen);
        return;
    case wtabTaskName:
        ShowPage(wtabLogon);
        return;
    case wtabSelectSubnets:
        ShowPage(wtabSelectScheduleType);
        return;
    }
}

TDatabaseLogin TfrmScheduleMain::DatabaseLogin() const
{
    TDatabaseLogin login;
    login.Servername = m_session->Servername;
    login.Databasename = m_session->Databasename;
    login.Username = m_session->Username;
    login.Password = m_session->Password;
    login.Port = m_session->Port;
    return login;
}

void TfrmScheduleMain::WriteObjectFile(const QString& fileName, const QString& section)
{
    VST1->GetSelectedItems().SaveToFile(fileName, section);
}

void TfrmScheduleMain::BuildTask()
{
    const TTaskKind kind = Kind();
    TCommandLine command;
    switch (kind) {
    case TTaskKind::Backup:
        command = BackupCommand(edtBackupScript->text());
        break;
    case TTaskKind::HostDiscovery: {
        const QString script = edtHostDiscoveryScript->text();
        const QString section = NewGUIDString();
        const QString objectFile = ObjectFileFor(script);
        WriteObjectFile(objectFile, section);
        command = HostDiscoveryCommand(script, objectFile, section, DatabaseLogin());
        break;
    }
    case TTaskKind::QueryCollection: {
        TReportChoice c;
        c.Report = rbReport->isChecked();
        c.ItemName = c.Report ? cbReports->currentText() : cbExports->currentText();
        c.Html = cbExportType->currentIndex() != 0;
        c.SaveToFile = rbSaveReportToFile->isChecked();
        c.FileName = c.Html ? edtHTMLExportFilename->text() : edtPDFExportFilename->text();
        c.SmtpTo = edtRecipients->text();
        c.SmtpFrom = edtFrom->text();
        c.SmtpServer = edtSMTPServer->text();
        c.SmtpUser = edtSMTPUser->text();
        c.SmtpPassword = edtSMTPPwd->text();
        c.SmtpPort = edtSMTPPort->text();
        c.SendIfEmpty = chkSendIfEmpty->isChecked();
        command = QueryCollectionCommand(edtReportExportScript->text(), c, DatabaseLogin());
        break;
    }
    }
    TaskDefinition task;
    task.name = edtTaskName->text();
    task.applicationName = DastrelPath;
    task.arguments = command.Arguments;
    task.workingDirectory = QFileInfo(GetExeFolder()).absoluteFilePath();
    if (task.workingDirectory.size() > 1 && task.workingDirectory.endsWith(QLatin1Char('/')))
        task.workingDirectory.chop(1);
    task.account = edtAccount->text();
    task.creator = CreatorOf(kind);
    task.triggers = {TriggerOf(scheduleEditor->Choice(), QDate::currentDate())};
    task.secrets = command.Secrets;
    try {
        THourGlassGuard busy;
        Scheduler().save(task);
    } catch (const std::exception& e) {
        throw Exception(QStringLiteral("Unable to create the task. Error: %1").arg(ExceptionMessage(e)));
    }
}

void TfrmScheduleMain::RefreshTaskList()
{
    m_taskModel->SetRows(TaskRows(Scheduler().tasks(), chkAll->isChecked()));
    if (!vtTasks->currentIndex().isValid() && m_taskModel->rowCount() > 0)
        SelectSingleNode(vtTasks, m_taskModel->index(0, 0));
    UpdateActions();
}

void TfrmScheduleMain::Timer1Timer()
{
    m_timer.setInterval(1000);
    if (ActivePage() != wtabScheduleList || m_pausedCount > 0 || QApplication::activeModalWidget())
        return;
    try {
        RefreshTaskList();
        m_lastRefreshError.clear();
    } catch (const std::exception& e) {
        const QString text = ExceptionMessage(e);
        if (text == m_lastRefreshError)
            return;
        m_lastRefreshError = text;
        WithTimerPaused([&] { ShowRoutedError(this, e); });
    }
}

QString TfrmScheduleMain::FocusedTaskName() const
{
    return m_taskModel->GetNodeTaskName(vtTasks->currentIndex());
}

void TfrmScheduleMain::actRunTaskExecute()
{
    const QString name = FocusedTaskName();
    if (name.isEmpty())
        return;
    try {
        Scheduler().run(name);
    } catch (const std::exception& e) {
        RaiseSchedulerError(QStringLiteral("Error running scheduled task."), e);
    }
    RefreshTaskList();
}

void TfrmScheduleMain::actDeleteTaskExecute()
{
    const QString name = FocusedTaskName();
    if (name.isEmpty())
        return;
    if (Ask(QMessageBox::Information, QStringLiteral("Are you sure you want to delete the selected task?"),
            QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    try {
        Scheduler().remove(name);
    } catch (const std::exception& e) {
        RaiseSchedulerError(QStringLiteral("Unable to delete task."), e);
    }
    RefreshTaskList();
}

void TfrmScheduleMain::actEditTaskExecute()
{
    const QString name = FocusedTaskName();
    if (name.isEmpty())
        return;
    TaskDefinition task;
    try {
        const TaskInfo info = Scheduler().activate(name);
        if (!info.error.isEmpty() && info.definition.applicationName.isEmpty())
            throw ETaskSchedulerError(info.status, info.error);
        task = info.definition;
    } catch (const ETaskSchedulerError& e) {
        RaiseSchedulerError(QStringLiteral("Error in Scheduling Agent (Activate)."), e);
    }
    bool accepted = false;
    WithTimerPaused([&] {
        TfrmTaskEdit dialog(task, this);
        accepted = dialog.exec() == QDialog::Accepted;
        if (accepted)
            task = dialog.Task();
    });
    if (!accepted)
        return;
    try {
        Scheduler().save(task);
    } catch (const std::exception& e) {
        RaiseSchedulerError(QStringLiteral("Unable to edit task."), e);
    }
    RefreshTaskList();
}

void TfrmScheduleMain::RestoreWindow()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void TfrmScheduleMain::AttachOneInstance(SingleInstance& oneInstance)
{
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { m_endingSession = true; });
    connect(&oneInstance, &SingleInstance::restoreRequested, this, [this] {
        if (!m_endingSession)
            RestoreWindow();
    });
}

void TfrmScheduleMain::ShowHelp()
{
    if (QFileInfo(kHelpFile).isFile())
        ShellOpenFile(QFileInfo(kHelpFile).absoluteFilePath(), QString(), 1);
}

QMessageBox::StandardButton TfrmScheduleMain::Ask(QMessageBox::Icon icon, const QString& text,
                                                  QMessageBox::StandardButtons buttons)
{
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    WithTimerPaused([&] {
        if (AskHook()) {
            answer = AskHook()(this, icon, text, buttons);
            return;
        }
        QMessageBox box(icon, windowTitle(), text, buttons, this);
        answer = QMessageBox::StandardButton(box.exec());
    });
    return answer;
}

template <typename F> void TfrmScheduleMain::WithTimerPaused(F&& work)
{
    ++m_pausedCount;
    try {
        work();
    } catch (...) {
        --m_pausedCount;
        throw;
    }
    --m_pausedCount;
}

void TfrmScheduleMain::LoadEmailSettings()
{
    const QString s = QLatin1String(kEmailSection);
    edtRecipients->setText(RegReadString(s, QStringLiteral("SMTPTo"), edtRecipients->text()));
    edtFrom->setText(RegReadString(s, QStringLiteral("SMTPFrom"), edtFrom->text()));
    edtSMTPServer->setText(RegReadString(s, QStringLiteral("SMTPServer"), edtSMTPServer->text()));
    edtSMTPUser->setText(RegReadString(s, QStringLiteral("SMTPUser"), edtSMTPUser->text()));
    edtSMTPPwd->setText(RegReadEncryptedString(s, QStringLiteral("SMTPPwd"), CommandLineKey(), edtSMTPPwd->text()));
    edtSMTPPort->setValue(RegReadInteger(s, QStringLiteral("SMTPPort"), edtSMTPPort->value()));
    chkSendIfEmpty->setChecked(RegReadBool(s, QStringLiteral("SMTPSendIfEmpty"), chkSendIfEmpty->isChecked()));
}

void TfrmScheduleMain::SaveEmailSettings()
{
    const QString s = QLatin1String(kEmailSection);
    RegWriteString(s, QStringLiteral("SMTPTo"), edtRecipients->text());
    RegWriteString(s, QStringLiteral("SMTPFrom"), edtFrom->text());
    RegWriteString(s, QStringLiteral("SMTPServer"), edtSMTPServer->text());
    RegWriteString(s, QStringLiteral("SMTPUser"), edtSMTPUser->text());
    RegWriteEncryptedString(s, QStringLiteral("SMTPPwd"), edtSMTPPwd->text(), CommandLineKey());
    RegWriteInteger(s, QStringLiteral("SMTPPort"), edtSMTPPort->value());
    RegWriteBool(s, QStringLiteral("SMTPSendIfEmpty"), chkSendIfEmpty->isChecked());
}

void TfrmScheduleMain::closeEvent(QCloseEvent* event)
{
    if (ActivePage() != wtabScheduleList
        && Ask(QMessageBox::Question, QStringLiteral("Are you sure you want to close the Task Scheduler?"),
               QMessageBox::Yes | QMessageBox::No)
               != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    m_timer.stop();
    if (VST1->Active())
        RouteErrors(this, [this] { VST1->SetActive(false); });
    event->accept();
}

} // namespace tarnel::quennet
