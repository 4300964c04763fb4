// A program started as the programs start theirs (QProcess), then threads that take work from a queue under a
// mutex and a condition variable. Nothing here races: in the ThreadSanitizer lane a report means the runtime
// lost the caller's locks after the start (tests/support/TsanClone.cpp), and every threaded suite that starts a
// program before its threads would then report races that are not there.
#include <QProcess>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The sum of 0..999, handed one number at a time to four threads.
long SumOnThreads()
{
    std::mutex lock;
    std::condition_variable ready;
    std::deque<int> todo;
    bool stop = false;
    long sum = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            for (;;) {
                std::unique_lock held(lock);
                ready.wait(held, [&] { return stop || !todo.empty(); });
                if (todo.empty())
                    return;
                sum += todo.front();
                todo.pop_front();
            }
        });
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard held(lock);
            todo.push_back(i);
        }
        ready.notify_one();
    }
    {
        std::lock_guard held(lock);
        stop = true;
    }
    ready.notify_all();
    for (std::thread& t : workers)
        t.join();
    return sum;
}

} // namespace

TEST(ChildThenThreads, ThreadsAfterAStartedProgramSynchroniseAsBefore)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(SumOnThreads(), 999 * 1000 / 2);
        QProcess child;
        child.start(QStringLiteral("/bin/true"), {});
        ASSERT_TRUE(child.waitForFinished(10000));
        EXPECT_EQ(child.exitCode(), 0);
    }
}
