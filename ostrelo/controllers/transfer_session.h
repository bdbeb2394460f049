#pragma once

// The session's side of file transfers around the per-file handshake: send batches (folders archived
// into zips on a worker first), the batch accounting per file id, the progress and status to show, the
// wait for an accepted file's data, moving received files into the download folder under a free name,
// and the LAN server's view of pending sends. Owned by the session; GUI thread only, except the resolver
// from lan_resolver(), which any thread may call.

#include "ostrelo/lan.h"
#include "ostrelo/thread_relay.h"
#include "ostrelo/user_message.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace ostrelo {

class ConfigManager;
class TransferController;

// "report.pdf" → {"report", ".pdf"}; "archive.tar.gz" → {"archive.tar", ".gz"}; ".bashrc" → {".bashrc", ""}.
std::pair<QString, QString> split_file_name(const QString& name);
// Moves the file `from` to `to`: a rename, or across file systems a copy that appears under `to` only once
// it is complete (nothing is left under `to` when it fails). Returns the system's reason on failure.
QString move_into_place(const QString& from, const QString& to);
// The first of "{dir}/{name}", "{dir}/{base} (1){ext}", "{dir}/{base} (2){ext}", … where nothing exists.
QString free_destination(const QString& dir, const QString& name);

class TransferSession : public QObject {
    Q_OBJECT
public:
    TransferSession(TransferController* xfer, ConfigManager* cfg, QObject* parent = nullptr);
    ~TransferSession() override;

    // Router hooks for channel messages from other devices.
    // file_ack: `shows_sending` when it names a pending send of the current batch (the progress shows
    // the send again), then the controller's handling.
    void route_file_ack(const QJsonObject& msg, bool shows_sending = true);
    // file_request: the controller's handling; an accepted file joins the receive batch. Returns whether
    // it was accepted. `foreign`: from a device of another account (its file waits for the user's consent).
    bool route_file_request(const QJsonObject& msg, bool foreign = false);
    // The user's answer to offer_received.
    void accept_offer(const QString& file_id, bool always);
    void decline_offer(const QString& file_id);
    void route_file_ready(const QJsonObject& msg);
    // Delivery receipts and upload requests for this device's sends: the controller's handling.
    void route_file_receipt(const QJsonObject& msg);
    void route_file_upload_request(const QJsonObject& msg);

    // Starts a send batch of `paths` to `target` (`ack_topic` empty: the account topic). `plain_relay`:
    // relay payloads go unencrypted (files for a device of another account, after the user agreed).
    void start_send_batch(const QStringList& paths, const QString& target, const QString& ack_topic = QString(),
                          bool plain_relay = false);

    // Looks up a pending send for the LAN server. Safe from any thread, also after this object is gone
    // (then it finds nothing).
    LanResolver lan_resolver() const;

    // Sign-out: forget both batches (incoming files not yet saved are given up on), hide the progress,
    // clear the status.
    void reset();

    // How long an accepted file may wait for its data before it counts as failed (10 minutes).
    void set_receive_wait(int ms);

Q_SIGNALS:
    void progress_changed(bool visible, int value, const QString& text);
    void file_status_changed(const QString& text);
    void message(const ostrelo::UserMessage& message);
    // Files were received and saved: the face may play its sound.
    void files_received();
    // A device of another account offers a file (`size` -1 when unknown): the face asks the user.
    void offer_received(const QString& file_id, const QString& sender, const QString& filename, qint64 size);

private:
    struct State;
    struct Batch;
    struct Packed;

    void _announce(const QStringList& paths, const QString& target, const QString& ack_topic, bool plain_relay,
                   QStringList refusals, const QStringList& notices, const QHash<QString, QString>& temp_dirs);
    void _on_archived(int run, const std::vector<Packed>& packed, const QString& target, const QString& ack_topic,
                      bool plain_relay);
    void _cancel_archiving();
    void _remove_temp(const QString& file_id);

    void _show(bool visible, int value = 0, const QString& text = QString());
    void _status(const QString& text);
    void _tell(UserMessage::Kind kind, const QString& title, const QString& text);
    void _show_sending();
    void _on_send_progress(int percent);
    void _on_waiting(bool sending, bool waiting);
    void _on_send_done(const QString& file_id);
    void _on_send_error(const QString& message);
    void _on_file_send_error(const QString& file_id, const QString& message);
    void _finish_send_if_complete();
    void _start_receive_wait(const QString& file_id, const QString& filename);
    void _stop_receive_wait(const QString& file_id);
    void _on_recv_started(const QString& file_id, const QString& filename);
    void _on_recv_progress(int percent);
    void _on_recv_done(const QString& file_id, const QString& path);
    void _on_recv_error(const QString& file_id, const QString& message);
    void _finish_recv_if_complete(const QString& folder = QString());

    std::shared_ptr<State> _state;
    TransferController* _xfer;
    ConfigManager* _cfg;
    std::unique_ptr<Batch> _send;
    std::unique_ptr<Batch> _recv;
    int _receive_wait_ms;
    QHash<QString, QTimer*> _receive_waits;
    bool _announcing = false;
    QStringList _refusals;
    QStringList _late_errors; // send errors waiting to be shown together
    std::shared_ptr<ThreadRelay<TransferSession>> _relay;
    // Folders being archived for a batch: the run number tells a current result from a superseded one.
    int _archive_run = 0;
    std::shared_ptr<std::atomic<bool>> _archive_cancel;
    int _archive_pct = -1;
    // Announced file id → temporary folder holding its zip, removed when that send ends.
    QHash<QString, QString> _temp_zips;
};

} // namespace ostrelo
