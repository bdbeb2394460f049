#pragma once

// Turns each upload or download into a background job on a worker thread of its own and the job's callbacks
// into signals carrying the file id. Downloads from one sender run at most MAX_RECEIVES_PER_SENDER at once;
// the rest wait their turn in order. Every job shares one fetch of the remote configuration. The signals are emitted on
// the thread that owns the manager (the GUI thread), in the order the job reported them.
// send and receive are called on the owning thread.

#include "ostrelo/http_transfer.h"
#include "ostrelo/thread_relay.h"
#include "ostrelo/workers.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ostrelo {

// What a receiver knows of a file before it arrives: its announced size, and the most it may bring.
struct ReceiveLimits {
    std::optional<qint64> expected_size;
    std::optional<qint64> max_size;
};

class FileTransferManager : public QObject {
    Q_OBJECT
public:
    // A job whose thread cannot be started fails at once with send_error or recv_error.
    explicit FileTransferManager(QObject* parent = nullptr, TransferOptions options = {},
                                 ThreadLauncher launcher = worker_launcher("transfer"));
    ~FileTransferManager() override;

    // `plain`: the upload goes unencrypted whatever key this device holds.
    void send(const QString& file_id, const QString& path, const QString& token, bool plain = false);
    static constexpr int MAX_RECEIVES_PER_SENDER = 4;

    // `sender`: the device the file comes from, whose downloads share MAX_RECEIVES_PER_SENDER places.
    void receive(const QString& file_id, const QString& filename, const QString& token,
                 const std::optional<QString>& download_url = std::nullopt,
                 const std::optional<QString>& fallback_url = std::nullopt, bool prefer_lan = false,
                 const ReceiveLimits& limits = {}, const QString& sender = {});
    // Gives up on the receive job of `file_id`: it reports nothing more, stops at its next piece of data
    // (or its next time-out), leaves its staging file behind for removal and deletes a file it still
    // completes. Nothing when no such job runs.
    void cancel_receive(const QString& file_id);

Q_SIGNALS:
    void send_progress(const QString& file_id, int percent);
    void send_finished(const QString& file_id);
    void send_error(const QString& file_id, const QString& message);
    void recv_started(const QString& file_id, const QString& filename);
    void recv_progress(const QString& file_id, int percent);
    void recv_finished(const QString& file_id, const QString& path);
    // `local`: it failed on this device (its disk), not on the way or at the sender.
    void recv_error(const QString& file_id, const QString& message, bool local = false);
    // A transfer whose connection dropped waits for the network (true) or moves again (false).
    void send_waiting(const QString& file_id, bool waiting);
    void recv_waiting(const QString& file_id, bool waiting);

private:
    void _launch_send(const QString& file_id, const QString& path, const QString& token, bool plain);
    struct ReceiveJob {
        QString file_id;
        QString filename;
        QString token;
        std::optional<QString> download_url;
        std::optional<QString> fallback_url;
        bool prefer_lan = false;
        ReceiveLimits limits;
        QString sender;
    };
    void _start_receive(const ReceiveJob& job);
    void _launch_receive(const ReceiveJob& job);
    // A receive job of `sender` has ended: the next one waiting for it starts.
    void _receive_ended(const QString& sender);

    using CancelFlag = std::shared_ptr<std::atomic<bool>>;
    // Running receive jobs by file id, each with the flag that cancels it.
    QHash<QString, CancelFlag> _recv_cancel;
    QHash<QString, int> _running_by_sender;
    QHash<QString, QList<ReceiveJob>> _waiting_by_sender;
    std::shared_ptr<ThreadRelay<FileTransferManager>> _relay;
    TransferOptions _options;
    ThreadLauncher _launcher;
};

} // namespace ostrelo
