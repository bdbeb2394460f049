#include "ostrelo/workers.h"

#include "ostrelo/diagnostics.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace ostrelo {

struct Workers::Task {
    const char* name = "";
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::thread thread;
};

struct Workers::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::list<Handle> tasks;
    std::atomic<bool> stopping{false};

    // Joins the threads of tasks that have ended. Called with `mutex` held; the threads have returned
    // from their work or are about to, so each join is short.
    void reap_locked() {
        for (auto it = tasks.begin(); it != tasks.end();) {
            Task& task = **it;
            bool ended = false;
            {
                std::lock_guard lock(task.mutex);
                ended = task.ended;
            }
            if (ended) {
                if (task.thread.joinable()) {
                    task.thread.join();
                }
                it = tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
};

Workers& Workers::instance() {
    static Workers workers;
    return workers;
}

Workers::Workers() : _state(std::make_shared<State>()) {}

Workers::~Workers() {
    join_all(std::chrono::seconds(10));
}

Workers::Handle Workers::start(const char* name, std::function<void()> work) {
    auto task = std::make_shared<Task>();
    task->name = name;
    std::lock_guard lock(_state->mutex);
    _state->reap_locked();
    // A task left running by join_all may end after the facility is gone: it keeps what it touches alive.
    task->thread = std::thread([state = _state, task_ptr = task, work = std::move(work)]() mutable {
        try {
            work();
        } catch (const std::exception& failure) {
            print_line(QStringLiteral("Background task '%1' failed: %2")
                           .arg(QString::fromLatin1(task_ptr->name), QString::fromUtf8(failure.what())));
        } catch (...) {
            print_line(QStringLiteral("Background task '%1' failed").arg(QString::fromLatin1(task_ptr->name)));
        }
        work = nullptr; // what the work captured goes while the facility still counts this task
        // The end is marked under the facility's lock, which is released before the last step: a reaper
        // that sees `ended` (holding that lock) joins a thread that needs nothing more from it.
        {
            std::lock_guard state_lock(state->mutex);
            {
                std::lock_guard task_lock(task_ptr->mutex);
                task_ptr->ended = true;
            }
            state->changed.notify_all();
        }
        task_ptr->ended_cv.notify_all();
    });
    _state->tasks.push_back(task);
    return task;
}

bool Workers::wait(const Handle& task, std::chrono::milliseconds timeout) {
    if (!task) {
        return true;
    }
    std::unique_lock lock(task->mutex);
    return task->ended_cv.wait_for(lock, timeout, [&] { return task->ended; });
}

int Workers::join_all(std::chrono::milliseconds timeout) {
    _state->stopping = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(_state->mutex);
    for (;;) {
        _state->reap_locked();
        if (_state->tasks.empty() || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        _state->changed.wait_until(lock, deadline);
    }
    const int left = static_cast<int>(_state->tasks.size());
    for (const Handle& task : _state->tasks) {
        print_line(QStringLiteral("Background task '%1' did not end in time; it ends with the process")
                       .arg(QString::fromLatin1(task->name)));
        // Joining would block the exit for good; the report above says what is left.
        if (task->thread.joinable()) {
            task->thread.detach();
        }
    }
    _state->tasks.clear();
    return left;
}

bool Workers::stopping() const {
    return _state->stopping;
}

int Workers::running() const {
    std::lock_guard lock(_state->mutex);
    int count = 0;
    for (const Handle& task : _state->tasks) {
        std::lock_guard task_lock(task->mutex);
        count += task->ended ? 0 : 1;
    }
    return count;
}

ThreadLauncher worker_launcher(const char* name) {
    return [name](std::function<void()> work) { Workers::instance().start(name, std::move(work)); };
}

} // namespace ostrelo
