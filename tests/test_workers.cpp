// The owner of the client's background threads: tasks that end while others start never block each
// other, waiting is bounded, and a task that outlives the bound at exit is named, not dropped silently.

#include "ostrelo/workers.h"
#include "support/stdout_capture.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ostrelo;

class TestWorkers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tasks_ending_while_others_start_all_run();
    void wait_is_bounded_and_sees_the_end();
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

// Last: join_all marks the process as ending.
void TestWorkers::join_all_names_a_task_that_does_not_end() {
    auto release = std::make_shared<std::atomic<bool>>(false);
    Workers::instance().start("stubborn", [release] {
        while (!*release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Workers::instance().start("quick", [] {});
    QVERIFY(!Workers::instance().stopping());
    ostrelo::testing::StdoutCapture capture;
    const int left = Workers::instance().join_all(std::chrono::milliseconds(200));
    const QString printed = QString::fromUtf8(capture.text());
    QCOMPARE(left, 1);
    QVERIFY(Workers::instance().stopping());
    QVERIFY2(printed.contains(QStringLiteral("Background task 'stubborn' did not end in time")), qPrintable(printed));
    QVERIFY(!printed.contains(QStringLiteral("'quick'")));
    *release = true; // it ends by itself; nothing waits for it any more
}

QTEST_GUILESS_MAIN(TestWorkers)
#include "test_workers.moc"
