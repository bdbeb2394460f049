#include "ostrelo/workers.h"

#include "ostrelo/diagnostics.h"

#include <QString>

#ifdef __linux__
#include <pthread.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrelo {
namespace {

// Names the calling thread after its task, as far as the system allows (15 bytes on Linux), so that
// per-thread figures (top -H, /proc) say what the thread does.
void name_this_thread(const char* name) {
#ifdef __linux__
    char shortened[16] = {};
    std::snprintf(shortened, sizeof shortened, "%s", name);
    pthread_setname_np(pthread_self(), shortened);
#else
    (void)name;
#endif
}

// Runs `work`; an exception that escapes it is reported under the task's name.
void run_reported(const char* name, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& failure) {
        print_line(QStringLiteral("Background task '%1' failed: %2")
                       .arg(QString::fromLatin1(name), QString::fromUtf8(failure.what())));
    } catch (...) {
        print_line(QStringLiteral("Background task '%1' failed").arg(QString::fromLatin1(name)));
    }
}

} // namespace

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
    std::map<unsigned long long, std::function<void()>> stop_hooks; // under `mutex`
    unsigned long long next_hook = 1;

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
        name_this_thread(task_ptr->name);
        run_reported(task_ptr->name, work);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(_state->mutex);
    _state->stopping = true;
    for (const auto& [key, wake] : _state->stop_hooks) {
        wake();
    }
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

unsigned long long Workers::add_stop_hook(std::function<void()> wake) {
    std::lock_guard lock(_state->mutex);
    if (_state->stopping) {
        wake();
        return 0;
    }
    const unsigned long long key = _state->next_hook++;
    _state->stop_hooks.emplace(key, std::move(wake));
    return key;
}

void Workers::remove_stop_hook(unsigned long long key) {
    std::lock_guard lock(_state->mutex);
    _state->stop_hooks.erase(key);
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

struct SerialWorker::State {
    const char* name;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool started = false;
    bool ending = false;

    void end() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            ending = true;
            dropped.swap(queue);
        }
        changed.notify_all();
        // What the dropped items hold goes here, outside the lock.
    }

    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return ending || !queue.empty(); });
                if (ending) {
                    return;
                }
                work = std::move(queue.front());
                queue.pop_front();
            }
            run_reported(name, work);
        }
    }
};

SerialWorker::SerialWorker(const char* name) : _state(std::make_shared<State>()) {
    _state->name = name;
    _hook = Workers::instance().add_stop_hook([state = _state] { state->end(); });
}

SerialWorker::~SerialWorker() {
    Workers::instance().remove_stop_hook(_hook);
    _state->end();
}

void SerialWorker::post(std::function<void()> work) {
    bool start = false;
    {
        std::lock_guard lock(_state->mutex);
        if (_state->ending) {
            return;
        }
        _state->queue.push_back(std::move(work));
        start = !std::exchange(_state->started, true);
    }
    if (start) {
        try {
            Workers::instance().start(_state->name, [state = _state] { state->run(); });
        } catch (...) {
            std::lock_guard lock(_state->mutex);
            _state->started = false;
            _state->queue.clear();
            throw;
        }
    } else {
        _state->changed.notify_one();
    }
}

ThreadLauncher worker_launcher(const char* name) {
    return [name](std::function<void()> work) { Workers::instance().start(name, std::move(work)); };
}

} // namespace ostrelo
