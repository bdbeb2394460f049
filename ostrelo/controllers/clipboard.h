#pragma once

// Turns local clipboard changes into retained `clipboard` messages on the account topic (encrypted when
// this device holds the account key) after a short debounce, and writes text from other devices into
// the local clipboard. GUI thread only.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QTimer;

namespace ostrelo {

class ClipboardMonitor;
class MessagePublisher;

class ClipboardController : public QObject {
    Q_OBJECT
public:
    using TextFn = std::function<QString()>;
    // Returns the account key, or nothing in plaintext mode; throws when it cannot tell.
    using KeyFn = std::function<std::optional<QByteArray>()>;

    // The key is read afresh at every publish, from a new configuration store unless `key_fn` is given.
    explicit ClipboardController(int debounce_ms = 200, QObject* parent = nullptr, KeyFn key_fn = {});

    // Listens to `monitor` (only the latest one attached) and publishes through `mqtt`; the two functions
    // are asked at publish time. A publisher that is a QObject detaches itself when destroyed.
    void attach(ClipboardMonitor* monitor, MessagePublisher* mqtt, TextFn device_id_fn, TextFn topic_fn);
    void detach();
    // Text of a clipboard message from another device: onto the local clipboard.
    void on_remote_message(const QString& text);
    // A copy made on this device, for faces without a clipboard monitor: debounced and published as if
    // the monitor had reported it.
    void on_local_text(const QString& text) { _on_local_change(text); }
    // Replaces the system clipboard as the place where other devices' texts are written.
    using WriteFn = std::function<void(const QString& text)>;
    void set_writer(WriteFn writer) { _writer = std::move(writer); }

    // The window's line for a text whose message would exceed MQTT_MAX_PAYLOAD_BYTES, e.g. "Not synced: the
    // text is 6.2 MB; the limit is 3.1 MB" (MB = 10^6 bytes of UTF-8; the text's size rounded up, the
    // limit, for texts like it, rounded down).
    static QString not_synced_reason(qint64 text_bytes, qint64 limit_bytes);

Q_SIGNALS:
    void local_changed(const QString& text);
    void remote_received(const QString& text);
    // A local text was too large to send: nothing was published; `reason` says why, for the window.
    void not_synced(const QString& reason);

private:
    void _on_local_change(const QString& text);
    void _publish();

    KeyFn _key_fn;
    WriteFn _writer;
    QString _pending;
    QTimer* _debounce;
    QPointer<ClipboardMonitor> _monitor;
    MessagePublisher* _mqtt = nullptr;
    QMetaObject::Connection _publisher_gone;
    TextFn _device_id_fn;
    TextFn _topic_fn;
};

} // namespace ostrelo
