// MQTTClient against the real broker of the local service, over TLS with the certificates it issues.

#include "ostrelo/channel.h"
#include "ostrelo/mqtt_client.h"
#include "support/local_service.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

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

} // namespace

class TestMqtt : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void publishes_and_receives_retained_and_not();
    void keepalive_is_five_seconds();
    void refused_login_calls_hook_on_each_attempt();
    void reconnects_after_broker_restart();
    void no_reconnection_after_disconnect();
    void drops_invalid_utf8_and_goes_on();
    void construction_errors();

private:
    Device device(const ServiceAccount& account, const QString& name);
    std::unique_ptr<MQTTClient> connect_client(const Device& device, const QString& client_id);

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

void TestMqtt::cleanupTestCase() { _service.reset(); }

void TestMqtt::cleanup() { MQTTClient::set_connect_failure_hook({}); }

Device TestMqtt::device(const ServiceAccount& account, const QString& name) {
    const QStringList paths = _service->write_pem_files(account, _files->path() + "/" + name);
    Device out;
    out.record = MqttCreds{account.username, account.mqtt_password, paths.at(0), paths.at(1), paths.at(2)};
    out.topic = QStringLiteral("ostrelo/%1/channel").arg(account.username);
    return out;
}

std::unique_ptr<MQTTClient> TestMqtt::connect_client(const Device& dev, const QString& client_id) {
    auto client = std::make_unique<MQTTClient>(dev.record, client_id, _service->mqtt_host(), _service->mqtt_port());
    client->sig_connect();
    return client;
}

void TestMqtt::publishes_and_receives_retained_and_not() {
    const Device dev = device(_account, "a");
    auto first = connect_client(dev, "dev-a1");
    QSignalSpy first_connected(first.get(), &MQTTClient::connected);
    QVERIFY(first_connected.wait(10000));
    QSignalSpy first_messages(first.get(), &MQTTClient::message_received);
    first->subscribe(dev.topic);
    // The subscription must be in place before publishing; a presence answer proves it.
    QTRY_VERIFY_WITH_TIMEOUT((first->publish(dev.topic, channel::presence("probe"), false), first_messages.wait(200)), 5000);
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

void TestMqtt::drops_invalid_utf8_and_goes_on() {
    const Device dev = device(_account, "u");
    auto client = connect_client(dev, "dev-utf8");
    QSignalSpy connected(client.get(), &MQTTClient::connected);
    QVERIFY(connected.wait(10000));
    QSignalSpy messages(client.get(), &MQTTClient::message_received);
    client->subscribe(dev.topic);
    QTRY_VERIFY_WITH_TIMEOUT((client->publish(dev.topic, channel::presence("probe"), false), messages.wait(200)), 5000);
    messages.clear();

    // Another connection sends raw bytes that are not UTF-8, then a good message.
    const auto publish_raw = [&](const QByteArray& payload) {
        QFile file(_files->path() + "/payload.bin");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(payload);
        file.close();
        QProcess pub;
        pub.start("mosquitto_pub", {"--cafile", dev.record.ca_path, "--cert", dev.record.cert_path, "--key",
                                    dev.record.key_path, "-h", _service->mqtt_host(), "-p",
                                    QString::number(_service->mqtt_port()), "-V", "mqttv311", "-u", dev.record.username,
                                    "-P", dev.record.password, "-t", dev.topic, "-q", "1", "-f", file.fileName()});
        QVERIFY(pub.waitForFinished(10000));
        QCOMPARE(pub.exitCode(), 0);
    };
    publish_raw(QByteArray("{\"type\": \"presence\", \"from\": \"\xff\xfe\"}"));
    publish_raw(QByteArray("\xc3\x28"));
    publish_raw(channel::presence("after").toUtf8());
    QVERIFY(messages.wait(5000));
    QTest::qWait(200);
    QCOMPARE(messages_of(messages), (QList<QPair<QString, QString>>{{dev.topic, channel::presence("after")}}));
    client->sig_disconnect();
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

QTEST_GUILESS_MAIN(TestMqtt)
#include "test_mqtt.moc"
