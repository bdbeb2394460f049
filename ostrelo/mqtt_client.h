#pragma once

// The client's one connection to the MQTT broker: TLS with the account's client certificate, login with
// the MQTT user name and password, MQTT 3.1.1 with a clean session, keep-alive, and reconnection after
// drops with waits of 1, 2, 4 … 60 s. A network thread of its own runs the library's loop and connects
// without blocking; every notification is handed to the thread that owns this object (the GUI thread)
// and emitted there. publish, subscribe, unsubscribe, sig_connect and sig_disconnect are called on the
// owning thread. One object serves one connection, from sig_connect to sig_disconnect; it is never
// started again.
//
// Nothing is queued across a drop: publish only acts while the broker has accepted the current
// connection, and every reconnection starts from a fresh library client, so a message that did not go
// out before a drop (a transfer request, a clipboard text) is never sent minutes later. The callers
// treat a message that does not go out as lost.

#include "ostrelo/config.h"
#include "ostrelo/mqtt_limits.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

namespace ostrelo {

class MqttError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the clipboard and transfer code publish through; MQTTClient is the real one.
class MessagePublisher {
public:
    virtual ~MessagePublisher() = default;
    // QoS 1; retained unless told otherwise.
    virtual void publish(const QString& topic, const QString& text, bool retain = true) = 0;
};

class MQTTClient : public QObject, public MessagePublisher {
    Q_OBJECT
public:
    // Takes the TLS files and login from the record ("Missing MQTT config key: {key}" when one is
    // empty) and the broker from the remote configuration (fails when there is none). Does not connect.
    MQTTClient(const MqttCreds& mqtt_config, const QString& client_id, QObject* parent = nullptr);
    // The same with the broker given, without asking the service.
    MQTTClient(const MqttCreds& mqtt_config, const QString& client_id, const QString& broker_host, int broker_port,
               QObject* parent = nullptr);
    ~MQTTClient() override;

    // The message the broker publishes (QoS 1, not retained) when this connection is lost without a clean
    // DISCONNECT. Before sig_connect.
    void set_will(const QString& topic, const QString& payload);
    // Starts connecting on the network thread; returns at once.
    void sig_connect(int keepalive = 5);
    // Ends the connection for good: no reconnection follows. The network thread sends the DISCONNECT;
    // `disconnected` follows whenever a session was open. Returns within about a second whatever the
    // network does: a network thread still stuck then (name resolution) is left to end on its own.
    // The destructor does the same.
    void sig_disconnect();

    // QoS 1. Not sent (dropped, not queued) while no session is open; refused with one line when the
    // payload exceeds MQTT_MAX_PAYLOAD_BYTES.
    void publish(const QString& topic, const QString& text, bool retain = true) override;
    // Lost with the connection they were made on (clean session); the owner subscribes again on every
    // `connected`.
    void subscribe(const QString& topic, int qos = 0);
    void unsubscribe(const QString& topic);

    QString broker_host() const;
    int broker_port() const;

    // Connection attempts made so far, and how often the network thread woke up in them: it sleeps
    // while nothing happens, so wake-ups grow with traffic and attempts, never with waiting alone.
    struct NetworkCounts {
        int attempts = 0;
        qint64 wakeups = 0;
    };
    NetworkCounts network_counts() const;

    // Called on the GUI thread with the return code of every login the broker refuses. The GUI sets
    // one that shows the "MQTT Error" box; without one, a line goes to standard output.
    using ConnectFailureHook = std::function<void(int rc)>;
    static void set_connect_failure_hook(ConnectFailureHook hook);

Q_SIGNALS:
    void connected();
    void disconnected();
    void message_received(const QString& topic, const QString& payload);

private:
    struct Impl;
    // Shared with the network thread, which keeps it alive when it outlasts this object.
    std::shared_ptr<Impl> _impl;
};

} // namespace ostrelo
