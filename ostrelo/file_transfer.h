#pragma once

// The worker bodies of transfer jobs: fetch the remote configuration, work out the relay URLs, apply the
// relay's size limit to uploads, then run the blocking HTTP operation. They block the calling thread
// and report only through their callbacks (exactly one of finish or error per job; a receive reports
// start before anything else).

#include "ostrelo/http_transfer.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace ostrelo {

// One remote configuration for all the transfer jobs of a session: the first job that needs it fetches
// it and the others that ask meanwhile wait for that answer; an answer serves for `keep_for`, a failed
// fetch not at all. Safe from any thread.
class RemoteConfigCache {
public:
    using Fetch = std::function<std::optional<QJsonObject>()>;
    explicit RemoteConfigCache(Fetch fetch, std::chrono::milliseconds keep_for = std::chrono::minutes(5));
    std::optional<QJsonObject> get();

private:
    Fetch _fetch;
    std::chrono::milliseconds _keep_for;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _fetching = false;
    int _generation = 0;
    std::optional<QJsonObject> _value;
    std::chrono::steady_clock::time_point _fetched_at;
};

// "{host}/{op}/{file_id}" when the port is 0 (the host is then a whole origin), otherwise
// "http://{host}:{port}/{op}/{file_id}". Throws when the configuration lacks the relay keys.
QString relay_url(const QJsonObject& remote_config, const QString& op, const QString& file_id);

void send_file(const QString& file_id, const QString& path, const QString& token, const UploadProgressFn& progress_cb,
               const FinishFn& finish_cb, const ErrorFn& error_cb, const TransferOptions& options = {});

using StartFn = std::function<void(const QString& filename)>;
void recv_file(const QString& file_id, const QString& filename, const QString& token, const StartFn& start_cb,
               const DownloadProgressFn& progress_cb, const DownloadFinishFn& finish_cb, const ErrorFn& error_cb,
               const std::optional<QString>& download_url = std::nullopt,
               const std::optional<QString>& fallback_url = std::nullopt, bool prefer_lan = false,
               const TransferOptions& options = {});

} // namespace ostrelo
