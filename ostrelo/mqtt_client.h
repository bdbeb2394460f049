#pragma once

// The client's one connection to the MQTT broker: TLS with the account's client certificate, login with
// the MQTT user name and password, MQTT 3.1.1 with a clean session, keep-alive, and reconnection after
// drops with waits of 1, 2, 4 … 60 s. A network thread of its own runs the library's loop; every
// notification is handed to the thread that owns this object (the GUI thread) and emitted there.
// publish, subscribe, unsubscribe, sig_connect and sig_disconnect are called on the owning thread.
// One object serves one connection, from sig_connect to sig_disconnect; it is never started again.

#include "ostrelo/config.h"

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

    // Starts connecting on the network thread; returns at once.
    void sig_connect(int keepalive = 5);
    // Ends the connection for good: no reconnection follows.
    void sig_disconnect();

    void publish(const QString& topic, const QString& text, bool retain = true) override;
    void subscribe(const QString& topic, int qos = 0);
    void unsubscribe(const QString& topic);

    QString broker_host() const;
    int broker_port() const;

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
    std::unique_ptr<Impl> _impl;
};

} // namespace ostrelo
