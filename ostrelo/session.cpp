#include "ostrelo/session.h"

#include "ostrelo/api_client.h"
#include "ostrelo/channel.h"
#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/controllers/auth.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/controllers/devices.h"
#include "ostrelo/controllers/transfer_session.h"
#include "ostrelo/controllers/transfers.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/file_transfer_manager.h"
#include "ostrelo/lan.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/platform.h"
#include "ostrelo/workers.h"

#include <QDateTime>
#include <QSysInfo>
#include <QTimer>

#include <utility>

namespace ostrelo {

namespace {

constexpr double PRESENCE_TIMEOUT = 30.0; // seconds

QString what(const std::exception& failure) {
    return QString::fromUtf8(failure.what());
}

// Says the session is busy for as long as a blocking call on the service runs.
class Busy {
public:
    explicit Busy(Session* session) : _session(session) { Q_EMIT _session->busy_changed(true); }
    ~Busy() { Q_EMIT _session->busy_changed(false); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    Session* _session;
};

} // namespace

Session::Options::Options()
    : refresh_interval_ms(REFRESH_INTERVAL), device_check_interval_ms(REFRESH_INTERVAL),
      clipboard_poll_ms(CLIPBOARD_CHECK_INTERVAL_MS),
      clock([] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }) {}

Session::Session(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _relay(std::make_shared<ThreadRelay<Session>>(this)) {
    qRegisterMetaType<UserMessage>();
    const ConfigProfile profile = _options.profile.value_or(ConfigProfile::standard());
    // A store that cannot make its folder still lets the session start, read-only and signed out.
    try {
        _cfg = std::make_unique<ConfigManager>(profile);
    } catch (const std::exception& failure) {
        _startup_error = what(failure);
        _cfg = std::make_unique<ConfigManager>(profile, ConfigManager::Access::read_only);
    }
    _api = std::make_unique<APIClient>();
    _api->set_profile(profile);
    try {
        _device_id = _cfg->get_device_id();
    } catch (const std::exception& failure) {
        _startup_error = what(failure);
    }

    _auth_ctrl = new AuthController(_api.get(), _cfg.get(), this);
    _dev_ctrl = new DeviceController(_api.get(), _cfg.get(), this);
    _clip_ctrl = new ClipboardController(_options.clipboard_debounce_ms, this,
                                         [profile] { return ConfigManager::read_only(profile).get_e2e_key(); });
    if (_options.clipboard_writer) {
        _clip_ctrl->set_writer(_options.clipboard_writer);
    }
    _wh_ctrl = new WormholeController(_api.get(), _cfg.get(), this);
    _lan_server = std::make_unique<LanServer>();
    TransferOptions transfer_options;
    transfer_options.receive_folder = profile.receive_dir();
    transfer_options.key_fn = [profile] { return ConfigManager::read_only(profile).get_e2e_key(); };
    transfer_options.profile = profile;
    _ft = new FileTransferManager(this, transfer_options);
    _xfer_ctrl = new TransferController(
        _api.get(), _ft, _lan_server.get(), [this] { return own_device_id(); }, [this] { return account_topic(); },
        _options.ack_timeout_ms, this);
    _transfers = new TransferSession(_xfer_ctrl, _cfg.get(), this);
    connect(_transfers, &TransferSession::files_received, this, &Session::notification_due);

    try {
        _notif_sound = _cfg->get_notif_sound();
        _xfer_ctrl->set_transfer_mode(_cfg->get_transfer_mode());
    } catch (const std::exception& failure) {
        _startup_error = what(failure);
    }
    // The resolver holds the transfer session's shared state, so the server's threads may call it at any time.
    _lan_server->start(_transfers->lan_resolver());

    connect(_auth_ctrl, &AuthController::signed_in, this, &Session::_on_signed_in);
    connect(_auth_ctrl, &AuthController::signed_up, this, &Session::_on_signed_up);
    connect(_auth_ctrl, &AuthController::signup_token_sent, this, &Session::signup_code_sent);
    connect(_auth_ctrl, &AuthController::password_reset_done, this, &Session::password_reset_done);
    connect(_auth_ctrl, &AuthController::error, this,
            [this](const QString& text) { _tell(UserMessage::Kind::critical, QStringLiteral("Error"), text); });

    connect(_dev_ctrl, &DeviceController::devices_updated, this, &Session::_on_devices_updated);
    // Queued: the messages of a removal come after the blocking call has returned.
    connect(_dev_ctrl, &DeviceController::device_removed, this, &Session::_on_device_removed, Qt::QueuedConnection);
    connect(_dev_ctrl, &DeviceController::device_renamed, this, &Session::refresh_devices);
    connect(_dev_ctrl, &DeviceController::error, this, &Session::net_status_changed);

    connect(_xfer_ctrl, &TransferController::publish_requested, this, &Session::publish);
    connect(_wh_ctrl, &WormholeController::subscribe_topic, this, &Session::subscribe_topic);
    connect(_wh_ctrl, &WormholeController::unsubscribe_topic, this, &Session::unsubscribe_topic);

    // The stored sign-in decides where the session begins; the network steps wait for start().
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
    } else {
        _device_id.reset();
    }
}

Session::~Session() {
    _relay->cut();
    if (_lan_server) {
        _lan_server->stop();
    }
    // The transfer session goes while the store and the controller it was given still exist.
    delete _transfers;
    _transfers = nullptr;
    _clip_ctrl->detach();
    delete _mqtt;
    _mqtt = nullptr;
}

void Session::start() {
    if (!_startup_error.isEmpty()) {
        _tell(UserMessage::Kind::critical, QStringLiteral("Error"), _startup_error);
        return;
    }
    if (!_user) {
        return; // signed out: nothing happens until the user acts
    }
    _enter_signed_in();
}

QString Session::account_topic() const {
    if (!_topic_template) {
        return QString();
    }
    QString topic = *_topic_template;
    return topic.replace(QStringLiteral("{username}"), _user.value_or(QString()));
}

bool Session::background_calls_in_flight() const {
    return _devices_in_flight || _news_in_flight || _check_in_flight || _config_in_flight;
}

bool Session::is_online(const QString& device_id, double now) const {
    if (!device_id.isEmpty() && device_id == own_device_id()) {
        return true;
    }
    return _device_presence.value(device_id, 0.0) > now - PRESENCE_TIMEOUT;
}

void Session::_run_in_background(std::function<void()> work) {
    Workers::instance().start("service call", std::move(work));
}

void Session::_run_periodic(std::function<void(PeriodicCalls& calls)> work) {
    if (!_periodic) {
        _periodic = std::make_unique<SerialWorker>("service calls");
    }
    if (!_periodic_calls || _periodic_session != _session) {
        // The login is written only by a sign-in, which starts a new session.
        _periodic_calls = std::make_shared<PeriodicCalls>(_cfg->profile());
        _periodic_session = _session;
    }
    _periodic->post([calls = _periodic_calls, work = std::move(work)] { work(*calls); });
}

void Session::_tell(UserMessage::Kind kind, const QString& title, const QString& text) {
    Q_EMIT message(UserMessage{kind, title, text});
}

// --- Authentication flows --------------------------------------------------------------------------------

void Session::sign_in(const QString& email, const QString& password) {
    _auth_ctrl->sign_in(email, password);
}

void Session::sign_up_request(const QString& first, const QString& last, const QString& email,
                              const QString& password) {
    _auth_ctrl->sign_up_request(first, last, email, password);
}

void Session::sign_up_verify(const QString& email, const QString& code) {
    _auth_ctrl->sign_up_verify(email, code);
}

bool Session::request_reset(const QString& email) {
    return _auth_ctrl->request_reset_token(email);
}

void Session::complete_reset(const QString& email, const QString& code, const QString& new_password) {
    _auth_ctrl->complete_reset(email, code, new_password);
}

void Session::_on_signed_in(const QString& email, const QString& username, const QJsonObject& creds) {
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
                const Busy busy(this);
                const auto registered = _api->register_device(
                    email, username, creds.value(QStringLiteral("password")).toString(), _detect_platform());
                if (registered) {
                    _cfg->set_device_id(*registered);
                    _device_id = registered;
                    _name_after_registration = true;
                }
            }
        } catch (const std::exception& failure) {
            Q_EMIT signed_in_changed(true);
            _enter_signed_in();
            _tell(UserMessage::Kind::critical, QStringLiteral("Error"),
                  QStringLiteral("Could not register this device: %1").arg(what(failure)));
            return;
        }
    }
    Q_EMIT signed_in_changed(true);
    _enter_signed_in();
}

void Session::_on_signed_up(const QString& email, const QString& username, const QJsonObject&) {
    _email = email;
    _user = username;
    _user_disconnected = false;
    ++_session;
    try {
        _device_id = _cfg->get_device_id();
    } catch (const std::exception&) {
        _device_id.reset();
    }
    _name_after_registration = _device_id.has_value(); // the sign-up registered this device
    Q_EMIT signed_in_changed(true);
    _enter_signed_in();
}

void Session::_enter_signed_in() {
    refresh_devices();
    if (_device_id) {
        _connect_mqtt(); // loads the remote configuration first
    } else {
        _load_remote_config();
    }
    _start_timers();
    _load_news();
}

void Session::sign_out() {
    const auto failure = _end_session(true);
    if (failure) {
        _tell(UserMessage::Kind::critical, QStringLiteral("Error"), *failure);
    }
}

std::optional<QString> Session::_end_session(bool tell_service) {
    if (_ending_session) {
        return std::nullopt;
    }
    _ending_session = true;
    _stop_timers();
    ++_session;              // results of calls still under way belong to the ended session
    _periodic_calls.reset(); // the remembered login goes with the last call that still holds it

    // The wormhole is left first, while the login that it needs is still stored.
    if (_wh_ctrl->active()) {
        const Busy busy(this);
        _wh_ctrl->leave();
    }

    _drop_mqtt();
    if (tell_service && _device_id) {
        try {
            const Busy busy(this);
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
    _name_after_registration = false;
    _device_presence.clear();
    _user_disconnected = false;
    _transfers->reset();

    // The store is back to its defaults; the session follows it.
    try {
        _notif_sound = _cfg->get_notif_sound();
        _xfer_ctrl->set_transfer_mode(_cfg->get_transfer_mode());
    } catch (const std::exception&) {
        _notif_sound = true;
        _xfer_ctrl->set_transfer_mode(QStringLiteral("automatic"));
    }
    Q_EMIT signed_in_changed(false);
    _ending_session = false;
    return failure;
}

void Session::set_transfer_mode(const QString& mode) {
    _xfer_ctrl->set_transfer_mode(mode);
}

void Session::shut_down() {
    _drop_mqtt();
}

// --- Timers and periodic calls -----------------------------------------------------------------------------

void Session::_start_timers() {
    _stop_timers();
    _refresh_timer = new QTimer(this);
    _refresh_timer->setInterval(_options.refresh_interval_ms);
    connect(_refresh_timer, &QTimer::timeout, this, &Session::_on_refresh_tick);
    _refresh_timer->start();
    _device_timer = new QTimer(this);
    _device_timer->setInterval(_options.device_check_interval_ms);
    connect(_device_timer, &QTimer::timeout, this, &Session::check_device_still_registered);
    _device_timer->start();
    _dot_timer = new QTimer(this);
    _dot_timer->setInterval(_options.dot_interval_ms);
    connect(_dot_timer, &QTimer::timeout, this, &Session::presence_changed);
    _dot_timer->start();
}

void Session::_stop_timers() {
    for (QTimer** timer : {&_refresh_timer, &_device_timer, &_presence_timer, &_dot_timer}) {
        if (*timer != nullptr) {
            (*timer)->stop();
            (*timer)->deleteLater();
            *timer = nullptr;
        }
    }
}

void Session::_on_refresh_tick() {
    refresh_devices();
    _load_news();
}

void Session::refresh_devices() {
    if (!_user || _devices_in_flight) {
        return;
    }
    _devices_in_flight = true;
    const QString email = _email.value_or(QString());
    const QString user = _user.value_or(QString());
    const quint64 session = _session;
    _run_periodic([relay = _relay, email, user, session](PeriodicCalls& calls) {
        // The same controller code as on the GUI thread, with the worker's own client and store.
        std::optional<QJsonArray> devices;
        QString error;
        try {
            DeviceController controller(&calls.api(), &calls.store());
            QObject::connect(&controller, &DeviceController::devices_updated, &controller,
                             [&devices](const QJsonArray& list) { devices = list; });
            QObject::connect(&controller, &DeviceController::error, &controller,
                             [&error](const QString& message) { error = message; });
            controller.refresh(email, user);
        } catch (const std::exception&) {
            error = QStringLiteral("Network unavailable");
        }
        relay->post([devices, error, session](Session* self) {
            self->_devices_in_flight = false;
            if (session != self->_session || !self->_user) {
                return;
            }
            if (devices) {
                self->_on_devices_updated(*devices);
                // After a start without network, the first list that arrives brings the connection up.
                if (self->_mqtt == nullptr && !self->_connecting && !self->_user_disconnected && self->_device_id) {
                    self->_connect_mqtt();
                }
            } else {
                Q_EMIT self->net_status_changed(error);
            }
        });
    });
}

void Session::_on_devices_updated(const QJsonArray& devices) {
    QStringList other_names;
    for (const QJsonValue& value : devices) {
        if (value.toObject().value(QStringLiteral("device_id")).toString() != own_device_id()) {
            other_names << value.toObject().value(QStringLiteral("alias")).toString();
        }
    }
    for (const QJsonValue& value : devices) {
        const QJsonObject device = value.toObject();
        const QString did = device.value(QStringLiteral("device_id")).toString();
        if (!did.isEmpty() && did == own_device_id()) {
            _device_alias = device.value(QStringLiteral("alias")).toString();
            // Once after this device registered: a new device reads as its host name rather than its id,
            // named apart from the account's other devices (another user of this machine may have one).
            if (std::exchange(_name_after_registration, false) && _device_alias.isEmpty()) {
                _name_device_after_host(did, other_names);
            }
        }
    }
    Q_EMIT devices_changed(devices);
    Q_EMIT net_status_changed(QString());
}

void Session::_name_device_after_host(const QString& device_id, const QStringList& other_names) {
    const QString name = default_device_name(QSysInfo::machineHostName(), login_name(), other_names);
    if (name.isEmpty() || !_user) {
        return;
    }
    const QString email = _email.value_or(QString());
    const QString user = _user.value_or(QString());
    const quint64 session = _session;
    _run_periodic([relay = _relay, email, user, device_id, name, session](PeriodicCalls& calls) {
        bool renamed = false;
        try {
            DeviceController controller(&calls.api(), &calls.store());
            QObject::connect(&controller, &DeviceController::device_renamed, &controller,
                             [&renamed] { renamed = true; });
            controller.rename(email, user, device_id, name);
        } catch (const std::exception&) {
            // the device keeps showing its id; the user can still rename it
        }
        relay->post([renamed, session](Session* self) {
            if (renamed && session == self->_session && self->_user) {
                self->refresh_devices();
            }
        });
    });
}

void Session::_load_news() {
    if (_news_in_flight) {
        return;
    }
    _news_in_flight = true;
    const quint64 session = _session;
    _run_periodic([relay = _relay, session](PeriodicCalls& calls) {
        std::optional<QString> news;
        try {
            news = calls.api().get_important_news();
        } catch (const std::exception&) {
            // a failed news request leaves the line as it was
        }
        relay->post([news, session](Session* self) {
            self->_news_in_flight = false;
            if (news && session == self->_session && self->_user) {
                Q_EMIT self->news_changed(*news);
            }
        });
    });
}

// --- Devices ---------------------------------------------------------------------------------------------

void Session::remove_device(const QString& device_id) {
    if (!_user) {
        return;
    }
    _dev_ctrl->remove(_email.value_or(QString()), _user.value_or(QString()), device_id);
}

void Session::rename_device(const QString& device_id, const QString& name) {
    if (!_user) {
        return;
    }
    _dev_ctrl->rename(_email.value_or(QString()), _user.value_or(QString()), device_id, name);
}

void Session::_on_device_removed(const QString& device_id) {
    if (!_user) {
        return;
    }
    const QString title = QStringLiteral("Device Removed");
    const QString text = QStringLiteral("Device removed successfully.");
    if (device_id != own_device_id()) {
        refresh_devices();
        _tell(UserMessage::Kind::information, title, text);
        return;
    }
    // This device: the session ends before any message goes out, so nothing runs against a half-ended state.
    const auto failure = _end_session(false);
    _tell(UserMessage::Kind::information, title, text);
    _tell(UserMessage::Kind::warning, QStringLiteral("Removed"), QStringLiteral("This device has been removed."));
    if (failure) {
        _tell(UserMessage::Kind::critical, QStringLiteral("Error"), *failure);
    }
}

void Session::check_device_still_registered() {
    if (!_device_id || !_user || _check_in_flight) {
        return;
    }
    _check_in_flight = true;
    const QString email = _email.value_or(QString());
    const QString user = _user.value_or(QString());
    const QString did = *_device_id;
    const quint64 session = _session;
    _run_periodic([relay = _relay, email, user, did, session](PeriodicCalls& calls) {
        bool registered = true; // a failed check never signs out
        try {
            DeviceController controller(&calls.api(), &calls.store());
            registered = controller.check_still_registered(email, user, did);
        } catch (const std::exception&) {
            registered = true;
        }
        relay->post([registered, session](Session* self) {
            self->_check_in_flight = false;
            if (session == self->_session) {
                self->_on_still_registered(registered);
            }
        });
    });
}

void Session::_on_still_registered(bool registered) {
    if (registered || !_user || _ending_session) {
        return;
    }
    // Ended first, then told: a box's own event loop finds nothing left to end.
    const auto failure = _end_session(true);
    _tell(UserMessage::Kind::warning, QStringLiteral("Session Ended"),
          QStringLiteral("This device was removed; signing out."));
    if (failure) {
        _tell(UserMessage::Kind::critical, QStringLiteral("Error"), *failure);
    }
}

// --- Remote configuration ------------------------------------------------------------------------------

void Session::_load_remote_config(std::function<void()> then) {
    if (then) {
        _after_config.push_back(std::move(then));
    }
    if (_config_in_flight) {
        return; // the fetch under way serves this call too
    }
    _config_in_flight = true;
    const quint64 session = _session;
    _run_in_background([relay = _relay, session, profile = _cfg->profile()] {
        const std::optional<QJsonObject> remote = fetch_remote_config(profile);
        relay->post([remote, session](Session* self) {
            self->_config_in_flight = false;
            if (session == self->_session) {
                self->_apply_remote_config(remote);
            }
            auto continuations = std::move(self->_after_config);
            self->_after_config.clear();
            for (const auto& next : continuations) {
                next();
            }
        });
    });
}

void Session::_apply_remote_config(const std::optional<QJsonObject>& remote) {
    if (!remote || remote->isEmpty()) {
        return; // the values loaded before stay
    }
    const QJsonValue topic = remote->value(QStringLiteral("topic_template"));
    _topic_template = topic.isString() ? std::optional<QString>(topic.toString()) : std::nullopt;
    const QJsonValue size = remote->value(QStringLiteral("max_file_size"));
    _max_file_size = size.isDouble() ? std::optional<qint64>(static_cast<qint64>(size.toDouble())) : std::nullopt;
    _xfer_ctrl->set_max_file_size(_max_file_size);
}

// --- Connecting ------------------------------------------------------------------------------------------

void Session::_connect_mqtt() {
    if (_mqtt != nullptr || (_connecting && _connect_session == _session) || !_device_id) {
        return;
    }
    try {
        if (!_cfg->get_mqtt_creds()) {
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    // The configuration (with the broker's address) is fetched on a worker; the connection object is made
    // when it arrives, so a service that does not answer never holds up the GUI thread.
    _connecting = true;
    _connect_session = _session;
    const quint64 session = _session;
    _run_in_background([relay = _relay, session, profile = _cfg->profile()] {
        const std::optional<QJsonObject> remote = fetch_remote_config(profile);
        relay->post([remote, session](Session* self) { self->_on_config_for_connect(session, remote); });
    });
}

void Session::_on_config_for_connect(quint64 session, const std::optional<QJsonObject>& remote) {
    if (_connect_session == session) {
        _connecting = false;
    }
    if (session != _session || _mqtt != nullptr || _user_disconnected || !_device_id) {
        return;
    }
    _apply_remote_config(remote);
    if (!remote) {
        return; // no network: the header stays disconnected; a later refresh or the button tries again
    }
    const QJsonValue host = remote->value(QStringLiteral("mqtt_broker"));
    const QJsonValue port = remote->value(QStringLiteral("mqtt_port"));
    if (!host.isString() || host.toString().isEmpty() || !port.isDouble()) {
        return;
    }
    MQTTClient* client = nullptr;
    try {
        const auto creds = _cfg->get_mqtt_creds();
        if (!creds) {
            return;
        }
        client = new MQTTClient(*creds, *_device_id, host.toString(), port.toInt(), this);
    } catch (const std::exception&) {
        return;
    }
    _mqtt = client;

    if (_monitor) {
        _monitor->deleteLater(); // the previous connection's monitor would poll for nothing
    }
    if (_options.system_clipboard) {
        const ConfigProfile profile = _cfg->profile();
        _monitor =
            new ClipboardMonitor(_options.clipboard_poll_ms, this, ClipboardMonitor::Checks::PollAndChangeReports,
                                 [profile] { return ConfigManager::read_only(profile).get_sync_secrets(); });
    }

    // Signals of a connection that was dropped meanwhile are ignored.
    connect(client, &MQTTClient::connected, this, [this, client] {
        if (client == _mqtt) {
            _on_mqtt_connected();
        }
    });
    connect(client, &MQTTClient::disconnected, this, [this, client] {
        if (client == _mqtt) {
            _on_mqtt_disconnected();
        }
    });
    connect(client, &MQTTClient::message_received, this, [this, client](const QString& topic, const QString& text) {
        if (client == _mqtt) {
            route_mqtt_message(topic, text);
        }
    });
    client->sig_connect();
}

void Session::_drop_mqtt() {
    if (_mqtt != nullptr) {
        MQTTClient* old = _mqtt;
        _mqtt = nullptr;
        QObject::disconnect(old, nullptr, this, nullptr);
        try {
            old->sig_disconnect();
        } catch (const std::exception&) {
            // the connection goes either way
        }
        old->deleteLater();
    }
    _mqtt_connected = false;
    _setup_pending = false;
    _clip_ctrl->detach();
    if (_monitor) {
        _monitor->deleteLater();
        _monitor = nullptr;
    }
    if (_presence_timer != nullptr) {
        _presence_timer->stop();
    }
    // The header follows at once: a dropped object's own `disconnected` never arrives.
    Q_EMIT connected_changed(false);
}

void Session::_on_mqtt_connected() {
    _mqtt_connected = true;
    if (!_topic_template) {
        // Without a topic nothing may be subscribed or published: load the configuration again first.
        _setup_pending = true;
        _load_remote_config([this] {
            if (_setup_pending && _mqtt_connected && _topic_template) {
                _setup_connection();
            }
        });
        return;
    }
    _setup_connection();
}

void Session::_setup_connection() {
    _setup_pending = false;
    const QString topic = account_topic();
    if (_mqtt == nullptr || topic.isEmpty()) {
        return;
    }
    _mqtt->subscribe(topic, 0);
    // A clean session forgets every subscription: the wormhole's comes back with each connection.
    if (const auto wormhole_topic = _wh_ctrl->topic(); _wh_ctrl->active() && wormhole_topic) {
        _mqtt->subscribe(*wormhole_topic, 0);
    }
    _clip_ctrl->attach(
        _monitor.data(), _mqtt, [this] { return own_device_id(); }, [this] { return account_topic(); });
    if (!_clip_wired) {
        _clip_wired = true;
        connect(_clip_ctrl, &ClipboardController::local_changed, this, &Session::local_clipboard_changed);
        connect(_clip_ctrl, &ClipboardController::remote_received, this, &Session::_on_remote_clip_received);
        connect(_clip_ctrl, &ClipboardController::not_synced, this, &Session::clipboard_not_synced);
    }
    Q_EMIT connected_changed(true);
    if (_options.system_clipboard) {
        Q_EMIT local_clipboard_changed(clipboard_backend()->text()); // on Wayland Qt's own may be stale
    }
    _publish_presence();
    _request_presence();
    if (_presence_timer == nullptr) {
        _presence_timer = new QTimer(this);
        _presence_timer->setInterval(_options.presence_interval_ms);
        connect(_presence_timer, &QTimer::timeout, this, &Session::_publish_presence);
    }
    _presence_timer->start();
}

void Session::_on_mqtt_disconnected() {
    _mqtt_connected = false;
    Q_EMIT connected_changed(false);
    if (_presence_timer != nullptr) {
        _presence_timer->stop();
    }
}

void Session::toggle_connection() {
    if (_mqtt != nullptr) {
        _user_disconnected = true;
        _drop_mqtt();
        return;
    }
    _user_disconnected = false;
    if (!_device_id && _user) {
        // Signed in, but this machine never got a device id (its registration failed): Connect registers it,
        // as a sign-in would, so the device is not stuck without sync until a sign-out.
        try {
            const auto creds = _cfg->get_mqtt_creds();
            if (creds) {
                const Busy busy(this);
                const auto registered =
                    _api->register_device(_email.value_or(QString()), *_user, creds->password, _detect_platform());
                if (registered) {
                    _cfg->set_device_id(*registered);
                    _device_id = registered;
                    _name_after_registration = true;
                    refresh_devices();
                }
            }
        } catch (const std::exception& failure) {
            _tell(UserMessage::Kind::critical, QStringLiteral("Error"),
                  QStringLiteral("Could not register this device: %1").arg(what(failure)));
            return;
        }
    }
    _connect_mqtt();
}

// --- Presence, publishing, subscribing -------------------------------------------------------------------

void Session::_publish_presence() {
    // Only while a session is open: a presence sent late would claim a presence that has passed.
    if (_mqtt == nullptr || !_mqtt_connected || !_topic_template || !_user || !_device_id) {
        return;
    }
    _mqtt->publish(account_topic(), channel::presence(*_device_id), false);
}

void Session::_request_presence() {
    if (_mqtt == nullptr || !_mqtt_connected || !_topic_template || !_user || !_device_id) {
        return;
    }
    _mqtt->publish(account_topic(), channel::presence_request(*_device_id), false);
}

void Session::publish(const QString& topic, const QString& payload, bool retain) {
    if (_mqtt != nullptr && !topic.isEmpty()) {
        _mqtt->publish(topic, payload, retain);
    }
}

void Session::subscribe_topic(const QString& topic) {
    if (_mqtt != nullptr && !topic.isEmpty()) {
        _mqtt->subscribe(topic, 0);
    }
}

void Session::unsubscribe_topic(const QString& topic) {
    if (_mqtt != nullptr && !topic.isEmpty()) {
        _mqtt->unsubscribe(topic);
    }
}

// --- Routing ---------------------------------------------------------------------------------------------

void Session::route_mqtt_message(const QString& topic, const QString& text) {
    try {
        RouteState state;
        state.own_device_id = own_device_id();
        state.account_topic = account_topic();
        state.send_targets = _xfer_ctrl->pending_send_targets();
        for (auto it = state.send_targets.cbegin(); it != state.send_targets.cend(); ++it) {
            state.pending_sends.insert(it.key());
        }
        const RouteDecision decision = route(topic, text, state);
        const QJsonObject& msg = decision.message;

        switch (decision.action) {
        case RouteAction::drop:
            return;
        case RouteAction::record_presence:
            _device_presence.insert(decision.sender, now());
            return;
        case RouteAction::answer_presence:
            _publish_presence();
            return;
        case RouteAction::clipboard_echo:
        case RouteAction::clipboard_remote:
            break;
        case RouteAction::file_ack:
            _transfers->route_file_ack(msg, decision.shows_sending);
            return;
        case RouteAction::file_request:
            _transfers->route_file_request(msg);
            return;
        case RouteAction::file_ready:
            _transfers->route_file_ready(msg);
            return;
        case RouteAction::file_receipt:
            _transfers->route_file_receipt(msg);
            return;
        case RouteAction::file_upload_request:
            _transfers->route_file_upload_request(msg);
            return;
        }

        QString clip_text;
        if (msg.value(QStringLiteral("v")).toInt() == 2 && msg.contains(QStringLiteral("enc"))) {
            try {
                const std::optional<QByteArray> key = _cfg->get_e2e_key();
                if (!key) {
                    return; // plaintext mode cannot read it
                }
                clip_text = e2e_crypto::decrypt_text(msg.value(QStringLiteral("enc")).toString(), *key);
            } catch (const std::exception& failure) {
                print_line(QStringLiteral("[E2E] Decrypt failed: ") + what(failure));
                return;
            }
            print_line(
                QStringLiteral("[E2E] Clipboard received and decrypted (%1 chars)").arg(clip_text.toUcs4().size()));
        } else {
            clip_text = msg.value(QStringLiteral("text")).toString();
        }
        if (decision.action == RouteAction::clipboard_echo) {
            // The echo of this device's own message: only shown.
            Q_EMIT clipboard_echo(clip_text);
        } else if (!clip_text.isEmpty()) { // an empty text would wipe the user's clipboard
            _clip_ctrl->on_remote_message(clip_text);
        }
    } catch (const std::exception& failure) {
        print_line(QStringLiteral("Message dropped: ") + what(failure));
    }
}

void Session::_on_remote_clip_received(const QString& text) {
    Q_EMIT remote_clipboard_received(text);
}

} // namespace ostrelo
