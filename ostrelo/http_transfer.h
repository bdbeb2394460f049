#pragma once

// Moving one file over HTTP: `http_upload` sends a file to the relay (in the chunked encrypted format
// when this device holds the account key), `http_download` fetches one from the relay or from a
// sender's LAN server into the receive folder, with one fallback from a LAN attempt to the relay.
// Both block the calling thread (a transfer job's thread) and report only through their callbacks,
// which run on that thread: progress zero or more times, then exactly one of finish or error.
//
// Downloads stream the body to a hidden staging file in the receive folder; a relay payload in the
// chunked format is decrypted on the fly and only its plaintext is written, so memory stays small
// whatever the file's size. A chunked payload that fails to decrypt is never saved under the file's name:
// its bytes as received are kept beside it as "{name}.undecrypted" and the download fails. The receive
// folder only ever shows complete files, at "received/{file_id}/{name}".

#include "ostrelo/config.h"
#include "ostrelo/http_client.h"

#include <QJsonObject>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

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
    // Gives the remote configuration in place of a fetch of its own (a session's shared one).
    std::function<std::optional<QJsonObject>()> remote_config_fn;
    // The MQTT login (user name, password) sent as HTTP Basic on relay requests, never to a LAN server, so
    // that the relay can tell a file's sender and receiver apart; empty to read it from `profile`'s store.
    // Without a login the relay serves files between devices of one account only.
    std::function<std::optional<QPair<QString, QString>>()> relay_login_fn;
    // The relay's origin as the remote configuration names it. A download URL of another origin is a
    // peer's LAN server: it gets neither the login nor the key. Empty: every download URL counts as a
    // peer's; an upload goes to its own URL's origin.
    QString relay_origin;
    // The most a download may bring (plaintext bytes), and the exact size it must have, when known: a
    // body beyond the bound is cut off and fails, a file of another size is not saved.
    std::optional<qint64> max_size;
    std::optional<qint64> expected_size;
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
    // Told, just before the error, that a download failed on this device (its disk or folders), not on the
    // way or at the server.
    std::function<void()> local_failure_fn;
};

// A failure to write or create a file on this device.
class LocalFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The receive folder, "received" in the configuration folder.
QString receive_dir();

// The final component of a received file name (after the last "/" or "\"), without leading dots, control
// characters or bidirectional controls, and at most MAX_SAVED_NAME_BYTES of UTF-8 (the extension kept);
// "received-file" when nothing is left.
QString safe_file_name(const QString& name);
inline constexpr qsizetype MAX_SAVED_NAME_BYTES = 200;

// The origin ("scheme://host:port", lower case, the scheme's default port filled in) of an http or https
// URL without user information; empty for anything else (which no download is made from).
QString url_origin(const QString& url);
// Whether the device's login may go with a request to `url`: only to the relay's origin, and only over
// HTTPS or to a loopback address, where nobody else can read it.
bool login_may_go_to(const QString& url, const QString& relay_origin);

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
