// Two devices of one account hand files to each other end to end: their TransferControllers talk
// through the real broker of the local service, files travel through the real relay or straight from
// the sender's real LAN server. Each device has its own receive folder and key.

#include "ostrelo/api_client.h"
#include "ostrelo/channel.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/transfers.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/file_transfer_manager.h"
#include "ostrelo/lan.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/workers.h"
#include "support/cutting_proxy.h"
#include "support/local_service.h"
#include "support/scripted_http_server.h"
#include "support/stdout_capture.h"
#include "support/test_files.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <system_error>
#include <thread>

using namespace ostrelo;

namespace {

using ostrelo::testing::read_file;

// Both devices hold this key unless a test replaces it, so what one seals the other can open.
const QByteArray KEY = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

// Returns the path, or an empty string when the file cannot be opened or takes fewer bytes than
// given. The QFile is closed on return, so the content has left its buffer before the caller uses
// the path.
QString write_source(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.path() + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        return {};
    }
    return path;
}

// What a process out of threads does to every std::thread it is asked for.
void no_thread_left(const std::function<void()>&) {
    // This is the error std::thread itself raises when the system has no thread to give. The work
    // passed in never runs, and the system's text for the code ends the error messages expected in
    // jobs_without_a_thread_fail().
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Rewrites a channel message in transit (to make a LAN address unreachable, say).
using Mangle = std::function<QString(const QString& payload)>;

// One end of a transfer, wired up by make_device(). Members are destroyed from the bottom up, so
// the controller goes before the manager and the LAN server it was given as raw pointers, and the
// receive folder outlives the manager that writes to it. A Device must stay at one address,
// because the lambdas of make_device() keep references to it.
struct Device {
    QString id;
    QTemporaryDir receive;
    std::unique_ptr<MQTTClient> mqtt;
    std::unique_ptr<LanServer> lan;
    std::unique_ptr<FileTransferManager> ft;
    std::unique_ptr<TransferController> transfers;
    // When false, key_fn returns nothing, and the device has no key to encrypt or decrypt with.
    bool has_key = true;
    QByteArray key = KEY;
    // When false, route() drops whatever comes in, as if the device were connected but deaf.
    bool routing = true;
    // Applied to outgoing messages just before they reach the broker. An empty function leaves
    // them as they are.
    Mangle mangle;
    QStringList published; // the type of every message this device published, in order
};

// Points one LAN address key of every outgoing message at a closed port: the other device cannot
// connect there, as behind a firewall that refuses incoming connections.
Mangle block_lan_key(const QString& key) {
    return [key](const QString& payload) {
        auto message = channel::parse(payload);
        // Text that does not parse, or a message where the key is absent or null, passes
        // unchanged, so one mangle can sit on all the traffic of a device.
        if (!message || !message->value(key).isString()) {
            return payload;
        }
        QUrl url(message->value(key).toString());
        // Just host and port change: port 4000 becomes port 1 and a path such as /lan/download/x
        // stays. A closed port on the own machine refuses at once, so the tests need not sit
        // through a connection timeout.
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(1);
        message->insert(key, url.toString());
        return QString::fromUtf8(QJsonDocument(*message).toJson(QJsonDocument::Compact));
    };
}

} // namespace

// The service, the account and the API client are made once and shared, while the two devices are
// new for each test. Some tests run complete devices over the broker. Others build a bare
// TransferController and hand it parsed messages directly, which lets them check the return value
// of each handler and what has been published by the time it returns.
class TestTransfers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void file_reaches_receiver_data();
    void file_reaches_receiver();
    void receiver_that_never_answers();
    void oversized_file_is_refused_for_the_cloud();
    void file_request_addressing_data();
    void file_request_addressing();
    void handshake_answers_only_from_the_peer();
    void jobs_without_a_thread_fail();
    void plain_relay_is_readable_without_our_key();
    void delivery_by_mode_and_blocked_lan_data();
    void delivery_by_mode_and_blocked_lan();
    void receipts_count_only_from_the_receiver_data();
    void receipts_count_only_from_the_receiver();
    void given_up_receive_is_cancelled();
    void long_lan_download_keeps_the_receipt_bound_open();
    void dropped_download_waits_for_the_network();

private:
    void make_device(Device& device, const QString& id, int ack_timeout_ms = 15000);
    void route(Device& device, const QString& payload);

    std::unique_ptr<ostrelo::test::LocalService> _service;
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<APIClient> _api;
    ostrelo::test::ServiceAccount _account;
    // One channel for the whole account. A device therefore also hears messages meant for the
    // other one and its own, and the handlers have to sort them by their addresses.
    QString _topic;
    // Both devices log in to the broker with this one record and differ in their client id.
    MqttCreds _record;
    // Held by pointer so that the Device never moves while lambdas refer to it.
    std::unique_ptr<Device> _sender;
    std::unique_ptr<Device> _receiver;
};

// The order counts: clients are pointed at the local service before one is made, and HOME and the
// credential store are replaced before ConfigManager saves anything, so the test account stays
// apart from the user's own settings.
void TestTransfers::initTestCase() {
    _service = std::make_unique<ostrelo::test::LocalService>();
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    _service->point_clients_here();
    _home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", _home->path().toUtf8());
    // Has to precede save_ssl_creds(), or the test credentials would go to whatever store is the
    // default.
    set_default_credential_store(make_memory_store());
    _account = _service->create_account();
    ConfigManager config;
    config.save_user(_account.email, _account.username);
    config.save_ssl_creds(_account.credentials);
    // Dereferenced without a check, so it relies on the account and credentials saved just above.
    _record = *config.get_mqtt_creds();
    _topic = QStringLiteral("ostrelo/%1/channel").arg(_account.username);
    _api = std::make_unique<APIClient>();
}

void TestTransfers::cleanupTestCase() {
    // The client goes first, while the service it talks to is still there.
    _api.reset();
    _service.reset();
}

// Builds the device from the inside out: LAN server, transfer manager, controller, then the broker
// connection. The signals are connected before the connection opens, and the function ends once
// the device has been seen to receive messages. Modes, keys and mangles can be set afterwards.
void TestTransfers::make_device(Device& device, const QString& id, int ack_timeout_ms) {
    device.id = id;
    device.lan = std::make_unique<LanServer>();
    TransferOptions options;
    options.receive_folder = device.receive.path();
    // The fields are read through the reference on each call, not copied here, so a test may
    // change has_key or key after make_device() has returned.
    options.key_fn = [&device]() -> std::optional<QByteArray> {
        return device.has_key ? std::optional(device.key) : std::nullopt;
    };
    device.ft = std::make_unique<FileTransferManager>(nullptr, options);
    device.transfers = std::make_unique<TransferController>(
        _api.get(), device.ft.get(), device.lan.get(), [id] { return id; }, [this] { return _topic; }, ack_timeout_ms);
    TransferController* transfers = device.transfers.get();
    // The LAN server holds no list of files; it asks the controller for each file id. An id
    // without a pending send yields nothing to serve. A known one yields path and token, plus a
    // reporter through which the bytes going out count as progress of that send.
    QVERIFY(device.lan->start([transfers](const QString& file_id) -> std::optional<LanFileRecord> {
        const auto send = transfers->pending_send(file_id);
        if (!send) {
            return std::nullopt;
        }
        return LanFileRecord{send->path, send->token, {}, transfers->lan_progress_reporter(file_id)};
    }));
    device.mqtt = std::make_unique<MQTTClient>(_record, id, _service->mqtt_host(), _service->mqtt_port());
    QObject::connect(device.transfers.get(), &TransferController::publish_requested, device.mqtt.get(),
                     [&device](const QString& topic, const QString& payload, bool retain) {
                         // The type is noted before mangling, so published shows what the
                         // controller meant to send even when the other side gets something else.
                         // The presence messages sent further down go straight to the client and
                         // do not appear in the list.
                         device.published.append(channel::parse(payload)->value("type").toString());
                         device.mqtt->publish(topic, device.mangle ? device.mangle(payload) : payload, retain);
                     });
    QObject::connect(device.mqtt.get(), &MQTTClient::message_received, device.transfers.get(),
                     [this, &device](const QString&, const QString& payload) { route(device, payload); });
    // The spy must exist before the connection starts, or a quick connected signal could be
    // missed.
    QSignalSpy connected(device.mqtt.get(), &MQTTClient::connected);
    device.mqtt->sig_connect();
    QVERIFY(connected.wait(10000));
    QSignalSpy seen(device.mqtt.get(), &MQTTClient::message_received);
    device.mqtt->subscribe(_topic);
    // Calling subscribe() does not show that the broker has acted on it. The device therefore
    // publishes its own presence, up to 200 ms per attempt, until a message comes back. Without
    // this step a file_request sent straight afterwards could pass before the receiver listens and
    // be lost.
    QTRY_VERIFY_WITH_TIMEOUT((device.mqtt->publish(_topic, channel::presence(id), false), seen.wait(200)), 5000);
}

// Hands each message to the handler for its type. Other types, such as presence, have no effect.
// No address is checked here and the handlers' results are dropped: every device sees the whole
// topic, and it is the handler that must refuse what is not meant for it.
void TestTransfers::route(Device& device, const QString& payload) {
    const auto message = channel::parse(payload);
    if (!device.routing || !message) {
        return;
    }
    const QString type = message->value("type").toString();
    if (type == "file_request") {
        device.transfers->handle_file_request(*message);
    } else if (type == "file_ack") {
        device.transfers->handle_file_ack(*message);
    } else if (type == "file_ready") {
        device.transfers->handle_file_ready(*message);
    } else if (type == "file_receipt") {
        device.transfers->handle_file_receipt(*message);
    } else if (type == "file_upload_request") {
        device.transfers->handle_file_upload_request(*message);
    }
}

// Makes empty shells with a fresh receive folder. A test that needs a working device calls
// make_device() itself, because it chooses the id and the timeout.
void TestTransfers::init() {
    _sender = std::make_unique<Device>();
    _receiver = std::make_unique<Device>();
}

// QtTest also runs this after a failed test. The broker connections are closed first, while the
// controllers their messages lead to still exist.
void TestTransfers::cleanup() {
    for (Device* device : {_sender.get(), _receiver.get()}) {
        // Null in the tests that never called make_device() for this device.
        if (device->mqtt) {
            device->mqtt->sig_disconnect();
        }
    }
    _sender.reset();
    _receiver.reset();
}

// Mode names appear in different spellings on purpose: "Automatic" and "LAN Only" must work like
// their lower-case forms. The last column says whether the bytes are expected to go through the
// relay.
void TestTransfers::file_reaches_receiver_data() {
    QTest::addColumn<QString>("sender_mode");
    QTest::addColumn<QString>("receiver_mode");
    QTest::addColumn<bool>("lan_reachable");
    QTest::addColumn<bool>("sender_has_key");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("via_relay");

    QTest::newRow("automatic, LAN reachable") << "automatic"
                                              << "automatic" << true << true << qint64(300000) << false;
    QTest::newRow("automatic, LAN unreachable, relay") << "automatic"
                                                       << "Automatic" << false << true << qint64(300000) << true;
    QTest::newRow("lan only") << "LAN Only"
                              << "lan only" << true << true << qint64(300000) << false;
    // The 5 bytes beyond 9 MiB leave a short last piece for any usual block size, so an error in
    // handling the tail would show.
    QTest::newRow("cloud only, encrypted") << "cloud only"
                                           << "cloud only" << true << true << qint64(9 * 1024 * 1024 + 5) << true;
    // Without a key the sender cannot encrypt. The receiver does hold one and must still save the
    // file as it came, without trying to open it.
    QTest::newRow("cloud only, sender had no key") << "cloud only"
                                                   << "cloud only" << true << false << qint64(100000) << true;
    // Nothing to transfer is still a transfer: the receiver must save an empty file, and the
    // sender must report upload progress at least once for the check at the end to hold.
    QTest::newRow("cloud only, empty file") << "cloud only"
                                            << "cloud only" << true << true << qint64(0) << true;
}

void TestTransfers::file_reaches_receiver() {
    QFETCH(QString, sender_mode);
    QFETCH(QString, receiver_mode);
    QFETCH(bool, lan_reachable);
    QFETCH(bool, sender_has_key);
    QFETCH(qint64, size);
    QFETCH(bool, via_relay);

    const QString sender_id = _service->register_device(_account);
    const QString receiver_id = _service->register_device(_account);
    make_device(*_sender, sender_id);
    make_device(*_receiver, receiver_id);
    // Can be set this late because key_fn reads the field when it is called.
    _sender->has_key = sender_has_key;
    _sender->transfers->set_transfer_mode(sender_mode);
    _receiver->transfers->set_transfer_mode(receiver_mode);
    if (!lan_reachable) {
        // Neither device can reach the other's LAN server: every LAN address points at a closed port.
        const Mangle unreachable = [](const QString& payload) {
            QString out = payload;
            // Works on the raw text of the message, so it catches an address under any key. It
            // replaces just the part up to the port and leaves the path.
            static const QRegularExpression address(QStringLiteral(R"(http://[0-9.]+:[0-9]+)"));
            return out.replace(address, QStringLiteral("http://127.0.0.1:1"));
        };
        // Both directions have to be closed. With the sender's addresses alone mangled, its probe
        // of the receiver would still succeed and it would take the LAN to be usable.
        _sender->mangle = unreachable;
        _receiver->mangle = unreachable;
    }

    QTemporaryDir source;
    // The space and the accented letter have to survive the messages, the transfer and the file
    // system. The receiver's reported name and saved path are compared with them below.
    const QString path = source.path() + "/holiday photo é.bin";
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        // The product alone repeats every 256 bytes, so blocks in the wrong order could still
        // compare equal. The shifted term changes every 512 bytes and makes such a mix-up visible.
        content[i] = static_cast<char>((i * 31) ^ (i >> 9));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    // The spies are in place before send_files(), so an early signal is not lost. This one serves
    // to tell that the relay was used.
    QSignalSpy uploaded(_sender->transfers.get(), &TransferController::send_progress);
    QSignalSpy sent(_sender->transfers.get(), &TransferController::send_done);
    QSignalSpy send_errors(_sender->transfers.get(), &TransferController::send_error);
    QSignalSpy started(_receiver->transfers.get(), &TransferController::recv_started);
    QSignalSpy received(_receiver->transfers.get(), &TransferController::recv_done);
    QSignalSpy recv_errors(_receiver->transfers.get(), &TransferController::recv_error);

    const QStringList ids = _sender->transfers->send_files({path}, receiver_id);
    QCOMPARE(ids.size(), 1);
    // Sent means delivered: the sender reports it on the receiver's receipt, after the file is saved.
    QTRY_VERIFY_WITH_TIMEOUT(
        (received.count() == 1 && sent.count() == 1) || !recv_errors.isEmpty() || !send_errors.isEmpty(), 60000);
    // The wait above also ends on the first error, so a failure prints its reason here at once
    // instead of running into the 60 second limit.
    QVERIFY2(send_errors.isEmpty(), qPrintable(send_errors.isEmpty() ? "" : send_errors.at(0).at(0).toString()));
    QVERIFY2(recv_errors.isEmpty(), qPrintable(recv_errors.isEmpty() ? "" : recv_errors.at(0).at(0).toString()));
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), ids.at(0));
    QCOMPARE(started.at(0).at(0).toString(), QString::fromUtf8("holiday photo é.bin"));
    const QString saved = received.at(0).at(0).toString();
    // Each file gets a folder named after its id, which keeps two files of the same name apart.
    QCOMPARE(saved, _receiver->receive.path() + "/" + ids.at(0) + "/" + QString::fromUtf8("holiday photo é.bin"));
    QVERIFY(read_file(saved) == content);
    // Works in both directions: a relay row must show upload progress, and a LAN row must show
    // none.
    QCOMPARE(!uploaded.isEmpty(), via_relay);
    // The pending send stays: the LAN server still serves the file by its id.
    QVERIFY(_sender->transfers->pending_send(ids.at(0)));
}

void TestTransfers::receiver_that_never_answers() {
    const QString sender_id = _service->register_device(_account);
    // An acknowledgement bound of 300 ms in place of the default 15 s keeps the wait for silence
    // short.
    make_device(*_sender, sender_id, 300);
    QTemporaryDir source;
    const QString path = source.path() + "/notes.txt";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    QSignalSpy errors(_sender->transfers.get(), &TransferController::send_error);
    QSignalSpy file_errors(_sender->transfers.get(), &TransferController::file_send_error);
    const QString offline = _service->register_device(_account); // registered, but never connects
    const QStringList ids = _sender->transfers->send_files({path}, offline);
    QVERIFY(errors.wait(5000));
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Receiver did not respond for 'notes.txt'"));
    // One failure raises two signals: send_error with the text alone, and file_send_error with the
    // file id and the same text.
    QCOMPARE(file_errors.count(), 1);
    QCOMPARE(file_errors.at(0).at(0).toString(), ids.at(0));
    QCOMPARE(file_errors.at(0).at(1).toString(), errors.at(0).at(0).toString());
    // A file that was never acknowledged is dropped, unlike a delivered one, which stays pending
    // so that the LAN server can go on serving it.
    QVERIFY(!_sender->transfers->pending_send(ids.at(0)));
    // A late acknowledgement finds nothing to act on.
    QVERIFY(!_sender->transfers->handle_file_ack(
        *channel::parse(channel::file_ack(offline, sender_id, ids.at(0), std::nullopt))));
}

void TestTransfers::oversized_file_is_refused_for_the_cloud() {
    const QString sender_id = _service->register_device(_account);
    make_device(*_sender, sender_id);
    _sender->transfers->set_transfer_mode("cloud only");
    // The limit itself is still allowed: small.bin has exactly 1048576 bytes and passes, big.bin
    // has 1048577 and is refused.
    _sender->transfers->set_max_file_size(1024 * 1024);
    QTemporaryDir source;
    const QString big = source.path() + "/big.bin";
    const QString small = source.path() + "/small.bin";
    for (const auto& [name, size] : {std::pair{big, 1024 * 1024 + 1}, std::pair{small, 1024 * 1024}}) {
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }
    const QString target = _service->register_device(_account);
    QSignalSpy errors(_sender->transfers.get(), &TransferController::send_error);
    const QStringList ids = _sender->transfers->send_files({big, small}, target);
    QCOMPARE(ids.size(), 1); // the rest of the list still goes
    // Counted without running the event loop, so the size check must report before send_files()
    // returns.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(),
             QStringLiteral("big.bin exceeds the 1 MB cloud limit — use LAN only or automatic mode"));
    // In automatic mode with a running LAN server the same file is announced.
    _sender->transfers->set_transfer_mode("automatic");
    QCOMPARE(_sender->transfers->send_files({big}, target).size(), 1);
    // A target the service does not know fails each file once its token is refused.
    QSignalSpy file_errors(_sender->transfers.get(), &TransferController::file_send_error);
    // The same path twice gives two ids and two separate sends, and each must fail for itself.
    const QStringList unknown = _sender->transfers->send_files({small, small}, "no-such-device");
    QCOMPARE(unknown.size(), 2);
    // One error from the oversized file plus two from here. The ids were handed out before the
    // service answered, so these failures come later through the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 3, 10000);
    // This spy was created after the size error, so it counts just the two refused tokens.
    QCOMPARE(file_errors.count(), 2);
    QVERIFY(errors.at(1).at(0).toString().startsWith("Could not send 'small.bin': HTTP 404"));
    QVERIFY(!_sender->transfers->pending_send(unknown.at(0)));
}

// Absent and null both mean that the request is open to any device. Whatever else is there must be
// exactly this device's id.
void TestTransfers::file_request_addressing_data() {
    QTest::addColumn<QJsonValue>("to");
    QTest::addColumn<bool>("accepted");
    // Undefined marks the row in which the key is left out; JSON itself has no such value.
    QTest::newRow("no to") << QJsonValue(QJsonValue::Undefined) << true;
    QTest::newRow("null to") << QJsonValue(QJsonValue::Null) << true;
    QTest::newRow("this device") << QJsonValue("me") << true;
    QTest::newRow("another device") << QJsonValue("other") << false;
    // Empty text counts as an address that fits nobody, not as a missing one.
    QTest::newRow("empty text") << QJsonValue("") << false;
    QTest::newRow("not a text") << QJsonValue(7) << false;
}

void TestTransfers::file_request_addressing() {
    QFETCH(QJsonValue, to);
    QFETCH(bool, accepted);
    FileTransferManager ft;
    // No LAN server and no broker: what the controller wants to publish is read from the spy.
    TransferController transfers(
        _api.get(), &ft, nullptr, [] { return QStringLiteral("me"); }, [this] { return _topic; });
    QSignalSpy published(&transfers, &TransferController::publish_requested);
    QJsonObject request{{"type", "file_request"}, {"from", "peer"},   {"file_id", "f-1"},       {"filename", "a.txt"},
                        {"ack_topic", _topic},    {"token", "tok-1"}, {"lan_url", QJsonValue()}};
    if (!to.isUndefined()) {
        request.insert("to", to);
    }
    QCOMPARE(transfers.handle_file_request(request), accepted);
    // A request for another device is passed over in silence. An answer would tell the sender that
    // a device is ready which was never asked.
    QCOMPARE(published.count(), accepted ? 1 : 0);
    if (accepted) {
        const auto ack = channel::parse(published.at(0).at(1).toString());
        QCOMPARE(ack->value("type").toString(), QStringLiteral("file_ack"));
        // The acknowledgement goes back to the device named in the request's from, not to the
        // whole topic.
        QCOMPARE(ack->value("to").toString(), QStringLiteral("peer"));
    }
}

void TestTransfers::handshake_answers_only_from_the_peer() {
    // On a wormhole topic every member sees every message and can publish any `from`: only the device a
    // file was offered to may acknowledge it, and only the device that offered a file may say it is ready.
    const QString me = _service->register_device(_account);
    const QString peer = _service->register_device(_account);
    const QString stranger = _service->register_device(_account);
    FileTransferManager ft;
    LanServer lan;
    // The server has no file to offer for any id. It runs so that the controller has a LAN server
    // to work with.
    QVERIFY(lan.start([](const QString&) { return std::optional<LanFileRecord>(); }));
    TransferController transfers(
        _api.get(), &ft, &lan, [me] { return me; }, [this] { return _topic; });
    transfers.set_transfer_mode("lan only"); // the decisions then happen at once, without jobs
    QSignalSpy done(&transfers, &TransferController::send_done);
    QSignalSpy recv_errors(&transfers, &TransferController::recv_error);

    QTemporaryDir source;
    const QString path = write_source(source, "notes.txt", "hello");
    const QStringList ids = transfers.send_files({path}, peer);
    QCOMPARE(ids.size(), 1);
    // These acknowledgements differ in their from alone, so a refusal can have no other cause.
    const auto ack_from = [&](const QString& from) {
        return *channel::parse(channel::file_ack(from, me, ids.at(0), QStringLiteral("http://192.0.2.7:9")));
    };
    QVERIFY(!transfers.handle_file_ack(ack_from(stranger)));
    // A device hears its own messages on the shared topic, so its own id must not count as the
    // receiver's.
    QVERIFY(!transfers.handle_file_ack(ack_from(me)));
    QJsonObject anonymous = ack_from(peer);
    anonymous.remove("from");
    QVERIFY(!transfers.handle_file_ack(anonymous));
    // The refused messages must also leave the pending send untouched, or the real acknowledgement
    // that follows would find nothing.
    QCOMPARE(done.count(), 0);
    QVERIFY(transfers.handle_file_ack(ack_from(peer)));
    // This acknowledgement does not announce receipts, so the file counts as sent at once. With
    // receipts the controller would wait for one.
    QCOMPARE(done.count(), 1);

    // Now the roles change: the same controller is the receiver, and peer is the device whose
    // readiness it may accept.
    QVERIFY(transfers.handle_file_request(
        *channel::parse(channel::file_request(peer, me, "f-in", "in.txt", _topic, "tok-in", std::nullopt))));
    const auto ready_from = [&](const QString& from, const std::optional<QString>& lan_url) {
        return *channel::parse(channel::file_ready(from, me, "f-in", "tok-in", lan_url));
    };
    // It carries the right file id and token and a plausible address. Taking it would make the
    // receiver fetch the file from wherever the stranger points.
    QVERIFY(!transfers.handle_file_ready(ready_from(stranger, "http://192.0.2.7:9/lan/download/f-in")));
    QCOMPARE(recv_errors.count(), 0);
    // The sender's own, without a LAN address: in "lan only" mode that is the one error.
    QVERIFY(transfers.handle_file_ready(ready_from(peer, std::nullopt)));
    // That the peer's message still has an effect shows that the stranger's did not use up the
    // open request.
    QCOMPARE(recv_errors.count(), 1);
    QCOMPARE(recv_errors.at(0).at(0).toString(),
             QStringLiteral("Sender did not provide a LAN URL; switch transfer mode."));
}

void TestTransfers::jobs_without_a_thread_fail() {
    // The launcher starts the manager's jobs, so here no send or receive can begin.
    FileTransferManager ft(nullptr, {}, no_thread_left);
    QSignalSpy send_errors(&ft, &FileTransferManager::send_error);
    QSignalSpy recv_errors(&ft, &FileTransferManager::recv_error);
    // The path need not exist, because no job gets far enough to open it. The file name in the
    // error comes from the path alone.
    ft.send("f-out", "/nowhere/notes.txt", "tok");
    ft.receive("f-in", "photo.jpg", "tok", QStringLiteral("http://192.0.2.7:9/lan/download/f-in"));
    // One error is due from each call. The sum lets the loop wait for both in either order.
    QTRY_COMPARE_WITH_TIMEOUT(send_errors.count() + recv_errors.count(), 2, 5000);
    // The manager's error signals carry the file id first and the text second, while the
    // controller's send_error has the text as its first argument.
    QCOMPARE(send_errors.at(0).at(0).toString(), QStringLiteral("f-out"));
    QCOMPARE(
        send_errors.at(0).at(1).toString(),
        QStringLiteral("Could not send 'notes.txt': no thread could be started (Resource temporarily unavailable)"));
    QCOMPARE(recv_errors.at(0).at(0).toString(), QStringLiteral("f-in"));
    QCOMPARE(
        recv_errors.at(0).at(1).toString(),
        QStringLiteral("Could not receive 'photo.jpg': no thread could be started (Resource temporarily unavailable)"));

    // The LAN probe after an acknowledgement, in automatic mode with LAN addresses on both sides.
    const QString me = _service->register_device(_account);
    const QString peer = _service->register_device(_account);
    LanServer lan;
    QVERIFY(lan.start([](const QString&) { return std::optional<LanFileRecord>(); }));
    TransferController transfers(
        _api.get(), &ft, &lan, [me] { return me; }, [this] { return _topic; });
    // The controller starts its LAN probe through a launcher of its own, apart from the one given
    // to the manager.
    transfers.set_thread_launcher(no_thread_left);
    QSignalSpy errors(&transfers, &TransferController::send_error);
    QTemporaryDir source;
    const QStringList ids = transfers.send_files({write_source(source, "notes.txt", "hello")}, peer);
    QCOMPARE(ids.size(), 1);
    // True even though the probe cannot start: the acknowledgement was valid and has been used up,
    // and the failure is reported by signal.
    QVERIFY(transfers.handle_file_ack(
        *channel::parse(channel::file_ack(peer, me, ids.at(0), QStringLiteral("http://127.0.0.1:1")))));
    // No event loop runs in between, so the error must be out before handle_file_ack() returns.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(
        errors.at(0).at(0).toString(),
        QStringLiteral("Could not send 'notes.txt': no thread could be started (Resource temporarily unavailable)"));
}

// A device of another account holds another key: a relay file for it goes unencrypted when asked to,
// and arrives as it was sent. Without that option it arrives as unreadable ciphertext.
void TestTransfers::plain_relay_is_readable_without_our_key() {
    const QString sender_id = _service->register_device(_account);
    const QString receiver_id = _service->register_device(_account);
    make_device(*_sender, sender_id);
    make_device(*_receiver, receiver_id);
    // The sender keeps the common key, so from here on the two cannot read each other's sealed
    // files.
    _receiver->key = QByteArray(32, 'k');
    _sender->transfers->set_transfer_mode("cloud only");
    _receiver->transfers->set_transfer_mode("cloud only");
    QTemporaryDir source;
    QByteArray content;
    for (int i = 0; i < 5000; ++i) {
        // The running number makes each line different, so a lost or repeated part changes the
        // content.
        content += QByteArray::number(i) + " plain words for another account\n";
    }
    const QString path = write_source(source, "letter.txt", content);
    QVERIFY(!path.isEmpty());
    QSignalSpy received(_receiver->transfers.get(), &TransferController::file_recv_done);
    QSignalSpy recv_errors(_receiver->transfers.get(), &TransferController::recv_error);
    QSignalSpy send_errors(_sender->transfers.get(), &TransferController::send_error);

    // The last argument asks for an unencrypted relay copy. The sender does have a key, so this
    // choice alone keeps the file readable.
    const QStringList plain = _sender->transfers->send_files({path}, receiver_id, {}, true);
    QCOMPARE(plain.size(), 1);
    // The choice is stored with the pending send, because the upload starts later, once the
    // receiver has acknowledged.
    QVERIFY(_sender->transfers->pending_send(plain.at(0))->plain_relay);
    QTRY_VERIFY_WITH_TIMEOUT(received.count() == 1 || !recv_errors.isEmpty() || !send_errors.isEmpty(), 60000);
    QVERIFY(send_errors.isEmpty() && recv_errors.isEmpty());
    QCOMPARE(received.at(0).at(0).toString(), plain.at(0));
    QVERIFY(read_file(received.at(0).at(1).toString()) == content);

    // Sealed under a key the receiver does not hold: it fails and is not saved as the file.
    QSignalSpy file_errors(_receiver->transfers.get(), &TransferController::file_recv_error);
    // The same file without the option. It gets a new id and with it a new folder, so the first
    // copy cannot be mistaken for it.
    const QStringList sealed = _sender->transfers->send_files({path}, receiver_id);
    QTRY_VERIFY_WITH_TIMEOUT(received.count() == 2 || !file_errors.isEmpty() || !send_errors.isEmpty(), 60000);
    // Still the one from the plain transfer: the second file must not be reported as received.
    QCOMPARE(received.count(), 1);
    QCOMPARE(file_errors.at(0).at(0).toString(), sealed.at(0));
    const QString error = file_errors.at(0).at(1).toString();
    QVERIFY2(error.contains("'letter.txt' could not be decrypted"), qPrintable(error));
    // The error has to name the file with its .undecrypted ending, so that the user can tell it
    // from a proper copy.
    QVERIFY2(error.contains("letter.txt.undecrypted"), qPrintable(error));
    QVERIFY(!QFile::exists(_receiver->receive.path() + "/" + sealed.at(0) + "/letter.txt"));
}

// Which way the LAN is closed, each device's mode and whether the receiver sends receipts decide what
// each side shows. A receiver without receipts is a peer that speaks only the original messages: with it
// the sender behaves as it always did, also where that means "sent" for a file that never arrived.
void TestTransfers::delivery_by_mode_and_blocked_lan_data() {
    QTest::addColumn<QString>("sender_mode");
    QTest::addColumn<QString>("receiver_mode");
    QTest::addColumn<QString>("blocked"); // "", "to receiver" (the probe fails), "to sender" (the fetch fails)
    QTest::addColumn<bool>("receipts");
    QTest::addColumn<QString>("sender_shows");   // "sent", or a part of the send error
    QTest::addColumn<QString>("receiver_shows"); // "saved", or a part of the receive error
    QTest::addColumn<bool>("uploaded");          // the sender uploaded to the relay
    QTest::addColumn<bool>("asked");             // the receiver asked for that upload

    const QString auto_ = "automatic";
    const QString lan = "lan only";
    const QString cloud = "cloud only";
    const QString not_uploaded =
        "'report.pdf' could not be fetched from the sending device over the local network, and it was not uploaded "
        "to the cloud";
    const QString lan_only_sender = "'report.pdf' could not be received: the sending device allows LAN transfers "
                                    "only and this device cannot reach it over the local network";
    // The sender puts this before the reason from the receiver's receipt, so both devices show the
    // same cause.
    const QString undelivered = "'report.pdf' was not delivered. The receiving device reports: ";
    // These five combinations run twice. For the first four the receipts change nothing that is
    // shown. In the last one they decide whether the receiver can ask for a cloud copy at all.
    for (const bool receipts : {true, false}) {
        // Returns a pointer because a plain auto return type would drop the reference and try to
        // copy the row.
        const auto row = [&](const char* name) {
            return &QTest::newRow(qPrintable(QString::fromLatin1(name) + (receipts ? ", receipts" : ", no receipts")));
        };
        *row("automatic, open") << auto_ << auto_ << "" << receipts << "sent"
                                << "saved" << false << false;
        *row("automatic, closed to receiver") << auto_ << auto_ << "to receiver" << receipts << "sent"
                                              << "saved" << true << false;
        *row("cloud only, closed both ways") << cloud << cloud << "both" << receipts << "sent"
                                             << "saved" << true << false;
        *row("lan only, open") << lan << lan << "" << receipts << "sent"
                               << "saved" << false << false;
        // Receiver in cloud only, sender handing over on the LAN.
        *row("automatic to cloud only") << auto_ << cloud << "" << receipts << "sent"
                                        << (receipts ? "saved"
                                                     : "'report.pdf' could not be downloaded from the cloud: the "
                                                       "server holds no copy of it")
                                        << receipts << receipts;
    }
    // The sender cannot be reached: with receipts the receiver asks for a relay copy and gets it, or hears
    // that the sender allows the LAN only; without, the sender says "sent" and the receiver fails.
    QTest::newRow("automatic, closed to sender, receipts") << "automatic"
                                                           << "automatic"
                                                           << "to sender" << true << "sent"
                                                           << "saved" << true << true;
    // Without receipts the acknowledgement alone settles the send, so the sender shows "sent"
    // although the later fetch fails and the receiver has no means to ask for a copy.
    QTest::newRow("automatic, closed to sender, no receipts")
        << "automatic"
        << "automatic"
        << "to sender" << false << "sent" << not_uploaded << false << false;
    // The sender's file_ready already says that no upload is to be had, so the receiver does not
    // ask. It fails with that reason, and its receipt takes the same words back to the sender.
    QTest::newRow("lan only sender, closed to sender, receipts")
        << "lan only"
        << "automatic"
        << "to sender" << true << undelivered + lan_only_sender << lan_only_sender << false << false;
    // The receiver gets no word about the sender's mode here, so its error can say just that the
    // fetch failed and that no cloud copy exists.
    QTest::newRow("lan only sender, closed to sender, no receipts")
        << "lan only"
        << "automatic"
        << "to sender" << false << "sent" << not_uploaded << false << false;
    // With the receiver on LAN only as well, the error is that of the fetch itself. The text stops
    // at the colon because the cause that follows comes from the network layer, and the test
    // compares beginnings.
    QTest::newRow("lan only both, closed to sender, receipts")
        << "lan only"
        << "lan only"
        << "to sender" << true
        << undelivered + "'report.pdf' could not be fetched from the sending device over the local network: "
        << "'report.pdf' could not be fetched from the sending device over the local network: " << false << false;
}

void TestTransfers::delivery_by_mode_and_blocked_lan() {
    QFETCH(QString, sender_mode);
    QFETCH(QString, receiver_mode);
    QFETCH(QString, blocked);
    QFETCH(bool, receipts);
    QFETCH(QString, sender_shows);
    QFETCH(QString, receiver_shows);
    QFETCH(bool, uploaded);
    QFETCH(bool, asked);

    const QString sender_id = _service->register_device(_account);
    const QString receiver_id = _service->register_device(_account);
    make_device(*_sender, sender_id);
    make_device(*_receiver, receiver_id);
    _sender->transfers->set_transfer_mode(sender_mode);
    _receiver->transfers->set_transfer_mode(receiver_mode);
    // When off, the receiver's acknowledgement announces no receipts and the sender treats it as a
    // peer that knows just the original messages.
    _receiver->transfers->set_delivery_receipts(receipts);
    // The receiver fetches from the address in the sender's messages, so spoiling lan_url there
    // breaks the fetch and leaves the sender's probe working.
    if (blocked == "to sender") {
        _sender->mangle = block_lan_key("lan_url");
    } else if (blocked == "to receiver") {
        // The sender probes the address found in the acknowledgement. Spoiling that one makes the
        // probe fail, and an automatic sender turns to the relay before the receiver tries
        // anything.
        _receiver->mangle = block_lan_key("receiver_lan_url");
    } else if (blocked == "both") {
        _sender->mangle = block_lan_key("lan_url");
        _receiver->mangle = block_lan_key("receiver_lan_url");
    }

    QTemporaryDir source;
    QByteArray content(200 * 1024 + 3, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i) {
        // As with the larger file above, the shifted term keeps the pattern from simply repeating
        // every 256 bytes.
        content[i] = static_cast<char>(i * 7 + (i >> 11));
    }
    const QString path = write_source(source, "report.pdf", content);
    // The upload to the relay is what raises this signal, so an empty spy means that no cloud copy
    // was made.
    QSignalSpy uploads(_sender->transfers.get(), &TransferController::send_progress);
    QSignalSpy sent(_sender->transfers.get(), &TransferController::send_done);
    QSignalSpy send_errors(_sender->transfers.get(), &TransferController::send_error);
    QSignalSpy received(_receiver->transfers.get(), &TransferController::recv_done);
    QSignalSpy recv_errors(_receiver->transfers.get(), &TransferController::recv_error);
    // With receipts "sent" comes only once the receiver has the file.
    int received_when_sent = -1;
    // Takes the count at the very moment of send_done. Afterwards both counts would be 1 whichever
    // came first.
    QObject::connect(_sender->transfers.get(), &TransferController::send_done, _sender->transfers.get(),
                     [&] { received_when_sent = static_cast<int>(received.count()); });

    QCOMPARE(_sender->transfers->send_files({path}, receiver_id).size(), 1);
    const auto sender_settled = [&] { return !sent.isEmpty() || !send_errors.isEmpty(); };
    const auto receiver_settled = [&] { return !received.isEmpty() || !recv_errors.isEmpty(); };
    // Both sides must settle, since one can succeed while the other fails, as in the rows without
    // receipts.
    QTRY_VERIFY_WITH_TIMEOUT(sender_settled() && receiver_settled(), 60000);
    QTest::qWait(200); // nothing more may follow: a late second report would show here
    // Goes into the failure output: the messages of both devices in order and the first error of
    // each, which is enough to see where the handshake left its path.
    const QString what = _sender->published.join(",") + " | " + _receiver->published.join(",") + " | " +
                         (send_errors.isEmpty() ? "" : send_errors.at(0).at(0).toString()) + " | " +
                         (recv_errors.isEmpty() ? "" : recv_errors.at(0).at(0).toString());

    if (sender_shows == "sent") {
        QVERIFY2(send_errors.isEmpty() && sent.count() == 1, qPrintable(what));
        if (receipts) {
            // The receiver had already reported the file as saved when the sender said "sent". The
            // start value of -1 would show that the signal never came.
            QCOMPARE(received_when_sent, 1);
        }
    } else {
        QVERIFY2(sent.isEmpty() && send_errors.count() == 1, qPrintable(what));
        // Just the beginning is compared, because some texts end with a cause that depends on the
        // system.
        QVERIFY2(send_errors.at(0).at(0).toString().startsWith(sender_shows), qPrintable(what));
    }
    if (receiver_shows == "saved") {
        QVERIFY2(recv_errors.isEmpty() && received.count() == 1, qPrintable(what));
        QVERIFY(read_file(received.at(0).at(0).toString()) == content);
    } else {
        QVERIFY2(received.isEmpty() && recv_errors.count() == 1, qPrintable(what));
        const QString error = recv_errors.at(0).at(0).toString();
        QVERIFY2(error.startsWith(receiver_shows), qPrintable(what));
        // These texts are for users, and a bare status code from the relay must not slip into
        // them.
        QVERIFY2(!error.contains("HTTP "), qPrintable(error));
    }
    QCOMPARE(!uploads.isEmpty(), uploaded);
    // The receiver may ask for a copy just where that can help: not when the LAN works, and not
    // when the sender has ruled the cloud out.
    QCOMPARE(_receiver->published.contains("file_upload_request"), asked);
    // The wire stays as it was with a receiver that announces nothing: no added key, no new kind.
    QCOMPARE(_receiver->published.contains("file_receipt"), receipts);
    if (!receipts) {
        // Compared as sets, so order and repetition do not matter, but a type beyond these two
        // fails.
        QCOMPARE(QSet<QString>(_sender->published.begin(), _sender->published.end()),
                 (QSet<QString>{"file_request", "file_ready"}));
    }
}

// Receipts and upload requests change something only when they come from the device a file was offered
// to, are addressed to this device, name a file sent with receipts and say something known.
void TestTransfers::receipts_count_only_from_the_receiver_data() {
    QTest::addColumn<QString>("payload"); // {me}, {peer}, {file} stand for the ids
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<QString>("outcome"); // "", "sent", or the send error
    QTest::addColumn<int>("answers");     // messages the sender published after its file_ready

    // By default a row expects nothing: no outcome on the sender and no message in answer.
    const auto row = [](const char* name, const char* payload, bool consumed, const QString& outcome = {},
                        int answers = 0) {
        QTest::newRow(name) << QString::fromLatin1(payload) << consumed << outcome << answers;
    };
    // Nothing comes: the bound after the last progress fails the file.
    row("no receipt", "", false,
        "'notes.txt' was not confirmed by the receiving device: no delivery receipt came within 1 second(s) of the "
        "last progress");
    row("saved", R"({"type": "file_receipt", "from": "{peer}", "to": "{me}", "file_id": "{file}", "outcome": "saved"})",
        true, "sent");
    row("failed with a reason",
        R"({"type": "file_receipt", "from": "{peer}", "to": "{me}", "file_id": "{file}", "outcome": "failed",)"
        R"( "reason": "disk full"})",
        true, "'notes.txt' was not delivered. The receiving device reports: disk full");
    row("failed without a reason",
        R"({"type": "file_receipt", "from": "{peer}", "to": "{me}", "file_id": "{file}", "outcome": "failed"})", true,
        "'notes.txt' was not delivered. The receiving device reports: no reason given");
    // An outcome that is not known is neither success nor failure. It is refused and the file
    // stays open for a proper receipt.
    row("unknown outcome",
        R"({"type": "file_receipt", "from": "{peer}", "to": "{me}", "file_id": "{file}", "outcome": "maybe"})", false);
    // The value true must not be read as "saved": the outcome has to be text.
    row("outcome not a text",
        R"({"type": "file_receipt", "from": "{peer}", "to": "{me}", "file_id": "{file}", "outcome": true})", false);
    row("no file id", R"({"type": "file_receipt", "from": "{peer}", "to": "{me}", "outcome": "saved"})", false);
    row("unknown file",
        R"({"type": "file_receipt", "from": "{peer}", "to": "{me}", "file_id": "f-none", "outcome": "saved"})", false);
    row("from a stranger",
        R"({"type": "file_receipt", "from": "stranger", "to": "{me}", "file_id": "{file}", "outcome": "saved"})",
        false);
    row("addressed elsewhere",
        R"({"type": "file_receipt", "from": "{peer}", "to": "stranger", "file_id": "{file}", "outcome": "saved"})",
        false);
    // Stricter than file_request, where a missing to is accepted. A receipt must name the device
    // it is for.
    row("not addressed", R"({"type": "file_receipt", "from": "{peer}", "file_id": "{file}", "outcome": "saved"})",
        false);
    // "lan only" declines an upload: a second file_ready says so.
    row("upload request", R"({"type": "file_upload_request", "from": "{peer}", "to": "{me}", "file_id": "{file}"})",
        true, {}, 1);
    // Refused without any answer, so a stranger cannot make the sender publish a second
    // file_ready.
    row("upload request from a stranger",
        R"({"type": "file_upload_request", "from": "stranger", "to": "{me}", "file_id": "{file}"})", false);
    row("upload request for an unknown file",
        R"({"type": "file_upload_request", "from": "{peer}", "to": "{me}", "file_id": "f-none"})", false);
}

void TestTransfers::receipts_count_only_from_the_receiver() {
    QFETCH(QString, payload);
    QFETCH(bool, consumed);
    QFETCH(QString, outcome);
    QFETCH(int, answers);

    const QString me = _service->register_device(_account);
    const QString peer = _service->register_device(_account);
    FileTransferManager ft;
    // The test plays the broker and the peer itself and never downloads, so no LAN server is
    // needed.
    TransferController transfers(
        _api.get(), &ft, nullptr, [me] { return me; }, [this] { return _topic; });
    transfers.set_transfer_mode("lan only"); // no jobs: every step happens at once
    // The short bound is for the row that waits for it to run out. In the others 60 s keep it from
    // firing in the middle of the checks.
    transfers.set_receipt_timeout(payload.isEmpty() ? 200 : 60000);
    QTemporaryDir source;
    const QStringList ids = transfers.send_files({write_source(source, "notes.txt", "hello")}, peer);
    QCOMPARE(ids.size(), 1);
    // The token comes from the service through the event loop. The spies are created after this,
    // so the file_request is already out and does not count as published.
    QTRY_VERIFY_WITH_TIMEOUT(!transfers.pending_send(ids.at(0))->token.isEmpty(), 10000); // announced
    QSignalSpy published(&transfers, &TransferController::publish_requested);
    QSignalSpy sent(&transfers, &TransferController::send_done);
    QSignalSpy errors(&transfers, &TransferController::send_error);
    // The final true announces receipts. That is why the file is not reported as sent here, while
    // the same acknowledgement without it settles the send.
    QVERIFY(transfers.handle_file_ack(*channel::parse(channel::file_ack(peer, me, ids.at(0), std::nullopt, true))));
    // Announced with receipts: file_ready says the sender allows the LAN only, and nothing is sent yet.
    QCOMPARE(published.count(), 1);
    const auto ready = channel::parse(published.at(0).at(1).toString());
    // Compared as JSON values so that a missing key, which reads as undefined, fails as well and
    // is not taken for false.
    QCOMPARE(ready->value("relay_copy"), QJsonValue(false));
    QCOMPARE(ready->value("upload_on_request"), QJsonValue(false));
    QCOMPARE(sent.count(), 0);

    if (payload.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
    } else {
        // The ids are known just at run time, so the table holds placeholders that are filled in
        // here.
        payload.replace("{me}", me).replace("{peer}", peer).replace("{file}", ids.at(0));
        const auto message = channel::parse(payload);
        QVERIFY(message);
        const QString type = message->value("type").toString();
        const bool taken = type == "file_receipt" ? transfers.handle_file_receipt(*message)
                                                  : transfers.handle_file_upload_request(*message);
        // The handler's result tells whether the message was accepted, apart from any visible
        // effect.
        QCOMPARE(taken, consumed);
    }
    // One for the file_ready above, plus the answers this row expects.
    QCOMPARE(published.count(), 1 + answers); // "lan only": never an upload
    if (answers > 0) {
        const auto again = channel::parse(published.last().at(1).toString());
        QCOMPARE(again->value("type").toString(), QStringLiteral("file_ready"));
        QCOMPARE(again->value("upload_on_request"), QJsonValue(false));
    }
    if (outcome.isEmpty()) {
        // The file is still open in these rows, so a later receipt would count and the closing
        // checks must not run.
        QCOMPARE(sent.count() + errors.count(), 0);
        return;
    }
    if (outcome == "sent") {
        QCOMPARE(sent.count(), 1);
        QCOMPARE(errors.count(), 0);
    } else {
        QCOMPARE(sent.count(), 0);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), outcome);
    }
    // Settled: a second receipt, of either outcome, changes nothing.
    QVERIFY(!transfers.handle_file_receipt(*channel::parse(channel::file_receipt(peer, me, ids.at(0), true))));
    QVERIFY(!transfers.handle_file_receipt(*channel::parse(channel::file_receipt(peer, me, ids.at(0), false, "late"))));
    // One report in total. A late "failed" cannot take back "sent", and a late "saved" cannot mend
    // a failure.
    QCOMPARE(sent.count() + errors.count(), 1);
}

// A receiver downloading from the sender's LAN server sends nothing until it is done: the bytes going out
// are the sender's sign of progress, so a download longer than the receipt's bound does not fail a file
// that is still arriving. The bound itself still holds once the bytes stop (receipts_... above).
void TestTransfers::long_lan_download_keeps_the_receipt_bound_open() {
    const QString receiver_id = _service->register_device(_account);
    make_device(*_sender, _service->register_device(_account));
    TransferController& transfers = *_sender->transfers;
    transfers.set_transfer_mode("lan only");
    // Half of what the download takes. If the bound ran from the acknowledgement, it would expire
    // midway.
    transfers.set_receipt_timeout(2500);
    QTemporaryDir source;
    constexpr qint64 size = 40 * 1024 * 1024;
    const QStringList ids = transfers.send_files({write_source(source, "big.bin", QByteArray(size, 'b'))}, receiver_id);
    QCOMPARE(ids.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!transfers.pending_send(ids.at(0))->token.isEmpty(), 10000); // announced
    QSignalSpy published(&transfers, &TransferController::publish_requested);
    QSignalSpy sent(&transfers, &TransferController::send_done);
    QSignalSpy errors(&transfers, &TransferController::send_error);
    QVERIFY(transfers.handle_file_ack(
        *channel::parse(channel::file_ack(receiver_id, _sender->id, ids.at(0), std::nullopt, true))));
    QCOMPARE(published.count(), 1);
    const auto ready = channel::parse(published.at(0).at(1).toString());
    // The address and the token are taken from file_ready, as a real receiver would, so this also
    // shows that the message is enough for a download.
    const QString url = ready->value("lan_url").toString();
    const QByteArray token = ready->value("token").toString().toUtf8();
    QVERIFY(!url.isEmpty());

    // About 5 s at 8 MiB/s, twice the bound.
    std::atomic<qint64> received{0};
    std::atomic<bool> done{false};
    QString failure;
    // The download blocks, so it runs in a thread of its own. This thread has to keep its event
    // loop going, or the sender's timers and progress signals would stand still and the bound
    // would not be put to the test.
    std::thread reader([&] {
        try {
            HttpClient http;
            HttpRequest request;
            request.url = url;
            request.headers = {{"X-File-Token", token}};
            const auto start = std::chrono::steady_clock::now();
            http.get_stream(request, [&](const char*, qint64 n) {
                received += n;
                // Sets the time at which this many bytes are due: 4 MiB fall due 0.5 s after the
                // start, the full 40 MiB after 5 s. Sleeping inside the callback stops the
                // reading, so the full socket buffers slow the sender down as well.
                const auto due = start + std::chrono::microseconds(received * 1000000 / (8 * 1024 * 1024));
                std::this_thread::sleep_until(due);
            });
        } catch (const std::exception& error) {
            // An exception that left the thread function would end the whole process, so it is
            // kept as text and checked after the join.
            failure = QString::fromUtf8(error.what());
        }
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 60000);
    // Must come before the next check. A failing QVERIFY returns from the test, and destroying a
    // thread that was not joined terminates the program.
    reader.join();
    QVERIFY(finished);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(received.load(), size);
    // Twice the bound has passed without an error, so it was the outgoing bytes that kept pushing
    // it back.
    QVERIFY2(errors.isEmpty(), qPrintable(errors.isEmpty() ? QString() : errors.at(0).at(0).toString()));
    // Arrives within the bound after the last bytes and settles the file in the normal way.
    QVERIFY(transfers.handle_file_receipt(
        *channel::parse(channel::file_receipt(receiver_id, _sender->id, ids.at(0), true))));
    QCOMPARE(sent.count(), 1);
    QCOMPARE(errors.count(), 0);
}

// A receive given up on is cancelled: before its file_ready (the late one starts nothing) and during its
// download (the job stops, no file is left, nothing more is reported); the sender hears why.
void TestTransfers::given_up_receive_is_cancelled() {
    const QString sender_id = _service->register_device(_account);
    const QString receiver_id = _service->register_device(_account);
    make_device(*_sender, sender_id);
    make_device(*_receiver, receiver_id);
    _sender->transfers->set_transfer_mode("lan only");
    _receiver->transfers->set_transfer_mode("lan only");
    QTemporaryDir source;
    const QString path = write_source(source, "late.bin", QByteArray(1000, 'x'));
    QSignalSpy send_errors(_sender->transfers.get(), &TransferController::send_error);
    QSignalSpy started(_receiver->transfers.get(), &TransferController::recv_started);
    QSignalSpy received(_receiver->transfers.get(), &TransferController::recv_done);
    QSignalSpy recv_errors(_receiver->transfers.get(), &TransferController::recv_error);

    // Before file_ready: the sender's readiness goes astray (addressed to nobody) until the receiver has
    // given up; the receiver's failure receipt then fails the file on the sender with its reason.
    _sender->mangle = [](const QString& payload) {
        auto message = channel::parse(payload);
        // Other types pass untouched. The altered message still reaches the receiver over the
        // broker, which ignores it because of its address.
        if (message->value("type") != QJsonValue("file_ready")) {
            return payload;
        }
        message->insert("to", "nobody");
        return QString::fromUtf8(QJsonDocument(*message).toJson(QJsonDocument::Compact));
    };
    const QStringList ids = _sender->transfers->send_files({path}, receiver_id);
    // Noted before mangling, so file_ready appears here although the receiver could not use it. At
    // this point the receiver has acknowledged and is waiting.
    QTRY_COMPARE_WITH_TIMEOUT(_sender->published, (QStringList{"file_request", "file_ready"}), 10000);
    QCOMPARE(_receiver->published, QStringList{"file_ack"});
    _receiver->transfers->cancel_receive(ids.at(0), "No data came for 'late.bin'");
    // Checked without running the event loop: cancel_receive() must publish its failure receipt
    // before it returns.
    QCOMPARE(_receiver->published, (QStringList{"file_ack", "file_receipt"}));
    QTRY_COMPARE_WITH_TIMEOUT(send_errors.count(), 1, 10000);
    QCOMPARE(send_errors.at(0).at(0).toString(),
             QStringLiteral("'late.bin' was not delivered. The receiving device reports: No data came for 'late.bin'"));
    const auto send = _sender->transfers->pending_send(ids.at(0));
    // The message that went astray, now correctly addressed and built from the sender's own token
    // and address. Nothing but the cancellation can be the cause of its refusal.
    QVERIFY(!_receiver->transfers->handle_file_ready(
        *channel::parse(channel::file_ready(sender_id, receiver_id, ids.at(0), send->token, send->lan_url))));
    QCOMPARE(started.count(), 0);

    // During the download: a LAN server that takes the request and never answers. The job ends at once,
    // reports nothing and leaves no file behind.
    ostrelo::testing::ScriptedHttpServer silent;
    silent.set_handler([](const ostrelo::testing::ScriptedRequest&) {
        ostrelo::testing::ScriptedResponse response;
        // Keeps the job waiting inside its request, so the cancellation meets a download that
        // would not end by itself.
        response.never_answer = true;
        return response;
    });
    // A starting value instead of zero, because jobs from earlier steps may still be counted.
    const int workers_before = Workers::instance().running();
    const QString url = silent.origin() + "/lan/download/f-slow";
    // Both messages are handed to the receiver directly in the sender's name, so neither the
    // broker nor the mangle above is involved.
    QVERIFY(_receiver->transfers->handle_file_request(*channel::parse(
        channel::file_request(sender_id, receiver_id, "f-slow", "slow.bin", _topic, "tok", url, true))));
    QVERIFY(_receiver->transfers->handle_file_ready(
        *channel::parse(channel::file_ready(sender_id, receiver_id, "f-slow", "tok", url, channel::ReadyOffer{}))));
    // Waits until the request has reached the server. A cancellation before that might hit a job
    // that had not yet begun its download.
    QTRY_COMPARE_WITH_TIMEOUT(silent.requests().size(), 1, 10000);
    QCOMPARE(Workers::instance().running(), workers_before + 1);
    _receiver->transfers->cancel_receive("f-slow", "given up");
    // The server never answers, so the count can fall just because the cancellation breaks into
    // the blocked request.
    QTRY_COMPARE_WITH_TIMEOUT(Workers::instance().running(), workers_before, 5000);
    // Delivers what the job may have queued before it ended. Without this a wrong late report
    // would go unnoticed by the two counts below.
    QCoreApplication::processEvents();
    QCOMPARE(received.count(), 0);
    QCOMPARE(recv_errors.count(), 0);
    QVERIFY(!QDir(_receiver->receive.path() + "/f-slow").exists());
    // Hidden files are included, so a partly written download under a temporary name in the
    // receive folder would be found too.
    QCOMPARE(QDir(_receiver->receive.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

// A receive job whose connection drops says that it waits for the network, then finishes by itself once the
// network is back, with the file whole.
void TestTransfers::dropped_download_waits_for_the_network() {
    QTemporaryDir source;
    QByteArray content(3 * 1024 * 1024 + 5, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i) {
        // The shift makes the pattern run over far more than 256 bytes, so a download resumed at
        // the wrong place would not match.
        content[i] = static_cast<char>((i * 131) >> 3);
    }
    const QString path = write_source(source, "movie.bin", content);
    LanServer lan;
    // No controller takes part: the server gives the same file and token for whatever id is asked.
    const auto base = lan.start([path](const QString&) { return std::optional(LanFileRecord{path, "tok", {}}); });
    QVERIFY(base);
    testing::CuttingProxy proxy(static_cast<quint16>(QUrl(*base).port()));
    // The cut is set at 1 MiB on the way to the client, well inside the file of 3 MiB and 5 bytes,
    // so the job has both data to keep and data to fetch.
    proxy.schedule({1024 * 1024, testing::CuttingProxy::Direction::ToClient, std::chrono::milliseconds(0), 3});
    QTemporaryDir receive;
    TransferOptions options;
    options.receive_folder = receive.path();
    FileTransferManager ft(nullptr, options);
    QSignalSpy waiting(&ft, &FileTransferManager::recv_waiting);
    QSignalSpy finished(&ft, &FileTransferManager::recv_finished);
    QSignalSpy failed(&ft, &FileTransferManager::recv_error);
    // The address leads to the proxy, not to the LAN server, so the whole download runs through
    // the connection that gets cut.
    ft.receive("f-cut", "movie.bin", "tok", proxy.origin() + "/lan/download/f-cut");
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || !failed.isEmpty(), 60000);
    // value() gives empty text for an empty list, where at() would read out of range.
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(1).toString()));
    // The whole content is compared, since a part written twice or left out at the cut could
    // otherwise pass as a finished file.
    QVERIFY(read_file(finished.at(0).at(1).toString()) == content);
    // Makes sure that the interruption took place. Without it the test would pass on an
    // undisturbed download.
    QCOMPARE(proxy.cuts(), 1);
    // One interruption gives one pair of signals: true when the waiting begins and false when it
    // is over. Failed attempts in between must not add more.
    QCOMPARE(waiting.count(), 2);
    QCOMPARE(waiting.at(0), (QVariantList{"f-cut", true}));
    QCOMPARE(waiting.at(1), (QVariantList{"f-cut", false}));
}

// Broker, HTTP and LAN traffic need the event loop of a QCoreApplication but no display.
QTEST_GUILESS_MAIN(TestTransfers)
#include "test_transfers.moc"
