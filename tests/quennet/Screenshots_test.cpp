// Every page of the wizard rendered offscreen into the build folder (screenshots/quennet-*.png), for a person
// to look at, with a check that labels and buttons show their whole texts.
#include "EqcWriter.h"
#include "QuennetTestSupport.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "ui_frmScheduleMainU.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QStackedWidget>
#include <QTimeEdit>

using namespace tarnel;
using namespace tarnel::quennet;
using namespace tarnel::platform;

namespace {

void ExpectWholeTexts(QWidget& window)
{
    for (auto* label : window.findChildren<QLabel*>())
        if (label->isVisibleTo(&window) && !label->wordWrap()) {
            EXPECT_GE(label->width(),
                      label->fontMetrics().horizontalAdvance(label->text().remove(QLatin1Char('&'))) - 1)
                << label->objectName().toStdString() << " " << label->text().toStdString();
        }
    for (auto* label : window.findChildren<QLabel*>())
        if (label->isVisibleTo(&window) && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    for (auto* button : window.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&window) && !button->text().isEmpty()) {
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text().remove(QLatin1Char('&'))))
                << button->objectName().toStdString();
        }
}

} // namespace

TEST(QuennetScreenshots, EveryPageRendersOffscreen)
{
    test::UiTestEnvironment env;
    test::SchedulerFolder folder;
    test::Answers answers;
    const QString shots = QStringLiteral(TARNEL_SCREENSHOT_DIR);
    QDir().mkpath(shots);
    auto db = test::CreateSubnetDatabase();
    TTarnelDB::SetLoginDialogHook([&](TTarnelDB& session, const QString&) {
        session.Servername.clear();
        session.Databasename = db->path();
        session.Username = QStringLiteral("SYSDBA");
        return true;
    });
    test::EqcWriter eqc;
    eqc.header(1).body("select 1 from RDB$DATABASE", "Addresses").noParams();
    eqc.integer(1).report("Subnet summary", test::SmallTemplate("First")).integer(1).exportWithout("CSV Out");
    test::WriteWholeFile(folder.path("daily.eqc"), eqc.bytes());
    test::WriteWholeFile(folder.path("net.xhd"), "<xml/>");

    TfrmScheduleMain w(folder.settings());
    w.Timer1().stop();
    for (const char* name : {"Nightly backup", "Subnet scan", "Weekly report"}) {
        TaskDefinition t;
        t.name = QLatin1String(name);
        t.applicationName = test::BinDir() + QStringLiteral("/dastrel");
        t.workingDirectory = test::BinDir();
        t.account = w.Scheduler().accountName();
        t.creator = QStringLiteral("TNLV3TASK_") + ActionTypes().at(name[0] == 'N' ? 0 : name[0] == 'S' ? 1 : 2);
        TaskTrigger trigger;
        trigger.beginDate = QDate::currentDate();
        trigger.startHour = 2;
        t.triggers = {trigger};
        w.Scheduler().save(t);
    }
    w.RefreshTaskList();
    w.resize(900, 560);
    w.show();

    auto shoot = [&](const char* file) {
        QApplication::processEvents();
        SCOPED_TRACE(file);
        ExpectWholeTexts(w);
        const QImage image = w.grab().toImage();
        ASSERT_TRUE(image.save(shots + QLatin1Char('/') + QLatin1String(file)));
        EXPECT_GT(test::Colours(image), 8);
    };
    shoot("quennet-1-list.png");

    w.ui().btnNext->click();
    w.ui().cbActionType->setCurrentIndex(2);
    w.OpenReportExportScript(folder.path("daily.eqc"));
    w.ui().rbReport->setChecked(true);
    w.ui().rbSendReport->setChecked(true);
    w.ui().edtRecipients->setText(QStringLiteral("ops@example.org"));
    shoot("quennet-2-type.png");

    w.ui().cbActionType->setCurrentIndex(1);
    w.ui().edtHostDiscoveryScript->setText(folder.path("net.xhd"));
    w.ui().btnNext->click();
    ASSERT_EQ(w.ActivePage(), TfrmScheduleMain::wtabSelectSubnets);
    w.ui().VST1->SelectNode(w.ui().VST1->LocateNode(false, 12), true);
    shoot("quennet-3-subnets.png");

    w.ui().btnNext->click();
    w.ui().scheduleEditor->cbFrequency->setCurrentIndex(2);
    w.ui().scheduleEditor->rbMonthlyThe->setChecked(true);
    shoot("quennet-4-when.png");

    w.ui().btnNext->click();
    shoot("quennet-5-logon.png");
    w.ui().btnNext->click();
    w.ui().edtTaskName->setText(QStringLiteral("Subnet scan 2"));
    shoot("quennet-6-name.png");
    w.ShowPage(TfrmScheduleMain::wtabScheduleList);
    w.ui().VST1->SetActive(false);
    TTarnelDB::SetLoginDialogHook(nullptr);
}
