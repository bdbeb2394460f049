// The owner of the client's background threads: tasks that end while others start never block each
// other, waiting is bounded, and a task that outlives the bound at exit is named, not dropped silently.

#include "ostrelo/workers.h"
#include "support/stdout_capture.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

using namespace ostrelo;

class TestWorkers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tasks_ending_while_others_start_all_run();
    void wait_is_bounded_and_sees_the_end();
    void serial_worker_runs_in_order_on_one_thread();
    void join_all_names_a_task_that_does_not_end();
};

void TestWorkers::tasks_ending_while_others_start_all_run() {
    // Short tasks end while new ones start and reap them: a reaper must never wait on a task that waits
    // for the reaper's lock.
    std::atomic<int> ran{0};
    for (int i = 0; i < 2000; ++i) {
        Workers::instance().start("short", [&ran] { ran.fetch_add(1); });
    }
    QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 2000, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(Workers::instance().running(), 0, 10000);
}

void TestWorkers::wait_is_bounded_and_sees_the_end() {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    const Workers::Handle task = Workers::instance().start("held", [&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
    });
    QVERIFY(!Workers::wait(task, std::chrono::milliseconds(50)));
    QCOMPARE(Workers::instance().running(), 1);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    QVERIFY(Workers::wait(task, std::chrono::seconds(10)));
    QTRY_COMPARE_WITH_TIMEOUT(Workers::instance().running(), 0, 10000);
}

void TestWorkers::serial_worker_runs_in_order_on_one_thread() {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    bool release = false;
    bool blocker_ended = false;
    auto dropped = std::make_shared<int>(0); // held by the queued items; their end releases it
    {
        SerialWorker worker("serial");
        for (int i = 0; i < 200; ++i) {
            worker.post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>([&] {
                                      std::lock_guard lock(mutex);
                                      return order.size();
                                  }()),
                                  200, 10000);
        QCOMPARE(Workers::instance().running(), 1); // the thread stays, asleep
        {
            std::lock_guard lock(mutex);
            std::vector<int> expected(200);
            std::iota(expected.begin(), expected.end(), 0);
            QCOMPARE(order, expected);
            QCOMPARE(threads.size(), size_t(1));
        }
        // An item under way when the worker goes is not waited for; the ones behind it are dropped.
        std::atomic<bool> blocker_started{false};
        worker.post([&] {
            blocker_started = true;
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
            blocker_ended = true;
        });
        QTRY_VERIFY(blocker_started);
        for (int i = 0; i < 5; ++i) {
            worker.post([&order, &mutex, dropped] {
                std::lock_guard lock(mutex);
                order.push_back(-1 - *dropped);
            });
        }
        QVERIFY(dropped.use_count() > 1);
    }
    QCOMPARE(dropped.use_count(), 1L);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    QTRY_COMPARE_WITH_TIMEOUT(Workers::instance().running(), 0, 10000);
    std::lock_guard lock(mutex);
    QVERIFY(blocker_ended);
    QCOMPARE(order.size(), size_t(200));
}

// Last: join_all marks the process as ending.
void TestWorkers::join_all_names_a_task_that_does_not_end() {
    auto release = std::make_shared<std::atomic<bool>>(false);
    Workers::instance().start("stubborn", [release] {
        while (!*release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Workers::instance().start("quick", [] {});
    // A serial worker asleep between items is woken and ends: join_all does not wait it out.
    SerialWorker serial("serial idle");
    std::atomic<bool> serial_ran{false};
    serial.post([&serial_ran] { serial_ran = true; });
    QTRY_VERIFY(serial_ran);
    QVERIFY(!Workers::instance().stopping());
    ostrelo::testing::StdoutCapture capture;
    const int left = Workers::instance().join_all(std::chrono::milliseconds(200));
    const QString printed = QString::fromUtf8(capture.text());
    QCOMPARE(left, 1);
    QVERIFY(Workers::instance().stopping());
    QVERIFY2(printed.contains(QStringLiteral("Background task 'stubborn' did not end in time")), qPrintable(printed));
    QVERIFY(!printed.contains(QStringLiteral("'quick'")));
    QVERIFY(!printed.contains(QStringLiteral("'serial idle'")));
    // Work posted once the process is stopping is dropped.
    serial.post([&serial_ran] { serial_ran = false; });
    QTest::qWait(50);
    QVERIFY(serial_ran);
    *release = true; // it ends by itself; nothing waits for it any more
}

QTEST_GUILESS_MAIN(TestWorkers)
#include "test_workers.moc"
