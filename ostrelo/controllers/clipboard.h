#pragma once

// Turns local clipboard changes into retained `clipboard` messages on the account topic (encrypted when
// this device holds the account key) after a short debounce, and writes text from other devices into
// the local clipboard. GUI thread only.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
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
    // Text of a clipboard message from another device: onto the local clipboard, unless something newer
    // was copied here meanwhile (a copy still waiting to be sent, or an echo of a text this device sent
    // before its latest). Returns whether it was written.
    bool on_remote_message(const QString& text);
    // A local copy waits out the debounce before it is sent.
    bool copy_waiting() const;
    // Off: without the key nothing is published (the text is reported as not synced) instead of going
    // in the clear.
    void set_plaintext_allowed(bool allowed) { _plaintext_allowed = allowed; }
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

    // The seal of a clipboard message: its sender and the time it was sent, bound to the digest of its
    // ciphertext and encrypted with the account key, so that nobody without the key can move a ciphertext
    // under another sender or send an old one again as new.
    struct Seal {
        QString from;
        qint64 sent_ms = 0;
    };
    static QString make_seal(const Seal& seal, const QString& enc, const QByteArray& key);
    // Throws when the seal does not open with `key` or binds another ciphertext.
    static Seal open_seal(const QString& seal, const QString& enc, const QByteArray& key);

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
    bool _plaintext_allowed = true;
    QString _pending;
    // What the clipboard holds as far as this controller knows, and the last text it wrote there: the
    // monitor's report of that write is not a copy of the user's.
    QString _current;
    QString _written;
    // The texts this device sent in the last ECHO_WINDOW_MS, newest last, with when: another device's echo
    // of an older one in that time is stale (later, the same text is a new copy made there).
    static constexpr qint64 ECHO_WINDOW_MS = 5000;
    QList<QPair<QString, qint64>> _sent;
    QElapsedTimer _clock;
    qint64 _last_seal_ms = 0;
    QTimer* _debounce;
    QPointer<ClipboardMonitor> _monitor;
    MessagePublisher* _mqtt = nullptr;
    QMetaObject::Connection _publisher_gone;
    TextFn _device_id_fn;
    TextFn _topic_fn;
};

} // namespace ostrelo
