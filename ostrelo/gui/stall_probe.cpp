/*
 * Measures how long the application's event loop goes without serving a timer. install_stall_probe
 * runs at application start and queues the creation of one StallProbe, which the application
 * object then owns. Each tick updates the longest gap and the tick count, and the first tick in a
 * new second writes them out and resets them.
 */
#include "ostrelo/gui/stall_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace ostrelo {

namespace {

constexpr int TICK_MS = 10;

class StallProbe : public QObject {
public:
    StallProbe(const QString& path, QObject* parent) : QObject(parent), file_(path) {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            std::fprintf(stderr, "stall probe: cannot write %s\n", qPrintable(path));
            // The timer is never started in this case, so the object stays idle.
            return;
        }
        clock_.start();
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(TICK_MS);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
    }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        // -1 means there was no earlier tick; the first one is counted but gives no gap.
        if (last_tick_ns_ >= 0) {
            longest_ns_ = std::max(longest_ns_, now - last_tick_ns_);
        }
        last_tick_ns_ = now;
        ++ticks_;
        const qint64 second = now / 1'000'000'000;
        // A second without ticks gets no line of its own: after ticks at 1.2 s and 4.1 s the next
        // line is for second 4, with a gap of 2900.0 ms.
        if (second > current_second_) {
            const QByteArray line = QByteArray::number(second) + ' ' +
                                    QByteArray::number(static_cast<double>(longest_ns_) / 1e6, 'f', 1) + ' ' +
                                    QByteArray::number(ticks_) + '\n';
            file_.write(line);
            file_.flush();
            current_second_ = second;
            longest_ns_ = 0;
            ticks_ = 0;
        }
    }

    QFile file_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_tick_ns_ = -1;
    qint64 longest_ns_ = 0;
    qint64 current_second_ = 0;
    qint64 ticks_ = 0;
};

} // namespace

void install_stall_probe() {
    static bool installed = false;
    const QString path = qEnvironmentVariable("OSTRELO_STALL_PROBE");
    if (installed || path.isEmpty() || QCoreApplication::instance() == nullptr) {
        return;
    }
    // Set before the probe exists, so a call made before the timer fires cannot queue a second
    // one.
    installed = true;
    // Deferred to the first pass of the event loop: this may run inside the application's constructor.
    QTimer::singleShot(0, QCoreApplication::instance(), [path] { new StallProbe(path, QCoreApplication::instance()); });
}

// Linked into the program itself (not the GUI library), so every start of bin/ostrelo installs it.
Q_COREAPP_STARTUP_FUNCTION(install_stall_probe)

} // namespace ostrelo
