/*
 * Runs both ends of the per-file handshake: a file is announced, acknowledged, handed over by LAN
 * or relay, and settled. When sending, send_files fills _pending_sends, a worker fetches the
 * tokens, _on_token publishes the request, handle_file_ack picks the way and _on_upload_done
 * announces the file as ready. When receiving, an entry moves from _pending_recvs to
 * _active_recvs, whose stage steers the retries, and on to _awaiting_save if the save is confirmed
 * separately. _pending_sends is guarded by _sends_mutex; the other tables have no lock, so worker
 * threads reach the controller through _probe_relay. Handlers check the addressee first, and those
 * that continue a known transfer also the sender.
 */
#include "ostrelo/controllers/transfers.h"

#include "ostrelo/api_client.h"
#include "ostrelo/channel.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/http_transfer.h"
#include "ostrelo/lan.h"

#include <QFileInfo>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrelo {
namespace {

// Bound on the blocking connect in probe(); when it runs out, the file goes by upload instead.
constexpr int LAN_PROBE_TIMEOUT_MS = 3000;

// The mode names are lower case because set_transfer_mode() lowers its argument before it is
// compared with them.
const QString LAN_ONLY = QStringLiteral("lan only");
const QString CLOUD_ONLY = QStringLiteral("cloud only");
const QString AUTOMATIC = QStringLiteral("automatic");

// Stops and releases the timer kept for a file, if there is one.
void end_timer(QHash<QString, QTimer*>& timers, const QString& file_id) {
    // take() empties the slot before the timer is released, so a restart for the same file creates
    // a new timer and does not pick up the dying one.
    if (QTimer* timer = timers.take(file_id)) {
        timer->stop();
        // Deferred deletion, because this can run inside the timeout handler of the very timer
        // being released.
        timer->deleteLater();
    }
}

QString final_component(const QString& path) {
    return QFileInfo(path).fileName();
}

// A missing key, a value of another type and an empty string all give nullopt, so callers have a
// single case to reject.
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
    // A `to` that is present but not a string is never a match, even where an absent one would be.
    return to.isString() && to.toString() == own_id;
}

// Whether `msg` comes from `peer`, the other end of a transfer.
bool sent_by(const QJsonObject& msg, const QString& peer) {
    const QJsonValue from = msg.value(QStringLiteral("from"));
    // An empty `peer` matches nobody; otherwise a send without a known target could be continued
    // by a message with an empty `from`.
    return from.isString() && !peer.isEmpty() && from.toString() == peer;
}

// A transfer failure as a person reads it: our HTTP client's "HTTP {status} {reason}" becomes words.
QString in_words(const QString& message) {
    // "HTTP 404 Not Found" yields 404. The word boundary keeps a longer number such as "HTTP 4041"
    // from matching, and text that does not match is returned unchanged.
    static const QRegularExpression status(QStringLiteral(R"(^HTTP (\d{3})\b)"));
    const QRegularExpressionMatch match = status.match(message);
    if (!match.hasMatch()) {
        return message;
    }
    const int code = match.captured(1).toInt();
    switch (code) {
    case 401:
    case 403:
        return QStringLiteral("the server did not accept this transfer's token");
    case 404:
        return QStringLiteral("the server holds no copy of it");
    case 410:
        return QStringLiteral("the server's copy has expired");
    case 413:
        return QStringLiteral("it is too large for the server");
    default:
        break;
    }
    // Codes without words of their own: 503 becomes "failed to serve it (error 503)", while 429
    // falls through to "refused it (error 429)".
    if (code >= 500) {
        return QStringLiteral("the server failed to serve it (error %1)").arg(code);
    }
    return QStringLiteral("the server refused it (error %1)").arg(code);
}

// Whether a download failed because the server holds no such file.
bool not_there(const QString& message) {
    // Needs the raw message of the HTTP client; text that has passed through in_words() no longer
    // starts with the code.
    return message.startsWith(QLatin1String("HTTP 404")) || message.startsWith(QLatin1String("HTTP 410"));
}

// Ends without punctuation because callers append the rest of the sentence: the cause, or what
// became of the relay attempt.
QString lan_failed_text(const QString& filename) {
    return QStringLiteral("'%1' could not be fetched from the sending device over the local network").arg(filename);
}

QString lan_only_sender_text(const QString& filename) {
    return QStringLiteral("'%1' could not be received: the sending device allows LAN transfers only and this "
                          "device cannot reach it over the local network")
        .arg(filename);
}

// Tries a TCP connection and closes it at once; true when it was made. Runs on a probe thread.
bool probe(const QString& receiver_lan_url, QString* error_kind, QString* error_text) {
    const QUrl url(receiver_lan_url);
    // QUrl::port() is -1 when the URL names no port, so a bare host is refused here without
    // opening a socket.
    if (url.host().isEmpty() || url.port() <= 0) {
        *error_kind = QStringLiteral("InvalidURL");
        *error_text = QStringLiteral("no host or port in %1").arg(receiver_lan_url);
        return false;
    }
    // The socket is created, used and destroyed on the calling thread; waitForConnected() blocks
    // and needs no event loop there.
    QTcpSocket socket;
    socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (socket.waitForConnected(LAN_PROBE_TIMEOUT_MS)) {
        socket.abort();
        return true;
    }
    const auto error = socket.error();
    *error_kind = QString::fromLatin1(QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error));
    // A socket that is still connecting after the wait counts as a timeout whatever error it
    // holds; the same name is used for an error value that has no enum key.
    if (error_kind->isEmpty() || socket.state() != QAbstractSocket::UnconnectedState) {
        *error_kind = QStringLiteral("SocketTimeoutError");
    }
    *error_text = socket.errorString();
    socket.abort();
    return false;
}

} // namespace

// `lan` may be null and is checked where it is used; `api` and `ft` are dereferenced without a
// check and must outlive their use here. The two name functions are called at the moment a value
// is needed, so a changed device id or topic takes effect in the next message.
TransferController::TransferController(APIClient* api, FileTransferManager* ft, LanServer* lan, TextFn device_id_fn,
                                       TextFn topic_fn, int ack_timeout_ms, QObject* parent)
    : QObject(parent), _api(api), _ft(ft), _lan(lan), _device_id_fn(std::move(device_id_fn)),
      _topic_fn(std::move(topic_fn)), _ack_timeout_ms(ack_timeout_ms),
      _probe_relay(std::make_shared<ThreadRelay<TransferController>>(this)) {
    QObject::connect(_ft, &FileTransferManager::send_progress, this, [this](const QString& file_id, int percent) {
        // Progress extends the wait for a receipt only if that wait is already running, as when
        // the receiver asks for an upload after a failed LAN download. A first upload has no timer
        // yet.
        if (_receipt_timers.contains(file_id)) {
            _restart_receipt_timer(file_id);
        }
        Q_EMIT send_progress(percent);
    });
    QObject::connect(_ft, &FileTransferManager::send_finished, this, [this](const QString& file_id) {
        _uploading.remove(file_id);
        {
            std::lock_guard lock(_sends_mutex);
            const auto found = _pending_sends.find(file_id);
            if (found != _pending_sends.end()) {
                // Set before _on_upload_done(), because the file_ready published there tells the
                // receiver whether the relay holds a copy.
                found->relay_copy = true;
            }
        }
        _on_upload_done(file_id);
    });
    QObject::connect(_ft, &FileTransferManager::send_error, this,
                     [this](const QString& file_id, const QString& message) {
                         _stop_receipt_timer(file_id);
                         // Settled before the failure is reported, so a receipt that still arrives
                         // for this file is refused and cannot report a second outcome.
                         _settle(file_id);
                         _send_failed(file_id, message);
                     });
    QObject::connect(_ft, &FileTransferManager::recv_started, this,
                     [this](const QString& file_id, const QString& filename) {
                         Q_EMIT recv_started(filename);
                         Q_EMIT file_recv_started(file_id, filename);
                     });
    QObject::connect(_ft, &FileTransferManager::recv_progress, this,
                     [this](const QString&, int percent) { Q_EMIT recv_progress(percent); });
    // These two are handled by methods and not just forwarded: they close the active entry, decide
    // on a receipt or start the next attempt.
    QObject::connect(_ft, &FileTransferManager::recv_finished, this, &TransferController::_on_recv_job_done);
    QObject::connect(_ft, &FileTransferManager::recv_error, this, &TransferController::_on_recv_job_error);
    QObject::connect(_ft, &FileTransferManager::send_waiting, this,
                     [this](const QString&, bool waiting) { Q_EMIT send_waiting(waiting); });
    QObject::connect(_ft, &FileTransferManager::recv_waiting, this,
                     [this](const QString&, bool waiting) { Q_EMIT recv_waiting(waiting); });
}

// Probe threads hand their verdict back through the relay; a verdict after destruction is dropped.
TransferController::~TransferController() {
    _probe_relay->cut();
}

void TransferController::set_max_file_size(std::optional<qint64> size) {
    _max_file_size = size;
}

std::optional<qint64> TransferController::cloud_size_limit() const {
    // A missing or non-positive maximum means no limit. There is none either while the LAN can
    // carry files, which matches the size check in send_files().
    if (!_max_file_size || *_max_file_size <= 0 || _lan_can_carry()) {
        return std::nullopt;
    }
    return _max_file_size;
}

void TransferController::set_transfer_mode(const QString& mode) {
    // The mode is read again at each decision, so a change also steers transfers under way. The
    // LAN address of a send is the exception: it is fixed when the send is created.
    _transfer_mode = mode.toLower();
}

// The launched function blocks for up to LAN_PROBE_TIMEOUT_MS, so a launcher that ran it inline
// would hold up the thread that handles the ack for that long.
void TransferController::set_thread_launcher(ThreadLauncher launcher) {
    _launcher = std::move(launcher);
}

// Each failure goes out twice, without and with the file id, so listeners that only show text and
// listeners that do accounting per file are both served.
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
    // Needs a mode that permits LAN and a server that currently has an address. A mode text that
    // is none of the known ones counts as not permitting it.
    return (_transfer_mode == LAN_ONLY || _transfer_mode == AUTOMATIC) && _lan != nullptr && _lan->base_url();
}

std::optional<QString> TransferController::_make_lan_url(const QString& file_id) const {
    if (!_lan_can_carry()) {
        return std::nullopt;
    }
    // The file id is the last path segment, which lets the LAN server find the pending send again
    // from the requested address.
    return *_lan->base_url() + QStringLiteral("/lan/download/") + file_id;
}

// Copies the targets out under the lock, so the caller can walk the result while other threads
// look up or change sends.
QHash<QString, QString> TransferController::pending_send_targets() const {
    std::lock_guard lock(_sends_mutex);
    QHash<QString, QString> targets;
    for (auto it = _pending_sends.cbegin(); it != _pending_sends.cend(); ++it) {
        targets.insert(it.key(), it->target_device);
    }
    return targets;
}

QSet<QString> TransferController::pending_send_ids() const {
    std::lock_guard lock(_sends_mutex);
    QSet<QString> ids;
    for (auto it = _pending_sends.cbegin(); it != _pending_sends.cend(); ++it) {
        ids.insert(it.key());
    }
    return ids;
}

// Returns a copy, not a reference: the hash may change as soon as the lock is released. Callers
// therefore see a snapshot, and a change to an entry has to be made under the lock on the entry
// itself.
std::optional<PendingSend> TransferController::pending_send(const QString& file_id) const {
    std::lock_guard lock(_sends_mutex);
    const auto found = _pending_sends.constFind(file_id);
    if (found == _pending_sends.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

// Returns the ids of the files that passed the local checks, in the order of `paths`. Refused
// files are reported through send_error while the loop runs and have no id, so a caller counting a
// batch must count them separately. Returned ids have no token yet and can still fail.
QStringList TransferController::send_files(const QStringList& paths, const QString& target_device_id,
                                           const QString& ack_topic, bool plain_relay) {
    QStringList announced;
    for (const QString& path : paths) {
        const QString filename = final_component(path);
        const QFileInfo info(path);
        // Covers missing paths and folders alike, since isFile() is false for both; folders have
        // to be archived before they get here.
        if (!info.isFile()) {
            Q_EMIT send_error(QStringLiteral("Could not send '%1': the file cannot be read").arg(filename));
            continue;
        }
        if (_max_file_size && *_max_file_size > 0 && info.size() > *_max_file_size && !_lan_can_carry()) {
            // Halves round to even, as the limit is written in whole megabytes.
            const double megabytes = static_cast<double>(*_max_file_size) / 1024.0 / 1024.0;
            // With the default rounding mode a limit of 2,621,440 bytes, which is 2.5 MB, is shown
            // as 2 MB, and 3.5 MB as 4 MB. Only the text is rounded; the comparison above uses
            // bytes.
            const auto limit = static_cast<qint64>(std::nearbyint(megabytes));
            Q_EMIT send_error(QStringLiteral("%1 exceeds the %2 MB cloud limit — use LAN only or automatic mode")
                                  .arg(filename)
                                  .arg(limit));
            continue;
        }
        // A fresh id for each path, so the same file listed twice becomes two independent sends.
        const QString file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString topic = ack_topic.isEmpty() ? (_topic_fn ? _topic_fn() : QString()) : ack_topic;
        const std::optional<QString> lan_url = _make_lan_url(file_id);
        {
            std::lock_guard lock(_sends_mutex);
            // Stored with an empty token before the tokens are requested: _on_token() looks the
            // entry up and takes the empty token as the sign that it is still waiting.
            _pending_sends.insert(file_id, PendingSend{path, topic, target_device_id, QString(), lan_url, plain_relay});
        }
        announced.append(file_id);
    }
    QList<QPair<QString, QString>> files;
    for (const QString& file_id : std::as_const(announced)) {
        files.append({file_id, target_device_id});
    }
    if (!files.isEmpty()) {
        _request_tokens(files);
    }
    return announced;
}

// Fetches one token per file on a worker and posts each result back separately, so the first files
// can be announced while later ones still wait.
void TransferController::_request_tokens(const QList<QPair<QString, QString>>& files) {
    const QString own_id = _own_id();
    // Everything the worker needs is copied here on the calling thread: the own id, the files and
    // the API settings. It captures the relay and not the controller, so it may outlive this
    // object.
    const auto work = [relay = _probe_relay, files, own_id, settings = _api->settings()] {
        APIClient api(settings);
        QString error; // once the service has failed one, the rest of the batch fails the same at once
        for (const auto& [file_id, target] : files) {
            QString token;
            // Of three files where the second fails, the first gets its token, the second its
            // error, and the third the same error without another request to the service.
            if (error.isEmpty()) {
                try {
                    token = api.create_file_transfer(file_id, own_id, target);
                } catch (const std::exception& failure) {
                    error = QString::fromUtf8(failure.what());
                }
            }
            relay->post([file_id = file_id, token, error](TransferController* controller) {
                controller->_on_token(file_id, token, error);
            });
        }
    };
    try {
        // One short-lived worker per batch: its tokens come one after another, and nothing stays behind.
        Workers::instance().start("transfer tokens", work);
    } catch (const std::exception& failure) {
        // Without a worker the files still have to end, so each one fails through the normal path.
        // These failures are emitted before send_files() has returned its ids.
        for (const auto& [file_id, target] : files) {
            _on_token(file_id, QString(), QString::fromLocal8Bit(failure.what()));
        }
    }
}

// Turns a pending send into an announced one, or removes it when no token could be had.
void TransferController::_on_token(const QString& file_id, const QString& token, const QString& error) {
    std::optional<PendingSend> send;
    {
        std::lock_guard lock(_sends_mutex);
        const auto found = _pending_sends.find(file_id);
        // A token that is already set means this file was answered before; acting again would
        // publish its request twice.
        if (found == _pending_sends.end() || !found->token.isEmpty()) {
            return; // given up on meanwhile
        }
        if (error.isEmpty()) {
            found->token = token;
            send = *found;
        } else {
            // take() leaves a copy in `send` for the message below, while the file can no longer
            // be found by the LAN server or by a late ack.
            send = _pending_sends.take(file_id);
        }
    }
    // From here on the mutex is released: a slot connected to the signals below may call
    // pending_send(), which locks it again.
    const QString filename = final_component(send->path);
    if (!error.isEmpty()) {
        _send_failed(file_id, QStringLiteral("Could not send '%1': %2").arg(filename, error));
        return;
    }
    Q_EMIT publish_requested(send->ack_topic,
                             channel::file_request(_own_id(), send->target_device, file_id, filename, send->ack_topic,
                                                   token, send->lan_url, _receipts_enabled,
                                                   QFileInfo(send->path).size()),
                             false);
    // The wait for the ack starts with the announcement and not with the token request, so a slow
    // service does not use up the receiver's time.
    _start_ack_timer(file_id);
}

// Validates an offer, stores it in _pending_recvs and acknowledges it; the download starts only
// with the file_ready that follows. Returns false, without an ack, for an offer that is not for
// this device, is incomplete or exceeds the sender's share.
bool TransferController::handle_file_request(const QJsonObject& msg, bool foreign) {
    const QString own_id = _own_id();
    // A request without `to` is taken as meant for each device on the topic; the later messages of
    // the handshake must name their addressee.
    if (!addressed_to(msg, own_id, true)) {
        return false;
    }
    const auto file_id = non_empty_text(msg, QStringLiteral("file_id"));
    const auto filename = msg.value(QStringLiteral("filename"));
    const auto token = non_empty_text(msg, QStringLiteral("token"));
    const auto from = non_empty_text(msg, QStringLiteral("from"));
    // The file name only has to be a string and may be empty, while the id, the token and the
    // sender must have content.
    if (!file_id || !filename.isString() || !token || !from) {
        return false;
    }
    const auto earlier = _pending_recvs.constFind(*file_id);
    // A repeat is the same id from the same sender. It replaces its own entry and so does not
    // count against the sender's share below.
    const bool repeated = earlier != _pending_recvs.constEnd() && earlier->sender == *from;
    if (foreign && !repeated) {
        // Another account's device gets a bounded share of this device: a burst of offers is not answered.
        const auto waiting = std::count_if(_pending_recvs.cbegin(), _pending_recvs.cend(),
                                           [&](const PendingRecv& r) { return r.sender == *from; });
        const auto running = std::count_if(_active_recvs.cbegin(), _active_recvs.cend(),
                                           [&](const ActiveRecv& r) { return r.request.sender == *from; });
        // Counts offers waiting for file_ready or consent together with running downloads. A
        // dropped offer gets no ack, so the sender's own ack timeout ends it.
        if (waiting + running >= MAX_OFFERS_PER_SENDER) {
            print_line(QStringLiteral("[Transfer] Offer dropped: %1 already has %2 files on their way here")
                           .arg(*from)
                           .arg(MAX_OFFERS_PER_SENDER));
            return false;
        }
    }
    std::optional<qint64> size;
    const QJsonValue size_value = msg.value(QStringLiteral("size"));
    if (size_value.isDouble()) {
        const double announced = size_value.toDouble();
        // JSON numbers arrive as doubles, which hold whole numbers exactly up to this bound.
        // Negative, fractional or larger values, such as -1 or 10.5, leave the size unknown and
        // the offer is still taken.
        if (announced >= 0 && announced <= 9007199254740991.0 && announced == std::floor(announced)) {
            size = static_cast<qint64>(announced);
        }
    }
    const std::optional<QString> own_lan = _lan != nullptr ? _lan->base_url() : std::nullopt;
    const auto ack_topic = non_empty_text(msg, QStringLiteral("ack_topic"));
    const QString topic = ack_topic ? *ack_topic : (_topic_fn ? _topic_fn() : QString());
    // Receipts need both ends: the sender must have sent a literal true, not 1 or "true", and they
    // must be enabled here. The file_ready has to confirm it once more.
    const bool receipts = _receipts_enabled && msg.value(QStringLiteral("receipts")) == QJsonValue(true);
    PendingRecv request;
    request.sender = *from;
    request.filename = filename.toString();
    request.token = *token;
    request.lan_url = non_empty_text(msg, QStringLiteral("lan_url"));
    request.ack_topic = topic;
    request.receipts = receipts;
    request.size = size;
    request.foreign = foreign;
    // A repeated announcement keeps the question that is open for it.
    const bool asked = repeated && earlier->held;
    request.held = foreign && !_always_accept.contains(*from);
    if (asked) {
        // A file_ready that came while the question was open would be lost with the replaced
        // entry, and accepting the offer would then start nothing.
        request.held_ready = earlier->held_ready;
    }
    _pending_recvs.insert(*file_id, request);
    // Acknowledged even while the offer is held, because the sender's ack timer does not wait for
    // a person to decide.
    Q_EMIT publish_requested(topic, channel::file_ack(own_id, *from, *file_id, own_lan, _receipts_enabled), false);
    if (request.held && !asked) {
        Q_EMIT offer_received(*file_id, *from, safe_file_name(request.filename), size.value_or(-1));
    }
    return true;
}

// Releases a held offer and replays the file_ready parked for it. If none has come yet, the
// download starts when it does; an id that is unknown or not held is ignored.
void TransferController::accept_offer(const QString& file_id, bool always) {
    const auto found = _pending_recvs.find(file_id);
    if (found == _pending_recvs.end() || !found->held) {
        return;
    }
    // Copied because handle_file_ready() takes the entry out of the hash, after which `found` is
    // no longer valid.
    const QString sender = found->sender;
    // Cleared before the replay, since handle_file_ready() would otherwise park the message again.
    found->held = false;
    const std::optional<QJsonObject> ready = std::exchange(found->held_ready, std::nullopt);
    if (ready) {
        handle_file_ready(*ready);
    }
    if (always) {
        _always_accept.insert(sender);
        // Collected first and accepted afterwards, because accept_offer() can remove entries from
        // the hash being walked. The inner calls pass false, so the recursion ends after one
        // level.
        QStringList others;
        for (auto it = _pending_recvs.cbegin(); it != _pending_recvs.cend(); ++it) {
            if (it->held && it->sender == sender) {
                others.append(it.key());
            }
        }
        for (const QString& other : std::as_const(others)) {
            accept_offer(other, false);
        }
    }
}

void TransferController::decline_offer(const QString& file_id) {
    const auto found = _pending_recvs.constFind(file_id);
    if (found != _pending_recvs.constEnd() && found->held) {
        // Declining takes the same way as giving up, so a sender that asked for receipts learns
        // the reason.
        cancel_receive(file_id, QStringLiteral("the receiving user declined it"));
    }
}

// Affects later offers only; a file that was already accepted is no longer held and goes on.
void TransferController::forget_consents() {
    _always_accept.clear();
}

// The receiver has the offer: stops the ack wait, records whether it will send receipts and
// chooses how the data travels.
bool TransferController::handle_file_ack(const QJsonObject& msg) {
    if (!addressed_to(msg, _own_id(), false)) {
        return false;
    }
    const QString file_id = msg.value(QStringLiteral("file_id")).toString();
    const auto send = pending_send(file_id);
    // An ack from any device but the target is refused before the ack timer is touched, so it
    // cannot keep a dead send alive.
    if (!send || !sent_by(msg, send->target_device)) {
        return false;
    }
    _stop_ack_timer(file_id);
    {
        std::lock_guard lock(_sends_mutex);
        const auto found = _pending_sends.find(file_id);
        if (found != _pending_sends.end()) {
            // Stored before a way is chosen, because _on_upload_done() can run straight from here
            // and reads it to decide what ends the send.
            found->receipts = _receipts_enabled && msg.value(QStringLiteral("receipts")) == QJsonValue(true);
        }
    }
    const auto receiver_lan_url = non_empty_text(msg, QStringLiteral("receiver_lan_url"));
    if (_transfer_mode == LAN_ONLY) {
        // Nothing is uploaded in this mode: the file is announced as ready at once and the
        // receiver fetches it from the LAN server.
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
        // Marked before the upload starts, so an upload request that comes in meanwhile does not
        // start a second one.
        _uploading.insert(file_id);
        _ft->send(file_id, send->path, send->token, send->plain_relay);
    }
}

// Keeps a failure to start the probe from leaving the message handler as an exception.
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
        // The verdict changes tables that have no lock, so it is posted to the controller and not
        // applied on the probe thread.
        relay->post([file_id, reachable](TransferController* controller) {
            if (reachable) {
                // The probe shows that this device reaches the receiver, while the download runs
                // the other way. If it fails, a receiver that gives receipts can still ask for an
                // upload, as relay_copy is false here.
                controller->_on_upload_done(file_id);
            } else {
                controller->_upload(file_id);
            }
        });
    });
}

// Reached after an upload, after a successful probe, or straight from the ack in LAN only mode.
// Publishes file_ready and then either starts the wait for a receipt or reports the send as done.
void TransferController::_on_upload_done(const QString& file_id) {
    const auto send = pending_send(file_id);
    if (!send) {
        return;
    }
    _publish_ready(file_id);
    if (send->receipts) {
        // Sent means delivered: the receiver's receipt decides, within a bound after the last progress.
        if (!send->settled) {
            _restart_receipt_timer(file_id);
        }
        return;
    }
    // Without receipts this is the last thing the sender learns, so done means announced as ready,
    // not fetched by the receiver.
    Q_EMIT send_done(file_id);
}

void TransferController::_publish_ready(const QString& file_id) {
    const auto send = pending_send(file_id);
    if (!send) {
        return;
    }
    const std::optional<QString> lan_url = send->lan_url && !send->lan_url->isEmpty() ? send->lan_url : std::nullopt;
    std::optional<channel::ReadyOffer> offer;
    if (send->receipts) {
        // The first value says whether a copy is on the relay now, the second whether one may be
        // asked for. In LAN only mode without an upload both are false, and the receiver knows
        // that LAN is the one way.
        offer = channel::ReadyOffer{send->relay_copy, _transfer_mode != LAN_ONLY};
    }
    Q_EMIT publish_requested(send->ack_topic,
                             channel::file_ready(_own_id(), send->target_device, file_id, send->token, lan_url, offer),
                             false);
}

// Claims the right to report the outcome of a send. Success, failure and timeout compete, and the
// first caller gets true; later ones, and callers with an unknown id, get false. The entry itself
// stays in _pending_sends.
bool TransferController::_settle(const QString& file_id) {
    std::lock_guard lock(_sends_mutex);
    const auto found = _pending_sends.find(file_id);
    if (found == _pending_sends.end() || found->settled) {
        return false;
    }
    found->settled = true;
    return true;
}

void TransferController::_restart_receipt_timer(const QString& file_id) {
    // A running timer is reused and simply started again, which resets the full bound; one is
    // created only for the first wait.
    QTimer* timer = _receipt_timers.value(file_id);
    if (timer == nullptr) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, this, [this, file_id] {
            _stop_receipt_timer(file_id);
            const auto send = pending_send(file_id);
            // The claim is made before reporting, so a receipt that was handled first leaves
            // nothing to report here.
            if (!send || !_settle(file_id)) {
                return;
            }
            // Whole minutes are cut off and seconds rounded up: 90,000 ms reads "1 minute(s)",
            // while 1,500 ms gives 2499 / 1000 and reads "2 second(s)".
            const QString bound = _receipt_timeout_ms >= 60000
                                      ? QStringLiteral("%1 minute(s)").arg(_receipt_timeout_ms / 60000)
                                      : QStringLiteral("%1 second(s)").arg((_receipt_timeout_ms + 999) / 1000);
            _send_failed(file_id, QStringLiteral("'%1' was not confirmed by the receiving device: no delivery "
                                                 "receipt came within %2 of the last progress")
                                      .arg(final_component(send->path), bound));
        });
        _receipt_timers.insert(file_id, timer);
    }
    timer->start(_receipt_timeout_ms);
}

std::function<void()> TransferController::lan_progress_reporter(const QString& file_id) const {
    // The returned function holds the relay and the id, not the controller, so its holder may keep
    // it longer than this object lives.
    return [relay = _probe_relay, file_id] {
        relay->post([file_id](TransferController* controller) {
            // Only a file that already waits for its receipt: the bound starts with its file_ready.
            if (controller->_receipt_timers.contains(file_id)) {
                controller->_restart_receipt_timer(file_id);
            }
        });
    };
}

void TransferController::_stop_receipt_timer(const QString& file_id) {
    end_timer(_receipt_timers, file_id);
}

// Ends a send by the receiver's word. Returns true once per file at most; a repeated receipt finds
// the send settled and is refused.
bool TransferController::handle_file_receipt(const QJsonObject& msg) {
    if (!addressed_to(msg, _own_id(), false)) {
        return false;
    }
    const auto file_id = non_empty_text(msg, QStringLiteral("file_id"));
    const auto outcome = non_empty_text(msg, QStringLiteral("outcome"));
    if (!file_id || !outcome) {
        return false;
    }
    const bool saved = *outcome == QLatin1String(channel::RECEIPT_SAVED);
    // An outcome that is neither saved nor failed is refused without settling, so the wait for a
    // proper receipt goes on.
    if (!saved && *outcome != QLatin1String(channel::RECEIPT_FAILED)) {
        return false;
    }
    const auto send = pending_send(*file_id);
    // _settle() stands last because it changes state: a message that fails one of the earlier
    // checks must not use up the single settlement.
    if (!send || !send->receipts || !sent_by(msg, send->target_device) || !_settle(*file_id)) {
        return false;
    }
    _stop_receipt_timer(*file_id);
    if (saved) {
        Q_EMIT send_done(*file_id);
    } else {
        const auto reason = non_empty_text(msg, QStringLiteral("reason"));
        _send_failed(*file_id,
                     QStringLiteral("'%1' was not delivered. The receiving device reports: %2")
                         .arg(final_component(send->path), reason ? *reason : QStringLiteral("no reason given")));
    }
    return true;
}

// The receiver could not fetch the file over the LAN, or is not set to, and wants a relay copy.
// The send must have agreed on receipts and still be open.
bool TransferController::handle_file_upload_request(const QJsonObject& msg) {
    if (!addressed_to(msg, _own_id(), false)) {
        return false;
    }
    const auto file_id = non_empty_text(msg, QStringLiteral("file_id"));
    if (!file_id) {
        return false;
    }
    const auto send = pending_send(*file_id);
    if (!send || !send->receipts || send->settled || !sent_by(msg, send->target_device)) {
        return false;
    }
    // The request is a sign of life, so the receiver gets the full bound again before the upload
    // shows its first progress.
    _restart_receipt_timer(*file_id);
    if (_uploading.contains(*file_id)) {
        return true; // asked again while the upload runs: its file_ready follows
    }
    if (_transfer_mode == LAN_ONLY || send->relay_copy) {
        // "lan only" declines (the offer says so); a copy already uploaded is announced again.
        _publish_ready(*file_id);
    } else {
        _upload(*file_id);
    }
    return true;
}

// Handles two cases by table: an id in _pending_recvs starts its download, and an active one that
// waits for an upload gets its answer. For other ids the message is refused, so a repeated
// file_ready does not start a second download.
bool TransferController::handle_file_ready(const QJsonObject& msg) {
    if (!addressed_to(msg, _own_id(), false)) {
        return false;
    }
    const auto file_id = non_empty_text(msg, QStringLiteral("file_id"));
    if (!file_id) {
        return false;
    }
    // Both fields have to be present as booleans; one alone does not count as an offer.
    const bool has_offer =
        msg.value(QStringLiteral("relay_copy")).isBool() && msg.value(QStringLiteral("upload_on_request")).isBool();
    if (!_pending_recvs.contains(*file_id)) {
        // The answer to an upload request: a copy is on the relay now, or the sender declines.
        const auto active = _active_recvs.find(*file_id);
        if (active == _active_recvs.end() || active->stage != ActiveRecv::Stage::awaiting_upload || !has_offer ||
            !sent_by(msg, active->request.sender)) {
            return false;
        }
        active->relay_copy = msg.value(QStringLiteral("relay_copy")).toBool();
        active->upload_on_request = msg.value(QStringLiteral("upload_on_request")).toBool();
        // Ended before the next step, or the timeout could later fail a download that is already
        // running.
        _stop_upload_wait(*file_id);
        if (active->relay_copy) {
            _download_from_relay(*file_id);
        } else {
            // An answer without a copy is a refusal, and by this time the LAN attempt has failed
            // or was not possible, so no way is left.
            _fail_receive(*file_id, lan_only_sender_text(active->request.filename));
        }
        return true;
    }
    PendingRecv& pending = _pending_recvs[*file_id];
    if (!sent_by(msg, pending.sender)) {
        return false;
    }
    // The download may go only where the offer said: a file_ready that names another LAN origin is not
    // the sender's (anyone on a shared topic can write one) and would point the download elsewhere.
    if (const auto named = non_empty_text(msg, QStringLiteral("lan_url"));
        named &&
        (!pending.lan_url || url_origin(*named).isEmpty() || url_origin(*named) != url_origin(*pending.lan_url))) {
        print_line(QStringLiteral("[Transfer] file_ready for %1 ignored: it names a download address that its offer "
                                  "did not")
                       .arg(*file_id));
        return false;
    }
    // Checked after the sender and the address, so only a message that passed both is parked for
    // replay.
    if (pending.held) {
        pending.held_ready = msg; // until the user accepts the file
        return true;
    }
    ActiveRecv active;
    // take() moves the file out of the pending table; from here on `pending` refers to nothing and
    // must not be used.
    active.request = _pending_recvs.take(*file_id);
    const auto announced = non_empty_text(msg, QStringLiteral("lan_url"));
    // The address in this message wins, its origin having been matched above; a message without
    // one falls back to the address in the offer.
    active.lan_url = announced ? announced : active.request.lan_url;
    // Only a sender that asked for receipts gets them, and only its file_ready says what it offers.
    active.request.receipts = active.request.receipts && has_offer;
    if (active.request.receipts) {
        active.relay_copy = msg.value(QStringLiteral("relay_copy")).toBool();
        active.upload_on_request = msg.value(QStringLiteral("upload_on_request")).toBool();
    }
    // Inserted before _start_download(), which works on the stored entry and expects to find it.
    _active_recvs.insert(*file_id, active);
    _start_download(*file_id);
    return true;
}

ReceiveLimits TransferController::_limits(const PendingRecv& request) const {
    ReceiveLimits limits;
    limits.expected_size = request.size;
    limits.max_size = request.size;
    // With a known size that size is the maximum. Without one, a file of the own account gets no
    // maximum, while a foreign one is held to the configured limit if that is positive.
    if (!limits.max_size && request.foreign && _max_file_size && *_max_file_size > 0) {
        limits.max_size = _max_file_size; // another account's file that says nothing of its size
    }
    return limits;
}

void TransferController::_receive(const QString& file_id, const std::optional<QString>& url,
                                  const std::optional<QString>& fallback, bool prefer_lan) {
    // Requires an entry for `file_id`: operator[] on a missing key would silently insert an empty
    // request and download with an empty token.
    const ActiveRecv& active = _active_recvs[file_id];
    _ft->receive(file_id, active.request.filename, active.request.token, url, fallback, prefer_lan,
                 _limits(active.request), active.request.sender);
}

// Chooses the first way for a new active entry from the mode, the addresses and what the sender
// offered. It either starts a download, asks for an upload or fails the file.
void TransferController::_start_download(const QString& file_id) {
    ActiveRecv& active = _active_recvs[file_id];
    const PendingRecv& request = active.request;
    if (!request.receipts) {
        // A sender without receipts: the one download as it always was, LAN first with the relay behind.
        active.stage = ActiveRecv::Stage::legacy;
        if (_transfer_mode == LAN_ONLY) {
            if (!active.lan_url) {
                _fail_receive(file_id, QStringLiteral("Sender did not provide a LAN URL; switch transfer mode."));
            } else {
                _receive(file_id, active.lan_url);
            }
        } else if (_transfer_mode == CLOUD_ONLY) {
            _receive(file_id, std::nullopt);
        } else if (active.lan_url) {
            // The relay is tried within the same job after the LAN address, so a failure reported
            // in this stage is final for the file.
            _receive(file_id, active.lan_url, std::nullopt, true);
        } else {
            _receive(file_id, std::nullopt);
        }
        return;
    }
    // A sender with receipts: each way is tried on its own, and a LAN hand-over that cannot be fetched
    // asks the sender for a relay copy instead of fetching a relay URL that holds nothing.
    if (_transfer_mode == LAN_ONLY) {
        if (!active.lan_url) {
            _fail_receive(file_id, QStringLiteral("Sender did not provide a LAN URL; switch transfer mode."));
        } else {
            _download_from_lan(file_id);
        }
    } else if (_transfer_mode != CLOUD_ONLY && active.lan_url) {
        _download_from_lan(file_id);
    } else if (active.relay_copy) {
        // In automatic mode this is reached when the sender gave no LAN address, and in cloud only
        // mode regardless of one.
        _download_from_relay(file_id);
    } else if (active.upload_on_request) {
        _ask_for_upload(file_id);
    } else {
        _fail_receive(file_id, QStringLiteral("'%1' could not be received: the sending device allows LAN transfers "
                                              "only and this device is set to use the cloud only")
                                   .arg(request.filename));
    }
}

void TransferController::_download_from_lan(const QString& file_id) {
    ActiveRecv& active = _active_recvs[file_id];
    active.stage = ActiveRecv::Stage::lan;
    // No fallback is passed, so a failure comes back to _on_recv_job_error(), which picks the next
    // way.
    _receive(file_id, active.lan_url);
}

void TransferController::_download_from_relay(const QString& file_id) {
    ActiveRecv& active = _active_recvs[file_id];
    active.stage = ActiveRecv::Stage::relay;
    // No address means the relay, as in the other calls for cloud downloads.
    _receive(file_id, std::nullopt);
}

// Asks the sender for a relay copy and waits a bounded time for the file_ready that answers.
void TransferController::_ask_for_upload(const QString& file_id) {
    ActiveRecv& active = _active_recvs[file_id];
    // Set before publishing: handle_file_ready() accepts an answer only in this stage. `asked`
    // stays set for the life of the entry and limits the file to one request.
    active.stage = ActiveRecv::Stage::awaiting_upload;
    active.asked = true;
    Q_EMIT publish_requested(active.request.ack_topic,
                             channel::file_upload_request(_own_id(), active.request.sender, file_id), false);
    // Releases a timer left from before; the insert below would overwrite its slot and leave it
    // running.
    _stop_upload_wait(file_id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, this, [this, file_id] {
        _stop_upload_wait(file_id);
        const auto found = _active_recvs.constFind(file_id);
        // The answer may have moved the file on to another stage, or it may have been cancelled,
        // in which case the timeout no longer applies.
        if (found == _active_recvs.constEnd() || found->stage != ActiveRecv::Stage::awaiting_upload) {
            return;
        }
        _fail_receive(file_id, lan_failed_text(found->request.filename) +
                                   QStringLiteral(", and the sending device did not upload it to the cloud"));
    });
    _upload_waits.insert(file_id, timer);
    timer->start(_upload_wait_ms);
}

void TransferController::_stop_upload_wait(const QString& file_id) {
    end_timer(_upload_waits, file_id);
}

// Closes the active entry and sends the receipt now, or parks it until file_saved() if the file
// has still to be moved into place. A file without an entry gets its signals but no receipt.
void TransferController::_on_recv_job_done(const QString& file_id, const QString& path) {
    const auto found = _active_recvs.constFind(file_id);
    if (found != _active_recvs.constEnd()) {
        // Copied because erase() invalidates `found` and the request is still needed.
        const PendingRecv request = found->request;
        _active_recvs.erase(found);
        if (request.receipts && _receipt_after_save) {
            // Parked before the signals below are emitted, since a slot may save the file at once
            // and call file_saved() from within the signal.
            _awaiting_save.insert(file_id, request);
        } else if (request.receipts) {
            _publish_receipt(request, file_id, true, QString());
        }
    }
    Q_EMIT recv_done(path);
    Q_EMIT file_recv_done(file_id, path);
}

// Decides after a failed attempt whether another way is left. `local` marks trouble on this
// device, such as with saving, which ends the file at once.
void TransferController::_on_recv_job_error(const QString& file_id, const QString& message, bool local) {
    const auto found = _active_recvs.find(file_id);
    if (found == _active_recvs.end()) {
        _recv_failed(file_id, message);
        return;
    }
    // Refers into the active entry, which _fail_receive() erases; the messages below are complete
    // strings before that call is made.
    const QString& name = found->request.filename;
    if (local) {
        // Nothing the sender or the way can mend: no other source is tried.
        _fail_receive(file_id, QStringLiteral("'%1' could not be saved on this device: %2").arg(name, message));
        return;
    }
    switch (found->stage) {
    case ActiveRecv::Stage::legacy: {
        QString text;
        if (_transfer_mode == LAN_ONLY) {
            text = lan_failed_text(name) + QStringLiteral(": ") + in_words(message);
        } else if (_transfer_mode != CLOUD_ONLY && found->lan_url) {
            // The relay was the fallback: its answer tells what happened to the upload.
            if (not_there(message)) {
                text = lan_failed_text(name) + QStringLiteral(", and it was not uploaded to the cloud");
            } else {
                text = lan_failed_text(name) + QStringLiteral(", nor downloaded from the cloud: ") + in_words(message);
            }
        } else {
            text = QStringLiteral("'%1' could not be downloaded from the cloud: %2").arg(name, in_words(message));
        }
        _fail_receive(file_id, text);
        return;
    }
    case ActiveRecv::Stage::lan:
        // Kept so that a later relay failure can say that the LAN was tried first.
        found->lan_failure = in_words(message);
        if (_transfer_mode == LAN_ONLY) {
            _fail_receive(file_id, lan_failed_text(name) + QStringLiteral(": ") + found->lan_failure);
        } else if (found->relay_copy) {
            _download_from_relay(file_id);
        } else if (found->upload_on_request) {
            _ask_for_upload(file_id);
        } else {
            _fail_receive(file_id, lan_only_sender_text(name));
        }
        return;
    case ActiveRecv::Stage::relay:
        // Example: the LAN fails, the announced relay copy answers 404, so an upload is requested;
        // if the new copy answers 404 too, `asked` is set and the file fails instead of asking
        // again.
        if (not_there(message) && found->upload_on_request && !found->asked) {
            _ask_for_upload(file_id);
        } else if (!found->lan_failure.isEmpty()) {
            _fail_receive(file_id, lan_failed_text(name) + QStringLiteral(", nor downloaded from the cloud: ") +
                                       in_words(message));
        } else {
            _fail_receive(
                file_id,
                QStringLiteral("'%1' could not be downloaded from the cloud: %2").arg(name, in_words(message)));
        }
        return;
    case ActiveRecv::Stage::awaiting_upload:
        return; // a report of the attempt before the request; the answer decides
    }
}

// The one way out for a failed receive: ends the upload wait, drops the entry, tells the sender if
// receipts were agreed and then reports locally. The sender gets the same text that is shown here.
// An id without an entry is just reported.
void TransferController::_fail_receive(const QString& file_id, const QString& message) {
    _stop_upload_wait(file_id);
    const auto found = _active_recvs.constFind(file_id);
    if (found != _active_recvs.constEnd()) {
        const PendingRecv request = found->request;
        // Erased before anything is emitted, so a slot that calls cancel_receive() for this file
        // finds no entry and cannot send a second receipt.
        _active_recvs.erase(found);
        if (request.receipts) {
            _publish_receipt(request, file_id, false, message);
        }
    }
    _recv_failed(file_id, message);
}

void TransferController::_publish_receipt(const PendingRecv& request, const QString& file_id, bool saved,
                                          const QString& reason) {
    Q_EMIT publish_requested(request.ack_topic,
                             channel::file_receipt(_own_id(), request.sender, file_id, saved, reason), false);
}

// Sends the receipt that was held back until the file reached its final place. The entry is
// removed, so calling it again, or for a file whose sender wants no receipt, does nothing.
void TransferController::file_saved(const QString& file_id, bool saved, const QString& reason) {
    const auto found = _awaiting_save.constFind(file_id);
    if (found == _awaiting_save.constEnd()) {
        return;
    }
    const PendingRecv request = *found;
    _awaiting_save.erase(found);
    _publish_receipt(request, file_id, saved, reason);
}

// Gives a file up at whatever point it has reached, without emitting a receive error: the caller
// already knows. A failed receipt goes out only if a pending or active entry had receipts agreed.
void TransferController::cancel_receive(const QString& file_id, const QString& reason) {
    std::optional<PendingRecv> request;
    if (_pending_recvs.contains(file_id)) {
        request = _pending_recvs.take(file_id);
    }
    const auto found = _active_recvs.constFind(file_id);
    if (found != _active_recvs.constEnd()) {
        request = found->request;
        // The entries are gone before the running job is cancelled below, so an error reported by
        // that job finds no request and publishes no receipt of its own.
        _active_recvs.erase(found);
    }
    _stop_upload_wait(file_id);
    _awaiting_save.remove(file_id);
    _ft->cancel_receive(file_id);
    if (request && request->receipts) {
        _publish_receipt(*request, file_id, false, reason);
    }
}

void TransferController::_start_ack_timer(const QString& file_id) {
    // A second start for the same file replaces the timer; otherwise the old one would stay alive
    // outside the table and still fire.
    _stop_ack_timer(file_id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_ack_timeout_ms);
    QObject::connect(timer, &QTimer::timeout, this, [this, file_id] { _on_ack_timeout(file_id); });
    _ack_timers.insert(file_id, timer);
    timer->start();
}

void TransferController::_stop_ack_timer(const QString& file_id) {
    end_timer(_ack_timers, file_id);
}

// The receiver never answered the offer. The send is taken out of _pending_sends, so an ack that
// comes later finds nothing and starts no upload.
void TransferController::_on_ack_timeout(const QString& file_id) {
    std::optional<PendingSend> send;
    {
        std::lock_guard lock(_sends_mutex);
        if (_pending_sends.contains(file_id)) {
            send = _pending_sends.take(file_id);
        }
    }
    _stop_ack_timer(file_id);
    // Reported outside the locked block, because slots may look up sends and lock the same mutex.
    // It is skipped when the entry has already gone.
    if (send) {
        _send_failed(file_id, QStringLiteral("Receiver did not respond for '%1'").arg(final_component(send->path)));
    }
}

} // namespace ostrelo
