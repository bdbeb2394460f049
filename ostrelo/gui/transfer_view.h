#pragma once

// The main page's side of file transfers: send batches started from the device menu, drops and the
// wormhole member menu, the progress bar and status line, the completion and error boxes, and moving
// received files into the download folder under a free name. Holds the batch accounting (per file id).
// Owned by the main window; GUI thread only, except resolve_lan_file (any thread).

#include "ostrelo/lan.h"
#include "ostrelo/thread_relay.h"

#include <QHash>
#include <QMessageBox>

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QWidget;

namespace ostrelo {

class ConfigManager;
class MainPage;
class TransferController;

// "report.pdf" → {"report", ".pdf"}; "archive.tar.gz" → {"archive.tar", ".gz"}; ".bashrc" → {".bashrc", ""}.
std::pair<QString, QString> split_file_name(const QString& name);
// The first of "{dir}/{name}", "{dir}/{base} (1){ext}", "{dir}/{base} (2){ext}", … where nothing exists.
QString free_destination(const QString& dir, const QString& name);

class TransferView : public QObject {
    Q_OBJECT
public:
    // `dialog_parent` parents every box and file dialog; `play_notification` plays the sound (it checks
    // the sound setting itself). The view connects the page's send signals and the controller's signals.
    TransferView(MainPage* page, TransferController* xfer, ConfigManager* cfg, QWidget* dialog_parent,
                 std::function<void()> play_notification, QObject* parent = nullptr);
    ~TransferView() override;

    // Router hooks, called by the window for channel messages from other devices.
    // file_ack: the progress pre-check for a pending send, then the controller's handling.
    void route_file_ack(const QJsonObject& msg);
    // file_request: the controller's handling; an accepted file joins the receive batch. Returns whether
    // it was accepted.
    bool route_file_request(const QJsonObject& msg);
    void route_file_ready(const QJsonObject& msg);

    // File chooser ("Select files to send"), then a send batch to `device_id` (`ack_topic` empty: the
    // account topic).
    void initiate_send(const QString& device_id, const QString& ack_topic = QString(),
                       const QString& start_dir = QString());
    // Starts a send batch of `paths` to `target`. `plain_relay`: relay payloads go unencrypted (files
    // for a device of another account, after the user agreed).
    void start_send_batch(const QStringList& paths, const QString& target, const QString& ack_topic = QString(),
                          bool plain_relay = false);

    // Looks up a pending send for the LAN server. Safe from any thread, also after the view is gone
    // (then it finds nothing).
    LanResolver lan_resolver() const;

    // Sign-out: forget both batches, hide the progress, clear the status.
    void reset();

    // The file chooser of initiate_send ("Select files to send", "All files (*)", several files).
    QStringList choose_files(const QString& start_dir = QString());
    // How long an accepted file may wait for its data before it counts as failed (10 minutes).
    void set_receive_wait(int ms);

private:
    struct State;
    struct Batch;
    struct Packed;

    // The part of start_send_batch after any folders are archived: announces `paths`, shows the refusals
    // (`refusals` first), then `notices`. `temp_dirs` maps a zip path to the folder that holds it.
    void _announce(const QStringList& paths, const QString& target, const QString& ack_topic, bool plain_relay,
                   QStringList refusals, const QStringList& notices, const QHash<QString, QString>& temp_dirs);
    void _on_archived(int run, const std::vector<Packed>& packed, const QString& target, const QString& ack_topic,
                      bool plain_relay);
    void _cancel_archiving();
    void _remove_temp(const QString& file_id);

    void _box(QMessageBox::Icon icon, const QString& title, const QString& text);
    void _show_sending();
    void _on_send_progress(int percent);
    void _on_send_done(const QString& file_id);
    void _on_send_error(const QString& message);
    void _on_file_send_error(const QString& file_id, const QString& message);
    void _finish_send_if_complete();
    void _start_receive_wait(const QString& file_id, const QString& filename);
    void _stop_receive_wait(const QString& file_id);
    void _on_recv_started(const QString& file_id, const QString& filename);
    void _on_recv_progress(int percent);
    void _on_recv_done(const QString& file_id, const QString& path);
    void _on_recv_error(const QString& file_id, const QString& message);
    void _finish_recv_if_complete(const QString& folder = QString());

    std::shared_ptr<State> _state;
    MainPage* _page;
    TransferController* _xfer;
    ConfigManager* _cfg;
    QWidget* _dialog_parent;
    std::function<void()> _play_notification;
    std::unique_ptr<Batch> _send;
    std::unique_ptr<Batch> _recv;
    int _receive_wait_ms;
    QHash<QString, QTimer*> _receive_waits;
    bool _announcing = false;
    QStringList _refusals;
    std::shared_ptr<ThreadRelay<TransferView>> _relay;
    // Folders being archived for a batch: the run number tells a current result from a superseded one.
    int _archive_run = 0;
    std::shared_ptr<std::atomic<bool>> _archive_cancel;
    int _archive_pct = -1;
    // Announced file id → temporary folder holding its zip, removed when that send ends.
    QHash<QString, QString> _temp_zips;
};

} // namespace ostrelo
