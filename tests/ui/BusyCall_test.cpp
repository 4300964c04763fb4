// Calls made off the window's thread: the window keeps answering while they wait, the Working window shows
// with Cancel, and a call given up on goes on by itself.
#include "TNL_frmProgressU.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.UI.BusyCall.h"
#include "UiTestSupport.h"
#include "WindowChecks.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

using namespace tarnel;

namespace {

// A call that waits until it is let go (bounded, so a failed test never leaves it running for long).
struct Gate {
    // Atomic because the waiting call and the thread that opens the gate or checks on it are
    // different ones.
    std::atomic<bool> open{false};
    std::atomic<bool> ended{false};
    void wait()
    {
        const QDeadlineTimer limit(20000);
        while (!open && !limit.hasExpired())
            QThread::msleep(5);
        // Set however the loop ended, by the gate opening or by the 20 s limit, so it says only
        // that the wait is over.
        ended = true;
    }
};

TEST(BusyCall, ACallThatEndsAtOnceShowsNothingAndKeepsItsResultAndError)
{
    test::UiTestEnvironment env;
    int result = 0;
    // The call writes to a local by reference, which is sound only because this call has ended by
    // the time RunWithBusyWindow returns.
    RunWithBusyWindow(nullptr, QStringLiteral("Connecting"), [&] { result = 42; });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(test::ErrorOf([] {
                  RunWithBusyWindow(nullptr, QStringLiteral("Connecting"),
                                    [] { throw ETarnelError(QStringLiteral("refused")); });
              }),
              QStringLiteral("refused"));
    EXPECT_EQ(test::ShownBusyWindow(), nullptr);
}

TEST(BusyCall, TheWindowAnswersWhileACallWaitsAndCancelGivesUpOnIt)
{
    test::UiTestEnvironment env;
    // Shared, not a plain local: the abandoned call goes on using the gate after RunWithBusyWindow
    // has thrown, so the call holds its own copy of the pointer.
    const auto gate = std::make_shared<Gate>();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    bool shotTaken = false;
    // Once the Working window is up: it is checked and saved at its sizes, then its Cancel is clicked.
    QTimer::singleShot(800, [&] {
        TfrmProgress* busy = test::ShownBusyWindow();
        // A failed assertion here leaves only this lambda, without clicking Cancel; the gate's own
        // limit then ends the call and EXPECT_THROW fails, so the test does not hang.
        ASSERT_NE(busy, nullptr) << "no Working window while the call waits";
        EXPECT_EQ(busy->lblProgress1->text(), QStringLiteral("Connecting to the server..."));
        EXPECT_FALSE(busy->btnMinimise->isVisible());
        EXPECT_TRUE(busy->isModal());
        test::SaveShot(*busy, QStringLiteral("busy-call.png"), "busy call");
        shotTaken = true;
        busy->btnCancel->click();
    });
    QElapsedTimer took;
    took.start();
    EXPECT_THROW(RunWithBusyWindow(nullptr, QStringLiteral("Connecting to the server..."), [gate] { gate->wait(); }),
                 EAbort);
    // Far below the gate's 20 s, so a pass means that Cancel ended the wait and not the gate's
    // limit.
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_TRUE(shotTaken);
    // At one tick every 20 ms, the 800 ms before the click alone have room for about 40 ticks;
    // more than 10 leaves slack for a slow machine.
    EXPECT_GT(ticks, 10) << "the window's timers stopped while the call waited";
    EXPECT_EQ(test::ShownBusyWindow(), nullptr);
    EXPECT_EQ(AbandonedCallsRunning(), 1);
    EXPECT_FALSE(gate->ended);

    gate->open = true; // the call left behind ends by itself
    const QDeadlineTimer limit(10000);
    while (AbandonedCallsRunning() != 0 && !limit.hasExpired())
        QThread::msleep(10);
    EXPECT_EQ(AbandonedCallsRunning(), 0);
    EXPECT_TRUE(gate->ended);
}

TEST(BusyCall, ACancelledCallThatEndsWithinItsGraceIsNotGivenUpOn)
{
    test::UiTestEnvironment env;
    const struct {
        const char* what;
        // Measured against the 1000 ms grace passed below: 100 ms ends inside it, 5000 ms well
        // after it.
        int endsAfterMs; // after the cancel
        bool givenUp;
    } kCases[] = {{"ends within the grace", 100, false}, {"does not end", 5000, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto gate = std::make_shared<Gate>();
        bool cancelled = false;
        QTimer::singleShot(200, [&] {
            cancelled = true;
            // Detached and holding copies of the gate and the delay, since in the second case it
            // still sleeps for about 4 s after the call was given up and the locals of this round
            // may be gone.
            std::thread([gate, ms = c.endsAfterMs] {
                QThread::msleep(ms);
                gate->open = true;
            }).detach();
        });
        const QString error = test::ErrorOf([&] {
            RunOffWindowThread([gate] { gate->wait(); }, [&] { return cancelled; }, std::chrono::milliseconds(1000));
        });
        EXPECT_EQ(error, c.givenUp ? QStringLiteral("Operation aborted") : QStringLiteral("no error"));
        // Lets the abandoned call of the second case end, about 4 s later, so that it is not
        // counted in a later test that checks AbandonedCallsRunning.
        const QDeadlineTimer limit(10000);
        while (AbandonedCallsRunning() != 0 && !limit.hasExpired())
            QThread::msleep(10);
    }
}

TEST(BusyCall, OffTheApplicationsThreadACallRunsWhereItIsMade)
{
    std::thread::id ranOn;
    // A plain std::thread stands for any thread but the application's. It is joined before the
    // test ends, so capturing ranOn by reference is sound.
    std::thread([&] {
        RunWithBusyWindow(nullptr, QStringLiteral("x"), [&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }).join();
}

} // namespace
