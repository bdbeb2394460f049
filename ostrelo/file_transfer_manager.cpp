#include "ostrelo/file_transfer_manager.h"

#include "ostrelo/file_transfer.h"

#include <thread>

namespace ostrelo {

// Jobs reach the manager only through the relay, which the destructor cuts: a job that finishes after
// the manager is gone posts nothing.
FileTransferManager::FileTransferManager(QObject* parent, TransferOptions options)
    : QObject(parent), _relay(std::make_shared<ThreadRelay<FileTransferManager>>(this)), _options(std::move(options)) {}

FileTransferManager::~FileTransferManager() { _relay->cut(); }

void FileTransferManager::send(const QString& file_id, const QString& path, const QString& token) {
    std::thread([relay = _relay, options = _options, file_id, path, token] {
        // Progress is passed on when the percentage changes.
        int last_percent = -1;
        send_file(
            file_id, path, token,
            [&](int percent) {
                if (percent != last_percent) {
                    last_percent = percent;
                    relay->post([file_id, percent](FileTransferManager* m) { Q_EMIT m->send_progress(file_id, percent); });
                }
            },
            [&] { relay->post([file_id](FileTransferManager* m) { Q_EMIT m->send_finished(file_id); }); },
            [&](const QString& message) {
                relay->post([file_id, message](FileTransferManager* m) { Q_EMIT m->send_error(file_id, message); });
            },
            options);
    }).detach();
}

void FileTransferManager::receive(const QString& file_id, const QString& filename, const QString& token,
                                  const std::optional<QString>& download_url,
                                  const std::optional<QString>& fallback_url, bool prefer_lan) {
    std::thread([relay = _relay, options = _options, file_id, filename, token, download_url, fallback_url,
                 prefer_lan] {
        int last_percent = -1;
        recv_file(
            file_id, filename, token,
            [&](const QString& name) {
                relay->post([file_id, name](FileTransferManager* m) { Q_EMIT m->recv_started(file_id, name); });
            },
            [&](std::optional<int> percent) {
                // An unknown total leaves the display as it is.
                if (percent && *percent != last_percent) {
                    last_percent = *percent;
                    relay->post([file_id, p = *percent](FileTransferManager* m) { Q_EMIT m->recv_progress(file_id, p); });
                }
            },
            [&](const QString& path) {
                relay->post([file_id, path](FileTransferManager* m) { Q_EMIT m->recv_finished(file_id, path); });
            },
            [&](const QString& message) {
                relay->post([file_id, message](FileTransferManager* m) { Q_EMIT m->recv_error(file_id, message); });
            },
            download_url, fallback_url, prefer_lan, options);
    }).detach();
}

} // namespace ostrelo
