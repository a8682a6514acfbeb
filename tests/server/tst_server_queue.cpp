// The store's queue: every job either runs or is given up, once; nothing waits past its
// bound, even while every worker is stuck; the queue is bounded; stopping gives up what waits.
#include "store/storequeue.h"

#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

using tarnvale::server::StoreQueue;
using namespace std::chrono_literals;

namespace {

// A gate the test opens: jobs that wait at it hold their worker.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

} // namespace

class TestServerQueue : public QObject {
    Q_OBJECT
private slots:
    void waitingJobsAreGivenUpInTime();
    void boundedAndStopped();
};

void TestServerQueue::waitingJobsAreGivenUpInTime()
{
    Gate gate;
    std::atomic<int> ran{0}, expired{0}, both{0};
    std::atomic<bool> holding{false};
    StoreQueue queue(1, 16, 200ms);
    // The one worker is held by the first job; the others wait behind it past their bound.
    QVERIFY(queue.submit({[&](StoreQueue::Clock::time_point) {
                              holding = true;
                              gate.wait();
                              ++ran;
                          },
                          [&] { ++expired; }}));
    QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 5000);
    const auto submitted = StoreQueue::Clock::now();
    for (int i = 0; i < 5; ++i) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        QVERIFY(queue.submit({[&, done](StoreQueue::Clock::time_point) {
                                  both += done->exchange(true);
                                  ++ran;
                              },
                              [&, done] {
                                  both += done->exchange(true);
                                  ++expired;
                              }}));
    }
    // Given up at their deadline while the worker is still stuck, not when it is free.
    QTRY_COMPARE_WITH_TIMEOUT(expired.load(), 5, 5000);
    QVERIFY(StoreQueue::Clock::now() - submitted >= 200ms);
    QCOMPARE(ran.load(), 0);
    gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 1, 5000);
    // A job that gets a free worker in time runs, with its deadline.
    StoreQueue::Clock::time_point given;
    QVERIFY(queue.submit({[&](StoreQueue::Clock::time_point deadline) {
                              given = deadline;
                              ++ran;
                          },
                          [&] { ++expired; }}));
    QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 2, 5000);
    QVERIFY(given > StoreQueue::Clock::now() && given <= StoreQueue::Clock::now() + 200ms);
    QCOMPARE(both.load(), 0);
    QVERIFY(queue.stop(1s));
}

void TestServerQueue::boundedAndStopped()
{
    Gate gate;
    std::atomic<int> expired{0}, ran{0};
    std::atomic<bool> holding{false};
    auto queue = std::make_unique<StoreQueue>(1, 3, 60s);
    const StoreQueue::Job hold{[&](StoreQueue::Clock::time_point) {
                                   holding = true;
                                   gate.wait();
                                   ++ran;
                               },
                               [&] { ++expired; }};
    QVERIFY(queue->submit(hold));
    QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 5000);
    // The worker is busy: three may wait, the fourth is refused at once.
    const StoreQueue::Job counted{[&](StoreQueue::Clock::time_point) { ++ran; },
                                  [&] { ++expired; }};
    int taken = 0;
    for (int i = 0; i < 5; ++i)
        taken += queue->submit(counted);
    QCOMPARE(taken, 3);
    // Stopping gives up what waits at once, and says the stuck job is still running.
    QVERIFY(!queue->stop(50ms));
    QCOMPARE(expired.load(), 3);
    QVERIFY(!queue->submit(counted));
    gate.release();
    queue.reset(); // waits for the held job
    QCOMPARE(ran.load(), 1);
}

QTEST_GUILESS_MAIN(TestServerQueue)
#include "tst_server_queue.moc"
