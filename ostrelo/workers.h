#pragma once

// The one owner of the client's background threads. Every worker (REST calls of the session, transfer
// jobs, LAN probes, folder archiving, the MQTT network loop, wormhole polls) starts here, and
// join_all() at exit waits for all of them under a bound: a task that does not end in time is named on
// standard output, never left behind silently. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>

namespace ostrelo {

class Workers {
public:
    struct Task;
    using Handle = std::shared_ptr<Task>;

    // The process's facility. Its destructor runs join_all with a bound, for programs that never called it.
    static Workers& instance();

    // Starts `work` on a thread of its own; `name` (a literal) names it in reports. An exception that
    // escapes `work` is caught and reported. Throws std::system_error when no thread can be started.
    Handle start(const char* name, std::function<void()> work);

    // Waits until `task` has ended, at most `timeout`; true when it has.
    static bool wait(const Handle& task, std::chrono::milliseconds timeout);

    // Asks long-running work to end (transfers abort at their next progress check) and waits for every
    // task, at most `timeout` in all. Tasks still running then are reported by name and left to end with
    // the process; returns how many there were.
    int join_all(std::chrono::milliseconds timeout);

    // Set by join_all: the process is ending.
    bool stopping() const;
    // Runs `wake` once when join_all begins (at once when it has begun), for work that sleeps until it
    // is told to end. Returns the key that remove_stop_hook takes.
    unsigned long long add_stop_hook(std::function<void()> wake);
    void remove_stop_hook(unsigned long long key);
    // Tasks started and not yet ended.
    int running() const;

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    Workers();
    ~Workers();
    struct State;
    std::shared_ptr<State> _state;
};

// One worker thread that runs the work posted to it in order, for work that keeps something from one item
// to the next (a connection, a cache) and must not cost a wake-up while there is none. The thread starts
// with the first item and sleeps between items; it ends when the object is destroyed (after the item
// under way, which is not waited for; queued items are dropped) or when the process stops (join_all).
// post() is for one thread at a time.
class SerialWorker {
public:
    explicit SerialWorker(const char* name);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues `work`; dropped once the process is stopping. Throws std::system_error when the thread
    // cannot be started.
    void post(std::function<void()> work);

private:
    struct State;
    std::shared_ptr<State> _state;
    unsigned long long _hook = 0;
};

// A launcher for code that takes one (transfer jobs, probes): starts each work item as a worker named `name`.
using ThreadLauncher = std::function<void(std::function<void()> work)>;
ThreadLauncher worker_launcher(const char* name);

} // namespace ostrelo
