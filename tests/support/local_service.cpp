/*
 * Runs the ostrelo-service executable as a child process for tests and drives it through its HTTP
 * API, its command line and its database. A start launches the process, then polls service.json in
 * the data folder until that file carries the child's pid; the parsed file is kept and supplies
 * the addresses that requests and accessors use. The account helpers build on this: they post
 * requests, fetch the sign-up code by running the same executable with a subcommand, and pack the
 * answers into ServiceAccount. Storage is SQLite in the data folder, or PostgreSQL when an
 * environment variable names a socket folder. HTTP statuses are returned to the caller by the
 * plain request methods, while the account helpers throw on anything but 200.
 */
#include "tests/support/local_service.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QCryptographicHash>

#include <curl/curl.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <mutex>
#include <stdexcept>

#ifndef OSTRELO_SERVICE_EXE
#error "OSTRELO_SERVICE_EXE must name the ostrelo-service executable"
#endif

namespace ostrelo::test {

namespace {

// Applied twice by start(), once to launching the process and once to waiting for service.json, so
// a failing start can take about 60 seconds before the kill.
constexpr int START_TIMEOUT_MS = 30000;
// Also the time limit for a subcommand in run_command().
constexpr int STOP_TIMEOUT_MS = 15000;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl calls this once per received piece, so it must append, not assign. Returning anything
// but size * count would make libcurl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<QByteArray*>(out)->append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

// A non-null post_body makes the request a POST, even when the body is empty; null leaves
// libcurl's default, GET. Only a failed transfer fills reply.error. In that case the status is not
// set here, and the body may hold whatever arrived before the failure.
HttpReply http_request(const QString& url, const QString& ca_file, const QByteArray* post_body, const QString& user,
                       const QString& password, const ServiceAccount* certificate_holder = nullptr) {
    static std::once_flag once;
    // The global set-up must come before the first handle and is not thread-safe in every libcurl
    // build, so concurrent first requests are made to wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpReply reply;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    const auto url8 = url.toUtf8();
    const auto ca8 = ca_file.toUtf8();
    const auto user8 = user.toUtf8();
    const auto password8 = password.toUtf8();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url8.constData());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca8.constData());
    // Keeps libcurl from using signals for its timeouts, which would disturb a test process with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    if (post_body) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        // libcurl keeps this pointer and does not copy the data, so the caller's byte array must
        // stay alive and unchanged until curl_easy_perform() returns.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->constData());
        // With an explicit size the body may contain zero bytes; without it libcurl would measure
        // it with strlen().
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    }
    if (!user.isEmpty()) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user8.constData());
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password8.constData());
    }
    if (certificate_holder) {
        // The struct wants a non-const pointer, hence the cast. CURL_BLOB_COPY makes libcurl take
        // its own copy of the PEM bytes, so it does not matter that both structs go out of scope
        // before the transfer starts.
        curl_blob cert{const_cast<char*>(certificate_holder->cert_pem.constData()),
                       static_cast<size_t>(certificate_holder->cert_pem.size()), CURL_BLOB_COPY};
        curl_blob key{const_cast<char*>(certificate_holder->key_pem.constData()),
                      static_cast<size_t>(certificate_holder->key_pem.size()), CURL_BLOB_COPY};
        curl_easy_setopt(curl.get(), CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(curl.get(), CURLOPT_SSLKEY_BLOB, &key);
    }
    const auto rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        reply.error = QString::fromUtf8(curl_easy_strerror(rc));
        return reply;
    }
    // A 4xx or 5xx answer also arrives here, as a completed transfer. The pointer passes through
    // variadic arguments unconverted, so the field must be a long.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

using PgConnection = std::unique_ptr<PGconn, void (*)(PGconn*)>;

// Never returns an unusable connection: it throws with libpq's message. The owner is set up before
// the status check because libpq requires PQfinish() even after a failed connect.
PgConnection pg_connect(const QString& url) {
    PgConnection c(PQconnectdb(url.toUtf8().constData()), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + url.toStdString() + ": " + PQerrorMessage(c.get()));
    }
    // Without this libpq prints server notices to standard error, into the test's output.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

QString pg_url(const QString& socket_dir, const QString& database) {
    return QStringLiteral("postgresql:///%1?host=%2&user=ostrelo").arg(database, socket_dir);
}

// The database of a data folder: named after the folder's path, made when it is not there yet.
QString pg_database_for(const QString& socket_dir, const QString& data_dir) {
    // The same folder gives the same name, so a service started again on it finds its data. The
    // 8-character prefix plus 24 hex digits make 32 characters, well within PostgreSQL's 63-byte
    // limit, beyond which names are cut.
    const QString name =
        "ostrelo_" +
        QString::fromLatin1(QCryptographicHash::hash(QDir(data_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256)
                                .toHex()
                                .left(24));
    // The wanted database may not exist yet, so the connection goes to the standard postgres
    // database.
    auto c = pg_connect(pg_url(socket_dir, "postgres"));
    // The name is made here of hex digits only; CREATE DATABASE takes no parameters.
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(
        PQexec(c.get(), ("CREATE DATABASE " + name).toUtf8().constData()), PQclear);
    // 42P04 is PostgreSQL's code for a database that already exists, which counts as success here.
    // The field is null when the error did not come from the server, for instance on a lost
    // connection, and that case throws.
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && !(state && std::string(state) == "42P04")) {
        throw std::runtime_error("cannot create the test database: " + std::string(PQerrorMessage(c.get())));
    }
    return pg_url(socket_dir, name);
}

// The body and the error go in through a single arg() call, which substitutes both in one pass.
// With separate calls, a body containing "%4" would be taken for the next placeholder.
[[noreturn]] void fail(const QString& what, const HttpReply& reply) {
    throw std::runtime_error(QStringLiteral("%1 failed: HTTP %2 %3 %4")
                                 .arg(what)
                                 .arg(reply.status)
                                 .arg(QString::fromUtf8(reply.body), reply.error)
                                 .toStdString());
}

} // namespace

// A body that is not a JSON object gives an empty object, so reading a field from it gives an
// empty string or 0. The helpers below rely on this when they test for an empty token or device
// id.
QJsonObject HttpReply::json() const {
    return QJsonDocument::fromJson(body).object();
}

struct LocalService::Impl {
    Options options;
    // Null when the caller supplied the data folder, which is then left in place. Declared before
    // the process, so it is destroyed after it and the folder outlives the child that writes
    // there.
    std::unique_ptr<QTemporaryDir> temp;
    QString dir;
    QProcess process;
    // Filled by the constructor or start(), which report failure here instead of throwing.
    QString error;
    // Contents of service.json from the last successful start. stop() does not clear it, so the
    // accessors go on giving the last known addresses.
    QJsonObject info;
    QString database; // empty: SQLite
    // Set by start() once the pid has matched and cleared by stop(); ok() reports this flag.
    bool running = false;
};

LocalService::LocalService() : LocalService(Options{}) {}

// Does not throw when the database or the service cannot be set up: callers must check ok() and
// read error(). The database is settled before start() because its URL becomes a command-line
// argument.
LocalService::LocalService(Options options) : _impl(std::make_unique<Impl>()) {
    _impl->options = std::move(options);
    if (_impl->options.data_dir.isEmpty()) {
        _impl->temp = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/ostrelo-service-test-XXXXXX");
        _impl->dir = _impl->temp->path() + "/data";
    } else {
        _impl->dir = _impl->options.data_dir;
    }
    if (const auto socket_dir = postgresql_socket_dir(); !socket_dir.isEmpty()) {
        try {
            _impl->database = pg_database_for(socket_dir, _impl->dir);
        } catch (const std::exception& e) {
            _impl->error = QString::fromUtf8(e.what());
            return;
        }
    }
    // The service's console (request lines, codes, broker restarts) goes into the test's output.
    _impl->process.setProcessChannelMode(QProcess::ForwardedChannels);
    start();
}

// Stopping first gives the service time to shut down properly before the temporary folder is
// removed.
LocalService::~LocalService() {
    stop();
}

// Can be called again after stop() to restart on the same folder and database, and does nothing
// when already running. Addresses are read anew each time, so fetch api() and mqtt_port() again
// after a restart and repeat point_clients_here().
bool LocalService::start() {
    if (_impl->running) {
        return true;
    }
    _impl->error.clear();
    // A service.json left by an earlier process names another pid and is not taken for this one's.
    const QString info_file = _impl->dir + "/service.json";
    QStringList args = {"--data", _impl->dir, "--port", "0", "--mqtt-port", "0"};
    if (!_impl->database.isEmpty()) {
        args << "--database" << _impl->database;
    }
    if (_impl->options.relay_over_plain_http) {
        args << "--relay-http-port"
             << "0";
    }
    // A negative limit means the option is not passed at all; 0 is passed on as a real value.
    if (_impl->options.max_file_size >= 0) {
        args << "--max-file-size" << QString::number(_impl->options.max_file_size);
    }
    args << _impl->options.extra_args;
    _impl->process.start(executable(), args);
    // This only tells that the program was launched, not that it accepts connections yet.
    if (!_impl->process.waitForStarted(START_TIMEOUT_MS)) {
        _impl->error = "cannot start " + executable() + ": " + _impl->process.errorString();
        return false;
    }
    // service.json appears once every server accepts connections; it names the pid that wrote it.
    QDeadlineTimer deadline(START_TIMEOUT_MS);
    while (!deadline.hasExpired()) {
        if (_impl->process.state() == QProcess::NotRunning) {
            _impl->error =
                QStringLiteral("ostrelo-service ended during start-up with status %1").arg(_impl->process.exitCode());
            return false;
        }
        QFile file(info_file);
        if (file.open(QIODevice::ReadOnly)) {
            const auto info = QJsonDocument::fromJson(file.readAll()).object();
            // A file caught half-written parses to an empty object, whose pid reads as 0 and
            // matches no child, so the loop simply tries again.
            if (info.value("pid").toInteger() == _impl->process.processId()) {
                _impl->info = info;
                _impl->running = true;
                return true;
            }
        }
        // Serves as the 20 ms pause between polls and also lets QProcess notice the child's end
        // without an event loop; the state check at the top of the loop depends on that.
        _impl->process.waitForFinished(20);
    }
    _impl->error = "ostrelo-service did not become ready in time";
    // A child that missed the deadline must not live on, holding the data folder and blocking
    // another start on the same QProcess.
    _impl->process.kill();
    _impl->process.waitForFinished(STOP_TIMEOUT_MS);
    return false;
}

// True only when the service ended by itself with status 0. A service that had already ended is
// judged by how it ended, and one that was never started counts as a success, since QProcess then
// reports a normal exit with code 0.
bool LocalService::stop() {
    if (_impl->process.state() == QProcess::NotRunning) {
        _impl->running = false;
        return _impl->process.exitStatus() == QProcess::NormalExit && _impl->process.exitCode() == 0;
    }
    _impl->process.terminate(); // SIGTERM
    // Having to kill the service makes the result false, even though the process is gone
    // afterwards.
    if (!_impl->process.waitForFinished(STOP_TIMEOUT_MS)) {
        _impl->process.kill();
        _impl->process.waitForFinished(STOP_TIMEOUT_MS);
        _impl->running = false;
        return false;
    }
    _impl->running = false;
    return _impl->process.exitStatus() == QProcess::NormalExit && _impl->process.exitCode() == 0;
}

bool LocalService::ok() const {
    return _impl->running;
}
QString LocalService::error() const {
    return _impl->error;
}
QString LocalService::api() const {
    return _impl->info.value("api").toString();
}
QString LocalService::ca_file() const {
    return _impl->info.value("ca_file").toString();
}
QString LocalService::mqtt_host() const {
    return _impl->info.value("mqtt_host").toString();
}
int LocalService::mqtt_port() const {
    return _impl->info.value("mqtt_port").toInt();
}
// The relay key is optional in service.json; without it the relay shares the API's origin.
QString LocalService::relay_origin() const {
    return _impl->info.contains("relay") ? _impl->info.value("relay").toString() : api();
}
qint64 LocalService::pid() const {
    return _impl->info.value("pid").toInteger();
}
QString LocalService::data_dir() const {
    return _impl->dir;
}
QString LocalService::database() const {
    return _impl->database;
}
// This variable is the switch between the two databases: unset or empty means SQLite.
QString LocalService::postgresql_socket_dir() {
    return qEnvironmentVariable("OSTRELO_TEST_POSTGRESQL");
}

// Not just a lookup: with PostgreSQL it creates the database if needed. A LocalService later
// opened on the same folder derives the same name and so uses that database.
QString LocalService::database_for(const QString& data_dir) {
    const auto socket_dir = postgresql_socket_dir();
    return socket_dir.isEmpty() ? QString() : pg_database_for(socket_dir, data_dir);
}

// Works over a connection of its own, beside a service that may be running. Statements that return
// rows are accepted, but their rows are dropped.
void LocalService::exec_sql(const QString& sql) const {
    if (!_impl->database.isEmpty()) {
        auto c = pg_connect(_impl->database);
        std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(c.get(), sql.toUtf8().constData()), PQclear);
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            throw std::runtime_error("SQL failed: " + std::string(PQerrorMessage(c.get())));
        }
        return;
    }
    sqlite3* db = nullptr;
    // Opened without the create flag, so a missing file is an error instead of a new empty
    // database.
    const int opened =
        sqlite3_open_v2((_impl->dir + "/service.db").toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it must be closed too, so
    // ownership is taken before the result is checked.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot open the service database");
    }
    // The service may hold a lock on the file; SQLite then retries for up to 5 seconds before
    // reporting it as busy.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied first, because the next line frees the buffer.
        const std::string message = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("SQL failed: " + message);
    }
}

// Gives the first column of the first row as text. No row and a NULL value both come back as an
// empty string, so the caller cannot tell them apart. The SQL must contain one ? for the argument
// and must return rows; on PostgreSQL a statement without a result set throws.
QString LocalService::query_text(const QString& sql, const QString& argument) const {
    const QByteArray argument8 = argument.toUtf8();
    if (!_impl->database.isEmpty()) {
        auto c = pg_connect(_impl->database);
        QString numbered = sql;
        // PostgreSQL numbers its parameters: "WHERE email = ?" becomes "WHERE email = $1". Every
        // question mark is replaced, including one inside a quoted literal.
        numbered.replace(QLatin1Char('?'), QLatin1String("$1"));
        const char* values[] = {argument8.constData()};
        std::unique_ptr<PGresult, void (*)(PGresult*)> result(
            PQexecParams(c.get(), numbered.toUtf8().constData(), 1, nullptr, values, nullptr, nullptr, 0), PQclear);
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            throw std::runtime_error("SQL failed: " + std::string(PQerrorMessage(c.get())));
        }
        return PQntuples(result.get()) > 0 ? QString::fromUtf8(PQgetvalue(result.get(), 0, 0)) : QString();
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2((_impl->dir + "/service.db").toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(db));
    }
    // Declared after the connection's owner so that it is finalized first; sqlite3_close() refuses
    // to close a connection that still has an open statement.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    sqlite3_bind_text(raw, 1, argument8.constData(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_ROW) {
        return {};
    }
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
}

QString LocalService::executable() {
    return QStringLiteral(OSTRELO_SERVICE_EXE);
}

HttpReply LocalService::post(const QString& path, const QJsonObject& body) const {
    return post_raw(path, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

HttpReply LocalService::post_raw(const QString& path, const QByteArray& body) const {
    return http_request(api() + path, ca_file(), &body, {}, {});
}

HttpReply LocalService::post(const QString& path, const QJsonObject& body, const ServiceAccount& holder) const {
    return post_raw(path, QJsonDocument(body).toJson(QJsonDocument::Compact), holder);
}

// Same request as the overload without a holder, but the TLS handshake presents the holder's
// certificate and key.
HttpReply LocalService::post_raw(const QString& path, const QByteArray& body, const ServiceAccount& holder) const {
    return http_request(api() + path, ca_file(), &body, {}, {}, &holder);
}

// Basic authentication is sent only when user is not empty.
HttpReply LocalService::get(const QString& path, const QString& user, const QString& password) const {
    return http_request(api() + path, ca_file(), nullptr, user, password);
}

// Runs the executable a second time as a separate process, so it works whether or not the service
// is up. Returns the exit code, or -1 when the command could not start, crashed or ran too long;
// after a failed start or a timeout, output is left untouched.
int LocalService::run_command(const QStringList& args, QByteArray* output) const {
    QStringList all = args;
    if (!_impl->database.isEmpty() && !all.isEmpty() && (all[0] == "codes" || all[0] == "news")) {
        // Both inserts go to position 1, so the value goes in first and the option lands in front
        // of it: "codes --data DIR" becomes "codes --database URL --data DIR".
        all.insert(1, _impl->database);
        all.insert(1, "--database");
    }
    QProcess p;
    p.start(executable(), all);
    if (!p.waitForFinished(STOP_TIMEOUT_MS)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output) {
        *output = p.readAllStandardOutput();
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString LocalService::latest_code(const QString& email) const {
    QByteArray out;
    if (run_command({"codes", "--data", _impl->dir, email}, &out) != 0) {
        return {};
    }
    // The pattern is anchored to the start of the whole output, so only its first line counts.
    // "123456 x" gives 123456, while a seven-digit number does not match because whitespace must
    // follow the sixth digit.
    static const QRegularExpression six_digits(QStringLiteral("^(\\d{6})\\s"));
    const auto match = six_digits.match(QString::fromUtf8(out));
    return match.hasMatch() ? match.captured(1) : QString();
}

// Goes through the real sign-up: request, code read back through the command line, then
// verification. Throws at the first step that fails.
ServiceAccount LocalService::create_account(const QString& email, const QString& password) {
    ServiceAccount account;
    // A random 64-bit number in hex keeps generated addresses from colliding when a database is
    // reused between runs.
    account.email = email.isEmpty()
                        ? QStringLiteral("user-%1@example.com").arg(QRandomGenerator::global()->generate64(), 0, 16)
                        : email;
    account.password = password;
    const auto request =
        post("/sign_up_request",
             {{"first_name", "Test"}, {"last_name", "User"}, {"email", account.email}, {"password", password}});
    if (request.status != 200) {
        fail("sign_up_request", request);
    }
    const auto code = latest_code(account.email);
    if (code.isEmpty()) {
        throw std::runtime_error("no code printed for " + account.email.toStdString());
    }
    const auto verify = post("/sign_up_verify", {{"email", account.email}, {"token", code}});
    if (verify.status != 200) {
        fail("sign_up_verify", verify);
    }
    const auto creds = verify.json();
    account.credentials = creds;
    account.username = creds.value("username").toString();
    // The password in the answer is the MQTT one, distinct from the account password passed in
    // above.
    account.mqtt_password = creds.value("password").toString();
    account.ca_pem = QByteArray::fromBase64(creds.value("ca").toString().toLatin1());
    account.cert_pem = QByteArray::fromBase64(creds.value("cert").toString().toLatin1());
    account.key_pem = QByteArray::fromBase64(creds.value("key").toString().toLatin1());
    return account;
}

// Fills the same fields as create_account() from a single request, with no code involved.
ServiceAccount LocalService::sign_in(const QString& email, const QString& password) const {
    const auto reply = post("/sign_in", {{"email", email}, {"password", password}});
    if (reply.status != 200) {
        fail("sign_in", reply);
    }
    ServiceAccount account;
    account.email = email;
    account.password = password;
    account.credentials = reply.json();
    account.username = account.credentials.value("username").toString();
    account.mqtt_password = account.credentials.value("password").toString();
    account.ca_pem = QByteArray::fromBase64(account.credentials.value("ca").toString().toLatin1());
    account.cert_pem = QByteArray::fromBase64(account.credentials.value("cert").toString().toLatin1());
    account.key_pem = QByteArray::fromBase64(account.credentials.value("key").toString().toLatin1());
    return account;
}

// Identifies the account by its MQTT password, not the sign-in password, so the account must come
// from create_account() or sign_in().
QString LocalService::register_device(const ServiceAccount& account, const QString& operating_system) const {
    const auto reply = post("/register_device", {{"email", account.email},
                                                 {"username", account.username},
                                                 {"password", account.mqtt_password},
                                                 {"operating_system", operating_system}});
    if (reply.status != 200 || reply.json().value("device_id").toString().isEmpty()) {
        fail("register_device", reply);
    }
    return reply.json().value("device_id").toString();
}

QString LocalService::transfer_token(const ServiceAccount& account, const QString& file_id,
                                     const QString& sender_device, const QString& receiver_device) const {
    const auto reply = post("/file_transfer/create", {{"file_id", file_id},
                                                      {"sender_device_id", sender_device},
                                                      {"receiver_device_id", receiver_device},
                                                      {"mqtt_username", account.username},
                                                      {"mqtt_password", account.mqtt_password}});
    // Reading the token before checking the status does no harm: an error answer without one gives
    // an empty string.
    const QString token = reply.json().value("token").toString();
    if (reply.status != 200 || token.isEmpty()) {
        fail("file_transfer/create", reply);
    }
    return token;
}

// The returned paths are in the fixed order CA, certificate, key, and callers can index them.
// Existing files are overwritten.
QStringList LocalService::write_pem_files(const ServiceAccount& account, const QString& dir) const {
    QDir().mkpath(dir);
    QStringList paths;
    const std::pair<const char*, const QByteArray*> files[] = {
        {"ca.pem", &account.ca_pem}, {"cert.pem", &account.cert_pem}, {"key.pem", &account.key_pem}};
    for (const auto& [name, data] : files) {
        const QString path = dir + "/" + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(*data) != data->size()) {
            throw std::runtime_error("cannot write " + path.toStdString());
        }
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        paths << path;
    }
    return paths;
}

// Changes the environment of the whole test process, which children started later inherit by
// default. Call it after a successful start, since before that both values are empty.
void LocalService::point_clients_here() const {
    qputenv("OSTRELO_API_BASE_URL", api().toUtf8());
    qputenv("OSTRELO_CA_FILE", ca_file().toUtf8());
}

} // namespace ostrelo::test
