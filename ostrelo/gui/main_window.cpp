#include "ostrelo/gui/main_window.h"

#include "ostrelo/api_client.h"
#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/auth.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/controllers/devices.h"
#include "ostrelo/controllers/transfers.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/file_transfer_manager.h"
#include "ostrelo/gui/clipboard_notice.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/resources.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/gui/transfer_view.h"
#include "ostrelo/gui/wormhole_view.h"
#include "ostrelo/lan.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/platform.h"
#include "ostrelo/gui/wait_cursor.h"

#include <QApplication>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

namespace ostrelo {

namespace {

const QStringList PAGE_NAMES = {QStringLiteral("sign_in"), QStringLiteral("sign_up"), QStringLiteral("forgot"),
                                QStringLiteral("main")};

QString what(const std::exception& failure) {
    return QString::fromUtf8(failure.what());
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), _relay(std::make_shared<ThreadRelay<MainWindow>>(this)) {
    setWindowTitle(QStringLiteral("Ostrelo ") + QString::fromLatin1(APP_VERSION));
    resize(500, 680);
    setStyleSheet(APP_STYLESHEET);

    // A store that cannot make its folder still lets the window open, read-only, on the sign-in page.
    try {
        _cfg = std::make_unique<ConfigManager>();
    } catch (const std::exception& failure) {
        _startup_error = what(failure);
        _cfg = std::make_unique<ConfigManager>(default_credential_store(), ConfigManager::Access::read_only);
    }
    _api = std::make_unique<APIClient>();
    try {
        _device_id = _cfg->get_device_id();
    } catch (const std::exception& failure) {
        _startup_error = what(failure);
    }

    _auth_ctrl = new AuthController(_api.get(), _cfg.get(), this);
    _dev_ctrl = new DeviceController(_api.get(), _cfg.get(), this);
    _clip_ctrl = new ClipboardController(200, this);
    _wh_ctrl = new WormholeController(_api.get(), _cfg.get(), this);
    _lan_server = std::make_unique<LanServer>();
    _ft = new FileTransferManager(this);
    _xfer_ctrl = new TransferController(
        _api.get(), _ft, _lan_server.get(), [this] { return own_device_id(); }, [this] { return account_topic(); },
        15000, this);

    try {
        _notif_sound = _cfg->get_notif_sound();
        _xfer_ctrl->set_transfer_mode(_cfg->get_transfer_mode());
    } catch (const std::exception& failure) {
        _startup_error = what(failure);
    }
    _clock = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };

    _build_tray();
    _build_pages();

    _transfer_view = new TransferView(
        _main_page, _xfer_ctrl, _cfg.get(), this, [this] { _play_notification(); }, this);
    _wormhole_view = new WormholeView(
        _main_page, _wh_ctrl, _transfer_view, [this] { return signed_in_user(); }, [this] { return own_device_id(); },
        this, this);
    // The resolver holds the view's shared state, so the server's threads may call it at any time.
    _lan_server->start(_transfer_view->lan_resolver());

    _wire();

    // The decision between the pages is made now; the network steps run once the window shows.
    std::optional<UserRecord> stored;
    if (_startup_error.isEmpty()) {
        try {
            stored = _cfg->get_user();
        } catch (const std::exception& failure) {
            _startup_error = what(failure);
        }
    }
    if (stored && _startup_error.isEmpty()) {
        _email = stored->email;
        _user = stored->username;
        show_page(QStringLiteral("main"));
    } else {
        _device_id.reset();
        show_page(QStringLiteral("sign_in"));
    }
    QTimer::singleShot(0, this, &MainWindow::_startup);
}

MainWindow::~MainWindow() {
    _relay->cut();
    if (_lan_server) {
        _lan_server->stop();
    }
    // The views go while the store and the client they were given still exist.
    delete _wormhole_view;
    delete _transfer_view;
    _clip_ctrl->detach();
    delete _mqtt;
    _mqtt = nullptr;
}

void MainWindow::bring_to_front() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::show_page(const QString& name) {
    const int index = PAGE_NAMES.indexOf(name);
    if (index >= 0) {
        _stack->setCurrentIndex(index);
    }
}

QString MainWindow::current_page_name() const {
    return PAGE_NAMES.value(_stack->currentIndex());
}

QString MainWindow::account_topic() const {
    if (!_topic_template) {
        return QString();
    }
    QString topic = *_topic_template;
    return topic.replace(QStringLiteral("{username}"), _user.value_or(QString()));
}

double MainWindow::_now() const {
    return _clock();
}

bool MainWindow::background_calls_in_flight() const {
    return _devices_in_flight || _news_in_flight || _check_in_flight || _config_in_flight;
}

void MainWindow::_run_in_background(std::function<void()> work) {
    launch_detached_thread([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // every worker reports its own failures; nothing may end the thread with an exception
        }
    });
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
    QApplication::setQuitOnLastWindowClosed(false);
}

void MainWindow::_build_pages() {
    _sign_in_page = new SignInPage(this);
    _sign_up_page = new SignUpPage(this);
    _forgot_page = new ForgotPasswordPage(this);
    _main_page = new MainPage(this);
    _main_page->set_device_id_fn([this] { return own_device_id(); });
    _stack = new QStackedWidget(this);
    _stack->addWidget(_sign_in_page);
    _stack->addWidget(_sign_up_page);
    _stack->addWidget(_forgot_page);
    _stack->addWidget(_main_page);
    setCentralWidget(_stack);
}

void MainWindow::_wire() {
    // Authentication pages. The controller calls block on the service: a wait cursor says so.
    connect(_sign_in_page, &SignInPage::sign_in, this, [this](const QString& email, const QString& password) {
        WaitCursor wait;
        _auth_ctrl->sign_in(email, password);
    });
    connect(_sign_in_page, &SignInPage::to_sign_up, this, [this] { show_page(QStringLiteral("sign_up")); });
    connect(_sign_in_page, &SignInPage::to_forgot, this, [this] { show_page(QStringLiteral("forgot")); });
    connect(_sign_up_page, &SignUpPage::sign_up_request, this,
            [this](const QString& first, const QString& last, const QString& email, const QString& password) {
                WaitCursor wait;
                _auth_ctrl->sign_up_request(first, last, email, password);
            });
    connect(_sign_up_page, &SignUpPage::sign_up_verify, this, [this](const QString& email, const QString& code) {
        WaitCursor wait;
        _auth_ctrl->sign_up_verify(email, code);
    });
    connect(_sign_up_page, &SignUpPage::to_sign_in, this, [this] { show_page(QStringLiteral("sign_in")); });
    connect(_forgot_page, &ForgotPasswordPage::request_reset, this, &MainWindow::_on_forgot_password);
    connect(_forgot_page, &ForgotPasswordPage::to_sign_in, this, [this] { show_page(QStringLiteral("sign_in")); });

    // Main page. Sending, drops and the wormhole controls belong to the two views.
    connect(_main_page, &MainPage::toggle_conn, this, &MainWindow::_on_toggle_conn);
    connect(_main_page, &MainPage::remove_device, this, &MainWindow::_on_remove_device);
    connect(_main_page, &MainPage::rename_device, this, &MainWindow::_on_rename_device);
    connect(_main_page, &MainPage::settings_requested, this, &MainWindow::_open_settings);

    // Authentication controller.
    connect(_auth_ctrl, &AuthController::signed_in, this, &MainWindow::_on_signed_in);
    connect(_auth_ctrl, &AuthController::signed_up, this, &MainWindow::_on_signed_up);
    connect(_auth_ctrl, &AuthController::signup_token_sent, this, [this](const QString& message) {
        QMessageBox::information(this, QStringLiteral("Check Your Email"), message);
        _sign_up_page->show_verify();
    });
    connect(_auth_ctrl, &AuthController::password_reset_done, this, &MainWindow::_on_reset_done);
    connect(_auth_ctrl, &AuthController::error, this,
            [this](const QString& message) { QMessageBox::critical(this, QStringLiteral("Error"), message); });

    // Device controller (rename and remove; the periodic list comes from the worker threads).
    connect(_dev_ctrl, &DeviceController::devices_updated, this, &MainWindow::_on_devices_updated);
    // Queued: the boxes of a removal open after the wait cursor is gone.
    connect(_dev_ctrl, &DeviceController::device_removed, this, &MainWindow::_on_device_removed, Qt::QueuedConnection);
    connect(_dev_ctrl, &DeviceController::device_renamed, this, &MainWindow::_refresh_devices);
    connect(_dev_ctrl, &DeviceController::error, this, &MainWindow::_on_device_error);

    // Transfer controller: its other signals belong to the transfer view.
    connect(_xfer_ctrl, &TransferController::publish_requested, this, &MainWindow::_publish);

    // Wormhole controller: the view takes the rest.
    connect(_wh_ctrl, &WormholeController::subscribe_topic, this, &MainWindow::_subscribe_topic);
    connect(_wh_ctrl, &WormholeController::unsubscribe_topic, this, &MainWindow::_unsubscribe_topic);
}

void MainWindow::_startup() {
    show_clipboard_focus_notice(this);
    if (!_startup_error.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error"), _startup_error);
        return;
    }
    if (!_user) {
        return; // signed out: nothing happens until the user acts
    }
    _refresh_devices();
    if (_device_id) {
        _connect_mqtt(); // loads the remote configuration first
    } else {
        _load_remote_config();
    }
    _start_timers();
    _load_news();
}

// --- Authentication flows --------------------------------------------------------------------------------

void MainWindow::_on_signed_in(const QString& email, const QString& username, const QJsonObject& creds) {
    _email = email;
    _user = username;
    _user_disconnected = false;
    ++_session;
    if (!_device_id) {
        try {
            const auto stored = _cfg->get_device_id();
            if (stored) {
                _device_id = stored;
            } else {
                WaitCursor wait;
                const auto registered = _api->register_device(
                    email, username, creds.value(QStringLiteral("password")).toString(), _detect_platform());
                if (registered) {
                    _cfg->set_device_id(*registered);
                    _device_id = registered;
                }
            }
        } catch (const std::exception& failure) {
            show_page(QStringLiteral("main"));
            _enter_signed_in();
            QMessageBox::critical(this, QStringLiteral("Error"),
                                  QStringLiteral("Could not register this device: %1").arg(what(failure)));
            return;
        }
    }
    show_page(QStringLiteral("main"));
    _enter_signed_in();
}

void MainWindow::_on_signed_up(const QString& email, const QString& username, const QJsonObject&) {
    _email = email;
    _user = username;
    _user_disconnected = false;
    ++_session;
    try {
        _device_id = _cfg->get_device_id();
    } catch (const std::exception&) {
        _device_id.reset();
    }
    _sign_up_page->reset();
    show_page(QStringLiteral("main"));
    _enter_signed_in();
}

void MainWindow::_enter_signed_in() {
    _refresh_devices();
    if (_device_id) {
        _connect_mqtt();
    } else {
        _load_remote_config();
    }
    _start_timers();
    _load_news();
}

void MainWindow::_on_forgot_password(const QString& email) {
    bool sent = false;
    {
        WaitCursor wait;
        sent = _auth_ctrl->request_reset_token(email);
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
    WaitCursor wait;
    _auth_ctrl->complete_reset(email, code, password);
}

void MainWindow::_on_reset_done() {
    show_page(QStringLiteral("sign_in"));
    QMessageBox::information(this, QStringLiteral("Password Updated"),
                             QStringLiteral("Your password has been updated. Please sign in."));
}

void MainWindow::_on_sign_out() {
    const auto failure = _end_session(true);
    if (failure) {
        QMessageBox::critical(this, QStringLiteral("Error"), *failure);
    }
}

std::optional<QString> MainWindow::_end_session(bool tell_service) {
    if (_ending_session) {
        return std::nullopt;
    }
    _ending_session = true;
    _stop_timers();
    ++_session; // results of calls still under way belong to the ended session

    // The wormhole is left first, while the login that it needs is still stored.
    _wormhole_view->reset();

    _drop_mqtt();
    if (tell_service && _device_id) {
        try {
            WaitCursor wait;
            const auto creds = _cfg->get_mqtt_creds();
            if (creds) {
                _api->remove_device(_email.value_or(QString()), _user.value_or(QString()), creds->password,
                                    *_device_id);
            }
        } catch (const std::exception&) {
            // signing out goes on when the service cannot be told
        }
    }

    std::optional<QString> failure;
    try {
        _cfg->clear_all();
    } catch (const std::exception& error) {
        failure = QStringLiteral("Could not remove the stored sign-in: %1").arg(what(error));
    }

    _email.reset();
    _user.reset();
    _device_id.reset();
    _device_alias.clear();
    _device_presence.clear();
    _user_disconnected = false;
    _main_page->set_connected(false);
    _main_page->list->clear();
    _main_page->current_clip_text->clear();
    _main_page->last_msg_text->clear();
    _main_page->news_label->clear();
    _main_page->news_label->hide();
    _main_page->net_status_label->clear();
    _transfer_view->reset();

    // The store is back to its defaults; the window follows it.
    try {
        _notif_sound = _cfg->get_notif_sound();
        _xfer_ctrl->set_transfer_mode(_cfg->get_transfer_mode());
    } catch (const std::exception&) {
        _notif_sound = true;
        _xfer_ctrl->set_transfer_mode(QStringLiteral("automatic"));
    }
    show_page(QStringLiteral("sign_in"));
    _ending_session = false;
    return failure;
}

// --- Timers, periodic calls, news, sound ----------------------------------------------------------------

void MainWindow::_start_timers() {
    _stop_timers();
    _refresh_timer = new QTimer(this);
    _refresh_timer->setInterval(REFRESH_INTERVAL);
    connect(_refresh_timer, &QTimer::timeout, this, &MainWindow::_on_refresh_tick);
    _refresh_timer->start();
    _device_timer = new QTimer(this);
    _device_timer->setInterval(REFRESH_INTERVAL);
    connect(_device_timer, &QTimer::timeout, this, &MainWindow::_check_device_still_registered);
    _device_timer->start();
    _dot_timer = new QTimer(this);
    _dot_timer->setInterval(5000);
    connect(_dot_timer, &QTimer::timeout, this, &MainWindow::_repaint_presence_dots);
    _dot_timer->start();
}

void MainWindow::_stop_timers() {
    for (QTimer** timer : {&_refresh_timer, &_device_timer, &_presence_timer, &_dot_timer}) {
        if (*timer != nullptr) {
            (*timer)->stop();
            (*timer)->deleteLater();
            *timer = nullptr;
        }
    }
}

void MainWindow::_on_refresh_tick() {
    _refresh_devices();
    _load_news();
}

void MainWindow::_refresh_devices() {
    if (!_user || _devices_in_flight) {
        return;
    }
    _devices_in_flight = true;
    const QString email = _email.value_or(QString());
    const QString user = _user.value_or(QString());
    const quint64 session = _session;
    _run_in_background([relay = _relay, email, user, session] {
        // The same controller code as on the GUI thread, with this thread's own client and store.
        std::optional<QJsonArray> devices;
        QString error;
        try {
            ConfigManager store = ConfigManager::read_only();
            APIClient api;
            DeviceController controller(&api, &store);
            QObject::connect(&controller, &DeviceController::devices_updated, &controller,
                             [&devices](const QJsonArray& list) { devices = list; });
            QObject::connect(&controller, &DeviceController::error, &controller,
                             [&error](const QString& message) { error = message; });
            controller.refresh(email, user);
        } catch (const std::exception&) {
            error = QStringLiteral("Network unavailable");
        }
        relay->post([devices, error, session](MainWindow* window) {
            window->_devices_in_flight = false;
            if (session != window->_session || !window->_user) {
                return;
            }
            if (devices) {
                window->_on_devices_updated(*devices);
                // After a start without network, the first list that arrives brings the connection up.
                if (window->_mqtt == nullptr && !window->_connecting && !window->_user_disconnected &&
                    window->_device_id) {
                    window->_connect_mqtt();
                }
            } else {
                window->_on_device_error(error);
            }
        });
    });
}

void MainWindow::_on_device_error(const QString& message) {
    _main_page->net_status_label->setText(message);
}

void MainWindow::_load_news() {
    if (_news_in_flight) {
        return;
    }
    _news_in_flight = true;
    const quint64 session = _session;
    _run_in_background([relay = _relay, session] {
        std::optional<QString> news;
        try {
            APIClient api;
            news = api.get_important_news();
        } catch (const std::exception&) {
            // a failed news request leaves the line as it was
        }
        relay->post([news, session](MainWindow* window) {
            window->_news_in_flight = false;
            if (news && session == window->_session && window->_user) {
                window->_on_news(*news);
            }
        });
    });
}

void MainWindow::_on_news(const QString& text) {
    if (text.isEmpty()) {
        _main_page->news_label->clear();
        _main_page->news_label->hide();
    } else {
        _main_page->news_label->setText(text);
        _main_page->news_label->show();
    }
}

void MainWindow::_play_notification() {
    if (!_notif_sound) {
        return;
    }
    const QString file = SOUND_FILE();
    if (!QFileInfo::exists(file)) {
        return;
    }
    // The media back end is loaded only when a sound is due, and never without an audio output.
    if (QMediaDevices::audioOutputs().isEmpty()) {
        return;
    }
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
    event->ignore();
    hide();
    _tray->showMessage(QStringLiteral("Ostrelo"), QStringLiteral("Running in background. Right-click tray to Quit."),
                       QSystemTrayIcon::Information, 3000);
}

void MainWindow::_on_tray_activated(int reason) {
    const auto why = static_cast<QSystemTrayIcon::ActivationReason>(reason);
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
        show();
        raise();
        activateWindow();
    }
}

void MainWindow::_really_quit() {
    _drop_mqtt();
    Q_EMIT quit_requested();
    QApplication::quit();
}

// --- Settings ----------------------------------------------------------------------------------------------

void MainWindow::_open_settings() {
    if (!_user) {
        return;
    }
    const quint64 session = _session;
    SettingsDialog dialog(_cfg.get(), _api.get(), _email.value_or(QString()), _user.value_or(QString()),
                          own_device_id(), _device_alias, this);
    connect(&dialog, &SettingsDialog::transfer_mode_changed, _xfer_ctrl, &TransferController::set_transfer_mode);
    connect(&dialog, &SettingsDialog::notif_sound_changed, this, [this](bool enabled) { _notif_sound = enabled; });
    connect(&dialog, &SettingsDialog::rename_done, this, &MainWindow::_refresh_devices);
    dialog.exec();
    // A session that ended while the dialog was open is not signed out a second time.
    if (dialog.sign_out_requested && session == _session && _user) {
        _on_sign_out();
    }
}

// --- Factory -----------------------------------------------------------------------------------------------

MainWindow* main_window_app() {
    auto* window = new MainWindow();
    window->show();
    return window;
}

void install_mqtt_error_box() {
    MQTTClient::set_connect_failure_hook([](int rc) {
        // Not modal: the event loop, and with it the connection's retries, carry on behind the box.
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("MQTT Error"),
                                    QStringLiteral("Connect failed (rc=%1)").arg(rc));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    });
}

} // namespace ostrelo
