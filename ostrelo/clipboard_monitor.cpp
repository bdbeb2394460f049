#include "ostrelo/clipboard_monitor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

namespace ostrelo {

ClipboardMonitor::ClipboardMonitor(int interval_ms, QObject* parent, Checks checks)
    : QObject(parent), _last_seen(QGuiApplication::clipboard()->text()), _timer(new QTimer(this)) {
    QObject::connect(_timer, &QTimer::timeout, this, &ClipboardMonitor::_check);
    // The change report only brings the check forward; every rule of the poll applies unchanged, and
    // the poll stays for platforms that report nothing.
    if (checks == Checks::PollAndChangeReports) {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &ClipboardMonitor::_check);
    }
    _timer->start(interval_ms);
}

void ClipboardMonitor::_check() {
    const QString text = QGuiApplication::clipboard()->text();
    if (text == _last_seen) {
        return;
    }
    _last_seen = text;
    Q_EMIT clipboard_changed(text);
}

} // namespace ostrelo
