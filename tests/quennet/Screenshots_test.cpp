// Every page of the wizard, and the task's edit dialog, rendered offscreen at the window's minimum and default
// size into the build folder (screenshots/quennet-*.png), for a person to look at, with the shared check that
// nothing is clipped, squeezed or overlapping.
#include "EqcWriter.h"
#include "QuennetTaskDialog.h"
#include "QuennetTestSupport.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "ui_frmScheduleMainU.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

using namespace tarnel;
using namespace tarnel::quennet;
using namespace tarnel::platform;

TEST(QuennetScreenshots, EveryPageIsReadableAtTheMinimumAndTheDefaultSize)
{
    test::UiTestEnvironment env;
    test::SchedulerFolder folder;
    // No answers are queued, so any question the window asks while the pages are shown fails the
    // test.
    test::Answers answers;
    auto db = test::CreateSubnetDatabase();
    // Stands in for the login dialog, which would otherwise wait for a person. It captures db by
    // reference, so it must be removed before this function returns.
    TTarnelDB::SetLoginDialogHook([&](TTarnelDB& session, const QString&) {
        session.Login.Server.clear();
        session.Login.Database = db->path();
        session.Login.Username = QStringLiteral("SYSDBA");
        return true;
    });
    test::EqcWriter eqc;
    // The file carries one report and one export, so both radio buttons of the query page have an
    // item to offer.
    eqc.header(1).body("select 1 from RDB$DATABASE", "Addresses").noParams();
    eqc.integer(1).report("Subnet summary", test::SmallTemplate("First")).integer(1).exportWithout("CSV Out");
    test::WriteWholeFile(folder.path("daily.eqc"), eqc.bytes());
    test::WriteWholeFile(folder.path("net.xhd"), "<xml/>");
    test::WriteWholeFile(folder.path("nightly.ebs"), "[Backup]\n");

    TfrmScheduleMain w(folder.settings());
    // Taken before anything resizes the window; it serves both the screen check and the
    // default-size pass.
    const QSize defaultSize = w.size();
    // Keeps the timer from firing between shots and changing what a page shows.
    w.Timer1().stop();
    for (const char* name : {"Nightly backup", "Subnet scan", "Weekly report"}) {
        TaskDefinition t;
        t.name = QLatin1String(name);
        t.applicationName = test::BinDir() + QStringLiteral("/dastrel");
        t.workingDirectory = test::BinDir();
        t.account = w.Scheduler().accountName();
        // The first letter of the name picks the action type: N gives 0, S gives 1 and W gives 2,
        // so the list shows one task of each kind.
        t.creator = QStringLiteral("TNLV3TASK_") + ActionTypes().at(name[0] == 'N' ? 0 : name[0] == 'S' ? 1 : 2);
        TaskTrigger trigger;
        trigger.beginDate = QDate::currentDate();
        trigger.startHour = 2;
        t.triggers = {trigger};
        w.Scheduler().save(t);
    }
    // The window opens within the screen, and shows the longest page whole when the screen has room for it.
    const QRect screen = w.screen()->availableGeometry();
    EXPECT_LE(defaultSize.width(), screen.width());
    EXPECT_LE(defaultSize.height(), screen.height());

    auto& u = w.ui();
    // These steps set each page and its controls explicitly, so the walk can be repeated at
    // another size without depending on where the last one ended.
    test::CheckAtMinimumAndDefault(w, defaultSize, QStringLiteral("quennet"), [&](const auto& shoot) {
        w.ShowPage(TfrmScheduleMain::wtabScheduleList);
        // The timer is stopped, so the saved tasks are loaded into the list by hand.
        w.RefreshTaskList();
        shoot(QStringLiteral("1-list"));

        w.ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
        u.cbActionType->setCurrentIndex(0);
        u.edtBackupScript->setText(folder.path("nightly.ebs"));
        shoot(QStringLiteral("2-type-backup"));
        u.cbActionType->setCurrentIndex(1);
        u.edtHostDiscoveryScript->setText(folder.path("net.xhd"));
        shoot(QStringLiteral("2-type-discovery"));
        u.cbActionType->setCurrentIndex(2);
        // The script is opened before an export or report is chosen, since the items to choose
        // from come out of that file.
        w.OpenReportExportScript(folder.path("daily.eqc"));
        u.rbExport->setChecked(true);
        shoot(QStringLiteral("2-type-export"));
        u.rbReport->setChecked(true);
        u.rbSaveReportToFile->setChecked(true);
        u.edtPDFExportFilename->setText(folder.path("summary.pdf"));
        shoot(QStringLiteral("2-type-report-file"));
        u.rbSendReport->setChecked(true);
        u.edtRecipients->setText(QStringLiteral("ops@example.org"));
        shoot(QStringLiteral("2-type-report-mail"));
        // The default size shows this, the longest page, whole; the minimum may scroll it.
        if (const auto* scroll = u.wtabSelectScheduleType->findChild<QScrollArea*>();
            scroll && w.size() == defaultSize) {
            // A visible bar means that the page is taller than its viewport; the message gives
            // both heights.
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
                << scroll->widget()->height() << " in " << scroll->viewport()->height();
        }

        w.ShowPage(TfrmScheduleMain::wtabSelectSubnets);
        // A node is selected so that the picture also shows a highlighted row.
        u.VST1->SelectNode(u.VST1->LocateNode(false, 12), true);
        shoot(QStringLiteral("3-subnets"));

        w.ShowPage(TfrmScheduleMain::wtabSelectWhen);
        TScheduleEditor& s = *u.scheduleEditor;
        // The combo box indexes are the same numbers as TScheduleChoice::Frequency: 0 daily, 1
        // weekly, 2 monthly.
        for (const auto& [frequency, name] : {std::pair{0, "daily"}, std::pair{1, "weekly"}, std::pair{2, "monthly"}}) {
            s.cbFrequency->setCurrentIndex(frequency);
            shoot(QStringLiteral("4-when-") + QLatin1String(name));
        }
        w.ShowPage(TfrmScheduleMain::wtabLogon);
        shoot(QStringLiteral("5-logon"));
        w.ShowPage(TfrmScheduleMain::wtabTaskName);
        // Differs from the stored "Subnet scan", so the page shows a name that is still free.
        u.edtTaskName->setText(QStringLiteral("Subnet scan 2"));
        shoot(QStringLiteral("6-name"));
    });
    w.ShowPage(TfrmScheduleMain::wtabScheduleList);
    // The tree is made inactive while its database and the login hook still exist.
    u.VST1->SetActive(false);

    // The definition is read back from the task store, not reused from the loop above. The dialog
    // is a child of w but declared after it, so it is destroyed first and w does not delete it
    // again.
    TfrmTaskEdit edit(w.Scheduler().activate(QStringLiteral("Weekly report")).definition, &w);
    // Fits the dialog to its contents first, because the size passed on the next line becomes its
    // default size.
    edit.adjustSize();
    test::CheckAtMinimumAndDefault(edit, edit.size(), QStringLiteral("quennet-task-edit"), [&](const auto& shoot) {
        for (const auto& [frequency, name] : {std::pair{0, "daily"}, std::pair{1, "weekly"}, std::pair{2, "monthly"}}) {
            edit.scheduleEditor->cbFrequency->setCurrentIndex(frequency);
            shoot(QLatin1String(name));
        }
    });
    // The hook is shared by all sessions and refers to the local db, so leaving it set would give
    // later tests a dangling reference.
    TTarnelDB::SetLoginDialogHook(nullptr);
}
