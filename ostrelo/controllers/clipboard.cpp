#include "ostrelo/controllers/clipboard.h"

#include "ostrelo/channel.h"
#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/config.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/mqtt_limits.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace ostrelo {
namespace {

QString megabytes(double mb) {
    return QString::number(mb, 'f', 1) + QStringLiteral(" MB");
}

} // namespace

QString ClipboardController::not_synced_reason(qint64 text_bytes, qint64 limit_bytes) {
    // Rounded apart, so that a text just above the limit never reads as equal to it.
    const double text_mb = std::ceil(static_cast<double>(text_bytes) / 1e5) / 10.0;
    const double limit_mb = std::floor(static_cast<double>(limit_bytes) / 1e5) / 10.0;
    return QStringLiteral("Not synced: the text is %1; the limit is %2").arg(megabytes(text_mb), megabytes(limit_mb));
}

namespace {

QString digest_of(const QString& enc) {
    return QString::fromLatin1(QCryptographicHash::hash(enc.toLatin1(), QCryptographicHash::Sha256).toHex());
}

} // namespace

QString ClipboardController::make_seal(const Seal& seal, const QString& enc, const QByteArray& key) {
    const QJsonObject binding{{QStringLiteral("from"), seal.from},
                              {QStringLiteral("sent_ms"), static_cast<double>(seal.sent_ms)},
                              {QStringLiteral("enc_sha256"), digest_of(enc)}};
    return e2e_crypto::encrypt_text(QString::fromUtf8(QJsonDocument(binding).toJson(QJsonDocument::Compact)), key);
}

ClipboardController::Seal ClipboardController::open_seal(const QString& seal, const QString& enc,
                                                         const QByteArray& key) {
    const QJsonDocument document = QJsonDocument::fromJson(e2e_crypto::decrypt_text(seal, key).toUtf8());
    const QJsonObject binding = document.object();
    if (!document.isObject() || binding.value(QStringLiteral("enc_sha256")).toString() != digest_of(enc) ||
        !binding.value(QStringLiteral("from")).isString() || !binding.value(QStringLiteral("sent_ms")).isDouble()) {
        throw e2e_crypto::CryptoError("the seal does not belong to this message");
    }
    return Seal{binding.value(QStringLiteral("from")).toString(),
                static_cast<qint64>(binding.value(QStringLiteral("sent_ms")).toDouble())};
}

ClipboardController::ClipboardController(int debounce_ms, QObject* parent, KeyFn key_fn)
    : QObject(parent), _key_fn(std::move(key_fn)), _debounce(new QTimer(this)) {
    _clock.start();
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

bool ClipboardController::copy_waiting() const {
    return _debounce->isActive();
}

bool ClipboardController::on_remote_message(const QString& text) {
    // A copy made here since is newer than anything in flight: it stays, and it is sent.
    const bool local_copy_waits = _debounce->isActive() && _pending != _written;
    // Another device writing back a text this device sent before its latest one: an echo from the past.
    const qint64 now = _clock.elapsed();
    _sent.removeIf([now](const auto& sent) { return now - sent.second > ECHO_WINDOW_MS; });
    const bool stale_echo =
        !_sent.isEmpty() && _sent.constLast().first != text &&
        std::any_of(_sent.cbegin(), _sent.cend(), [&text](const auto& sent) { return sent.first == text; });
    if (local_copy_waits || stale_echo) {
        print_line(QStringLiteral("[Clipboard] A text from another device was not written: a newer copy is here"));
        return false;
    }
    if (text != _current) {
        _written = text;
        _current = text;
        if (_writer) {
            _writer(text);
        } else {
            set_clipboard_text(text); // through the backend: on Wayland the window may not set it without focus
        }
    }
    Q_EMIT remote_received(text);
    return true;
}

void ClipboardController::_on_local_change(const QString& text) {
    _current = text;
    if (!_written.isEmpty() && text == _written) {
        // The report of our own write of another device's text: every device holds it already.
        _debounce->stop();
        _pending.clear();
        return;
    }
    _written.clear();
    _pending = text;
    _debounce->start(); // restarts a running timer: only the last of close reports is sent
}

void ClipboardController::_publish() {
    if (_pending.isEmpty() || _mqtt == nullptr) {
        return;
    }
    const QString text = _pending;
    QString message;
    std::optional<QByteArray> key;
    QString from;
    try {
        key = _key_fn();
        if (!key && !_plaintext_allowed) {
            const QString reason =
                QStringLiteral("Not synced: this device does not hold the account key yet, and nothing is sent "
                               "unencrypted");
            print_line(QStringLiteral("[E2E] Clipboard not sent: this device does not hold the account key yet"));
            Q_EMIT not_synced(reason);
            return;
        }
        from = _device_id_fn ? _device_id_fn() : QString();
        if (key) {
            const QString enc = e2e_crypto::encrypt_text(text, *key);
            // Strictly later than the last seal sent, also within one millisecond.
            _last_seal_ms = std::max(QDateTime::currentMSecsSinceEpoch(), _last_seal_ms + 1);
            message = channel::clipboard_encrypted(from, enc, make_seal(Seal{from, _last_seal_ms}, enc, *key));
        } else {
            message = channel::clipboard_plain(from, text);
        }
    } catch (const std::exception& failure) {
        // Without knowing whether a key exists, sending the plain text could leak it: send nothing.
        print_line(QStringLiteral("[E2E] Clipboard not sent: ") + QString::fromUtf8(failure.what()));
        return;
    }
    const qint64 message_bytes = message.toUtf8().size();
    if (message_bytes > MQTT_MAX_PAYLOAD_BYTES) {
        // The connection would refuse it. The message grows about linearly with the text (encryption and
        // Base64, or escapes in plaintext mode), so the largest text like this one that fits follows from
        // the message of the empty text and this one.
        const qint64 text_bytes = text.toUtf8().size();
        qint64 limit_bytes = 0;
        try {
            const qint64 empty_bytes =
                (key ? channel::clipboard_encrypted(from, e2e_crypto::encrypt_text(QString(), *key),
                                                    make_seal(Seal{from, _last_seal_ms}, QString(), *key))
                     : channel::clipboard_plain(from, QString()))
                    .toUtf8()
                    .size();
            const double per_text_byte =
                static_cast<double>(message_bytes - empty_bytes) / static_cast<double>(std::max<qint64>(text_bytes, 1));
            limit_bytes =
                static_cast<qint64>(static_cast<double>(MQTT_MAX_PAYLOAD_BYTES - empty_bytes) / per_text_byte);
        } catch (const std::exception&) {
        }
        const QString reason = not_synced_reason(text_bytes, limit_bytes);
        print_line(QStringLiteral("Clipboard ") + reason.at(0).toLower() + reason.mid(1));
        Q_EMIT not_synced(reason);
        return;
    }
    if (key) {
        print_line(QStringLiteral("[E2E] Clipboard sent encrypted (%1 chars)").arg(text.toUcs4().size()));
    } else {
        print_line(QStringLiteral("[E2E] Clipboard sent plaintext (no key)"));
    }
    _mqtt->publish(_topic_fn ? _topic_fn() : QString(), message);
    _sent.removeIf([&text](const auto& sent) { return sent.first == text; });
    _sent.append({text, _clock.elapsed()});
    Q_EMIT local_changed(text);
}

} // namespace ostrelo
