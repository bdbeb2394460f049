/*
 * Runs each send and receive as a job on the launcher and turns the job's callbacks into signals
 * of the manager. Jobs do not touch the manager directly: they post closures to the shared relay,
 * and each closure is given the manager when it runs. A receive also has a cancel flag, kept in a
 * table under its file id; cancel_receive sets it, and the job and its closures check it before
 * they report. A failed launch ends in the same error signals as a failed transfer.
 */
#include "ostrelo/file_transfer_manager.h"

#include "ostrelo/file_transfer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>
#include <thread>

namespace ostrelo {
namespace {

// The message may be system text in the local 8-bit encoding, hence fromLocal8Bit rather than
// fromUtf8.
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
    // Running jobs are neither stopped nor awaited here. Each holds its own shared_ptr to the
    // relay, so the relay outlives the manager for as long as a job needs it.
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
        // The options are this job's own copy, so answering with no key here leaves the manager's
        // key_fn in place for later jobs.
        options.key_fn = []() -> std::optional<QByteArray> { return std::nullopt; };
    }
    options.waiting_cb = [relay = _relay, file_id](bool waiting) {
        relay->post([file_id, waiting](FileTransferManager* m) { Q_EMIT m->send_waiting(file_id, waiting); });
    };
    // Captured by value, since the caller's references may be gone when the job runs. The
    // callbacks inside can capture by reference because send_file blocks until the transfer ends;
    // closures given to the relay may run later and copy what they need.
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

void FileTransferManager::cancel_receive(const QString& file_id) {
    // take() also removes the entry, so a second cancel, or one for an unknown id, gets a null
    // flag and does nothing.
    const CancelFlag flag = _recv_cancel.take(file_id);
    if (flag) {
        *flag = true;
    }
}

void FileTransferManager::_launch_receive(const QString& file_id, const QString& filename, const QString& token,
                                          const std::optional<QString>& download_url,
                                          const std::optional<QString>& fallback_url, bool prefer_lan) {
    // One flag shared by the table, the transfer options, the job and its posted closures; atomic
    // because it can be set while the job's thread reads it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    TransferOptions options = _options;
    options.cancel = cancelled;
    options.waiting_cb = [relay = _relay, file_id](bool waiting) {
        relay->post([file_id, waiting](FileTransferManager* m) { Q_EMIT m->recv_waiting(file_id, waiting); });
    };
    _launcher([relay = _relay, options = std::move(options), file_id, filename, token, download_url, fallback_url,
               prefer_lan, cancelled] {
        int last_percent = -1;
        // The job's last report also ends its entry in the table (unless a newer job took the id).
        const auto forget = [file_id, cancelled](FileTransferManager* m) {
            // Compares pointers, not flag values. If id "a" is received twice, the table holds the
            // second job's flag and the first job's last report leaves it alone; after
            // cancel_receive the lookup gives null and nothing is removed.
            if (m->_recv_cancel.value(file_id) == cancelled) {
                m->_recv_cancel.remove(file_id);
            }
        };
        recv_file(
            file_id, filename, token,
            [&](const QString& name) {
                if (!*cancelled) {
                    relay->post([file_id, name, cancelled](FileTransferManager* m) {
                        // Checked again because a cancel can arrive between the post and the run
                        // of this closure.
                        if (!*cancelled) {
                            Q_EMIT m->recv_started(file_id, name);
                        }
                    });
                }
            },
            [&](std::optional<int> percent) {
                // A cancelled job stops here: the download aborts at its next piece.
                if (*cancelled) {
                    // If this exception leaves http_download, recv_file catches it and calls the
                    // error callback, which for a cancelled job only drops the table entry.
                    throw std::runtime_error("The download was cancelled");
                }
                // An unknown total leaves the display as it is.
                if (percent && *percent != last_percent) {
                    last_percent = *percent;
                    relay->post(
                        [file_id, p = *percent](FileTransferManager* m) { Q_EMIT m->recv_progress(file_id, p); });
                }
            },
            [&](const QString& path) {
                if (*cancelled) {
                    // Finished after all: the file and the folder made for it go.
                    QFile::remove(path);
                    // rmdir() removes only an empty directory, so a folder that holds other files
                    // stays.
                    QDir().rmdir(QFileInfo(path).absolutePath());
                    relay->post(forget);
                    return;
                }
                relay->post([file_id, path, forget, cancelled](FileTransferManager* m) {
                    forget(m);
                    if (*cancelled) { // given up on while this report was on its way
                        QFile::remove(path);
                        QDir().rmdir(QFileInfo(path).absolutePath());
                        return;
                    }
                    Q_EMIT m->recv_finished(file_id, path);
                });
            },
            [&](const QString& message) {
                if (*cancelled) {
                    relay->post(forget);
                    return;
                }
                relay->post([file_id, message, forget, cancelled](FileTransferManager* m) {
                    forget(m);
                    if (!*cancelled) {
                        Q_EMIT m->recv_error(file_id, message);
                    }
                });
            },
            download_url, fallback_url, prefer_lan, options);
    });
    // Stored only after the launcher has returned, so a launch that throws leaves no entry behind.
    _recv_cancel.insert(file_id, cancelled);
}

} // namespace ostrelo
