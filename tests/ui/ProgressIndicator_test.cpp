// The progress indicator: delayed showing, the two lines, cancel, and the windows it disables while it shows.
#include "TNL_frmProgressU.h"
#include "Tarnel.UI.ProgressIndicator.h"
#include "UiTestSupport.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace tarnel;

namespace {

// With no display mode set, Show(true) has no effect on Showing(), but the form exists and takes
// the updates. Callers can therefore report progress without asking whether a window is up.
TEST(ProgressIndicator, NoneNeverShowsButStillUpdatesTheHiddenLines)
{
    test::UiTestEnvironment env;
    TProgressIndicator indicator;
    indicator.Show(true);
    EXPECT_FALSE(indicator.Showing());
    indicator.UpdateProgress(0, QStringLiteral("Reading"), 3, 10);
    TfrmProgress* form = indicator.GetForm();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->lblProgress1->text(), "Reading");
    EXPECT_EQ(form->ProgressBar1->value(), 3);
    EXPECT_EQ(form->ProgressBar1->maximum(), 10);
}

TEST(ProgressIndicator, TheDelayLastsOnlyUntilTheFirstUpdate)
{
    test::UiTestEnvironment env;
    QWidget main;
    main.show();
    TProgressIndicator indicator;
    indicator.SetProgressDisplay(pdSingle);
    // The delay is far longer than the 100 ms waited below, so the window that appears after
    // UpdateProgress was opened by the update and not by the timer.
    indicator.DisplayDelay = 2000;
    indicator.Show(true);
    TfrmProgress* form = indicator.GetForm();
    // Showing() is true from Show on, even while the delay keeps the window hidden. Other windows
    // are disabled from that moment too.
    EXPECT_TRUE(indicator.Showing());
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->tmrShow->isActive());
    EXPECT_FALSE(main.isEnabled()) << "the other windows wait while the work runs";
    // The form itself is still hidden, so isVisible() would be false for either bar. isVisibleTo
    // asks whether the bar would show along with the form.
    EXPECT_FALSE(form->ProgressBar2->isVisibleTo(form));

    QTest::qWait(100);
    EXPECT_FALSE(form->isVisible());
    indicator.UpdateProgress(0, QStringLiteral("Step 1"), 1, 4);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->tmrShow->isActive());
    EXPECT_EQ(form->lblProgress1->text(), "Step 1");

    indicator.Hide();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(indicator.Showing());
    EXPECT_TRUE(main.isEnabled());
}

TEST(ProgressIndicator, ADelayedWindowAppearsByItselfWhenNothingUpdatesIt)
{
    test::UiTestEnvironment env;
    TProgressIndicator indicator;
    indicator.SetProgressDisplay(pdDouble);
    indicator.DisplayDelay = 50;
    indicator.Show(true);
    EXPECT_FALSE(indicator.GetForm()->isVisible());
    // The wait runs the event loop that the show timer needs. Its limit of 5 seconds leaves room
    // for a slow machine and is not the expected time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return indicator.GetForm()->isVisible(); }, 5000));
    EXPECT_TRUE(indicator.GetForm()->ProgressBar2->isVisible());
    indicator.Hide();
}

TEST(ProgressIndicator, BarsAndLabelsFollowTheUpdateRules)
{
    test::UiTestEnvironment env;
    TProgressIndicator indicator;
    indicator.SetProgressDisplay(pdDouble);
    indicator.SetTitle(QStringLiteral("Move Items"));
    indicator.Show(true);
    TfrmProgress* form = indicator.GetForm();
    EXPECT_EQ(form->windowTitle(), "Move Items");

    // The first argument picks the line: 0 is the upper label and bar, 1 the lower pair. Then come
    // the text, the position and the maximum.
    indicator.UpdateProgress(1, QStringLiteral("Second"), 5, 20);
    EXPECT_EQ(form->lblProgress2->text(), "Second");
    EXPECT_EQ(form->ProgressBar2->value(), 5);
    indicator.UpdateProgress(1, QString(), -1, -1); // keeps both
    EXPECT_EQ(form->lblProgress2->text(), "Second");
    EXPECT_EQ(form->ProgressBar2->value(), 5);
    EXPECT_EQ(form->ProgressBar2->maximum(), 20);
    // A QProgressBar with a range of 0 to 0 shows a busy animation, so zero of zero is turned into
    // 1 of 1, a full bar.
    indicator.UpdateProgress(1, QString(), 0, 0); // full
    EXPECT_EQ(form->ProgressBar2->value(), 1);
    EXPECT_EQ(form->ProgressBar2->maximum(), 1);
    indicator.UpdateProgress(0, QStringLiteral("First"), 7, 9);
    EXPECT_EQ(form->lblProgress1->text(), "First");
    EXPECT_TRUE(test::SaveScreenshot(*form, QStringLiteral("progress.png")));
    indicator.Hide();

    // Hidden with AutoShow: the update shows the window, and the implicit reset wipes that very update.
    indicator.UpdateProgress(0, QStringLiteral("Lost"), 4, 8);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->lblProgress1->text().isEmpty());
    EXPECT_EQ(form->ProgressBar1->value(), 0);
    indicator.Hide();
}

TEST(ProgressIndicator, CancelCountsOncePerShowingAndFollowsAllowCancel)
{
    test::UiTestEnvironment env;
    TProgressIndicator indicator;
    int cancels = 0;
    indicator.OnCancel = [&](TProgressIndicator*) { ++cancels; };
    indicator.SetProgressDisplay(pdSingle);
    indicator.Show(true);
    TfrmProgress* form = indicator.GetForm();
    QTest::mouseClick(form->btnCancel, Qt::LeftButton);
    // The second click must not call OnCancel again, because the work may still be winding down
    // after the first.
    QTest::mouseClick(form->btnCancel, Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(indicator.Cancelled());
    indicator.Hide();
    EXPECT_TRUE(indicator.Cancelled()) << "stays set until the next reset";
    // The argument of Show decides about the reset: false keeps the cancelled state of the last
    // showing, true clears it.
    indicator.Show(false);
    EXPECT_TRUE(indicator.Cancelled());
    indicator.Hide();
    indicator.Show(true);
    EXPECT_FALSE(indicator.Cancelled());
    indicator.Hide();

    indicator.SetAllowCancel(false);
    EXPECT_FALSE(form->btnCancel->isEnabled());
}

TEST(ProgressIndicator, HideWithoutShowEnablesNothing)
{
    test::UiTestEnvironment env;
    QWidget other;
    other.show();
    // The window is disabled by the test and not by the indicator. Hide may enable only what a
    // matching Show disabled, so it has to stay as it is.
    other.setEnabled(false);
    TProgressIndicator indicator;
    indicator.Hide();
    EXPECT_FALSE(other.isEnabled());
    EXPECT_FALSE(indicator.GetForm()->isVisible());
}

} // namespace
