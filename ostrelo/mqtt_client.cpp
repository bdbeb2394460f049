#include "ostrelo/mqtt_client.h"

#include "ostrelo/api_client.h"
#include "ostrelo/diagnostics.h"

#include <mosquitto.h>

#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrelo {
namespace {

constexpr int LOOP_TIMEOUT_MS = 1000; // the loop wakes at once for outgoing packets anyway
constexpr int FIRST_RETRY_WAIT_S = 1;
constexpr int LONGEST_RETRY_WAIT_S = 60;

std::mutex hook_mutex;
MQTTClient::ConnectFailureHook connect_failure_hook;

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::optional<QString> strict_utf8(const char* data, int size) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(data, size));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

void check_record(const MqttCreds& record) {
    const std::pair<const char*, const QString*> fields[] = {
        {"ca_path", &record.ca_path},   {"cert_path", &record.cert_path}, {"key_path", &record.key_path},
        {"username", &record.username}, {"password", &record.password},
    };
    for (const auto& [name, value] : fields) {
        if (value->isEmpty()) {
            throw MqttError(std::string("Missing MQTT config key: ") + name);
        }
    }
}

} // namespace

struct MQTTClient::Impl {
    MQTTClient* owner;
    MqttCreds record;
    QString client_id;
    QString host;
    int port = 0;
    int keepalive = 5;
    mosquitto* mosq = nullptr;

    std::thread network;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    bool started = false;
    // Set by the callbacks on the network thread, read by the same thread's loop.
    bool session_accepted = false;
    bool dropped_unexpectedly = false;

    Impl(MQTTClient* client, MqttCreds creds, QString id, QString broker_host, int broker_port)
        : owner(client), record(std::move(creds)), client_id(std::move(id)), host(std::move(broker_host)),
          port(broker_port) {
        library_init();
        const QByteArray id_utf8 = client_id.toUtf8();
        mosq = mosquitto_new(id_utf8.constData(), true, this);
        if (mosq == nullptr) {
            throw MqttError("Could not create the MQTT client");
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Without it every request/answer exchange stalls on delayed acknowledgements.
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        // Our own thread runs the loop, so the library must lock for publishes from the GUI thread.
        mosquitto_threaded_set(mosq, true);
        const QByteArray ca = record.ca_path.toUtf8();
        const QByteArray cert = record.cert_path.toUtf8();
        const QByteArray key = record.key_path.toUtf8();
        int rc = mosquitto_tls_set(mosq, ca.constData(), nullptr, cert.constData(), key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq);
            throw MqttError(std::string("Could not use the MQTT TLS files: ") + mosquitto_strerror(rc));
        }
        const QByteArray user = record.username.toUtf8();
        const QByteArray password = record.password.toUtf8();
        mosquitto_username_pw_set(mosq, user.constData(), password.constData());
        mosquitto_connect_callback_set(mosq, &Impl::on_connect);
        mosquitto_disconnect_callback_set(mosq, &Impl::on_disconnect);
        mosquitto_message_callback_set(mosq, &Impl::on_message);
        mosquitto_log_callback_set(mosq, &Impl::on_log);
    }

    ~Impl() {
        stop();
        mosquitto_destroy(mosq);
    }

    // Runs `emit` on the owner's thread; dropped when the owner is gone by then.
    template <typename Fn> void post(Fn emit) {
        QMetaObject::invokeMethod(owner, std::move(emit), Qt::QueuedConnection);
    }

    static void on_connect(mosquitto*, void* user, int rc) noexcept {
        auto* self = static_cast<Impl*>(user);
        if (rc == 0) {
            self->session_accepted = true;
            MQTTClient* owner = self->owner;
            self->post([owner] { Q_EMIT owner->connected(); });
            return;
        }
        // A refused login: the box goes up on the GUI thread while this thread carries on.
        self->post([rc] {
            ConnectFailureHook hook;
            {
                std::lock_guard lock(hook_mutex);
                hook = connect_failure_hook;
            }
            if (hook) {
                hook(rc);
            } else {
                print_line(QStringLiteral("MQTT Error: Connect failed (rc=%1)").arg(rc));
            }
        });
    }

    static void on_disconnect(mosquitto*, void* user, int reason) noexcept {
        auto* self = static_cast<Impl*>(user);
        self->dropped_unexpectedly = reason != 0;
        MQTTClient* owner = self->owner;
        self->post([owner] { Q_EMIT owner->disconnected(); });
    }

    static void on_message(mosquitto*, void* user, const mosquitto_message* message) noexcept {
        auto* self = static_cast<Impl*>(user);
        try {
            const auto payload = strict_utf8(static_cast<const char*>(message->payload), message->payloadlen);
            if (!payload) {
                return; // not UTF-8: dropped, the connection carries on
            }
            const QString topic = QString::fromUtf8(message->topic);
            MQTTClient* owner = self->owner;
            self->post([owner, topic, text = *payload] { Q_EMIT owner->message_received(topic, text); });
        } catch (...) {
        }
    }

    // TLS failures (host name, certificate) reach us only here: the connect call just fails.
    static void on_log(mosquitto*, void*, int level, const char* text) noexcept {
        if (level == MOSQ_LOG_ERR && text != nullptr) {
            print_line(QStringLiteral("MQTT connection error: ") + QString::fromUtf8(text));
        }
    }

    // Waits `seconds` unless stopping; false when stopping.
    bool pause(int seconds) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping.load(); });
    }

    void run() {
        const QByteArray host_utf8 = host.toUtf8();
        int wait_s = FIRST_RETRY_WAIT_S;
        bool first_attempt = true;
        while (!stopping) {
            session_accepted = false;
            dropped_unexpectedly = false;
            const int rc = first_attempt ? mosquitto_connect(mosq, host_utf8.constData(), port, keepalive)
                                         : mosquitto_reconnect(mosq);
            first_attempt = false;
            if (rc == MOSQ_ERR_SUCCESS) {
                while (!stopping && mosquitto_loop(mosq, LOOP_TIMEOUT_MS, 1) == MOSQ_ERR_SUCCESS) {
                }
                if (stopping) {
                    break;
                }
                if (session_accepted) {
                    wait_s = FIRST_RETRY_WAIT_S;
                    if (dropped_unexpectedly) {
                        continue; // one immediate attempt after losing a working connection
                    }
                }
            }
            // Unreachable, TLS failure or refused login: wait 1, 2, 4 … 60 s between attempts.
            if (!pause(wait_s)) {
                break;
            }
            wait_s = std::min(wait_s * 2, LONGEST_RETRY_WAIT_S);
        }
    }

    void start(int keepalive_s) {
        if (started) {
            return;
        }
        started = true;
        keepalive = keepalive_s;
        network = std::thread([this] { run(); });
    }

    void stop() {
        if (!started) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        // Queues the DISCONNECT for the loop, which writes it, reports the close and returns.
        mosquitto_disconnect(mosq);
        if (network.joinable()) {
            network.join();
        }
    }
};

MQTTClient::MQTTClient(const MqttCreds& mqtt_config, const QString& client_id, QObject* parent) : QObject(parent) {
    check_record(mqtt_config);
    const auto remote = fetch_remote_config();
    if (!remote) {
        throw MqttError("The remote configuration is not available");
    }
    const QJsonValue host = remote->value(QStringLiteral("mqtt_broker"));
    const QJsonValue port = remote->value(QStringLiteral("mqtt_port"));
    if (!host.isString() || host.toString().isEmpty()) {
        throw MqttError("The remote configuration has no mqtt_broker");
    }
    if (!port.isDouble()) {
        throw MqttError("The remote configuration has no mqtt_port");
    }
    _impl = std::make_unique<Impl>(this, mqtt_config, client_id, host.toString(), port.toInt());
}

MQTTClient::MQTTClient(const MqttCreds& mqtt_config, const QString& client_id, const QString& broker_host,
                       int broker_port, QObject* parent)
    : QObject(parent) {
    check_record(mqtt_config);
    _impl = std::make_unique<Impl>(this, mqtt_config, client_id, broker_host, broker_port);
}

MQTTClient::~MQTTClient() = default;

void MQTTClient::sig_connect(int keepalive) { _impl->start(keepalive); }

void MQTTClient::sig_disconnect() { _impl->stop(); }

void MQTTClient::publish(const QString& topic, const QString& text, bool retain) {
    const QByteArray topic_utf8 = topic.toUtf8();
    const QByteArray payload = text.toUtf8();
    mosquitto_publish(_impl->mosq, nullptr, topic_utf8.constData(), static_cast<int>(payload.size()),
                      payload.constData(), 1, retain);
}

void MQTTClient::subscribe(const QString& topic, int qos) {
    const QByteArray topic_utf8 = topic.toUtf8();
    mosquitto_subscribe(_impl->mosq, nullptr, topic_utf8.constData(), qos);
}

void MQTTClient::unsubscribe(const QString& topic) {
    const QByteArray topic_utf8 = topic.toUtf8();
    mosquitto_unsubscribe(_impl->mosq, nullptr, topic_utf8.constData());
}

QString MQTTClient::broker_host() const { return _impl->host; }

int MQTTClient::broker_port() const { return _impl->port; }

void MQTTClient::set_connect_failure_hook(ConnectFailureHook hook) {
    std::lock_guard lock(hook_mutex);
    connect_failure_hook = std::move(hook);
}

} // namespace ostrelo
