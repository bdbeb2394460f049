// Clipboard monitor and controller on a real QClipboard: what gets published, when, and in which form;
// and the exchange through the real broker of the local service.

#include "ostrelo/channel.h"
#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/mqtt_limits.h"
#include "support/local_service.h"
#include "support/stdout_capture.h"
#include "support/test_doubles.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace ostrelo;

namespace {

using ostrelo::testing::RecordingPublisher;

void copy(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

} // namespace

class TestClipboard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void publishes_each_change_once_data();
    void publishes_each_change_once();
    void nothing_without_connection_or_key_answer();
    void too_large_text_is_not_synced_data();
    void too_large_text_is_not_synced();
    void remote_text_is_taken_and_not_sent_back();
};

void TestClipboard::publishes_each_change_once_data() {
    QTest::addColumn<bool>("with_key");
    QTest::newRow("plaintext mode") << false;
    QTest::newRow("account key") << true;
}

void TestClipboard::publishes_each_change_once() {
    QFETCH(bool, with_key);
    const QByteArray key = e2e_crypto::generate_key();
    copy("already there");
    ClipboardMonitor monitor;
    ClipboardController controller(200, nullptr, [&]() -> std::optional<QByteArray> {
        return with_key ? std::optional<QByteArray>(key) : std::nullopt;
    });
    RecordingPublisher publisher;
    QString topic = "ostrelo/u/channel";
    controller.attach(
        &monitor, &publisher, [] { return QStringLiteral("dev-1"); }, [&topic] { return topic; });
    QSignalSpy local(&controller, &ClipboardController::local_changed);

    QTest::qWait(700); // the text present at start is never sent
    QCOMPARE(publisher.sent.size(), 0);

    // Three changes close together: one publish, of the last, on the topic asked for at that moment.
    ostrelo::testing::StdoutCapture capture;
    copy("one");
    copy("two");
    topic = "ostrelo/u2/channel";
    const QString last = QString::fromUtf8("thrée 😀");
    copy(last);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.sent.size(), 1, 2000);
    QTest::qWait(700);
    QCOMPARE(publisher.sent.size(), 1);
    QCOMPARE(local.count(), 1);
    QCOMPARE(local.at(0).at(0).toString(), last);
    const auto sent = publisher.sent.at(0);
    QCOMPARE(sent.topic, QStringLiteral("ostrelo/u2/channel"));
    QCOMPARE(sent.retain, true);
    for (const QChar ch : sent.text) {
        QVERIFY(ch.unicode() < 0x80); // non-ASCII characters travel escaped
    }
    if (with_key) {
        QVERIFY(!sent.text.contains(QStringLiteral("thr"))); // never the text itself
        QVERIFY(sent.text.startsWith("{\"v\": 2, \"type\": \"clipboard\", \"from\": \"dev-1\", \"enc\": \""));
        const auto message = channel::parse(sent.text);
        QCOMPARE(message->keys().size(), 5);
        const QString enc = message->value("enc").toString();
        QCOMPARE(e2e_crypto::decrypt_text(enc, key), last);
        // The seal binds this ciphertext to its sender; it opens only with the key and only for this one.
        const auto seal = ClipboardController::open_seal(message->value("seal").toString(), enc, key);
        QCOMPARE(seal.from, QStringLiteral("dev-1"));
        QVERIFY(seal.sent_ms > 0);
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 ClipboardController::open_seal(message->value("seal").toString(),
                                                                e2e_crypto::encrypt_text(last, key), key));
        QVERIFY_THROWS_EXCEPTION(std::exception, ClipboardController::open_seal(message->value("seal").toString(), enc,
                                                                                e2e_crypto::generate_key()));
        QCOMPARE(capture.text(), QByteArray("[E2E] Clipboard sent encrypted (7 chars)\n"));
    } else {
        QCOMPARE(sent.text,
                 QString("{\"type\": \"clipboard\", \"from\": \"dev-1\", \"text\": \"thr\\u00e9e \\ud83d\\ude00\"}"));
        QCOMPARE(capture.text(), QByteArray("[E2E] Clipboard sent plaintext (no key)\n"));
    }

    // The same text again is no change; the empty text is never sent but counts as seen.
    copy(last);
    copy("");
    QTest::qWait(700);
    QCOMPARE(publisher.sent.size(), 1);
    copy(last);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.sent.size(), 2, 2000);
}

void TestClipboard::nothing_without_connection_or_key_answer() {
    copy("start");
    ClipboardMonitor monitor;
    bool store_fails = false;
    ClipboardController controller(50, nullptr, [&]() -> std::optional<QByteArray> {
        if (store_fails) {
            throw std::runtime_error("No credential store is available: test");
        }
        return std::nullopt;
    });
    RecordingPublisher publisher;
    controller.attach(
        &monitor, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    controller.detach();
    copy("while detached");
    QTest::qWait(300);
    QCOMPARE(publisher.sent.size(), 0);

    // Attached again, but the key cannot be read: nothing goes out, rather than the plain text.
    controller.attach(
        &monitor, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    store_fails = true;
    ostrelo::testing::StdoutCapture capture;
    copy("secret");
    QTest::qWait(300);
    QCOMPARE(publisher.sent.size(), 0);
    QCOMPARE(capture.text(), QByteArray("[E2E] Clipboard not sent: No credential store is available: test\n"));

    // A monitor replaced by a later attach no longer reaches the controller.
    store_fails = false;
    ClipboardMonitor newer;
    controller.attach(
        &newer, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    controller.attach(
        &newer, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    copy("after reattach");
    QTRY_COMPARE_WITH_TIMEOUT(publisher.sent.size(), 1, 2000);
    QTest::qWait(300);
    QCOMPARE(publisher.sent.size(), 1);
}

void TestClipboard::too_large_text_is_not_synced_data() {
    QTest::addColumn<bool>("with_key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason"); // empty: the text is sent
    // In plaintext mode ASCII costs a byte a byte, so the largest ASCII text fills the payload to the byte.
    const int plain_fit =
        MQTT_MAX_PAYLOAD_BYTES - static_cast<int>(channel::clipboard_plain(QStringLiteral("d"), QString()).size());
    QTest::newRow("plaintext, largest that fits") << false << QString(plain_fit, QLatin1Char('a')) << QString();
    QTest::newRow("plaintext, one byte more") << false << QString(plain_fit + 1, QLatin1Char('a'))
                                              << QStringLiteral("Not synced: the text is 4.2 MB; the limit is 4.1 MB");
    QTest::newRow("plaintext, 5 MB") << false << QString(5000000, QLatin1Char('a'))
                                     << QStringLiteral("Not synced: the text is 5.0 MB; the limit is 4.1 MB");
    // Non-ASCII travels as \u escapes: six bytes for a character of three.
    QTest::newRow("plaintext, 3 MB of CJK") << false << QString(1000000, QChar(0x6F22))
                                            << QStringLiteral("Not synced: the text is 3.0 MB; the limit is 2.0 MB");
    // Encrypted and Base64-encoded: four bytes for three.
    QTest::newRow("encrypted, 3.1 MB") << true << QString(3100000, QLatin1Char('a')) << QString();
    QTest::newRow("encrypted, 6.2 MB") << true << QString(6200000, QLatin1Char('a'))
                                       << QStringLiteral("Not synced: the text is 6.2 MB; the limit is 3.1 MB");
}

// A text whose message the connection would refuse is not reported as sent: the window gets the reason.
void TestClipboard::too_large_text_is_not_synced() {
    QFETCH(bool, with_key);
    QFETCH(QString, text);
    QFETCH(QString, reason);
    const QByteArray key = e2e_crypto::generate_key();
    ClipboardController controller(0, nullptr, [&]() -> std::optional<QByteArray> {
        return with_key ? std::optional<QByteArray>(key) : std::nullopt;
    });
    RecordingPublisher publisher;
    controller.attach(
        nullptr, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    QSignalSpy local(&controller, &ClipboardController::local_changed);
    QSignalSpy not_synced(&controller, &ClipboardController::not_synced);
    ostrelo::testing::StdoutCapture capture;
    controller.on_local_text(text);
    QTRY_VERIFY_WITH_TIMEOUT(local.count() + not_synced.count() == 1, 5000);
    if (reason.isEmpty()) {
        QCOMPARE(publisher.sent.size(), 1);
        QVERIFY(publisher.sent.at(0).text.toUtf8().size() <= MQTT_MAX_PAYLOAD_BYTES);
        QCOMPARE(local.count(), 1);
        return;
    }
    QCOMPARE(publisher.sent.size(), 0);
    QCOMPARE(local.count(), 0);
    QCOMPARE(not_synced.at(0).at(0).toString(), reason);
    QVERIFY(!capture.text().contains("Clipboard sent"));
}

void TestClipboard::remote_text_is_taken_and_not_sent_back() {
    ostrelo::test::LocalService service;
    QVERIFY2(service.ok(), qPrintable(service.error()));
    const auto account = service.create_account();
    QTemporaryDir files;
    const QStringList paths = service.write_pem_files(account, files.path());
    const MqttCreds record{account.username, account.mqtt_password, paths.at(0), paths.at(1), paths.at(2)};
    const QString topic = QStringLiteral("ostrelo/%1/channel").arg(account.username);
    const QByteArray key = e2e_crypto::generate_key();

    MQTTClient device_a(record, "dev-a", service.mqtt_host(), service.mqtt_port());
    MQTTClient observer(record, "dev-b", service.mqtt_host(), service.mqtt_port());
    QSignalSpy a_up(&device_a, &MQTTClient::connected);
    QSignalSpy b_up(&observer, &MQTTClient::connected);
    device_a.sig_connect();
    observer.sig_connect();
    QTRY_VERIFY_WITH_TIMEOUT(a_up.count() == 1 && b_up.count() == 1, 10000);
    QSignalSpy seen(&observer, &MQTTClient::message_received);
    observer.subscribe(topic);
    QTRY_VERIFY_WITH_TIMEOUT((observer.publish(topic, channel::presence("dev-b"), false), seen.wait(200)), 5000);
    seen.clear();

    copy("before");
    ClipboardMonitor monitor;
    ClipboardController controller(200, nullptr, [&key] { return std::optional<QByteArray>(key); });
    controller.attach(
        &monitor, &device_a, [] { return QStringLiteral("dev-a"); }, [&topic] { return topic; });
    QSignalSpy remote(&controller, &ClipboardController::remote_received);

    // Text from another device lands on the clipboard and is not sent back: every device holds it already,
    // and an echo arriving after a newer copy elsewhere would write the older text over it.
    controller.on_remote_message(QStringLiteral("from elsewhere"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("from elsewhere"));
    QCOMPARE(remote.count(), 1);
    QVERIFY(!seen.wait(1500));

    // Writing the same text again changes nothing and sends nothing; a copy made here goes out once.
    controller.on_remote_message(QStringLiteral("from elsewhere"));
    copy("made here");
    QVERIFY(seen.wait(3000));
    QTest::qWait(1000);
    QCOMPARE(seen.count(), 1);
    const auto message = channel::parse(seen.at(0).at(1).toString());
    QCOMPARE(message->value("from").toString(), QStringLiteral("dev-a"));
    QCOMPARE(e2e_crypto::decrypt_text(message->value("enc").toString(), key), QStringLiteral("made here"));

    // A device that subscribes later gets the retained text at once.
    MQTTClient late(record, "dev-c", service.mqtt_host(), service.mqtt_port());
    QSignalSpy late_up(&late, &MQTTClient::connected);
    late.sig_connect();
    QVERIFY(late_up.wait(10000));
    QSignalSpy late_seen(&late, &MQTTClient::message_received);
    late.subscribe(topic);
    QVERIFY(late_seen.wait(5000));
    QCOMPARE(late_seen.at(0).at(1).toString(), seen.at(0).at(1).toString());

    for (MQTTClient* client : {&device_a, &observer, &late}) {
        client->sig_disconnect();
    }
}

QTEST_MAIN(TestClipboard)
#include "test_clipboard.moc"
