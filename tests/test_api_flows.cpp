// The account, device and wormhole flows against the real local service over HTTPS.
// Each "device" has its own home folder and credential store.

#include "ostrelo/api_client.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/auth.h"
#include "ostrelo/controllers/devices.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/credential_store.h"
#include "support/local_service.h"
#include "support/test_doubles.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace ostrelo;

namespace {

// One device: its own home (configuration folder) and credential store. Only one is current at a time,
// because the configuration folder follows HOME.
struct Device {
    // Declared before `config`, so the folder outlives the ConfigManager when a Device is
    // destroyed.
    QTemporaryDir home;
    std::shared_ptr<CredentialStore> store = make_memory_store();
    // Empty until the first use(), because HOME must point at this device's folder before the
    // ConfigManager is built.
    std::unique_ptr<ConfigManager> config;

    // Makes this device the current one by switching HOME and the default store for the whole
    // process. Later calls return the same ConfigManager, so references from earlier calls stay
    // valid. Call it again before acting for a device after another one was in use.
    ConfigManager& use() {
        qputenv("HOME", home.path().toUtf8());
        set_default_credential_store(store);
        if (!config) {
            config = std::make_unique<ConfigManager>(store);
        }
        return *config;
    }
};

} // namespace

// The slots run in the order declared and build on each other: the first one creates the account,
// keys and device ids that later ones read from _first and _second. Those cannot run on their own
// or be moved ahead of it.
class TestApiFlows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void sign_up_then_sign_in_elsewhere_shares_key();
    void devices_are_listed_renamed_and_removed();
    void password_reset_replaces_password();
    void wormhole_across_two_accounts();
    void untrusted_certificate_is_refused();
    void failures_say_what_happened_data();
    void failures_say_what_happened();

private:
    std::unique_ptr<ostrelo::test::LocalService> _service;
    // One client shared by the tests, whichever device is current.
    std::unique_ptr<APIClient> _api;
    Device _first;
    Device _second;
    // Ten hex digits of a random id make the address differ from run to run.
    QString _email = QStringLiteral("flow-%1@example.org").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    // Keeps the first password even after the reset test, which uses it to show that the old one
    // is refused.
    QString _password = QStringLiteral("first password");
};

void TestApiFlows::initTestCase() {
    _service = std::make_unique<ostrelo::test::LocalService>();
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    // Must come before the client is made, since the APIClient below is given no address.
    _service->point_clients_here();
    _api = std::make_unique<APIClient>();
}

void TestApiFlows::cleanupTestCase() {
    // The client goes before the service it talks to.
    _api.reset();
    _service.reset();
}

void TestApiFlows::sign_up_then_sign_in_elsewhere_shares_key() {
    ConfigManager& first = _first.use();
    AuthController auth(_api.get(), &first);
    QSignalSpy errors(&auth, &AuthController::error);
    QSignalSpy sent(&auth, &AuthController::signup_token_sent);
    QSignalSpy signed_up(&auth, &AuthController::signed_up);
    auth.sign_up_request("Zoë", "Lindqvist", _email, _password);
    QCOMPARE(sent.count(), 1);
    // Read straight from the service, in place of the e-mail a user would get.
    const QString code = _service->latest_code(_email);
    QCOMPARE(code.size(), 6);
    // Picks a code that is sure to be wrong: normally "000000", or "111111" if that happens to be
    // the real one. The right code must still work afterwards, so one bad try does not use up the
    // sign-up.
    auth.sign_up_verify(_email, "000000" == code ? "111111" : "000000"); // a wrong code first
    QCOMPARE(errors.count(), 1);
    auth.sign_up_verify(_email, code);
    QVERIFY2(signed_up.count() == 1, qPrintable(errors.isEmpty() ? "" : errors.last().at(0).toString()));
    QVERIFY(first.get_device_id());
    QVERIFY(first.get_mqtt_creds());
    const auto key = first.get_e2e_key();
    QVERIFY(key);
    QCOMPARE(key->size(), 32);

    // A second machine signs in with the account password and receives the same account key.
    ConfigManager& second = _second.use();
    AuthController auth2(_api.get(), &second);
    QSignalSpy signed_in(&auth2, &AuthController::signed_in);
    auth2.sign_in(_email, _password);
    QCOMPARE(signed_in.count(), 1);
    // The key was never handed to the second device by this test; signing in with the password has
    // to be enough to obtain the same 32 bytes.
    QCOMPARE(*second.get_e2e_key(), *key);
    QCOMPARE(second.get_user()->username, first.get_user()->username);
    const auto creds = second.get_mqtt_creds();
    const auto id = _api->register_device(_email, creds->username, creds->password, "darwin");
    QVERIFY(id && !id->isEmpty());
    // Saved for devices_are_listed_renamed_and_removed, which reads this id and expects the system
    // name "darwin".
    second.set_device_id(*id);

    // Both devices may now ask for a transfer token between them.
    const QString token = _api->create_file_transfer(QUuid::createUuid().toString(QUuid::WithoutBraces), *id,
                                                     *_first.config->get_device_id());
    // The sender has to be the current device, as the call takes the MQTT login from the current
    // store. That is why the first device's id was read through _first.config and not through
    // use(), which would have switched devices.
    QVERIFY(!token.isEmpty());
}

void TestApiFlows::devices_are_listed_renamed_and_removed() {
    ConfigManager& config = _second.use();
    const QString username = config.get_user()->username;
    const QString own_id = *config.get_device_id();
    DeviceController devices(_api.get(), &config);
    QSignalSpy updated(&devices, &DeviceController::devices_updated);
    QSignalSpy renamed(&devices, &DeviceController::device_renamed);
    QSignalSpy removed(&devices, &DeviceController::device_removed);
    QSignalSpy errors(&devices, &DeviceController::error);

    devices.refresh(_email, username);
    QCOMPARE(updated.count(), 1);
    QJsonArray list = updated.last().at(0).toJsonArray();
    // The device from the sign-up and the one registered as "darwin" at the end of the previous
    // test.
    QCOMPARE(list.size(), 2);
    devices.rename(_email, username, own_id, QString::fromUtf8("Zoë's laptop"));
    QCOMPARE(renamed.count(), 1);
    devices.refresh(_email, username);
    list = updated.last().at(0).toJsonArray();
    // The order of the list is not assumed, so the loop searches for the id. Without the flag, a
    // list lacking this device would pass with nothing compared.
    bool found = false;
    for (const QJsonValue& device : list) {
        if (device.toObject().value("device_id").toString() == own_id) {
            QCOMPARE(device.toObject().value("alias").toString(), QString::fromUtf8("Zoë's laptop"));
            QCOMPARE(device.toObject().value("operating_system").toString(), QStringLiteral("darwin"));
            found = true;
        }
    }
    QVERIFY(found);
    QVERIFY(devices.check_still_registered(_email, username, own_id));
    devices.remove(_email, username, own_id);
    QCOMPARE(removed.count(), 1);
    QVERIFY(!devices.check_still_registered(_email, username, own_id));
    devices.rename(_email, username, "no-such-device", "x");
    QCOMPARE(renamed.count(), 1);
    // Counts over the whole test: the rename of the unknown device gave the one error, so the
    // steps before it gave none.
    QCOMPARE(errors.count(), 1);
}

void TestApiFlows::password_reset_replaces_password() {
    ConfigManager& config = _second.use();
    AuthController auth(_api.get(), &config);
    QSignalSpy errors(&auth, &AuthController::error);
    QSignalSpy done(&auth, &AuthController::password_reset_done);
    QSignalSpy signed_in(&auth, &AuthController::signed_in);
    QVERIFY(auth.request_reset_token(_email));
    const QString code = _service->latest_code(_email);
    QCOMPARE(code.size(), 6);
    // Blanks at both ends and a non-ASCII letter: the sign-in at the end works only if the reset
    // and the sign-in treat them alike.
    const QString new_password = QString::fromUtf8(" nöuveau mot de passe ");
    auth.complete_reset(_email, code, new_password);
    QCOMPARE(done.count(), 1);
    auth.complete_reset(_email, code, "again"); // a code is good once
    QCOMPARE(errors.count(), 1);
    auth.sign_in(_email, _password);
    // Checked before the sign-in with the new password, so the old one is shown to be refused on
    // its own.
    QCOMPARE(signed_in.count(), 0);
    QCOMPARE(errors.last().at(0).toString(), QStringLiteral("Sign in failed. Check your email and password."));
    auth.sign_in(_email, new_password);
    QCOMPARE(signed_in.count(), 1);
}

void TestApiFlows::wormhole_across_two_accounts() {
    ConfigManager& mine = _first.use();
    const QString my_user = mine.get_user()->username;
    const QString my_device = *mine.get_device_id();
    WormholeController host(_api.get(), &mine);
    QSignalSpy created(&host, &WormholeController::created);
    QSignalSpy host_errors(&host, &WormholeController::error);
    host.create(my_user, my_device);
    // create() returns before the service has answered, so the controller is busy at once; the
    // answer arrives while the QTRY macro below runs the event loop.
    QVERIFY(host.busy());
    host.create(my_user, my_device); // one call at a time: ignored
    QTRY_VERIFY_WITH_TIMEOUT(!host.busy(), 10000);
    // Exactly one wormhole although create() was called twice. If there is none, the controller's
    // last error is shown.
    QVERIFY2(created.count() == 1, qPrintable(host_errors.isEmpty() ? "" : host_errors.last().at(0).toString()));
    const QString id = created.at(0).at(0).toString();
    QCOMPARE(created.at(0).at(1).toString(), "/wormhole/" + id);
    // The fourth argument of the signal is the end of the wormhole's life. It must lie more than
    // 840 and at most 900 seconds ahead: 15 minutes, less the time since it was created. Three
    // seconds after creation, for instance, about 897 are left.
    const qint64 lifetime = QDateTime::currentDateTimeUtc().secsTo(created.at(0).at(3).toDateTime());
    QVERIFY2(lifetime > 14 * 60 && lifetime <= 15 * 60, qPrintable(QString::number(lifetime)));

    // A device of another account joins by the id alone.
    Device guest_device;
    ConfigManager& guest = guest_device.use();
    const auto other = _service->create_account();
    guest.save_user(other.email, other.username);
    guest.save_ssl_creds(other.credentials);
    const QString guest_id = _service->register_device(other);
    WormholeController visitor(_api.get(), &guest);
    QSignalSpy joined(&visitor, &WormholeController::joined);
    QSignalSpy visitor_errors(&visitor, &WormholeController::error);
    visitor.join(other.username, guest_id, "NOPE99");
    // Waits for the refusal of the unknown id before joining again, so the two answers cannot be
    // mixed up.
    QTRY_COMPARE_WITH_TIMEOUT(visitor_errors.count(), 1, 10000);
    visitor.join(other.username, guest_id, id);
    QTRY_COMPARE_WITH_TIMEOUT(joined.count(), 1, 10000);
    QCOMPARE(joined.at(0).at(0).toString(), id);

    // Back to the host's home and store before its controller calls the service; the guest was
    // current until here.
    _first.use();
    QSignalSpy members(&host, &WormholeController::members_updated);
    host.poll_members(); // answered on a worker thread
    QVERIFY(host.poll_in_flight());
    host.poll_members(); // never two at once
    QVERIFY(members.wait(10000));
    // The answer and the end of the poll are awaited separately, as the flag may drop a moment
    // after the signal.
    QTRY_VERIFY(!host.poll_in_flight());
    // One answer for two calls: the second poll_members() was ignored while the first was under
    // way.
    QCOMPARE(members.count(), 1);
    QCOMPARE(members.at(0).at(0).toJsonArray().size(), 2);

    guest_device.use();
    QSignalSpy left(&visitor, &WormholeController::left);
    visitor.leave();
    QCOMPARE(left.count(), 1);

    _first.use();
    // The service hears of the leave from a worker: the member list follows it a moment later.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 // Each attempt polls afresh and waits up to 2 s for an answer. A
                                 // list that still holds two members gives false, and the macro
                                 // tries again until its 10 s are over.
                                 host.poll_members();
                                 return members.wait(2000) && members.last().at(0).toJsonArray().size() == 1;
                             })(),
                             10000);
    const QJsonArray remaining = members.last().at(0).toJsonArray();
    QCOMPARE(remaining.size(), 1);
    // Counting is not enough: the member that stays must be the host.
    QCOMPARE(remaining.at(0).toObject().value("device_id").toString(), my_device);
    host.leave();
}

void TestApiFlows::untrusted_certificate_is_refused() {
    qunsetenv("OSTRELO_CA_FILE");
    // A new client, because _api was made while the service's CA file was set.
    APIClient api;
    try {
        api.get_important_news();
        QFAIL("an unknown CA was trusted");
    } catch (const HttpError& error) {
        QCOMPARE(error.kind(), HttpError::Kind::Connect);
    }
    // Restored for the tests that follow, which reach the service over HTTPS again.
    qputenv("OSTRELO_CA_FILE", _service->ca_file().toUtf8());
}

// Each way a sign-in or sign-up fails reads as what happened, with the service's own reason where it gave one.
void TestApiFlows::failures_say_what_happened_data() {
    QTest::addColumn<QString>("scene");
    // Just the start is compared, because the rest varies, such as the waiting time after "try
    // again in".
    QTest::addColumn<QString>("words"); // the start of the error shown
    QTest::newRow("wrong password") << "wrong password"
                                    << "Sign in failed. Check your email and password.";
    QTest::newRow("service unreachable") << "unreachable"
                                         << "Sign in failed: Cannot reach the Ostrelo service (";
    QTest::newRow("too many attempts") << "throttled"
                                       << "Sign in failed: Too many attempts: try again in ";
    // The words up to the colon match the start of what SwitchableStore throws, so its message has
    // to reach the user behind "Sign in failed: ".
    QTest::newRow("no credential store") << "no store"
                                         << "Sign in failed: No credential store is available: ";
    QTest::newRow("short password") << "short password"
                                    << "Could not send verification e-mail: The password must have at least 8 "
                                       "characters";
}

void TestApiFlows::failures_say_what_happened() {
    QFETCH(QString, scene);
    QFETCH(QString, words);
    Device device;
    ConfigManager& config = device.use();
    auto gone = std::make_shared<testing::SwitchableStore>();
    std::unique_ptr<ConfigManager> broken;
    // Nothing is expected to listen on port 1, so connecting fails without a server having to be
    // stopped.
    APIClient unreachable(QStringLiteral("https://127.0.0.1:1"));
    AuthController auth(scene == "unreachable" ? &unreachable : _api.get(), &config);
    if (scene == "no store") {
        set_default_credential_store(gone);
        broken = std::make_unique<ConfigManager>(gone);
        // Set after the ConfigManager is built, so the store works during construction and fails
        // at the calls made by the sign-in.
        gone->gone = true;
    }
    AuthController storeless(_api.get(), broken ? broken.get() : &config);
    // Both controllers exist in each row; `broken` is set in the "no store" scene alone and
    // decides which one is used and watched for errors.
    AuthController& used = broken ? storeless : auth;
    QSignalSpy errors(&used, &AuthController::error);
    const QString email = QStringLiteral("words-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128));
    if (scene == "short password") {
        used.sign_up_request("Ann", "Lee", email, "short");
    } else if (scene == "throttled") {
        // The first tries may fail as a wrong password; the check below looks at the last error,
        // by which time the service must be refusing further attempts.
        for (int i = 0; i < 6; ++i) {
            used.sign_in(email, "not the password");
        }
    } else if (scene == "no store") {
        // A real account with its right password, so the missing store is the one thing that can
        // make this sign-in fail.
        const auto account = _service->create_account();
        used.sign_in(account.email, account.password);
    } else {
        used.sign_in(email, "not the password");
    }
    QVERIFY(!errors.isEmpty());
    const QString shown = errors.last().at(0).toString();
    QVERIFY2(shown.startsWith(words), qPrintable(shown));
}

QTEST_GUILESS_MAIN(TestApiFlows)
#include "test_api_flows.moc"
