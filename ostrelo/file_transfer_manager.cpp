#include "ostrelo/file_transfer_manager.h"

#include "ostrelo/file_transfer.h"

#include <QFileInfo>

#include <exception>
#include <thread>

namespace ostrelo {
namespace {

QString no_thread_text(const std::exception& failure) {
    return QStringLiteral("no thread could be started (%1)").arg(QString::fromLocal8Bit(failure.what()));
}

} // namespace

// Jobs reach the manager only through the relay, which the destructor cuts: a job that finishes after
// the manager is gone posts nothing.
FileTransferManager::FileTransferManager(QObject* parent, TransferOptions options, ThreadLauncher launcher)
    : QObject(parent), _relay(std::make_shared<ThreadRelay<FileTransferManager>>(this)), _options(std::move(options)),
      _launcher(std::move(launcher)) {}

FileTransferManager::~FileTransferManager() {
    _relay->cut();
}

// Out of threads (or descriptors, or memory) the job fails like any other: its error arrives as a queued
// signal, and nothing is thrown into the caller's slot.
void FileTransferManager::send(const QString& file_id, const QString& path, const QString& token, bool plain) {
    try {
        _launch_send(file_id, path, token, plain);
    } catch (const std::exception& failure) {
        const QString message =
            QStringLiteral("Could not send '%1': %2").arg(QFileInfo(path).fileName(), no_thread_text(failure));
        _relay->post([file_id, message](FileTransferManager* m) { Q_EMIT m->send_error(file_id, message); });
    }
}

void FileTransferManager::receive(const QString& file_id, const QString& filename, const QString& token,
                                  const std::optional<QString>& download_url,
                                  const std::optional<QString>& fallback_url, bool prefer_lan) {
    try {
        _launch_receive(file_id, filename, token, download_url, fallback_url, prefer_lan);
    } catch (const std::exception& failure) {
        const QString message = QStringLiteral("Could not receive '%1': %2").arg(filename, no_thread_text(failure));
        _relay->post([file_id, message](FileTransferManager* m) { Q_EMIT m->recv_error(file_id, message); });
    }
}

void FileTransferManager::_launch_send(const QString& file_id, const QString& path, const QString& token, bool plain) {
    TransferOptions options = _options;
    if (plain) {
        options.key_fn = []() -> std::optional<QByteArray> { return std::nullopt; };
    }
    options.waiting_cb = [relay = _relay, file_id](bool waiting) {
        relay->post([file_id, waiting](FileTransferManager* m) { Q_EMIT m->send_waiting(file_id, waiting); });
    };
    _launcher([relay = _relay, options = std::move(options), file_id, path, token] {
        // Progress is passed on when the percentage changes.
        int last_percent = -1;
        send_file(
            file_id, path, token,
            [&](int percent) {
                if (percent != last_percent) {
                    last_percent = percent;
                    relay->post(
                        [file_id, percent](FileTransferManager* m) { Q_EMIT m->send_progress(file_id, percent); });
                }
            },
            [&] { relay->post([file_id](FileTransferManager* m) { Q_EMIT m->send_finished(file_id); }); },
            [&](const QString& message) {
                relay->post([file_id, message](FileTransferManager* m) { Q_EMIT m->send_error(file_id, message); });
            },
            options);
    });
}

void FileTransferManager::_launch_receive(const QString& file_id, const QString& filename, const QString& token,
                                          const std::optional<QString>& download_url,
                                          const std::optional<QString>& fallback_url, bool prefer_lan) {
    TransferOptions options = _options;
    options.waiting_cb = [relay = _relay, file_id](bool waiting) {
        relay->post([file_id, waiting](FileTransferManager* m) { Q_EMIT m->recv_waiting(file_id, waiting); });
    };
    _launcher([relay = _relay, options = std::move(options), file_id, filename, token, download_url, fallback_url,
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
                    relay->post(
                        [file_id, p = *percent](FileTransferManager* m) { Q_EMIT m->recv_progress(file_id, p); });
                }
            },
            [&](const QString& path) {
                relay->post([file_id, path](FileTransferManager* m) { Q_EMIT m->recv_finished(file_id, path); });
            },
            [&](const QString& message) {
                relay->post([file_id, message](FileTransferManager* m) { Q_EMIT m->recv_error(file_id, message); });
            },
            download_url, fallback_url, prefer_lan, options);
    });
}

} // namespace ostrelo
