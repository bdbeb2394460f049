#pragma once

// The per-file handshake between a sending and a receiving device: file_request, file_ack, then an
// upload to the relay or a LAN hand-over, then file_ready and the download. Owns the per-file state of
// both roles and the transfer-mode decisions; publishes through publish_requested and runs uploads and
// downloads as FileTransferManager jobs. GUI thread only, except pending_send(), which the LAN server's
// connection threads call.

#include "ostrelo/file_transfer_manager.h"
#include "ostrelo/thread_relay.h"
#include "ostrelo/workers.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QTimer;

namespace ostrelo {

class APIClient;
class LanServer;

struct PendingSend {
    QString path;
    QString ack_topic;
    QString target_device;
    QString token;
    std::optional<QString> lan_url;
    // The relay payload goes unencrypted (a device of another account cannot hold our key).
    bool plain_relay = false;
    // The receiver announced delivery receipts: the file counts as sent only on its receipt.
    bool receipts = false;
    // A relay upload of this file has completed.
    bool relay_copy = false;
    // Its outcome is known (receipt, failure or time-out): later receipts change nothing.
    bool settled = false;
};

struct PendingRecv {
    QString sender; // the `from` of the file_request: only its file_ready is accepted
    QString filename;
    QString token;
    std::optional<QString> lan_url;
    QString ack_topic;          // where the answers go
    bool receipts = false;      // the sender understands receipts and upload requests
    std::optional<qint64> size; // as the sender announced it
    bool foreign = false;       // from a device of another account
    bool held = false;          // waits for the user's consent: its file_ready is kept until then
    std::optional<QJsonObject> held_ready;
};

// A receive under way, from its file_ready until it is saved or has failed for good.
struct ActiveRecv {
    enum class Stage { legacy, lan, relay, awaiting_upload };
    PendingRecv request;
    std::optional<QString> lan_url;
    Stage stage = Stage::legacy;
    bool relay_copy = false;        // the sender says the relay holds a copy
    bool upload_on_request = false; // the sender uploads one when asked
    bool asked = false;             // an upload was asked for
    QString lan_failure;            // why the LAN attempt failed, in words
};

class TransferController : public QObject {
    Q_OBJECT
public:
    using TextFn = std::function<QString()>;

    TransferController(APIClient* api, FileTransferManager* ft, LanServer* lan, TextFn device_id_fn, TextFn topic_fn,
                       int ack_timeout_ms = 15000, QObject* parent = nullptr);
    ~TransferController() override;

    // Bytes; nothing or 0 switches the size rule off.
    void set_max_file_size(std::optional<qint64> size);
    // The size limit that send_files would apply now: nothing when it is off or the LAN can carry files.
    std::optional<qint64> cloud_size_limit() const;
    void set_transfer_mode(const QString& mode);
    QString transfer_mode() const { return _transfer_mode; }

    // Announces each file to the target device; returns the ids of the files that will be announced, in
    // order. Each one's transfer token is asked of the service on a worker, one after another, and its
    // file_request goes once the token is there (a file whose token cannot be had fails with send_error
    // and file_send_error): the calling thread never waits for the service. With `plain_relay` the files
    // that go through the relay are uploaded unencrypted.
    QStringList send_files(const QStringList& paths, const QString& target_device_id, const QString& ack_topic = {},
                           bool plain_relay = false);

    // Starts the LAN probe threads; workers of the process's facility unless replaced.
    void set_thread_launcher(ThreadLauncher launcher);

    // Each returns true when it consumed the message. A file_ack counts only from the device the file
    // was offered to, a file_ready only from the device that offered it: on a shared topic any other
    // member could otherwise force uploads or point the download at an address of its choosing.
    // `foreign`: the sender is a device of another account. Its file waits for accept_offer() (unless the
    // user always accepts from it), its size is bounded by what it announced or else the relay's limit,
    // and at most MAX_OFFERS_PER_SENDER of its offers wait at once (further ones are dropped).
    bool handle_file_request(const QJsonObject& msg, bool foreign = false);
    static constexpr int MAX_OFFERS_PER_SENDER = 16;
    // The user's answer to offer_received. `always`: later files from that device are taken without a
    // question until forget_consents().
    void accept_offer(const QString& file_id, bool always = false);
    void decline_offer(const QString& file_id);
    // The wormhole is left: every "always accept" ends.
    void forget_consents();
    bool handle_file_ack(const QJsonObject& msg);
    bool handle_file_ready(const QJsonObject& msg);
    // Delivery receipts and upload requests, from the receiver a file was offered to, for a pending send
    // whose receiver announced receipts; anything else is not consumed and changes nothing.
    bool handle_file_receipt(const QJsonObject& msg);
    bool handle_file_upload_request(const QJsonObject& msg);

    // Gives up on an incoming file: its pending entry, its download and any partial file go, a late
    // file_ready for it starts nothing, and a sender that asked for receipts hears `reason`.
    void cancel_receive(const QString& file_id, const QString& reason);

    // On: the receipt for a downloaded file waits for file_saved() (the file is moved to its final place
    // first); off, it goes as soon as the download is complete.
    void set_receipt_after_save(bool enabled) { _receipt_after_save = enabled; }
    // The downloaded file `file_id` was saved (or could not be, for `reason`): its receipt goes now.
    void file_saved(const QString& file_id, bool saved, const QString& reason = QString());

    // Off: this device neither announces nor sends receipts or upload requests (as a peer without them).
    void set_delivery_receipts(bool enabled) { _receipts_enabled = enabled; }
    // How long a sender waits for a receipt after the file's last sign of progress (15 minutes).
    void set_receipt_timeout(int ms) { _receipt_timeout_ms = ms; }
    // How long a receiver waits for an upload it asked for (10 minutes).
    void set_upload_wait(int ms) { _upload_wait_ms = ms; }

    // For the LAN server's record of `file_id`: tells this controller, from any thread, that bytes of the
    // file went out over the LAN. A receiver downloading from this device sends nothing until it is done,
    // so this is the only sign of progress that keeps the receipt's bound open during a long download.
    // Does nothing once the controller is gone.
    std::function<void()> lan_progress_reporter(const QString& file_id) const;

    // A copy of the pending send of a file id, or nothing; safe from any thread.
    std::optional<PendingSend> pending_send(const QString& file_id) const;
    // The file ids of every pending send; safe from any thread.
    QSet<QString> pending_send_ids() const;
    // File id → the device it was offered to, for every pending send; safe from any thread.
    QHash<QString, QString> pending_send_targets() const;

Q_SIGNALS:
    void send_progress(int percent);
    void send_done(const QString& file_id);
    void send_error(const QString& message);
    void recv_started(const QString& filename);
    void recv_progress(int percent);
    void recv_done(const QString& path);
    void recv_error(const QString& message);
    // An upload or download whose connection dropped waits for the network (true), or moves again (false).
    void send_waiting(bool waiting);
    void recv_waiting(bool waiting);
    // The same events with the file they concern, each emitted right after its counterpart above.
    // file_send_error comes only for announced files (a file refused before its announcement has no id).
    void file_send_error(const QString& file_id, const QString& message);
    void file_recv_started(const QString& file_id, const QString& filename);
    void file_recv_done(const QString& file_id, const QString& path);
    void file_recv_error(const QString& file_id, const QString& message);
    void publish_requested(const QString& topic, const QString& payload, bool retain);
    // A device of another account offers a file: the user decides (accept_offer or decline_offer).
    // `size` is -1 when the sender did not announce it.
    void offer_received(const QString& file_id, const QString& sender, const QString& filename, qint64 size);

private:
    std::optional<QString> _make_lan_url(const QString& file_id) const;
    void _request_tokens(const QList<QPair<QString, QString>>& files); // file id, target device
    void _on_token(const QString& file_id, const QString& token, const QString& error);
    void _on_upload_done(const QString& file_id);
    void _start_ack_timer(const QString& file_id);
    void _stop_ack_timer(const QString& file_id);
    void _on_ack_timeout(const QString& file_id);
    void _probe_then_send(const QString& file_id, const QString& receiver_lan_url);
    void _launch_probe(const QString& file_id, const QString& receiver_lan_url);
    void _upload(const QString& file_id);
    void _send_failed(const QString& file_id, const QString& message);
    void _recv_failed(const QString& file_id, const QString& message);
    bool _lan_can_carry() const;
    QString _own_id() const;

    // Sending with receipts.
    void _restart_receipt_timer(const QString& file_id);
    void _stop_receipt_timer(const QString& file_id);
    // Marks the send settled; false when it was already (or is unknown).
    bool _settle(const QString& file_id);
    void _publish_ready(const QString& file_id);

    // Receiving.
    bool _take_ready(const QJsonObject& msg, const QString& file_id);
    ReceiveLimits _limits(const PendingRecv& request) const;
    void _receive(const QString& file_id, const std::optional<QString>& url,
                  const std::optional<QString>& fallback = std::nullopt, bool prefer_lan = false);
    void _start_download(const QString& file_id);
    void _download_from_lan(const QString& file_id);
    void _download_from_relay(const QString& file_id);
    void _ask_for_upload(const QString& file_id);
    void _on_recv_job_error(const QString& file_id, const QString& message, bool local);
    void _on_recv_job_done(const QString& file_id, const QString& path);
    void _fail_receive(const QString& file_id, const QString& message);
    void _publish_receipt(const PendingRecv& request, const QString& file_id, bool saved, const QString& reason);
    void _stop_upload_wait(const QString& file_id);

    APIClient* _api;
    FileTransferManager* _ft;
    LanServer* _lan;
    TextFn _device_id_fn;
    TextFn _topic_fn;
    int _ack_timeout_ms;
    QString _transfer_mode = QStringLiteral("automatic");
    std::optional<qint64> _max_file_size;

    mutable std::mutex _sends_mutex; // guards _pending_sends only
    QHash<QString, PendingSend> _pending_sends;
    QHash<QString, PendingRecv> _pending_recvs;
    QSet<QString> _always_accept; // devices of other accounts whose files come without a question
    QHash<QString, QTimer*> _ack_timers;
    QHash<QString, ActiveRecv> _active_recvs;
    QHash<QString, QTimer*> _receipt_timers;
    QHash<QString, QTimer*> _upload_waits;
    bool _receipts_enabled = true;
    bool _receipt_after_save = false;
    QHash<QString, PendingRecv> _awaiting_save; // downloaded, the receipt waits for file_saved()
    QSet<QString> _uploading;                   // relay uploads under way, by file id
    int _receipt_timeout_ms = 15 * 60 * 1000;
    int _upload_wait_ms = 10 * 60 * 1000;

    std::shared_ptr<ThreadRelay<TransferController>> _probe_relay; // probe verdicts, LAN progress, tokens
    ThreadLauncher _launcher = worker_launcher("LAN probe");
};

} // namespace ostrelo
