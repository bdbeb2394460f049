/*
 * Prepares a transfer on the calling thread and hands it to http_upload or http_download. Both
 * directions first need the remote configuration, from the function in the options or a direct
 * fetch, and relay_url turns it into an address; what fails in this stage ends as a text for the
 * error callback. RemoteConfigCache stands apart: its get can be put behind that function, so that
 * parallel jobs share one fetch through a mutex, a condition variable and a generation counter.
 */
#include "ostrelo/file_transfer.h"

#include "ostrelo/api_client.h"

#include <QFileInfo>

namespace ostrelo {
namespace {

QJsonObject remote_config_or_throw(const TransferOptions& options) {
    auto config = options.remote_config_fn ? options.remote_config_fn()
                  : options.profile        ? fetch_remote_config(*options.profile)
                                           : fetch_remote_config();
    if (!config) {
        throw std::runtime_error("Could not fetch the remote configuration");
    }
    return *config;
}

} // namespace

RemoteConfigCache::RemoteConfigCache(Fetch fetch, std::chrono::milliseconds keep_for)
    : _fetch(std::move(fetch)), _keep_for(keep_for) {}

// A caller leaves the loop with a value younger than _keep_for, with nothing after another job's
// failed fetch, or as the next fetcher. After a wait all is checked again, since a further fetch
// may already be running.
std::optional<QJsonObject> RemoteConfigCache::get() {
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_value && std::chrono::steady_clock::now() - _fetched_at < _keep_for) {
            return _value;
        }
        if (!_fetching) {
            break;
        }
        // Another job fetches it now: its answer serves this one too.
        const int generation = _generation;
        // Waits for the counter to move, not for _fetching to fall: the job then notices the end
        // of this fetch even if another has begun by the time it wakes.
        _done.wait(lock, [&] { return _generation != generation; });
        if (!_fetching && !_value) {
            return std::nullopt; // that fetch failed; the next job tries again
        }
    }
    _fetching = true;
    // The fetch runs without the lock, so other jobs can come in, see _fetching and wait.
    lock.unlock();
    std::optional<QJsonObject> fetched;
    // An exception counts as a failed fetch. If it escaped, _fetching would stay true and later
    // callers would wait for good.
    try {
        fetched = _fetch();
    } catch (...) {
    }
    lock.lock();
    _fetching = false;
    _value = fetched;
    _fetched_at = std::chrono::steady_clock::now();
    ++_generation;
    _done.notify_all();
    return fetched;
}

QString relay_url(const QJsonObject& remote_config, const QString& op, const QString& file_id) {
    const QJsonValue host = remote_config.value(QStringLiteral("file_transfer_host"));
    const QJsonValue port = remote_config.value(QStringLiteral("file_transfer_port"));
    if (!host.isString() || host.toString().isEmpty()) {
        throw std::runtime_error("The remote configuration has no file_transfer_host");
    }
    if (!port.isDouble()) {
        throw std::runtime_error("The remote configuration has no file_transfer_port");
    }
    const qint64 port_number = port.toInteger();
    // With port 0, host "relay//", op "upload" and id "f1" this gives "relay/upload/f1".
    if (port_number == 0) {
        QString origin = host.toString();
        while (origin.endsWith(QLatin1Char('/'))) {
            origin.chop(1);
        }
        return QStringLiteral("%1/%2/%3").arg(origin, op, file_id);
    }
    return QStringLiteral("http://%1:%2/%3/%4").arg(host.toString()).arg(port_number).arg(op, file_id);
}

void send_file(const QString& file_id, const QString& path, const QString& token, const UploadProgressFn& progress_cb,
               const FinishFn& finish_cb, const ErrorFn& error_cb, const TransferOptions& options) {
    QString upload_url;
    try {
        const QJsonObject config = remote_config_or_throw(options);
        const QJsonValue limit = config.value(QStringLiteral("max_file_size"));
        if (!limit.isDouble()) {
            throw std::runtime_error("The remote configuration has no max_file_size");
        }
        const QFileInfo info(path);
        if (!info.isFile()) {
            throw std::runtime_error("Cannot read " + path.toStdString() + ": no such file");
        }
        // A file of exactly the limit passes: with a limit of 100 bytes, 100 go and 101 are
        // refused.
        if (info.size() > limit.toInteger()) {
            throw std::runtime_error("File too large: " + path.toStdString());
        }
        upload_url = relay_url(config, QStringLiteral("upload"), file_id);
    } catch (const std::exception& failure) {
        error_cb(QString::fromUtf8(failure.what()));
        return;
    }
    http_upload(upload_url, path, token, progress_cb, finish_cb, error_cb, options);
}

void recv_file(const QString& file_id, const QString& filename, const QString& token, const StartFn& start_cb,
               const DownloadProgressFn& progress_cb, const DownloadFinishFn& finish_cb, const ErrorFn& error_cb,
               const std::optional<QString>& download_url, const std::optional<QString>& fallback_url, bool prefer_lan,
               const TransferOptions& options) {
    start_cb(filename);
    try {
        // Also for a LAN-only download: without the remote configuration no download starts.
        const QJsonObject config = remote_config_or_throw(options);
        const QString relay = relay_url(config, QStringLiteral("download"), file_id);
        const QString first = download_url && !download_url->isEmpty() ? *download_url : relay;
        std::optional<QString> fallback = fallback_url;
        // Only an absent fallback is replaced by the relay; one that is present but empty counts
        // as given.
        if (!fallback && prefer_lan) {
            fallback = relay;
        }
        TransferOptions with_relay = options;
        with_relay.relay_origin = url_origin(relay);
        http_download(first, filename, token, progress_cb, finish_cb, error_cb, fallback, file_id, with_relay);
    } catch (const std::exception& failure) {
        error_cb(QString::fromUtf8(failure.what()));
    }
}

} // namespace ostrelo
