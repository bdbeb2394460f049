#pragma once
// Test fixture: a private ostrelo-service (REST API and relay over HTTPS, a real mosquitto over TLS) with a
// temporary data folder and system-chosen ports, started by the constructor and stopped (SIGTERM) by the
// destructor. Use one per test case or per test class; instances never share state.
//
//     ostrelo::test::LocalService service;            // starts; QVERIFY2(service.ok(), qPrintable(service.error()))
//     qputenv("OSTRELO_API_BASE_URL", service.api().toUtf8());
//     qputenv("OSTRELO_CA_FILE", service.ca_file().toUtf8());
//     auto account = service.create_account();         // signed up through the real e-mail-code flow
//     auto device = service.register_device(account);
//
// Calls block (bounded) and may be made from any one thread at a time. Failures of the helpers throw
// std::runtime_error with the service's answer in the message.
//
// With OSTRELO_TEST_POSTGRESQL set to the socket folder of a running PostgreSQL server (scripts/test-postgresql
// starts a private one), the service keeps its state there instead of in SQLite: each data folder gets a database
// of its own, made on first use, so instances still never share state and a restart on the same folder finds its
// data again.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace ostrelo::test {

struct HttpReply {
    long status = 0; // 0: no HTTP answer at all, see `error`
    QByteArray body;
    QString error; // transport failure, empty when an answer came
    QJsonObject json() const;
};

struct ServiceAccount {
    QString email;
    QString password;      // the account password (sign-in)
    QString username;      // the MQTT user name
    QString mqtt_password; // the MQTT password, also the credential of later REST calls
    QByteArray ca_pem;     // decoded from the credentials answer
    QByteArray cert_pem;
    QByteArray key_pem;
    QJsonObject credentials; // the credentials answer as received
};

class LocalService {
public:
    struct Options {
        // Serve the relay on a separate plain-HTTP port, so /get_config hands out host and non-zero port.
        bool relay_over_plain_http = false;
        qint64 max_file_size = -1; // -1: the service's default (100 MiB)
        QStringList extra_args;
        QString data_dir; // empty: a fresh temporary folder, removed afterwards
    };

    LocalService();
    explicit LocalService(Options options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    bool ok() const;
    QString error() const;

    // Stops with SIGTERM and waits (bounded); true when the service ended with status 0.
    bool stop();
    // Starts again on the same data folder (after stop()); ports are chosen afresh.
    bool start();

    QString api() const;     // HTTPS origin, e.g. "https://127.0.0.1:40123"
    QString ca_file() const; // the CA certificate that the HTTPS server and the broker verify against
    QString mqtt_host() const;
    int mqtt_port() const;
    QString relay_origin() const; // the plain-HTTP relay origin, or api() without relay_over_plain_http
    qint64 pid() const;
    QString data_dir() const;
    // Empty for SQLite (DATA/service.db), else the PostgreSQL connection URI the service was given.
    QString database() const;
    static QString executable();
    // The socket folder from OSTRELO_TEST_POSTGRESQL, empty when the tests run on SQLite.
    static QString postgresql_socket_dir();
    // On PostgreSQL the connection URI of the database of `data_dir` (made if need be, so a new folder gets an
    // empty one); "" on SQLite.
    static QString database_for(const QString& data_dir);

    // Runs statements on the service's database, as an operator would (tests move expiry times into the past
    // with it instead of waiting); throws with the engine's message when they fail.
    void exec_sql(const QString& sql) const;
    // The first column of the first row of `sql`, with `argument` bound to its one `?`; empty when no row.
    QString query_text(const QString& sql, const QString& argument) const;

    // Points the client code of this process at this service: OSTRELO_API_BASE_URL and OSTRELO_CA_FILE.
    void point_clients_here() const;

    // JSON POST / GET against the API, trusting ca_file(); GET sends HTTP Basic when a user is given.
    HttpReply post(const QString& path, const QJsonObject& body) const;
    HttpReply post_raw(const QString& path, const QByteArray& body) const;
    // The same, presenting the client certificate and key of `holder` (its cert_pem, key_pem) in the handshake.
    HttpReply post(const QString& path, const QJsonObject& body, const ServiceAccount& holder) const;
    HttpReply post_raw(const QString& path, const QByteArray& body, const ServiceAccount& holder) const;
    HttpReply get(const QString& path, const QString& user = {}, const QString& password = {}) const;

    // Runs `ostrelo-service codes --data DIR EMAIL`: the newest unexpired code for the address, or "" if none.
    QString latest_code(const QString& email) const;
    // Signs up through /sign_up_request, the printed code and /sign_up_verify. Empty email: a fresh address.
    ServiceAccount create_account(const QString& email = {}, const QString& password = "correct horse battery");
    ServiceAccount sign_in(const QString& email, const QString& password) const;
    QString register_device(const ServiceAccount& account, const QString& operating_system = "linux") const;
    // A relay token for `file_id` from /file_transfer/create, signed with the account's MQTT credentials;
    // throws when the service gives none.
    QString transfer_token(const ServiceAccount& account, const QString& file_id, const QString& sender_device,
                           const QString& receiver_device) const;
    // Writes ca.pem, cert.pem and key.pem of the account into `dir` (created if needed); returns their paths.
    QStringList write_pem_files(const ServiceAccount& account, const QString& dir) const;
    // Runs the service executable with `args` (e.g. {"news", "--data", dir, "text"}); returns its exit status.
    // The `codes` and `news` commands get this service's --database.
    int run_command(const QStringList& args, QByteArray* output = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace ostrelo::test
