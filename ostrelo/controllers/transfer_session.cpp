/*
 * Turns paths into a send batch and incoming messages into a receive batch, and the transfer
 * controller's reports into one progress bar, a status line and message boxes. Folders are first
 * zipped on a worker thread, then announced together with the plain files of the same call.
 * Received files are moved into the download folder before the controller is told they are saved.
 * Worker results come back through the relay and count only if their run number is still current;
 * LAN lookups go through the shared State instead.
 */
#include "ostrelo/controllers/transfer_session.h"

#include "ostrelo/config.h"
#include "ostrelo/controllers/transfers.h"
#include "ostrelo/folder_archive.h"
#include "ostrelo/workers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <utility>

namespace ostrelo {
namespace {

// 600,000 ms, ten minutes, for each announced file until its data starts or its file_ready is
// accepted.
constexpr int DEFAULT_RECEIVE_WAIT_MS = 10 * 60 * 1000;

// exists() follows links and is false for a link whose target is gone; the second test makes such
// a name count as taken too.
bool something_at(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

// The part of the view that the LAN server's threads reach: the controller, while both live.
struct TransferSession::State {
    // Guards `xfer`. The resolver holds it for a whole lookup, so the pointer cannot be cleared in
    // the middle of one.
    std::mutex mutex;
    TransferController* xfer = nullptr;
};

// One direction's batch. Files are counted by id: each announced (or accepted) file once, and each
// finishes once, as done or failed; the batch completes when every file has finished.
struct TransferSession::Batch {
    QSet<QString> ids;
    // A subset of `ids`; `done` counts those of them that succeeded, so failures are
    // finished.size() - done.
    QSet<QString> finished;
    int done = 0;
    // Highest percentage shown so far. -1 means none, so that a first report of 0 still passes the
    // "greater than" test.
    int last_pct = -1;

    int total() const { return static_cast<int>(ids.size()); }
    // An empty batch is never complete, so a late report after clear() cannot end a batch a second
    // time.
    bool complete() const { return !ids.isEmpty() && finished.size() == ids.size(); }
    // Marks `file_id` finished; false when it is not in the batch or finished already.
    bool finish(const QString& file_id, bool success) {
        if (!ids.contains(file_id) || finished.contains(file_id)) {
            return false;
        }
        finished.insert(file_id);
        done += success ? 1 : 0;
        return true;
    }
    void clear() { *this = Batch(); }
};

// One path of a send batch after archiving: a file as given, or a folder as its zip in a temporary
// folder, or a refusal.
struct TransferSession::Packed {
    QString send_path;
    QString temp_dir;
    // Not empty when the path is not to be sent; `send_path` must then be ignored. `skipped` can
    // be filled whether or not there is a refusal.
    QString refusal;
    QString folder_name;
    QStringList skipped;
};

// Splits at the last dot, and the extension keeps its dot: "a.tar.gz" gives "a.tar" and ".gz". A
// name with nothing but dots before the last one has no extension, so ".profile" and "..x" come
// back whole. Joining the two parts always restores the name.
std::pair<QString, QString> split_file_name(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) {
        return {name, QString()};
    }
    for (qsizetype i = 0; i < dot; ++i) {
        if (name.at(i) != QLatin1Char('.')) {
            return {name.left(dot), name.mid(dot)};
        }
    }
    return {name, QString()};
}

// Returns an empty string on success and the error text otherwise. The rename would replace a file
// already at `to`, so the caller picks a free name first.
QString move_into_place(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), ec);
    if (!ec) {
        return {};
    }
    // Only a move between file systems is worth a copy; any other error (no permission, missing
    // folder) is returned with the source left where it was.
    if (ec != std::errc::cross_device_link) {
        return QString::fromLocal8Bit(ec.message());
    }
    // Another file system: a copy under a temporary name beside the destination, written to disk and then
    // renamed into place, so that a full disk or a crash never leaves a cut file under the real name.
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) {
        return in.errorString();
    }
    QSaveFile out(to);
    if (!out.open(QIODevice::WriteOnly)) {
        return out.errorString();
    }
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            // After cancelWriting, commit() discards the temporary file instead of renaming it, so
            // a read error part way leaves nothing at the destination.
            out.cancelWriting();
            out.commit();
            return in.errorString();
        }
        if (n == 0) {
            break;
        }
        if (out.write(buffer.constData(), n) != n) {
            const QString error = out.errorString();
            out.cancelWriting();
            out.commit(); // removes the temporary copy
            return error;
        }
    }
    if (!out.commit()) {
        return out.errorString();
    }
    // Reached only after the commit succeeded: until then the source is the one complete copy and
    // must stay.
    QFile::setPermissions(to, in.permissions());
    in.close();
    QFile::remove(from);
    return {};
}

// Numbers go before the extension and the first unused one wins: with "a.txt" and "a (1).txt"
// present the result is "a (2).txt". Nothing is created here, the name is merely chosen.
QString free_destination(const QString& dir, const QString& name) {
    const QString first = QDir(dir).filePath(name);
    if (!something_at(first)) {
        return first;
    }
    const auto [base, ext] = split_file_name(name);
    for (int i = 1;; ++i) {
        const QString candidate = QDir(dir).filePath(QStringLiteral("%1 (%2)%3").arg(base).arg(i).arg(ext));
        if (!something_at(candidate)) {
            return candidate;
        }
    }
}

TransferSession::TransferSession(TransferController* xfer, ConfigManager* cfg, QObject* parent)
    : QObject(parent), _state(std::make_shared<State>()), _xfer(xfer), _cfg(cfg), _send(std::make_unique<Batch>()),
      _recv(std::make_unique<Batch>()), _receive_wait_ms(DEFAULT_RECEIVE_WAIT_MS) {
    _state->xfer = xfer;
    // A receipt says the file is where the user finds it: it goes once the file is moved there.
    xfer->set_receipt_after_save(true);
    // Worker threads hold the relay rather than a pointer to this object; the destructor cuts it.
    _relay = std::make_shared<ThreadRelay<TransferSession>>(this);
    // The LAN server's threads may ask after the controller is gone (at exit): they then find nothing.
    QObject::connect(xfer, &QObject::destroyed, this, [state = _state] {
        std::lock_guard lock(state->mutex);
        state->xfer = nullptr;
    });

    QObject::connect(xfer, &TransferController::send_progress, this, &TransferSession::_on_send_progress);
    QObject::connect(xfer, &TransferController::send_done, this, &TransferSession::_on_send_done);
    QObject::connect(xfer, &TransferController::send_error, this, &TransferSession::_on_send_error);
    QObject::connect(xfer, &TransferController::file_send_error, this, &TransferSession::_on_file_send_error);
    QObject::connect(xfer, &TransferController::file_recv_started, this, &TransferSession::_on_recv_started);
    QObject::connect(xfer, &TransferController::recv_progress, this, &TransferSession::_on_recv_progress);
    QObject::connect(xfer, &TransferController::file_recv_done, this, &TransferSession::_on_recv_done);
    QObject::connect(xfer, &TransferController::file_recv_error, this, &TransferSession::_on_recv_error);
    QObject::connect(xfer, &TransferController::offer_received, this, &TransferSession::offer_received);
    // Both waiting signals share one handler; the first argument tells it the direction, true for
    // sending.
    QObject::connect(xfer, &TransferController::send_waiting, this,
                     [this](bool waiting) { _on_waiting(true, waiting); });
    QObject::connect(xfer, &TransferController::recv_waiting, this,
                     [this](bool waiting) { _on_waiting(false, waiting); });
}

// The relay is cut first, before the members that posted results would use are destroyed. A worker
// that sees the cancel flag deletes its own temporary folders, while the loop removes the zips of
// sends that have not ended. Clearing the pointer last makes resolvers still held by the LAN
// server find nothing.
TransferSession::~TransferSession() {
    _relay->cut();
    _cancel_archiving();
    for (const QString& dir : std::as_const(_temp_zips)) {
        QDir(dir).removeRecursively();
    }
    std::lock_guard lock(_state->mutex);
    _state->xfer = nullptr;
}

// Applies to waits started from now on; timers already running keep their interval.
void TransferSession::set_receive_wait(int ms) {
    _receive_wait_ms = ms;
}

void TransferSession::_show(bool visible, int value, const QString& text) {
    Q_EMIT progress_changed(visible, value, text);
}

void TransferSession::_status(const QString& text) {
    Q_EMIT file_status_changed(text);
}

void TransferSession::_tell(UserMessage::Kind kind, const QString& title, const QString& text) {
    Q_EMIT message(UserMessage{kind, title, text});
}

// --- sending -------------------------------------------------------------------------------------------

void TransferSession::_show_sending() {
    _show(true, 0, QStringLiteral("Sending… 0%"));
    _status(QStringLiteral("Sending %1 file(s)").arg(_send->total()));
}

// Plain files are announced before this returns. With at least one folder in the list, the entire
// batch waits for the archives, plain files included. An empty list changes nothing, not even an
// archiving run in progress.
void TransferSession::start_send_batch(const QStringList& paths, const QString& target, const QString& ack_topic,
                                       bool plain_relay) {
    if (paths.isEmpty()) {
        return;
    }
    // A new batch supersedes one still being archived, also when the new one has no folders;
    // otherwise the old archives would be announced later and replace it.
    _cancel_archiving();
    const auto folders =
        std::count_if(paths.begin(), paths.end(), [](const QString& p) { return QFileInfo(p).isDir(); });
    if (folders == 0) {
        _announce(paths, target, ack_topic, plain_relay, {}, {}, {});
        return;
    }
    // Folders go as zip archives, made on a worker thread; the batch is announced once all are made.
    _send->clear();
    _archive_pct = 0;
    _show(true, 0, QStringLiteral("Archiving… 0%"));
    _status(QStringLiteral("Archiving %1 folder(s)").arg(folders));
    // Posts from the worker carry this number, and the view drops those that no longer match
    // `_archive_run`.
    const int run = ++_archive_run;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    _archive_cancel = cancel;
    const std::optional<qint64> limit = _xfer->cloud_size_limit();
    // For the refusal text only: a limit of 104,857,600 bytes reads as 100. The archiver gets the
    // exact byte count.
    const auto megabytes =
        limit ? static_cast<qint64>(std::nearbyint(static_cast<double>(*limit) / 1024.0 / 1024.0)) : 0;
    // Runs on the worker thread: everything is captured by value and the view is touched only
    // inside functions posted through the relay.
    Workers::instance().start("folder archive", [relay = _relay, run, cancel, paths, folders, limit, megabytes, target,
                                                 ack_topic, plain_relay] {
        std::vector<Packed> packed;
        qint64 index = 0;
        // Starts at 0, not -1, because the bar already shows 0% when the worker begins.
        int last_pct = 0;
        for (const QString& path : paths) {
            Packed item;
            item.send_path = path;
            const QFileInfo info(path);
            // Plain files keep their place in the list and do not advance `index`, which counts
            // folders. After a cancel the remaining folders pass through unarchived, and the whole
            // list is dropped below.
            if (!info.isDir() || *cancel) {
                packed.push_back(std::move(item));
                continue;
            }
            // fileName() is empty for a root or a path with a trailing slash; the zip still needs
            // a name.
            item.folder_name = info.fileName().isEmpty() ? QStringLiteral("folder") : info.fileName();
            QTemporaryDir tmp(QDir::temp().filePath(QStringLiteral("ostrelo-folder-XXXXXX")));
            if (!tmp.isValid()) {
                item.refusal = QStringLiteral("Could not send '%1': no room for its archive").arg(item.folder_name);
                packed.push_back(std::move(item));
                // A refused folder counts as dealt with, so the percentages of the others still
                // reach 100.
                ++index;
                continue;
            }
            // `tmp` goes out of scope at the end of this iteration but the zip must last until its
            // send ends. From here on the folder has to be removed by hand on every path.
            tmp.setAutoRemove(false);
            item.temp_dir = tmp.path();
            item.send_path = tmp.filePath(item.folder_name + QStringLiteral(".zip"));
            const ArchiveResult r = archive_folder(path, item.send_path, limit, [&](qint64 done, qint64 total) {
                if (*cancel) {
                    return false;
                }
                // An empty folder has a total of 0 and counts as fully done, which avoids dividing
                // by zero.
                const double part = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
                // Each folder has an equal share whatever its size: with two folders and the
                // second half done, 100 * (1 + 0.5) / 2 = 75.
                const int pct =
                    static_cast<int>(100.0 * (static_cast<double>(index) + part) / static_cast<double>(folders));
                // Posting only when the whole number rises keeps the GUI thread to at most 100
                // updates per run.
                if (pct > last_pct) {
                    last_pct = pct;
                    relay->post([run, pct](TransferSession* view) {
                        if (run == view->_archive_run && pct > view->_archive_pct) {
                            view->_archive_pct = pct;
                            view->_show(true, pct, QStringLiteral("Archiving… %1%").arg(pct));
                        }
                    });
                }
                return true;
            });
            ++index;
            item.skipped = r.skipped;
            if (!r.ok) {
                QDir(item.temp_dir).removeRecursively();
                // Cleared so that the cleanup steps further on do not take the folder for one
                // still in use.
                item.temp_dir.clear();
                item.refusal = r.too_large
                                   ? QStringLiteral("%1 exceeds the %2 MB cloud limit — use LAN only or automatic mode")
                                         .arg(item.folder_name)
                                         .arg(megabytes)
                                   : QStringLiteral("Could not send '%1': %2").arg(item.folder_name, r.error);
            }
            packed.push_back(std::move(item));
        }
        if (*cancel) {
            // Superseded (a newer batch, sign-out or the view closing): nothing is sent.
            for (const Packed& item : packed) {
                if (!item.temp_dir.isEmpty()) {
                    QDir(item.temp_dir).removeRecursively();
                }
            }
            return;
        }
        // The temporary folders now belong to _on_archived, which must delete each one or hand it
        // on to _announce.
        relay->post([run, packed = std::move(packed), target, ack_topic, plain_relay](TransferSession* view) {
            view->_on_archived(run, packed, target, ack_topic, plain_relay);
        });
    });
}

// Both steps are needed: the flag stops a worker that is still running, and the new run number
// invalidates results it has already posted. With no worker running, only the number changes.
void TransferSession::_cancel_archiving() {
    if (_archive_cancel) {
        *_archive_cancel = true;
        _archive_cancel.reset();
    }
    ++_archive_run;
}

void TransferSession::_on_archived(int run, const std::vector<Packed>& packed, const QString& target,
                                   const QString& ack_topic, bool plain_relay) {
    // Cancelled after the worker had posted its result. The worker can no longer clean up, so the
    // archives are deleted here.
    if (run != _archive_run) {
        for (const Packed& item : packed) {
            if (!item.temp_dir.isEmpty()) {
                QDir(item.temp_dir).removeRecursively();
            }
        }
        return;
    }
    _archive_cancel.reset();
    QStringList paths;
    QStringList refusals;
    QStringList notices;
    // Maps each zip's path to its temporary folder; _announce uses it to find which file ids need
    // a folder removed.
    QHash<QString, QString> temp_dirs;
    for (const Packed& item : packed) {
        if (!item.refusal.isEmpty()) {
            refusals.append(item.refusal);
        } else {
            paths.append(item.send_path);
            if (!item.temp_dir.isEmpty()) {
                temp_dirs.insert(item.send_path, item.temp_dir);
            }
        }
        if (!item.skipped.isEmpty()) {
            notices.append(QStringLiteral("Skipped unreadable files in '%1':\n%2")
                               .arg(item.folder_name, item.skipped.join(QLatin1Char('\n'))));
        }
    }
    _announce(paths, target, ack_topic, plain_relay, refusals, notices, temp_dirs);
}

// Shared last step of both kinds of batch. `refusals` come from archiving and are joined by those
// of send_files; `notices` list files left out of archives. Every folder in `temp_dirs` is either
// tied to a file id here or deleted before the first box is shown.
void TransferSession::_announce(const QStringList& paths, const QString& target, const QString& ack_topic,
                                bool plain_relay, QStringList refusals, const QStringList& notices,
                                const QHash<QString, QString>& temp_dirs) {
    // A new batch replaces the one before: its late reports name ids this batch does not hold.
    _send->clear();
    _show(true, 0, QStringLiteral("Sending… 0%"));
    _status(QStringLiteral("Sending %1 file(s)").arg(paths.size()));
    // Refusals are reported while send_files runs; their boxes wait until the announced files make the
    // batch, so that nothing answered during a box is missed.
    _refusals.clear();
    // While this is set, _on_send_error collects messages instead of scheduling a box.
    _announcing = true;
    const QStringList ids = paths.isEmpty() ? QStringList() : _xfer->send_files(paths, target, ack_topic, plain_relay);
    _announcing = false;
    QSet<QString> announced_zips;
    for (const QString& id : ids) {
        _send->ids.insert(id);
        if (temp_dirs.isEmpty()) {
            continue;
        }
        // A folder's zip lives until its send ends.
        if (const auto pending = _xfer->pending_send(id); pending && temp_dirs.contains(pending->path)) {
            // send_files returns ids, not paths, so the pending entry's path tells which archive
            // belongs to this id.
            _temp_zips.insert(id, temp_dirs.value(pending->path));
            announced_zips.insert(pending->path);
        }
    }
    // Archives that no pending send took over have nobody left to delete them, so they go now.
    for (auto it = temp_dirs.constBegin(); it != temp_dirs.constEnd(); ++it) {
        if (!announced_zips.contains(it.key())) {
            QDir(it.value()).removeRecursively();
        }
    }
    // Archive refusals come first, then those of send_files; the exchange also leaves the member
    // empty for the next batch.
    refusals.append(std::exchange(_refusals, QStringList()));
    if (_send->ids.isEmpty() || !refusals.isEmpty()) {
        _show(false);
        _status(QString());
    }
    for (const QString& message : std::as_const(refusals)) {
        _tell(UserMessage::Kind::critical, QStringLiteral("Send Error"), message);
    }
    // The bar was hidden for the boxes. It returns at 0% only if files were announced and none has
    // finished meanwhile; if all finished, the batch was cleared and the bar stays hidden.
    if (!refusals.isEmpty() && !_send->ids.isEmpty() && _send->finished.isEmpty()) {
        _show_sending();
    }
    for (const QString& message : notices) {
        _tell(UserMessage::Kind::critical, QStringLiteral("Send Error"), message);
    }
}

// Does nothing for ids without an archive, so callers need not know whether a file came from a
// folder.
void TransferSession::_remove_temp(const QString& file_id) {
    const auto found = _temp_zips.constFind(file_id);
    if (found != _temp_zips.constEnd()) {
        QDir(*found).removeRecursively();
        _temp_zips.erase(found);
    }
}

void TransferSession::route_file_ack(const QJsonObject& msg, bool shows_sending) {
    const QString file_id = msg.value(QStringLiteral("file_id")).toString();
    if (shows_sending && !file_id.isEmpty() && _xfer->pending_send(file_id) && _send->ids.contains(file_id)) {
        // Restarts the percentage: without this, a file following one that reached 100 would have
        // its lower reports ignored.
        _send->last_pct = -1;
        _show_sending();
    }
    // Passed on in every case; the conditions above decide only about the display, which is set
    // first so that reports caused by the acknowledgement come after it.
    _xfer->handle_file_ack(msg);
}

void TransferSession::_on_send_progress(int percent) {
    // Repeated or lower values are ignored, so the bar does not move back within one file.
    if (percent <= _send->last_pct) {
        return;
    }
    _send->last_pct = percent;
    _show(true, percent, QStringLiteral("Sending… %1%").arg(percent));
}

// A transfer whose connection dropped says so in place of its percentage until bytes move again.
void TransferSession::_on_waiting(bool sending, bool waiting) {
    // With no report yet `last_pct` is -1, which is shown as 0. The field itself is left alone, so
    // the next report is still judged against the real last value.
    const int percent = std::max(0, (sending ? _send : _recv)->last_pct);
    const QString moving = sending ? QStringLiteral("Sending… %1%") : QStringLiteral("Receiving… %1%");
    _show(true, percent, waiting ? QStringLiteral("Waiting for the network…") : moving.arg(percent));
}

void TransferSession::_on_send_done(const QString& file_id) {
    // Before the batch check, because the file of an earlier batch may have an archive to delete
    // too.
    _remove_temp(file_id);
    if (!_send->finish(file_id, true)) {
        return; // an earlier batch's file, or a repeated report
    }
    _show(true, 100, QStringLiteral("Sending… 100%"));
    _finish_send_if_complete();
}

void TransferSession::_finish_send_if_complete() {
    if (!_send->complete()) {
        return;
    }
    // Copied before the clear, and the clear comes before the box, so that a batch started while
    // the box is open is not wiped. Of three files with one failure the box says 2; if all failed,
    // there is no success box.
    const int sent = _send->done;
    _send->clear();
    _show(false);
    _status(QString());
    if (sent > 0) {
        _tell(UserMessage::Kind::information, QStringLiteral("Files Sent"),
              QStringLiteral("%1 file(s) sent successfully.").arg(sent));
    }
}

void TransferSession::_on_file_send_error(const QString& file_id, const QString&) {
    // The box comes from send_error; here the file only finishes its batch.
    _remove_temp(file_id);
    if (_send->finish(file_id, false)) {
        _finish_send_if_complete();
    }
}

void TransferSession::_on_send_error(const QString& message) {
    if (_announcing) {
        _refusals.append(message);
        return;
    }
    // Failures that come together (a batch whose tokens the service refused) make one box.
    _late_errors.append(message);
    // The first message schedules the box and later ones just join the list. Three failures
    // reported before the timer fires give one box with three lines.
    if (_late_errors.size() > 1) {
        return;
    }
    QTimer::singleShot(0, this, [this] {
        const QStringList messages = std::exchange(_late_errors, QStringList());
        // Checked when the timer fires, not when the error came: the bar stays while other files
        // of the batch are still being sent.
        if (_send->ids.isEmpty() || _send->complete()) {
            _show(false);
            _status(QString());
        }
        _tell(UserMessage::Kind::critical, QStringLiteral("Send Error"), messages.join(QLatin1Char('\n')));
    });
}

// --- receiving -----------------------------------------------------------------------------------------

bool TransferSession::route_file_request(const QJsonObject& msg, bool foreign) {
    // A request the controller turns down leaves batch, timers and display untouched.
    if (!_xfer->handle_file_request(msg, foreign)) {
        return false;
    }
    const QString file_id = msg.value(QStringLiteral("file_id")).toString();
    if (!_recv->ids.contains(file_id)) {
        // A repeated request for the same file (a re-sent announcement) counts once.
        _recv->ids.insert(file_id);
        _start_receive_wait(file_id, msg.value(QStringLiteral("filename")).toString());
    }
    _show(true, 0, QStringLiteral("Waiting…"));
    _status(QStringLiteral("Waiting for %1 file(s)").arg(_recv->total()));
    return true;
}

void TransferSession::accept_offer(const QString& file_id, bool always) {
    _xfer->accept_offer(file_id, always);
}

void TransferSession::decline_offer(const QString& file_id) {
    // Stopped first, so that the timer cannot later report missing data for a file the user
    // declined. The file then counts as finished without success, and a batch of nothing but
    // declined files ends without a box.
    _stop_receive_wait(file_id);
    _xfer->decline_offer(file_id);
    if (_recv->finish(file_id, false)) {
        _finish_recv_if_complete();
    }
}

void TransferSession::route_file_ready(const QJsonObject& msg) {
    // The wait ends only when the controller accepts the message; one it rejects leaves the timer
    // running.
    if (_xfer->handle_file_ready(msg)) {
        _stop_receive_wait(msg.value(QStringLiteral("file_id")).toString());
    }
}

void TransferSession::route_file_receipt(const QJsonObject& msg) {
    _xfer->handle_file_receipt(msg);
}

void TransferSession::route_file_upload_request(const QJsonObject& msg) {
    _xfer->handle_file_upload_request(msg);
}

// At most one timer runs per file id, since an earlier one is dropped first. The timers are
// children of this object and go with it.
void TransferSession::_start_receive_wait(const QString& file_id, const QString& filename) {
    _stop_receive_wait(file_id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_receive_wait_ms);
    QObject::connect(timer, &QTimer::timeout, this, [this, file_id, filename] {
        _stop_receive_wait(file_id);
        const QString note = QStringLiteral("No data came for '%1'").arg(filename);
        // Given up on: the file's entry goes, and a late file_ready for it starts nothing.
        _xfer->cancel_receive(file_id, note);
        // Already finished, or no longer in the batch: there is nothing to count and the note is
        // not shown.
        if (!_recv->finish(file_id, false)) {
            return;
        }
        _finish_recv_if_complete();
        // Set last, because finishing the batch clears the status line.
        _status(note);
    });
    _receive_waits.insert(file_id, timer);
    timer->start();
}

// Harmless for an id without a timer. The deletion is deferred because this also runs from the
// timer's own timeout handler, which must return before the timer is destroyed.
void TransferSession::_stop_receive_wait(const QString& file_id) {
    QTimer* timer = _receive_waits.take(file_id);
    if (timer != nullptr) {
        timer->stop();
        timer->deleteLater();
    }
}

void TransferSession::_on_recv_started(const QString& file_id, const QString&) {
    _stop_receive_wait(file_id);
    if (!_recv->ids.contains(file_id) || _recv->finished.contains(file_id)) {
        // Data for a file given up on (or announced before a reset) still arrives: it joins the current
        // batch and is counted like any other file.
        _recv->finished.remove(file_id);
        _recv->ids.insert(file_id);
    }
    // Each file starts its own percentage, so reports of this one are not held against the 100 of
    // the file before.
    _recv->last_pct = -1;
    _show(true, 0, QStringLiteral("Receiving… 0%"));
    _status(QStringLiteral("Receiving %1 file(s)").arg(_recv->total()));
}

void TransferSession::_on_recv_progress(int percent) {
    if (percent <= _recv->last_pct) {
        return;
    }
    _recv->last_pct = percent;
    _show(true, percent, QStringLiteral("Receiving… %1%").arg(percent));
}

// `failure` carries the result from step to step: each step runs only while it is empty. On a
// failure the file stays at `path` and the message says so, because the user has to find it there.
void TransferSession::_on_recv_done(const QString& file_id, const QString& path) {
    QString folder;
    QString failure;
    try {
        folder = QDir(_cfg->get_download_dir()).absolutePath();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what()) + QStringLiteral("; the file is kept in %1").arg(path);
    }
    if (failure.isEmpty() && !QDir().mkpath(folder)) {
        failure = QStringLiteral("Could not create the download folder %1; the file is kept in %2").arg(folder, path);
    }
    if (failure.isEmpty()) {
        const QString destination = free_destination(folder, QFileInfo(path).fileName());
        const QString error = move_into_place(path, destination);
        if (error.isEmpty()) {
            // Each download has a folder of its own, named after the file id; it goes once empty.
            const QFileInfo parent(QFileInfo(path).absolutePath());
            // The name check keeps any other parent folder from being removed, and rmdir leaves a
            // folder that still holds something.
            if (parent.fileName() == file_id) {
                QDir().rmdir(parent.absoluteFilePath());
            }
        } else {
            failure = QStringLiteral("'%1' could not be saved in %2: %3; the file is kept in %4")
                          .arg(QFileInfo(path).fileName(), folder, error, path);
        }
    }
    // A file that outlived a reset is not in the batch any more; it is added so that finish()
    // below accepts it.
    if (!_recv->ids.contains(file_id)) {
        _recv->ids.insert(file_id);
    }
    // The constructor asked for receipts after saving, so this call must come on both outcomes and
    // only once the move has been tried. It precedes the boxes, which therefore do not delay it.
    _xfer->file_saved(file_id, failure.isEmpty(), failure);
    _recv->finish(file_id, failure.isEmpty());
    if (!failure.isEmpty()) {
        _show(false);
        _status(QString());
    }
    // Ends the batch before the error box opens, so requests arriving during that box start from
    // clean counters. The folder goes along so that the summary names the one used here.
    _finish_recv_if_complete(folder);
    if (!failure.isEmpty()) {
        _tell(UserMessage::Kind::critical, QStringLiteral("Save Error"), failure);
    }
}

// `folder` is empty when the last file to finish was declined, failed or timed out; the name is
// then read from the configuration. If that throws, the box still appears, with no folder name.
// Without a single saved file there is neither box nor files_received.
void TransferSession::_finish_recv_if_complete(const QString& folder) {
    if (!_recv->complete()) {
        return;
    }
    // Counters first: a request that comes while the box is open starts a new batch.
    const int saved = _recv->done;
    _recv->clear();
    _show(false);
    _status(QString());
    if (saved > 0) {
        QString shown = folder;
        if (shown.isEmpty()) {
            try {
                shown = QDir(_cfg->get_download_dir()).absolutePath();
            } catch (const std::exception&) {
            }
        }
        Q_EMIT files_received();
        _tell(UserMessage::Kind::information, QStringLiteral("Files Received"),
              QStringLiteral("%1 file(s) saved to %2").arg(saved).arg(shown));
    }
}

void TransferSession::_on_recv_error(const QString& file_id, const QString& message) {
    _stop_receive_wait(file_id);
    // The result is not needed: the message is shown even for a file outside the batch, while the
    // counters change only for one inside it.
    _recv->finish(file_id, false);
    _show(false);
    _status(QString());
    _finish_recv_if_complete();
    _tell(UserMessage::Kind::critical, QStringLiteral("Receive Error"), message);
}

// --- the rest ------------------------------------------------------------------------------------------

LanResolver TransferSession::lan_resolver() const {
    return [state = _state](const QString& file_id) -> std::optional<LanFileRecord> {
        std::lock_guard lock(state->mutex);
        if (state->xfer == nullptr) {
            return std::nullopt;
        }
        const auto send = state->xfer->pending_send(file_id);
        // A file whose token is still on its way is not announced yet: nothing to serve.
        if (!send || send->path.isEmpty() || send->token.isEmpty()) {
            return std::nullopt;
        }
        return LanFileRecord{send->path, send->token, QFileInfo(send->path).fileName(),
                             state->xfer->lan_progress_reporter(file_id)};
    };
}

// Archiving and unfinished receives are cancelled, but sends already announced are not stopped
// here. Their late reports no longer match the empty batch and are not counted, while _remove_temp
// still deletes their archives.
void TransferSession::reset() {
    _cancel_archiving();
    for (const QString& file_id : std::as_const(_recv->ids)) {
        if (!_recv->finished.contains(file_id)) {
            _xfer->cancel_receive(file_id, QStringLiteral("The receiving device signed out"));
        }
    }
    _send->clear();
    _recv->clear();
    // All waits end together; a timer left running would fire later and put its note on the
    // cleared status line.
    for (QTimer* timer : std::as_const(_receive_waits)) {
        timer->stop();
        timer->deleteLater();
    }
    _receive_waits.clear();
    _show(false);
    _status(QString());
}

} // namespace ostrelo
