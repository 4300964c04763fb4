// The discovery window: its progress tree on its own, and real engine runs (the test's table probe over the
// embedded fixture database) watched in the window with pause, resume and stop.
#include "DiscoveryFixture.h"
#include "TNL_frmHostDiscoveryU.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.VirtualTrees.DiscoveryTree.h"
#include "UiTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTextBlock>
#include <atomic>

using namespace tarnel;

namespace {

// Builds a progress record by position. The network comes first in the record but last here, so
// that most calls can leave it at 1.
TSubnetProgressRec Progress(const QString& subnet, int cidr, const QString& address, int index, int count,
                            int64_t net = 1)
{
    return {net, subnet, address, static_cast<uint8_t>(cidr), index, count, 0, 1};
}

QString Cell(TDiscoveryTreeModel& model, int row, int column)
{
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

// The window must already be open, as this does not show it.
void SaveShot(QWidget& window, const QString& name)
{
    EXPECT_TRUE(test::SaveScreenshot(window, name));
    test::ExpectDistinctMnemonics(window, name.toStdString());
}

// Finds the window among the application's top-level widgets, so it never returns one that has
// been deleted. The tests also use a null result as proof that no window is open.
TfrmHostDiscovery* OpenDiscoveryWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TfrmHostDiscovery*>(w); form && form->isVisible())
            return form;
    return nullptr;
}

} // namespace

// Feeds the tree by hand, without an engine: SubnetProgress creates or updates rows, and
// AddressComplete only counts in rows that exist.
TEST(DiscoveryTree, RowsFollowSubnetProgressAndFinishedAddresses)
{
    TVirtualDiscoveryTree tree;
    TDiscoveryTreeModel& model = tree.Model();
    tree.SubnetProgress(Progress("010.000.000.000", 24, "010.000.000.001", 1, 256));
    tree.SubnetProgress(Progress("010.000.001.000", 24, "010.000.001.001", 1, 256));
    // Same subnet text in another network is another row.
    tree.SubnetProgress(Progress("010.000.000.000", 24, "010.000.000.001", 1, 256, 2));
    ASSERT_EQ(model.rowCount(), 3);
    // A second report for a known subnet moves its row on to address 100 and adds none.
    tree.SubnetProgress(Progress("010.000.000.000", 24, "010.000.000.100", 100, 256));
    ASSERT_EQ(model.rowCount(), 3);
    for (int i = 0; i < 60; ++i)
        tree.AddressComplete({1, "010.000.000.000", "x", true});
    for (int i = 0; i < 30; ++i)
        tree.AddressComplete({1, "010.000.000.000", "x", false});
    // A finished address of a subnet without a row changes nothing.
    tree.AddressComplete({7, "010.000.000.000", "x", true});

    // The counters come from the two loops above: 60 answered, 30 did not, 90 finished together.
    // Started addresses are tracked apart from these, which is why 100 were begun and only 90 are
    // finished.
    EXPECT_EQ((QStringList{Cell(model, 0, 0), Cell(model, 0, 1), Cell(model, 0, 2), Cell(model, 0, 3),
                           Cell(model, 0, 4), Cell(model, 0, 5), Cell(model, 0, 6), Cell(model, 0, 7)}),
              (QStringList{"10.0.0.0", "10.0.0.100", "24", "1", "60", "30", "90", ""}));
    // The row with the same subnet text in network 2 has counted nothing, so finished addresses
    // are matched by network as well.
    EXPECT_EQ(Cell(model, 2, 4), "0");
    // A CIDR of 0 matches any prefix length, whereas the 25 below is compared with the row's 24
    // and finds nothing.
    EXPECT_EQ(model.FindSubnetNode("010.000.001.000", 0, 1), 1);
    EXPECT_EQ(model.FindSubnetNode("010.000.001.000", 25, 1), -1);

    // The 256-address subnet: navy over 100/256 of the inner width, blue over 90/256, green over 60/256.
    const TDiscoveryProgressBars bars = DiscoveryProgressBars(QRect(0, 0, 262, 20), model.Row(0));
    // The inner area is 6 pixels narrower than the 262 given. At 256 pixels for 256 addresses each
    // address is one pixel wide, so the bar widths equal the counts.
    EXPECT_EQ(bars.Inner.width(), 256);
    EXPECT_EQ(bars.Started, 100);
    EXPECT_EQ(bars.Finished, 90);
    EXPECT_EQ(bars.Answered, 60);

    // The last address started: the address column reads "-".
    tree.SubnetProgress(Progress("010.000.000.000", 24, "010.000.000.255", 256, 256));
    EXPECT_EQ(Cell(model, 0, 1), "-");
    // Progress reports leave the counters of finished addresses alone.
    EXPECT_EQ(model.Row(0).Contacted, 60);

    tree.ClearRows();
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(DiscoveryWindow, ElapsedPanelText)
{
    // With 0 seconds no average can be formed, so the text is just "-". 3723 s is 1 h, 2 min and 3
    // s, and 7446 / 3723 gives 2 per second. 360000 s shows that hours run on past 24 instead of
    // turning into days.
    const struct {
        qint64 seconds;
        int total;
        const char* text;
    } kCases[] = {
        {0, 50, "-"},
        {1, 3, "00h 00m 01s - 3 scanned (Average: 3/s)"},
        {3723, 7446, "01h 02m 03s - 7446 scanned (Average: 2/s)"},
        {360000, 0, "100h 00m 00s - 0 scanned (Average: 0/s)"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(DiscoveryElapsedText(c.seconds, c.total), c.text) << c.seconds;
}

TEST(DiscoveryWindow, StatusMemoKeepsTheLast2000LinesAndErrorsShowTheirMemo)
{
    TfrmHostDiscovery form(nullptr);
    // The form is a local variable, so Qt must not delete it when it closes.
    form.setAttribute(Qt::WA_DeleteOnClose, false);
    // The form is never shown here, so isVisible would be false for every child. isVisibleTo tells
    // whether the memo would appear if the form did.
    EXPECT_FALSE(form.memError->isVisibleTo(&form));
    for (int i = 1; i <= 2001; ++i)
        form.StatusLine(QStringLiteral("line %1").arg(i), TIPDiscoveryStatus::isStatusGeneral);
    QTextDocument* doc = form.memStatus->document();
    EXPECT_EQ(doc->blockCount(), 2000);
    EXPECT_TRUE(doc->firstBlock().text().endsWith("\tline 2"));
    EXPECT_TRUE(doc->lastBlock().text().endsWith("\tline 2001"));
    // "<date> <hh:mm:ss>:<ms><tab><text>"
    EXPECT_TRUE(
        QRegularExpression(R"(^.+ \d\d:\d\d:\d\d:\d\d\d\tline 2001$)").match(doc->lastBlock().text()).hasMatch());

    // The first error makes the hidden error memo appear, and the text is added there with the
    // same time stamp and tab in front.
    form.StatusLine("*** FATAL ERROR: broken", TIPDiscoveryStatus::isErrorGeneral);
    EXPECT_TRUE(form.memError->isVisibleTo(&form));
    EXPECT_TRUE(form.memError->toPlainText().endsWith("\t*** FATAL ERROR: broken"));
    EXPECT_EQ(doc->blockCount(), 2000);
    // With the last argument true the memo is emptied, and the empty text adds no line of its own.
    form.AddStatusLine(QString(), form.memStatus, true);
    EXPECT_TRUE(form.memStatus->toPlainText().isEmpty());
}

// Runs the real engine with the window attached. A test calls start, drives the window's actions,
// and calls waitForEnd before it looks at final results.
class DiscoveryWindowRun : public test::DiscoveryFixture {
protected:
    void SetUp() override
    {
        test::DiscoveryFixture::SetUp();
        // If the base set-up skipped or failed, the engine may not be there to configure.
        if (IsSkipped() || HasFatalFailure())
            return;
        SetDiscoveryProgressHook(TfrmHostDiscovery::ShowForDiscovery);
        engine->ShowDiscoveryProgress = true;
        // With a single thread the addresses are probed one after another, which makes the number
        // of probes after a pause or stop predictable.
        engine->MaxActiveThreadCount = 1;
        addTableProbe();
        // Only these two addresses answer, so a complete run of the 14 hosts must count 2 answered
        // and 12 not.
        test::ProbeTable::Instance().Answer("10.0.0.3", {"three"});
        test::ProbeTable::Instance().Answer("10.0.0.9", {"nine"});
    }
    void TearDown() override
    {
        // The order matters: the run must have ended before its window is deleted, and both must
        // be gone before the base class takes down the engine. Removing the hook first keeps it
        // from affecting later tests.
        SetDiscoveryProgressHook(nullptr);
        waitForEnd();
        // Looks the window up instead of using the form member, which may point to a window that a
        // test has already closed.
        if (TfrmHostDiscovery* form = OpenDiscoveryWindow())
            delete form;
        test::DiscoveryFixture::TearDown();
    }
    // Subnet 11 of network 1: 10.0.0.0/28.
    void start()
    {
        TIPList list;
        engine->StartDiscovery(entries(list, {{1, 11}}), dmSubnets);
        form = OpenDiscoveryWindow();
        // A failed assertion here leaves only this method, so the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_NE(form, nullptr);
        ASSERT_EQ(form->Discovery(), engine.get());
    }
    void waitForEnd()
    {
        // A missing engine counts as ended, because TearDown calls this too. qWaitFor processes
        // events while waiting, so calls queued for the window's thread are still delivered.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !engine || !engine->Running(); }, 60000));
        QTest::qWait(50); // the queued calls of the run's end
    }
    // Refreshes the actions and the state panel at once instead of waiting for the window to do
    // so. Checks of enabled actions rely on a call of this just before them.
    QString state()
    {
        form->ActionList1Update();
        return form->pnlState->text();
    }

    // Set by start and not owned by the fixture. It must not be used once the window has been
    // closed and deleted.
    TfrmHostDiscovery* form = nullptr;
};

// Pauses directly after the start, proves that probing really stands still, then resumes and
// checks the totals of a complete run.
TEST_F(DiscoveryWindowRun, ARunFillsItsWindowAndPausesAndResumes)
{
    // Atomic because the probe callback counts on an engine thread while the test reads here. The
    // callback refers to this local, so the run has to end before the test does.
    std::atomic<int> asked{0};
    test::ProbeTable::Instance().OnDiscover = [&](const QString&) {
        ++asked;
        QThread::msleep(5);
    };
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(state(), "Active");
    form->actPauseDiscovery->trigger();
    EXPECT_EQ(state(), "Paused");
    EXPECT_TRUE(form->actRestartDiscovery->isEnabled());
    EXPECT_FALSE(form->actPauseDiscovery->isEnabled());
    EXPECT_FALSE(form->actStopDiscovery->isEnabled());
    EXPECT_FALSE(form->actClose->isEnabled());
    // Lets a probe that was already under way finish, so that the count taken next can only grow
    // if the pause does not hold.
    QTest::qWait(150);
    const int whilePaused = asked.load();
    QTest::qWait(300);
    EXPECT_EQ(asked.load(), whilePaused);
    // The pause followed the start at once and there is one thread, so at most one address can
    // have been asked.
    EXPECT_LE(whilePaused, 1);
    SaveShot(*form, "discovery-window-paused.png");

    form->actRestartDiscovery->trigger();
    EXPECT_EQ(state(), "Active");
    ASSERT_NO_FATAL_FAILURE(waitForEnd());

    EXPECT_EQ(state(), "Idle");
    EXPECT_TRUE(form->actClose->isEnabled());
    EXPECT_FALSE(form->ProgressBar1->isVisibleTo(form));
    EXPECT_EQ(form->ProgressBar1->value(), 100); // one subnet: 100 from its first address on
    EXPECT_EQ(form->pnlSubnets->text(), "1 of 1");
    TDiscoveryTreeModel& model = form->VirtualDiscoveryTree1->Model();
    ASSERT_EQ(model.rowCount(), 1);
    const TDiscoveryTreeRow& row = model.Row(0);
    // A /28 holds 16 addresses; without the network and broadcast addresses 14 are left to probe.
    EXPECT_EQ(row.AddressCount, 14);
    EXPECT_EQ(row.AddressIndex, 14);
    EXPECT_EQ(row.Contacted, 2);
    EXPECT_EQ(row.NotContacted, 12);
    EXPECT_EQ(Cell(model, 0, 0), "10.0.0.0");
    EXPECT_EQ(Cell(model, 0, 1), "-");
    EXPECT_TRUE(form->memStatus->toPlainText().contains("\tDiscovery completed."));
    EXPECT_TRUE(form->memStatus->toPlainText().contains("\tStarted: "));
    EXPECT_FALSE(form->memError->isVisibleTo(form));
    SaveShot(*form, "discovery-window-ended.png");

    // The engine has forgotten the window: the next run opens one of its own.
    EXPECT_EQ(engine->ProgressView(), nullptr);
    form->actClose->trigger();
    // Returns to the event loop briefly, as the window is deleted there and not inside the close
    // call.
    QTest::qWait(20);
    EXPECT_EQ(OpenDiscoveryWindow(), nullptr);
}

// Stops a run halfway and checks that the window refuses to close before the run's end, survives
// that end, and closes afterwards.
TEST_F(DiscoveryWindowRun, StopEndsTheRunAndTheWindowStaysOpenUntilClosed)
{
    std::atomic<int> asked{0};
    test::ProbeTable::Instance().OnDiscover = [&](const QString&) {
        ++asked;
        // At 40 ms each, 14 addresses take at least 560 ms on one thread, so the run is still
        // going after the 200 ms wait below.
        QThread::msleep(40);
    };
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.load() >= 1; }, 10000));
    test::ProbeTable::Instance().Answer("10.0.0.1", {{}, {}, "refused on purpose"});
    QTest::qWait(200);
    SaveShot(*form, "discovery-window-running.png");
    // Closing is refused while the run lasts.
    EXPECT_FALSE(form->close());
    EXPECT_EQ(state(), "Active");
    form->actStopDiscovery->trigger();
    EXPECT_EQ(state(), "Stopping");
    EXPECT_FALSE(form->actStopDiscovery->isEnabled());
    ASSERT_NO_FATAL_FAILURE(waitForEnd());
    EXPECT_EQ(state(), "Idle");
    // Fewer than the subnet's 14 addresses were asked, so the stop cut the run short.
    EXPECT_LT(asked.load(), 14);
    EXPECT_TRUE(form->memStatus->toPlainText().contains(
        "\t  *** Discovery cancelled by user. Waiting for discovery threads to finish. ***"));
    // Comparing with the pointer from start shows that this is still the same window and not a new
    // one.
    ASSERT_EQ(OpenDiscoveryWindow(), form);
    EXPECT_TRUE(form->close());
    QTest::qWait(20);
    EXPECT_EQ(OpenDiscoveryWindow(), nullptr);
}

// Opening a window takes both the hook and ShowDiscoveryProgress. Each pass provides just one of
// them, and the run must still complete without a window.
TEST_F(DiscoveryWindowRun, WithoutTheHookOrWithProgressOffNoWindowOpens)
{
    for (bool hook : {false, true}) {
        SetDiscoveryProgressHook(hook ? TDiscoveryProgressHook(TfrmHostDiscovery::ShowForDiscovery) : nullptr);
        engine->ShowDiscoveryProgress = !hook;
        TIPList list;
        // Starts the engine directly, since start would fail for lack of a window.
        engine->StartDiscovery(entries(list, {{1, 12}}), dmSubnets);
        EXPECT_EQ(OpenDiscoveryWindow(), nullptr) << hook;
        ASSERT_NO_FATAL_FAILURE(waitForEnd());
        EXPECT_TRUE(texts().contains("Discovery completed.")) << hook;
        // Empties the recorded lines, so the second pass cannot be satisfied by the first one's
        // completion message.
        clearLines();
    }
}
