#include "ostrelo/controllers/transfers.h"

#include "ostrelo/api_client.h"
#include "ostrelo/channel.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/lan.h"

#include <QFileInfo>
#include <QMetaEnum>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <cmath>

namespace ostrelo {
namespace {

constexpr int LAN_PROBE_TIMEOUT_MS = 3000;

const QString LAN_ONLY = QStringLiteral("lan only");
const QString CLOUD_ONLY = QStringLiteral("cloud only");
const QString AUTOMATIC = QStringLiteral("automatic");

QString final_component(const QString& path) {
    return QFileInfo(path).fileName();
}

std::optional<QString> non_empty_text(const QJsonObject& msg, const QString& key) {
    const QJsonValue value = msg.value(key);
    if (!value.isString() || value.toString().isEmpty()) {
        return std::nullopt;
    }
    return value.toString();
}

// Whether `msg` is addressed to `own_id`; an absent or null `to` counts as addressed only when allowed.
bool addressed_to(const QJsonObject& msg, const QString& own_id, bool absent_matches) {
    const QJsonValue to = msg.value(QStringLiteral("to"));
    if (to.isUndefined() || to.isNull()) {
        return absent_matches;
    }
    return to.isString() && to.toString() == own_id;
}

// Whether `msg` comes from `peer`, the other end of a transfer.
bool sent_by(const QJsonObject& msg, const QString& peer) {
    const QJsonValue from = msg.value(QStringLiteral("from"));
    return from.isString() && !peer.isEmpty() && from.toString() == peer;
}

// Tries a TCP connection and closes it at once; true when it was made. Runs on a probe thread.
bool probe(const QString& receiver_lan_url, QString* error_kind, QString* error_text) {
    const QUrl url(receiver_lan_url);
    if (url.host().isEmpty() || url.port() <= 0) {
        *error_kind = QStringLiteral("InvalidURL");
        *error_text = QStringLiteral("no host or port in %1").arg(receiver_lan_url);
        return false;
    }
    QTcpSocket socket;
    socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (socket.waitForConnected(LAN_PROBE_TIMEOUT_MS)) {
        socket.abort();
        return true;
    }
    const auto error = socket.error();
    *error_kind = QString::fromLatin1(QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error));
    if (error_kind->isEmpty() || socket.state() != QAbstractSocket::UnconnectedState) {
        *error_kind = QStringLiteral("SocketTimeoutError");
    }
    *error_text = socket.errorString();
    socket.abort();
    return false;
}

} // namespace

TransferController::TransferController(APIClient* api, FileTransferManager* ft, LanServer* lan, TextFn device_id_fn,
                                       TextFn topic_fn, int ack_timeout_ms, QObject* parent)
    : QObject(parent), _api(api), _ft(ft), _lan(lan), _device_id_fn(std::move(device_id_fn)),
      _topic_fn(std::move(topic_fn)), _ack_timeout_ms(ack_timeout_ms),
      _probe_relay(std::make_shared<ThreadRelay<TransferController>>(this)) {
    QObject::connect(_ft, &FileTransferManager::send_progress, this,
                     [this](const QString&, int percent) { Q_EMIT send_progress(percent); });
    QObject::connect(_ft, &FileTransferManager::send_finished, this,
                     [this](const QString& file_id) { _on_upload_done(file_id); });
    QObject::connect(_ft, &FileTransferManager::send_error, this,
                     [this](const QString& file_id, const QString& message) { _send_failed(file_id, message); });
    QObject::connect(_ft, &FileTransferManager::recv_started, this,
                     [this](const QString& file_id, const QString& filename) {
                         Q_EMIT recv_started(filename);
                         Q_EMIT file_recv_started(file_id, filename);
                     });
    QObject::connect(_ft, &FileTransferManager::recv_progress, this,
                     [this](const QString&, int percent) { Q_EMIT recv_progress(percent); });
    QObject::connect(_ft, &FileTransferManager::recv_finished, this,
                     [this](const QString& file_id, const QString& path) {
                         Q_EMIT recv_done(path);
                         Q_EMIT file_recv_done(file_id, path);
                     });
    QObject::connect(_ft, &FileTransferManager::send_waiting, this,
                     [this](const QString&, bool waiting) { Q_EMIT send_waiting(waiting); });
    QObject::connect(_ft, &FileTransferManager::recv_waiting, this,
                     [this](const QString&, bool waiting) { Q_EMIT recv_waiting(waiting); });
    QObject::connect(_ft, &FileTransferManager::recv_error, this,
                     [this](const QString& file_id, const QString& message) { _recv_failed(file_id, message); });
}

// Probe threads hand their verdict back through the relay; a verdict after destruction is dropped.
TransferController::~TransferController() {
    _probe_relay->cut();
}

void TransferController::set_max_file_size(std::optional<qint64> size) {
    _max_file_size = size;
}

std::optional<qint64> TransferController::cloud_size_limit() const {
    if (!_max_file_size || *_max_file_size <= 0 || _lan_can_carry()) {
        return std::nullopt;
    }
    return _max_file_size;
}

void TransferController::set_transfer_mode(const QString& mode) {
    _transfer_mode = mode.toLower();
}

void TransferController::set_thread_launcher(ThreadLauncher launcher) {
    _launcher = std::move(launcher);
}

void TransferController::_send_failed(const QString& file_id, const QString& message) {
    Q_EMIT send_error(message);
    Q_EMIT file_send_error(file_id, message);
}

void TransferController::_recv_failed(const QString& file_id, const QString& message) {
    Q_EMIT recv_error(message);
    Q_EMIT file_recv_error(file_id, message);
}

QString TransferController::_own_id() const {
    return _device_id_fn ? _device_id_fn() : QString();
}

bool TransferController::_lan_can_carry() const {
    return (_transfer_mode == LAN_ONLY || _transfer_mode == AUTOMATIC) && _lan != nullptr && _lan->base_url();
}

std::optional<QString> TransferController::_make_lan_url(const QString& file_id) const {
    if (!_lan_can_carry()) {
        return std::nullopt;
    }
    return *_lan->base_url() + QStringLiteral("/lan/download/") + file_id;
}

QSet<QString> TransferController::pending_send_ids() const {
    std::lock_guard lock(_sends_mutex);
    QSet<QString> ids;
    for (auto it = _pending_sends.cbegin(); it != _pending_sends.cend(); ++it) {
        ids.insert(it.key());
    }
    return ids;
}

std::optional<PendingSend> TransferController::pending_send(const QString& file_id) const {
    std::lock_guard lock(_sends_mutex);
    const auto found = _pending_sends.constFind(file_id);
    if (found == _pending_sends.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

QStringList TransferController::send_files(const QStringList& paths, const QString& target_device_id,
                                           const QString& ack_topic, bool plain_relay) {
    QStringList announced;
    for (const QString& path : paths) {
        const QString filename = final_component(path);
        const QFileInfo info(path);
        if (!info.isFile()) {
            Q_EMIT send_error(QStringLiteral("Could not send '%1': the file cannot be read").arg(filename));
            continue;
        }
        if (_max_file_size && *_max_file_size > 0 && info.size() > *_max_file_size && !_lan_can_carry()) {
            // Halves round to even, as the limit is written in whole megabytes.
            const double megabytes = static_cast<double>(*_max_file_size) / 1024.0 / 1024.0;
            const auto limit = static_cast<qint64>(std::nearbyint(megabytes));
            Q_EMIT send_error(QStringLiteral("%1 exceeds the %2 MB cloud limit — use LAN only or automatic mode")
                                  .arg(filename)
                                  .arg(limit));
            continue;
        }
        const QString file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString topic = ack_topic.isEmpty() ? (_topic_fn ? _topic_fn() : QString()) : ack_topic;
        QString token;
        try {
            token = _api->create_file_transfer(file_id, _own_id(), target_device_id);
        } catch (const std::exception& failure) {
            Q_EMIT send_error(
                QStringLiteral("Could not send '%1': %2").arg(filename, QString::fromUtf8(failure.what())));
            continue;
        }
        const std::optional<QString> lan_url = _make_lan_url(file_id);
        {
            std::lock_guard lock(_sends_mutex);
            _pending_sends.insert(file_id, PendingSend{path, topic, target_device_id, token, lan_url, plain_relay});
        }
        Q_EMIT publish_requested(
            topic, channel::file_request(_own_id(), target_device_id, file_id, filename, topic, token, lan_url), false);
        _start_ack_timer(file_id);
        announced.append(file_id);
    }
    return announced;
}

bool TransferController::handle_file_request(const QJsonObject& msg) {
    const QString own_id = _own_id();
    if (!addressed_to(msg, own_id, true)) {
        return false;
    }
    const auto file_id = non_empty_text(msg, QStringLiteral("file_id"));
    const auto filename = msg.value(QStringLiteral("filename"));
    const auto token = non_empty_text(msg, QStringLiteral("token"));
    const auto from = non_empty_text(msg, QStringLiteral("from"));
    if (!file_id || !filename.isString() || !token || !from) {
        return false;
    }
    _pending_recvs.insert(
        *file_id, PendingRecv{*from, filename.toString(), *token, non_empty_text(msg, QStringLiteral("lan_url"))});
    const std::optional<QString> own_lan = _lan != nullptr ? _lan->base_url() : std::nullopt;
    const auto ack_topic = non_empty_text(msg, QStringLiteral("ack_topic"));
    const QString topic = ack_topic ? *ack_topic : (_topic_fn ? _topic_fn() : QString());
    Q_EMIT publish_requested(topic, channel::file_ack(own_id, *from, *file_id, own_lan), false);
    return true;
}

bool TransferController::handle_file_ack(const QJsonObject& msg) {
    if (!addressed_to(msg, _own_id(), false)) {
        return false;
    }
    const QString file_id = msg.value(QStringLiteral("file_id")).toString();
    const auto send = pending_send(file_id);
    if (!send || !sent_by(msg, send->target_device)) {
        return false;
    }
    _stop_ack_timer(file_id);
    const auto receiver_lan_url = non_empty_text(msg, QStringLiteral("receiver_lan_url"));
    if (_transfer_mode == LAN_ONLY) {
        _on_upload_done(file_id);
    } else if (_transfer_mode == CLOUD_ONLY || !receiver_lan_url || !send->lan_url) {
        _upload(file_id);
    } else {
        _probe_then_send(file_id, *receiver_lan_url);
    }
    return true;
}

void TransferController::_upload(const QString& file_id) {
    const auto send = pending_send(file_id);
    if (send) {
        _ft->send(file_id, send->path, send->token, send->plain_relay);
    }
}

void TransferController::_probe_then_send(const QString& file_id, const QString& receiver_lan_url) {
    try {
        _launch_probe(file_id, receiver_lan_url);
    } catch (const std::exception& failure) {
        // Out of threads: this file fails like a failed upload, and the slot that called us goes on.
        const auto send = pending_send(file_id);
        _send_failed(file_id,
                     QStringLiteral("Could not send '%1': no thread could be started (%2)")
                         .arg(send ? final_component(send->path) : file_id, QString::fromLocal8Bit(failure.what())));
    }
}

void TransferController::_launch_probe(const QString& file_id, const QString& receiver_lan_url) {
    // The GUI thread never waits for the probe; the verdict comes back as a queued call.
    _launcher([relay = _probe_relay, file_id, receiver_lan_url] {
        QString kind;
        QString text;
        const bool reachable = probe(receiver_lan_url, &kind, &text);
        const QUrl url(receiver_lan_url);
        if (reachable) {
            print_line(QStringLiteral("[LAN] Receiver reachable at %1:%2 — skipping cloud upload for %3")
                           .arg(url.host())
                           .arg(url.port())
                           .arg(file_id));
        } else {
            print_line(QStringLiteral("[LAN] Receiver not on same LAN (%1: %2) — using cloud for %3")
                           .arg(kind, text, file_id));
        }
        relay->post([file_id, reachable](TransferController* controller) {
            if (reachable) {
                controller->_on_upload_done(file_id);
            } else {
                controller->_upload(file_id);
            }
        });
    });
}

void TransferController::_on_upload_done(const QString& file_id) {
    const auto send = pending_send(file_id);
    if (!send) {
        return;
    }
    const std::optional<QString> lan_url = send->lan_url && !send->lan_url->isEmpty() ? send->lan_url : std::nullopt;
    Q_EMIT publish_requested(send->ack_topic,
                             channel::file_ready(_own_id(), send->target_device, file_id, send->token, lan_url), false);
    Q_EMIT send_done(file_id);
}

bool TransferController::handle_file_ready(const QJsonObject& msg) {
    if (!addressed_to(msg, _own_id(), false)) {
        return false;
    }
    const auto file_id = non_empty_text(msg, QStringLiteral("file_id"));
    if (!file_id || !_pending_recvs.contains(*file_id) || !sent_by(msg, _pending_recvs.value(*file_id).sender)) {
        return false;
    }
    const PendingRecv recv = _pending_recvs.take(*file_id);
    const auto announced = non_empty_text(msg, QStringLiteral("lan_url"));
    const std::optional<QString> lan_url = announced ? announced : recv.lan_url;
    if (_transfer_mode == LAN_ONLY) {
        if (!lan_url) {
            _recv_failed(*file_id, QStringLiteral("Sender did not provide a LAN URL; switch transfer mode."));
        } else {
            _ft->receive(*file_id, recv.filename, recv.token, lan_url);
        }
    } else if (_transfer_mode == CLOUD_ONLY) {
        _ft->receive(*file_id, recv.filename, recv.token);
    } else if (lan_url) {
        _ft->receive(*file_id, recv.filename, recv.token, lan_url, std::nullopt, true);
    } else {
        _ft->receive(*file_id, recv.filename, recv.token, std::nullopt, std::nullopt, false);
    }
    return true;
}

void TransferController::_start_ack_timer(const QString& file_id) {
    _stop_ack_timer(file_id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_ack_timeout_ms);
    QObject::connect(timer, &QTimer::timeout, this, [this, file_id] { _on_ack_timeout(file_id); });
    _ack_timers.insert(file_id, timer);
    timer->start();
}

void TransferController::_stop_ack_timer(const QString& file_id) {
    QTimer* timer = _ack_timers.take(file_id);
    if (timer != nullptr) {
        timer->stop();
        timer->deleteLater();
    }
}

void TransferController::_on_ack_timeout(const QString& file_id) {
    std::optional<PendingSend> send;
    {
        std::lock_guard lock(_sends_mutex);
        if (_pending_sends.contains(file_id)) {
            send = _pending_sends.take(file_id);
        }
    }
    _stop_ack_timer(file_id);
    if (send) {
        _send_failed(file_id, QStringLiteral("Receiver did not respond for '%1'").arg(final_component(send->path)));
    }
}

} // namespace ostrelo
