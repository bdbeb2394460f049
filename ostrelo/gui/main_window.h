#pragma once

// The application's main window: the tray, the four pages and the two views, shown over the session
// engine that it owns. It turns the session's state and signals into page changes, lists and boxes, and
// the user's actions into the session's calls. GUI thread only.

#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QMainWindow>
#include <QString>

#include <functional>

class QAudioOutput;
class QMediaPlayer;
class QStackedWidget;
class QSystemTrayIcon;

namespace ostrelo {

class ConfigManager;
class ForgotPasswordPage;
class MainPage;
class MQTTClient;
class Session;
class SignInPage;
class SignUpPage;
class TransferController;
class TransferView;
class WormholeController;
class WormholeView;
struct UserMessage;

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
    Session* session() const { return _session; }
    MainPage* main_page() const { return _main_page; }
    SignInPage* sign_in_page() const { return _sign_in_page; }
    SignUpPage* sign_up_page() const { return _sign_up_page; }
    ForgotPasswordPage* forgot_page() const { return _forgot_page; }
    TransferView* transfer_view() const { return _transfer_view; }
    WormholeView* wormhole_view() const { return _wormhole_view; }
    QString own_device_id() const;
    QString signed_in_user() const;
    QString account_topic() const;
    MQTTClient* mqtt() const;
    bool mqtt_connected() const;
    ConfigManager* config() const;
    TransferController* transfer_controller() const;
    WormholeController* wormhole_controller() const;
    QString device_alias() const;
    bool notif_sound() const;
    bool timers_running() const;
    bool background_calls_in_flight() const;
    void set_clock(std::function<double()> clock);
    QHash<QString, double> device_presence() const;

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
    void _build_tray();
    void _build_pages();
    void _wire();

    void _on_signed_in_changed(bool signed_in);
    void _on_forgot_password(const QString& email);
    void _on_reset_done();
    void _show_message(const UserMessage& message);
    void _on_busy(bool busy);
    void _on_news(const QString& text);
    void _play_notification();
    void _really_quit();
    void _on_tray_activated(int reason);

    // Devices (main_window_devices.cpp).
    bool _is_this_device(const QString& did) const;
    // This device always shows as online; others by their last presence message.
    bool _shows_online(const QString& did, double now) const;
    QImage _make_device_icon(const QString& did, const QString& os_name, bool online) const;
    QString _rename_prompt(const QString& device_id) const;
    void _on_rename_device(const QString& device_id);
    void _on_remove_device(const QString& device_id);

    Session* _session = nullptr;
    TransferView* _transfer_view = nullptr;
    WormholeView* _wormhole_view = nullptr;

    QMediaPlayer* _player = nullptr;
    QAudioOutput* _audio = nullptr;
    QSystemTrayIcon* _tray = nullptr;

    QStackedWidget* _stack = nullptr;
    SignInPage* _sign_in_page = nullptr;
    SignUpPage* _sign_up_page = nullptr;
    ForgotPasswordPage* _forgot_page = nullptr;
    MainPage* _main_page = nullptr;
    QJsonArray _shown_devices; // the list the device items were built from
    // A device of the account that is offline: the user is asked whether the batch waits for it.
    bool _ask_before_sending_to_offline(const QStringList& paths, const QString& device_id);
};

// Creates the main window, shows it and returns it. Never throws: a window that cannot read its stored
// sign-in opens on the sign-in page and says why.
MainWindow* main_window_app();

} // namespace ostrelo
