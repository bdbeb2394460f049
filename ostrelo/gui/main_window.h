#pragma once

// The application's main window and orchestrator: it owns the configuration store, the REST client, the
// controllers, the LAN server, the transfer jobs, the MQTT connection and the pages, wires them together
// and runs the signed-in life cycle. GUI thread only; periodic service calls run on short-lived worker
// threads with their own client and store objects and report back through a ThreadRelay.

#include "ostrelo/thread_relay.h"

#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;

namespace ostrelo {

class APIClient;
class AuthController;
class ClipboardController;
class ClipboardMonitor;
class ConfigManager;
class DeviceController;
class FileTransferManager;
class ForgotPasswordPage;
class LanServer;
class MainPage;
class MQTTClient;
class SignInPage;
class SignUpPage;
class TransferController;
class TransferView;
class WormholeController;
class WormholeView;

// The icon file for a platform code (lower case): "linux.png", "macos.png", … and "other.png" for any code
// outside the map.
QString device_icon_file(const QString& platform_code);
// `base` with the presence dot near the top-right corner (green when `online`) and, for this device, the
// "This Device" band across the bottom. A null image stays null.
QImage make_device_icon(const QImage& base, bool this_device, bool online);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the window in its normal state (restored from the tray or from minimised), raises it and
    // gives it focus; maximised or full-screen stays as it was.
    void bring_to_front();

    // "sign_in", "sign_up", "forgot" or "main".
    void show_page(const QString& name);
    QString current_page_name() const;

    // Seams for tests and the views.
    MainPage* main_page() const { return _main_page; }
    SignInPage* sign_in_page() const { return _sign_in_page; }
    SignUpPage* sign_up_page() const { return _sign_up_page; }
    ForgotPasswordPage* forgot_page() const { return _forgot_page; }
    QString own_device_id() const { return _device_id.value_or(QString()); }
    QString signed_in_user() const { return _user.value_or(QString()); }
    QString account_topic() const;
    MQTTClient* mqtt() const { return _mqtt; }
    bool mqtt_connected() const { return _mqtt_connected; }
    ConfigManager* config() const { return _cfg.get(); }
    TransferController* transfer_controller() const { return _xfer_ctrl; }
    WormholeController* wormhole_controller() const { return _wh_ctrl; }
    TransferView* transfer_view() const { return _transfer_view; }
    WormholeView* wormhole_view() const { return _wormhole_view; }
    QString device_alias() const { return _device_alias; }
    bool notif_sound() const { return _notif_sound; }
    bool timers_running() const { return _refresh_timer != nullptr; }
    // Whether a periodic service call of any kind is under way on a worker thread.
    bool background_calls_in_flight() const;
    // Seconds since the epoch, with fractions; replaceable for presence ages in tests.
    void set_clock(std::function<double()> clock) { _clock = std::move(clock); }
    QHash<QString, double> device_presence() const { return _device_presence; }

    // Handlers that tests drive directly.
    void _route_mqtt_message(const QString& topic, const QString& text);
    void _repaint_presence_dots();
    void _on_devices_updated(const QJsonArray& devices);
    void _check_device_still_registered();
    void _open_settings();
    void _on_toggle_conn();

Q_SIGNALS:
    // Emitted by "Quit" (and by a close without a system tray) just before the application quits.
    void quit_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Construction.
    void _build_tray();
    void _build_pages();
    void _wire();
    void _startup();

    // Authentication flows.
    void _on_signed_in(const QString& email, const QString& username, const QJsonObject& creds);
    void _on_signed_up(const QString& email, const QString& username, const QJsonObject& creds);
    void _enter_signed_in();
    void _on_forgot_password(const QString& email);
    void _on_reset_done();
    void _on_sign_out();
    // Sign-out, removal of this device and "Session Ended": one routine. `tell_service` asks the service to
    // remove this device. Returns the text of a failed store reset, or nothing.
    std::optional<QString> _end_session(bool tell_service);

    // Timers and periodic calls.
    void _start_timers();
    void _stop_timers();
    void _on_refresh_tick();
    void _refresh_devices();
    void _load_news();
    void _on_news(const QString& text);
    void _on_device_error(const QString& message);
    void _play_notification();
    void _really_quit();
    void _on_tray_activated(int reason);

    // Channel (main_window_channel.cpp).
    void _load_remote_config(std::function<void()> then = {});
    void _apply_remote_config(const std::optional<QJsonObject>& remote);
    void _connect_mqtt();
    void _on_config_for_connect(quint64 session, const std::optional<QJsonObject>& remote);
    void _drop_mqtt();
    void _on_mqtt_connected();
    void _setup_connection();
    void _on_mqtt_disconnected();
    void _publish_presence();
    void _request_presence();
    void _publish(const QString& topic, const QString& payload, bool retain);
    void _subscribe_topic(const QString& topic);
    void _unsubscribe_topic(const QString& topic);
    void _on_remote_clip_received(const QString& text);

    // Devices (main_window_devices.cpp).
    QImage _make_device_icon(const QString& did, const QString& os_name, double now) const;
    void _on_remove_device(const QString& device_id);
    void _on_rename_device(const QString& device_id);
    void _on_device_removed(const QString& device_id);
    void _on_still_registered(bool registered);

    double _now() const;
    // Runs `work` on a detached worker thread; it reports back through `_relay`.
    void _run_in_background(std::function<void()> work);

    std::unique_ptr<ConfigManager> _cfg;
    std::unique_ptr<APIClient> _api;
    std::unique_ptr<LanServer> _lan_server;
    MQTTClient* _mqtt = nullptr;
    QPointer<ClipboardMonitor> _monitor;
    std::optional<QString> _email;
    std::optional<QString> _user;
    std::optional<QString> _device_id;
    std::optional<QString> _topic_template;
    std::optional<qint64> _max_file_size;

    AuthController* _auth_ctrl = nullptr;
    DeviceController* _dev_ctrl = nullptr;
    ClipboardController* _clip_ctrl = nullptr;
    WormholeController* _wh_ctrl = nullptr;
    FileTransferManager* _ft = nullptr;
    TransferController* _xfer_ctrl = nullptr;
    TransferView* _transfer_view = nullptr;
    WormholeView* _wormhole_view = nullptr;

    bool _notif_sound = true;
    QString _device_alias;
    QHash<QString, double> _device_presence;
    std::function<double()> _clock;

    QTimer* _presence_timer = nullptr;
    QTimer* _dot_timer = nullptr;
    QTimer* _refresh_timer = nullptr;
    QTimer* _device_timer = nullptr;

    QMediaPlayer* _player = nullptr;
    QAudioOutput* _audio = nullptr;
    QSystemTrayIcon* _tray = nullptr;

    QStackedWidget* _stack = nullptr;
    SignInPage* _sign_in_page = nullptr;
    SignUpPage* _sign_up_page = nullptr;
    ForgotPasswordPage* _forgot_page = nullptr;
    MainPage* _main_page = nullptr;

    // Connection state beyond the object itself.
    bool _mqtt_connected = false;    // the current connection's session is open
    bool _connecting = false;        // a configuration fetch for a new connection is under way
    quint64 _connect_session = 0;    // the session that fetch belongs to
    bool _user_disconnected = false; // the user pressed Disconnect; periodic refreshes do not reconnect
    bool _clip_wired = false;        // the clipboard controller's two signals reach the page
    bool _setup_pending = false;     // connected, but the topic template was unknown

    // Session bookkeeping: results of calls started in an earlier session are dropped.
    quint64 _session = 0;
    bool _ending_session = false;
    bool _devices_in_flight = false;
    bool _news_in_flight = false;
    bool _check_in_flight = false;
    bool _config_in_flight = false;
    std::vector<std::function<void()>> _after_config;
    QString _startup_error;

    std::shared_ptr<ThreadRelay<MainWindow>> _relay;
};

// Creates the main window, shows it and returns it. Never throws: a window that cannot read its stored
// sign-in opens on the sign-in page and says why.
MainWindow* main_window_app();

// Shows a critical "MQTT Error" box for every login the broker refuses (GUI thread).
void install_mqtt_error_box();

} // namespace ostrelo
