#pragma once

// One background thread that runs one job at a time, so that the calling thread can do its own part
// meanwhile: reading the next chunk of a file while the current one is encrypted, sealing the next
// piece of an upload while the current one is sent, writing a received piece while the next arrives.
// The destructor waits for a running job, so whatever a job uses must outlive this object.
// Used from one calling thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrelo {

class BackgroundJob {
public:
    BackgroundJob() : _thread([this] { _run(); }) {}

    ~BackgroundJob() {
        {
            std::lock_guard lock(_mutex);
            _quit = true;
        }
        _cv.notify_all();
        _thread.join();
    }

    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // Starts `job` once the previous one is waited for. The job must not throw; it reports through
    // state that the caller reads after wait().
    void start(std::function<void()> job) {
        {
            std::lock_guard lock(_mutex);
            _job = std::move(job);
            _busy = true;
        }
        _cv.notify_all();
    }

    // Returns once the started job has run (at once when none was started). Runs the job here when the
    // background thread has not picked it up yet: on a busy machine that thread may not get a core in
    // time, and waiting for it would be slower than doing the work without any overlap.
    void wait() {
        std::unique_lock lock(_mutex);
        if (_job) {
            auto job = std::move(_job);
            _job = nullptr;
            lock.unlock();
            job();
            lock.lock();
            _busy = false;
            return;
        }
        _cv.wait(lock, [this] { return !_busy; });
    }

private:
    void _run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _cv.wait(lock, [this] { return _quit || _job; });
            if (!_job) {
                return;
            }
            auto job = std::move(_job);
            _job = nullptr;
            lock.unlock();
            job();
            lock.lock();
            _busy = false;
            _cv.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _cv;
    std::function<void()> _job;
    bool _busy = false;
    bool _quit = false;
    std::thread _thread; // last: it starts running in the constructor
};

} // namespace ostrelo
