#pragma once

// The main page's wormhole panel and its actions: create and join from the header menu, the panel
// with id, expiry and members, the "Share Wormhole ID" dialog, leaving, and sending files to a member.
// Owned by the main window; GUI thread only.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QObject>
#include <QString>

#include <functional>

class QWidget;

namespace ostrelo {

class MainPage;
class TransferView;
class WormholeController;

// "Expires in {h}h {m}m", or "Expires in {m}m" under an hour, for a number of seconds left.
QString expiry_text(qint64 seconds_remaining);
// "@{username}  —  {first 8 of id}…{ (you)}"; "unknown" without a user name.
QString member_item_text(const QJsonObject& member, const QString& own_device_id);
// "Username: @{username}\nDevice ID: {device_id}".
QString member_tool_tip(const QJsonObject& member);

class WormholeView : public QObject {
    Q_OBJECT
public:
    // `user_fn` and `device_id_fn` give the signed-in user name and this device's id when called. The
    // view connects the page's wormhole signals and the controller's signals (all but subscribe_topic
    // and unsubscribe_topic, which the window connects to its MQTT connection).
    WormholeView(MainPage* page, WormholeController* wh, TransferView* transfers, std::function<QString()> user_fn,
                 std::function<QString()> device_id_fn, QWidget* dialog_parent, QObject* parent = nullptr);
    ~WormholeView() override;

    // Sign-out: leaves an active wormhole (while the stored login still exists) and hides the panel.
    void reset();

    // The "Share Wormhole ID" dialog (modal); nothing without an active wormhole.
    void share_wormhole_id();
    // Whether the member `device_id` of the last member list belongs to another account (its user name
    // differs from ours, or it has none).
    bool is_other_account(const QString& device_id) const;

private:
    static QString _text(const std::function<QString()>& fn);
    void _box(QMessageBox::Icon icon, const QString& title, const QString& text);
    void _on_create();
    void _on_join();
    void _on_active(const QString& wormhole_id, const QString& topic, const QJsonArray& members,
                    const QDateTime& expiry);
    void _hide_panel();
    void _on_members(const QJsonArray& members);
    void _on_send_to_member(const QString& device_id);

    MainPage* _page;
    WormholeController* _wh;
    TransferView* _transfers;
    std::function<QString()> _user_fn;
    std::function<QString()> _device_id_fn;
    QWidget* _dialog_parent;
    QJsonArray _members; // the last member list, to tell other accounts' devices apart
};

} // namespace ostrelo
