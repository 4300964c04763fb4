// Every shared dialog rendered offscreen at its minimum and its default size into the build folder
// (screenshots/dialog-*.png), for a person to look at, with the check that no label, field or button is cut off,
// squeezed or overlapping.
#include "TNL_frmAboutU.h"
#include "TNL_frmDBErrorDialogU.h"
#include "TNL_frmDBLoginU.h"
#include "TNL_frmHostDiscoveryU.h"
#include "TNL_frmOIDSelectU.h"
#include "TNL_frmParamEditorU.h"
#include "TNL_frmProgressU.h"
#include "TNL_frmSNMPAgentDialogU.h"
#include "TNL_frmSNMPCommunityU.h"
#include "TNL_frmSubnetSelectVSTDialogU.h"
#include "Tarnel.Lists.Params.h"
#include "Tarnel.Network.HostDiscovery.ARPLookup.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"
#include "Tarnel.Network.HostDiscovery.SNMP.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.DiscoverySNMPSettings.h"
#include "Tarnel.UI.DiscoverySettings.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "TestMibs.h"
#include "UiTestSupport.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

using namespace tarnel;

namespace {

using Shoot = std::function<void(const QString&)>;

void CheckOnce(QWidget& window, const char* name)
{
    test::CheckAtMinimumAndDefault(window, test::DefaultSizeOf(window), QStringLiteral("dialog-") + name,
                                   [](const Shoot& shoot) { shoot(QStringLiteral("shown")); });
}

TEST(DialogLayouts, LoginProgressAboutAndDatabaseError)
{
    test::UiTestEnvironment env;
    {
        TTarnelDB session;
        // Filled from a session that this test has not connected, so the login form needs no
        // database here.
        TfrmTNLDBLogin login;
        login.LoadFromSession(session);
        CheckOnce(login, "login");
    }
    {
        TfrmProgress progress;
        progress.lblProgress1->setText(QStringLiteral("Loading the subnets of Head office"));
        progress.lblProgress2->setText(QStringLiteral("010.000.001.000/24"));
        progress.ProgressBar1->setValue(40);
        progress.ProgressBar2->setValue(70);
        CheckOnce(progress, "progress");
    }
    {
        TAboutDialog about;
        about.ApplicationName = QStringLiteral("Task Scheduler");
        // The answer has to be set up before Execute, which shows the modal form; the form exists
        // only in there, so the checks run inside the callback.
        test::AnswerNextModal<TfrmAbout>([](TfrmAbout& form) {
            // With the timer stopped and the opacity full, nothing driven by Timer1 can change the
            // form between the pictures, and both sizes are taken fully opaque.
            form.Timer1->stop();
            form.setWindowOpacity(1);
            CheckOnce(form, "about");
            // Closing the form ends its modal run, so that Execute returns and the test goes on.
            form.close();
        });
        about.Execute();
    }
    {
        TDBErrorDialog error;
        error.ErrorMessage = QStringLiteral("The database server could not be reached. Check the server name and "
                                            "that the Firebird service runs on it.");
        // Two lines, split at the line feed, to give the extended text more than one row to lay
        // out.
        error.ExtendedErrorMessage =
            QStringLiteral("Unable to complete network request to host \"db1\".\nFailed to establish a connection.");
        test::AnswerNextModal<TfrmDBErrorDialog>([](TfrmDBErrorDialog& form) {
            // The callback runs once for each size, so two states at two sizes make four pictures,
            // from dialog-database-error-short-min.png to dialog-database-error-more-default.png.
            test::CheckAtMinimumAndDefault(form, test::DefaultSizeOf(form), QStringLiteral("dialog-database-error"),
                                           [&](const Shoot& shoot) {
                                               shoot(QStringLiteral("short"));
                                               form.btnMore->click();
                                               shoot(QStringLiteral("more"));
                                               // Back to the short state: without this second click
                                               // the pass at the default size would start expanded
                                               // and save the two states under each other's names.
                                               form.btnMore->click();
                                           });
            form.close();
        });
        error.Execute();
    }
}

TEST(DialogLayouts, SubnetChooserAndParameterEditor)
{
    test::UiTestEnvironment env;
    auto db = test::CreateSubnetDatabase();
    // The dialogs below get the session as a raw pointer, so it must outlive them. It is declared
    // after the database and before the chooser, and locals are destroyed in reverse order:
    // chooser, session, database.
    auto session = test::ConnectSession(*db);
    TSubnetSelectVSTDialog chooser;
    chooser.SetTarnelDB(session.get());
    chooser.SelectType = stCheckBoxes;
    chooser.CheckableItems = npSubnet | npGroup;
    chooser.SubnetIDs.Add(12);
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        CheckOnce(form, "subnet-chooser");
        // Cancel ends the modal run, and the chooser's outcome is not looked at: only the layout
        // counts here.
        form.btnCancel->click();
    });
    chooser.Execute();

    TParamList params;
    // The four parameters have four different field types (date, string, large integer, integer),
    // so one picture covers the editor's row for each of them. Only the first has a third text,
    // "Dates", while the others leave it empty.
    params.Add("FROM_DATE", "Changed since", "Dates", "", QDate(2026, 1, 2), TFieldType::ftDate, 0, 0);
    params.Add("NAME", "Host name starts with", "", "", QStringLiteral("web"), TFieldType::ftString, 0, 0);
    params.Add("SUBNET_ID", "Subnet", "", "", qint64(12), TFieldType::ftLargeint, 0, 0);
    params.Add("COUNT", "At most", "", "", qint64(20), TFieldType::ftInteger, 0, 0);
    test::AnswerNextModal<TfrmParamEditor>([](TfrmParamEditor& form) {
        CheckOnce(form, "parameters");
        form.btnCancel->click();
    });
    TfrmParamEditor::EditQueryParams(params, session.get());
}

TEST(DialogLayouts, DiscoveryWindowAndSettings)
{
    test::UiTestEnvironment env;
    {
        TfrmHostDiscovery window(nullptr);
        // The window is a local variable. If Qt deleted it on close, it would free an object on
        // the stack, which is then destroyed a second time at the end of the block.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.StatusLine(QStringLiteral("Discovery started."), TIPDiscoveryStatus::isStatusGeneral);
        window.StatusLine(QStringLiteral("Scanning 3 subnets [1 of 1 parent subnet]"),
                          TIPDiscoveryStatus::isStatusGeneral);
        CheckOnce(window, "discovery");
    }
    // Declared outside the loop because each settings form is made for a probe passed by
    // reference, which has to live as long as the form.
    TDiscoveryPing ping;
    TDiscoveryDNS dns;
    TDiscoveryReverseDNS reverse;
    TDiscoveryARPLookup arp;
    const struct {
        const char* name;
        TBaseIPDiscoveryItem* probe;
    } kProbes[] = {
        {"settings-ping", &ping}, {"settings-dns", &dns}, {"settings-reverse-dns", &reverse}, {"settings-arp", &arp}};
    for (const auto& p : kProbes) {
        SCOPED_TRACE(p.name);
        auto form = CreateDiscoverySettingsForm(*p.probe);
        // Stops the whole test, not just this round, as the next line dereferences the form; the
        // trace above names the probe it failed for.
        ASSERT_NE(form, nullptr);
        CheckOnce(*form, p.name);
    }
}

TEST(DialogLayouts, SnmpDialogs)
{
    test::UiTestEnvironment env;
    // Lives until the end of the test, so the folder is still there while the OID chooser further
    // down uses its path.
    test::TestMibFolder mibs;
    {
        TfrmSNMPAgentDialog agents;
        CheckOnce(agents, "snmp-agents");
    }
    {
        TfrmSNMPCommunity community;
        CheckOnce(community, "snmp-community");
    }
    {
        TfrmOIDSelect oids;
        // Set before Prepare, so that the folder is known when the form is prepared with the OID
        // to start from.
        oids.MibFolder = mibs.path();
        oids.Prepare(false, QStringLiteral("1.3.6.1.4.1.1.1.5.0"));
        CheckOnce(oids, "oid-select");
    }
    {
        TDiscoverySNMP snmp;
        // Built on the probe declared just before it, which is destroyed after the form.
        TfrmDiscoverySNMP settings(snmp);
        CheckOnce(settings, "settings-snmp");
    }
}

} // namespace
