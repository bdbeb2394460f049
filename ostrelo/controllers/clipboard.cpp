#include "ostrelo/controllers/clipboard.h"

#include "ostrelo/channel.h"
#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/config.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/mqtt_client.h"

#include <QTimer>

namespace ostrelo {

ClipboardController::ClipboardController(int debounce_ms, QObject* parent, KeyFn key_fn)
    : QObject(parent), _key_fn(std::move(key_fn)), _debounce(new QTimer(this)) {
    if (!_key_fn) {
        _key_fn = [] { return ConfigManager().get_e2e_key(); };
    }
    _debounce->setSingleShot(true);
    _debounce->setInterval(debounce_ms);
    QObject::connect(_debounce, &QTimer::timeout, this, &ClipboardController::_publish);
}

void ClipboardController::attach(ClipboardMonitor* monitor, MessagePublisher* mqtt, TextFn device_id_fn,
                                 TextFn topic_fn) {
    if (_monitor) {
        QObject::disconnect(_monitor, &ClipboardMonitor::clipboard_changed, this,
                            &ClipboardController::_on_local_change);
    }
    _monitor = monitor;
    if (_monitor) {
        QObject::connect(_monitor, &ClipboardMonitor::clipboard_changed, this, &ClipboardController::_on_local_change,
                         Qt::UniqueConnection);
    }
    QObject::disconnect(_publisher_gone);
    _mqtt = mqtt;
    if (auto* publisher_object = dynamic_cast<QObject*>(mqtt)) {
        _publisher_gone = QObject::connect(publisher_object, &QObject::destroyed, this, &ClipboardController::detach);
    }
    _device_id_fn = std::move(device_id_fn);
    _topic_fn = std::move(topic_fn);
}

void ClipboardController::detach() {
    QObject::disconnect(_publisher_gone);
    _mqtt = nullptr;
}

void ClipboardController::on_remote_message(const QString& text) {
    if (_writer) {
        _writer(text);
    } else {
        set_clipboard_text(text); // through the backend: on Wayland the window may not set it without focus
    }
    Q_EMIT remote_received(text);
}

void ClipboardController::_on_local_change(const QString& text) {
    _pending = text;
    _debounce->start(); // restarts a running timer: only the last of close reports is sent
}

void ClipboardController::_publish() {
    if (_pending.isEmpty() || _mqtt == nullptr) {
        return;
    }
    const QString text = _pending;
    QString message;
    try {
        const auto key = _key_fn();
        const QString from = _device_id_fn ? _device_id_fn() : QString();
        if (key) {
            message = channel::clipboard_encrypted(from, e2e_crypto::encrypt_text(text, *key));
            print_line(QStringLiteral("[E2E] Clipboard sent encrypted (%1 chars)").arg(text.toUcs4().size()));
        } else {
            message = channel::clipboard_plain(from, text);
            print_line(QStringLiteral("[E2E] Clipboard sent plaintext (no key)"));
        }
    } catch (const std::exception& failure) {
        // Without knowing whether a key exists, sending the plain text could leak it: send nothing.
        print_line(QStringLiteral("[E2E] Clipboard not sent: ") + QString::fromUtf8(failure.what()));
        return;
    }
    _mqtt->publish(_topic_fn ? _topic_fn() : QString(), message);
    Q_EMIT local_changed(text);
}

} // namespace ostrelo
