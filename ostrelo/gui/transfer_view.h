#pragma once

// Shows the session's file transfers on the main page: sends started from the device menu and drops go
// to the transfer session, its progress and status go to the page, its messages open as boxes.
// Owned by the main window; GUI thread only.

#include <QObject>
#include <QStringList>

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace ostrelo {

class MainPage;
class TransferSession;
class TransferView : public QObject {
    Q_OBJECT
public:
    // `dialog_parent` parents every box and file dialog.
    TransferView(MainPage* page, TransferSession* transfers, QWidget* dialog_parent, QObject* parent = nullptr);

    // Asked before a batch goes to a device of the account: true when it took the batch over (the device
    // is offline and the user decides), false to send now.
    using SendGuard = std::function<bool(const QStringList& paths, const QString& device_id)>;
    void set_send_guard(SendGuard guard) { _guard = std::move(guard); }

    TransferSession* transfers() const { return _transfers; }

    // File chooser ("Select files to send"), then a send batch to `device_id` (`ack_topic` empty: the
    // account topic).
    void initiate_send(const QString& device_id, const QString& ack_topic = QString(),
                       const QString& start_dir = QString());
    // The file chooser of initiate_send ("Select files to send", "All files (*)", several files).
    QStringList choose_files(const QString& start_dir = QString());

private:
    MainPage* _page;
    TransferSession* _transfers;
    QWidget* _dialog_parent;
    SendGuard _guard;

    void _send(const QStringList& paths, const QString& device_id, const QString& ack_topic = QString());
};

} // namespace ostrelo
