#include "ostrelo/mqtt_client.h"

#include "ostrelo/api_client.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/workers.h"

#include <mosquitto.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QStringDecoder>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace ostrelo {
namespace {

constexpr int FIRST_RETRY_WAIT_S = 1;
constexpr int LONGEST_RETRY_WAIT_S = 60;
// How long the DISCONNECT may take to go out, and how long sig_disconnect waits for the network thread.
constexpr auto DISCONNECT_WRITE_TIME = std::chrono::milliseconds(400);
constexpr auto STOP_WAIT = std::chrono::milliseconds(800);
// Distinct connection errors remembered (and so printed once) until a session is accepted.
constexpr std::size_t MAX_REPORTED_ERRORS = 32;

std::mutex hook_mutex;
MQTTClient::ConnectFailureHook connect_failure_hook;

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto sets up its process-wide OpenSSL state (among it a UI method) during the first TLS connect,
// behind an unlocked flag: two network threads connecting first at once both set it up, and the first
// one's objects are lost (123 bytes, seen by the leak checker). The process's connects are made one at a
// time until one got through; after it the library's state is in place and they run freely.
int connect_async(mosquitto* m, const char* host, int port, int keepalive) {
    static std::mutex first_connect;
    static std::atomic<bool> library_ready{false};
    if (library_ready.load()) {
        return mosquitto_connect_async(m, host, port, keepalive);
    }
    std::lock_guard lock(first_connect);
    const int rc = mosquitto_connect_async(m, host, port, keepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
        library_ready = true;
    }
    return rc;
}

std::optional<QString> strict_utf8(const char* data, int size) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(data, size));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Bytes of TLS records the connection may read without the library finishing a packet: the largest
// packet we accept, TLS's framing (at most 29 bytes a record of 16 KiB) and room for the start of the next
// packet. The library itself bounds nothing: it allocates whatever length a packet header announces and
// reads on until the packet is complete.
constexpr qint64 READ_BUDGET_BYTES = qint64(MQTT_MAX_PACKET_BYTES) + MQTT_MAX_PACKET_BYTES / 64 + 256 * 1024;

// Counts what the TLS layer reads from the socket since the library last finished reading a packet.
struct ReadBudget {
    std::atomic<qint64> used{0};
    std::atomic<bool> exceeded{false};
};

// A filter under the TLS layer, above the socket: passes reads on within the budget and fails the read,
// without asking for a retry, once it is spent. The TLS read then fails and the library closes the
// connection, having read at most READ_BUDGET_BYTES of the packet.
int budget_read(BIO* bio, char* out, int size) {
    BIO* next = BIO_next(bio);
    auto* budget = static_cast<ReadBudget*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (next == nullptr || budget == nullptr || out == nullptr || size <= 0) {
        return 0;
    }
    const qint64 left = READ_BUDGET_BYTES - budget->used.load();
    if (left <= 0) {
        budget->exceeded = true;
        return -1;
    }
    const int n = BIO_read(next, out, static_cast<int>(std::min<qint64>(size, left)));
    if (n > 0) {
        budget->used += n;
    }
    BIO_copy_next_retry(bio);
    return n;
}

int budget_write(BIO* bio, const char* in, int size) {
    BIO* next = BIO_next(bio);
    BIO_clear_retry_flags(bio);
    if (next == nullptr) {
        return 0;
    }
    const int n = BIO_write(next, in, size);
    BIO_copy_next_retry(bio);
    return n;
}

long budget_ctrl(BIO* bio, int command, long number, void* pointer) {
    BIO* next = BIO_next(bio);
    return next == nullptr ? 0 : BIO_ctrl(next, command, number, pointer);
}

int budget_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* budget_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "ostrelo MQTT read budget");
        if (m != nullptr) {
            BIO_meth_set_read(m, &budget_read);
            BIO_meth_set_write(m, &budget_write);
            BIO_meth_set_ctrl(m, &budget_ctrl);
            BIO_meth_set_create(m, &budget_create);
        }
        return m;
    }();
    return method;
}

// Puts the budget filter under the library's TLS layer; false while the library has no TLS session yet.
bool install_read_budget(mosquitto* m, ReadBudget* budget) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m));
    BIO* socket_bio = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
    if (socket_bio == nullptr || budget_method() == nullptr) {
        return false;
    }
    BIO* filter = BIO_new(budget_method());
    if (filter == nullptr) {
        return false;
    }
    BIO_set_data(filter, budget);
    BIO_up_ref(socket_bio); // the filter's chain holds its own reference; the TLS layer writes to it directly
    BIO_push(filter, socket_bio);
    SSL_set0_rbio(ssl, filter); // releases the TLS layer's read reference to the socket
    return true;
}

// A non-blocking pipe that wakes the network loop: for a stop, and for packets queued on another thread.
struct WakePipe {
    int fds[2] = {-1, -1};
    WakePipe() {
        if (::pipe(fds) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        for (const int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ~WakePipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    void nudge() const {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(fds[1], &byte, 1); // full: a wake-up is pending anyway
    }
    void drain() const {
        char bytes[64];
        while (::read(fds[0], bytes, sizeof bytes) > 0) {
        }
    }
};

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

using MosquittoPtr = std::shared_ptr<mosquitto>;

struct MQTTClient::Impl : std::enable_shared_from_this<MQTTClient::Impl> {
    // Fixed at construction.
    const QByteArray id_utf8;
    const QString host;
    const QByteArray host_utf8;
    const int port;
    const QByteArray ca, cert, key, user, password;
    QByteArray will_topic, will_payload; // set before the network thread starts
    int keepalive = 5;
    // Declared before the library clients, so that they go first: their TLS layers point to the budget.
    WakePipe wake_pipe;
    ReadBudget read_budget;

    std::mutex mutex; // guards everything down to `reported_errors`; never held while calling the library
    std::condition_variable wake;
    MQTTClient* owner;            // null once stopped: nothing more is emitted
    MosquittoPtr mosq;            // the library client of the current attempt; a fresh one for every attempt
    bool session_open = false;    // CONNACK 0 seen, close not yet seen
    bool disconnect_owed = false; // a CONNACK came (accepted or refused) and `disconnected` is still due
    std::atomic<bool> stopping{false};
    bool finished = false;
    std::set<QString> reported_errors; // printed since the last accepted session

    Workers::Handle network; // the network loop, a worker of the process's facility
    bool started = false;
    bool stopped = false;

    // Network thread only.
    bool session_accepted = false;
    bool connack_seen = false; // in this attempt, accepted or refused
    // Counted for tests and benchmarks.
    std::atomic<int> attempts{0};
    std::atomic<qint64> wakeups{0};
    bool dropped_unexpectedly = false;

    Impl(MQTTClient* client, const MqttCreds& record, const QString& client_id, QString broker_host, int broker_port)
        : id_utf8(client_id.toUtf8()), host(std::move(broker_host)), host_utf8(host.toUtf8()), port(broker_port),
          ca(record.ca_path.toUtf8()), cert(record.cert_path.toUtf8()), key(record.key_path.toUtf8()),
          user(record.username.toUtf8()), password(record.password.toUtf8()), owner(client) {
        library_init();
        std::string error;
        mosq = make_client(error); // checks the TLS files once up front
        if (!mosq) {
            throw MqttError(error);
        }
    }

    MosquittoPtr make_client(std::string& error) {
        MosquittoPtr m(mosquitto_new(id_utf8.constData(), true, this), &mosquitto_destroy);
        if (!m) {
            error = "Could not create the MQTT client";
            return nullptr;
        }
        mosquitto_int_option(m.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Without it every request/answer exchange stalls on delayed acknowledgements.
        mosquitto_int_option(m.get(), MOSQ_OPT_TCP_NODELAY, 1);
        // Our own thread runs the loop, so the library must lock for publishes from the GUI thread.
        mosquitto_threaded_set(m.get(), true);
        const int rc = mosquitto_tls_set(m.get(), ca.constData(), nullptr, cert.constData(), key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("Could not use the MQTT TLS files: ") + mosquitto_strerror(rc);
            return nullptr;
        }
        mosquitto_username_pw_set(m.get(), user.constData(), password.constData());
        if (!will_topic.isEmpty()) {
            mosquitto_will_set(m.get(), will_topic.constData(), static_cast<int>(will_payload.size()),
                               will_payload.constData(), 1, false);
        }
        mosquitto_connect_callback_set(m.get(), &Impl::on_connect);
        mosquitto_disconnect_callback_set(m.get(), &Impl::on_disconnect);
        mosquitto_message_callback_set(m.get(), &Impl::on_message);
        mosquitto_log_callback_set(m.get(), &Impl::on_log);
        return m;
    }

    // Runs `emit` on the owner's thread, unless stopped. Called with `mutex` held, so the owner is alive;
    // a queued call whose receiver is gone by delivery time is dropped by Qt.
    template <typename Fn> void post_locked(Fn emit) {
        if (owner != nullptr) {
            QMetaObject::invokeMethod(owner, std::move(emit), Qt::QueuedConnection);
        }
    }

    void emit_disconnected_locked() {
        disconnect_owed = false;
        MQTTClient* target = owner;
        post_locked([target] { Q_EMIT target->disconnected(); });
    }

    // The library client to call from the GUI thread: null once stopped, and with `need_session` while
    // the broker has not accepted the current connection.
    MosquittoPtr client_for_call(bool need_session) {
        std::lock_guard lock(mutex);
        return !stopping && (session_open || !need_session) ? mosq : nullptr;
    }

    static void on_connect(mosquitto*, void* user, int rc) noexcept {
        auto* self = static_cast<Impl*>(user);
        std::lock_guard lock(self->mutex);
        self->disconnect_owed = true;
        self->connack_seen = true;
        if (rc == 0) {
            self->session_open = true;
            self->session_accepted = true;
            self->reported_errors.clear();
            MQTTClient* target = self->owner;
            self->post_locked([target] { Q_EMIT target->connected(); });
            return;
        }
        // A refused login: the box goes up on the GUI thread while this thread carries on.
        self->post_locked([rc] {
            ConnectFailureHook hook;
            {
                std::lock_guard hook_lock(hook_mutex);
                hook = connect_failure_hook;
            }
            if (hook) {
                hook(rc);
            } else {
                print_line(QStringLiteral("MQTT Error: Connect failed (rc=%1)").arg(rc));
            }
        });
    }

    // Also called when an attempt fails before any MQTT exchange (refused TCP connection, TLS failure,
    // no answer within the keep-alive); no CONNACK came then, and nothing is reported.
    static void on_disconnect(mosquitto*, void* user, int reason) noexcept {
        auto* self = static_cast<Impl*>(user);
        self->dropped_unexpectedly = reason != 0;
        std::lock_guard lock(self->mutex);
        self->session_open = false;
        if (self->disconnect_owed) {
            self->emit_disconnected_locked();
        }
    }

    static void on_message(mosquitto*, void* user, const mosquitto_message* message) noexcept {
        auto* self = static_cast<Impl*>(user);
        try {
            const QString topic = QString::fromUtf8(message->topic);
            if (message->payloadlen > MQTT_MAX_PAYLOAD_BYTES) {
                print_line(QStringLiteral("MQTT message on %1 dropped: %2 bytes, more than the %3 accepted")
                               .arg(topic)
                               .arg(message->payloadlen)
                               .arg(MQTT_MAX_PAYLOAD_BYTES));
                return;
            }
            const auto payload = strict_utf8(static_cast<const char*>(message->payload), message->payloadlen);
            if (!payload) {
                return; // not UTF-8: dropped, the connection carries on
            }
            std::lock_guard lock(self->mutex);
            MQTTClient* target = self->owner;
            self->post_locked([target, topic, text = *payload] { Q_EMIT target->message_received(topic, text); });
        } catch (...) {
        }
    }

    // TLS failures (host name, certificate) reach us only here. Retries repeat them every few seconds, so
    // each distinct text is printed once until a session is accepted again.
    static void on_log(mosquitto*, void* user, int level, const char* text) noexcept {
        if (text == nullptr) {
            return;
        }
        auto* self = static_cast<Impl*>(user);
        if (level == MOSQ_LOG_DEBUG) {
            // "Client … received PUBLISH (…)", "… received PINGRESP" …: the library has read a whole packet.
            if (std::strstr(text, " received ") != nullptr) {
                self->read_budget.used = 0;
            }
            return;
        }
        if (level != MOSQ_LOG_ERR) {
            return;
        }
        try {
            const QString line = QString::fromUtf8(text);
            {
                std::lock_guard lock(self->mutex);
                if (self->reported_errors.size() >= MAX_REPORTED_ERRORS || !self->reported_errors.insert(line).second) {
                    return;
                }
            }
            print_line(QStringLiteral("MQTT connection error: ") + line);
        } catch (...) {
        }
    }

    // Waits `seconds` unless stopping; false when stopping.
    bool pause(int seconds) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping.load(); });
    }

    // Replaces the library client; the old one is destroyed outside the lock (the GUI thread may still
    // hold it for a moment).
    void replace_client(MosquittoPtr next) {
        MosquittoPtr old;
        std::lock_guard lock(mutex);
        old = std::exchange(mosq, std::move(next));
    }

    void report_error(const std::string& error) {
        const QString line = QString::fromStdString(error);
        {
            std::lock_guard lock(mutex);
            if (!reported_errors.insert(line).second) {
                return;
            }
        }
        print_line(QStringLiteral("MQTT connection error: ") + line);
    }

    void report_closed_before_answer(int fd) {
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
            report_error(std::string("could not connect to the broker: ") + std::strerror(error));
        } else {
            report_error("the broker closed the connection before answering");
        }
    }

    // Ends an accepted session on the network thread. The DISCONNECT is written before anything more is
    // read: a PUBLISH read after the library queued it makes the library drop the connection without it.
    static void say_goodbye(mosquitto* m) {
        if (mosquitto_disconnect(m) != MOSQ_ERR_SUCCESS) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + DISCONNECT_WRITE_TIME;
        // Writing the DISCONNECT makes the library close the socket and report the close.
        while (mosquitto_socket(m) >= 0 && mosquitto_loop_write(m, 1) == MOSQ_ERR_SUCCESS && mosquitto_socket(m) >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !mosquitto_want_write(m)) {
                return;
            }
            pollfd socket_fd{mosquitto_socket(m), POLLOUT, 0};
            ::poll(&socket_fd, 1, static_cast<int>(left.count()));
        }
    }

    // Runs one connection until it ends or a stop is asked for. Sleeps in poll() on the socket and the wake
    // pipe; besides traffic it wakes only when the library's keep-alive may be due. The library pings
    // after `keepalive` seconds without a packet either way (counted in whole seconds) and gives up one
    // keep-alive after an unanswered ping, but it checks only when called.
    void serve(mosquitto* m) {
        using Clock = std::chrono::steady_clock;
        const auto keepalive_span = std::chrono::seconds(std::max(keepalive, 1));
        constexpr auto margin = std::chrono::milliseconds(20);
        constexpr auto recheck = std::chrono::seconds(1);
        auto last_in = Clock::now();
        auto last_out = last_in;
        bool budget_installed = false;
        while (!stopping) {
            if (!budget_installed) {
                budget_installed = install_read_budget(m, &read_budget);
            }
            const int fd = mosquitto_socket(m);
            if (fd < 0) {
                return;
            }
            const auto now = Clock::now();
            const auto due = std::min(last_in, last_out) + keepalive_span + margin;
            const auto wait = due > now ? due - now : recheck; // past due: the library decides, look again
            pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0},
                             {wake_pipe.fds[0], POLLIN, 0}};
            const int ready =
                ::poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
            if (ready < 0 && errno != EINTR) {
                report_error(std::string("poll failed: ") + std::strerror(errno));
                return;
            }
            wakeups.fetch_add(1, std::memory_order_relaxed);
            const bool nudged = ready > 0 && (fds[1].revents & POLLIN) != 0;
            if (nudged) {
                wake_pipe.drain();
            }
            if (stopping) {
                return;
            }
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                last_in = Clock::now();
                if (mosquitto_loop_read(m, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(m) < 0) {
                    return;
                }
                // A connection refused or closed before the broker answered: while the TLS handshake is
                // pending the library keeps retrying its write on the dead socket and reports success, so
                // poll() would return at once until the keep-alive ends the attempt, a busy loop. The read
                // above took a CONNACK that came before the close; the attempt ends here.
                if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 && !connack_seen) {
                    report_closed_before_answer(fd);
                    return;
                }
            }
            // After a nudge the packet queued on the GUI thread goes out without waiting for POLLOUT.
            if (((ready > 0 && (fds[0].revents & POLLOUT) != 0) || nudged) && mosquitto_want_write(m)) {
                last_out = Clock::now();
                if (mosquitto_loop_write(m, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(m) < 0) {
                    return;
                }
            }
            if (mosquitto_loop_misc(m) != MOSQ_ERR_SUCCESS) {
                return;
            }
        }
    }

    void run() {
        int wait_s = FIRST_RETRY_WAIT_S;
        bool first_attempt = true;
        while (!stopping) {
            MosquittoPtr m;
            if (first_attempt) {
                std::lock_guard lock(mutex);
                m = mosq;
            } else {
                // A fresh client: nothing published before the drop is sent on the new connection.
                std::string error;
                m = make_client(error);
                replace_client(m);
                if (!m) {
                    report_error(error);
                }
            }
            first_attempt = false;
            attempts.fetch_add(1, std::memory_order_relaxed);
            session_accepted = false;
            connack_seen = false;
            dropped_unexpectedly = false;
            read_budget.used = 0;
            read_budget.exceeded = false;
            // The TCP connection and TLS handshake go on inside the loop, so a stop request is seen while
            // they hang; an attempt without a CONNACK ends after the keep-alive.
            if (m && connect_async(m.get(), host_utf8.constData(), port, keepalive) == MOSQ_ERR_SUCCESS) {
                serve(m.get());
                if (stopping) {
                    bool open = false;
                    {
                        std::lock_guard lock(mutex);
                        open = session_open;
                    }
                    if (open) {
                        say_goodbye(m.get());
                    }
                    break;
                }
                if (read_budget.exceeded) {
                    // The broker sends what we would never take; the waits grow as after a failed attempt.
                    print_line(QStringLiteral("MQTT connection dropped: the broker sent a packet of more than "
                                              "%1 bytes")
                                   .arg(MQTT_MAX_PACKET_BYTES));
                } else if (session_accepted) {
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
        std::lock_guard lock(mutex);
        session_open = false;
    }

    void start(int keepalive_s) {
        if (started) {
            return;
        }
        started = true;
        keepalive = keepalive_s;
        // The loop holds its own reference: if a stop stops waiting for it, it ends on its own later and
        // the facility joins it at exit.
        network = Workers::instance().start("MQTT network", [self = shared_from_this()] {
            self->run();
            {
                std::lock_guard lock(self->mutex);
                self->finished = true;
            }
            self->wake.notify_all();
        });
    }

    void stop() {
        if (!started || stopped) {
            return;
        }
        stopped = true;
        MosquittoPtr last;
        bool done = false;
        {
            std::unique_lock lock(mutex);
            stopping = true;
            wake.notify_all();
            wake_pipe.nudge();
            // Bounded: name resolution inside the library can block for long, and this runs on the GUI thread.
            done = wake.wait_for(lock, STOP_WAIT, [this] { return finished; });
            if (disconnect_owed) {
                emit_disconnected_locked(); // the close was not reported in time; report it anyway
            }
            owner = nullptr;
            session_open = false;
            if (done) {
                last = std::exchange(mosq, nullptr); // closes the socket of an attempt still under way
            }
        }
        if (done) {
            Workers::wait(network, STOP_WAIT); // it has reported its end; what is left is its return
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
    _impl = std::make_shared<Impl>(this, mqtt_config, client_id, host.toString(), port.toInt());
}

MQTTClient::MQTTClient(const MqttCreds& mqtt_config, const QString& client_id, const QString& broker_host,
                       int broker_port, QObject* parent)
    : QObject(parent) {
    check_record(mqtt_config);
    _impl = std::make_shared<Impl>(this, mqtt_config, client_id, broker_host, broker_port);
}

MQTTClient::~MQTTClient() {
    _impl->stop();
    std::lock_guard lock(_impl->mutex);
    _impl->owner = nullptr; // also when never started
}

void MQTTClient::sig_connect(int keepalive) {
    _impl->start(keepalive);
}

void MQTTClient::set_will(const QString& topic, const QString& payload) {
    _impl->will_topic = topic.toUtf8();
    _impl->will_payload = payload.toUtf8();
    if (_impl->mosq) {
        mosquitto_will_set(_impl->mosq.get(), _impl->will_topic.constData(),
                           static_cast<int>(_impl->will_payload.size()), _impl->will_payload.constData(), 1, false);
    }
}

void MQTTClient::sig_disconnect() {
    _impl->stop();
}

void MQTTClient::publish(const QString& topic, const QString& text, bool retain) {
    const QByteArray payload = text.toUtf8();
    if (payload.size() > MQTT_MAX_PAYLOAD_BYTES) {
        print_line(QStringLiteral("MQTT message to %1 not sent: %2 bytes, more than the %3 allowed")
                       .arg(topic)
                       .arg(payload.size())
                       .arg(MQTT_MAX_PAYLOAD_BYTES));
        return;
    }
    const MosquittoPtr m = _impl->client_for_call(true);
    if (!m) {
        return; // not queued for a later connection
    }
    const QByteArray topic_utf8 = topic.toUtf8();
    mosquitto_publish(m.get(), nullptr, topic_utf8.constData(), static_cast<int>(payload.size()), payload.constData(),
                      1, retain);
    _impl->wake_pipe.nudge(); // the network thread writes it
}

void MQTTClient::subscribe(const QString& topic, int qos) {
    if (const MosquittoPtr m = _impl->client_for_call(false)) {
        const QByteArray topic_utf8 = topic.toUtf8();
        mosquitto_subscribe(m.get(), nullptr, topic_utf8.constData(), qos);
        _impl->wake_pipe.nudge();
    }
}

void MQTTClient::unsubscribe(const QString& topic) {
    if (const MosquittoPtr m = _impl->client_for_call(false)) {
        const QByteArray topic_utf8 = topic.toUtf8();
        mosquitto_unsubscribe(m.get(), nullptr, topic_utf8.constData());
        _impl->wake_pipe.nudge();
    }
}

QString MQTTClient::broker_host() const {
    return _impl->host;
}

int MQTTClient::broker_port() const {
    return _impl->port;
}

MQTTClient::NetworkCounts MQTTClient::network_counts() const {
    return {_impl->attempts.load(), _impl->wakeups.load()};
}

void MQTTClient::set_connect_failure_hook(ConnectFailureHook hook) {
    std::lock_guard lock(hook_mutex);
    connect_failure_hook = std::move(hook);
}

} // namespace ostrelo
