/*
 * Runs one account session on the GUI thread: signing in, the MQTT connection, routing of incoming
 * messages to the transfer and clipboard controllers, and the clean-up at the end. A sign-in, a
 * sign-up or a stored login found at start() leads to _enter_signed_in, which checks the account
 * key, refreshes the device list, connects and starts the timers; _end_session takes all of that
 * down again. Timer-driven service calls run on workers with copies of what they need and come
 * back through _relay. The counter _session rises at each sign-in and each end, and a result that
 * carries an older number is not applied.
 */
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

// Compared with times in seconds in is_online. The comparison there is strict: a device last heard
// at 100.0 still counts as online at 129.9, and no longer at 130.0.
constexpr double PRESENCE_TIMEOUT = 30.0; // seconds

QString what(const std::exception& failure) {
    return QString::fromUtf8(failure.what());
}

// Says the session is busy for as long as a blocking call on the service runs.
class Busy {
public:
    // The two signals follow the scope, so busy_changed(false) also goes out when the call throws,
    // before the catch block shows its message. Objects are not counted: with two nested ones, the
    // inner one's end would already report the session idle.
    explicit Busy(Session* session) : _session(session) { Q_EMIT _session->busy_changed(true); }
    ~Busy() { Q_EMIT _session->busy_changed(false); }
    // A copy would report the end of the same call twice.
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

// Builds the parts in order of need: the store, the API client, then the controllers that borrow
// both as plain pointers, and last the signal wiring and the stored sign-in. A store that cannot
// be read does not throw out of here; its text stays in _startup_error, a later failure replacing
// an earlier one, until start() shows it.
Session::Session(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _relay(std::make_shared<ThreadRelay<Session>>(this)) {
    // Queued connections copy their arguments through the meta-type system, which has to know this
    // type before one can carry it.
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
    // The callback captures the profile by value and reads the store afresh at each call instead
    // of going through _cfg, so it depends neither on this object nor on what was stored when the
    // session was built.
    _clip_ctrl = new ClipboardController(_options.clipboard_debounce_ms, this,
                                         [profile] { return ConfigManager::read_only(profile).get_e2e_key(); });
    if (_options.clipboard_writer) {
        _clip_ctrl->set_writer(_options.clipboard_writer);
    }
    _clip_ctrl->set_plaintext_allowed(false);
    _wh_ctrl = new WormholeController(_api.get(), _cfg.get(), this);
    _lan_server = std::make_unique<LanServer>();
    TransferOptions transfer_options;
    transfer_options.receive_folder = profile.receive_dir();
    // Without the key nothing of this account goes to the relay unencrypted (another account's files are
    // sent plain on purpose, with the user's consent, and ask for no key).
    transfer_options.key_fn = [profile]() -> std::optional<QByteArray> {
        auto key = ConfigManager::read_only(profile).get_e2e_key();
        if (!key) {
            // Thrown rather than returned as an empty optional, so a transfer without the key
            // stops with this text. A value returned from this function therefore always holds a
            // key.
            throw std::runtime_error("this device does not hold the account key yet, and nothing is sent or "
                                     "received unencrypted");
        }
        return key;
    };
    transfer_options.profile = profile;
    _ft = new FileTransferManager(this, transfer_options);
    // The device id and the topic are passed as functions because both can change after this
    // point: the id appears with a registration and goes with a sign-out, and the topic is known
    // only once the remote configuration has arrived. A value copied here would stay empty.
    _xfer_ctrl = new TransferController(
        _api.get(), _ft, _lan_server.get(), [this] { return own_device_id(); }, [this] { return account_topic(); },
        _options.ack_timeout_ms, this);
    _transfers = new TransferSession(_xfer_ctrl, _cfg.get(), this);
    connect(_transfers, &TransferSession::files_received, this, &Session::notification_due);
    connect(_transfers, &TransferSession::offer_received, this,
            [this](const QString& file_id, const QString& sender, const QString& filename, qint64 size) {
                // The account name is empty when the sender is not in the wormhole's last member
                // list.
                Q_EMIT file_offered(file_id, sender, _wormhole_accounts.value(sender), filename, size);
            });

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
    // Each list replaces the whole map, so a device that has left no longer resolves to a user
    // name. The three signals that carry a member list share this function.
    const auto keep_members = [this](const QJsonArray& members) {
        _wormhole_accounts.clear();
        for (const QJsonValue& member : members) {
            const QJsonObject record = member.toObject();
            _wormhole_accounts.insert(record.value(QStringLiteral("device_id")).toString(),
                                      record.value(QStringLiteral("username")).toString());
        }
    };
    connect(_wh_ctrl, &WormholeController::created, this,
            [keep_members](const QString&, const QString&, const QJsonArray& members, const QDateTime&) {
                keep_members(members);
            });
    connect(_wh_ctrl, &WormholeController::joined, this,
            [keep_members](const QString&, const QString&, const QJsonArray& members, const QDateTime&) {
                keep_members(members);
            });
    connect(_wh_ctrl, &WormholeController::members_updated, this, keep_members);
    // Consent given "while the wormhole is open" ends with it.
    const auto wormhole_closed = [this] {
        _wormhole_accounts.clear();
        _xfer_ctrl->forget_consents();
    };
    connect(_wh_ctrl, &WormholeController::left, this, wormhole_closed);
    connect(_wh_ctrl, &WormholeController::expired, this, wormhole_closed);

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
        // A device id without a sign-in must not count, because the connecting code takes a set
        // _device_id as its permission to go on. _on_signed_in reads the id from the store again
        // before it registers anything.
        _device_id.reset();
    }
}

Session::~Session() {
    // The order matters from here on. The relay is cut first, so that a worker finishing now
    // cannot post into an object that is being taken apart; then the LAN server stops, before the
    // transfer session whose resolver it calls is deleted.
    _relay->cut();
    if (_lan_server) {
        _lan_server->stop();
    }
    // The transfer session goes while the store and the controller it was given still exist.
    delete _transfers;
    _transfers = nullptr;
    // The controller was given _mqtt in _setup_connection and must let go of it before the object
    // is deleted.
    _clip_ctrl->detach();
    delete _mqtt;
    _mqtt = nullptr;
}

// To be called once the owner has connected to the signals: the start-up error and the first
// results go out from here, and a signal without a listener is lost.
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

// With the template "clip/{username}" and the user "ann" the result is "clip/ann". Without a
// template it is an empty string, which route() and publish() take as no topic at all.
QString Session::account_topic() const {
    if (!_topic_template) {
        return QString();
    }
    QString topic = *_topic_template;
    return topic.replace(QStringLiteral("{username}"), _user.value_or(QString()));
}

// Covers the device list, the news, the registration check and the configuration fetch. A
// connection attempt and a key fetch have their own flags and are not part of the answer.
bool Session::background_calls_in_flight() const {
    return _devices_in_flight || _news_in_flight || _check_in_flight || _config_in_flight;
}

// This device counts as online whatever its connection does. A device never heard from gets the
// default 0.0, which on a clock counting from the epoch lies far before the limit, so it needs no
// case of its own.
bool Session::is_online(const QString& device_id, double now) const {
    if (!device_id.isEmpty() && device_id == own_device_id()) {
        return true;
    }
    return _device_presence.value(device_id, 0.0) > now - PRESENCE_TIMEOUT;
}

// The work runs off the GUI thread and so must not touch the session's members: callers capture
// copies and hand the result back through _relay->post.
void Session::_run_in_background(std::function<void()> work) {
    Workers::instance().start("service call", std::move(work));
}

// The jobs of a session share one PeriodicCalls, with its own client and store, and go through one
// serial worker so that they do not use it at the same time. Both objects are made when first
// needed.
void Session::_run_periodic(std::function<void(PeriodicCalls& calls)> work) {
    if (!_periodic) {
        _periodic = std::make_unique<SerialWorker>("service calls");
    }
    // The second test catches a new session: its jobs must not run with the login remembered for
    // the previous one.
    if (!_periodic_calls || _periodic_session != _session) {
        // The login is written only by a sign-in, which starts a new session.
        _periodic_calls = std::make_shared<PeriodicCalls>(_cfg->profile());
        _periodic_session = _session;
    }
    // The job holds its own reference, so one already posted keeps a valid object when
    // _end_session resets _periodic_calls meanwhile. Its result is then turned away by the session
    // number.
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

// A device id found in the store is used again; only without one is this device registered, with a
// blocking call. A failed registration does not undo the sign-in: the session goes on without a
// device id, hence without a connection, until toggle_connection registers it.
void Session::_on_signed_in(const QString& email, const QString& username, const QJsonObject& creds) {
    _email = email;
    _user = username;
    _user_disconnected = false;
    // Raised before any call below is started, so that those calls carry the new number and
    // results of earlier ones are ignored.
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
                    // Stored first, then taken over in memory: when saving throws, _device_id
                    // stays empty and the catch block reports the failure, instead of the session
                    // running under an id that the next start would not find.
                    _cfg->set_device_id(*registered);
                    _device_id = registered;
                    _name_after_registration = true;
                }
            }
        } catch (const std::exception& failure) {
            // The message comes last because a message box may run its own event loop; by then the
            // session is fully entered, and whatever happens during the box meets a consistent
            // state.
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
        // The id is only read back here. When that fails the sign-up still stands, and the session
        // is entered without a connection.
        _device_id = _cfg->get_device_id();
    } catch (const std::exception&) {
        _device_id.reset();
    }
    _name_after_registration = _device_id.has_value(); // the sign-up registered this device
    Q_EMIT signed_in_changed(true);
    _enter_signed_in();
}

// The common way into a session. Its service calls are handed to workers and their results arrive
// later, in an order that nothing here may rely on. Without a device id there is nothing to
// connect, but the configuration is still fetched for the topic and the file size limit.
void Session::_enter_signed_in() {
    _check_key();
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

// Takes the session down and returns the text of a failed store clean-up, or nothing. The caller
// shows that text after the return, when no half-ended state is left. A call that arrives while
// one is running, for instance from a slot of a signal emitted here, returns at once. tell_service
// is false after a removal made from this device, where the service already knows.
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

    // Before the device is removed and the store cleared: the farewell published in there needs
    // the open connection, the topic and the device id.
    _drop_mqtt();
    if (tell_service && _device_id) {
        try {
            const Busy busy(this);
            const auto creds = _cfg->get_mqtt_creds();
            if (creds) {
                _api->remove_device(_email.value_or(QString()), _user.value_or(QString()), creds->password, *_device_id,
                                    client_certificate(*creds));
            }
        } catch (const std::exception&) {
            // signing out goes on when the service cannot be told
        }
    }

    std::optional<QString> failure;
    // A failure is only remembered. The state in memory is cleared all the same, so the user is
    // signed out even if something stays behind in the store.
    try {
        _cfg->clear_all();
    } catch (const std::exception& error) {
        failure = QStringLiteral("Could not remove the stored sign-in: %1").arg(what(error));
    }

    // Not earlier: remove_device above takes the email, the user name and the device id from these
    // members.
    _email.reset();
    _user.reset();
    _device_id.reset();
    _device_alias.clear();
    _name_after_registration = false;
    _device_presence.clear();
    _user_disconnected = false;
    _transfers->reset();
    _account_devices.clear();
    _sends_waiting.clear();
    _taken_ciphertexts.clear();
    _sealing_devices.clear();
    _last_seal_ms.clear();
    _set_encryption(false, QString());

    // The store is back to its defaults; the session follows it.
    try {
        _notif_sound = _cfg->get_notif_sound();
        _xfer_ctrl->set_transfer_mode(_cfg->get_transfer_mode());
    } catch (const std::exception&) {
        _notif_sound = true;
        _xfer_ctrl->set_transfer_mode(QStringLiteral("automatic"));
    }
    // Emitted when the members are already empty, so a slot that asks the session finds it signed
    // out. _ending_session is still set at this point, which makes a sign_out() from such a slot
    // do nothing.
    Q_EMIT signed_in_changed(false);
    _ending_session = false;
    return failure;
}

void Session::set_transfer_mode(const QString& mode) {
    _xfer_ctrl->set_transfer_mode(mode);
}

// Closes the connection with its farewell message but leaves the store alone, so the next start
// finds the sign-in again. Signing out is _end_session's work.
void Session::shut_down() {
    _drop_mqtt();
}

// --- Timers and periodic calls -----------------------------------------------------------------------------

void Session::_start_timers() {
    // Replaces timers that may still run, so entering a session twice does not double the calls.
    // The presence timer goes as well; _setup_connection makes a new one.
    _stop_timers();
    _refresh_timer = new QTimer(this);
    _refresh_timer->setInterval(_options.refresh_interval_ms);
    connect(_refresh_timer, &QTimer::timeout, this, &Session::_on_refresh_tick);
    _refresh_timer->start();
    _device_timer = new QTimer(this);
    _device_timer->setInterval(_options.device_check_interval_ms);
    connect(_device_timer, &QTimer::timeout, this, &Session::check_device_still_registered);
    _device_timer->start();
    // A device turns offline merely because time passes, without any message arriving. This timer
    // therefore asks the views to evaluate is_online again at a steady pace.
    _dot_timer = new QTimer(this);
    _dot_timer->setInterval(_options.dot_interval_ms);
    connect(_dot_timer, &QTimer::timeout, this, &Session::presence_changed);
    _dot_timer->start();
}

void Session::_stop_timers() {
    // The loop goes over the addresses of the members so that it can set each to null, which is
    // what _setup_connection tests before it makes a presence timer. deleteLater is used because
    // the call may come from within a timer's own slot.
    for (QTimer** timer : {&_refresh_timer, &_device_timer, &_presence_timer, &_dot_timer}) {
        if (*timer != nullptr) {
            (*timer)->stop();
            (*timer)->deleteLater();
            *timer = nullptr;
        }
    }
}

void Session::_on_refresh_tick() {
    // The key is asked for again only while encryption is off. Once it is held, a tick costs no
    // key check.
    if (!_encrypted) {
        _check_key();
    }
    refresh_devices();
    _load_news();
}

// A refresh asked for while one is under way is dropped, not queued; the running one brings the
// list. The email, user name and session number are copied here, on the GUI thread, because the
// job may not read the members.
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
            // The controller is made on the worker thread and emits there, so the lambdas below
            // run directly within refresh() and may write to the local variables by reference.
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
            // Cleared before the session is compared. After the early return the flag would
            // otherwise stay set, and no refresh would start again, not even in the next session.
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
    _account_devices.clear();
    // The names are collected in a pass of their own because this device may stand anywhere in the
    // list, and naming it needs the names of all the others.
    QStringList other_names;
    for (const QJsonValue& value : devices) {
        if (value.toObject().value(QStringLiteral("device_id")).toString() != own_device_id()) {
            other_names << value.toObject().value(QStringLiteral("alias")).toString();
        }
    }
    for (const QJsonValue& value : devices) {
        const QJsonObject device = value.toObject();
        const QString did = device.value(QStringLiteral("device_id")).toString();
        _account_devices.insert(did);
        if (!did.isEmpty() && did == own_device_id()) {
            _device_alias = device.value(QStringLiteral("alias")).toString();
            // Once after this device registered: a new device reads as its host name rather than its id,
            // named apart from the account's other devices (another user of this machine may have one).
            if (std::exchange(_name_after_registration, false) && _device_alias.isEmpty()) {
                // The exchange in the condition clears the flag even when an alias exists, so only
                // the first list that contains this device can lead here. A name the user clears
                // later is not filled in again.
                _name_device_after_host(did, other_names);
            }
        }
    }
    Q_EMIT devices_changed(devices);
    // An empty status takes back the error that an earlier failed refresh may have shown.
    Q_EMIT net_status_changed(QString());
}

void Session::_name_device_after_host(const QString& device_id, const QStringList& other_names) {
    // With the host "desk", the login "ann" and another device already called "Desk", this gives
    // "desk (ann)"; if that is taken too, "desk 2". An empty host name gives an empty result, and
    // the device goes on showing its id.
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
        // The rename was made by the worker's own controller, whose signals do not reach the
        // session as those of _dev_ctrl do, so the list is refreshed explicitly.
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
            // Cleared for a failed request and for an ended session too, so that the next tick can
            // ask again.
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
    // Goes through the session's own controller on the GUI thread, unlike the periodic jobs. A
    // successful removal arrives in _on_device_removed, through the queued connection.
    _dev_ctrl->remove(_email.value_or(QString()), _user.value_or(QString()), device_id);
}

void Session::rename_device(const QString& device_id, const QString& name) {
    if (!_user) {
        return;
    }
    _dev_ctrl->rename(_email.value_or(QString()), _user.value_or(QString()), device_id, name);
}

void Session::_on_device_removed(const QString& device_id) {
    // The signal is delivered queued, so the session may have ended between the removal and this
    // call.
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
            // A "not registered" that was asked for in an ended session must not end the one that
            // followed it.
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
    // The continuation runs on the GUI thread after the fetch, also when the fetch failed or the
    // session changed meanwhile. It must therefore test the state itself, as the one in
    // _on_mqtt_connected does.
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
            // Taken out of the member before any of them runs: a continuation may call
            // _load_remote_config again, which appends to _after_config and would upset a loop
            // over it. The flag is already clear, so such a call starts a new fetch.
            auto continuations = std::move(self->_after_config);
            self->_after_config.clear();
            for (const auto& next : continuations) {
                next();
            }
        });
    });
}

// A configuration that arrives replaces both values as a whole: a field that is absent or of the
// wrong type becomes unknown, even if an earlier configuration had it. Only an absent or empty
// configuration leaves the known values in place.
void Session::_apply_remote_config(const std::optional<QJsonObject>& remote) {
    if (!remote || remote->isEmpty()) {
        return; // the values loaded before stay
    }
    const QJsonValue topic = remote->value(QStringLiteral("topic_template"));
    _topic_template = topic.isString() ? std::optional<QString>(topic.toString()) : std::nullopt;
    const QJsonValue size = remote->value(QStringLiteral("max_file_size"));
    // JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53, far beyond
    // usual file sizes. A fraction is cut off: 1000.9 becomes 1000.
    _max_file_size = size.isDouble() ? std::optional<qint64>(static_cast<qint64>(size.toDouble())) : std::nullopt;
    _xfer_ctrl->set_max_file_size(_max_file_size);
}

// --- Connecting ------------------------------------------------------------------------------------------

void Session::_connect_mqtt() {
    // An attempt under way blocks another only within the same session. After a sign-out and a
    // quick new sign-in the old fetch may still run, but its answer will be discarded, so waiting
    // for it would leave the new session unconnected.
    if (_mqtt != nullptr || (_connecting && _connect_session == _session) || !_device_id) {
        return;
    }
    try {
        // Without a login the fetch would be for nothing. The login is read again when the
        // configuration arrives, because the store may have changed by then.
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
    // Only the answer to the newest attempt clears the flag. A late one from an earlier session
    // would otherwise allow a second attempt beside the one now running.
    if (_connect_session == session) {
        _connecting = false;
    }
    // All of this may have changed while the fetch ran: the session ended, another connection was
    // made, or the user chose to disconnect. The answer is then dropped without a message.
    if (session != _session || _mqtt != nullptr || _user_disconnected || !_device_id) {
        return;
    }
    // Applied before the client is made, because the will set below needs the topic from this
    // configuration.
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
        // A lost connection is told to the account's other devices by the broker, so they grey this one at
        // once instead of after the presence time-out.
        if (_topic_template) {
            // The will travels in the MQTT CONNECT packet, so it has to be set before sig_connect.
            // When the topic is unknown here, this client object has no will for its whole life,
            // even if the topic is loaded later.
            client->set_will(account_topic(), channel::presence_offline(*_device_id));
        }
    } catch (const std::exception&) {
        return;
    }
    // Set before the handlers below are connected, since each of them compares its own client with
    // this member and ignores the signal when they differ.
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
    // Last, with the handlers in place, so that no signal of the new connection is missed.
    client->sig_connect();
}

void Session::_drop_mqtt() {
    // May be called in any state. Without a client the flags are still reset and
    // connected_changed(false) still goes out, so the display agrees with the session.
    if (_mqtt != nullptr) {
        // A clean end sends no will: the other devices hear it from us.
        if (_mqtt_connected && _device_id && _topic_template) {
            // Not retained: the broker would otherwise hand this farewell to every later
            // subscriber, even after the device has come back.
            _mqtt->publish(account_topic(), channel::presence_offline(*_device_id), false);
        }
        MQTTClient* old = _mqtt;
        // The member is cleared and the signals are cut before the connection ends, so nothing the
        // old object emits during its shutdown can reach the session. deleteLater allows for a
        // call that comes from one of the client's own handlers.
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
    // A continuation still waiting in _after_config sees this and leaves the next connection
    // alone.
    _setup_pending = false;
    _clip_ctrl->detach();
    if (_monitor) {
        _monitor->deleteLater();
        _monitor = nullptr;
    }
    if (_presence_timer != nullptr) {
        // Only stopped, not deleted: the next _setup_connection starts the same timer again.
        _presence_timer->stop();
    }
    // The header follows at once: a dropped object's own `disconnected` never arrives.
    Q_EMIT connected_changed(false);
}

void Session::_on_mqtt_connected() {
    // Runs after each successful login, the client's own reconnections included, so everything
    // that follows has to bear repetition.
    _mqtt_connected = true;
    if (!_topic_template) {
        // Without a topic nothing may be subscribed or published: load the configuration again first.
        _setup_pending = true;
        _load_remote_config([this] {
            // The fetch takes time, in which the connection may drop and return and queue a second
            // continuation. The first one to get here clears _setup_pending in _setup_connection,
            // and the other then does nothing.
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
    // Subscribed before the presence request below goes out. The other devices answer on this very
    // topic, and an answer sent before the subscription would not reach this device.
    _mqtt->subscribe(topic, 0);
    // A clean session forgets every subscription: the wormhole's comes back with each connection.
    if (const auto wormhole_topic = _wh_ctrl->topic(); _wh_ctrl->active() && wormhole_topic) {
        _mqtt->subscribe(*wormhole_topic, 0);
    }
    _clip_ctrl->attach(
        _monitor.data(), _mqtt, [this] { return own_device_id(); }, [this] { return account_topic(); });
    if (!_clip_wired) {
        // Connecting the same signal again adds a second connection, and this method runs at every
        // reconnection. Without the flag, a clipboard change would be reported twice after the
        // first drop, three times after the second.
        _clip_wired = true;
        connect(_clip_ctrl, &ClipboardController::local_changed, this, &Session::local_clipboard_changed);
        connect(_clip_ctrl, &ClipboardController::remote_received, this, &Session::_on_remote_clip_received);
        connect(_clip_ctrl, &ClipboardController::not_synced, this, &Session::clipboard_not_synced);
    }
    Q_EMIT connected_changed(true);
    if (_options.system_clipboard) {
        Q_EMIT local_clipboard_changed(clipboard_backend()->text()); // on Wayland Qt's own may be stale
    }
    // The first message tells the others that this device is here; the second makes them answer
    // with their own presence. Without the request they would look offline until their next
    // periodic presence.
    _publish_presence();
    _request_presence();
    if (_presence_timer == nullptr) {
        _presence_timer = new QTimer(this);
        _presence_timer->setInterval(_options.presence_interval_ms);
        connect(_presence_timer, &QTimer::timeout, this, &Session::_publish_presence);
    }
    _presence_timer->start();
}

// The client object stays in _mqtt because it reconnects by itself; _on_mqtt_connected then sets
// everything up again. The clipboard controller and the monitor stay attached, and the client
// drops what they publish meanwhile.
void Session::_on_mqtt_disconnected() {
    _mqtt_connected = false;
    Q_EMIT connected_changed(false);
    if (_presence_timer != nullptr) {
        _presence_timer->stop();
    }
}

void Session::toggle_connection() {
    if (_mqtt != nullptr) {
        // Keeps the next device list from bringing the connection up again, which refresh_devices
        // does for a session that has none. The same branch serves a client that is still trying
        // to connect, since only the object's existence is tested.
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
                    // The new device is named after its host when the list that contains it
                    // arrives, so one is asked for right away.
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
    // Not retained: a stored presence would tell a device that connects later that this one is
    // online, perhaps long after it has gone.
    _mqtt->publish(account_topic(), channel::presence(*_device_id, true), false);
}

void Session::_request_presence() {
    if (_mqtt == nullptr || !_mqtt_connected || !_topic_template || !_user || !_device_id) {
        return;
    }
    _mqtt->publish(account_topic(), channel::presence_request(*_device_id), false);
}

void Session::publish(const QString& topic, const QString& payload, bool retain) {
    // An empty topic is what account_topic() gives while the template is unknown. A message
    // without a connection or a topic is lost, not kept.
    if (_mqtt != nullptr && !topic.isEmpty()) {
        _mqtt->publish(topic, payload, retain);
    }
}

void Session::subscribe_topic(const QString& topic) {
    // A wormhole topic asked for without a connection is not noted here; _setup_connection
    // subscribes to it at the next login as long as the wormhole is active.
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
    // Covers the whole method, because an exception must not leave a Qt slot. A message that
    // cannot be handled is dropped with a line of output, and the next one is handled as usual.
    try {
        RouteState state;
        state.own_device_id = own_device_id();
        state.account_topic = account_topic();
        state.send_targets = _xfer_ctrl->pending_send_targets();
        // The pending ids are the keys of the target map, so the two parts of the state given to
        // route() always agree.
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
            // take() removes the batches as it returns them, so the device's next presence does
            // not send them again. Each waiting batch is started as a transfer of its own.
            if (const auto waiting = _sends_waiting.take(decision.sender); !waiting.isEmpty()) {
                for (const QStringList& paths : waiting) {
                    _transfers->start_send_batch(paths, decision.sender);
                }
            }
            // Only the JSON value true counts, not 1 or a text. The note lasts until the session
            // ends, and from then on a clipboard message of this device without a seal is refused.
            if (msg.value(QStringLiteral("seal")) == QJsonValue(true)) {
                _sealing_devices.insert(decision.sender);
            }
            return;
        case RouteAction::record_absence:
            // remove() returns how many entries it took out, so the absence of a device that was
            // not recorded causes no redraw.
            if (_device_presence.remove(decision.sender) > 0) {
                Q_EMIT presence_changed();
            }
            return;
        case RouteAction::answer_presence:
            _publish_presence();
            return;
        // Both leave the switch: an echo and a remote text have to be opened in the same way
        // before they part below.
        case RouteAction::clipboard_echo:
        case RouteAction::clipboard_remote:
            break;
        case RouteAction::file_ack:
            _transfers->route_file_ack(msg, decision.shows_sending);
            return;
        case RouteAction::file_request: {
            // On the account topic only the account's own sessions publish; on a wormhole's, a device that
            // the account's list does not name is another account's.
            const bool foreign = topic != state.account_topic && !_account_devices.contains(decision.sender);
            _transfers->route_file_request(msg, foreign);
            return;
        }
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
        // Both marks are required: {"v": 2, "enc": "…"} is opened with the key, {"text": "hi"} is
        // taken as plain. A "v" that is absent or not a number reads as 0 and also leads to the
        // plain branch.
        const bool sealed = msg.value(QStringLiteral("v")).toInt() == 2 && msg.contains(QStringLiteral("enc"));
        const QString ciphertext = msg.value(QStringLiteral("enc")).toString();
        std::optional<QByteArray> key; // read once: it also opens the seal
        if (sealed) {
            try {
                key = _cfg->get_e2e_key();
                if (!key) {
                    return; // without the key it cannot be read
                }
                clip_text = e2e_crypto::decrypt_text(ciphertext, *key);
            } catch (const std::exception& failure) {
                print_line(QStringLiteral("[E2E] Decrypt failed: ") + what(failure));
                return;
            }
            // Counts code points, so an emoji outside the basic plane is one character although
            // QString stores two units for it. The text itself is not printed.
            print_line(
                QStringLiteral("[E2E] Clipboard received and decrypted (%1 chars)").arg(clip_text.toUcs4().size()));
        } else {
            clip_text = msg.value(QStringLiteral("text")).toString();
        }
        if (decision.action == RouteAction::clipboard_echo) {
            // The echo of this device's own message: only shown, and never taken later as another's.
            if (sealed) {
                _remember_taken(ciphertext);
            }
            Q_EMIT clipboard_echo(clip_text);
        } else if (!sealed) {
            // This account's texts are sealed with its key: one in the clear was written by someone who has
            // the login but not the key (or by a device that has not got the key yet). Never on the clipboard.
            if (!clip_text.isEmpty()) {
                print_line(QStringLiteral("[E2E] Unencrypted clipboard message from %1 not written to the clipboard")
                               .arg(decision.sender));
                Q_EMIT clipboard_refused(
                    clip_text,
                    QStringLiteral("Not put on the clipboard: it came unencrypted from %1").arg(decision.sender));
            }
        } else if (const QString refusal = _seal_refusal(msg, decision.sender, ciphertext, *key); !refusal.isEmpty()) {
            // The key can be dereferenced in this condition because a sealed message without one
            // has already returned. The test comes before the one for repeated ciphertexts and,
            // when it accepts, records the seal's time.
            print_line(QStringLiteral("[E2E] Clipboard message from %1 not written: %2").arg(decision.sender, refusal));
        } else if (_taken_ciphertexts.contains(ciphertext)) {
            // Matters for messages without a seal, and for this device's own texts coming back
            // under another sender. A repeated message with a seal already fails on its time.
            print_line(QStringLiteral("[E2E] A clipboard message already taken came again; not written"));
        } else if (!clip_text.isEmpty()) { // an empty text would wipe the user's clipboard
            _remember_taken(ciphertext);
            _clip_ctrl->on_remote_message(clip_text);
        }
    } catch (const std::exception& failure) {
        print_line(QStringLiteral("Message dropped: ") + what(failure));
    }
}

// Returns an empty text when the message may be taken, otherwise the reason for the refusal.
// Accepting a seal changes state: it records the time and marks the sender as a sealing device.
// Call it once per message, as a second call with the same one would find it not newer and refuse
// it.
QString Session::_seal_refusal(const QJsonObject& msg, const QString& sender, const QString& ciphertext,
                               const QByteArray& key) {
    const QJsonValue seal = msg.value(QStringLiteral("seal"));
    // A clipboard message carries its seal as text, while a presence puts true under the same
    // name. Anything but text counts as no seal.
    if (!seal.isString()) {
        // A device that said it seals its messages never sends one without: this one was stripped.
        return _sealing_devices.contains(sender) ? QStringLiteral("its seal is missing") : QString();
    }
    try {
        const ClipboardController::Seal opened = ClipboardController::open_seal(seal.toString(), ciphertext, key);
        // The sender's id stands outside the encryption, so it is compared with the id inside the
        // opened seal.
        if (opened.from != sender) {
            return QStringLiteral("it was sealed by another device (%1)").arg(opened.from);
        }
        const auto last = _last_seal_ms.constFind(sender);
        // Times are compared per sender, so the clocks of different devices need not agree. After
        // 5000, another 5000 is refused and 5001 is taken.
        if (last != _last_seal_ms.constEnd() && opened.sent_ms <= *last) {
            return QStringLiteral("it is not newer than the last one taken from that device");
        }
        _last_seal_ms.insert(sender, opened.sent_ms);
        _sealing_devices.insert(sender);
        return QString();
    } catch (const std::exception& failure) {
        return QStringLiteral("its seal does not open: ") + what(failure);
    }
}

void Session::_remember_taken(const QString& ciphertext) {
    _taken_ciphertexts.append(ciphertext);
    // Keeps the newest 64, this device's own echoes included: the 65th pushes out the oldest.
    // Ciphertexts can be megabytes long, so the list must not grow without a bound.
    while (_taken_ciphertexts.size() > 64) {
        _taken_ciphertexts.removeFirst();
    }
}

void Session::_set_encryption(bool encrypted, const QString& problem) {
    // Without a key this is called at every refresh, often with the same text. Only a change is
    // announced, so listeners are not told the same problem again and again.
    if (encrypted == _encrypted && problem == _key_problem) {
        return;
    }
    _encrypted = encrypted;
    _key_problem = problem;
    Q_EMIT encryption_changed(encrypted, problem);
}

// Once a session: the key the service holds must be the one this device holds. A different one was put
// there by someone with the login; this device keeps its own and says so.
void Session::_compare_service_key(const QByteArray& held) {
    // With a key_fetcher set, the key does not come from the service, and there is nothing to
    // compare.
    if (_key_compared_session == _session || _options.key_fetcher) {
        return;
    }
    // Marked before the answer is known, so the refresh ticks do not start a second comparison. It
    // is also why an unreachable service is not asked again within this session.
    _key_compared_session = _session;
    const QString email = _email.value_or(QString());
    const QString user = _user.value_or(QString());
    const quint64 session = _session;
    _run_periodic([relay = _relay, email, user, session, held](PeriodicCalls& calls) {
        bool differs = false;
        try {
            const auto creds = calls.store().get_mqtt_creds();
            if (!creds) {
                return;
            }
            const QString wrapped = calls.api()
                                        .get_e2e_key(email, user, creds->password, account_certificate(calls.store()))
                                        .value(QStringLiteral("encrypted_key"))
                                        .toString();
            // An empty answer means that the service holds no key, which is not a difference. The
            // wrapped key is opened with the password of the stored login and compared with the
            // copy of the key passed in.
            differs = !wrapped.isEmpty() && e2e_crypto::unwrap_key(wrapped, creds->password) != held;
        } catch (const e2e_crypto::CryptoError&) {
            differs = true; // not a key under this login at all
        } catch (const std::exception&) {
            return; // unreachable now: the next session looks again
        }
        if (differs) {
            relay->post([session](Session* self) {
                if (session != self->_session) {
                    return;
                }
                print_line(QStringLiteral("[E2E] The service holds another account key than this device"));
                self->_tell(UserMessage::Kind::warning, QStringLiteral("Error"),
                            QStringLiteral("The account key stored on the service is not the one this device "
                                           "holds. This device keeps using its own key; someone who knows the "
                                           "device login may have replaced the stored one."));
            });
        }
    });
}

// There are three outcomes. A held key turns encryption on and is compared with the service's; a
// store that cannot be read is reported and nothing is fetched, so a key that exists but is
// unreadable is not replaced; with no key, one is fetched or created on the worker.
void Session::_check_key() {
    if (!_user || _key_in_flight) {
        return;
    }
    try {
        if (const auto held = _cfg->get_e2e_key()) {
            _set_encryption(true, QString());
            _compare_service_key(*held);
            return;
        }
    } catch (const std::exception& failure) {
        _set_encryption(false, what(failure));
        return;
    }
    _key_in_flight = true;
    const QString email = _email.value_or(QString());
    const QString user = _user.value_or(QString());
    const quint64 session = _session;
    _run_periodic([relay = _relay, email, user, session, fetcher = _options.key_fetcher](PeriodicCalls& calls) {
        std::optional<QByteArray> key;
        QString outcome;
        QString problem;
        try {
            const auto creds = calls.store().get_mqtt_creds();
            if (!creds) {
                // Caught just below, where the text becomes the problem that the GUI thread
                // reports.
                throw std::runtime_error("no MQTT login is stored");
            }
            key = fetcher ? fetcher()
                          : fetch_or_create_account_key(calls.api(), email, user, creds->password,
                                                        account_certificate(calls.store()), &outcome);
        } catch (const std::exception& failure) {
            problem = QString::fromUtf8(failure.what());
        }
        relay->post([key, outcome, problem, session](Session* self) {
            self->_key_in_flight = false;
            // Checked before saving: the store may by now belong to another account, and a key
            // fetched for the ended session must not end up there.
            if (session != self->_session) {
                return;
            }
            QString failure = problem;
            if (key) {
                try {
                    // Encryption is reported as on only after the key is stored, because the
                    // clipboard and transfer code read it from the store.
                    self->_cfg->save_e2e_key(QString::fromLatin1(key->toBase64()));
                    print_line(outcome);
                    self->_set_encryption(true, QString());
                    return;
                } catch (const std::exception& error) {
                    // A key that was fetched but could not be saved takes the same way out as a
                    // failed fetch.
                    failure = what(error);
                }
            }
            print_line(QStringLiteral("[E2E] Key init failed — nothing is sent until it succeeds: ") + failure);
            // _encrypted stays false, which makes the next _on_refresh_tick try again.
            self->_set_encryption(
                false, QStringLiteral("the account key could not be fetched (%1); trying again").arg(failure));
        });
    });
}

void Session::send_when_online(const QStringList& paths, const QString& device_id) {
    if (!paths.isEmpty() && !device_id.isEmpty()) {
        // Batches for one device are kept apart and started one by one when its next presence
        // arrives, even if it is already online now. A sign-out discards them, as does quitting,
        // since they are held in memory only.
        _sends_waiting[device_id].append(paths);
    }
}

void Session::accept_file_offer(const QString& file_id, bool always) {
    _transfers->accept_offer(file_id, always);
}

void Session::decline_file_offer(const QString& file_id) {
    _transfers->decline_offer(file_id);
}

void Session::_on_remote_clip_received(const QString& text) {
    Q_EMIT remote_clipboard_received(text);
}

} // namespace ostrelo
