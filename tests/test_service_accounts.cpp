// Black-box tests of ostrelo-service's REST API over real HTTPS: accounts and e-mail codes, devices, the stored
// key, news, the remote configuration, and the answers to bad input.

#include "tests/support/local_service.h"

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
#include <QUuid>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

using ostrelo::test::HttpReply;
using ostrelo::test::LocalService;
using ostrelo::test::ServiceAccount;

namespace {

// Chooses the matching OpenSSL free function by pointer type, so one deleter serves every
// unique_ptr in these tests. A further OpenSSL type needs its own overload here, or its unique_ptr
// does not compile. unique_ptr skips the deleter for null, so a failed create or parse needs no
// cleanup of its own.
struct OpenSslDeleter {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// Parses the first certificate in the PEM text and hands ownership to the caller. The result is
// null when the text holds no readable certificate, so callers check it before use.
std::unique_ptr<X509, OpenSslDeleter> read_cert(const QByteArray& pem) {
    // The memory BIO reads straight from pem's bytes without copying them, so pem has to outlive
    // it. Here the BIO is gone when the function returns, and the parsed certificate does not
    // refer to the buffer.
    std::unique_ptr<BIO, OpenSslDeleter> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return std::unique_ptr<X509, OpenSslDeleter>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Gives an empty string both when the reply has no "error" member and when that member is not a
// string, so one isEmpty() check in a test covers both.
QString error_text(const HttpReply& reply) {
    return reply.json().value("error").toString();
}

// A channel message from `from` (the broker passes on only messages that name their publisher).
QString channel_message(const QString& from, const QString& text) {
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", "test"}, {"from", from}, {"text", text}}).toJson(QJsonDocument::Compact));
}

// `account` holding a certificate with its user name from an authority of its own instead of the service's.
ServiceAccount with_foreign_certificate(const ServiceAccount& account, const QString& dir) {
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                   "-subj", "/CN=" + account.username, "-addext", "extendedKeyUsage=clientAuth", "-keyout",
                   dir + "/foreign.key", "-out", dir + "/foreign.crt"});
    openssl.waitForFinished(30000);
    QFile cert(dir + "/foreign.crt");
    QFile key(dir + "/foreign.key");
    if (openssl.exitCode() != 0 || !cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("openssl could not make a certificate");
    }
    ServiceAccount holder = account;
    holder.cert_pem = cert.readAll();
    holder.key_pem = key.readAll();
    return holder;
}

// Both numbers are parsed from the line that curl prints after a request. A request that got no
// HTTP answer ends up with status 0, which matches none of the statuses the tests count.
struct CurlAnswer {
    int status = 0;
    int retry_after = 0; // seconds; 0 when the header is missing
};

// Sends every body as a JSON POST to `path` at once, one curl process each (own connection, own thread of the
// service), and returns the answers in order.
// Sends the bodies all at once, in turn to each of `services` (processes of one service over one database).
QList<CurlAnswer> post_in_parallel(const QList<const LocalService*>& services, const QString& path,
                                   const QList<QJsonObject>& bodies) {
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const auto& body : bodies) {
        const auto& service = *services[static_cast<qsizetype>(processes.size()) % services.size()];
        auto p = std::make_unique<QProcess>();
        p->start("curl", {"-s", "-o", "/dev/null", "--cacert", service.ca_file(), "-w",
                          "%{http_code} %header{retry-after}", "-H", "Content-Type: application/json", "--data-binary",
                          QJsonDocument(body).toJson(QJsonDocument::Compact), service.api() + path});
        processes.push_back(std::move(p));
    }
    QList<CurlAnswer> answers;
    for (auto& p : processes) {
        p->waitForFinished(60000);
        const auto fields = QString::fromUtf8(p->readAllStandardOutput()).split(' ');
        answers.append({fields.value(0).toInt(), fields.value(1).toInt()});
    }
    return answers;
}

QList<CurlAnswer> post_in_parallel(const LocalService& service, const QString& path, const QList<QJsonObject>& bodies) {
    return post_in_parallel(QList<const LocalService*>{&service}, path, bodies);
}

} // namespace

class TestServiceAccounts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sign_up_issues_working_credentials();
    void codes_are_single_use_and_limited();
    void code_requests_are_limited();
    void expired_code_is_refused();
    void pending_sign_up_keeps_its_password();
    void sign_in_guessing_is_throttled();
    void broker_binds_certificate_and_client_id();
    void password_reset_keeps_mqtt_login();
    void devices_register_list_rename_remove();
    void e2e_key_is_shared_by_the_account();
    void key_calls_need_the_account_certificate_data();
    void key_calls_need_the_account_certificate();
    void news_line();
    void get_config_requires_basic_auth();
    void bad_input_data();
    void bad_input();
    void sign_in_guessing_is_throttled_per_client_address();
    void parallel_sign_in_guesses_meet_the_limit();
    void processes_over_one_database_share_the_limits();
    void reset_request_does_not_tell_accounts_apart();
    void sign_up_requests_are_bounded();

private:
    // Publishes once with mosquitto_pub as `login`, presenting `cert`'s client certificate; the exit status.
    int publish_as(const ServiceAccount& login, const ServiceAccount& cert, const QString& client_id,
                   const QString& message = "probe") const {
        const auto files = _service->write_pem_files(cert, _pem_dir.filePath(cert.username));
        QProcess p;
        p.start("mosquitto_pub", {"-h",       _service->mqtt_host(),
                                  "-p",       QString::number(_service->mqtt_port()),
                                  "-V",       "mqttv311",
                                  "--cafile", files[0],
                                  "--cert",   files[1],
                                  "--key",    files[2],
                                  "-u",       login.username,
                                  "-P",       login.mqtt_password,
                                  "-i",       client_id,
                                  "-q",       "1",
                                  "-t",       "ostrelo/" + login.username + "/channel",
                                  "-m",       channel_message(client_id, message)});
        if (!p.waitForFinished(15000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QTemporaryDir _pem_dir;

    QJsonObject auth(const ServiceAccount& a) const {
        return {{"email", a.email}, {"username", a.username}, {"password", a.mqtt_password}};
    }
    QByteArray account_state(const ServiceAccount& a) const {
        return _service->post("/get_devices", auth(a)).body + _service->post("/get_e2e_key", auth(a), a).body;
    }

    std::unique_ptr<LocalService> _service;
    // Fixture accounts shared by the tests. _bob must stay without a stored key, since
    // e2e_key_is_shared_by_the_account expects none for him, and bad_input signs _alice in with
    // her first password after each row.
    ServiceAccount _alice;
    ServiceAccount _bob;
    // One registered device for each fixture account. bad_input puts them in for $DEVICE and
    // $OTHER_DEVICE, and the broker test uses them as client ids.
    QString _alice_device;
    QString _bob_device;
};

void TestServiceAccounts::initTestCase() {
    _service = std::make_unique<LocalService>();
    // A failure in initTestCase makes Qt Test skip the other test functions, so they can use
    // _service and the two accounts without checking them again.
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    _alice = _service->create_account();
    _bob = _service->create_account();
    _alice_device = _service->register_device(_alice);
    _bob_device = _service->register_device(_bob);
}

void TestServiceAccounts::sign_up_issues_working_credentials() {
    // The address is in mixed case on purpose: the outbox is searched for the lower-case form,
    // later calls use both spellings, and both have to reach the same account.
    const QString email = "Carol.Example@Example.com";
    const auto request =
        _service->post("/sign_up_request",
                       {{"first_name", "Carol"}, {"last_name", "Ex"}, {"email", email}, {"password", "s3cret-pass"}});
    QCOMPARE(request.status, 200L);
    QVERIFY(!request.json().value("message").toString().isEmpty());

    // The "e-mail": six digits on the console, in the outbox file and from `codes`.
    const auto code = _service->latest_code(email);
    QVERIFY(QRegularExpression("^\\d{6}$").match(code).hasMatch());
    QFile outbox(_service->data_dir() + "/outbox.txt");
    QVERIFY(outbox.open(QIODevice::ReadOnly));
    const auto mail = QString::fromUtf8(outbox.readAll());
    QVERIFY(mail.contains("carol.example@example.com") && mail.contains(code));

    const auto verify = _service->post("/sign_up_verify", {{"email", email}, {"token", code}});
    QCOMPARE(verify.status, 200L);
    const auto creds = verify.json();
    const auto username = creds.value("username").toString();
    const auto mqtt_password = creds.value("password").toString();
    QVERIFY(!username.isEmpty());
    QVERIFY(mqtt_password.size() >= 20);

    // The client certificate chains to the CA, is for client authentication and names the user; the key fits.
    const auto ca_pem = QByteArray::fromBase64(creds.value("ca").toString().toLatin1());
    const auto cert_pem = QByteArray::fromBase64(creds.value("cert").toString().toLatin1());
    // The service sends PEM text wrapped in Base64, so there are two layers: Base64 is removed
    // here and the PEM is parsed below.
    const auto key_pem = QByteArray::fromBase64(creds.value("key").toString().toLatin1());
    QFile ca_file(_service->ca_file());
    QVERIFY(ca_file.open(QIODevice::ReadOnly));
    QCOMPARE(ca_pem, ca_file.readAll());
    auto ca = read_cert(ca_pem);
    auto cert = read_cert(cert_pem);
    QVERIFY(ca && cert);
    std::unique_ptr<BIO, OpenSslDeleter> key_bio(
        BIO_new_mem_buf(key_pem.constData(), static_cast<int>(key_pem.size())));
    std::unique_ptr<EVP_PKEY, OpenSslDeleter> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    QVERIFY(key);
    // Compares the public key in the certificate with the one belonging to the private key. 1
    // means that they match; a mismatch or an error gives another value.
    QCOMPARE(X509_check_private_key(cert.get(), key.get()), 1);
    std::unique_ptr<X509_STORE, OpenSslDeleter> store(X509_STORE_new());
    // The store takes its own reference to the CA certificate, so `ca` still releases its own. The
    // context is declared after the store and the certificate it points to and is therefore
    // destroyed before them.
    X509_STORE_add_cert(store.get(), ca.get());
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    // With this purpose set, verification also checks that the key usage extensions allow TLS
    // client authentication. Without it a certificate that merely chains to the CA would pass.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
    QCOMPARE(X509_verify_cert(ctx.get()), 1);
    // Zero-filled, so a certificate without a common name leaves an empty string, which then fails
    // the comparison with the username.
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    QCOMPARE(QString::fromUtf8(cn), username);

    // Sign-in gives the same MQTT login (the stored key is wrapped under it), whatever the address's case.
    const auto again = _service->sign_in("carol.example@example.com", "s3cret-pass");
    QCOMPARE(again.username, username);
    QCOMPARE(again.mqtt_password, mqtt_password);
    // The password differs from the right one only in the case of its last letter, which shows
    // that passwords, unlike addresses, are compared with case.
    QCOMPARE(_service->post("/sign_in", {{"email", email}, {"password", "s3cret-pasS"}}).status, 401L);
    // The address is taken now.
    QCOMPARE(_service
                 ->post("/sign_up_request",
                        {{"first_name", "C"}, {"last_name", "E"}, {"email", email}, {"password", "another-pass"}})
                 .status,
             409L);
}

void TestServiceAccounts::codes_are_single_use_and_limited() {
    auto account = _service->create_account();
    QCOMPARE(_service->post("/reset_request", {{"email", account.email}}).status, 200L);
    const auto code = _service->latest_code(account.email);
    QCOMPARE(
        _service->post("/update_password", {{"email", account.email}, {"token", code}, {"password", "first-new-pw"}})
            .status,
        200L);
    // Used once, gone.
    QCOMPARE(
        _service->post("/update_password", {{"email", account.email}, {"token", code}, {"password", "second-new-pw"}})
            .status,
        400L);
    // The first new password still signs in, so the refused second use of the code did not change
    // it.
    QCOMPARE(_service->post("/sign_in", {{"email", account.email}, {"password", "first-new-pw"}}).status, 200L);

    // Five wrong guesses burn the code: the fifth is answered 429 and the right code no longer works.
    QCOMPARE(_service->post("/reset_request", {{"email", account.email}}).status, 200L);
    const auto fresh = _service->latest_code(account.email);
    // Picks a well-formed code that is certain to be wrong: "000000", or "111111" in the one case
    // where the real code is "000000".
    const QString wrong = fresh == "000000" ? "111111" : "000000";
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(
            _service->post("/update_password", {{"email", account.email}, {"token", wrong}, {"password", "guess-pass"}})
                .status,
            400L);
    }
    const auto fifth =
        _service->post("/update_password", {{"email", account.email}, {"token", wrong}, {"password", "guess-pass"}});
    QCOMPARE(fifth.status, 429L);
    QVERIFY(!error_text(fifth).isEmpty());
    QCOMPARE(
        _service->post("/update_password", {{"email", account.email}, {"token", fresh}, {"password", "guess-pass"}})
            .status,
        400L);
    // Signing in with the earlier password proves that neither the wrong guesses nor the right
    // code sent after them set "guess-pass".
    QCOMPARE(_service->post("/sign_in", {{"email", account.email}, {"password", "first-new-pw"}}).status, 200L);
}

void TestServiceAccounts::code_requests_are_limited() {
    // Each new code resets the wrong-guess count, so the number of codes per address is limited as well.
    auto account = _service->create_account();
    // Five requests are the allowance for one address, so the sixth below is the first to be
    // refused. The sign-up that created the account does not count towards these five.
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(_service->post("/reset_request", {{"email", account.email}}).status, 200L);
    }
    const auto code = _service->latest_code(account.email);
    const auto refused = _service->post("/reset_request", {{"email", account.email}});
    QCOMPARE(refused.status, 429L);
    QVERIFY(!error_text(refused).isEmpty());
    // The refused request neither sent nor replaced a code.
    QCOMPARE(_service->latest_code(account.email), code);
    // The last code issued still sets a password, so being refused a further code does not shut
    // the owner out of the reset already under way.
    QCOMPARE(
        _service->post("/update_password", {{"email", account.email}, {"token", code}, {"password", "limited-pass"}})
            .status,
        200L);
}

void TestServiceAccounts::expired_code_is_refused() {
    const QString email = "late@example.com";
    QCOMPARE(_service
                 ->post("/sign_up_request",
                        {{"first_name", "L"}, {"last_name", "Ate"}, {"email", email}, {"password", "late-password"}})
                 .status,
             200L);
    const auto code = _service->latest_code(email);
    QVERIFY(!code.isEmpty());
    _service->exec_sql("UPDATE pending_codes SET expires_at = 1 WHERE email = 'late@example.com'");
    QVERIFY(_service->latest_code(email).isEmpty());
    const auto verify = _service->post("/sign_up_verify", {{"email", email}, {"token", code}});
    QCOMPARE(verify.status, 400L);
    QVERIFY(!error_text(verify).isEmpty());
    QCOMPARE(_service->post("/sign_in", {{"email", email}, {"password", "late-password"}}).status, 401L);
}

void TestServiceAccounts::pending_sign_up_keeps_its_password() {
    auto sign_up = [&](const QString& email, const QString& password) {
        return _service->post("/sign_up_request",
                              {{"first_name", "P"}, {"last_name", "S"}, {"email", email}, {"password", password}});
    };
    // The owner asks first; an intruder who asks second is refused and changes nothing.
    const QString email = "pending@example.com";
    QCOMPARE(sign_up(email, "owner-password").status, 200L);
    const auto code = _service->latest_code(email);
    const auto second = sign_up(email, "intruder-password");
    QCOMPARE(second.status, 409L);
    QVERIFY2(error_text(second).contains("try again after"), second.body.constData());
    QCOMPARE(_service->latest_code(email), code);
    QCOMPARE(_service->post("/sign_up_verify", {{"email", email}, {"token", code}}).status, 200L);
    QCOMPARE(_service->post("/sign_in", {{"email", email}, {"password", "intruder-password"}}).status, 401L);
    QCOMPARE(_service->sign_in(email, "owner-password").email, email);

    // Burning the code with wrong guesses does not free the address either; only the code's expiry does.
    const QString other = "burnt@example.com";
    QCOMPARE(sign_up(other, "owner-password").status, 200L);
    const auto burnt = _service->latest_code(other);
    const QString wrong = burnt == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) {
        _service->post("/sign_up_verify", {{"email", other}, {"token", wrong}});
    }
    QCOMPARE(_service->post("/sign_up_verify", {{"email", other}, {"token", burnt}}).status, 400L);
    QCOMPARE(sign_up(other, "intruder-password").status, 409L);
    _service->exec_sql("UPDATE pending_codes SET expires_at = 1 WHERE email = 'burnt@example.com'");
    QCOMPARE(sign_up(other, "owner-password").status, 200L);
    QCOMPARE(_service->post("/sign_up_verify", {{"email", other}, {"token", _service->latest_code(other)}}).status,
             200L);
    QCOMPARE(_service->sign_in(other, "owner-password").email, other);
}

void TestServiceAccounts::sign_in_guessing_is_throttled() {
    auto account = _service->create_account({}, "the-right-password");
    auto sign_in = [&](const QString& password) {
        return _service->post("/sign_in", {{"email", account.email}, {"password", password}});
    };
    // Shows first that the password is right, so the 429 it meets further down can be due only to
    // the failures in between.
    QCOMPARE(sign_in("the-right-password").status, 200L);
    // Five failures are judged and answered 401. The sixth attempt, guess-5, is the first to get
    // 429, and the right password then gets the same answer.
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(sign_in("guess-" + QString::number(i)).status, 401L);
    }
    // From here the account is refused before any password is judged, the right one included.
    const auto refused = sign_in("guess-5");
    QCOMPARE(refused.status, 429L);
    QVERIFY2(error_text(refused).contains("try again in"), refused.body.constData());
    QCOMPARE(sign_in("the-right-password").status, 429L);
    // Other accounts from the same client are not affected.
    QCOMPARE(_service->post("/sign_in", {{"email", _bob.email}, {"password", _bob.password}}).status, 200L);
    // Only the password is guarded: the devices' MQTT login goes on working.
    QCOMPARE(_service->post("/get_devices", auth(account)).status, 200L);
}

void TestServiceAccounts::broker_binds_certificate_and_client_id() {
    QVERIFY(_pem_dir.isValid());
    // Each account with its own certificate and its own device id.
    QCOMPARE(publish_as(_alice, _alice, _alice_device), 0);
    QCOMPARE(publish_as(_bob, _bob, _bob_device), 0);

    // Alice's device stays connected while Bob tries to take its client id.
    const auto files = _service->write_pem_files(_alice, _pem_dir.filePath(_alice.username));
    QProcess listener;
    // Error output is merged into standard output, so a message from mosquitto_sub about a failed
    // connection shows up in `heard` when the check below fails.
    listener.setProcessChannelMode(QProcess::MergedChannels);
    // Connects under Alice's registered device id, the one Bob tries to use below. With -C 2 the
    // process exits by itself at its second message, which the later waitForFinished relies on.
    listener.start("mosquitto_sub", {"-h",       _service->mqtt_host(),
                                     "-p",       QString::number(_service->mqtt_port()),
                                     "-V",       "mqttv311",
                                     "--cafile", files[0],
                                     "--cert",   files[1],
                                     "--key",    files[2],
                                     "-u",       _alice.username,
                                     "-P",       _alice.mqtt_password,
                                     "-i",       _alice_device,
                                     "-q",       "1",
                                     "-t",       "ostrelo/" + _alice.username + "/channel",
                                     "-C",       "2",
                                     "-v"});
    QVERIFY(listener.waitForStarted(10000));
    // Its subscription is in place once a publication of Alice's reaches it; until then retry (bounded).
    QByteArray heard;
    QDeadlineTimer deadline(20000);
    // A started process need not have subscribed yet, and a message published before that would be
    // missed. The loop also ends when the listener exits or 20 seconds have passed, so a broken
    // broker gives a failed check instead of a hang.
    while (!heard.contains("first") && listener.state() == QProcess::Running && !deadline.hasExpired()) {
        // The sender uses an id of its own. An MQTT broker closes the existing connection when a
        // second client connects under the same id, so publishing as _alice_device would cut off
        // the listener.
        QCOMPARE(publish_as(_alice, _alice, "alice-sender", "first"), 0);
        listener.waitForReadyRead(500);
        heard += listener.readAll();
    }
    QVERIFY2(heard.contains("first"), heard.constData());
    // Bob's login and certificate are both valid and belong together, as his earlier publication
    // shows. What is left as the reason for the refusal is the client id.
    QCOMPARE(publish_as(_bob, _bob, _alice_device), 5); // refused: not authorised
    QCOMPARE(publish_as(_alice, _alice, "alice-sender", "second"), 0);
    QVERIFY(listener.waitForFinished(10000));
    QCOMPARE(listener.exitCode(), 0);
    heard += listener.readAll();
    QVERIFY(heard.contains("second"));
    // The broker never took the connection away from Alice's device.
    QFile broker_log(_service->data_dir() + "/broker/mosquitto.log");
    QVERIFY(broker_log.open(QIODevice::ReadOnly));
    // Mosquitto logs "already connected" when a new connection displaces one with the same id.
    // Hearing "second" would not prove this alone, since mosquitto_sub can reconnect by itself
    // after being displaced.
    QVERIFY(!broker_log.readAll().contains(QByteArray(_alice_device.toUtf8() + " already connected")));

    // A certificate logs in only the account it was issued to.
    QCOMPARE(publish_as(_bob, _alice, "free-form-id"), 5);
    QCOMPARE(publish_as(_alice, _bob, "free-form-id"), 5);
    // Ids in the form of device ids must be the account's devices; a device registered now is accepted at once.
    const auto unknown = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QCOMPARE(publish_as(_alice, _alice, unknown), 5);
    QCOMPARE(publish_as(_alice, _alice, _service->register_device(_alice)), 0);
    // Ids that name no device of anyone (tools, tests) take nobody's place and are let in.
    QCOMPARE(publish_as(_alice, _alice, "free-form-id"), 0);
}

void TestServiceAccounts::password_reset_keeps_mqtt_login() {
    auto account = _service->create_account({}, "old-password");
    QCOMPARE(_service->post("/reset_request", {{"email", account.email}}).status, 200L);
    const auto code = _service->latest_code(account.email);
    // A password the service refuses does not use the code up.
    QCOMPARE(
        _service->post("/update_password", {{"email", account.email}, {"token", code}, {"password", "short"}}).status,
        400L);
    QCOMPARE(
        _service->post("/update_password", {{"email", account.email}, {"token", code}, {"password", "new-password"}})
            .status,
        200L);
    QCOMPARE(_service->post("/sign_in", {{"email", account.email}, {"password", "old-password"}}).status, 401L);
    const auto signed_in = _service->sign_in(account.email, "new-password");
    QCOMPARE(signed_in.username, account.username);
    QCOMPARE(signed_in.mqtt_password, account.mqtt_password);
    // The service must hand the MQTT password back at every sign-in, so it keeps it, but sealed at rest.
    const QString stored =
        _service->query_text("SELECT mqtt_password FROM accounts WHERE username = ?", account.username);
    QVERIFY2(stored.startsWith("sealed:v1:"), qPrintable(stored.left(12)));
    QVERIFY(!stored.contains(account.mqtt_password));
}

void TestServiceAccounts::devices_register_list_rename_remove() {
    auto account = _service->create_account();
    auto devices = [&] { return _service->post("/get_devices", auth(account)).json().value("devices").toArray(); };
    QCOMPARE(devices().size(), 0);
    const auto first = _service->register_device(account, "linux");
    const auto second = _service->register_device(account, "win32");
    QVERIFY(first != second);

    auto list = devices();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].toObject().value("device_id").toString(), first);
    QCOMPARE(list[0].toObject().value("operating_system").toString(), QString("linux"));
    QVERIFY(list[0].toObject().value("alias").isNull());
    QCOMPARE(list[1].toObject().value("operating_system").toString(), QString("win32"));

    auto body = auth(account);
    body["device_id"] = second;
    body["alias"] = QString::fromUtf8("Büro-PC");
    QCOMPARE(_service->post("/set_device_alias", body).status, 200L);
    QCOMPARE(devices()[1].toObject().value("alias").toString(), QString::fromUtf8("Büro-PC"));
    body["alias"] = "";
    QCOMPARE(_service->post("/set_device_alias", body).status, 200L);
    QVERIFY(devices()[1].toObject().value("alias").isNull());

    auto remove = auth(account);
    remove["device_id"] = first;
    QCOMPARE(_service->post("/remove_device", remove, account).status, 200L);
    list = devices();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject().value("device_id").toString(), second);
    QCOMPARE(_service->post("/remove_device", remove, account).status, 404L);
}

void TestServiceAccounts::e2e_key_is_shared_by_the_account() {
    auto account = _service->create_account();
    QVERIFY(!_service->post("/get_e2e_key", auth(account), account).json().contains("encrypted_key"));
    auto store = auth(account);
    store["encrypted_key"] = "first-wrapped-key";
    QCOMPARE(_service->post("/store_e2e_key", store, account).status, 200L);
    // The stored key is never replaced, also not by the account's own devices.
    store["encrypted_key"] = "second-wrapped-key";
    const auto replaced = _service->post("/store_e2e_key", store, account);
    QCOMPARE(replaced.status, 409L);
    QVERIFY2(error_text(replaced).contains("never replaced"), replaced.body.constData());
    // Any device signed in to the account (with the certificate its sign-in issued) reads the first key;
    // another account does not.
    const auto other_device = _service->sign_in(account.email, account.password);
    QVERIFY(other_device.cert_pem != account.cert_pem);
    QCOMPARE(_service->post("/get_e2e_key", auth(other_device), other_device).json().value("encrypted_key").toString(),
             QString("first-wrapped-key"));
    QVERIFY(!_service->post("/get_e2e_key", auth(_bob), _bob).json().contains("encrypted_key"));
}

void TestServiceAccounts::key_calls_need_the_account_certificate_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("certificate"); // none, other account, other authority, own
    QTest::addColumn<int>("status");
    for (const char* path : {"/get_e2e_key", "/store_e2e_key", "/remove_device"}) {
        const QByteArray name(path);
        QTest::newRow(QByteArray(name + ": the MQTT login alone").constData()) << path << "none" << 403;
        QTest::newRow(QByteArray(name + ": another account's certificate").constData())
            << path << "other account" << 403;
        QTest::newRow(QByteArray(name + ": the account's name from another authority").constData())
            << path << "other authority" << 403;
        QTest::newRow(QByteArray(name + ": the account's certificate").constData()) << path << "own" << 200;
    }
}

// The user name and MQTT password travel to the relay and may leak; the calls that hand out or replace the
// wrapped key, or sign a device out, also want the account's certificate. Nothing changes when it is refused.
void TestServiceAccounts::key_calls_need_the_account_certificate() {
    QFETCH(QString, path);
    QFETCH(QString, certificate);
    QFETCH(int, status);
    auto account = _service->create_account();
    const auto device = _service->register_device(account);
    if (path == "/get_e2e_key") {
        auto store = auth(account);
        store["encrypted_key"] = "stored-key";
        QCOMPARE(_service->post("/store_e2e_key", store, account).status, 200L);
    }
    auto body = auth(account);
    body["encrypted_key"] = "wrapped-key";
    body["device_id"] = device;

    QTemporaryDir dir;
    const auto reply = certificate == "none"            ? _service->post(path, body)
                       : certificate == "other account" ? _service->post(path, body, _bob)
                       : certificate == "other authority"
                           ? _service->post(path, body, with_foreign_certificate(account, dir.path()))
                           : _service->post(path, body, account);
    QCOMPARE(reply.status, static_cast<long>(status));
    const bool done = status == 200;
    if (!done) {
        QVERIFY2(error_text(reply).contains("certificate"), reply.body.constData());
    }
    const auto listed = _service->post("/get_devices", auth(account)).json().value("devices").toArray();
    const auto key = _service->post("/get_e2e_key", auth(account), account).json().value("encrypted_key");
    if (path == "/get_e2e_key") {
        QCOMPARE(reply.json().value("encrypted_key").toString(), done ? QString("stored-key") : QString());
    } else if (path == "/store_e2e_key") {
        QCOMPARE(key.toString(), done ? QString("wrapped-key") : QString());
    } else {
        QCOMPARE(listed.size(), done ? 0 : 1);
    }
}

void TestServiceAccounts::news_line() {
    auto news = [&] { return _service->get("/important_news"); };
    QCOMPARE(news().status, 200L);
    // QString() compares equal to any empty string, so this accepts an empty message as well as a
    // missing one.
    QCOMPARE(news().json().value("message").toString(), QString());
    // The command is pointed at the data directory of the running service, and the next request
    // already gets the new text, without a restart. Passing an empty text, as below, clears the
    // line again.
    QCOMPARE(_service->run_command({"news", "--data", _service->data_dir(), "Maintenance at 22:00 UTC"}), 0);
    QCOMPARE(news().json().value("message").toString(), QString("Maintenance at 22:00 UTC"));
    QCOMPARE(_service->run_command({"news", "--data", _service->data_dir(), ""}), 0);
    QCOMPARE(news().json().value("message").toString(), QString());
}

void TestServiceAccounts::get_config_requires_basic_auth() {
    QCOMPARE(_service->get("/get_config").status, 401L);
    QCOMPARE(_service->get("/get_config", _alice.username, "wrong").status, 401L);
    // The password is a valid one but is paired with an unknown name. Together with the two calls
    // above this covers missing credentials, a wrong password and a wrong user.
    QCOMPARE(_service->get("/get_config", "nobody", _alice.mqtt_password).status, 401L);
    const auto reply = _service->get("/get_config", _alice.username, _alice.mqtt_password);
    QCOMPARE(reply.status, 200L);
    const auto config = reply.json();
    // The placeholder is sent as it stands, for the client to fill in. With Alice's username it
    // gives the topic that publish_as writes to.
    QCOMPARE(config.value("topic_template").toString(), QString("ostrelo/{username}/channel"));
    // 100 * 1024 * 1024 is 104857600 bytes. The LL suffix gives the expected value the 64-bit type
    // that toInteger() returns, as QCOMPARE wants the same type on both sides.
    QCOMPARE(config.value("max_file_size").toInteger(), 100LL * 1024 * 1024);
    QCOMPARE(config.value("mqtt_broker").toString(), _service->mqtt_host());
    QCOMPARE(config.value("mqtt_port").toInt(), _service->mqtt_port());
    // Without the plain-HTTP relay, the relay is the API's own HTTPS origin with port 0.
    QCOMPARE(config.value("file_transfer_host").toString(), _service->api());
    QCOMPARE(config.value("file_transfer_port").toInt(), 0);
}

void TestServiceAccounts::bad_input_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body"); // $EMAIL $USER $PASS $DEVICE $OTHER_DEVICE stand for the fixture's values
    QTest::addColumn<int>("status");

    const QString creds = R"("email": "$EMAIL", "username": "$USER", "password": "$PASS")";
    auto row = [](const char* name, const QString& method, const QString& path, const QString& body, int status) {
        QTest::newRow(name) << method << path << body << status;
    };
    row("malformed JSON", "POST", "/sign_in", R"({"email": "$EMAIL", )", 400);
    row("body is an array", "POST", "/sign_in", R"(["$EMAIL"])", 400);
    row("missing field", "POST", "/sign_in", R"({"email": "$EMAIL"})", 400);
    row("wrong type", "POST", "/sign_in", R"({"email": "$EMAIL", "password": 12345678})", 400);
    row("unknown address", "POST", "/sign_in", R"({"email": "nobody@example.com", "password": "whatever-pw"})", 401);
    row("wrong password", "POST", "/sign_in", R"({"email": "$EMAIL", "password": "wrong-password"})", 401);
    row("not an e-mail address", "POST", "/sign_up_request",
        R"({"first_name": "a", "last_name": "b", "email": "not-an-address", "password": "long-enough"})", 400);
    row("password too short", "POST", "/sign_up_request",
        R"({"first_name": "a", "last_name": "b", "email": "new@example.com", "password": "short"})", 400);
    row("address already signed up", "POST", "/sign_up_request",
        R"({"first_name": "a", "last_name": "b", "email": "$EMAIL", "password": "long-enough"})", 409);
    row("code never sent", "POST", "/sign_up_verify", R"({"email": "nobody@example.com", "token": "123456"})", 400);
    row("new password without code", "POST", "/update_password",
        R"({"email": "$EMAIL", "token": "123456", "password": "new-password"})", 400);
    row("unknown user", "POST", "/register_device",
        R"({"email": "$EMAIL", "username": "nobody", "password": "$PASS", "operating_system": "linux"})", 401);
    row("wrong MQTT password", "POST", "/get_devices",
        R"({"email": "$EMAIL", "username": "$USER", "password": "wrong"})", 401);
    row("e-mail of another account", "POST", "/get_devices",
        R"({"email": "other@example.com", "username": "$USER", "password": "$PASS"})", 401);
    row("os of wrong type", "POST", "/register_device", "{" + creds + R"(, "operating_system": 7})", 400);
    row("alias for unknown device", "POST", "/set_device_alias",
        "{" + creds + R"(, "device_id": "nope", "alias": "x"})", 404);
    row("alias for other account's device", "POST", "/set_device_alias",
        "{" + creds + R"(, "device_id": "$OTHER_DEVICE", "alias": "mine"})", 404);
    row("alias of wrong type", "POST", "/set_device_alias", "{" + creds + R"(, "device_id": "$DEVICE", "alias": 5})",
        400);
    // A NUL is refused on every engine alike (PostgreSQL's text cannot hold one).
    const QString nul = QStringLiteral("\\u0000"); // JSON's escape, as text
    row("NUL in an alias", "POST", "/set_device_alias",
        "{" + creds + R"(, "device_id": "$DEVICE", "alias": "a)" + nul + R"(b"})", 400);
    row("NUL in a name", "POST", "/sign_up_request",
        R"({"first_name": "a)" + nul +
            R"(b", "last_name": "b", "email": "nul@example.com", "password": "long-enough"})",
        400);
    row("remove other account's device", "POST", "/remove_device", "{" + creds + R"(, "device_id": "$OTHER_DEVICE"})",
        404);
    row("key of wrong type", "POST", "/store_e2e_key", "{" + creds + R"(, "encrypted_key": 1})", 400);
    row("empty key", "POST", "/store_e2e_key", "{" + creds + R"(, "encrypted_key": ""})", 400);
    row("join unknown wormhole", "POST", "/wormhole/join",
        R"({"username": "$USER", "password": "$PASS", "wormhole_id": "ZZZZZZZZ", "device_id": "$DEVICE"})", 404);
    row("wormhole with other account's device", "POST", "/wormhole/create",
        R"({"username": "$USER", "password": "$PASS", "device_id": "$OTHER_DEVICE", "ttl_minutes": 15})", 404);
    row("ttl not whole", "POST", "/wormhole/create",
        R"({"username": "$USER", "password": "$PASS", "device_id": "$DEVICE", "ttl_minutes": 1.5})", 400);
    row("ttl too long", "POST", "/wormhole/create",
        R"({"username": "$USER", "password": "$PASS", "device_id": "$DEVICE", "ttl_minutes": 100000})", 400);
    row("members of unknown wormhole", "POST", "/wormhole/members",
        R"({"username": "$USER", "password": "$PASS", "wormhole_id": "ZZZZZZZZ"})", 404);
    row("leave unknown wormhole", "POST", "/wormhole/leave",
        R"({"username": "$USER", "password": "$PASS", "wormhole_id": "ZZZZZZZZ", "device_id": "$DEVICE"})", 404);
    const QString transfer = R"("mqtt_username": "$USER", "mqtt_password": "$PASS")";
    row("token for path-like file id", "POST", "/file_transfer/create",
        "{" + transfer + R"(, "file_id": "../x", "sender_device_id": "$DEVICE", "receiver_device_id": "$DEVICE"})",
        400);
    row("token from unknown sender", "POST", "/file_transfer/create",
        "{" + transfer +
            R"(, "file_id": "6f1c1f7e-8a51-4d0b-9b9e-0c6a2f1d3e4b", "sender_device_id": "nope", "receiver_device_id": "$DEVICE"})",
        404);
    row("token to unknown receiver", "POST", "/file_transfer/create",
        "{" + transfer +
            R"(, "file_id": "6f1c1f7e-8a51-4d0b-9b9e-0c6a2f1d3e4b", "sender_device_id": "$DEVICE", "receiver_device_id": "nope"})",
        404);
    row("token with wrong password", "POST", "/file_transfer/create",
        R"({"mqtt_username": "$USER", "mqtt_password": "wrong", "file_id": "6f1c1f7e-8a51-4d0b-9b9e-0c6a2f1d3e4b", "sender_device_id": "$DEVICE", "receiver_device_id": "$DEVICE"})",
        401);
    row("unknown path", "POST", "/no_such_endpoint", "{}", 404);
    row("GET on a POST endpoint", "GET", "/get_devices", "", 405);
    row("JSON body too large", "POST", "/sign_in",
        R"({"email": "$EMAIL", "password": ")" + QString(70000, 'x') + R"("})", 413);
}

void TestServiceAccounts::bad_input() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(int, status);
    body.replace("$EMAIL", _alice.email)
        .replace("$USER", _alice.username)
        .replace("$PASS", _alice.mqtt_password)
        .replace("$OTHER_DEVICE", _bob_device)
        .replace("$DEVICE", _alice_device);

    const auto before = account_state(_alice);
    const auto other_before = account_state(_bob);
    // With Alice's certificate, which some calls want before they judge the rest.
    const auto reply = method == "GET" ? _service->get(path) : _service->post_raw(path, body.toUtf8(), _alice);
    QCOMPARE(reply.status, static_cast<long>(status));
    QVERIFY2(!error_text(reply).isEmpty(), reply.body.constData());
    // Nothing changed for either account, and the password still works.
    QCOMPARE(account_state(_alice), before);
    QCOMPARE(account_state(_bob), other_before);
    QCOMPARE(_service->post("/sign_in", {{"email", _alice.email}, {"password", _alice.password}}).status, 200L);
}

void TestServiceAccounts::sign_in_guessing_is_throttled_per_client_address() {
    // Spread over many addresses, guesses from one client still meet a limit (a service of its own, as this
    // refuses every failing sign-in from the test's address for a while).
    LocalService service;
    QVERIFY2(service.ok(), qPrintable(service.error()));
    const auto account = service.create_account({}, "the-right-password");
    // Each address is tried once, so none gets near the five failures allowed per account. The 20
    // add up only for the client that sends them.
    for (int i = 0; i < 20; ++i) {
        const auto email = QStringLiteral("spray-%1@example.com").arg(i);
        QCOMPARE(service.post("/sign_in", {{"email", email}, {"password", "guess"}}).status, 401L);
    }
    // This account has no failures of its own and the password is right, so the refusal can come
    // only from the client's total.
    const auto refused = service.post("/sign_in", {{"email", account.email}, {"password", "the-right-password"}});
    QCOMPARE(refused.status, 429L);
    QVERIFY2(error_text(refused).contains("from this address"), refused.body.constData());
}

void TestServiceAccounts::parallel_sign_in_guesses_meet_the_limit() {
    // Guesses sent all at once are counted before any password is hashed: exactly the free failures are
    // judged, every other one is refused with Retry-After.
    LocalService service;
    QVERIFY2(service.ok(), qPrintable(service.error()));
    const auto account = service.create_account({}, "the-right-password");
    auto count = [](const QList<CurlAnswer>& answers, int status) {
        return std::count_if(answers.begin(), answers.end(), [&](const CurlAnswer& a) { return a.status == status; });
    };
    QList<QJsonObject> guesses;
    // 30, not more: the server's per-address connection cap must not refuse any of them.
    for (int i = 0; i < 30; ++i) {
        guesses.append({{"email", account.email}, {"password", QStringLiteral("guess-%1").arg(i)}});
    }
    auto answers = post_in_parallel(service, "/sign_in", guesses);
    QCOMPARE(count(answers, 401), 5);
    QCOMPARE(count(answers, 429), 25);
    for (const auto& a : answers) {
        QVERIFY(a.status != 429 || a.retry_after > 0);
    }
    // Spread over many addresses, the client address's own limit holds the same way: 5 failures are counted
    // already, 15 more are judged.
    guesses.clear();
    for (int i = 0; i < 30; ++i) {
        guesses.append({{"email", QStringLiteral("spray-%1@example.com").arg(i)}, {"password", "guess"}});
    }
    answers = post_in_parallel(service, "/sign_in", guesses);
    QCOMPARE(count(answers, 401), 15);
    QCOMPARE(count(answers, 429), 15);

    // The counts are kept in the database: a restart does not lift them.
    QVERIFY(service.stop());
    QVERIFY2(service.start(), qPrintable(service.error()));
    QCOMPARE(service.post("/sign_in", {{"email", account.email}, {"password", "after-restart"}}).status, 429L);
}

void TestServiceAccounts::processes_over_one_database_share_the_limits() {
    LocalService first;
    QVERIFY2(first.ok(), qPrintable(first.error()));
    if (first.database().isEmpty()) {
        QSKIP("a SQLite folder belongs to one process");
    }
    // A second process of the same service: its own folder with the same sealing key, the same database.
    QTemporaryDir dir;
    LocalService::Options options;
    options.data_dir = dir.filePath("second");
    QVERIFY(QDir().mkpath(options.data_dir));
    QVERIFY(QFile::copy(first.data_dir() + "/sealing.key", options.data_dir + "/sealing.key"));
    options.extra_args = QStringList{"--database", first.database()};
    LocalService second(options);
    QVERIFY2(second.ok(), qPrintable(second.error()));

    const auto account = first.create_account({}, "the-right-password");
    QCOMPARE(second.sign_in(account.email, "the-right-password").mqtt_password, account.mqtt_password);
    // 30 guesses at once, half to each process: still exactly the free failures are judged.
    QList<QJsonObject> guesses;
    for (int i = 0; i < 30; ++i) {
        guesses.append({{"email", account.email}, {"password", QStringLiteral("guess-%1").arg(i)}});
    }
    const auto answers = post_in_parallel({&first, &second}, "/sign_in", guesses);
    QCOMPARE(std::count_if(answers.begin(), answers.end(), [](const CurlAnswer& a) { return a.status == 401; }), 5);
    QCOMPARE(std::count_if(answers.begin(), answers.end(), [](const CurlAnswer& a) { return a.status == 429; }), 25);
}

void TestServiceAccounts::reset_request_does_not_tell_accounts_apart() {
    const auto account = _service->create_account();
    const QString stranger = "no-such-user@example.com";
    const auto known = _service->post("/reset_request", {{"email", account.email}});
    const auto unknown = _service->post("/reset_request", {{"email", stranger}});
    QCOMPARE(known.status, 200L);
    QCOMPARE(unknown.status, known.status);
    // The message may repeat the address it was asked about, so both are replaced by the same word
    // before the comparison. Everything else has to be identical, down to the last byte.
    QCOMPARE(QString::fromUtf8(unknown.body).replace(stranger, "ADDRESS"),
             QString::fromUtf8(known.body).replace(account.email, "ADDRESS"));
    // Only the mail, which reaches the address's owner, tells the cases apart.
    QVERIFY(!_service->latest_code(account.email).isEmpty());
    QVERIFY(_service->latest_code(stranger).isEmpty());
    QFile outbox(_service->data_dir() + "/outbox.txt");
    QVERIFY(outbox.open(QIODevice::ReadOnly));
    // The address without an account gets a note instead of a code, so somebody who mistyped or
    // forgot which address they used learns of it by mail and not from the reply.
    QVERIFY(outbox.readAll().contains((stranger + "  password reset asked for, but no account").toUtf8()));
    // Unknown addresses meet the same limit per address as accounts do (5 requests, then 429).
    for (int i = 0; i < 4; ++i) {
        // One request was made above and these are four more, which makes five. The next one is
        // the first to be refused.
        QCOMPARE(_service->post("/reset_request", {{"email", stranger}}).status, 200L);
    }
    QCOMPARE(_service->post("/reset_request", {{"email", stranger}}).status, 429L);
}

void TestServiceAccounts::sign_up_requests_are_bounded() {
    LocalService::Options options;
    options.extra_args = {"--max-pending-codes", "5"};
    LocalService service(options);
    QVERIFY2(service.ok(), qPrintable(service.error()));
    const auto existing = service.create_account();
    auto sign_up = [&](const QString& email) {
        return service.post("/sign_up_request",
                            {{"first_name", "F"}, {"last_name", "L"}, {"email", email}, {"password", "long-enough"}});
    };
    // The pending codes are bounded: a full table refuses new ones and mails nothing.
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(sign_up(QStringLiteral("pending-%1@example.com").arg(i)).status, 200L);
    }
    const auto full = sign_up("one-too-many@example.com");
    QCOMPARE(full.status, 503L);
    QVERIFY(!error_text(full).isEmpty());
    QVERIFY(service.latest_code("one-too-many@example.com").isEmpty());
    // Expired codes make room first.
    service.exec_sql("UPDATE pending_codes SET expires_at = 1 WHERE email = 'pending-0@example.com'");
    QCOMPARE(sign_up("one-too-many@example.com").status, 200L);

    // One client address gets 60 sign-up and reset requests at once (8 used so far), asking about an existing
    // account included; then every such request is refused with Retry-After, whatever the address asked about.
    for (int i = 8; i < 60; ++i) {
        QCOMPARE(sign_up(existing.email).status, 409L);
    }
    const auto refused = sign_up(existing.email);
    QCOMPARE(refused.status, 429L);
    QVERIFY2(error_text(refused).contains("from this address"), refused.body.constData());
    QCOMPARE(sign_up("fresh@example.com").status, 429L);
    QCOMPARE(service.post("/reset_request", {{"email", existing.email}}).status, 429L);
    QVERIFY(service.latest_code("fresh@example.com").isEmpty());
}

// Runs the tests with a QCoreApplication and no GUI, so they need no display.
QTEST_GUILESS_MAIN(TestServiceAccounts)
#include "test_service_accounts.moc"
