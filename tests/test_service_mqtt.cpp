// Black-box tests of ostrelo-service's broker side: TLS logins with the issued certificates, the ACL of account
// and wormhole topics, retained messages, the wormhole REST flow, restart after a broker crash, and a clean stop.

#include "ostrelo/mqtt_client.h"
#include "tests/support/local_service.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <mosquitto.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

using ostrelo::test::LocalService;
using ostrelo::test::ServiceAccount;

namespace {

// A libmosquitto client with blocking, bounded helpers; the library's network thread fills the queues.
class MqttTestClient {
public:
    struct Message {
        QString topic;
        QByteArray payload;
        bool retained = false;
        // The text of a message sent with say(); any other payload as it is.
        QString text() const {
            const auto document = QJsonDocument::fromJson(payload);
            return document.isObject() ? document.object().value("text").toString() : QString::fromUtf8(payload);
        }
    };

    MqttTestClient(const LocalService& service, const ServiceAccount& account, const QString& client_id,
                   bool with_certificate = true, const QString& password = {})
        : _id(client_id) {
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        const auto paths = service.write_pem_files(account, _dir.path());
        _mosq = mosquitto_new(client_id.toUtf8().constData(), true, this);
        mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_tls_set(_mosq, paths[0].toUtf8().constData(), nullptr,
                          with_certificate ? paths[1].toUtf8().constData() : nullptr,
                          with_certificate ? paths[2].toUtf8().constData() : nullptr, nullptr);
        mosquitto_username_pw_set(_mosq, account.username.toUtf8().constData(),
                                  (password.isEmpty() ? account.mqtt_password : password).toUtf8().constData());
        mosquitto_connect_callback_set(_mosq, [](mosquitto*, void* self, int rc) {
            static_cast<MqttTestClient*>(self)->_event([&](MqttTestClient& c) { c._connack = rc; });
        });
        mosquitto_disconnect_callback_set(_mosq, [](mosquitto*, void* self, int) {
            static_cast<MqttTestClient*>(self)->_event([&](MqttTestClient& c) { c._lost = true; });
        });
        mosquitto_subscribe_callback_set(_mosq, [](mosquitto*, void* self, int mid, int, const int*) {
            static_cast<MqttTestClient*>(self)->_event([&](MqttTestClient& c) { c._acked.push_back(mid); });
        });
        mosquitto_publish_callback_set(_mosq, [](mosquitto*, void* self, int mid) {
            static_cast<MqttTestClient*>(self)->_event([&](MqttTestClient& c) { c._acked.push_back(mid); });
        });
        mosquitto_message_callback_set(_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            Message msg{QString::fromUtf8(m->topic), QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                        m->retain};
            static_cast<MqttTestClient*>(self)->_event([&](MqttTestClient& c) { c._messages.push_back(msg); });
        });
        _host = service.mqtt_host().toUtf8();
        _port = service.mqtt_port();
    }
    ~MqttTestClient() {
        mosquitto_disconnect(_mosq);
        mosquitto_loop_stop(_mosq, true);
        mosquitto_destroy(_mosq);
    }
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    // The CONNACK code, or -1 when the TCP/TLS connection failed or no CONNACK came in time.
    int connect(int timeout_ms = 10000) {
        if (mosquitto_connect(_mosq, _host.constData(), _port, 30) != MOSQ_ERR_SUCCESS) {
            return -1;
        }
        mosquitto_loop_start(_mosq);
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _connack.has_value(); });
        return _connack.value_or(-1);
    }
    bool subscribe(const QString& topic) {
        int mid = 0;
        return mosquitto_subscribe(_mosq, &mid, topic.toUtf8().constData(), 1) == MOSQ_ERR_SUCCESS && _wait_ack(mid);
    }
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false) {
        int mid = 0;
        return mosquitto_publish(_mosq, &mid, topic.toUtf8().constData(), static_cast<int>(payload.size()),
                                 payload.constData(), 1, retain) == MOSQ_ERR_SUCCESS &&
               _wait_ack(mid);
    }
    // A channel message of this session, naming it as its sender as the broker requires, with `text`.
    bool say(const QString& topic, const QString& text, bool retain = false) {
        return publish(topic, channel_message(_id, text), retain);
    }
    static QByteArray channel_message(const QString& from, const QString& text) {
        return QJsonDocument(QJsonObject{{"type", "test"}, {"from", from}, {"text", text}})
            .toJson(QJsonDocument::Compact);
    }
    // True once the broker has ended the connection, waiting up to `timeout_ms`.
    bool wait_lost(int timeout_ms) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _lost; });
    }
    std::optional<Message> next_message(int timeout_ms = 5000) {
        std::unique_lock lock(_mutex);
        if (!_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !_messages.empty(); })) {
            return std::nullopt;
        }
        auto m = _messages.front();
        _messages.pop_front();
        return m;
    }

private:
    template <class F> void _event(F&& f) {
        {
            std::lock_guard lock(_mutex);
            f(*this);
        }
        _cv.notify_all();
    }
    bool _wait_ack(int mid) {
        std::unique_lock lock(_mutex);
        const auto acked = [&] { return std::find(_acked.begin(), _acked.end(), mid) != _acked.end(); };
        // A dropped connection ends the wait: no acknowledgement comes any more.
        _cv.wait_for(lock, std::chrono::seconds(5), [&] { return _lost || acked(); });
        return acked();
    }

    QString _id;
    QTemporaryDir _dir;
    mosquitto* _mosq = nullptr;
    QByteArray _host;
    int _port = 0;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::optional<int> _connack;
    bool _lost = false;
    std::vector<int> _acked;
    std::deque<Message> _messages;
};

// Proves that nothing else reached `client` before `marker`: the broker queues to one client in order, and the
// marker is published only after the message under test was acknowledged by the broker.
bool next_is_marker(MqttTestClient& client, const QString& marker) {
    const auto m = client.next_message();
    if (!m || m->text() != marker) {
        qWarning() << "expected the marker, got"
                   << (m ? QString(m->topic + " " + QString::fromUtf8(m->payload)) : QString("nothing"));
        return false;
    }
    return true;
}

QString account_topic(const ServiceAccount& a) {
    return "ostrelo/" + a.username + "/channel";
}

} // namespace

class TestServiceMqtt : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void account_topic_is_private_and_retained();
    void login_needs_certificate_and_password();
    void wormhole_flow_and_topic_access();
    void broker_is_restarted_after_a_crash();
    void stop_keeps_committed_state();
    void packet_size_is_bounded_data();
    void packet_size_is_bounded();
    void retained_message_survives_broker_crash();
    void wormhole_guessing_is_limited();
    void active_wormholes_are_capped();
    void standard_tools_without_client_id();
    void wormhole_closes_at_its_expiry();
    void removed_device_is_disconnected_at_once();
    void publisher_must_name_itself_data();
    void publisher_must_name_itself();
    void will_must_name_its_session_data();
    void will_must_name_its_session();
    void empty_retained_message_still_clears();

private:
    QJsonObject creds(const ServiceAccount& a) const {
        return {{"username", a.username}, {"password", a.mqtt_password}};
    }
    QJsonObject wormhole_request(const ServiceAccount& a, const QString& id, const QString& device) const {
        auto body = creds(a);
        body["wormhole_id"] = id;
        if (!device.isEmpty()) {
            body["device_id"] = device;
        }
        return body;
    }

    // Two fresh accounts with a device each, both devices members of a new wormhole.
    struct WormholePair {
        ServiceAccount alice, bob;
        QString alice_device, bob_device, topic;
    };
    WormholePair two_accounts_in_a_wormhole() const {
        WormholePair pair;
        pair.alice = _service->create_account();
        pair.bob = _service->create_account();
        pair.alice_device = _service->register_device(pair.alice);
        pair.bob_device = _service->register_device(pair.bob);
        auto create = creds(pair.alice);
        create["device_id"] = pair.alice_device;
        const auto wormhole = _service->post("/wormhole/create", create).json();
        pair.topic = wormhole.value("topic").toString();
        _service->post("/wormhole/join",
                       wormhole_request(pair.bob, wormhole.value("wormhole_id").toString(), pair.bob_device));
        return pair;
    }

    std::unique_ptr<LocalService> _service;
    ServiceAccount _alice, _bob, _carol;
    QString _alice_device, _bob_device, _carol_device;
};

void TestServiceMqtt::initTestCase() {
    _service = std::make_unique<LocalService>();
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    _alice = _service->create_account();
    _bob = _service->create_account();
    _carol = _service->create_account();
    _alice_device = _service->register_device(_alice, "linux");
    _bob_device = _service->register_device(_bob, "darwin");
    _carol_device = _service->register_device(_carol, "win32");
}

void TestServiceMqtt::account_topic_is_private_and_retained() {
    MqttTestClient alice(*_service, _alice, "alice-1");
    QCOMPARE(alice.connect(), 0);
    QVERIFY(alice.say(account_topic(_alice), "clipboard-1", true));

    // A device that subscribes later gets the retained message at once.
    MqttTestClient alice2(*_service, _alice, "alice-2");
    QCOMPARE(alice2.connect(), 0);
    QVERIFY(alice2.subscribe(account_topic(_alice)));
    auto retained = alice2.next_message();
    QVERIFY(retained);
    QCOMPARE(retained->text(), QString("clipboard-1"));
    QVERIFY(retained->retained);

    // Bob may not read Alice's topic: subscribing to it brings nothing, while his own retained marker arrives.
    MqttTestClient bob(*_service, _bob, "bob-1");
    QCOMPARE(bob.connect(), 0);
    QVERIFY(bob.say(account_topic(_bob), "bob-marker", true));
    bob.subscribe(account_topic(_alice));
    bob.subscribe("ostrelo/#");
    QVERIFY(bob.subscribe(account_topic(_bob)));
    QVERIFY(next_is_marker(bob, "bob-marker"));

    // Nor write it: his publish never reaches Alice's subscriber, her own next message does.
    QVERIFY(bob.say(account_topic(_alice), "intruder"));
    QVERIFY(alice.say(account_topic(_alice), "clipboard-2", true));
    QVERIFY(next_is_marker(alice2, "clipboard-2"));
}

void TestServiceMqtt::login_needs_certificate_and_password() {
    MqttTestClient wrong_password(*_service, _alice, "wrong-password", true, "not-the-password");
    const int rc = wrong_password.connect();
    QVERIFY2(rc == 4 || rc == 5, qPrintable(QString::number(rc)));
    // Without a client certificate the TLS handshake fails: no MQTT answer at all.
    MqttTestClient no_certificate(*_service, _alice, "no-certificate", false);
    QCOMPARE(no_certificate.connect(3000), -1);
}

void TestServiceMqtt::wormhole_flow_and_topic_access() {
    // Alice creates; the answer names her device as the only member.
    auto create = creds(_alice);
    create["device_id"] = _alice_device;
    create["ttl_minutes"] = 15;
    const auto before = QDateTime::currentDateTimeUtc();
    const auto created = _service->post("/wormhole/create", create);
    QCOMPARE(created.status, 200L);
    const auto wormhole = created.json();
    const auto id = wormhole.value("wormhole_id").toString();
    QVERIFY2(QRegularExpression("^[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{8}$").match(id).hasMatch(), qPrintable(id));
    const auto topic = wormhole.value("topic").toString();
    QCOMPARE(topic, "/wormhole/" + id);
    const auto expires_text = wormhole.value("expires_at").toString();
    QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)").match(expires_text).hasMatch(),
             qPrintable(expires_text));
    const auto expires = QDateTime::fromString(expires_text, Qt::ISODateWithMs);
    QVERIFY(qAbs(before.secsTo(expires) - 15 * 60) <= 5);
    auto members = wormhole.value("members").toArray();
    QCOMPARE(members.size(), 1);
    QCOMPARE(members[0].toObject().value("device_id").toString(), _alice_device);
    QCOMPARE(members[0].toObject().value("username").toString(), _alice.username);
    QVERIFY(!members[0].toObject().value("joined_at").toString().isEmpty());

    // Bob, of another account, joins with the id as a person might type it.
    const auto joined =
        _service->post("/wormhole/join", wormhole_request(_bob, "  " + id.toLower() + " ", _bob_device));
    QCOMPARE(joined.status, 200L);
    QCOMPARE(joined.json().value("wormhole_id").toString(), id);
    QCOMPARE(joined.json().value("topic").toString(), topic);
    members = joined.json().value("members").toArray();
    QCOMPARE(members.size(), 2);
    QCOMPARE(members[1].toObject().value("device_id").toString(), _bob_device);
    QCOMPARE(members[1].toObject().value("username").toString(), _bob.username);
    const auto polled = _service->post("/wormhole/members", wormhole_request(_bob, id, {}));
    QCOMPARE(polled.status, 200L);
    QCOMPARE(polled.json().value("members").toArray(), members);
    QCOMPARE(_service->post("/wormhole/members", wormhole_request(_carol, id, {})).status, 403L);

    // Members of both accounts share the topic at once after the join answer; Carol, not a member, does not.
    MqttTestClient alice(*_service, _alice, _alice_device);
    MqttTestClient bob(*_service, _bob, _bob_device);
    MqttTestClient carol(*_service, _carol, _carol_device);
    QCOMPARE(alice.connect(), 0);
    QCOMPARE(bob.connect(), 0);
    QCOMPARE(carol.connect(), 0);
    QVERIFY(bob.subscribe(topic));
    carol.subscribe(topic);
    QVERIFY(carol.subscribe(account_topic(_carol)));
    QVERIFY(alice.say(topic, "file_request"));
    auto got = bob.next_message();
    QVERIFY(got);
    QCOMPARE(got->topic, topic);
    QCOMPARE(got->text(), QString("file_request"));
    QVERIFY(bob.say(topic, "file_ack"));
    got = bob.next_message(); // the publisher receives its own message too
    QVERIFY(got);
    QCOMPARE(got->text(), QString("file_ack"));
    QVERIFY(carol.say(account_topic(_carol), "carol-marker"));
    QVERIFY(next_is_marker(carol, "carol-marker"));

    // Bob leaves: he is no longer listed and no longer receives the topic.
    QCOMPARE(_service->post("/wormhole/leave", wormhole_request(_bob, id, _bob_device)).status, 200L);
    QCOMPARE(_service->post("/wormhole/leave", wormhole_request(_bob, id, _bob_device)).status, 404L);
    QCOMPARE(
        _service->post("/wormhole/members", wormhole_request(_alice, id, {})).json().value("members").toArray().size(),
        1);
    QVERIFY(bob.subscribe(account_topic(_bob)));
    QVERIFY(alice.say(topic, "after-leave"));
    QVERIFY(bob.say(account_topic(_bob), "bob-marker"));
    QVERIFY(next_is_marker(bob, "bob-marker"));

    // Once expired the wormhole can be neither joined nor polled, and the next broker update drops it.
    _service->exec_sql(QStringLiteral("UPDATE wormholes SET expires_at = 1 WHERE id = '%1'").arg(id));
    QCOMPARE(_service->post("/wormhole/join", wormhole_request(_carol, id, _carol_device)).status, 410L);
    QCOMPARE(_service->post("/wormhole/members", wormhole_request(_alice, id, {})).status, 410L);
    auto other = creds(_carol);
    other["device_id"] = _carol_device;
    QCOMPARE(_service->post("/wormhole/create", other).status, 200L); // rewrites the broker's ACL
    QVERIFY(alice.subscribe(account_topic(_alice)));
    alice.next_message(); // her retained clipboard
    alice.subscribe(topic);
    QVERIFY(alice.say(topic, "expired"));
    QVERIFY(alice.say(account_topic(_alice), "alice-marker", true));
    QVERIFY(next_is_marker(alice, "alice-marker"));
}

void TestServiceMqtt::broker_is_restarted_after_a_crash() {
    QFile pid_file(_service->data_dir() + "/broker/broker.pid");
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const int old_pid = pid_file.readAll().trimmed().toInt();
    pid_file.close();
    QVERIFY(old_pid > 0);
    QCOMPARE(::kill(old_pid, SIGKILL), 0);

    // Clients retry as the real client does, bounded.
    QDeadlineTimer deadline(30000);
    int rc = -1;
    while (rc != 0 && !deadline.hasExpired()) {
        MqttTestClient probe(*_service, _alice, "after-crash");
        rc = probe.connect(2000);
        if (rc == 0) {
            QVERIFY(probe.say(account_topic(_alice), "still-here"));
        } else {
            QTest::qWait(100);
        }
    }
    QCOMPARE(rc, 0);
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const int new_pid = pid_file.readAll().trimmed().toInt();
    QVERIFY(new_pid > 0 && new_pid != old_pid);
    QCOMPARE(::kill(new_pid, 0), 0);
    // Accounts made after the restart work too (the restarted broker takes password file reloads).
    const auto dave = _service->create_account();
    MqttTestClient client(*_service, dave, "dave");
    QCOMPARE(client.connect(), 0);
}

void TestServiceMqtt::stop_keeps_committed_state() {
    QTemporaryDir dir;
    LocalService::Options options;
    options.data_dir = dir.path() + "/data";
    LocalService service(options);
    QVERIFY2(service.ok(), qPrintable(service.error()));
    {
        // A second service on the same folder refuses to start and leaves the first one alone.
        LocalService second(options);
        QVERIFY(!second.ok());
    }
    const auto account = service.create_account({}, "persistent-password");
    const auto device = service.register_device(account, "linux");
    auto key = creds(account);
    key["encrypted_key"] = "wrapped";
    QCOMPARE(service.post("/store_e2e_key", key, account).status, 200L);
    {
        MqttTestClient client(service, account, device);
        QCOMPARE(client.connect(), 0);
        QVERIFY(client.say(account_topic(account), "kept", true));
    }
    QFile pid_file(options.data_dir + "/broker/broker.pid");
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const int broker_pid = pid_file.readAll().trimmed().toInt();
    pid_file.close();

    QVERIFY(service.stop()); // SIGTERM, status 0
    QVERIFY(!QFile::exists(options.data_dir + "/service.json"));
    QCOMPARE(::kill(broker_pid, 0), -1); // the broker went with it

    QVERIFY2(service.start(), qPrintable(service.error()));
    const auto again = service.sign_in(account.email, "persistent-password");
    QCOMPARE(again.username, account.username);
    QCOMPARE(again.mqtt_password, account.mqtt_password);
    const auto devices = service.post("/get_devices", creds(account)).json().value("devices").toArray();
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices[0].toObject().value("device_id").toString(), device);
    QCOMPARE(service.post("/get_e2e_key", creds(account), account).json().value("encrypted_key").toString(),
             QString("wrapped"));
    // The certificate issued before the restart still logs in, and the retained message survived.
    MqttTestClient client(service, account, device);
    QCOMPARE(client.connect(), 0);
    QVERIFY(client.subscribe(account_topic(account)));
    const auto m = client.next_message();
    QVERIFY(m);
    QCOMPARE(m->text(), QString("kept"));
}

void TestServiceMqtt::packet_size_is_bounded_data() {
    QTest::addColumn<int>("payload_size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the client's payload bound") << ostrelo::MQTT_MAX_PAYLOAD_BYTES << true;
    QTest::newRow("beyond the packet bound") << ostrelo::MQTT_MAX_PACKET_BYTES << false;
}

// The broker takes what the client accepts and no more: a larger packet ends its sender's connection and is
// neither delivered nor retained.
void TestServiceMqtt::packet_size_is_bounded() {
    QFETCH(int, payload_size);
    QFETCH(bool, accepted);
    const QString topic = account_topic(_carol);
    MqttTestClient sender(*_service, _carol, "carol-big");
    QCOMPARE(sender.connect(), 0);
    QVERIFY(sender.publish(topic, {}, true)); // no retained message to begin with
    MqttTestClient reader(*_service, _carol, "carol-reader");
    QCOMPARE(reader.connect(), 0);
    QVERIFY(reader.subscribe(topic));

    // A channel message of exactly that size.
    QByteArray payload = MqttTestClient::channel_message("carol-big", {});
    payload.insert(payload.size() - 2, QByteArray(payload_size - payload.size(), 'p'));
    QCOMPARE(sender.publish(topic, payload, true), accepted);
    MqttTestClient marker(*_service, _carol, "carol-marker");
    QCOMPARE(marker.connect(), 0);
    QVERIFY(marker.say(topic, "after-big"));
    if (accepted) {
        const auto big = reader.next_message();
        QVERIFY(big);
        QCOMPARE(big->payload.size(), payload.size());
    }
    QVERIFY(next_is_marker(reader, "after-big"));
    // A later subscriber gets the big message as retained only if the broker took it.
    MqttTestClient late(*_service, _carol, "carol-late");
    QCOMPARE(late.connect(), 0);
    QVERIFY(late.subscribe(topic));
    QVERIFY(marker.say(topic, "after-subscribe"));
    if (accepted) {
        const auto retained = late.next_message();
        QVERIFY(retained);
        QVERIFY(retained->retained);
        QCOMPARE(retained->payload.size(), payload.size());
    }
    QVERIFY(next_is_marker(late, "after-subscribe"));
    QVERIFY(marker.publish(topic, {}, true));
}

// A retained message is on disk as soon as the broker has it, not only at the next periodic save.
void TestServiceMqtt::retained_message_survives_broker_crash() {
    const QString topic = account_topic(_carol);
    {
        MqttTestClient writer(*_service, _carol, "carol-before-crash");
        QCOMPARE(writer.connect(), 0);
        QVERIFY(writer.say(topic, "before-crash", true));
        // A later exchange that changes nothing: the broker saves at the start of its next round, before it.
        QVERIFY(writer.say(topic, "not-retained"));
    }
    QFile pid_file(_service->data_dir() + "/broker/broker.pid");
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const int pid = pid_file.readAll().trimmed().toInt();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, SIGKILL), 0);

    QDeadlineTimer deadline(30000);
    std::optional<MqttTestClient::Message> retained;
    while (!retained && !deadline.hasExpired()) {
        MqttTestClient reader(*_service, _carol, "carol-after-crash");
        if (reader.connect(2000) == 0) {
            QVERIFY(reader.subscribe(topic));
            QVERIFY(reader.say(topic, "marker"));
            retained = reader.next_message();
            QVERIFY(reader.publish(topic, {}, true));
        } else {
            QTest::qWait(100);
        }
    }
    QVERIFY(retained);
    QCOMPARE(retained->text(), QString("before-crash"));
    QVERIFY(retained->retained);
}

void TestServiceMqtt::wormhole_guessing_is_limited() {
    // A service of its own: the limits per client address would reach into the other tests.
    LocalService service;
    QVERIFY2(service.ok(), qPrintable(service.error()));
    QList<ServiceAccount> accounts;
    QStringList devices;
    for (int i = 0; i < 4; ++i) {
        accounts.append(service.create_account());
        devices.append(service.register_device(accounts.last()));
    }
    auto request = [&](const QString& path, int who, const QString& id) {
        auto body = wormhole_request(accounts[who], id, path == "/wormhole/members" ? QString() : devices[who]);
        return service.post(path, body);
    };
    auto create = creds(accounts[3]);
    create["device_id"] = devices[3];
    const auto id = service.post("/wormhole/create", create).json().value("wormhole_id").toString();
    QVERIFY(!id.isEmpty());
    // Well-formed ids that name no wormhole (the created one has another form with all but certainty).
    auto guess = [](int n) -> QString {
        return QStringLiteral("ZZZZZZZ") + QStringLiteral("23456789ABCDEFGHJKMNPQRSTUVWXYZ")[n];
    };

    // One account: 6 failed guesses, then refused, the right id included.
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(request("/wormhole/join", 0, guess(i)).status, 404L);
    }
    const auto refused = request("/wormhole/join", 0, guess(6));
    QCOMPARE(refused.status, 429L);
    QVERIFY2(refused.json().value("error").toString().contains("try again in"), refused.body.constData());
    QCOMPARE(request("/wormhole/join", 0, id).status, 429L);
    QCOMPARE(request("/wormhole/members", 0, guess(7)).status, 429L);
    // The limits are kept in the database: a restart does not lift them.
    QVERIFY(service.stop());
    QVERIFY2(service.start(), qPrintable(service.error()));
    QCOMPARE(request("/wormhole/join", 0, guess(8)).status, 429L);
    // Polling and leaving its own wormhole costs a member nothing.
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(request("/wormhole/members", 3, id).status, 200L);
    }
    // One client address: 20 failed guesses over all its accounts (6 so far).
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(request("/wormhole/join", 1, guess(i)).status, 404L);
    }
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(request("/wormhole/members", 2, i % 2 ? guess(i) : id).status, i % 2 ? 404L : 403L);
    }
    QCOMPARE(request("/wormhole/join", 3, guess(1)).status, 404L);
    QCOMPARE(request("/wormhole/join", 3, guess(2)).status, 404L);
    const auto address_refused = request("/wormhole/join", 3, guess(3));
    QCOMPARE(address_refused.status, 429L);
    QVERIFY2(address_refused.json().value("error").toString().contains("from this address"),
             address_refused.body.constData());
}

void TestServiceMqtt::active_wormholes_are_capped() {
    LocalService service;
    QVERIFY2(service.ok(), qPrintable(service.error()));
    const auto account = service.create_account();
    auto create = creds(account);
    create["device_id"] = service.register_device(account);
    QString first;
    for (int i = 0; i < 10; ++i) {
        const auto created = service.post("/wormhole/create", create);
        QCOMPARE(created.status, 200L);
        first = first.isEmpty() ? created.json().value("wormhole_id").toString() : first;
    }
    const auto refused = service.post("/wormhole/create", create);
    QCOMPARE(refused.status, 429L);
    QVERIFY(refused.json().value("error").toString().contains("active wormholes"));
    // A wormhole everyone left no longer counts.
    QCOMPARE(service.post("/wormhole/leave", wormhole_request(account, first, create["device_id"].toString())).status,
             200L);
    QCOMPARE(service.post("/wormhole/create", create).status, 200L);
}

void TestServiceMqtt::standard_tools_without_client_id() {
    // mosquitto_sub and mosquitto_pub at their defaults send no client id and let the broker assign one. Such a
    // session reads, but cannot know its id to name itself in a message: a tool that speaks picks its id.
    QTemporaryDir dir;
    const auto files = _service->write_pem_files(_alice, dir.path());
    const QStringList login = {"-h",       _service->mqtt_host(),
                               "-p",       QString::number(_service->mqtt_port()),
                               "-V",       "mqttv311",
                               "--cafile", files[0],
                               "--cert",   files[1],
                               "--key",    files[2],
                               "-u",       _alice.username,
                               "-P",       _alice.mqtt_password,
                               "-q",       "1"};
    // From a tool with the id `client_id`, or without one (and then without a sender).
    auto publish = [&](const QString& topic, const QString& text, const QString& client_id) {
        const QByteArray message =
            client_id.isEmpty()
                ? QJsonDocument(QJsonObject{{"type", "test"}, {"text", text}}).toJson(QJsonDocument::Compact)
                : MqttTestClient::channel_message(client_id, text);
        QStringList args = login + QStringList{"-t", topic, "-m", QString::fromUtf8(message)};
        if (!client_id.isEmpty()) {
            args << "-i" << client_id;
        }
        QProcess p;
        p.start("mosquitto_pub", args);
        return p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QProcess listener;
    listener.setProcessChannelMode(QProcess::MergedChannels);
    listener.start("mosquitto_sub", login + QStringList{"-t", account_topic(_alice), "-v"});
    QVERIFY(listener.waitForStarted(10000));
    QByteArray heard;
    auto hear = [&](const QByteArray& text) {
        QDeadlineTimer deadline(20000);
        while (!heard.contains(text) && listener.state() == QProcess::Running && !deadline.hasExpired()) {
            if (publish(account_topic(_alice), QString::fromUtf8(text), "tool-1") != 0) {
                return false;
            }
            listener.waitForReadyRead(500);
            heard += listener.readAll();
        }
        return heard.contains(text);
    };
    QVERIFY2(hear("from-a-tool"), heard.constData());
    // The login without an id is accepted; what it says without a sender is not passed on.
    QCOMPARE(publish(account_topic(_alice), "anonymous", {}), 0);
    QVERIFY2(hear("after-the-anonymous-one"), heard.constData());
    listener.kill();
    listener.waitForFinished();
    QVERIFY2(!heard.contains("anonymous\""), heard.constData());

    // A tool session reaches no wormhole, not even one a device of its own account is in.
    auto create = creds(_alice);
    create["device_id"] = _alice_device;
    const auto topic = _service->post("/wormhole/create", create).json().value("topic").toString();
    QVERIFY(!topic.isEmpty());
    MqttTestClient device(*_service, _alice, _alice_device);
    QCOMPARE(device.connect(), 0);
    QVERIFY(device.subscribe(topic));
    QCOMPARE(publish(topic, "from-a-tool", "tool-1"), 0);
    QVERIFY(device.say(topic, "device-marker"));
    QVERIFY(next_is_marker(device, "device-marker"));
}

void TestServiceMqtt::wormhole_closes_at_its_expiry() {
    auto create = creds(_alice);
    create["device_id"] = _alice_device;
    const auto wormhole = _service->post("/wormhole/create", create).json();
    const auto id = wormhole.value("wormhole_id").toString();
    const auto topic = wormhole.value("topic").toString();
    QCOMPARE(_service->post("/wormhole/join", wormhole_request(_bob, id, _bob_device)).status, 200L);
    MqttTestClient alice(*_service, _alice, _alice_device);
    MqttTestClient bob(*_service, _bob, _bob_device);
    QCOMPARE(alice.connect(), 0);
    QCOMPARE(bob.connect(), 0);
    QVERIFY(bob.subscribe(topic));
    QVERIFY(alice.say(topic, "before"));
    auto got = bob.next_message();
    QVERIFY(got && got->text() == "before");
    QVERIFY(bob.subscribe(account_topic(_bob)));
    // Past the account topic's retained message, if an earlier test left one.
    QVERIFY(bob.say(account_topic(_bob), "ready"));
    for (got = bob.next_message(); got && got->text() != "ready"; got = bob.next_message()) {
    }
    QVERIFY(got);

    // The expiry time comes (moved into the past in the database, as time would): from then on nothing passes,
    // with no request to the service and no clean-up in between.
    _service->exec_sql(QStringLiteral("UPDATE wormholes SET expires_at = %1 WHERE id = '%2'")
                           .arg(QDateTime::currentMSecsSinceEpoch() - 1)
                           .arg(id));
    QVERIFY(alice.say(topic, "after-expiry"));
    QVERIFY(bob.say(account_topic(_bob), "bob-marker"));
    QVERIFY(next_is_marker(bob, "bob-marker"));
}

void TestServiceMqtt::removed_device_is_disconnected_at_once() {
    const auto account = _service->create_account();
    const auto device = _service->register_device(account);
    MqttTestClient session(*_service, account, device);
    QCOMPARE(session.connect(), 0);
    auto remove = creds(account);
    remove["device_id"] = device;
    QCOMPARE(_service->post("/remove_device", remove, account).status, 200L);
    // The answer comes once the broker has dropped the session; allow for the notice to reach the client.
    QVERIFY(session.wait_lost(3000));
    MqttTestClient again(*_service, account, device);
    QCOMPARE(again.connect(), 5);
}

void TestServiceMqtt::publisher_must_name_itself_data() {
    QTest::addColumn<bool>("wormhole");
    QTest::addColumn<QByteArray>("payload"); // $SELF: the publishing session's id, $VICTIM: another device's
    QTest::addColumn<bool>("delivered");
    // On the account topic the publisher is another session of the same account, on the wormhole topic a member
    // of another account; the victim is a device of the receiving account.
    QTest::newRow("account topic: names itself")
        << false << QByteArray(R"({"type": "presence", "from": "$SELF"})") << true;
    QTest::newRow("account topic: names another device")
        << false << QByteArray(R"({"type": "presence", "from": "$VICTIM"})") << false;
    QTest::newRow("account topic: names no one") << false << QByteArray(R"({"type": "presence_request"})") << false;
    QTest::newRow("account topic: not a JSON object") << false << QByteArray("presence of $VICTIM") << false;
    QTest::newRow("wormhole: names itself")
        << true << QByteArray(R"({"type": "file_ready", "from": "$SELF", "to": "$VICTIM", "file_id": "f"})") << true;
    QTest::newRow("wormhole: names another member")
        << true << QByteArray(R"({"type": "file_ready", "from": "$VICTIM", "to": "$SELF", "file_id": "f"})") << false;
    QTest::newRow("wormhole: names itself, then another member")
        << true << QByteArray(R"({"from": "$SELF", "type": "file_ready", "from": "$VICTIM"})") << false;
    QTest::newRow("wormhole: names another member under an escaped key")
        << true << QByteArray(R"({"type": "file_ready", "fr\u006fm": "$VICTIM"})") << false;
}

// The broker passes on only what names its publishing session as the sender; a refused publish is still
// acknowledged (QoS 1) and simply never delivered.
void TestServiceMqtt::publisher_must_name_itself() {
    QFETCH(bool, wormhole);
    QFETCH(QByteArray, payload);
    QFETCH(bool, delivered);
    const auto pair = two_accounts_in_a_wormhole();
    QVERIFY(!pair.topic.isEmpty());
    const QString topic = wormhole ? pair.topic : account_topic(pair.alice);
    const QString speaker_id = wormhole ? pair.bob_device : QStringLiteral("alice-tool");
    MqttTestClient alice(*_service, pair.alice, pair.alice_device);
    MqttTestClient speaker(*_service, wormhole ? pair.bob : pair.alice, speaker_id);
    QCOMPARE(alice.connect(), 0);
    QCOMPARE(speaker.connect(), 0);
    QVERIFY(alice.subscribe(topic));
    payload.replace("$SELF", speaker_id.toUtf8()).replace("$VICTIM", pair.alice_device.toUtf8());
    QVERIFY(speaker.publish(topic, payload));
    if (delivered) {
        const auto m = alice.next_message();
        QVERIFY(m);
        QCOMPARE(m->payload, payload);
    }
    QVERIFY(alice.say(topic, "marker"));
    QVERIFY(next_is_marker(alice, "marker"));
}

void TestServiceMqtt::will_must_name_its_session_data() {
    QTest::addColumn<bool>("names_itself");
    QTest::newRow("will naming its session") << true;
    QTest::newRow("will naming another member") << false;
}

// A will is the broker publishing for a session that went away: it must name that session like any publish.
void TestServiceMqtt::will_must_name_its_session() {
    QFETCH(bool, names_itself);
    const auto pair = two_accounts_in_a_wormhole();
    QVERIFY(!pair.topic.isEmpty());
    MqttTestClient alice(*_service, pair.alice, pair.alice_device);
    QCOMPARE(alice.connect(), 0);
    QVERIFY(alice.subscribe(pair.topic));

    // Bob's session is a process that holds its connection until it is killed, which sends no DISCONNECT.
    QTemporaryDir dir;
    const auto files = _service->write_pem_files(pair.bob, dir.path());
    const QByteArray will =
        MqttTestClient::channel_message(names_itself ? pair.bob_device : pair.alice_device, "last-will");
    QProcess bob;
    bob.setProcessChannelMode(QProcess::MergedChannels);
    bob.start("mosquitto_sub", {"-h",
                                _service->mqtt_host(),
                                "-p",
                                QString::number(_service->mqtt_port()),
                                "-V",
                                "mqttv311",
                                "--cafile",
                                files[0],
                                "--cert",
                                files[1],
                                "--key",
                                files[2],
                                "-u",
                                pair.bob.username,
                                "-P",
                                pair.bob.mqtt_password,
                                "-i",
                                pair.bob_device,
                                "-t",
                                pair.topic,
                                "--will-topic",
                                pair.topic,
                                "--will-payload",
                                QString::fromUtf8(will),
                                "--will-qos",
                                "1",
                                "-v"});
    QVERIFY(bob.waitForStarted(10000));
    QByteArray heard;
    QDeadlineTimer deadline(20000);
    while (!heard.contains("ready") && bob.state() == QProcess::Running && !deadline.hasExpired()) {
        QVERIFY(alice.say(pair.topic, "ready"));
        bob.waitForReadyRead(500);
        heard += bob.readAll();
    }
    QVERIFY2(heard.contains("ready"), heard.constData());
    bob.kill();
    QVERIFY(bob.waitForFinished(10000));
    // The broker sends a will while it handles the lost connection, which it logs in the same step.
    QFile log(_service->data_dir() + "/broker/mosquitto.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray closed = "Client " + pair.bob_device.toUtf8() + " closed its connection";
    QTRY_VERIFY_WITH_TIMEOUT((log.seek(0), log.readAll().contains(closed)), 10000);

    QVERIFY(alice.say(pair.topic, "marker"));
    std::optional<MqttTestClient::Message> m;
    for (m = alice.next_message(); m && m->text() == "ready"; m = alice.next_message()) {
    }
    QVERIFY(m);
    if (names_itself) {
        QCOMPARE(m->payload, will);
        m = alice.next_message();
        QVERIFY(m);
    }
    QCOMPARE(m->text(), QString("marker"));
}

// An empty retained message names no one and still clears the topic's retained message.
void TestServiceMqtt::empty_retained_message_still_clears() {
    const auto account = _service->create_account();
    MqttTestClient device(*_service, account, _service->register_device(account));
    MqttTestClient tool(*_service, account, "cleaner");
    QCOMPARE(device.connect(), 0);
    QCOMPARE(tool.connect(), 0);
    QVERIFY(device.say(account_topic(account), "kept", true));
    QVERIFY(tool.publish(account_topic(account), {}, true));
    MqttTestClient late(*_service, account, "late");
    QCOMPARE(late.connect(), 0);
    QVERIFY(late.subscribe(account_topic(account)));
    QVERIFY(device.say(account_topic(account), "marker"));
    QVERIFY(next_is_marker(late, "marker"));
}

QTEST_GUILESS_MAIN(TestServiceMqtt)
#include "test_service_mqtt.moc"
