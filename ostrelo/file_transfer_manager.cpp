/*
 * Runs uploads and downloads as closures on threads from the launcher, each with its own copies of
 * what it needs, and brings their reports back to the owning thread through the relay. The tables
 * of running and waiting downloads have no lock, so whatever reads or changes them, cancel_receive
 * included, belongs on that thread. A download goes from receive through _start_receive to
 * _launch_receive, and its last report calls _receive_ended, which starts the next one waiting for
 * the same sender. A running download is cancelled through an atomic flag shared with its worker.
 */
#include "ostrelo/file_transfer_manager.h"

#include "ostrelo/api_client.h"
#include "ostrelo/file_transfer.h"

#include <QDir>
#include <QFile>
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
      _launcher(std::move(launcher)) {
    // The closure holds the cache by shared pointer and each job copies the options. All jobs thus
    // use the same cache, and it lives on for a job that outlasts the manager.
    if (!_options.remote_config_fn) {
        auto cache = std::make_shared<RemoteConfigCache>(
            [profile = _options.profile] { return profile ? fetch_remote_config(*profile) : fetch_remote_config(); });
        _options.remote_config_fn = [cache] { return cache->get(); };
    }
}

// Sets no cancel flag and waits for no thread: a running job keeps the relay alive through its own
// shared pointer and does not touch the manager directly.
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
                                  const std::optional<QString>& fallback_url, bool prefer_lan,
                                  const ReceiveLimits& limits, const QString& sender) {
    const ReceiveJob job{file_id, filename, token, download_url, fallback_url, prefer_lan, limits, sender};
    // With four downloads of a sender running, the fifth is queued without a signal. Downloads
    // without a sender are neither counted nor held back.
    if (!sender.isEmpty() && _running_by_sender.value(sender) >= MAX_RECEIVES_PER_SENDER) {
        _waiting_by_sender[sender].append(job);
        return;
    }
    _start_receive(job);
}

void FileTransferManager::_start_receive(const ReceiveJob& job) {
    try {
        // The place is counted only after the launch has succeeded, so a job that got no thread
        // takes none and its error report has none to give back.
        _launch_receive(job);
        if (!job.sender.isEmpty()) {
            ++_running_by_sender[job.sender];
        }
    } catch (const std::exception& failure) {
        const QString message = QStringLiteral("Could not receive '%1': %2").arg(job.filename, no_thread_text(failure));
        _relay->post(
            [file_id = job.file_id, message](FileTransferManager* m) { Q_EMIT m->recv_error(file_id, message); });
    }
}

void FileTransferManager::_receive_ended(const QString& sender) {
    if (sender.isEmpty()) {
        return;
    }
    // With four running and two waiting, the count falls to 3 here and _start_receive brings it
    // back to 4, leaving one in the queue. An entry that reaches 0 is removed, so the table does
    // not grow with every sender ever seen.
    if (--_running_by_sender[sender] <= 0) {
        _running_by_sender.remove(sender);
    }
    auto waiting = _waiting_by_sender.find(sender);
    // The list can be empty here, because cancel_receive takes jobs out but leaves the sender's
    // entry in place.
    if (waiting != _waiting_by_sender.end() && !waiting->isEmpty()) {
        // Taken as a copy, since erasing the entry below destroys the list it came from.
        const ReceiveJob next = waiting->takeFirst();
        if (waiting->isEmpty()) {
            _waiting_by_sender.erase(waiting);
        }
        _start_receive(next);
    }
}

void FileTransferManager::_launch_send(const QString& file_id, const QString& path, const QString& token, bool plain) {
    TransferOptions options = _options;
    if (plain) {
        // Replaces the key function in this job's copy of the options only; other uploads keep
        // theirs.
        options.key_fn = []() -> std::optional<QByteArray> { return std::nullopt; };
    }
    options.waiting_cb = [relay = _relay, file_id](bool waiting) {
        relay->post([file_id, waiting](FileTransferManager* m) { Q_EMIT m->send_waiting(file_id, waiting); });
    };
    _launcher([relay = _relay, options = std::move(options), file_id, path, token] {
        // Progress is passed on when the percentage changes.
        int last_percent = -1;
        // The callbacks may capture locals by reference because send_file blocks until the upload
        // is over. Starting from -1, percentages 0, 0, 1, 1 give two signals, 0 and 1.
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

// A job still waiting vanishes without a signal. A running one loses its table entry at once but
// keeps its sender's place until its last report arrives.
void FileTransferManager::cancel_receive(const QString& file_id) {
    for (auto it = _waiting_by_sender.begin(); it != _waiting_by_sender.end(); ++it) {
        it->removeIf([&](const ReceiveJob& job) { return job.file_id == file_id; });
    }
    const CancelFlag flag = _recv_cancel.take(file_id);
    if (flag) {
        *flag = true;
    }
}

void FileTransferManager::_launch_receive(const ReceiveJob& job) {
    const QString& file_id = job.file_id;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    TransferOptions options = _options;
    options.cancel = cancelled;
    options.expected_size = job.limits.expected_size;
    options.max_size = job.limits.max_size;
    // Set by the download when the failure lies on this device; the error callback reads it to
    // fill the `local` argument of recv_error.
    auto local = std::make_shared<std::atomic<bool>>(false);
    options.local_failure_fn = [local] { *local = true; };
    options.waiting_cb = [relay = _relay, file_id](bool waiting) {
        relay->post([file_id, waiting](FileTransferManager* m) { Q_EMIT m->recv_waiting(file_id, waiting); });
    };
    _launcher([relay = _relay, options = std::move(options), file_id, filename = job.filename, token = job.token,
               download_url = job.download_url, fallback_url = job.fallback_url, prefer_lan = job.prefer_lan,
               sender = job.sender, cancelled, local] {
        int last_percent = -1;
        // The job's last report also ends its entry in the table (unless a newer job took the id) and
        // gives its place to the sender's next download.
        const auto forget = [file_id, cancelled, sender](FileTransferManager* m) {
            // Compares the pointers, not the flags' values: if the same id was received again, the
            // table holds the newer job's flag and that entry stays.
            if (m->_recv_cancel.value(file_id) == cancelled) {
                m->_recv_cancel.remove(file_id);
            }
            m->_receive_ended(sender);
        };
        recv_file(
            file_id, filename, token,
            [&](const QString& name) {
                // Checked here and again on the owning thread, since the cancellation can fall
                // between the post and its delivery.
                if (!*cancelled) {
                    relay->post([file_id, name, cancelled](FileTransferManager* m) {
                        if (!*cancelled) {
                            Q_EMIT m->recv_started(file_id, name);
                        }
                    });
                }
            },
            [&](std::optional<int> percent) {
                // A cancelled job stops here: the download aborts at its next piece.
                if (*cancelled) {
                    // Where this exception reaches recv_file it becomes an error report, which the
                    // error callback below then reduces to `forget`.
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
                    // rmdir removes only an empty folder, so one that holds anything else stays.
                    QDir().rmdir(QFileInfo(path).absolutePath());
                    relay->post(forget);
                    return;
                }
                relay->post([file_id, path, forget, cancelled](FileTransferManager* m) {
                    // Comes before the check and the signal: a cancelled job must give its place
                    // back too, and a slot that starts another download finds the tables up to
                    // date.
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
                relay->post([file_id, message, forget, cancelled, on_device = local->load()](FileTransferManager* m) {
                    forget(m);
                    if (!*cancelled) {
                        Q_EMIT m->recv_error(file_id, message, on_device);
                    }
                });
            },
            download_url, fallback_url, prefer_lan, options);
    });
    // Entered only after the launch, so a thread that could not be started leaves no flag behind.
    // The job's `forget` runs on this thread as well and cannot come before this line.
    _recv_cancel.insert(file_id, cancelled);
}

} // namespace ostrelo
