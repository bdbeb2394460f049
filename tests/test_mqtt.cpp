// MQTTClient against the real broker of the local service, over TLS with the certificates it issues.

#include "ostrelo/channel.h"
#include "ostrelo/mqtt_client.h"
#include "support/local_service.h"
#include "support/stdout_capture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

using namespace ostrelo;
using ostrelo::test::LocalService;
using ostrelo::test::ServiceAccount;

namespace {

struct Device {
    MqttCreds record;
    QString topic;
};

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Messages as (topic, payload) pairs, collected on the GUI thread.
QList<QPair<QString, QString>> messages_of(const QSignalSpy& spy) {
    QList<QPair<QString, QString>> out;
    for (const auto& arguments : spy) {
        out.append({arguments.at(0).toString(), arguments.at(1).toString()});
    }
    return out;
}

// Sockets on this machine in SYN_SENT towards 127.0.0.1:`port`.
int syn_sent_to(quint16 port) {
    const QString remote = QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    int count = 0;
    for (const QByteArray& line : read_all("/proc/net/tcp").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(2) == remote.toLatin1() && fields.at(3) == "02") {
            ++count;
        }
    }
    return count;
}

// A socket listening on 127.0.0.1 on a port the system picks; `address` receives where.
int listen_on_loopback(int backlog, sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener, backlog);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    return listener;
}

// A listening socket on 127.0.0.1 that never accepts, its backlog filled: further connection attempts
// hang in the kernel as if the SYNs were dropped on the way.
class BlackHole {
public:
    BlackHole() {
        sockaddr_in address{};
        _listener = listen_on_loopback(0, address);
        port = ntohs(address.sin_port);
        for (int& filler : _fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~BlackHole() {
        for (const int fd : _fillers) {
            ::close(fd);
        }
        ::close(_listener);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    quint16 port = 0;

private:
    int _listener = -1;
    int _fillers[2] = {-1, -1};
};

bool read_exact(SSL* ssl, char* out, int size) {
    while (size > 0) {
        const int n = SSL_read(ssl, out, size);
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= n;
    }
    return true;
}

// Reads one MQTT packet and drops it.
bool skip_packet(SSL* ssl) {
    char byte = 0;
    if (!read_exact(ssl, &byte, 1)) {
        return false;
    }
    int length = 0;
    int shift = 0;
    do {
        if (!read_exact(ssl, &byte, 1)) {
            return false;
        }
        length |= (byte & 0x7F) << shift;
        shift += 7;
    } while ((byte & 0x80) != 0 && shift < 28);
    QByteArray rest(length, Qt::Uninitialized);
    return length == 0 || read_exact(ssl, rest.data(), length);
}

// The fixed header and topic of a QoS 0 PUBLISH whose payload has `payload_size` bytes.
QByteArray publish_header(const QByteArray& topic, qint64 payload_size) {
    qint64 remaining = 2 + topic.size() + payload_size;
    QByteArray header(1, char(0x30));
    do {
        char digit = char(remaining % 128);
        remaining /= 128;
        header.append(remaining > 0 ? char(digit | 0x80) : digit);
    } while (remaining > 0);
    return header.append(char(topic.size() >> 8)).append(char(topic.size() & 0xFF)).append(topic);
}

// A broker gone bad: accepts one TLS connection with the service's server certificate, accepts the login,
// then announces a PUBLISH of 200 MiB and sends its body for as long as the client takes it.
class HostileBroker {
public:
    static constexpr qint64 ANNOUNCED = 200LL * 1024 * 1024;

    HostileBroker(const QString& cert_file, const QString& key_file) {
        _ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(_ctx, cert_file.toUtf8().constData()) != 1 ||
            SSL_CTX_use_PrivateKey_file(_ctx, key_file.toUtf8().constData(), SSL_FILETYPE_PEM) != 1) {
            return;
        }
        sockaddr_in address{};
        _listener = listen_on_loopback(4, address);
        port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~HostileBroker() {
        _stop = true;
        ::shutdown(_listener, SHUT_RDWR);
        if (_thread.joinable()) {
            _thread.join();
        }
        ::close(_listener);
        SSL_CTX_free(_ctx);
    }
    HostileBroker(const HostileBroker&) = delete;
    HostileBroker& operator=(const HostileBroker&) = delete;

    quint16 port = 0;
    std::atomic<qint64> body_sent{0};
    std::atomic<bool> connack_sent{false};
    std::atomic<bool> finished{false}; // the body is out, or the client stopped taking it

private:
    void serve() {
        const int fd = ::accept(_listener, nullptr, nullptr);
        if (fd < 0) {
            finished = true;
            return;
        }
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && skip_packet(ssl)) { // the CONNECT
            const char connack[] = {0x20, 0x02, 0x00, 0x00};
            connack_sent = SSL_write(ssl, connack, sizeof connack) == int(sizeof connack);
            const QByteArray header = publish_header("ostrelo/hostile/channel", ANNOUNCED);
            if (connack_sent && SSL_write(ssl, header.constData(), int(header.size())) == int(header.size())) {
                const QByteArray chunk(64 * 1024, 'x');
                while (!_stop && body_sent < ANNOUNCED) {
                    const int n =
                        SSL_write(ssl, chunk.constData(), int(std::min<qint64>(chunk.size(), ANNOUNCED - body_sent)));
                    if (n <= 0) {
                        break;
                    }
                    body_sent += n;
                }
            }
        }
        SSL_free(ssl);
        ::close(fd);
        finished = true;
    }

    SSL_CTX* _ctx = nullptr;
    int _listener = -1;
    std::thread _thread;
    std::atomic<bool> _stop{false};
};

// A broker that checks nothing, as a client may meet one: accepts one TLS connection with the service's
// server certificate, accepts the login, sends each payload as a PUBLISH (QoS 0) on `topic` whatever it
// holds, then reads what the client sends until the client goes.
class ReplayBroker {
public:
    ReplayBroker(const QString& cert_file, const QString& key_file, const QByteArray& topic,
                 const QList<QByteArray>& payloads) {
        _ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(_ctx, cert_file.toUtf8().constData()) != 1 ||
            SSL_CTX_use_PrivateKey_file(_ctx, key_file.toUtf8().constData(), SSL_FILETYPE_PEM) != 1) {
            return;
        }
        sockaddr_in address{};
        _listener = listen_on_loopback(4, address);
        port = ntohs(address.sin_port);
        _thread = std::thread([this, topic, payloads] { serve(topic, payloads); });
    }
    ~ReplayBroker() {
        ::shutdown(_listener, SHUT_RDWR);
        ::shutdown(_connection, SHUT_RDWR); // closed only here, so the number cannot name another socket yet
        if (_thread.joinable()) {
            _thread.join();
        }
        if (_connection >= 0) {
            ::close(_connection);
        }
        ::close(_listener);
        SSL_CTX_free(_ctx);
    }
    ReplayBroker(const ReplayBroker&) = delete;
    ReplayBroker& operator=(const ReplayBroker&) = delete;

    quint16 port = 0;

private:
    void serve(const QByteArray& topic, const QList<QByteArray>& payloads) {
        const int fd = ::accept(_listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        _connection = fd;
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, fd);
        const char connack[] = {0x20, 0x02, 0x00, 0x00};
        if (SSL_accept(ssl) == 1 && skip_packet(ssl) && SSL_write(ssl, connack, sizeof connack) == sizeof connack) {
            for (const QByteArray& payload : payloads) {
                const QByteArray packet = publish_header(topic, payload.size()) + payload;
                SSL_write(ssl, packet.constData(), int(packet.size()));
            }
            while (skip_packet(ssl)) {
            }
        }
        SSL_free(ssl);
    }

    SSL_CTX* _ctx = nullptr;
    int _listener = -1;
    std::atomic<int> _connection{-1};
    std::thread _thread;
};

// Subscribes and waits until the subscription works and everything sent before (the retained text,
// probes) has arrived; then `messages` is empty. The broker passes on only messages that name their
// publishing session: `own_id` is the client's.
void subscribe_and_settle(MQTTClient& client, const QString& own_id, QSignalSpy& messages, const QString& topic) {
    client.subscribe(topic);
    QTRY_VERIFY_WITH_TIMEOUT((client.publish(topic, channel::presence(own_id), false), messages.wait(200)), 5000);
    const auto settled = qMakePair(topic, channel::clipboard_plain(own_id, "settled"));
    client.publish(topic, settled.second, false);
    QTRY_VERIFY_WITH_TIMEOUT(messages_of(messages).contains(settled), 5000);
    messages.clear();
}

} // namespace

class TestMqtt : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void first_connections_at_once();
    void publishes_and_receives_retained_and_not();
    void keepalive_is_five_seconds();
    void refused_login_calls_hook_on_each_attempt();
    void reconnects_after_broker_restart();
    void no_reconnection_after_disconnect();
    void drops_invalid_utf8_and_goes_on();
    void construction_errors();
    void stop_returns_while_connect_hangs_data();
    void stop_returns_while_connect_hangs();
    void disconnect_is_clean_under_incoming_flood();
    void payload_bound_both_ways();
    void hostile_broker_packet_is_not_read_whole();
    void nothing_sent_late_after_reconnect();
    void tls_failure_printed_once_per_error();
    void unreachable_broker_sleeps_between_attempts_data();
    void unreachable_broker_sleeps_between_attempts();

private:
    Device device(const ServiceAccount& account, const QString& name);
    std::unique_ptr<MQTTClient> connect_client(const Device& device, const QString& client_id);
    QStringList pub_args(const Device& device) const;
    void publish_raw(const Device& device, const QByteArray& payload, const QString& client_id);
    QByteArray broker_log() const { return read_all(_service->data_dir() + "/broker/mosquitto.log"); }

    std::unique_ptr<LocalService> _service;
    std::unique_ptr<QTemporaryDir> _files;
    ServiceAccount _account;
    ServiceAccount _other;
};

void TestMqtt::initTestCase() {
    _service = std::make_unique<LocalService>();
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    _files = std::make_unique<QTemporaryDir>();
    _account = _service->create_account();
    _other = _service->create_account();
}

void TestMqtt::cleanupTestCase() {
    _service.reset();
}

void TestMqtt::cleanup() {
    MQTTClient::set_connect_failure_hook({});
}

Device TestMqtt::device(const ServiceAccount& account, const QString& name) {
    const QStringList paths = _service->write_pem_files(account, _files->path() + "/" + name);
    Device out;
    out.record = MqttCreds{account.username, account.mqtt_password, paths.at(0), paths.at(1), paths.at(2)};
    out.topic = QStringLiteral("ostrelo/%1/channel").arg(account.username);
    return out;
}

// Arguments of a command-line publisher on the device's topic, with the device's own login.
QStringList TestMqtt::pub_args(const Device& dev) const {
    return {"--cafile", dev.record.ca_path,
            "--cert",   dev.record.cert_path,
            "--key",    dev.record.key_path,
            "-h",       _service->mqtt_host(),
            "-p",       QString::number(_service->mqtt_port()),
            "-V",       "mqttv311",
            "-u",       dev.record.username,
            "-P",       dev.record.password,
            "-t",       dev.topic};
}

// Another connection, with the client id `client_id`, publishes raw bytes on the device's topic with QoS 1.
void TestMqtt::publish_raw(const Device& dev, const QByteArray& payload, const QString& client_id) {
    QFile file(_files->path() + "/payload.bin");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(payload);
    file.close();
    QProcess pub;
    pub.start("mosquitto_pub", pub_args(dev) + QStringList{"-i", client_id, "-q", "1", "-f", file.fileName()});
    QVERIFY(pub.waitForFinished(10000));
    QCOMPARE(pub.exitCode(), 0);
}

std::unique_ptr<MQTTClient> TestMqtt::connect_client(const Device& dev, const QString& client_id) {
    auto client = std::make_unique<MQTTClient>(dev.record, client_id, _service->mqtt_host(), _service->mqtt_port());
    client->sig_connect();
    return client;
}

// The process's first connections, several at once (this runs first): the library's one-time TLS set-up
// happens once. Run twice, it leaves one of its objects unreachable, which the leak check at exit reports.
void TestMqtt::first_connections_at_once() {
    std::vector<std::unique_ptr<MQTTClient>> clients;
    std::vector<std::unique_ptr<QSignalSpy>> connected;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<MQTTClient>(device(_account, QStringLiteral("first-%1").arg(i)).record,
                                                       QStringLiteral("dev-first-%1").arg(i), _service->mqtt_host(),
                                                       _service->mqtt_port()));
        connected.push_back(std::make_unique<QSignalSpy>(clients.back().get(), &MQTTClient::connected));
    }
    for (const auto& client : clients) {
        client->sig_connect();
    }
    for (const auto& spy : connected) {
        QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 20000);
    }
}

void TestMqtt::publishes_and_receives_retained_and_not() {
    const Device dev = device(_account, "a");
    auto first = connect_client(dev, "dev-a1");
    QSignalSpy first_connected(first.get(), &MQTTClient::connected);
    QVERIFY(first_connected.wait(10000));
    QSignalSpy first_messages(first.get(), &MQTTClient::message_received);
    first->subscribe(dev.topic);
    // The subscription must be in place before publishing; a presence answer proves it.
    QTRY_VERIFY_WITH_TIMEOUT((first->publish(dev.topic, channel::presence("dev-a1"), false), first_messages.wait(200)),
                             5000);
    first_messages.clear();

    const QString clipboard = channel::clipboard_plain("dev-a1", QString::fromUtf8("héllo 😀"));
    first->publish(dev.topic, channel::presence("dev-a1"), false);
    first->publish(dev.topic, clipboard); // retained by default
    QTRY_COMPARE_WITH_TIMEOUT(first_messages.count(), 2, 5000);
    QCOMPARE(messages_of(first_messages).at(1), qMakePair(dev.topic, clipboard)); // the publisher gets its own

    auto second = connect_client(device(_account, "a2"), "dev-a2");
    QSignalSpy second_connected(second.get(), &MQTTClient::connected);
    QVERIFY(second_connected.wait(10000));
    QSignalSpy second_messages(second.get(), &MQTTClient::message_received);
    second->subscribe(dev.topic);
    QVERIFY(second_messages.wait(5000));
    QTest::qWait(300);
    QCOMPARE(messages_of(second_messages), (QList<QPair<QString, QString>>{{dev.topic, clipboard}}));

    // Another account can neither read nor write this account's topic.
    auto stranger = connect_client(device(_other, "b"), "dev-b1");
    QSignalSpy stranger_connected(stranger.get(), &MQTTClient::connected);
    QVERIFY(stranger_connected.wait(10000));
    QSignalSpy stranger_messages(stranger.get(), &MQTTClient::message_received);
    stranger->subscribe(dev.topic);
    stranger->publish(dev.topic, channel::presence("intruder"), false);
    first->publish(dev.topic, channel::presence("dev-a1"), false);
    QTRY_COMPARE_WITH_TIMEOUT(first_messages.count(), 3, 5000);
    QTest::qWait(300);
    QCOMPARE(stranger_messages.count(), 0);
    QCOMPARE(first_messages.count(), 3);

    for (auto* client : {first.get(), second.get(), stranger.get()}) {
        QSignalSpy gone(client, &MQTTClient::disconnected);
        client->sig_disconnect();
        QVERIFY(gone.count() == 1 || gone.wait(5000));
    }
}

void TestMqtt::keepalive_is_five_seconds() {
    auto client = connect_client(device(_account, "k"), "dev-keepalive");
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    QVERIFY(connected.wait(10000));
    const QString log = _service->data_dir() + "/broker/mosquitto.log";
    QTRY_VERIFY_WITH_TIMEOUT(read_all(log).contains("as dev-keepalive"), 5000);
    const QByteArray text = read_all(log);
    const QByteArray line = text.mid(text.indexOf("as dev-keepalive"), 120);
    QVERIFY2(line.contains("p2, c1, k5"), line.constData()); // MQTT 3.1.1, clean session, keep-alive 5
    client->sig_disconnect();
}

void TestMqtt::refused_login_calls_hook_on_each_attempt() {
    Device dev = device(_account, "r");
    dev.record.password = "wrong password";
    QList<int> codes;
    MQTTClient::set_connect_failure_hook([&codes](int rc) { codes.append(rc); });
    auto client = connect_client(dev, "dev-refused");
    QSignalSpy disconnected(client.get(), &MQTTClient::disconnected);
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    // First attempt, then after 1 s, then after 2 s more.
    QTRY_VERIFY_WITH_TIMEOUT(codes.size() >= 2, 8000);
    QCOMPARE(codes.at(0), 5);
    QCOMPARE(codes.at(1), 5);
    QVERIFY(disconnected.count() >= 1);
    QCOMPARE(connected.count(), 0);
    client->sig_disconnect();
}

void TestMqtt::reconnects_after_broker_restart() {
    const Device dev = device(_account, "s");
    auto client = connect_client(dev, "dev-restart");
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    QSignalSpy disconnected(client.get(), &MQTTClient::disconnected);
    QVERIFY(connected.wait(10000));
    const qint64 broker_pid = read_all(_service->data_dir() + "/broker/broker.pid").trimmed().toLongLong();
    QVERIFY(broker_pid > 0);
    QCOMPARE(::kill(static_cast<pid_t>(broker_pid), SIGKILL), 0);
    QVERIFY(disconnected.wait(15000));
    // The service brings the broker back on the same port; the client finds it by itself.
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 30000);
    client->sig_disconnect();
}

void TestMqtt::no_reconnection_after_disconnect() {
    auto client = connect_client(device(_account, "d"), "dev-stop");
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    QSignalSpy disconnected(client.get(), &MQTTClient::disconnected);
    QVERIFY(connected.wait(10000));
    client->sig_disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
    QTest::qWait(2500); // longer than the first two reconnection waits
    QCOMPARE(connected.count(), 1);
}

// A broker that checks nothing may pass on bytes that are not UTF-8 (the service's broker refuses them).
void TestMqtt::drops_invalid_utf8_and_goes_on() {
    const Device dev = device(_account, "u");
    const QString good = channel::presence("after");
    ReplayBroker broker(
        _service->data_dir() + "/tls/server.crt", _service->data_dir() + "/tls/server.key", dev.topic.toUtf8(),
        {QByteArray("{\"type\": \"presence\", \"from\": \"\xff\xfe\"}"), QByteArray("\xc3\x28"), good.toUtf8()});
    QVERIFY(broker.port != 0);
    MQTTClient client(dev.record, "dev-utf8", _service->mqtt_host(), broker.port);
    QSignalSpy messages(&client, &MQTTClient::message_received);
    client.sig_connect();
    QVERIFY(messages.wait(10000));
    QTest::qWait(200);
    QCOMPARE(messages_of(messages), (QList<QPair<QString, QString>>{{dev.topic, good}}));
    client.sig_disconnect();
}

void TestMqtt::construction_errors() {
    Device dev = device(_account, "c");
    dev.record.cert_path.clear();
    try {
        MQTTClient client(dev.record, "x", "localhost", 1);
        QFAIL("constructed");
    } catch (const MqttError& error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("Missing MQTT config key: cert_path"));
    }
    // Without a reachable service there is no remote configuration, so no client.
    qputenv("OSTRELO_API_BASE_URL", "https://127.0.0.1:1");
    QVERIFY_THROWS_EXCEPTION(MqttError, MQTTClient(device(_account, "c2").record, "x"));
    qunsetenv("OSTRELO_API_BASE_URL");
}

// Disconnect, sign-out and quit run on the GUI thread: they must not wait for a TCP connect that hangs.
void TestMqtt::stop_returns_while_connect_hangs_data() {
    QTest::addColumn<bool>("by_destructor");
    QTest::newRow("sig_disconnect") << false;
    QTest::newRow("destructor") << true;
}

void TestMqtt::stop_returns_while_connect_hangs() {
    QFETCH(bool, by_destructor);
    BlackHole hole;
    const int waiting_before = syn_sent_to(hole.port);
    auto client = std::make_unique<MQTTClient>(device(_account, "h").record, "dev-hang", "127.0.0.1", hole.port);
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    client->sig_connect();
    QTRY_VERIFY_WITH_TIMEOUT(syn_sent_to(hole.port) > waiting_before, 5000); // the attempt hangs now

    QElapsedTimer timer;
    timer.start();
    if (by_destructor) {
        client.reset();
    } else {
        client->sig_disconnect();
    }
    const qint64 elapsed_ms = timer.elapsed();
    client.reset();
    QVERIFY2(elapsed_ms < 3000, qPrintable(QString::number(elapsed_ms) + " ms"));
    QCOMPARE(connected.count(), 0);
}

// A PUBLISH read after the DISCONNECT was queued must not make the client drop it: every round ends with
// the broker seeing a clean DISCONNECT and the client emitting `disconnected`.
void TestMqtt::disconnect_is_clean_under_incoming_flood() {
    const Device dev = device(_account, "f");
    QProcess flood;
    flood.start("mosquitto_pub", pub_args(dev) + QStringList{"-i", "flood", "-q", "0", "-m", channel::presence("flood"),
                                                             "--repeat", "100000000", "--repeat-delay", "0.0005"});
    QVERIFY(flood.waitForStarted(5000));
    constexpr int ROUNDS = 20;
    QStringList ids;
    for (int round = 0; round < ROUNDS; ++round) {
        const QString id = QStringLiteral("dev-flood-%1").arg(round);
        ids.append(id);
        auto client = connect_client(dev, id);
        QSignalSpy connected(client.get(), &MQTTClient::connected);
        QSignalSpy disconnected(client.get(), &MQTTClient::disconnected);
        QSignalSpy messages(client.get(), &MQTTClient::message_received);
        QVERIFY(connected.wait(10000));
        client->subscribe(dev.topic);
        QVERIFY(messages.wait(5000)); // the flood reaches this client
        client->sig_disconnect();
        QVERIFY2(disconnected.count() == 1 || disconnected.wait(5000), qPrintable(id));
        QCOMPARE(disconnected.count(), 1);
    }
    flood.kill();
    flood.waitForFinished(5000);
    for (const QString& id : ids) {
        const QByteArray clean = "Client " + id.toUtf8() + " disconnected.\n";
        QTRY_VERIFY2_WITH_TIMEOUT(broker_log().contains(clean), clean.constData(), 5000);
        const QByteArray log = broker_log();
        const QByteArray client = "Client " + id.toUtf8();
        QVERIFY2(!log.contains(QByteArray(client + " closed its connection")), qPrintable(id));
        QVERIFY2(!log.contains(QByteArray(client + " disconnected due to")), qPrintable(id));
    }
}

// One byte over the bound is neither sent nor delivered; the bound itself passes.
void TestMqtt::payload_bound_both_ways() {
    const Device dev = device(_account, "p");
    auto client = connect_client(dev, "dev-payload");
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    QVERIFY(connected.wait(10000));
    QSignalSpy messages(client.get(), &MQTTClient::message_received);
    subscribe_and_settle(*client, "dev-payload", messages, dev.topic);
    QVERIFY(!QTest::currentTestFailed());

    // Channel messages of the publishing tool's own, padded to the size.
    const auto message_of_size = [](qsizetype size) {
        QByteArray message = channel::clipboard_plain("tool-payload", {}).toUtf8();
        return message.insert(message.size() - 2, QByteArray(size - message.size(), 'z'));
    };
    ostrelo::testing::StdoutCapture capture;
    client->publish(dev.topic, QString(MQTT_MAX_PAYLOAD_BYTES + 1, QLatin1Char('x')), false);
    publish_raw(dev, message_of_size(MQTT_MAX_PAYLOAD_BYTES + 1), "tool-payload");
    publish_raw(dev, message_of_size(MQTT_MAX_PAYLOAD_BYTES), "tool-payload");
    // The broker delivers in order: once the last arrived, the others were dropped or would have come first.
    QVERIFY(messages.wait(10000));
    const QByteArray printed = capture.text();
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(1).toString().toUtf8(), message_of_size(MQTT_MAX_PAYLOAD_BYTES));
    const QByteArray over = QByteArray::number(MQTT_MAX_PAYLOAD_BYTES + 1);
    const QByteArray bound = QByteArray::number(MQTT_MAX_PAYLOAD_BYTES);
    const QByteArray not_sent = "MQTT message to " + dev.topic.toUtf8() + " not sent: " + over +
                                " bytes, more than the " + bound + " allowed\n";
    const QByteArray dropped = "MQTT message on " + dev.topic.toUtf8() + " dropped: " + over +
                               " bytes, more than the " + bound + " accepted\n";
    QVERIFY2(printed.contains(not_sent), printed.constData());
    QVERIFY2(printed.contains(dropped), printed.constData());
    client->sig_disconnect();
}

// A broker that announces a 200 MiB packet loses the connection once the client has read a little more
// than the largest packet it accepts, long before the body is sent: the library alone would read it all.
void TestMqtt::hostile_broker_packet_is_not_read_whole() {
    std::signal(SIGPIPE, SIG_IGN); // the broker's writes after the client has gone
    HostileBroker broker(_service->data_dir() + "/tls/server.crt", _service->data_dir() + "/tls/server.key");
    QVERIFY(broker.port != 0);
    ostrelo::testing::StdoutCapture capture;
    MQTTClient client(device(_account, "h").record, "dev-hostile", _service->mqtt_host(), broker.port);
    QSignalSpy connected(&client, &MQTTClient::connected);
    QSignalSpy disconnected(&client, &MQTTClient::disconnected);
    // A long keep-alive: the packet never completes, so on a loaded machine the 5 s keep-alive could
    // drop the connection before the read budget does.
    client.sig_connect(60);
    QVERIFY(connected.wait(10000));
    QVERIFY(disconnected.count() > 0 || disconnected.wait(60000));
    const qint64 sent_when_dropped = broker.body_sent;
    QTRY_VERIFY_WITH_TIMEOUT(broker.finished.load(), 30000);
    client.sig_disconnect();
    const QByteArray printed = capture.text();
    qInfo("body sent when the client dropped the connection: %lld bytes; in all: %lld of %lld",
          static_cast<long long>(sent_when_dropped), static_cast<long long>(broker.body_sent.load()),
          static_cast<long long>(HostileBroker::ANNOUNCED));
    // What the client read, plus what the two sockets' buffers hold.
    QVERIFY(broker.body_sent < 32LL * 1024 * 1024);
    QVERIFY(sent_when_dropped > MQTT_MAX_PAYLOAD_BYTES); // a packet as large as the bound still goes through
    const QByteArray dropped = "MQTT connection dropped: the broker sent a packet of more than " +
                               QByteArray::number(MQTT_MAX_PACKET_BYTES) + " bytes\n";
    QVERIFY2(printed.contains(dropped), printed.constData());
}

// Messages published while the connection is down are dropped, not sent after the reconnection.
void TestMqtt::nothing_sent_late_after_reconnect() {
    const Device dev = device(_service->create_account(), "q"); // an account topic without retained text
    auto client = connect_client(dev, "dev-late");
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    QSignalSpy disconnected(client.get(), &MQTTClient::disconnected);
    QVERIFY(connected.wait(10000));
    const qint64 broker_pid = read_all(_service->data_dir() + "/broker/broker.pid").trimmed().toLongLong();
    QVERIFY(broker_pid > 0);
    QCOMPARE(::kill(static_cast<pid_t>(broker_pid), SIGKILL), 0);
    QVERIFY(disconnected.wait(15000));
    client->publish(dev.topic, channel::clipboard_plain("dev-late", "stale")); // retained
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 30000);

    QSignalSpy messages(client.get(), &MQTTClient::message_received);
    client->subscribe(dev.topic);
    QTRY_VERIFY_WITH_TIMEOUT((client->publish(dev.topic, channel::presence("dev-late"), false), messages.wait(200)),
                             5000);
    for (const auto& [topic, payload] : messages_of(messages)) {
        QCOMPARE(payload, channel::presence("dev-late"));
    }
    client->sig_disconnect();
}

// Retries repeat the same TLS failure every few seconds; it is printed once.
void TestMqtt::tls_failure_printed_once_per_error() {
    Device dev = device(_account, "t");
    dev.record.ca_path = dev.record.cert_path; // a trust anchor that did not sign the broker's certificate
    const auto attempts = [this] { return broker_log().count("New connection from"); };
    const qsizetype attempts_before = attempts();
    ostrelo::testing::StdoutCapture capture;
    auto client = connect_client(dev, "dev-tls");
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    QTRY_VERIFY_WITH_TIMEOUT(attempts() >= attempts_before + 3, 10000); // after 0, 1 and 3 s
    client.reset();
    QStringList errors;
    for (const QByteArray& line : capture.text().split('\n')) {
        if (line.startsWith("MQTT connection error: ")) {
            errors.append(QString::fromUtf8(line));
        }
    }
    QVERIFY(!errors.isEmpty());
    QCOMPARE(QSet<QString>(errors.begin(), errors.end()).size(), errors.size());
    QCOMPARE(connected.count(), 0);
}

void TestMqtt::unreachable_broker_sleeps_between_attempts_data() {
    QTest::addColumn<bool>("listening");
    QTest::newRow("nothing listens on the port") << false;
    QTest::newRow("every connection closed at once") << true;
}

// A broker that refuses every connection, or closes it before the TLS handshake: each attempt ends at once,
// and the network thread sleeps through the waits between attempts (before, it woke thousands of times
// in every attempt until the keep-alive ended it).
void TestMqtt::unreachable_broker_sleeps_between_attempts() {
    QFETCH(bool, listening);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const int port = server.serverPort();
    if (listening) {
        connect(&server, &QTcpServer::newConnection, &server, [&server] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                socket->abort();
                socket->deleteLater();
            }
        });
    } else {
        server.close();
    }
    MQTTClient client(device(_account, "u").record, "dev-unreachable", QStringLiteral("127.0.0.1"), port);
    QSignalSpy connected(&client, &MQTTClient::connected);
    ostrelo::testing::StdoutCapture capture;
    client.sig_connect();
    QTRY_VERIFY_WITH_TIMEOUT(client.network_counts().attempts >= 3, 30000); // after 0, 1 and 3 s
    const MQTTClient::NetworkCounts counts = client.network_counts();
    client.sig_disconnect();
    const QByteArray printed = capture.text(); // ends the capture: QTest's own output goes to stdout
    QVERIFY2(counts.wakeups <= 8 * counts.attempts,
             qPrintable(QStringLiteral("%1 wake-ups in %2 attempts").arg(counts.wakeups).arg(counts.attempts)));
    QCOMPARE(connected.count(), 0);
    QStringList errors; // the reason, each once
    for (const QByteArray& line : printed.split('\n')) {
        if (line.startsWith("MQTT connection error: ")) {
            errors.append(QString::fromUtf8(line));
        }
    }
    QVERIFY(!errors.isEmpty());
    QCOMPARE(QSet<QString>(errors.begin(), errors.end()).size(), errors.size());
}

QTEST_GUILESS_MAIN(TestMqtt)
#include "test_mqtt.moc"
