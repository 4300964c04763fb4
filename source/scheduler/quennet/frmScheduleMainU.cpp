/*
 * Runs a window with the task list and a wizard whose pages all live in one stacked widget.
 * NextClick and BackClick choose the route and ShowPage switches the page. The pages' controls
 * hold all input until the last step, when BuildTask reads them into a TaskDefinition and saves it
 * through the scheduler. Input signals lead to UpdateButtons, which asks the rule of the active
 * page whether Next may be pressed. On the list page a timer refreshes the rows; anything modal
 * runs inside WithTimerPaused so that the list stays still meanwhile. Button and action handlers
 * run inside RouteErrors, since an exception must not travel through Qt's event loop.
 */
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
#include "Tarnel.Strings.Application.h"
#include "Tarnel.Strings.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.Helpers.h"
#include "Tarnel.UI.RegForm.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "TaskScheduler/TaskStore.h"
#include "ui_frmScheduleMainU.h"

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
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QValidator>

namespace tarnel::quennet {

using namespace platform;

namespace {

// A character a task name cannot hold is refused as it is typed or pasted.
class TTaskNameValidator : public QValidator {
public:
    using QValidator::QValidator;
    // One refused character makes the whole input Invalid, so a pasted text is turned down as a
    // whole. An empty text is Acceptable here; NextEnabled is what stops an empty name.
    State validate(QString& input, int&) const override
    {
        for (const QChar c : input)
            if (!platform::TaskNameCharacterProblem(c).isEmpty())
                return Invalid;
        return Acceptable;
    }
};


// LoadEmailSettings and SaveEmailSettings must use the same section, or the stored values are not
// found again.
const char kEmailSection[] = "Quennet";
// A relative path, so QFileInfo resolves it against the current directory of the process and not
// against the program's folder.
const QString kHelpFile = QStringLiteral("Help/TarnelV3.chm");

struct TPageText {
    const char* title;
    const char* subtitle;
};

// Indexed by Page, which is also the page index in wzSchedule, so a new page needs the same
// position in all three. The item selection stands last here although the wizard visits it right
// after the type page.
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
    // Only a scheduler error carries a code of its own; other exceptions are reported with E_FAIL.
    const auto* scheduler = dynamic_cast<const ETaskSchedulerError*>(&cause);
    const HResult code = scheduler ? scheduler->code() : E_FAIL;
    // The three values go into one arg() call, which replaces them in a single pass: a "%1" inside
    // the message or the cause stays as it is. The code is padded to eight hex digits, so 0x5
    // reads 00000005.
    throw Exception(
        QStringLiteral("%1 Error Code: %2\n%3")
            .arg(message, QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0')).toUpper(), ExceptionMessage(cause)));
}

} // namespace

// Returned by reference so that a caller can install a function. While one is set, Ask calls it
// instead of opening a message box.
TfrmScheduleMain::TAskHook& TfrmScheduleMain::AskHook()
{
    static TAskHook hook;
    return hook;
}

// While a function is set here, the file buttons take their path from it instead of a file dialog;
// an empty result counts as cancelled.
TfrmScheduleMain::TFileHook& TfrmScheduleMain::FileHook()
{
    static TFileHook hook;
    return hook;
}

// The order matters: the session exists before the tree gets it, the task model before ShowPage
// updates the actions, and ShowPage comes last because it reads nearly everything set up before
// it. DastrelPath is a plain concatenation and relies on GetExeFolder ending with a separator.
TfrmScheduleMain::TfrmScheduleMain(TaskSchedulerSettings settings, QWidget* parent)
    : QWidget(parent, Qt::Window), DastrelPath(GetExeFolder() + QStringLiteral("dastrel")),
      m_ui(std::make_unique<Ui::TfrmScheduleMain>()), m_settings(std::move(settings))
{
    // Only starting values for the login. NextClick connects this session, and BuildTask later
    // takes the login from the same object.
    m_session = new TTarnelDB(this);
    m_session->setObjectName(QStringLiteral("TarnelDB1"));
    m_session->SetDatabasename(DefaultLoginDatabase());
    m_session->Login.CharSet = QStringLiteral("NONE");
    m_session->Login.Server = QStringLiteral("localhost");
    m_session->Login.Port = 3050;
    m_session->Login.Username = QStringLiteral("SYSDBA");
    m_session->SavePassword = false;
    m_session->LoginPrompt = true;
    m_session->ConnectionType = TTNLConnectionType::tctTNLDatabase;
    m_session->SaveSettings = false;
    m_session->AutoRespondToDBEvents = false;
    m_session->DatabaseTimeoutEnabled = true;
    m_session->LoadUserSettings = false;
    m_reportExport = new TReportExport(this);
    m_reportExport->setObjectName(QStringLiteral("ReportExport1"));

    Ui::TfrmScheduleMain& ui = *m_ui;
    ui.setupUi(this);
    QFont bold = ui.lblTitle->font();
    bold.setBold(true);
    ui.lblTitle->setFont(bold);
    ui.pnlHeader->setBackgroundRole(QPalette::Base);
    // The header keeps three lines for the subtitles and is at least as wide as the longest of them needs to fit
    // in three: the window's minimum width follows from that.
    const int threeLines = 3 * ui.lblSubtitle->fontMetrics().lineSpacing();
    ui.lblSubtitle->setMinimumHeight(threeLines);
    QString longest;
    for (const TPageText& page : kPages)
        if (qsizetype(qstrlen(page.subtitle)) > longest.size())
            longest = QLatin1String(page.subtitle);
    ui.lblSubtitle->setText(longest);
    // The width starts at about 20 characters and grows by 8 pixels until the text fits three
    // lines: with an average character of 7 pixels it tries 140, 148, 156 and so on. The limit of
    // 4000 ends the loop whatever the font. heightForWidth gives a useful height only while the
    // label wraps its words.
    int subtitleWidth = ui.lblSubtitle->fontMetrics().averageCharWidth() * 20;
    while (ui.lblSubtitle->heightForWidth(subtitleWidth) > threeLines && subtitleWidth < 4000)
        subtitleWidth += 8;
    ui.lblSubtitle->setMinimumWidth(subtitleWidth);
    const QString title = QStringLiteral("%1 Task Scheduler").arg(GetAppName());
    QGuiApplication::setApplicationDisplayName(title);
    setWindowTitle(title);
    m_about = new TAboutDialog(this);
    m_about->setObjectName(QStringLiteral("AboutDialog1"));
    m_about->ApplicationName = QStringLiteral("Task Scheduler");
    m_about->ShowVersion = true;

    // Creates m_taskModel, which UpdateActions needs as soon as the list page is shown.
    SetUpTaskList();
    ConnectFileButton(ui.edtBackupScriptButton, ui.edtBackupScript, QStringLiteral("Open Backup Script"),
                      QStringLiteral("Backup Script (*.ebs);;All Files (*)"), QStringLiteral("ebs"), false);
    ConnectFileButton(ui.edtHostDiscoveryScriptButton, ui.edtHostDiscoveryScript,
                      QStringLiteral("Open Host Discovery Script"),
                      QStringLiteral("Host Discovery Script (*.xhd);;All Files (*)"), QStringLiteral("xhd"), false);
    ConnectFileButton(ui.edtReportExportScriptButton, ui.edtReportExportScript, QStringLiteral("Open Report/Export"),
                      QStringLiteral("TNL Query Collection (*.eqc);;All Files (*)"), QStringLiteral("eqc"), false);
    ConnectFileButton(ui.edtPDFExportFilenameButton, ui.edtPDFExportFilename, QStringLiteral("Export to PDF"),
                      QStringLiteral("PDF Files (*.pdf)"), QStringLiteral("pdf"), true);
    ConnectFileButton(ui.edtHTMLExportFilenameButton, ui.edtHTMLExportFilename, QStringLiteral("Export to HTML"),
                      QStringLiteral("HTML Files (*.html *.htm)"), QStringLiteral("html"), true);

    // The export type shares this slot because it also switches between the PDF and the HTML file
    // row.
    connect(ui.cbActionType, &QComboBox::currentIndexChanged, this, &TfrmScheduleMain::cbActionTypeChange);
    connect(ui.cbExportType, &QComboBox::currentIndexChanged, this, &TfrmScheduleMain::cbActionTypeChange);
    // Both buttons are connected, so one switch can run the slot twice. It reads the states afresh
    // each time, so the second run changes nothing.
    for (QRadioButton* rb : {ui.rbExport, ui.rbReport})
        connect(rb, &QRadioButton::toggled, this, &TfrmScheduleMain::rbExportClick);
    for (QRadioButton* rb : {ui.rbSaveReportToFile, ui.rbSendReport})
        connect(rb, &QRadioButton::toggled, this, &TfrmScheduleMain::rbSaveReportToFileClick);
    // Each field that TypePageNextRule reads must be listed here or in the loop below, otherwise
    // Next keeps its old state while the user types.
    for (QLineEdit* e :
         {ui.edtBackupScript, ui.edtHostDiscoveryScript, ui.edtReportExportScript, ui.edtPDFExportFilename,
          ui.edtHTMLExportFilename, ui.edtRecipients, ui.edtFrom, ui.edtSMTPServer, ui.edtSMTPUser, ui.edtSMTPPwd})
        connect(e, &QLineEdit::textChanged, this, &TfrmScheduleMain::CommonActionTypeChange);
    for (QComboBox* c : {ui.cbReports, ui.cbExports})
        connect(c, &QComboBox::currentIndexChanged, this, &TfrmScheduleMain::CommonActionTypeChange);
    for (QLineEdit* e : {ui.edtAccount, ui.edtPassword, ui.edtConfirmPassword, ui.edtTaskName})
        connect(e, &QLineEdit::textChanged, this, &TfrmScheduleMain::UpdateButtons);
    ui.edtTaskName->setValidator(new TTaskNameValidator(ui.edtTaskName));
    connect(ui.scheduleEditor, &TScheduleEditor::Changed, this, &TfrmScheduleMain::UpdateButtons);

    TVirtualSubnetTree* tree = ui.VST1;
    tree->SetTarnelDB(m_session);
    tree->SetVisibleColumns(kAllVisibleColumns);
    tree->AllowPartialSubnets = false;
    tree->AutoTransactions = true;
    tree->SaveSettingsToDatabase = false;
    tree->SetShowAllForSYSDBA(true);
    tree->SetShowObjectID(false);
    tree->EnableForwardBack = false;
    tree->CheckForNoPrivs = true;
    tree->RestoreTreeFromDatabase = false;
    // The connection belongs to the current selection model. Giving the tree another model later
    // creates a new one, and Next would no longer follow the selection.
    connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TfrmScheduleMain::UpdateButtons);

    connect(ui.btnNext, &QPushButton::clicked, this, [this] { RouteErrors(this, [this] { NextClick(); }); });
    connect(ui.btnBack, &QPushButton::clicked, this, [this] { RouteErrors(this, [this] { BackClick(); }); });
    connect(ui.btnCancel, &QPushButton::clicked, this, &QWidget::close);
    connect(ui.btnHelp, &QPushButton::clicked, this, [this] { RouteErrors(this, [this] { ShowHelp(); }); });
    connect(ui.btnStart, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [this] { WithTimerPaused([this] { m_about->Execute(); }); }); });

    cbActionTypeChange(); // one of the two file rows shows, as on the page
    // The default size is set before the stored position is loaded, so it cannot overwrite what
    // that restores.
    ResizeToDefault();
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

// Puts the type page into its longest state, measures it, restores the former state and derives
// the window size from the result. It touches only the widgets and not the radio buttons or
// choosers, so the user's choices stay as they were.
void TfrmScheduleMain::ResizeToDefault()
{
    // The minimum comes from the layouts, the long kind page scrolling; the window opens large enough to show
    // that page whole where the screen has room for it.
    ensurePolished(); // the style's sizes, as the window will show them
    // Measured in its longest state: a report mailed, whose options show only once chosen.
    QWidget* report = m_ui->pnlReportProperties;
    QStackedWidget* saveOptions = m_ui->pcReportSaveOptions;
    QStackedWidget* kinds = m_ui->pcScheduleType;
    // isHidden tells whether the panel itself was hidden. isVisible would be false for every child
    // while the window is not yet shown, and the restore below would then hide the panel wrongly.
    const bool reportHidden = report->isHidden();
    const int saveOption = saveOptions->currentIndex();
    const int kind = kinds->currentIndex();
    // A page not shown yet keeps the sizes its layouts cached: they are measured afresh.
    const auto measure = [this] {
        QWidget* contents = m_ui->scrType->widget();
        for (QWidget* w : contents->findChildren<QWidget*>()) {
            w->updateGeometry();
            if (w->layout())
                w->layout()->invalidate();
        }
        contents->layout()->invalidate();
        return contents->sizeHint().height();
    };
    report->setVisible(true);
    saveOptions->setCurrentIndex(1);
    kinds->setCurrentIndex(int(TTaskKind::QueryCollection));
    const int typePage = measure();
    report->setHidden(reportHidden);
    saveOptions->setCurrentIndex(saveOption);
    kinds->setCurrentIndex(kind);
    // Measured again in the restored state, so that the size hints read next do not come from the
    // longest one.
    measure();
    // The part of the height outside the pages. With a window hint of 600 and a stack hint of 400
    // it is 200; a type page of 700 then gives a height of 900, cut to 800 on a screen with 800
    // available.
    const int chrome = sizeHint().height() - m_ui->wzSchedule->sizeHint().height();
    const int pages = std::max(m_ui->wzSchedule->sizeHint().height(), typePage);
    const QSize size = QSize(sizeHint().width(), chrome + pages).expandedTo(QSize(760, 520));
    const QScreen* shown = screen();
    resize(shown ? size.boundedTo(shown->availableGeometry().size()) : size);
}

// A destructor is noexcept by default, so an exception leaving it would end the program. A failed
// save is therefore only logged.
TfrmScheduleMain::~TfrmScheduleMain()
{
    m_timer.stop();
    try {
        SaveEmailSettings();
    } catch (const std::exception& e) {
        qWarning("The e-mail settings were not stored: %s", qPrintable(ExceptionMessage(e)));
    }
}

// Fills the tree with its model, ties buttons, context menu and double click to the same actions,
// and so gives each command one path with one error route.
void TfrmScheduleMain::SetUpTaskList()
{
    Ui::TfrmScheduleMain& ui = *m_ui;
    m_taskModel = new TTaskListModel(this);
    // The model must be set before the column widths, which need existing columns, and before the
    // connection to selectionModel at the end, since setModel replaces that object.
    ui.vtTasks->setModel(m_taskModel);
    ui.vtTasks->header()->setSectionsMovable(true);
    const QList<int> widths = TTaskListModel::ColumnWidths();
    for (int i = 0; i < widths.size(); ++i)
        ui.vtTasks->setColumnWidth(i, widths[i]);
    // Added to the tree itself as well, so that shortcuts of these actions work while it has the
    // focus.
    ui.vtTasks->addActions({ui.actRunTask, ui.actEditTask, ui.actDeleteTask});
    ui.btnEditTask->setDefaultAction(ui.actEditTask);
    ui.btnDeleteTask->setDefaultAction(ui.actDeleteTask);
    ui.btnRunTask->setDefaultAction(ui.actRunTask);
    for (QToolButton* b : {ui.btnEditTask, ui.btnDeleteTask, ui.btnRunTask})
        b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(ui.actRunTask, &QAction::triggered, this, [this] { RouteErrors(this, [this] { actRunTaskExecute(); }); });
    connect(ui.actEditTask, &QAction::triggered, this, [this] { RouteErrors(this, [this] { actEditTaskExecute(); }); });
    connect(ui.actDeleteTask, &QAction::triggered, this,
            [this] { RouteErrors(this, [this] { actDeleteTaskExecute(); }); });
    connect(ui.actRefreshTasks, &QAction::triggered, this,
            [this] { RouteErrors(this, [this] { RefreshTaskList(); }); });
    // Goes through the action and so through its RouteErrors. A row that is no task is turned away
    // in actEditTaskExecute, which finds no name for it.
    connect(ui.vtTasks, &QTreeView::doubleClicked, this, [this] { m_ui->actEditTask->trigger(); });
    connect(ui.chkAll, &QCheckBox::toggled, this, [this] { m_ui->actRefreshTasks->trigger(); });

    auto* menu = new QMenu(ui.vtTasks);
    menu->setObjectName(QStringLiteral("PopupMenu1"));
    menu->addAction(ui.actRunTask);
    menu->addSeparator();
    menu->addAction(ui.actEditTask);
    menu->addAction(ui.actDeleteTask);
    menu->addSeparator();
    menu->addAction(ui.actRefreshTasks);
    connect(ui.vtTasks, &QTreeView::customContextMenuRequested, this, [this, menu](const QPoint& at) {
        QTreeView* tasks = m_ui->vtTasks;
        const QModelIndex index = tasks->indexAt(at);
        // The menu's commands work on the current row, so the row under the pointer is made
        // current first. A click on the empty area leaves the current row as it was.
        if (index.isValid())
            SelectSingleNode(tasks, index.siblingAtColumn(0));
        // Needed even though currentChanged is connected: a click on the row that is already
        // current emits no such signal.
        UpdateActions();
        WithTimerPaused([&] { menu->exec(tasks->viewport()->mapToGlobal(at)); });
    });
    connect(ui.vtTasks->selectionModel(), &QItemSelectionModel::currentChanged, this, &TfrmScheduleMain::UpdateActions);
}

void TfrmScheduleMain::ConnectFileButton(QToolButton* button, QLineEdit* target, const QString& title,
                                         const QString& filter, const QString& suffix, bool save)
{
    // The outer lambda copies its strings and pointers because it outlives this call. The inner
    // ones may use references, since they finish before it returns.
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
            // Empty after a cancelled dialog; the field then keeps its former path.
            if (chosen.isEmpty())
                return;
            // A collection has to be loaded for its report and export names, so its path is set by
            // OpenReportExportScript and only after loading worked.
            if (target == m_ui->edtReportExportScript)
                OpenReportExportScript(chosen);
            else
                target->setText(chosen);
        });
    });
}

// Created at first use, so a scheduler that cannot be opened does not stop the window from being
// built. When the constructor throws, m_scheduler stays empty and the next call tries again.
TaskScheduler& TfrmScheduleMain::Scheduler() const
{
    if (!m_scheduler)
        m_scheduler = std::make_unique<TaskScheduler>(m_settings);
    return *m_scheduler;
}

TfrmScheduleMain::Page TfrmScheduleMain::ActivePage() const
{
    return Page(m_ui->wzSchedule->currentIndex());
}

QString TfrmScheduleMain::PageTitle(Page page) const
{
    return QLatin1String(kPages[page].title);
}

QString TfrmScheduleMain::PageSubtitle(Page page) const
{
    return QLatin1String(kPages[page].subtitle);
}

// The index is switched first because UpdateButtons finds its rule through ActivePage.
// UpdateButtons runs last because PageShown may still fill fields which that rule reads.
void TfrmScheduleMain::ShowPage(Page page)
{
    m_ui->wzSchedule->setCurrentIndex(page);
    m_ui->lblTitle->setText(PageTitle(page));
    m_ui->lblSubtitle->setText(PageSubtitle(page));
    m_ui->btnStart->setVisible(page == wtabScheduleList);
    m_ui->btnBack->setVisible(page != wtabScheduleList);
    m_ui->btnHelp->setEnabled(QFileInfo(kHelpFile).isFile());
    PageShown(page);
    UpdateButtons();
}

// Work done on each visit to a page, from either direction, so it must not discard what the user
// entered there before.
void TfrmScheduleMain::PageShown(Page page)
{
    m_ui->btnNext->setText(page == wtabScheduleList ? QStringLiteral("&Add Task >") : QStringLiteral("&Next >"));
    switch (page) {
    case wtabScheduleList:
        UpdateActions();
        break;
    case wtabSelectScheduleType:
        m_ui->cbActionType->setFocus();
        // These calls derive the enabled and visible states from the present choices, whatever
        // changed since the page was last shown.
        cbActionTypeChange();
        rbExportClick();
        CommonActionTypeChange();
        break;
    case wtabSelectWhen:
        m_ui->scheduleEditor->cbFrequencyChange();
        // Whichever page it was reached from, the first thing to choose is how often.
        m_ui->scheduleEditor->cbFrequency->setFocus();
        break;
    case wtabLogon:
        // Only an empty field gets the default, so an account typed earlier survives going back
        // and forth.
        if (m_ui->edtAccount->text().isEmpty())
            m_ui->edtAccount->setText(Scheduler().accountName());
        m_ui->edtPassword->setFocus();
        break;
    case wtabTaskName:
        m_ui->edtTaskName->setFocus();
        // Typing replaces the name the field still holds.
        m_ui->edtTaskName->selectAll();
        break;
    case wtabSelectSubnets:
        // Opening the tree can fail. The error is then reported, the page stays, and Next is off
        // because NextEnabled asks whether the tree is active.
        RouteErrors(this, [this] { m_ui->VST1->SetActive(true); });
        break;
    }
}

// The cast relies on the chooser listing its items in the order of TTaskKind.
TTaskKind TfrmScheduleMain::Kind() const
{
    return TTaskKind(m_ui->cbActionType->currentIndex());
}

// A backup or a discovery needs just a script that exists on disk at this moment. A query
// collection must have been loaded successfully before its output settings are looked at.
bool TfrmScheduleMain::TypePageNextRule() const
{
    switch (Kind()) {
    case TTaskKind::Backup:
        return QFileInfo(m_ui->edtBackupScript->text()).isFile();
    case TTaskKind::HostDiscovery:
        return QFileInfo(m_ui->edtHostDiscoveryScript->text()).isFile();
    case TTaskKind::QueryCollection:
        if (!m_collectionLoaded)
            return false;
        break;
    }
    const bool filePage = m_ui->pcReportSaveOptions->currentIndex() == 0;
    const bool pdf = m_ui->cbExportType->currentIndex() == 0;
    // The port needs no test, as its spin box holds a number at any time.
    const bool mailFilled = !m_ui->edtSMTPServer->text().isEmpty() && !m_ui->edtSMTPUser->text().isEmpty()
                            && !m_ui->edtSMTPPwd->text().isEmpty() && !m_ui->edtFrom->text().isEmpty()
                            && !m_ui->edtRecipients->text().isEmpty();
    return (m_ui->rbReport->isChecked() && m_ui->cbReports->currentIndex() >= 0 && !filePage && mailFilled)
           || (filePage && pdf && !m_ui->edtPDFExportFilename->text().isEmpty())
           || (m_ui->cbExportType->currentIndex() == 1 && !m_ui->edtHTMLExportFilename->text().isEmpty())
           || (m_ui->rbExport->isChecked() && m_ui->cbExports->currentIndex() >= 0);
}

// A computer name with nothing behind the backslash is not an account: when targetComputer gives
// HOST, "HOST\" is refused and "HOST\anna" passes. The two passwords must be equal, which two
// empty fields are as well.
bool TfrmScheduleMain::LogonPageNextRule() const
{
    const QString account = m_ui->edtAccount->text();
    return !account.isEmpty() && account != Scheduler().targetComputer() + QLatin1Char('\\')
           && m_ui->edtPassword->text() == m_ui->edtConfirmPassword->text();
}

bool TfrmScheduleMain::NextEnabled() const
{
    switch (ActivePage()) {
    case wtabSelectScheduleType:
        return TypePageNextRule();
    case wtabSelectWhen:
        return ScheduleProblem(m_ui->scheduleEditor->Choice()).isEmpty();
    case wtabLogon:
        return LogonPageNextRule();
    case wtabTaskName:
        return !m_ui->edtTaskName->text().isEmpty();
    case wtabSelectSubnets:
        // A task that discovers nothing is no task: a tree left empty by a refused login selects nothing either.
        return m_ui->VST1->Active() && m_ui->VST1->selectionModel()->hasSelection();
    case wtabScheduleList:
        return true;
    }
    return false;
}

void TfrmScheduleMain::UpdateButtons()
{
    m_ui->btnNext->setEnabled(NextEnabled());
}

// With all jobs listed, the current row may be a crontab job that is no task; the three commands
// are then off, as they are without a current row.
void TfrmScheduleMain::UpdateActions()
{
    const bool focused = m_taskModel->IsTaskRow(m_ui->vtTasks->currentIndex());
    for (QAction* a : {m_ui->actRunTask, m_ui->actEditTask, m_ui->actDeleteTask})
        a->setEnabled(focused);
}

// The chooser's index is used directly as the page index of pcScheduleType, so both must keep the
// same order. Likewise export type 0 stands for PDF and 1 for HTML, as BuildTask reads it too.
void TfrmScheduleMain::cbActionTypeChange()
{
    m_ui->pcScheduleType->setCurrentIndex(m_ui->cbActionType->currentIndex());
    CommonActionTypeChange();
    m_ui->pdfFileRow->setVisible(m_ui->cbExportType->currentIndex() == 0);
    m_ui->htmlFileRow->setVisible(m_ui->cbExportType->currentIndex() == 1);
}

void TfrmScheduleMain::rbExportClick()
{
    m_ui->cbReports->setEnabled(m_ui->rbReport->isChecked());
    m_ui->cbExportType->setEnabled(m_ui->rbReport->isChecked());
    m_ui->cbExports->setEnabled(m_ui->rbExport->isChecked());
    CommonActionTypeChange();
}

// Page 0 holds the file options and page 1 the mail options. TypePageNextRule reads this index
// instead of the radio buttons, so the two must be kept in step here.
void TfrmScheduleMain::rbSaveReportToFileClick()
{
    m_ui->pcReportSaveOptions->setCurrentIndex(m_ui->rbSaveReportToFile->isChecked() ? 0 : 1);
    CommonActionTypeChange();
}

// The shared end of the type page's slots: it refreshes Next and shows the report options only
// while a report is really chosen, which an empty report list rules out.
void TfrmScheduleMain::CommonActionTypeChange()
{
    UpdateButtons();
    const bool report = m_ui->rbReport->isChecked() && m_ui->cbReports->currentIndex() >= 0;
    m_ui->edtPDFExportFilename->setEnabled(report);
    m_ui->edtHTMLExportFilename->setEnabled(report);
    m_ui->pnlReportProperties->setVisible(report);
}

void TfrmScheduleMain::OpenReportExportScript(const QString& fileName)
{
    // Nothing of an earlier collection may stay behind a file that cannot be read: the names and the file go
    // first, and Next waits for a collection that loads.
    m_collectionLoaded = false;
    m_ui->edtReportExportScript->clear();
    m_ui->cbReports->clear();
    m_ui->cbExports->clear();
    CommonActionTypeChange();
    // When this throws, the cleared fields and the false flag remain, and Next stays off until
    // another file loads.
    m_reportExport->LoadFromFile(fileName);
    // Set before the path, because setText runs CommonActionTypeChange at once and the rule for
    // Next reads this flag.
    m_collectionLoaded = true;
    m_ui->edtReportExportScript->setText(fileName);
    m_ui->cbReports->clear();
    m_ui->cbReports->addItems(m_reportExport->Reports.Names());
    // The first name is preselected; an empty list gets -1, which the rules above take as nothing
    // chosen.
    m_ui->cbReports->setCurrentIndex(m_ui->cbReports->count() > 0 ? 0 : -1);
    m_ui->cbExports->clear();
    m_ui->cbExports->addItems(m_reportExport->Exports.Names());
    m_ui->cbExports->setCurrentIndex(m_ui->cbExports->count() > 0 ? 0 : -1);
    CommonActionTypeChange();
    rbExportClick();
}

// The route is type, then the items for a host discovery only, then schedule, account and name. A
// return without ShowPage leaves the user on the page with the input intact.
void TfrmScheduleMain::NextClick()
{
    // A disabled button emits no click, so this matters for calls that reach the method in another
    // way.
    if (!m_ui->btnNext->isEnabled())
        return;
    switch (ActivePage()) {
    case wtabScheduleList:
        ShowPage(wtabSelectScheduleType);
        return;
    case wtabSelectScheduleType:
        // BackupCommand takes no login, so a backup needs no connection. The other two kinds pass
        // the session's login to dastrel and cannot go on until Connect succeeds.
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
        const QString name = m_ui->edtTaskName->text();
        // The question comes up only for an existing name. Every answer but Yes keeps the name
        // page open so that another name can be entered.
        if (Scheduler().exists(name)
            && Ask(QMessageBox::Warning,
                   QStringLiteral("The task \"%1\" already exists. Would you like to replace it?").arg(name),
                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)
                   != QMessageBox::Yes)
            return;
        // If this throws, the page is not changed and the user can correct the input and press
        // Next again.
        BuildTask();
        ShowPage(wtabScheduleList);
        // Shows the new task at once instead of at the next tick of the timer.
        RefreshTaskList();
        return;
    }
    }
}

// Follows the route of NextClick backwards, including the detour over the items for a host
// discovery. A change to one route needs the same change in the other.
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
    return m_session->Login;
}

void TfrmScheduleMain::WriteObjectFile(const QString& fileName, const QString& section)
{
    m_ui->VST1->GetSelectedItems().SaveToFile(fileName, section);
}

void TfrmScheduleMain::BuildTask()
{
    const TTaskKind kind = Kind();
    TCommandLine command;
    switch (kind) {
    case TTaskKind::Backup:
        command = BackupCommand(m_ui->edtBackupScript->text());
        break;
    case TTaskKind::HostDiscovery: {
        const QString script = m_ui->edtHostDiscoveryScript->text();
        // A fresh GUID names the section that receives the selection. The same value goes into the
        // arguments, which is how the task is told which section of the object file is its own.
        const QString section = NewGUIDString();
        const QString objectFile = ObjectFileFor(script);
        // Written before the task is saved: if writing throws, no task is created that points to a
        // missing selection.
        WriteObjectFile(objectFile, section);
        command = HostDiscoveryCommand(script, objectFile, section, DatabaseLogin());
        break;
    }
    case TTaskKind::QueryCollection: {
        TReportChoice c;
        c.Report = m_ui->rbReport->isChecked();
        c.ItemName = c.Report ? m_ui->cbReports->currentText() : m_ui->cbExports->currentText();
        // Only index 0 means PDF; the file name below is taken from the field that belongs to the
        // chosen format.
        c.Html = m_ui->cbExportType->currentIndex() != 0;
        c.SaveToFile = m_ui->rbSaveReportToFile->isChecked();
        c.FileName = c.Html ? m_ui->edtHTMLExportFilename->text() : m_ui->edtPDFExportFilename->text();
        c.SmtpTo = m_ui->edtRecipients->text();
        c.SmtpFrom = m_ui->edtFrom->text();
        c.SmtpServer = m_ui->edtSMTPServer->text();
        c.SmtpUser = m_ui->edtSMTPUser->text();
        c.SmtpPassword = m_ui->edtSMTPPwd->text();
        c.SmtpPort = m_ui->edtSMTPPort->text();
        c.SendIfEmpty = m_ui->chkSendIfEmpty->isChecked();
        command = QueryCollectionCommand(m_ui->edtReportExportScript->text(), c, DatabaseLogin());
        break;
    }
    }
    TaskDefinition task;
    task.name = m_ui->edtTaskName->text();
    task.applicationName = DastrelPath;
    task.arguments = command.Arguments;
    task.workingDirectory = QFileInfo(GetExeFolder()).absoluteFilePath();
    // Drops the trailing slash, so "/opt/app/" becomes "/opt/app". The size check keeps the root
    // "/" from turning into an empty path.
    if (task.workingDirectory.size() > 1 && task.workingDirectory.endsWith(QLatin1Char('/')))
        task.workingDirectory.chop(1);
    task.account = m_ui->edtAccount->text();
    task.creator = CreatorOf(kind);
    task.triggers = {TriggerOf(m_ui->scheduleEditor->Choice(), QDate::currentDate())};
    task.secrets = command.Secrets;
    try {
        // Lives inside the try block, so it is destroyed before the handler below builds its
        // message.
        THourGlassGuard busy;
        Scheduler().save(task);
    } catch (const std::exception& e) {
        throw Exception(QStringLiteral("Unable to create the task. Error: %1").arg(ExceptionMessage(e)));
    }
}

// Replaces all rows with the scheduler's present state. The other crontab jobs are read only when
// the user asked for everything.
void TfrmScheduleMain::RefreshTaskList()
{
    const bool showAll = m_ui->chkAll->isChecked();
    m_taskModel->SetRows(
        TaskRows(Scheduler().tasks(), showAll, showAll ? Scheduler().otherJobs() : QList<CrontabJob>()));
    // A current row is kept if there still is one; otherwise the first row is chosen so that the
    // commands have something to work on.
    if (!m_ui->vtTasks->currentIndex().isValid() && m_taskModel->rowCount() > 0)
        SelectSingleNode(m_ui->vtTasks, m_taskModel->index(0, 0));
    // The same position may now hold a different kind of row, and that alone emits no
    // currentChanged.
    UpdateActions();
}

// Refreshes only while the list is the active page and nothing modal is open. It catches errors
// itself because the timer calls it directly, without RouteErrors.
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
        // A lasting failure would otherwise open the same message every second. A successful
        // refresh clears the text, so the same error is reported again if it returns later.
        if (text == m_lastRefreshError)
            return;
        // Stored before the message opens, so the text is already known when the next tick fails
        // in the same way.
        m_lastRefreshError = text;
        WithTimerPaused([&] { ShowRoutedError(this, e); });
    }
}

QString TfrmScheduleMain::FocusedTaskName() const
{
    // A crontab job of the user's own names no task: the commands leave it alone.
    const QModelIndex focused = m_ui->vtTasks->currentIndex();
    return m_taskModel->IsTaskRow(focused) ? m_taskModel->GetNodeTaskName(focused) : QString();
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
    // Read before the question, so the answer applies to the task that was current when the user
    // asked, whatever the list shows afterwards.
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
    QString id;
    try {
        const TaskInfo info = Scheduler().activate(name);
        // An error alone does not prevent editing as long as the definition names an application.
        // Without one there is nothing to edit, and the throw inside the try block gives this case
        // the same message as a failing activate.
        if (!info.error.isEmpty() && info.definition.applicationName.isEmpty())
            throw ETaskSchedulerError(info.status, info.error);
        task = info.definition;
        id = info.id;
    } catch (const ETaskSchedulerError& e) {
        RaiseSchedulerError(QStringLiteral("Error in Scheduling Agent (Activate)."), e);
    }
    bool accepted = false;
    WithTimerPaused([&] {
        TfrmTaskEdit dialog(task, this);
        accepted = dialog.exec() == QDialog::Accepted;
        // The dialog ends with this lambda, so its result is copied out here.
        if (accepted)
            task = dialog.Task();
    });
    if (!accepted)
        return;
    try {
        // In place: the task keeps its id, so its run record, log and a running runner's lock stay.
        Scheduler().update(id, task);
    } catch (const std::exception& e) {
        RaiseSchedulerError(QStringLiteral("Unable to edit task."), e);
    }
    RefreshTaskList();
}

// A minimized window stays minimized under show(), hence showNormal. raise brings it above the
// others, while activateWindow asks for the keyboard focus.
void TfrmScheduleMain::RestoreWindow()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

// Once the desktop session has begun to end, a restore request no longer brings the window up.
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
    // Checked again because the file may have gone since ShowPage enabled the button.
    if (QFileInfo(kHelpFile).isFile())
        ShellOpenFile(QFileInfo(kHelpFile).absoluteFilePath(), QString(), 1);
}

// Callers compare the answer with Yes alone, so No, Cancel and closing the box all count as a
// refusal.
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

// A counter and not a flag, because calls nest: a delete started from the context menu asks its
// question while the menu's own pause still counts, so the value goes 1, 2, 1, 0. The count is
// also taken back when the work throws; otherwise the list would never refresh again.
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

// Each field's present content is passed as the default, so a value that was never stored leaves
// the form as designed.
void TfrmScheduleMain::LoadEmailSettings()
{
    const QString s = QLatin1String(kEmailSection);
    m_ui->edtRecipients->setText(RegReadString(s, QStringLiteral("SMTPTo"), m_ui->edtRecipients->text()));
    m_ui->edtFrom->setText(RegReadString(s, QStringLiteral("SMTPFrom"), m_ui->edtFrom->text()));
    m_ui->edtSMTPServer->setText(RegReadString(s, QStringLiteral("SMTPServer"), m_ui->edtSMTPServer->text()));
    m_ui->edtSMTPUser->setText(RegReadString(s, QStringLiteral("SMTPUser"), m_ui->edtSMTPUser->text()));
    // The key must be the one SaveEmailSettings encrypts with, or the stored password cannot be
    // read back.
    m_ui->edtSMTPPwd->setText(
        RegReadEncryptedString(s, QStringLiteral("SMTPPwd"), CommandLineKey(), m_ui->edtSMTPPwd->text()));
    m_ui->edtSMTPPort->setValue(RegReadInteger(s, QStringLiteral("SMTPPort"), m_ui->edtSMTPPort->value()));
    m_ui->chkSendIfEmpty->setChecked(
        RegReadBool(s, QStringLiteral("SMTPSendIfEmpty"), m_ui->chkSendIfEmpty->isChecked()));
}

// Value names and types must match LoadEmailSettings. The destructor calls this, so the fields are
// stored whether or not a task was created.
void TfrmScheduleMain::SaveEmailSettings()
{
    const QString s = QLatin1String(kEmailSection);
    RegWriteString(s, QStringLiteral("SMTPTo"), m_ui->edtRecipients->text());
    RegWriteString(s, QStringLiteral("SMTPFrom"), m_ui->edtFrom->text());
    RegWriteString(s, QStringLiteral("SMTPServer"), m_ui->edtSMTPServer->text());
    RegWriteString(s, QStringLiteral("SMTPUser"), m_ui->edtSMTPUser->text());
    RegWriteEncryptedString(s, QStringLiteral("SMTPPwd"), m_ui->edtSMTPPwd->text(), CommandLineKey());
    RegWriteInteger(s, QStringLiteral("SMTPPort"), m_ui->edtSMTPPort->value());
    RegWriteBool(s, QStringLiteral("SMTPSendIfEmpty"), m_ui->chkSendIfEmpty->isChecked());
}

// On the list page nothing is half entered, so the window closes without asking. On the other
// pages every answer but Yes keeps it open.
void TfrmScheduleMain::closeEvent(QCloseEvent* event)
{
    if (ActivePage() != wtabScheduleList
        && Ask(QMessageBox::Question, QStringLiteral("Are you sure you want to close the Task Scheduler?"),
               QMessageBox::Yes | QMessageBox::No)
               != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    // Stopped only once closing is certain, so that a refused close leaves the list refreshing.
    m_timer.stop();
    // An error while closing the tree is reported but does not keep the window open.
    if (m_ui->VST1->Active())
        RouteErrors(this, [this] { m_ui->VST1->SetActive(false); });
    event->accept();
}

} // namespace tarnel::quennet
