#pragma once

// The signed-in session engine: owns the configuration store, the REST client, the controllers, the LAN
// server, the transfer jobs, the MQTT connection with its clipboard monitor, the presence table and the
// periodic timers, and runs the sign-in life cycle and the router of channel messages. It shows nothing:
// a face (the window, a test, a command line) reads its state, listens to its signals and calls its
// actions. GUI thread only; periodic service calls run as workers with their own client and store
// objects and report back through a ThreadRelay.

#include "ostrelo/config.h"
#include "ostrelo/router.h"
#include "ostrelo/thread_relay.h"
#include "ostrelo/user_message.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace ostrelo {

class APIClient;
class AuthController;
class ClipboardController;
class ClipboardMonitor;
class DeviceController;
class FileTransferManager;
class LanServer;
class MQTTClient;
class PeriodicCalls;
class SerialWorker;
class TransferController;
class TransferSession;
class WormholeController;

class Session : public QObject {
    Q_OBJECT
public:
    // Intervals in milliseconds and the clock (seconds since the epoch, with fractions); tests shorten
    // the intervals and replace the clock instead of waiting.
    struct Options {
        int refresh_interval_ms;          // device list and news
        int device_check_interval_ms;     // still registered?
        int dot_interval_ms = 5000;       // presence dots repainted
        int presence_interval_ms = 30000; // presence published
        int ack_timeout_ms = 15000;       // a file_ack per announced file
        int clipboard_debounce_ms = 200;
        int clipboard_poll_ms;
        std::function<double()> clock;
        // Where this session's state lives; the standard profile when empty.
        std::optional<ConfigProfile> profile;
        // Watch and write the system clipboard. Without it, local copies come through
        // clipboard_controller()->on_local_text and other devices' texts reach clipboard_writer.
        bool system_clipboard = true;
        std::function<void(const QString& text)> clipboard_writer;
        // Fetches (or makes) the account key in place of the service's calls, when a key is missing after
        // sign-in; runs on the session's worker and throws on failure.
        std::function<QByteArray()> key_fetcher;
        Options();
    };

    explicit Session(Options options = Options(), QObject* parent = nullptr);
    ~Session() override;

    // The start-up steps once the face exists: with a stored user the device list, the connection, the
    // timers and the news; without one nothing. A start-up error is reported as a message.
    void start();

    // --- state ---
    bool signed_in() const { return _user.has_value(); }
    QString email() const { return _email.value_or(QString()); }
    QString user() const { return _user.value_or(QString()); }
    QString own_device_id() const { return _device_id.value_or(QString()); }
    QString account_topic() const;
    QString device_alias() const { return _device_alias; }
    // The error that kept the stored sign-in from loading, or empty.
    QString startup_error() const { return _startup_error; }
    MQTTClient* mqtt() const { return _mqtt; }
    bool mqtt_connected() const { return _mqtt_connected; }
    bool timers_running() const { return _refresh_timer != nullptr; }
    // Whether a periodic service call of any kind is under way on a worker.
    bool background_calls_in_flight() const;
    QHash<QString, double> device_presence() const { return _device_presence; }
    // A device counts as online while its last presence is under 30 s old; this device always is.
    bool is_online(const QString& device_id, double now) const;
    double now() const { return _options.clock(); }
    void set_clock(std::function<double()> clock) { _options.clock = std::move(clock); }
    bool notif_sound() const { return _notif_sound; }
    void set_notif_sound(bool enabled) { _notif_sound = enabled; }
    // Changes whenever a session begins or ends: results of work started in another one are dropped.
    quint64 generation() const { return _session; }

    ConfigManager* config() const { return _cfg.get(); }
    APIClient* api() const { return _api.get(); }
    TransferController* transfer_controller() const { return _xfer_ctrl; }
    TransferSession* transfers() const { return _transfers; }
    WormholeController* wormhole_controller() const { return _wh_ctrl; }
    ClipboardController* clipboard_controller() const { return _clip_ctrl; }
    LanServer* lan_server() const { return _lan_server.get(); }

    // Whether this device holds the account key (nothing goes unencrypted while it does not), and why
    // not: the window's lock line.
    bool encrypted() const { return _encrypted; }
    QString encryption_problem() const { return _key_problem; }

    // --- actions (each reports through the signals below) ---
    void sign_in(const QString& email, const QString& password);
    void sign_up_request(const QString& first, const QString& last, const QString& email, const QString& password);
    void sign_up_verify(const QString& email, const QString& code);
    // Asks for a reset code; true when it was sent.
    bool request_reset(const QString& email);
    void complete_reset(const QString& email, const QString& code, const QString& new_password);
    void sign_out();
    // Connect or disconnect (the header's button).
    void toggle_connection();
    void remove_device(const QString& device_id);
    // Sends `paths` to `device_id` once that device is seen online again (its presence); until sign-out.
    void send_when_online(const QStringList& paths, const QString& device_id);
    // The user's answer to file_offered. `always`: further files from that device come without a question
    // while the wormhole is open.
    void accept_file_offer(const QString& file_id, bool always = false);
    void decline_file_offer(const QString& file_id);
    void rename_device(const QString& device_id, const QString& name);
    void set_transfer_mode(const QString& mode);
    void refresh_devices();
    void check_device_still_registered();
    // Routes one incoming channel message as it arrived on `topic`.
    void route_mqtt_message(const QString& topic, const QString& text);
    // Publishing and subscribing for the controllers; nothing without a connection.
    void publish(const QString& topic, const QString& payload, bool retain);
    void subscribe_topic(const QString& topic);
    void unsubscribe_topic(const QString& topic);
    // Ends the connection before the program quits.
    void shut_down();

Q_SIGNALS:
    void signed_in_changed(bool signed_in);
    void connected_changed(bool connected);
    void devices_changed(const QJsonArray& devices);
    // The presence dots are due for a repaint (online states may have changed).
    void presence_changed();
    void net_status_changed(const QString& text);
    // An empty text hides the news line.
    void news_changed(const QString& text);
    // This device's clipboard text (local panel), another device's text (both panels), the echo of this
    // device's own clipboard message (received panel).
    void local_clipboard_changed(const QString& text);
    void remote_clipboard_received(const QString& text);
    void clipboard_echo(const QString& text);
    // This device's text was too large to send; `reason` is the line to show ("Not synced: …").
    void clipboard_not_synced(const QString& reason);
    // Another device's text that was not put on the clipboard (it came unencrypted): shown with `note`.
    void clipboard_refused(const QString& text, const QString& note);
    void encryption_changed(bool encrypted, const QString& problem);
    void message(const ostrelo::UserMessage& message);
    void signup_code_sent(const QString& message);
    void password_reset_done();
    // Something arrived that the user may want to hear about.
    void notification_due();
    // A device of another account offers a file; nothing of it is fetched until the user accepts.
    // `account` is the member's account name where the wormhole lists it; `size` is -1 when unknown.
    void file_offered(const QString& file_id, const QString& device_id, const QString& account, const QString& filename,
                      qint64 size);
    // A call that blocks on the service starts (true) or ends (false): the face may show it is busy.
    void busy_changed(bool busy);

private:
    void _on_signed_in(const QString& email, const QString& username, const QJsonObject& creds);
    void _on_signed_up(const QString& email, const QString& username, const QJsonObject& creds);
    void _enter_signed_in();
    // Sign-out, removal of this device and "Session Ended": one routine. `tell_service` asks the service to
    // remove this device. Returns the text of a failed store reset, or nothing.
    std::optional<QString> _end_session(bool tell_service);
    void _tell(UserMessage::Kind kind, const QString& title, const QString& text);

    void _start_timers();
    void _stop_timers();
    void _on_refresh_tick();
    void _load_news();
    void _on_devices_updated(const QJsonArray& devices);
    // Gives this device the machine's host name through the rename call, then refreshes the list.
    void _name_device_after_host(const QString& device_id, const QStringList& other_names);
    void _on_device_removed(const QString& device_id);
    void _on_still_registered(bool registered);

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
    void _on_remote_clip_received(const QString& text);
    // Until this device holds the account key it is fetched (or made) again, on every refresh tick.
    void _check_key();
    void _set_encryption(bool encrypted, const QString& problem);
    void _remember_taken(const QString& ciphertext);
    // Why a clipboard message's seal is not good enough to take it, or nothing.
    QString _seal_refusal(const QJsonObject& msg, const QString& sender, const QString& ciphertext,
                          const QByteArray& key);
    void _compare_service_key(const QByteArray& held);

    // Runs `work` as a worker; it reports back through `_relay`.
    void _run_in_background(std::function<void()> work);
    // Runs the session's background service calls (the periodic ones, the host-name rename) one after
    // another on one worker, which keeps the API connection and the login between them (see
    // PeriodicCalls); a new session gets fresh ones.
    void _run_periodic(std::function<void(PeriodicCalls& calls)> work);

    Options _options;
    std::unique_ptr<ConfigManager> _cfg;
    std::unique_ptr<APIClient> _api;
    std::unique_ptr<LanServer> _lan_server;
    MQTTClient* _mqtt = nullptr;
    QPointer<ClipboardMonitor> _monitor;
    std::optional<QString> _email;
    std::optional<QString> _user;
    // The account's devices as the last device list named them: a file from any other device is another
    // account's, and waits for the user's consent.
    QSet<QString> _account_devices;
    // Device id → account name of the open wormhole's members.
    QHash<QString, QString> _wormhole_accounts;
    QHash<QString, QList<QStringList>> _sends_waiting; // device id → batches for when it is back
    bool _encrypted = false;
    QString _key_problem;
    bool _key_in_flight = false;
    quint64 _key_compared_session = ~quint64(0);
    // The ciphertexts of the clipboard messages taken lately: an exact repeat is a replay (or the retained
    // message again after a reconnect) and is not written a second time.
    QStringList _taken_ciphertexts;
    // Devices that seal their clipboard messages (they said so, or sent one), and the time of the last seal
    // taken from each: an older or equal one is a replay.
    QSet<QString> _sealing_devices;
    QHash<QString, qint64> _last_seal_ms;
    std::optional<QString> _device_id;
    std::optional<QString> _topic_template;
    std::optional<qint64> _max_file_size;

    AuthController* _auth_ctrl = nullptr;
    DeviceController* _dev_ctrl = nullptr;
    ClipboardController* _clip_ctrl = nullptr;
    WormholeController* _wh_ctrl = nullptr;
    FileTransferManager* _ft = nullptr;
    TransferController* _xfer_ctrl = nullptr;
    TransferSession* _transfers = nullptr;

    bool _notif_sound = true;
    QString _device_alias;
    QHash<QString, double> _device_presence;

    QTimer* _presence_timer = nullptr;
    QTimer* _dot_timer = nullptr;
    QTimer* _refresh_timer = nullptr;
    QTimer* _device_timer = nullptr;

    // Connection state beyond the object itself.
    bool _mqtt_connected = false;          // the current connection's session is open
    bool _connecting = false;              // a configuration fetch for a new connection is under way
    quint64 _connect_session = 0;          // the session that fetch belongs to
    bool _user_disconnected = false;       // the user pressed Disconnect; periodic refreshes do not reconnect
    bool _clip_wired = false;              // the clipboard controller's two signals are passed on
    bool _setup_pending = false;           // connected, but the topic template was unknown
    bool _name_after_registration = false; // this device registered; name it if the list shows no alias

    // Session bookkeeping: results of calls started in an earlier session are dropped.
    quint64 _session = 0;
    bool _ending_session = false;
    bool _devices_in_flight = false;
    bool _news_in_flight = false;
    bool _check_in_flight = false;
    bool _config_in_flight = false;
    std::vector<std::function<void()>> _after_config;
    QString _startup_error;

    std::shared_ptr<ThreadRelay<Session>> _relay;
    std::unique_ptr<SerialWorker> _periodic;
    std::shared_ptr<PeriodicCalls> _periodic_calls; // used on `_periodic`'s thread only
    quint64 _periodic_session = 0;                  // the session `_periodic_calls` belongs to
};

} // namespace ostrelo
