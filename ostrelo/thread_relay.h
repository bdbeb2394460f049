#pragma once

// Lets detached worker threads hand results to a QObject that may be destroyed before they finish:
// workers hold the relay, the object cuts it in its destructor, and whatever is posted afterwards is
// dropped. A posted call runs on the object's thread, as a queued call.

#include <QMetaObject>

#include <mutex>

namespace ostrelo {

template <typename Target> class ThreadRelay {
public:
    explicit ThreadRelay(Target* target) : _target(target) {}

    // Called by the target's destructor.
    void cut() {
        std::lock_guard lock(_mutex);
        _target = nullptr;
    }

    // Runs fn(target) on the target's thread, unless the target is gone. Safe from any thread.
    template <typename Fn> void post(Fn fn) {
        std::lock_guard lock(_mutex);
        if (_target != nullptr) {
            QMetaObject::invokeMethod(
                _target, [target = _target, fn = std::move(fn)] { fn(target); }, Qt::QueuedConnection);
        }
    }

private:
    std::mutex _mutex;
    Target* _target;
};

} // namespace ostrelo
