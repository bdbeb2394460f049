/*
 * Connects the main page's wormhole panel to the WormholeController: page signals become create,
 * join, share, leave and send actions, and controller signals fill, update or hide the panel. The
 * last member list is kept in _members, so that a send can tell whether the target belongs to
 * another account. Sends to members take the file chooser from TransferView but start the batch on
 * its session directly. Dialogs run nested event loops, so controller state read before one opens
 * can be out of date when it closes.
 */
#include "ostrelo/gui/wormhole_view.h"

#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/controllers/transfer_session.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/gui/transfer_view.h"
#include "ostrelo/gui/wait_cursor.h"

#include <QDialog>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrelo {
namespace {

// A missing, non-string or empty username all come out of toString() as an empty string, and so
// all show as "unknown".
QString member_name(const QJsonObject& member) {
    const QString name = member.value(QStringLiteral("username")).toString();
    return name.isEmpty() ? QStringLiteral("unknown") : name;
}

} // namespace

// Whole minutes only, with the remaining seconds dropped: 3725 seconds give 62 minutes, shown as
// "Expires in 1h 2m", and 59 seconds give "Expires in 0m".
QString expiry_text(qint64 seconds_remaining) {
    qint64 minutes = seconds_remaining / 60;
    const qint64 hours = minutes / 60;
    minutes %= 60;
    if (hours != 0) {
        return QStringLiteral("Expires in %1h %2m").arg(hours).arg(minutes);
    }
    return QStringLiteral("Expires in %1m").arg(minutes);
}

// Shows just the first 8 characters of the device ID. The empty check keeps a member without an ID
// from being marked "(you)" when our own ID is unavailable and empty too. The three-argument arg()
// fills all places in one pass, so a username containing "%2" is not expanded.
QString member_item_text(const QJsonObject& member, const QString& own_device_id) {
    const QString device_id = member.value(QStringLiteral("device_id")).toString();
    const QString suffix = !device_id.isEmpty() && device_id == own_device_id ? QStringLiteral(" (you)") : QString();
    return QStringLiteral("@%1  \u2014  %2\u2026%3").arg(member_name(member), device_id.left(8), suffix);
}

QString member_tool_tip(const QJsonObject& member) {
    return QStringLiteral("Username: @%1\nDevice ID: %2")
        .arg(member_name(member), member.value(QStringLiteral("device_id")).toString());
}

WormholeView::WormholeView(MainPage* page, WormholeController* wh, TransferView* transfers,
                           std::function<QString()> user_fn, std::function<QString()> device_id_fn,
                           QWidget* dialog_parent, QObject* parent)
    : QObject(parent), _page(page), _wh(wh), _transfers(transfers), _user_fn(std::move(user_fn)),
      _device_id_fn(std::move(device_id_fn)), _dialog_parent(dialog_parent) {
    QObject::connect(page, &MainPage::create_wormhole_requested, this, &WormholeView::_on_create);
    QObject::connect(page, &MainPage::join_wormhole_requested, this, &WormholeView::_on_join);
    QObject::connect(page, &MainPage::share_wormhole_requested, this, &WormholeView::share_wormhole_id);
    QObject::connect(page, &MainPage::leave_wormhole_requested, this, [this] { _wh->leave(); });
    QObject::connect(page, &MainPage::send_file_to_member, this, &WormholeView::_on_send_to_member);

    QObject::connect(wh, &WormholeController::created, this, &WormholeView::_on_active);
    QObject::connect(wh, &WormholeController::joined, this, &WormholeView::_on_active);
    QObject::connect(wh, &WormholeController::left, this, &WormholeView::_hide_panel);
    // The panel is hidden before the box opens, because exec() blocks this handler until the user
    // closes it.
    QObject::connect(wh, &WormholeController::expired, this, [this] {
        _hide_panel();
        _box(QMessageBox::Information, QStringLiteral("Wormhole Expired"),
             QStringLiteral("This wormhole has expired and you have been disconnected."));
    });
    QObject::connect(wh, &WormholeController::members_updated, this, &WormholeView::_on_members);
    QObject::connect(wh, &WormholeController::expiry_tick, this,
                     [this](int seconds) { _page->wh_expiry_label->setText(expiry_text(seconds)); });
    // A call under way shows as a busy cursor; the window answers all the while.
    QObject::connect(wh, &WormholeController::busy_changed, this, [](bool busy) {
        // Override cursors form a stack, so each true has to be followed by exactly one false; an
        // unmatched true would leave the busy cursor on.
        if (busy) {
            QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        } else {
            QGuiApplication::restoreOverrideCursor();
        }
    });
    QObject::connect(wh, &WormholeController::error, this, [this](const QString& message) {
        _box(QMessageBox::Critical, QStringLiteral("Wormhole Error"), message);
    });
}

WormholeView::~WormholeView() = default;

// Turns an unset callback, or one that throws a std::exception, into an empty string, so that
// slots can use the result without handling errors. is_other_account() calls its callback directly
// instead, because there a failure must not look like an empty name.
QString WormholeView::_text(const std::function<QString()>& fn) {
    try {
        return fn ? fn() : QString();
    } catch (const std::exception&) {
        return QString();
    }
}

// The cursor guard is declared before the box and therefore outlives it, keeping the arrow over a
// busy cursor until the box has closed.
void WormholeView::_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
    const NormalCursor normal;
    QMessageBox box(icon, title, text, QMessageBox::Ok, _dialog_parent);
    box.exec();
}

void WormholeView::_on_create() {
    // One wormhole at a time: the one before is left, not kept joined in the background.
    _wh->leave();
    // The callbacks are asked at each use, so a change of user or device since construction is
    // picked up.
    _wh->create(_text(_user_fn), _text(_device_id_fn));
}

void WormholeView::_on_join() {
    bool ok = false;
    const QString entry = QInputDialog::getText(
        _dialog_parent, QStringLiteral("Join Wormhole"),
        QStringLiteral("Enter the Wormhole ID shared with you\n(works across different accounts):"), QLineEdit::Normal,
        QString(), &ok);
    // IDs are compared in upper case without surrounding spaces: " ab12 " is joined as "AB12".
    const QString id = entry.trimmed().toUpper();
    if (!ok || id.isEmpty()) {
        return;
    }
    // Leaving comes after the checks, so cancelling or entering only blanks keeps the current
    // wormhole.
    _wh->leave();
    _wh->join(_text(_user_fn), _text(_device_id_fn), id);
}

// Serves both created and joined, which deliver the same data.
void WormholeView::_on_active(const QString& wormhole_id, const QString&, const QJsonArray& members,
                              const QDateTime& expiry) {
    _page->wh_id_label->setText(wormhole_id);
    // Until the first tick, a minute away, the text comes from the expiry instant.
    _page->wh_expiry_label->setText(expiry_text(QDateTime::currentDateTimeUtc().secsTo(expiry)));
    _page->wh_frame->show();
    _page->wh_expiry_label->show();
    _on_members(members);
}

// Hides without clearing: the labels and _members keep their last contents until the next wormhole
// or reset().
void WormholeView::_hide_panel() {
    _page->wh_frame->hide();
    _page->wh_expiry_label->hide();
}

// Rebuilds the whole list from each update, so a selection in it is lost. The copy in _members is
// what is_other_account() searches later.
void WormholeView::_on_members(const QJsonArray& members) {
    _members = members;
    const QString own = _text(_device_id_fn);
    _page->wh_members->clear();
    for (const QJsonValue& value : members) {
        const QJsonObject member = value.toObject();
        auto* item = new QListWidgetItem(member_item_text(member, own));
        // The visible text is shortened, so the full device ID travels in the item's data.
        item->setData(Qt::UserRole, member.value(QStringLiteral("device_id")).toString());
        item->setToolTip(member_tool_tip(member));
        // The list takes ownership of the item, and the clear() of the next update deletes it.
        _page->wh_members->addItem(item);
    }
}

// The first entry with this device ID decides. A member without a username counts as another
// account, and so does any named member while our own user is empty. An exception from _user_fn
// passes through to the caller.
bool WormholeView::is_other_account(const QString& device_id) const {
    const QString own_user = _user_fn ? _user_fn() : QString();
    for (const QJsonValue& value : _members) {
        const QJsonObject member = value.toObject();
        if (member.value(QStringLiteral("device_id")).toString() == device_id) {
            const QString name = member.value(QStringLiteral("username")).toString();
            return name.isEmpty() || name != own_user;
        }
    }
    return false; // not in the last list: nothing tells it apart from our own devices
}

void WormholeView::_on_send_to_member(const QString& device_id) {
    const auto topic = _wh->topic();
    // Checked before the chooser opens, so nobody picks files for a wormhole that is not there.
    if (!topic || device_id.isEmpty()) {
        return;
    }
    const QStringList paths = _transfers->choose_files(QDir::currentPath());
    if (paths.isEmpty()) {
        return;
    }
    bool plain = false;
    try {
        plain = is_other_account(device_id);
    } catch (const std::exception&) {
        plain = true; // the account cannot be told: ask as for another account's device
    }
    if (plain) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Send Without Encryption?"),
                        QStringLiteral("Files for another account cannot be end-to-end encrypted. When they cannot "
                                       "go over the local network they travel through the relay without it. "
                                       "Send anyway?"),
                        QMessageBox::Yes | QMessageBox::No, _dialog_parent);
        // With No as the default, pressing Enter does not send by accident; closing the box also
        // returns something other than Yes and stops here.
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes) {
            return;
        }
    }
    // The wormhole may have ended while the dialogs were open.
    const auto now_topic = _wh->topic();
    if (!now_topic) {
        return;
    }
    // Uses the topic read after the dialogs, not the earlier one. `plain` is true here only if the
    // user answered Yes. Starting on the session itself bypasses TransferView's send guard, which
    // judges devices of the account only.
    _transfers->transfers()->start_send_batch(paths, device_id, *now_topic, plain);
}

// Does nothing without a current wormhole. The dialog lives on the stack, and the widgets added to
// its layout become its children, so they are destroyed with it on return.
void WormholeView::share_wormhole_id() {
    const auto id = _wh->wormhole_id();
    if (!id) {
        return;
    }
    QDialog dialog(_dialog_parent);
    dialog.setObjectName(QStringLiteral("share_dialog"));
    dialog.setWindowTitle(QStringLiteral("Share Wormhole ID"));
    dialog.setModal(true);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setSpacing(12);
    layout->setContentsMargins(24, 20, 24, 20);

    auto* id_label = new QLabel(*id);
    id_label->setObjectName(QStringLiteral("share_id_label"));
    QFont font;
    font.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("Fira Code"), QStringLiteral("Courier New")});
    font.setPointSize(18);
    font.setBold(true);
    id_label->setFont(font);
    // The window's style sheet sets every widget's font; the label's own sheet wins over it.
    id_label->setStyleSheet(QStringLiteral(
        "font-family: \"JetBrains Mono\", \"Fira Code\", \"Courier New\"; font-size: 18pt; font-weight: 700;"));
    id_label->setAlignment(Qt::AlignCenter);
    id_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(id_label);

    auto* hint =
        new QLabel(QStringLiteral("Share this ID with anyone — they can join\neven from a different account."));
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(subtext_style());
    layout->addWidget(hint);

    auto* copy = new QPushButton(QStringLiteral("Copy to Clipboard"));
    copy->setObjectName(QStringLiteral("copy_btn"));
    copy->setStyleSheet(accent_btn_style());
    // The ID is captured by value, so the button copies what the label shows even if the wormhole
    // ends while the dialog is open.
    QObject::connect(copy, &QPushButton::clicked, &dialog, [copy, text = *id] {
        set_clipboard_text(text);
        copy->setText(QStringLiteral("Copied ✓"));
    });
    layout->addWidget(copy);
    dialog.exec();
}

// Clears everything itself rather than relying on the controller's left signal, which only hides
// the panel. With _members empty, is_other_account() returns false for every device until a new
// list arrives.
void WormholeView::reset() {
    if (_wh->active()) {
        _wh->leave();
    }
    _hide_panel();
    _members = QJsonArray();
    _page->wh_members->clear();
    _page->wh_id_label->clear();
    _page->wh_expiry_label->clear();
}

} // namespace ostrelo
