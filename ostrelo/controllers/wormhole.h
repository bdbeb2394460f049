#pragma once

// The one wormhole this device can be in: create or join it on the service, ask for its topic to be
// subscribed and unsubscribed, poll its members every 5 s and count down to its expiry every 60 s.
// GUI thread only. Create, join and leave block it within their time-outs and their signals arrive
// before they return; the member poll runs on a worker thread of its own and reports back later.

#include <QDateTime>
#include <QJsonArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace ostrelo {

class APIClient;
class ConfigManager;
class PeriodicCalls;
class SerialWorker;
template <typename Target> class ThreadRelay;

// Reads an ISO 8601 date and time ("2025-06-30T12:34:56.789Z", "+02:00" offsets, fractional seconds);
// a value without an offset is UTC. Nothing for anything else.
std::optional<QDateTime> parse_iso8601(const QString& text);

class WormholeController : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    WormholeController(APIClient* api, ConfigManager* config, QObject* parent = nullptr);
    ~WormholeController() override;

    // Create and join ask the service on a worker and report later (created or joined, or error); one
    // call at a time, a second while one runs is ignored. Leave ends the wormhole here at once (left) and
    // tells the service on a worker. None of them waits for the service.
    void create(const QString& username, const QString& device_id, int ttl_minutes = 15);
    void join(const QString& username, const QString& device_id, const QString& wormhole_id);
    void leave();
    bool busy() const { return _busy; }

    bool active() const { return _wormhole_id.has_value(); }
    std::optional<QString> wormhole_id() const { return _wormhole_id; }
    std::optional<QString> topic() const { return _topic; }
    std::optional<QDateTime> expires_at() const { return _expires_at; }

    // What the timers run; public so that a test can run a tick without waiting for it. poll_members
    // starts a member request on a worker thread (its own API client and read-only store) unless one
    // is still under way; its answer arrives later as members_updated, for the wormhole it was asked for.
    void poll_members();
    bool poll_in_flight() const { return _poll_in_flight; }
    void check_expiry();
    // The UTC clock of the expiry check (the system clock unless a test sets another).
    void set_clock(Clock clock) { _clock = std::move(clock); }

Q_SIGNALS:
    void created(const QString& wormhole_id, const QString& topic, const QJsonArray& members, const QDateTime& expiry);
    void joined(const QString& wormhole_id, const QString& topic, const QJsonArray& members, const QDateTime& expiry);
    void left();
    void expired();
    void members_updated(const QJsonArray& members);
    void expiry_tick(int seconds_remaining);
    void subscribe_topic(const QString& topic);
    void unsubscribe_topic(const QString& topic);
    void error(const QString& message);
    // A create or join call starts (true) or has its answer (false).
    void busy_changed(bool busy);

private:
    struct Answer {
        QString wormhole_id;
        QString topic;
        QDateTime expiry;
        QJsonArray members;
    };
    // Checks a create or join answer before anything changes; throws with a clear text.
    static Answer _read_answer(const QJsonObject& answer);
    // Runs a create or join call with the MQTT password on a worker with a client of its own; `done` runs
    // on this object's thread with a checked answer. Any failure is emitted as error.
    using Call = std::function<QJsonObject(APIClient& api, const QString& password)>;
    void _request(Call call, std::function<void(WormholeController*, const Answer&)> done);
    void _activate(const QString& username, const QString& device_id, const Answer& answer);
    void _deactivate();
    QString _mqtt_password() const;
    void _on_members(const QString& wormhole_id, const std::optional<QJsonArray>& members);

    APIClient* _api;
    ConfigManager* _config;
    std::optional<QString> _wormhole_id;
    std::optional<QString> _topic;
    std::optional<QDateTime> _expires_at;
    QString _username;
    QString _device_id;
    QTimer* _member_timer;
    QTimer* _expiry_timer;
    Clock _clock;
    bool _poll_in_flight = false;
    bool _busy = false;
    std::shared_ptr<ThreadRelay<WormholeController>> _poll_relay;
    std::unique_ptr<SerialWorker> _poller;
    std::shared_ptr<PeriodicCalls> _poll_calls; // used on `_poller`'s thread only
    QString _poll_calls_for;                    // the wormhole `_poll_calls` was made for
};

} // namespace ostrelo
