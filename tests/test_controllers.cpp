// Account, device and wormhole controllers against a scripted service: failure texts, the account-key
// rules, the still-registered rule and the wormhole lifecycle. The same flows against the real local
// service are in test_api_flows.

#include "ostrelo/api_client.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/auth.h"
#include "ostrelo/controllers/devices.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/e2e_crypto.h"
#include "support/scripted_http_server.h"
#include "support/stdout_capture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

using namespace ostrelo;
using ostrelo::testing::ScriptedHttpServer;
using ostrelo::testing::ScriptedRequest;
using ostrelo::testing::ScriptedResponse;

namespace {

// Short limits, so that a request without an answer ends a test quickly. The server is local and
// needs no longer.
const HttpTimeouts FAST{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)};
// Doubles as the password that wraps the account key. The sign-in password in these tests is "pw",
// so mixing up the two would make unwrapping fail.
const QString MQTT_PASSWORD = QStringLiteral("mqtt-secret");

// A complete credentials answer, used both as the reply to a sign-in and as direct input for
// save_ssl_creds. The three certificate parts are base64 text, as the stored form is made from
// that.
QByteArray credentials_json() {
    const QJsonObject answer{{"username", "user-1"},
                             {"password", MQTT_PASSWORD},
                             {"ca", QString::fromLatin1(QByteArray("ca pem").toBase64())},
                             {"cert", QString::fromLatin1(QByteArray("cert pem").toBase64())},
                             {"key", QString::fromLatin1(QByteArray("key pem").toBase64())}};
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// From status 400 on the reason is "Error", which is where expected texts such as "HTTP 500 Error"
// get their last word.
ScriptedResponse json(const QByteArray& body, int status = 200) {
    ScriptedResponse response;
    response.status = status;
    response.reason = status >= 400 ? "Error" : "OK";
    response.body = body;
    return response;
}

// Answers by path; unknown paths get 404.
void route(ScriptedHttpServer& server, QMap<QByteArray, ScriptedResponse> routes) {
    // The table is captured by value because the handler outlives this call. Each call replaces
    // the whole earlier table, so a path that is not listed again falls back to 404.
    server.set_handler([routes](const ScriptedRequest& request) {
        return routes.value(request.path, json(R"({"error": "unknown"})", 404));
    });
}

// In order of arrival and with repeats, so comparing the whole list also catches a request too
// many.
QStringList paths(const ScriptedHttpServer& server) {
    QStringList out;
    for (const ScriptedRequest& request : server.requests()) {
        out << QString::fromLatin1(request.path);
    }
    return out;
}

} // namespace

// Each test, and each row of a data-driven one, gets its own home folder, store, server, config
// and client from init(). Controllers are locals of the tests and borrow the client and the
// config, so they are gone before cleanup() frees those.
class TestControllers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void sign_in_failures_say_which();
    void sign_in_with_cached_key_asks_nothing();
    void key_init_outcomes_data();
    void key_init_outcomes();
    void key_stored_meanwhile_is_adopted();
    void sign_up_verify_failure_keeps_what_was_stored();
    void sign_up_and_reset_texts();

    void device_operations_report_errors();
    void device_list_absent_or_null_is_empty_data();
    void device_list_absent_or_null_is_empty();
    void still_registered_rule_data();
    void still_registered_rule();

    void expiry_times_parse_from_iso8601_data();
    void expiry_times_parse_from_iso8601();
    void wormhole_lifecycle();
    void wormhole_bad_answers_leave_it_inactive_data();
    void wormhole_bad_answers_leave_it_inactive();

private:
    std::unique_ptr<QTemporaryDir> _home;
    std::shared_ptr<CredentialStore> _store;
    std::unique_ptr<ScriptedHttpServer> _server;
    std::unique_ptr<ConfigManager> _config;
    std::unique_ptr<APIClient> _api;
};

// The order matters: HOME must point to the temporary folder before the config is built, and the
// server must exist before the client asks for its origin. The store in memory keeps the tests off
// the user's real keyring.
void TestControllers::init() {
    _home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", _home->path().toUtf8());
    _store = make_memory_store();
    set_default_credential_store(_store);
    _server = std::make_unique<ScriptedHttpServer>();
    _config = std::make_unique<ConfigManager>(_store);
    _api = std::make_unique<APIClient>(_server->origin(), FAST);
}

// Takes things down in the reverse order of use: the client before the server it talks to, the
// folder last. The store stays until the next init() puts a new one in its place.
void TestControllers::cleanup() {
    _api.reset();
    _config.reset();
    _server.reset();
    _home.reset();
}

void TestControllers::sign_in_failures_say_which() {
    AuthController auth(_api.get(), _config.get());
    QSignalSpy errors(&auth, &AuthController::error);
    QSignalSpy signed_in(&auth, &AuthController::signed_in);
    // The 401 gives a fixed text about e-mail and password. The service's own "bad password" is
    // not shown.
    route(*_server, {{"/sign_in", json(R"({"error": "bad password"})", 401)}});
    auth.sign_in("a@b.c", "pw");
    // Status 200 alone is not a success: without a user name the answer is refused, and the text
    // says what is missing.
    route(*_server, {{"/sign_in", json(R"({"password": "x"})")}}); // no user name
    auth.sign_in("a@b.c", "pw");
    const QString origin = _server->origin();
    _server.reset();
    auth.sign_in("a@b.c", "pw"); // nothing listens any more
    // No waiting is needed, because sign_in has reported its result by the time it returns.
    QCOMPARE(errors.count(), 3);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Sign in failed. Check your email and password."));
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Sign in failed: The credentials answer has no username"));
    // Only the beginning is compared, as the text in the brackets is the network layer's
    // description.
    QVERIFY2(errors.at(2).at(0).toString().startsWith("Sign in failed: Cannot reach the Ostrelo service ("),
             qPrintable(errors.at(2).at(0).toString()));
    QCOMPARE(signed_in.count(), 0);
    // None of the three attempts may leave a half signed-in user in the config.
    QVERIFY(!_config->get_user());
}

void TestControllers::sign_in_with_cached_key_asks_nothing() {
    const QByteArray key = e2e_crypto::generate_key();
    // The key is handed over as base64 text, while get_e2e_key returns the raw bytes compared
    // below.
    _config->save_e2e_key(QString::fromLatin1(key.toBase64()));
    route(*_server, {{"/sign_in", json(credentials_json())}});
    AuthController auth(_api.get(), _config.get());
    QSignalSpy signed_in(&auth, &AuthController::signed_in);
    ostrelo::testing::StdoutCapture capture;
    auth.sign_in("a@b.c", "pw");
    QCOMPARE(capture.text(), QByteArray("[E2E] Key already cached locally — encryption active\n"));
    QCOMPARE(signed_in.count(), 1);
    QCOMPARE(signed_in.at(0).at(1).toString(), QStringLiteral("user-1"));
    // With a key at hand the service is not asked for one, so neither /get_e2e_key nor
    // /store_e2e_key shows up.
    QCOMPARE(paths(*_server), QStringList{"/sign_in"});
    QCOMPARE(*_config->get_e2e_key(), key);
    QCOMPARE(_config->get_mqtt_creds()->password, MQTT_PASSWORD);
    QCOMPARE(_config->get_user()->email, QStringLiteral("a@b.c"));
}

// The column stored_on_service says that a store request was sent, not that it was accepted. In
// the row with the refused key it is true while key_saved is false.
void TestControllers::key_init_outcomes_data() {
    QTest::addColumn<QByteArray>("get_key_answer");
    QTest::addColumn<int>("get_key_status");
    QTest::addColumn<int>("store_status");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("key_saved");
    QTest::addColumn<bool>("stored_on_service");

    // Three wrapped keys: one that fits, one wrapped under another password so that it cannot be
    // unwrapped, and one that unwraps to 16 bytes where an account key has 32.
    const QByteArray wrapped = e2e_crypto::wrap_key(QByteArray(32, '\x07'), MQTT_PASSWORD).toLatin1();
    const QByteArray foreign = e2e_crypto::wrap_key(QByteArray(32, '\x07'), "another password").toLatin1();
    const QByteArray short_key = e2e_crypto::wrap_key(QByteArray(16, '\x07'), MQTT_PASSWORD).toLatin1();
    QTest::newRow("service holds the key")
        << QByteArray(R"({"encrypted_key": ")" + wrapped + R"("})") << 200 << 200
        << QByteArray("[E2E] Key fetched from server and unwrapped — encryption active") << true << false;
    QTest::newRow("no key anywhere") << QByteArray("{}") << 200 << 200
                                     << QByteArray("[E2E] New key generated and stored on server — encryption active")
                                     << true << true;
    // An empty text counts as no key, so a new one is made just as for an answer without the
    // field.
    QTest::newRow("empty key on service")
        << QByteArray(R"({"encrypted_key": ""})") << 200 << 200
        << QByteArray("[E2E] New key generated and stored on server — encryption active") << true << true;
    // A new key that the service did not take must not be kept here either: other devices could
    // never get it.
    QTest::newRow("service refuses the new key")
        << QByteArray("{}") << 200 << 500
        << QByteArray("[E2E] Key init failed — nothing is sent until it succeeds: HTTP 500 Error") << false << true;
    // A failed request does not mean that there is no key. No new one may be made or stored, so
    // the store request must be absent.
    QTest::newRow("key request fails")
        << QByteArray("{}") << 503 << 200
        << QByteArray("[E2E] Key init failed — nothing is sent until it succeeds: HTTP 503 Error") << false << false;
    // A key that is there but unusable is not replaced by a new one. The expected line stops at
    // the colon because the reason after it comes from the unwrapping.
    QTest::newRow("wrapped under another password")
        << QByteArray(R"({"encrypted_key": ")" + foreign + R"("})") << 200 << 200
        << QByteArray("[E2E] Key init failed — nothing is sent until it succeeds: ") << false << false;
    QTest::newRow("wrapped key of 16 bytes")
        << QByteArray(R"({"encrypted_key": ")" + short_key + R"("})") << 200 << 200
        << QByteArray("[E2E] Key init failed — nothing is sent until it succeeds: ") << false << false;
}

void TestControllers::key_init_outcomes() {
    QFETCH(QByteArray, get_key_answer);
    QFETCH(int, get_key_status);
    QFETCH(int, store_status);
    QFETCH(QByteArray, line);
    QFETCH(bool, key_saved);
    QFETCH(bool, stored_on_service);
    route(*_server, {{"/sign_in", json(credentials_json())},
                     {"/get_e2e_key", json(get_key_answer, get_key_status)},
                     {"/store_e2e_key", json("{}", store_status)}});
    AuthController auth(_api.get(), _config.get());
    QSignalSpy signed_in(&auth, &AuthController::signed_in);
    ostrelo::testing::StdoutCapture capture;
    auth.sign_in("a@b.c", "pw");
    const QByteArray printed = capture.text();
    // The prefix fits rows with and without a reason at the end, and the count of line ends makes
    // sure that one line is printed, not two.
    QVERIFY2(printed.startsWith(line) && printed.count('\n') == 1, printed.constData());
    QCOMPARE(signed_in.count(), 1); // sign-in succeeds whatever happened to the key
    QCOMPARE(bool(_config->get_e2e_key()), key_saved);
    // Looks at the requests themselves, so a store request is noticed even when its outcome is a
    // failure.
    QCOMPARE(paths(*_server).contains("/store_e2e_key"), stored_on_service);
    if (stored_on_service && key_saved) {
        // What the service got unwraps to exactly the key kept here.
        const ScriptedRequest store = _server->requests().last();
        const QJsonObject body = QJsonDocument::fromJson(store.body).object();
        // Unwrapping with the MQTT password is what another device would do with the stored text,
        // so it must lead to the same key.
        QCOMPARE(e2e_crypto::unwrap_key(body.value("encrypted_key").toString(), MQTT_PASSWORD),
                 *_config->get_e2e_key());
        QCOMPARE(body.value("username").toString(), QStringLiteral("user-1"));
        QCOMPARE(body.value("password").toString(), MQTT_PASSWORD);
    }
}

// Two devices sign in at once to an account without a key: the service keeps the first key stored and
// refuses the second (409); the device whose key was refused takes the stored one instead of going without.
void TestControllers::key_stored_meanwhile_is_adopted() {
    // Differs from what a new key would be, so the final comparison tells the adopted key from the
    // one made here and refused.
    const QByteArray stored = QByteArray(32, '\x2a');
    const QByteArray wrapped = e2e_crypto::wrap_key(stored, MQTT_PASSWORD).toLatin1();
    // The handler is copied into the server. The shared pointer keeps one count for all copies,
    // and the atomic keeps it correct if requests are handled on another thread.
    auto key_requests = std::make_shared<std::atomic<int>>(0);
    _server->set_handler([wrapped, key_requests](const ScriptedRequest& request) {
        if (request.path == "/sign_in") {
            return json(credentials_json());
        }
        if (request.path == "/get_e2e_key") {
            // The first request finds no key, the second finds the one that the other device has
            // stored in between.
            return json(++*key_requests == 1 ? QByteArray("{}") : R"({"encrypted_key": ")" + wrapped + R"("})");
        }
        // Any other path, here the store request, is refused as a conflict.
        return json(R"({"error": "This account already has a stored key; it is never replaced"})", 409);
    });
    AuthController auth(_api.get(), _config.get());
    ostrelo::testing::StdoutCapture capture;
    auth.sign_in("a@b.c", "pw");
    // The refusal in between prints nothing: the one line is the same as for a key that was there
    // from the start.
    QCOMPARE(capture.text(), QByteArray("[E2E] Key fetched from server and unwrapped — encryption active\n"));
    // The second /get_e2e_key is the point of this test. Without it the device would end with no
    // key.
    QCOMPARE(paths(*_server), (QStringList{"/sign_in", "/get_e2e_key", "/store_e2e_key", "/get_e2e_key"}));
    QCOMPARE(*_config->get_e2e_key(), stored);
}

void TestControllers::sign_up_verify_failure_keeps_what_was_stored() {
    // The verification succeeds and only the registration of the device fails.
    route(*_server, {{"/sign_up_verify", json(credentials_json())}, {"/register_device", json("{}", 500)}});
    AuthController auth(_api.get(), _config.get());
    QSignalSpy errors(&auth, &AuthController::error);
    QSignalSpy signed_up(&auth, &AuthController::signed_up);
    auth.sign_up_verify("a@b.c", "123456");
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Verification failed. Check the code and try again."));
    QCOMPARE(signed_up.count(), 0);
    // The login from the verified answer is stored before the registration is tried, so it
    // outlasts the failure. Only the device id is absent.
    QCOMPARE(_config->get_user()->username, QStringLiteral("user-1"));
    QVERIFY(_config->get_mqtt_creds());
    QVERIFY(!_config->get_device_id());

    route(*_server, {{"/sign_up_verify", json(credentials_json())},
                     {"/register_device", json(R"({"device_id": "dev-42"})")},
                     {"/get_e2e_key", json("{}")},
                     {"/store_e2e_key", json("{}")}});
    // The same call can be repeated after the failure. This time it goes through registration and
    // key setup, and signed_up is raised once.
    auth.sign_up_verify("a@b.c", "123456");
    QCOMPARE(signed_up.count(), 1);
    QCOMPARE(*_config->get_device_id(), QStringLiteral("dev-42"));
    // The registration directly follows the verification, so the request at index 1 is one. It
    // identifies the user by the MQTT password, not by an account password.
    const QJsonObject registration = QJsonDocument::fromJson(_server->requests().at(1).body).object();
    QCOMPARE(registration.value("operating_system").toString(), QStringLiteral("linux"));
    QCOMPARE(registration.value("password").toString(), MQTT_PASSWORD);
}

void TestControllers::sign_up_and_reset_texts() {
    AuthController auth(_api.get(), _config.get());
    QSignalSpy errors(&auth, &AuthController::error);
    QSignalSpy sent(&auth, &AuthController::signup_token_sent);
    QSignalSpy reset_done(&auth, &AuthController::password_reset_done);

    route(*_server, {{"/sign_up_request", json(R"({"message": "Check your inbox"})")},
                     {"/reset_request", json("{}")},
                     {"/update_password", json("{}")}});
    auth.sign_up_request("A", "B", "a@b.c", "pw");
    // A message in the answer is shown as it came.
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("Check your inbox"));
    QVERIFY(auth.request_reset_token("a@b.c"));
    auth.complete_reset("a@b.c", "111111", "new pw");
    QCOMPARE(reset_done.count(), 1);

    route(*_server, {{"/sign_up_request", json("{}")}});
    auth.sign_up_request("A", "B", "a@b.c", "pw");
    // Without a message the controller builds its own text and names the address the code went to.
    QCOMPARE(sent.at(1).at(0).toString(), QStringLiteral("A verification code was sent to a@b.c."));

    // An empty table: each request now gets the 404 with the reason "unknown".
    route(*_server, {});
    auth.sign_up_request("A", "B", "a@b.c", "pw");
    // This call reports twice, by its return value and by the error signal counted below.
    QVERIFY(!auth.request_reset_token("nobody@b.c"));
    auth.complete_reset("a@b.c", "000000", "x");
    QCOMPARE(errors.count(), 3);
    // The scripted server's own reason for its 404 ("unknown") is what the user reads.
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Could not send verification e-mail: unknown"));
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Could not send reset code: unknown"));
    // The last step of the reset has a fixed text and does not pass on the service's reason,
    // unlike the two requests before it.
    QCOMPARE(errors.at(2).at(0).toString(),
             QStringLiteral("Password reset failed. The code may be invalid or expired."));
    // Still the one from the successful round, so the failed reset did not announce success.
    QCOMPARE(reset_done.count(), 1);
}

void TestControllers::device_operations_report_errors() {
    DeviceController devices(_api.get(), _config.get());
    QSignalSpy errors(&devices, &DeviceController::error);
    QSignalSpy updated(&devices, &DeviceController::devices_updated);
    QSignalSpy renamed(&devices, &DeviceController::device_renamed);
    QSignalSpy removed(&devices, &DeviceController::device_removed);

    devices.refresh("a@b.c", "user-1"); // no MQTT login stored: nothing is sent
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("MQTT credentials missing; please sign in again"));
    QVERIFY(_server->requests().isEmpty());

    // From here on there is a login, so the same refresh that was refused above now reaches the
    // service.
    _config->save_ssl_creds(QJsonDocument::fromJson(credentials_json()).object());
    route(*_server,
          {{"/get_devices", json(R"({"devices": [{"device_id": "d1", "operating_system": "linux", "alias": null}]})")},
           {"/set_device_alias", json("{}", 403)},
           {"/remove_device", json("{}")}});
    devices.refresh("a@b.c", "user-1");
    QCOMPARE(updated.count(), 1);
    // The record is handed on although its alias is null.
    QCOMPARE(updated.at(0).at(0).toJsonArray().at(0).toObject().value("device_id").toString(), QStringLiteral("d1"));
    // The 403 has an empty object as its body and so no reason to quote. The error text is made
    // from the status and the reason phrase instead, and device_renamed stays silent.
    devices.rename("a@b.c", "user-1", "d1", "Desk");
    QCOMPARE(renamed.count(), 0);
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("HTTP 403 Error"));
    devices.remove("a@b.c", "user-1", "d-own");
    QCOMPARE(removed.count(), 1);
    // The signal carries the id that was removed, so a listener can tell whether it was its own
    // device.
    QCOMPARE(removed.at(0).at(0).toString(), QStringLiteral("d-own"));
}

void TestControllers::device_list_absent_or_null_is_empty_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("absent") << QByteArray(R"({"message": "ok"})");
    QTest::newRow("null") << QByteArray(R"({"devices": null})");
}

// Neither a missing list nor a null one is an error: the listener still gets one update, with an
// empty array, and can clear what it shows.
void TestControllers::device_list_absent_or_null_is_empty() {
    QFETCH(QByteArray, answer);
    _config->save_ssl_creds(QJsonDocument::fromJson(credentials_json()).object());
    route(*_server, {{"/get_devices", json(answer)}});
    DeviceController devices(_api.get(), _config.get());
    QSignalSpy errors(&devices, &DeviceController::error);
    QSignalSpy updated(&devices, &DeviceController::devices_updated);
    devices.refresh("a@b.c", "user-1");
    QCOMPARE(errors.count(), 0);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.at(0).at(0).toJsonArray(), QJsonArray());
}

// The answer is "no" only if a readable list leaves the device out. A failed request, an
// unreadable body, a record without id or a missing login all count as registered, so trouble at
// the service does not make a device look removed.
void TestControllers::still_registered_rule_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("with_login");
    QTest::addColumn<bool>("registered");
    QTest::newRow("listed") << QByteArray(R"({"devices": [{"device_id": "d0"}, {"device_id": "me"}]})") << 200 << true
                            << true;
    QTest::newRow("not listed") << QByteArray(R"({"devices": [{"device_id": "d0"}]})") << 200 << true << false;
    QTest::newRow("empty list") << QByteArray(R"({"devices": []})") << 200 << true << false;
    // Null is read as an empty list, so the device is missing from it.
    QTest::newRow("null list") << QByteArray(R"({"devices": null})") << 200 << true << false;
    QTest::newRow("error status") << QByteArray("{}") << 500 << true << true;
    // A list with a damaged record proves nothing about who is missing.
    QTest::newRow("record without id") << QByteArray(R"({"devices": [{"alias": "x"}]})") << 200 << true << true;
    // Without a login the empty list prepared here does not count, or the result would be false.
    QTest::newRow("no MQTT login") << QByteArray(R"({"devices": []})") << 200 << false << true;
    QTest::newRow("not JSON") << QByteArray("<html>") << 200 << true << true;
}

void TestControllers::still_registered_rule() {
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(bool, with_login);
    QFETCH(bool, registered);
    if (with_login) {
        _config->save_ssl_creds(QJsonDocument::fromJson(credentials_json()).object());
    }
    route(*_server, {{"/get_devices", json(answer, status)}});
    DeviceController devices(_api.get(), _config.get());
    QSignalSpy any_error(&devices, &DeviceController::error);
    QCOMPARE(devices.check_still_registered("a@b.c", "user-1", "me"), registered);
    // The check is silent: failures show only in the result, never as an error signal.
    QCOMPARE(any_error.count(), 0);
}

void TestControllers::expiry_times_parse_from_iso8601_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("msecs"); // since the epoch, -1 for "not a date"
    // The one moment that the valid rows describe, 12:34:56.789 UTC. The row without a fraction
    // lies 789 ms earlier.
    const qint64 instant = QDateTime(QDate(2025, 6, 30), QTime(12, 34, 56, 789), Qt::UTC).toMSecsSinceEpoch();
    QTest::newRow("Z") << "2025-06-30T12:34:56.789Z" << instant;
    QTest::newRow("+00:00") << "2025-06-30T12:34:56.789+00:00" << instant;
    QTest::newRow("no offset is UTC") << "2025-06-30T12:34:56.789" << instant;
    // The offset is subtracted: 14:34 at +02:00 is 12:34 UTC.
    QTest::newRow("+02:00") << "2025-06-30T14:34:56.789+02:00" << instant;
    // A negative offset is added, and the colon may be absent: 11:04 plus 1:30 is 12:34 UTC.
    QTest::newRow("-0130") << "2025-06-30T11:04:56.789-0130" << instant;
    // Digits beyond milliseconds are cut, not rounded: .789999 stays .789 and does not become
    // .790.
    QTest::newRow("microseconds") << "2025-06-30T12:34:56.789999Z" << instant;
    QTest::newRow("no fraction") << "2025-06-30T12:34:56Z" << instant - 789;
    QTest::newRow("garbage") << "tomorrow" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    // Well-formed text with impossible numbers is refused, not carried over into the next year.
    // The offset of 25 hours below is refused likewise.
    QTest::newRow("month 13") << "2025-13-30T12:34:56Z" << qint64(-1);
    QTest::newRow("offset hours 25") << "2025-06-30T12:34:56+25:00" << qint64(-1);
}

void TestControllers::expiry_times_parse_from_iso8601() {
    QFETCH(QString, text);
    QFETCH(qint64, msecs);
    const auto parsed = parse_iso8601(text);
    // The -1 stands for "must be refused", so a time before 1970 cannot be a row of this table.
    if (msecs < 0) {
        QVERIFY(!parsed);
    } else {
        QVERIFY(parsed);
        QCOMPARE(parsed->toMSecsSinceEpoch(), msecs);
    }
}

void TestControllers::wormhole_lifecycle() {
    _config->save_ssl_creds(QJsonDocument::fromJson(credentials_json()).object());
    // Equal to expires_at in the create answer below. The clock is set relative to it, so the test
    // does not depend on today's date.
    const QDateTime expiry(QDate(2030, 1, 1), QTime(12, 0), Qt::UTC);
    route(*_server, {{"/wormhole/create", json(R"({"wormhole_id": "K7QX", "topic": "/wormhole/K7QX",
                                                    "expires_at": "2030-01-01T12:00:00.000Z",
                                                    "members": [{"device_id": "me", "username": "user-1"}]})")},
                     {"/wormhole/members", json("{}", 500)},
                     {"/wormhole/leave", json("{}", 500)}});
    WormholeController wormhole(_api.get(), _config.get());
    // 59.5 s before the end: the tick must say 59, as part seconds are dropped.
    QDateTime now = expiry.addMSecs(-59500);
    // The lambda holds a reference, so assigning to now moves the controller's clock without any
    // waiting.
    wormhole.set_clock([&now] { return now; });
    // One list for several signals, because their order among each other is part of what is
    // checked.
    QList<QString> events;
    QObject::connect(&wormhole, &WormholeController::subscribe_topic, this,
                     [&](const QString& t) { events << "sub " + t; });
    QObject::connect(&wormhole, &WormholeController::unsubscribe_topic, this,
                     [&](const QString& t) { events << "unsub " + t; });
    QObject::connect(&wormhole, &WormholeController::created, this,
                     [&](const QString& id) { events << "created " + id; });
    QObject::connect(&wormhole, &WormholeController::expired, this, [&] { events << "expired"; });
    QObject::connect(&wormhole, &WormholeController::left, this, [&] { events << "left"; });
    QObject::connect(&wormhole, &WormholeController::expiry_tick, this,
                     [&](int s) { events << "tick " + QString::number(s); });
    // Kept apart from the events, since the test expects it to stay silent throughout, even though
    // the create answer brings a member list.
    QSignalSpy members(&wormhole, &WormholeController::members_updated);

    wormhole.leave(); // inactive: nothing at all
    QVERIFY(_server->requests().isEmpty());

    wormhole.create("user-1", "me");
    // The answer arrives through the event loop after create() has returned, hence the waiting
    // form.
    QTRY_VERIFY(wormhole.active());
    QCOMPARE(*wormhole.expires_at(), expiry);
    // No lifetime was passed to create(), so this is its default.
    QCOMPARE(QJsonDocument::fromJson(_server->requests().at(0).body).object().value("ttl_minutes").toInt(), 15);
    wormhole.poll_members(); // an error keeps it active and silent
    // The failure raises no signal to wait for. The end of the poll is the only sign that the 500
    // has been dealt with.
    QTRY_VERIFY(!wormhole.poll_in_flight());
    QCOMPARE(members.count(), 0);
    QVERIFY(wormhole.active());
    wormhole.check_expiry();
    // With 400 ms left no whole second remains, and the wormhole counts as expired although the
    // exact time has not come yet.
    now = expiry.addMSecs(-400);
    wormhole.check_expiry();
    QVERIFY(!wormhole.active());
    // The topic is given up before the end is announced, so a listener to expired finds the
    // subscription already withdrawn. Expiry does not raise left as well.
    QCOMPARE(events,
             (QList<QString>{"sub /wormhole/K7QX", "created K7QX", "tick 59", "unsub /wormhole/K7QX", "expired"}));

    events.clear();
    // A controller whose wormhole has expired can open a new one, and the same events begin again.
    wormhole.create("user-1", "me");
    QTRY_VERIFY(wormhole.active());
    wormhole.leave(); // the service refuses: left locally all the same
    QCOMPARE(events, (QList<QString>{"sub /wormhole/K7QX", "created K7QX", "unsub /wormhole/K7QX", "left"}));
    QVERIFY(!wormhole.active());
    // The topic is cleared along with the active state, so nothing can go on using the old one.
    QVERIFY(!wormhole.topic());
}

// The first row is a refusal by the service. The others come with status 200 and each spoil a
// single field of an otherwise complete answer.
void TestControllers::wormhole_bad_answers_leave_it_inactive_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::newRow("rejected id") << QByteArray(R"({"error": "no such wormhole"})") << 404;
    QTest::newRow("no id") << QByteArray(R"({"topic": "/wormhole/A", "expires_at": "2030-01-01T00:00:00Z"})") << 200;
    QTest::newRow("no topic") << QByteArray(R"({"wormhole_id": "A", "expires_at": "2030-01-01T00:00:00Z"})") << 200;
    QTest::newRow("bad expiry") << QByteArray(R"({"wormhole_id": "A", "topic": "/wormhole/A", "expires_at": "soon"})")
                                << 200;
    // A JSON number is not taken for a time, neither as seconds nor as text.
    QTest::newRow("expiry a number") << QByteArray(R"({"wormhole_id": "A", "topic": "/wormhole/A", "expires_at": 5})")
                                     << 200;
}

void TestControllers::wormhole_bad_answers_leave_it_inactive() {
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    _config->save_ssl_creds(QJsonDocument::fromJson(credentials_json()).object());
    route(*_server, {{"/wormhole/join", json(answer, status)}});
    WormholeController wormhole(_api.get(), _config.get());
    QSignalSpy errors(&wormhole, &WormholeController::error);
    QSignalSpy subscribed(&wormhole, &WormholeController::subscribe_topic);
    QSignalSpy joined(&wormhole, &WormholeController::joined);
    wormhole.join("user-1", "me", "A");
    // The join is answered through the event loop. Once the error is there the attempt is over, so
    // the counts below are final.
    QTRY_COMPARE(errors.count(), 1);
    QVERIFY(!errors.at(0).at(0).toString().isEmpty());
    // The answer must be checked in full before anything is announced: a subscription to a topic
    // without a valid wormhole would have no end.
    QCOMPARE(subscribed.count(), 0);
    QCOMPARE(joined.count(), 0);
    QVERIFY(!wormhole.active());
}

// These controllers need an event loop for the network but no windows, so the test runs without a
// display.
QTEST_GUILESS_MAIN(TestControllers)
#include "test_controllers.moc"
