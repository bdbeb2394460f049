#pragma once

// Moving one file over HTTP: `http_upload` sends a file to the relay (in the chunked encrypted format
// when this device holds the account key), `http_download` fetches one from the relay or from a
// sender's LAN server into the receive folder, with one fallback from a LAN attempt to the relay.
// Both block the calling thread (a transfer job's thread) and report only through their callbacks,
// which run on that thread: progress zero or more times, then exactly one of finish or error.
//
// Downloads stream the body to a hidden staging file in the receive folder; a relay payload in the
// chunked format is decrypted on the fly and only its plaintext is written, so memory stays small
// whatever the file's size. A payload that fails to decrypt is rebuilt as received and saved so,
// without fetching it again. The
// receive folder only ever shows complete files, at "received/{file_id}/{name}".

#include "ostrelo/config.h"
#include "ostrelo/http_client.h"

#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ostrelo {

using UploadProgressFn = std::function<void(int percent)>;
// A percentage, or nothing when the total is unknown.
using DownloadProgressFn = std::function<void(std::optional<int> percent)>;
using FinishFn = std::function<void()>;
using DownloadFinishFn = std::function<void(const QString& path)>;
using ErrorFn = std::function<void(const QString& message)>;

struct TransferOptions {
    // Connecting and every single wait on the socket; not a bound on the whole transfer.
    HttpTimeouts timeouts{std::chrono::seconds(60), std::chrono::seconds(60)};
    // Where downloads land; empty for receive_dir().
    QString receive_folder;
    // The account key, or nothing in plaintext mode; empty to read it from the configuration store.
    // When the key cannot be read (it throws), the transfer fails with that message.
    std::function<std::optional<QByteArray>()> key_fn;
    // Whose MQTT login fetches the remote configuration (the relay's address); the standard profile
    // when empty.
    std::optional<ConfigProfile> profile;
    // The MQTT login (user name, password) sent as HTTP Basic on relay requests, never to a LAN server, so
    // that the relay can tell a file's sender and receiver apart; empty to read it from `profile`'s store.
    // Without a login the relay serves files between devices of one account only.
    std::function<std::optional<QPair<QString, QString>>()> relay_login_fn;
    // Set to give up on the transfer: its requests end within a moment, also while no byte moves.
    std::shared_ptr<std::atomic<bool>> cancel;
    // A transfer whose connection drops after it has begun tries again, from the bytes already moved,
    // until no byte has moved for this long.
    std::chrono::milliseconds resume_window{std::chrono::seconds(90)};
    // Told true when a dropped transfer starts waiting for the network, false when bytes move again.
    // Runs on the transfer's thread.
    std::function<void(bool waiting)> waiting_cb;
    // True when the job has been given up: a transfer waiting for the network then ends at once.
    std::function<bool()> abort_fn;
};

// The receive folder, "received" in the configuration folder.
QString receive_dir();

// The final component of a received file name (after the last "/" or "\"); "received-file" when that
// is empty, "." or "..".
QString safe_file_name(const QString& name);

void http_upload(const QString& upload_url, const QString& path, const QString& token,
                 const UploadProgressFn& progress_cb, const FinishFn& finish_cb, const ErrorFn& error_cb,
                 const TransferOptions& options = {});

// `file_id` names the folder inside the receive folder that keeps this download apart from others
// (anything but letters, digits and "-" is replaced by a fresh random name). Creating the receive
// folder is the one failure that throws instead of reaching error_cb.
void http_download(const QString& download_url, const QString& filename, const QString& token,
                   const DownloadProgressFn& progress_cb, const DownloadFinishFn& finish_cb, const ErrorFn& error_cb,
                   const std::optional<QString>& fallback_url = std::nullopt, const QString& file_id = {},
                   const TransferOptions& options = {});

} // namespace ostrelo
