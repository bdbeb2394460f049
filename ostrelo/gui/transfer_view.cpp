/*
 * Connects the main page to the transfer session in both directions: file choices and drops become
 * send batches, and the session's progress, status and messages return to the page or open as
 * boxes. Chosen and dropped files meet in _send(), where the guard may take a batch over before it
 * reaches the session.
 */
#include "ostrelo/gui/transfer_view.h"

#include "ostrelo/controllers/transfer_session.h"
#include "ostrelo/gui/message_boxes.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/user_message.h"

#include <QFileDialog>

namespace ostrelo {

// Passing `this` as context ends the connections with this object. The page and the session are
// held as plain pointers and not owned.
TransferView::TransferView(MainPage* page, TransferSession* transfers, QWidget* dialog_parent, QObject* parent)
    : QObject(parent), _page(page), _transfers(transfers), _dialog_parent(dialog_parent) {
    QObject::connect(page, &MainPage::send_file, this, [this](const QString& id) { initiate_send(id); });
    QObject::connect(page, &MainPage::files_dropped, this,
                     [this](const QStringList& paths, const QString& id) { _send(paths, id); });
    QObject::connect(
        transfers, &TransferSession::progress_changed, this,
        [this](bool visible, int value, const QString& text) { _page->set_progress(visible, value, text); });
    QObject::connect(transfers, &TransferSession::file_status_changed, this,
                     [this](const QString& text) { _page->set_file_status(text); });
    QObject::connect(transfers, &TransferSession::message, this,
                     [this](const UserMessage& message) { show_message_box(_dialog_parent, message); });
}

// Returns an empty list when the user cancels, which callers treat as nothing to send.
QStringList TransferView::choose_files(const QString& start_dir) {
    return QFileDialog::getOpenFileNames(_dialog_parent, QStringLiteral("Select files to send"), start_dir,
                                         QStringLiteral("All files (*)"));
}

void TransferView::initiate_send(const QString& device_id, const QString& ack_topic, const QString& start_dir) {
    const QStringList paths = choose_files(start_dir);
    if (!paths.isEmpty()) {
        _send(paths, device_id, ack_topic);
    }
}

// A non-empty `ack_topic` skips the guard altogether, as does having no guard set. When the guard
// returns true the batch is its responsibility, and nothing is started here.
void TransferView::_send(const QStringList& paths, const QString& device_id, const QString& ack_topic) {
    // Only within the account: a wormhole member's presence is not this account's to judge.
    if (ack_topic.isEmpty() && _guard && _guard(paths, device_id)) {
        return;
    }
    _transfers->start_send_batch(paths, device_id, ack_topic);
}

} // namespace ostrelo
