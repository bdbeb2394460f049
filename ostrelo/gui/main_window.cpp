/*
 * Builds the main window and connects its pages, tray icon and dialogs to one Session, which does
 * the account, device, clipboard and connection work. User actions go from a page signal to a
 * session call, and results come back as session signals that change the pages or open a message.
 * The transfer and wormhole views get the session's controllers and handle their own controls on
 * the main page. The window can be hidden while the session runs on; leaving the program goes
 * through _really_quit, which shuts the session down first.
 */
#include "ostrelo/gui/main_window.h"

#include "ostrelo/config.h"
#include "ostrelo/gui/clipboard_notice.h"
#include "ostrelo/gui/message_boxes.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/resources.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/gui/transfer_view.h"
#include "ostrelo/gui/wait_cursor.h"
#include "ostrelo/gui/wormhole_view.h"
#include "ostrelo/session.h"
#include "ostrelo/user_message.h"

#include <QApplication>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QCloseEvent>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

namespace ostrelo {

namespace {

// The position of a name is the index of its page in the stack, so this order and that of the
// addWidget calls in _build_pages must change together.
const QStringList PAGE_NAMES = {QStringLiteral("sign_in"), QStringLiteral("sign_up"), QStringLiteral("forgot"),
                                QStringLiteral("main")};

} // namespace

// The order matters: the views are given the main page and objects of the session, so both must
// exist before them, and _wire connects to the session and the pages. The session starts last,
// from the event loop, when its signals already have their slots.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Ostrelo ") + QString::fromLatin1(APP_VERSION));
    resize(500, 680);
    setStyleSheet(APP_STYLESHEET);

    _session = new Session(Session::Options(), this);
    _build_tray();
    _build_pages();
    _transfer_view = new TransferView(_main_page, _session->transfers(), this, this);
    _transfer_view->set_send_guard([this](const QStringList& paths, const QString& device_id) {
        return _ask_before_sending_to_offline(paths, device_id);
    });
    _wormhole_view = new WormholeView(
        _main_page, _session->wormhole_controller(), _transfer_view, [this] { return signed_in_user(); },
        [this] { return own_device_id(); }, this, this);
    _wire();

    // The stored sign-in decides the page now; the network steps run once the window shows.
    show_page(_session->signed_in() ? QStringLiteral("main") : QStringLiteral("sign_in"));
    QTimer::singleShot(0, this, [this] {
        show_clipboard_focus_notice(this);
        _session->start();
    });
}

// Qt would delete these children by itself, but not in an order to rely on, so they are deleted
// here by hand. A deleted child leaves its parent's list and is not deleted twice.
MainWindow::~MainWindow() {
    // The views go while the session objects they were given still exist.
    delete _wormhole_view;
    delete _transfer_view;
    delete _session;
}

void MainWindow::bring_to_front() {
    // Clears the minimized bit alone, so a window that was maximized before comes back maximized.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::show_page(const QString& name) {
    const int index = PAGE_NAMES.indexOf(name);
    // An unknown name gives -1 and leaves the current page as it is.
    if (index >= 0) {
        _stack->setCurrentIndex(index);
    }
}

QString MainWindow::current_page_name() const {
    // An index outside the list gives an empty string, for instance the -1 of a stack without
    // pages.
    return PAGE_NAMES.value(_stack->currentIndex());
}

// This and the short methods down to _on_toggle_conn keep nothing in the window. They ask the
// session at the moment of the call, so there is no second copy to bring up to date after a
// sign-in or sign-out.
QString MainWindow::own_device_id() const {
    return _session->own_device_id();
}
QString MainWindow::signed_in_user() const {
    return _session->user();
}
QString MainWindow::account_topic() const {
    return _session->account_topic();
}
MQTTClient* MainWindow::mqtt() const {
    return _session->mqtt();
}
bool MainWindow::mqtt_connected() const {
    return _session->mqtt_connected();
}
ConfigManager* MainWindow::config() const {
    return _session->config();
}
TransferController* MainWindow::transfer_controller() const {
    return _session->transfer_controller();
}
WormholeController* MainWindow::wormhole_controller() const {
    return _session->wormhole_controller();
}
QString MainWindow::device_alias() const {
    return _session->device_alias();
}
bool MainWindow::notif_sound() const {
    return _session->notif_sound();
}
bool MainWindow::timers_running() const {
    return _session->timers_running();
}
bool MainWindow::background_calls_in_flight() const {
    return _session->background_calls_in_flight();
}
void MainWindow::set_clock(std::function<double()> clock) {
    _session->set_clock(std::move(clock));
}
QHash<QString, double> MainWindow::device_presence() const {
    return _session->device_presence();
}

void MainWindow::_route_mqtt_message(const QString& topic, const QString& text) {
    _session->route_mqtt_message(topic, text);
}
void MainWindow::_check_device_still_registered() {
    _session->check_device_still_registered();
}
void MainWindow::_on_toggle_conn() {
    _session->toggle_connection();
}

// --- Construction ----------------------------------------------------------------------------------------

void MainWindow::_build_tray() {
    _tray = new QSystemTrayIcon(QIcon(ICON_DIR() + QStringLiteral("/ostrelo.png")), this);
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("Show Ostrelo"), this, [this] { show(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit"), this, &MainWindow::_really_quit);
    _tray->setContextMenu(menu);
    connect(_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { _on_tray_activated(static_cast<int>(reason)); });
    _tray->show();
    // closeEvent hides the window and leaves the program in the tray. With Qt's default, closing
    // the last visible window could end the application without passing through _really_quit and
    // the session's shut_down.
    QApplication::setQuitOnLastWindowClosed(false);
}

void MainWindow::_build_pages() {
    _sign_in_page = new SignInPage(this);
    _sign_up_page = new SignUpPage(this);
    _forgot_page = new ForgotPasswordPage(this);
    _main_page = new MainPage(this);
    // Passed as a function, so the page can ask for the id when it needs it and not keep the one
    // known while the window is built.
    _main_page->set_device_id_fn([this] { return own_device_id(); });
    _stack = new QStackedWidget(this);
    _stack->addWidget(_sign_in_page);
    _stack->addWidget(_sign_up_page);
    _stack->addWidget(_forgot_page);
    _stack->addWidget(_main_page);
    setCentralWidget(_stack);
}

// Called once, at the end of the construction: a second call would connect the lambdas again and
// run each action twice. Having `this` as context drops the connections when the window goes.
void MainWindow::_wire() {
    // Authentication pages. The calls block on the service: a wait cursor says so.
    connect(_sign_in_page, &SignInPage::sign_in, this, [this](const QString& email, const QString& password) {
        // Lives until the end of the handler, so the pointer returns to normal however the call
        // ends, also by an exception.
        WaitCursor wait;
        _session->sign_in(email, password);
    });
    connect(_sign_in_page, &SignInPage::to_sign_up, this, [this] { show_page(QStringLiteral("sign_up")); });
    connect(_sign_in_page, &SignInPage::to_forgot, this, [this] { show_page(QStringLiteral("forgot")); });
    connect(_sign_up_page, &SignUpPage::sign_up_request, this,
            [this](const QString& first, const QString& last, const QString& email, const QString& password) {
                WaitCursor wait;
                _session->sign_up_request(first, last, email, password);
            });
    connect(_sign_up_page, &SignUpPage::sign_up_verify, this, [this](const QString& email, const QString& code) {
        WaitCursor wait;
        _session->sign_up_verify(email, code);
    });
    connect(_sign_up_page, &SignUpPage::to_sign_in, this, [this] { show_page(QStringLiteral("sign_in")); });
    connect(_forgot_page, &ForgotPasswordPage::request_reset, this, &MainWindow::_on_forgot_password);
    connect(_forgot_page, &ForgotPasswordPage::to_sign_in, this, [this] { show_page(QStringLiteral("sign_in")); });

    // Main page. Sending, drops and the wormhole controls belong to the two views.
    connect(_main_page, &MainPage::toggle_conn, this, &MainWindow::_on_toggle_conn);
    connect(_main_page, &MainPage::remove_device, this, &MainWindow::_on_remove_device);
    connect(_main_page, &MainPage::rename_device, this, &MainWindow::_on_rename_device);
    connect(_main_page, &MainPage::settings_requested, this, &MainWindow::_open_settings);

    // The session's state and messages.
    connect(_session, &Session::signed_in_changed, this, &MainWindow::_on_signed_in_changed);
    connect(_session, &Session::signup_code_sent, this, [this](const QString& message) {
        // The session may emit this while sign_up_request is still running under its WaitCursor;
        // the message box should then not open under a waiting pointer.
        const NormalCursor normal;
        QMessageBox::information(this, QStringLiteral("Check Your Email"), message);
        _sign_up_page->show_verify();
    });
    connect(_session, &Session::password_reset_done, this, &MainWindow::_on_reset_done);
    connect(_session, &Session::message, this, &MainWindow::_show_message);
    connect(_session, &Session::busy_changed, this, &MainWindow::_on_busy);
    connect(_session, &Session::connected_changed, _main_page, &MainPage::set_connected);
    connect(_session, &Session::devices_changed, this, &MainWindow::_on_devices_updated);
    connect(_session, &Session::presence_changed, this, &MainWindow::_repaint_presence_dots);
    connect(_session, &Session::net_status_changed, _main_page, &MainPage::set_net_status);
    connect(_session, &Session::news_changed, this, &MainWindow::_on_news);
    connect(_session, &Session::local_clipboard_changed, _main_page, &MainPage::show_local_clipboard);
    connect(_session, &Session::clipboard_echo, _main_page, &MainPage::show_received_clipboard);
    // Text from another device goes into both fields, as the latest received text and as what the
    // local clipboard shows.
    connect(_session, &Session::remote_clipboard_received, this, [this](const QString& text) {
        _main_page->show_local_clipboard(text);
        _main_page->show_received_clipboard(text);
    });
    connect(_session, &Session::clipboard_not_synced, _main_page, &MainPage::show_clipboard_not_synced);
    connect(_session, &Session::clipboard_refused, _main_page, &MainPage::show_refused_clipboard);
    connect(_session, &Session::encryption_changed, _main_page, &MainPage::set_encryption);
    connect(_session, &Session::notification_due, this, &MainWindow::_play_notification);
    connect(_session, &Session::file_offered, this,
            [this](const QString& file_id, const QString& device_id, const QString& account, const QString& filename,
                   qint64 size) {
                // The answer may come long after the offer, so the callback holds the session
                // through a QPointer and does nothing once it is gone. `always` counts only
                // together with an acceptance; a refusal applies to this one file.
                ask_file_offer(this, FileOffer{device_id, account, filename, size},
                               [session = QPointer<Session>(_session), file_id](bool accept, bool always) {
                                   if (session.isNull()) {
                                       return;
                                   }
                                   if (accept) {
                                       session->accept_file_offer(file_id, always);
                                   } else {
                                       session->decline_file_offer(file_id);
                                   }
                               });
            });
}

// Handles both directions. Signing in resets the sign-up page and shows the main page; signing out
// empties what the main page shows of the account, so the next user of this window does not see
// the last one's devices, clipboard texts or news.
void MainWindow::_on_signed_in_changed(bool signed_in) {
    // The password typed to sign in is not kept in the hidden page, for the sign-in page after sign-out.
    _sign_in_page->p->clear();
    if (signed_in) {
        _sign_up_page->reset();
        show_page(QStringLiteral("main"));
        return;
    }
    _wormhole_view->reset();
    _main_page->set_connected(false);
    _main_page->list->clear();
    // Emptied together with the list widget, since the remembered devices would otherwise no
    // longer match what is on screen.
    _shown_devices = QJsonArray();
    _main_page->current_clip_text->clear();
    _main_page->last_msg_text->clear();
    _main_page->clip_status_label->clear();
    _main_page->clip_status_label->hide();
    _main_page->news_label->clear();
    _main_page->news_label->hide();
    _main_page->net_status_label->clear();
    show_page(QStringLiteral("sign_in"));
}

void MainWindow::_show_message(const UserMessage& message) {
    show_message_box(this, message);
}

// Qt keeps override cursors on a stack, so each `true` needs exactly one `false` after it. Two
// `true` and one `false` would leave the wait cursor on for the whole application.
void MainWindow::_on_busy(bool busy) {
    if (busy) {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QGuiApplication::restoreOverrideCursor();
    }
}

// Runs the whole reset in one call: request the code, ask for it, ask for the new password, then
// send both. A failed request, a cancelled dialog or an empty input ends it there, and the next
// attempt begins again with a new request.
void MainWindow::_on_forgot_password(const QString& email) {
    bool sent = false;
    {
        // The inner block ends the wait cursor before the dialogs open, as they wait for the user
        // and not for the service.
        WaitCursor wait;
        sent = _session->request_reset(email);
    }
    if (!sent) {
        return;
    }
    bool ok = false;
    const QString code = QInputDialog::getText(
        this, QStringLiteral("Enter Reset Code"),
        QStringLiteral("A code was sent to your email.\nEnter the 6-digit code:"), QLineEdit::Normal, QString(), &ok);
    if (!ok || code.isEmpty()) {
        return;
    }
    const QString password =
        QInputDialog::getText(this, QStringLiteral("Choose New Password"), QStringLiteral("Enter your new password:"),
                              QLineEdit::Password, QString(), &ok);
    if (!ok || password.isEmpty()) {
        return;
    }
    // Only now does the service get the code and the new password. Success comes back as
    // password_reset_done, which leads to _on_reset_done.
    WaitCursor wait;
    _session->complete_reset(email, code, password);
}

void MainWindow::_on_reset_done() {
    // The page changes before the message box blocks, so the sign-in page is already behind it.
    // The signal may arrive while complete_reset still runs under the wait cursor, hence the
    // NormalCursor.
    show_page(QStringLiteral("sign_in"));
    const NormalCursor normal;
    QMessageBox::information(this, QStringLiteral("Password Updated"),
                             QStringLiteral("Your password has been updated. Please sign in."));
}

void MainWindow::_on_news(const QString& text) {
    // Empty news hides the label as well as clearing it, so it takes no room in the layout.
    if (text.isEmpty()) {
        _main_page->news_label->clear();
        _main_page->news_label->hide();
    } else {
        _main_page->news_label->setText(text);
        _main_page->news_label->show();
    }
}

// Each condition that is not met ends in silence: sound switched off, no sound file, no audio
// output. A notification without sound is no error to show.
void MainWindow::_play_notification() {
    if (!_session->notif_sound()) {
        return;
    }
    const QString file = sound_file();
    if (!QFileInfo::exists(file)) {
        return;
    }
    // The media back end is loaded only when a sound is due, and never without an audio output.
    if (QMediaDevices::audioOutputs().isEmpty()) {
        return;
    }
    // Created at the first sound and kept for the later ones; both objects are children of the
    // window and go with it.
    if (_player == nullptr) {
        _player = new QMediaPlayer(this);
        _audio = new QAudioOutput(this);
        _audio->setVolume(0.7F);
        _player->setAudioOutput(_audio);
    }
    _player->setSource(QUrl::fromLocalFile(file));
    _player->play();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Without a tray nothing could bring a hidden window back or end the program: closing quits.
    if (!QSystemTrayIcon::isSystemTrayAvailable() || _tray == nullptr || !_tray->isVisible()) {
        event->accept();
        _really_quit();
        return;
    }
    // The ignored event leaves the window open for Qt; it is only hidden, and the session keeps
    // its connection. The tray message asks for 3000 ms on screen.
    event->ignore();
    hide();
    _tray->showMessage(QStringLiteral("Ostrelo"), QStringLiteral("Running in background. Right-click tray to Quit."),
                       QSystemTrayIcon::Information, 3000);
}

void MainWindow::_on_tray_activated(int reason) {
    const auto why = static_cast<QSystemTrayIcon::ActivationReason>(reason);
    // A single or double click brings the window up. Other reasons are left alone, among them the
    // right click, for which Qt opens the context menu.
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
        show();
        raise();
        activateWindow();
    }
}

// The way out for both the tray menu and a close without a tray. The session shuts down first,
// while the window and its views still exist; quit() then only asks the event loop to end.
void MainWindow::_really_quit() {
    _session->shut_down();
    Q_EMIT quit_requested();
    QApplication::quit();
}

// --- Settings ----------------------------------------------------------------------------------------------

void MainWindow::_open_settings() {
    if (!_session->signed_in()) {
        return;
    }
    // exec() below runs an event loop of its own, so the session can end, and another begin, while
    // the dialog is open. The number noted here tells them apart: if it was 5 and is 6 afterwards,
    // the request to sign out belonged to the old session and is dropped.
    const quint64 generation = _session->generation();
    SettingsDialog dialog(_session->config(), _session->api(), _session->email(), _session->user(), own_device_id(),
                          _session->device_alias(), this);
    connect(&dialog, &SettingsDialog::transfer_mode_changed, _session, &Session::set_transfer_mode);
    connect(&dialog, &SettingsDialog::notif_sound_changed, _session, &Session::set_notif_sound);
    connect(&dialog, &SettingsDialog::rename_done, _session, &Session::refresh_devices);
    dialog.exec();
    // A session that ended while the dialog was open is not signed out a second time.
    if (dialog.sign_out_requested && generation == _session->generation() && _session->signed_in()) {
        // Signing out waits until the dialog has closed, since the dialog works with the session's
        // config and API objects.
        _session->sign_out();
    }
}

// --- Factory -----------------------------------------------------------------------------------------------

MainWindow* main_window_app() {
    // Has no parent, so the caller owns the window and must delete it. The start step queued by
    // the constructor runs only once the caller enters the event loop.
    auto* window = new MainWindow();
    window->show();
    return window;
}

// The send guard of the transfer view. False means the files can go now, because the target is
// this device or is online; true means a question was opened and its answer decides about the
// sending.
bool MainWindow::_ask_before_sending_to_offline(const QStringList& paths, const QString& device_id) {
    if (device_id == _session->own_device_id() || _session->is_online(device_id, _session->now())) {
        return false;
    }
    // The name its item in the device list shows.
    QString name = device_id;
    for (int row = 0; row < _main_page->list->count(); ++row) {
        // Falls back on the device id when no row matches, so the question names the target even
        // if it has left the list.
        if (const QListWidgetItem* item = _main_page->list->item(row); item->data(Qt::UserRole) == device_id) {
            name = item->text();
        }
    }
    // Not modal for the event loop: the window and the connection go on while the question is open.
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Device Offline"),
                                QStringLiteral("%1 is offline. Send when it comes back?").arg(name),
                                QMessageBox::Yes | QMessageBox::No, this);
    // The box frees itself when closed, as nothing else here keeps a pointer to it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::Yes);
    // The paths and the id are captured as copies, because this function has returned long before
    // the answer comes. Only Yes hands them to the session; with No or a closed box nothing is
    // sent.
    connect(box, &QMessageBox::finished, this, [this, paths, device_id](int result) {
        if (result == QMessageBox::Yes) {
            _session->send_when_online(paths, device_id);
        }
    });
    // open() returns at once, unlike exec(), so true goes back to the view while the question is
    // still on screen.
    box->open();
    return true;
}

} // namespace ostrelo
