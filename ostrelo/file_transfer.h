#pragma once

// The worker bodies of transfer jobs: fetch the remote configuration, work out the relay URLs, apply the
// relay's size limit to uploads, then run the blocking HTTP operation. They block the calling thread
// and report only through their callbacks (exactly one of finish or error per job; a receive reports
// start before anything else).

#include "ostrelo/http_transfer.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace ostrelo {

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
