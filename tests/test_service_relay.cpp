// Black-box tests of ostrelo-service's file relay: transfer tokens, streamed upload and download over HTTPS and
// over the optional plain-HTTP relay (both relay URL rules of /get_config), and the refused requests.

#include "ostrelo/e2e_crypto.h"
#include "ostrelo/http_client.h"
#include "ostrelo/http_transfer.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/local_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

using ostrelo::test::LocalService;
using ostrelo::test::ServiceAccount;

namespace {

struct RelayReply {
    long status = 0;
    QString error;
    QByteArray status_line;
    QByteArray content_length;
};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    QFile* source = nullptr; // request body
    QFile* sink = nullptr;   // response body; null: dropped
    qint64 sent = 0;
    qint64 abort_after = -1; // stop sending after this many bytes (a client that goes away)
    RelayReply* reply = nullptr;
};

std::size_t read_piece(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->abort_after >= 0 && t->sent >= t->abort_after) {
        return CURL_READFUNC_ABORT;
    }
    const auto n = t->source->read(buffer, static_cast<qint64>(size * count));
    t->sent += n;
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
}

std::size_t write_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->sink ? static_cast<std::size_t>(t->sink->write(data, static_cast<qint64>(size * count))) : size * count;
}

std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Transfer*>(user)->reply;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        reply->status_line = line;
    } else if (line.toLower().startsWith("content-length:")) {
        reply->content_length = line.mid(15).trimmed();
    }
    return size * count;
}

// The relay as the client uses it: POST with the exact Content-Length (never chunked), GET streamed to a file.
// `login` ("user:password"), when given, goes as HTTP Basic, as the client sends its MQTT login.
RelayReply relay_request(const QString& url, const QString& ca_file, const QString& token, QFile* upload,
                         QFile* download, qint64 abort_after = -1, qint64 declared_length = -1,
                         const QString& login = {}) {
    RelayReply reply;
    Transfer t{upload, download, 0, abort_after, &reply};
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers(
        curl_slist_append(nullptr, ("X-File-Token: " + token).toUtf8().constData()));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    const auto url8 = url.toUtf8();
    const auto ca8 = ca_file.toUtf8();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url8.constData());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca8.constData());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_piece);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    if (upload) {
        headers.reset(curl_slist_append(headers.release(), "Content-Type: application/octet-stream"));
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_piece);
        curl_easy_setopt(curl.get(), CURLOPT_READDATA, &t);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(declared_length >= 0 ? declared_length : upload->size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    const auto login8 = login.toUtf8();
    if (!login.isEmpty()) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl.get(), CURLOPT_USERPWD, login8.constData());
    }
    const auto rc = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    if (rc != CURLE_OK) {
        reply.error = QString::fromUtf8(curl_easy_strerror(rc));
    }
    return reply;
}

QString new_file_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void write_random_file(const QString& path, qint64 size) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray piece(1 << 20, '\0');
    for (qint64 left = size; left > 0; left -= piece.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
        QCOMPARE(f.write(piece.constData(), qMin<qint64>(left, piece.size())), qMin<qint64>(left, piece.size()));
    }
}

QByteArray sha256_of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result();
}

// A service with an account, a device and the relay origin that its /get_config hands out.
struct RelayFixture {
    std::unique_ptr<LocalService> service;
    ServiceAccount account;
    QString device;
    QString relay;

    explicit RelayFixture(LocalService::Options options) {
        service = std::make_unique<LocalService>(options);
        if (!service->ok()) {
            return;
        }
        account = service->create_account();
        device = service->register_device(account);
        const auto config = service->get("/get_config", account.username, account.mqtt_password).json();
        // The client's two rules: port 0 means the host is a whole origin; otherwise plain HTTP to host:port.
        const int port = config.value("file_transfer_port").toInt();
        const auto host = config.value("file_transfer_host").toString();
        relay = port == 0 ? host : QStringLiteral("http://%1:%2").arg(host).arg(port);
    }

    QString token(const QString& file_id, const ServiceAccount* as = nullptr, long* status = nullptr) const {
        const auto& a = as ? *as : account;
        const auto reply = service->post("/file_transfer/create", {{"file_id", file_id},
                                                                   {"sender_device_id", device},
                                                                   {"receiver_device_id", device},
                                                                   {"mqtt_username", a.username},
                                                                   {"mqtt_password", a.mqtt_password}});
        if (status) {
            *status = reply.status;
        }
        return reply.json().value("token").toString();
    }
    RelayReply upload(const QString& file_id, const QString& token, const QString& path, qint64 abort_after = -1,
                      qint64 declared_length = -1, const QString& login = {}) const {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return relay_request(relay + "/upload/" + file_id, service->ca_file(), token, &f, nullptr, abort_after,
                             declared_length, login);
    }
    RelayReply download(const QString& file_id, const QString& token, const QString& path,
                        const QString& login = {}) const {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return {};
        }
        return relay_request(relay + "/download/" + file_id, service->ca_file(), token, nullptr, &f, -1, -1, login);
    }
};

constexpr qint64 SMALL_LIMIT = 3 * 1024 * 1024;

// A raw TCP client of the plain-HTTP relay, from a chosen loopback source address, for clients that misbehave.
class RawClient {
public:
    RawClient(const QString& origin, const char* source = "127.0.0.1") {
        const QUrl url(origin);
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<quint16>(url.port()));
        ::inet_pton(AF_INET, url.host().toLatin1().constData(), &to.sin_addr);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~RawClient() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return _fd >= 0; }
    bool send(const QByteArray& bytes) const {
        return ::send(_fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // True once the server has closed the connection (end of stream or reset), waiting up to `wait_ms`. Any
    // answer bytes before the end are read and dropped.
    bool closed_by_server(int wait_ms) const {
        QDeadlineTimer deadline(wait_ms);
        for (;;) {
            pollfd p{_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(deadline.remainingTime()));
            if (ready <= 0) {
                return false;
            }
            char buffer[4096];
            const auto n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;
            }
        }
    }

private:
    int _fd = -1;
};

} // namespace

class TestServiceRelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void round_trip_data();
    void round_trip();
    void refused_requests_data();
    void refused_requests();
    void size_limit_allows_encryption_overhead();
    void interrupted_upload_keeps_the_previous_file();
    void file_id_belongs_to_its_first_account();
    void slow_clients_are_cut();
    void connections_per_address_are_capped();
    void tokens_are_bound_to_sender_and_receiver();
    void relay_quota_per_account();
    void idle_connections_do_not_lock_others_out();
    void answers_ranges_data();
    void answers_ranges();
    void resumed_download_data();
    void resumed_download();
    void resumed_upload_data();
    void resumed_upload();

private:
    // The account's login and key for the transfer functions, receiving into `folder`.
    ostrelo::TransferOptions transfer_options(const QString& folder, bool encrypted) const;
    std::unique_ptr<RelayFixture> _roomy; // plain HTTP with the default size limit, for multi-chunk files

    const RelayFixture& fixture(const QString& kind) const { return kind == "https" ? *_https : *_plain; }

    QTemporaryDir _dir;
    std::unique_ptr<RelayFixture> _https;
    std::unique_ptr<RelayFixture> _plain;
};

void TestServiceRelay::initTestCase() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    _https = std::make_unique<RelayFixture>(LocalService::Options{});
    QVERIFY2(_https->service->ok(), qPrintable(_https->service->error()));
    LocalService::Options plain;
    plain.relay_over_plain_http = true;
    plain.max_file_size = SMALL_LIMIT;
    _plain = std::make_unique<RelayFixture>(plain);
    QVERIFY2(_plain->service->ok(), qPrintable(_plain->service->error()));
    LocalService::Options roomy;
    roomy.relay_over_plain_http = true;
    _roomy = std::make_unique<RelayFixture>(roomy);
    QVERIFY2(_roomy->service->ok(), qPrintable(_roomy->service->error()));
    QVERIFY(_https->relay.startsWith("https://"));
    QVERIFY(_plain->relay.startsWith("http://"));
    QCOMPARE(_plain->relay, _plain->service->relay_origin());
}

void TestServiceRelay::round_trip_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("size");
    QTest::newRow("https, empty") << "https" << qint64(0);
    QTest::newRow("https, one byte") << "https" << qint64(1);
    QTest::newRow("https, 9 MiB and a bit") << "https" << qint64(9 * 1024 * 1024 + 7);
    QTest::newRow("plain http, 2 MiB") << "plain" << qint64(2 * 1024 * 1024);
}

void TestServiceRelay::round_trip() {
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    const auto& f = fixture(kind);
    const auto file_id = new_file_id();
    const auto token = f.token(file_id);
    QVERIFY(!token.isEmpty());
    const auto source = _dir.filePath("source");
    const auto target = _dir.filePath("target");
    write_random_file(source, size);

    const auto up = f.upload(file_id, token, source);
    QVERIFY2(up.status == 200, qPrintable(up.error + " " + up.status_line));
    // Upper-case ids name the same file.
    const auto down = f.download(file_id.toUpper(), token, target);
    QVERIFY2(down.status == 200, qPrintable(down.error + " " + down.status_line));
    QCOMPARE(down.content_length, QByteArray::number(size));
    QCOMPARE(QFileInfo(target).size(), size);
    QCOMPARE(sha256_of(target), sha256_of(source));
    // A second download (a retry, or the fallback after a LAN attempt) gets the same bytes.
    QCOMPARE(f.download(file_id, token, target).status, 200L);
    QCOMPARE(sha256_of(target), sha256_of(source));
}

void TestServiceRelay::refused_requests_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");  // $ID: an uploaded file's id; $OTHER: a second file's id
    QTest::addColumn<QString>("token"); // $TOKEN: the uploaded file's token; $OTHER_TOKEN: the second file's
    QTest::addColumn<long>("status");
    QTest::newRow("download, wrong token") << "https"
                                           << "GET"
                                           << "/download/$ID"
                                           << "wrong" << 403L;
    QTest::newRow("download, no token") << "https"
                                        << "GET"
                                        << "/download/$ID"
                                        << "" << 403L;
    QTest::newRow("download, token of another file") << "https"
                                                     << "GET"
                                                     << "/download/$ID"
                                                     << "$OTHER_TOKEN" << 403L;
    QTest::newRow("upload, wrong token") << "https"
                                         << "POST"
                                         << "/upload/$ID"
                                         << "wrong" << 403L;
    QTest::newRow("upload, token of another file") << "plain"
                                                   << "POST"
                                                   << "/upload/$ID"
                                                   << "$OTHER_TOKEN" << 403L;
    QTest::newRow("download, nothing uploaded") << "https"
                                                << "GET"
                                                << "/download/$OTHER"
                                                << "$OTHER_TOKEN" << 404L;
    QTest::newRow("download, path outside") << "https"
                                            << "GET"
                                            << "/download/..%2F..%2Fservice.db"
                                            << "$TOKEN" << 400L;
    QTest::newRow("upload, not a uuid") << "plain"
                                        << "POST"
                                        << "/upload/not-a-uuid"
                                        << "$TOKEN" << 400L;
    QTest::newRow("download, wrong method") << "https"
                                            << "POST"
                                            << "/download/$ID"
                                            << "$TOKEN" << 405L;
    QTest::newRow("upload too large") << "plain"
                                      << "POST"
                                      << "/upload/$ID"
                                      << "$TOKEN" << 413L;
    QTest::newRow("REST path on the plain relay") << "plain"
                                                  << "GET"
                                                  << "/important_news"
                                                  << "" << 404L;
}

void TestServiceRelay::refused_requests() {
    QFETCH(QString, kind);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, token);
    QFETCH(long, status);
    const auto& f = fixture(kind);
    const auto id = new_file_id();
    const auto id_token = f.token(id);
    const auto other = new_file_id();
    const auto other_token = f.token(other);
    const auto source = _dir.filePath("stored");
    write_random_file(source, 1000);
    QCOMPARE(f.upload(id, id_token, source).status, 200L);

    path.replace("$ID", id).replace("$OTHER", other);
    token.replace("$OTHER_TOKEN", other_token).replace("$TOKEN", id_token);
    const auto body = _dir.filePath("body");
    // The oversize upload declares a length just above the limit; the service answers before reading it.
    const bool oversize = status == 413;
    if (oversize) {
        write_random_file(body, 64 * 1024);
    } else {
        write_random_file(body, 500);
    }
    RelayReply reply;
    QFile upload(body);
    QVERIFY(upload.open(QIODevice::ReadOnly));
    QFile answer(_dir.filePath("answer"));
    QVERIFY(answer.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (method == "POST") {
        reply = relay_request(f.relay + path, f.service->ca_file(), token, &upload, &answer, -1,
                              oversize ? SMALL_LIMIT * 2 : -1);
    } else {
        reply = relay_request(f.relay + path, f.service->ca_file(), token, nullptr, &answer);
    }
    answer.close();
    QVERIFY2(reply.status == status,
             qPrintable(QString::number(reply.status) + " " + reply.status_line + " " + reply.error));
    QFile error_body(_dir.filePath("answer"));
    QVERIFY(error_body.open(QIODevice::ReadOnly));
    QVERIFY(error_body.readAll().contains("\"error\""));
    if (status == 403) {
        QVERIFY(reply.status_line.endsWith("Invalid token"));
    }
    // The stored file is untouched.
    QCOMPARE(f.download(id, id_token, _dir.filePath("check")).status, 200L);
    QCOMPARE(sha256_of(_dir.filePath("check")), sha256_of(source));
}

void TestServiceRelay::size_limit_allows_encryption_overhead() {
    // An encrypted file of exactly the limit travels as header + one 28-byte overhead per 4 MiB chunk.
    const qint64 limit_body = SMALL_LIMIT + 12 + 28;
    const auto id = new_file_id();
    const auto token = _plain->token(id);
    const auto source = _dir.filePath("limit");
    write_random_file(source, limit_body);
    QCOMPARE(_plain->upload(id, token, source).status, 200L);
    write_random_file(source, limit_body + 1);
    QCOMPARE(_plain->upload(id, token, source).status, 413L);
}

void TestServiceRelay::interrupted_upload_keeps_the_previous_file() {
    const auto id = new_file_id();
    const auto token = _https->token(id);
    const auto first = _dir.filePath("first");
    const auto second = _dir.filePath("second");
    write_random_file(first, 300 * 1024);
    write_random_file(second, 4 * 1024 * 1024);
    QCOMPARE(_https->upload(id, token, first).status, 200L);
    // The client goes away half-way: nothing of the second upload may replace the first.
    const auto cut = _https->upload(id, token, second, 2 * 1024 * 1024);
    QVERIFY(!cut.error.isEmpty());
    QCOMPARE(_https->download(id, token, _dir.filePath("after")).status, 200L);
    QCOMPARE(sha256_of(_dir.filePath("after")), sha256_of(first));
}

void TestServiceRelay::file_id_belongs_to_its_first_account() {
    const auto id = new_file_id();
    QVERIFY(!_https->token(id).isEmpty());
    // The same account may ask again (a retry); another account may not take the id over.
    QVERIFY(!_https->token(id).isEmpty());
    const auto stranger = _https->service->create_account();
    auto body = QJsonObject{{"file_id", id},
                            {"sender_device_id", _https->service->register_device(stranger)},
                            {"receiver_device_id", _https->device},
                            {"mqtt_username", stranger.username},
                            {"mqtt_password", stranger.mqtt_password}};
    QCOMPARE(_https->service->post("/file_transfer/create", body).status, 409L);
    // A fresh id is fine for the stranger, with a token to a device of another account.
    body["file_id"] = new_file_id();
    const auto reply = _https->service->post("/file_transfer/create", body);
    QCOMPARE(reply.status, 200L);
    QVERIFY(!reply.json().value("token").toString().isEmpty());
}

void TestServiceRelay::slow_clients_are_cut() {
    // Each client sends a byte a second, well inside the idle time-out that every byte used to renew. One drips
    // its request header; the other sends a whole upload header and then drips the body.
    const auto id = new_file_id();
    const auto token = _plain->token(id);
    RawClient header_drip(_plain->relay);
    RawClient body_drip(_plain->relay);
    QVERIFY(header_drip.connected() && body_drip.connected());
    const QByteArray header_bytes =
        "GET /download/" + id.toLatin1() + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(200, 'a');
    QVERIFY(body_drip.send("POST /upload/" + id.toLatin1() + " HTTP/1.1\r\nHost: x\r\nX-File-Token: " +
                           token.toLatin1() + "\r\nContent-Length: 100000\r\n\r\n"));
    bool header_cut = false;
    bool body_cut = false;
    bool normal_request_served = false;
    QDeadlineTimer deadline(40000);
    for (int i = 0; !(header_cut && body_cut) && !deadline.hasExpired(); ++i) {
        header_cut = header_cut || !header_drip.send(header_bytes.mid(i % header_bytes.size(), 1)) ||
                     header_drip.closed_by_server(0);
        body_cut = body_cut || !body_drip.send("x") || body_drip.closed_by_server(0);
        if (i == 3) {
            // Meanwhile the server serves others as usual.
            QCOMPARE(_plain->download(id, token, _dir.filePath("nothing-yet")).status, 404L);
            normal_request_served = true;
        }
        header_cut = header_cut || header_drip.closed_by_server(500);
        body_cut = body_cut || body_drip.closed_by_server(500);
    }
    QVERIFY(normal_request_served);
    QVERIFY2(header_cut, "a request header dripped a byte a second was never cut");
    QVERIFY2(body_cut, "a body dripped a byte a second was never cut");
    // The cut upload left nothing behind.
    QCOMPARE(_plain->download(id, token, _dir.filePath("still-nothing")).status, 404L);
}

void TestServiceRelay::connections_per_address_are_capped() {
    // One address fills its share of connections (they sit idle); its next connection is closed at once, while
    // another address is still served.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<RawClient>(_plain->relay, "127.0.0.2"));
        QVERIFY(held.back()->connected());
    }
    RawClient one_too_many(_plain->relay, "127.0.0.2");
    QVERIFY(one_too_many.connected()); // the kernel accepts; the server closes it
    QVERIFY(one_too_many.closed_by_server(10000));
    QVERIFY(!held.front()->closed_by_server(0));
    QVERIFY(!held.back()->closed_by_server(0));
    const auto id = new_file_id();
    QCOMPARE(_plain->download(id, _plain->token(id), _dir.filePath("other-address")).status, 404L);
    // Once they go, the address is served again.
    held.clear();
    QDeadlineTimer deadline(10000);
    bool served_again = false;
    while (!served_again && !deadline.hasExpired()) {
        RawClient again(_plain->relay, "127.0.0.2");
        served_again = again.send("GET /download/x HTTP/1.1\r\nHost: x\r\n\r\n") && !again.closed_by_server(200);
        if (!served_again) {
            QTest::qWait(50); // the server notices the closed connections on their threads
        }
    }
    QVERIFY(served_again);
}

void TestServiceRelay::tokens_are_bound_to_sender_and_receiver() {
    // The fixture's account sends to a device of Bob's account; Carol, a third account in the same wormhole,
    // saw the token on its topic.
    const auto& f = *_https;
    const auto bob = f.service->create_account();
    const auto bob_device = f.service->register_device(bob);
    const auto carol = f.service->create_account();
    const auto id = new_file_id();
    const auto token = f.service
                           ->post("/file_transfer/create", {{"file_id", id},
                                                            {"sender_device_id", f.device},
                                                            {"receiver_device_id", bob_device},
                                                            {"mqtt_username", f.account.username},
                                                            {"mqtt_password", f.account.mqtt_password}})
                           .json()
                           .value("token")
                           .toString();
    QVERIFY(!token.isEmpty());
    auto login = [](const ServiceAccount& a) -> QString { return a.username + ":" + a.mqtt_password; };
    const auto source = _dir.filePath("bound");
    const auto planted = _dir.filePath("planted");
    write_random_file(source, 200 * 1024);
    write_random_file(planted, 1000);

    // Only the sender's account uploads: not without a login, not the receiver, not a bystander.
    QCOMPARE(f.upload(id, token, planted).status, 401L);
    QCOMPARE(f.upload(id, token, planted, -1, -1, login(bob)).status, 403L);
    QCOMPARE(f.upload(id, token, planted, -1, -1, login(carol)).status, 403L);
    QCOMPARE(f.upload(id, token, planted, -1, -1, f.account.username + ":wrong").status, 401L);
    QCOMPARE(f.upload(id, token, source, -1, -1, login(f.account)).status, 200L);
    // Only the addressed receiver's account downloads.
    const auto got = _dir.filePath("bound-got");
    QCOMPARE(f.download(id, token, got).status, 401L);
    QCOMPARE(f.download(id, token, got, login(carol)).status, 403L);
    QCOMPARE(f.download(id, token, got, login(f.account)).status, 403L);
    const auto reply = f.download(id, token, got, login(bob));
    QCOMPARE(reply.status, 200L);
    QCOMPARE(sha256_of(got), sha256_of(source));
    // Inside one account the token alone still works, and so does the account's login.
    const auto own = new_file_id();
    const auto own_token = f.token(own);
    QCOMPARE(f.upload(own, own_token, source).status, 200L);
    QCOMPARE(f.download(own, own_token, got, login(f.account)).status, 200L);
    QCOMPARE(f.download(own, own_token, got, login(bob)).status, 403L);
}

void TestServiceRelay::relay_quota_per_account() {
    LocalService::Options options;
    options.extra_args = {"--relay-quota", "1000000", "--relay-quota-files", "3"};
    RelayFixture f(options);
    QVERIFY2(f.service->ok(), qPrintable(f.service->error()));
    QStringList ids;
    QStringList tokens;
    for (int i = 0; i < 5; ++i) {
        ids.append(new_file_id());
        tokens.append(f.token(ids.last()));
    }
    auto upload = [&](int i, qint64 size) {
        const auto path = _dir.filePath(QStringLiteral("quota-%1").arg(i));
        write_random_file(path, size);
        return f.upload(ids[i], tokens[i], path);
    };
    // Bytes: the refusal is a 413 whose status line carries the text the client shows.
    QCOMPARE(upload(0, 600000).status, 200L);
    const auto over = upload(1, 500000);
    QCOMPARE(over.status, 413L);
    QVERIFY2(over.status_line.contains("Relay quota exceeded"), over.status_line.constData());
    // Replacing a file counts only its new size.
    QCOMPARE(upload(0, 900000).status, 200L);
    // Files: three at once.
    QCOMPARE(upload(1, 50000).status, 200L);
    QCOMPARE(upload(2, 20000).status, 200L);
    const auto fourth = upload(3, 1000);
    QCOMPARE(fourth.status, 413L);
    QVERIFY2(fourth.status_line.contains("files on the relay"), fourth.status_line.constData());
    // An expired file is gone at once (not only at the next clean-up) and leaves room.
    f.service->exec_sql(QStringLiteral("UPDATE relay_files SET created_at = 1 WHERE file_id = '%1'").arg(ids[0]));
    QCOMPARE(f.download(ids[0], tokens[0], _dir.filePath("expired")).status, 403L);
    QCOMPARE(upload(3, 1000).status, 200L);

    // Uploads in progress count wherever they run: a claim that another process holds in the database takes
    // its room until it is released or its lease lapses. Replacing a file needs no room of its own otherwise.
    QCOMPARE(upload(3, 1000).status, 200L);
    const auto account = f.service->query_text("SELECT account_id FROM relay_files WHERE file_id = ?", ids[1]);
    QVERIFY(!account.isEmpty());
    f.service->exec_sql(QStringLiteral("INSERT INTO relay_claims(claim_id, account_id, bytes, expires_at) "
                                       "VALUES ('elsewhere', %1, 1000, %2)")
                            .arg(account)
                            .arg(QDateTime::currentMSecsSinceEpoch() + 3600 * 1000));
    const auto claimed = upload(3, 1000);
    QCOMPARE(claimed.status, 413L);
    QVERIFY2(claimed.status_line.contains("files on the relay"), claimed.status_line.constData());
    f.service->exec_sql("UPDATE relay_claims SET expires_at = 1 WHERE claim_id = 'elsewhere'");
    QCOMPARE(upload(3, 1000).status, 200L);
}

void TestServiceRelay::idle_connections_do_not_lock_others_out() {
    // Nine addresses each hold 29 keep-alive connections that made one request and then sit idle: 261 in all,
    // within each address's share. A fresh client is served as usual.
    const QByteArray request = "GET /download/x HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    for (int a = 0; a < 9; ++a) {
        const auto source = QStringLiteral("127.0.0.%1").arg(10 + a).toLatin1();
        for (int i = 0; i < 29; ++i) {
            held.push_back(std::make_unique<RawClient>(_plain->relay, source.constData()));
            QVERIFY(held.back()->connected() && held.back()->send(request));
        }
    }
    const auto id = new_file_id();
    QCOMPARE(_plain->download(id, _plain->token(id), _dir.filePath("while-idle")).status, 404L);
    QVERIFY(!held.front()->closed_by_server(0));
    held.clear();

    // A table nearly full of idle connections makes room by closing those that waited longest.
    LocalService::Options options;
    options.relay_over_plain_http = true;
    options.extra_args = {"--max-connections", "64"};
    RelayFixture small(options);
    QVERIFY2(small.service->ok(), qPrintable(small.service->error()));
    for (int a = 0; a < 2; ++a) {
        const auto source = QStringLiteral("127.0.1.%1").arg(1 + a).toLatin1();
        for (int i = 0; i < 32; ++i) {
            held.push_back(std::make_unique<RawClient>(small.relay, source.constData()));
            QVERIFY(held.back()->connected());
        }
    }
    const auto other = new_file_id();
    QCOMPARE(small.download(other, small.token(other), _dir.filePath("table-full")).status, 404L);
    QVERIFY(held.front()->closed_by_server(10000));
    // Only as many as needed went: the later ones are all still open.
    for (std::size_t i = 10; i < held.size(); ++i) {
        QVERIFY(!held[i]->closed_by_server(0));
    }
}

namespace {

const QByteArray RELAY_KEY = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
constexpr qint64 CHUNK_UNIT = ostrelo::e2e_crypto::CHUNK_DATA_SIZE + ostrelo::e2e_crypto::CHUNK_OVERHEAD;

// The relay's whole file, fetched without any client logic.
QByteArray relay_bytes(const RelayFixture& f, const QString& id, const QString& token) {
    ostrelo::HttpClient http(64 * 1024 * 1024);
    ostrelo::HttpRequest request;
    request.url = f.relay + "/download/" + id;
    request.headers = {{"X-File-Token", token.toUtf8()}};
    return http.get(request).body;
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value of "Range: bytes=N-" in a request head, or -1.
qint64 range_start(const QByteArray& head) {
    const qsizetype at = head.indexOf("Range: bytes=");
    if (at < 0) {
        return -1;
    }
    const qsizetype from = at + 13;
    return head.mid(from, head.indexOf('-', from) - from).toLongLong();
}

} // namespace

ostrelo::TransferOptions TestServiceRelay::transfer_options(const QString& folder, bool encrypted) const {
    ostrelo::TransferOptions options;
    options.receive_folder = folder;
    options.timeouts = {std::chrono::milliseconds(3000), std::chrono::milliseconds(10000)};
    options.key_fn = [encrypted]() -> std::optional<QByteArray> {
        return encrypted ? std::optional(RELAY_KEY) : std::nullopt;
    };
    const auto login = qMakePair(_roomy->account.username, _roomy->account.mqtt_password);
    options.relay_login_fn = [login] { return std::optional(login); };
    return options;
}

void TestServiceRelay::answers_ranges_data() {
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<bool>("matching_version"); // If-Range with the file's own tag, or a stale one
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first"); // of the body
    QTest::newRow("rest from an offset") << QByteArray("bytes=1000-") << true << 206 << qint64(1000);
    QTest::newRow("without If-Range") << QByteArray("bytes=1000-") << false << 206 << qint64(1000);
    QTest::newRow("another version") << QByteArray("bytes=1000-") << false << 200 << qint64(0);
    QTest::newRow("beyond the end") << QByteArray("bytes=5000-") << true << 416 << qint64(0);
    QTest::newRow("several ranges") << QByteArray("bytes=0-1,7-9") << true << 200 << qint64(0);
}

void TestServiceRelay::answers_ranges() {
    QFETCH(QByteArray, range);
    QFETCH(bool, matching_version);
    QFETCH(int, status);
    QFETCH(qint64, first);
    const auto id = new_file_id();
    const auto token = _plain->token(id);
    const auto source = _dir.filePath("ranged");
    write_random_file(source, 5000);
    QCOMPARE(_plain->upload(id, token, source).status, 200L);
    const QByteArray content = read_all(source);

    ostrelo::HttpClient http;
    ostrelo::HttpRequest request;
    request.url = _plain->relay + "/download/" + id;
    request.headers = {{"X-File-Token", token.toUtf8()}};
    const ostrelo::HttpResponse whole = http.get(request);
    QCOMPARE(whole.header("Accept-Ranges"), QByteArray("bytes"));
    const QByteArray tag = whole.header("ETag");
    QVERIFY(!tag.isEmpty());
    request.headers.append({"Range", range});
    const bool with_if_range = QByteArray(QTest::currentDataTag()) != "without If-Range";
    if (with_if_range) {
        request.headers.append({"If-Range", matching_version ? tag : QByteArray("\"stale\"")});
    }
    if (status == 416) {
        try {
            (void)http.get(request);
            QFAIL("a range beyond the end was served");
        } catch (const ostrelo::HttpError& failure) {
            QCOMPARE(failure.status(), 416);
        }
        return;
    }
    const ostrelo::HttpResponse answer = http.get(request);
    QCOMPARE(answer.status, status);
    QVERIFY(answer.body == content.mid(first));
    if (status == 206) {
        QCOMPARE(answer.header("Content-Range"), "bytes " + QByteArray::number(first) + "-4999/5000");
    }
}

// A download from the relay cut part-way continues with a range from what the receiver kept: the exact byte for
// a plain payload, the start of the chunk that was cut for an encrypted one (no partial chunk is trusted).
void TestServiceRelay::resumed_download_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<qint64>("cut_at");  // payload offset
    QTest::addColumn<qint64>("resumed"); // the offset the second request asks for
    const qint64 boundary = 12 + CHUNK_UNIT;
    QTest::newRow("encrypted, at a chunk boundary") << true << boundary << boundary;
    QTest::newRow("encrypted, inside a chunk") << true << boundary + 100000 << boundary;
    QTest::newRow("encrypted, inside the header") << true << qint64(5) << qint64(-1);
    QTest::newRow("plain, inside the body") << false << qint64(5 * 1024 * 1024 + 3) << qint64(5 * 1024 * 1024 + 3);
}

void TestServiceRelay::resumed_download() {
    QFETCH(bool, encrypted);
    QFETCH(qint64, cut_at);
    QFETCH(qint64, resumed);
    const auto id = new_file_id();
    const auto token = _roomy->token(id);
    const auto source = _dir.filePath("resumed-source");
    write_random_file(source, 2 * ostrelo::e2e_crypto::CHUNK_DATA_SIZE + 4321);
    QTemporaryDir receive;
    auto options = transfer_options(receive.path(), encrypted);
    QString error;
    ostrelo::http_upload(
        _roomy->relay + "/upload/" + id, source, token, [](int) {}, [] {},
        [&](const QString& message) { error = message; }, options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const qint64 payload = relay_bytes(*_roomy, id, token).size();

    ostrelo::testing::CuttingProxy proxy(static_cast<quint16>(QUrl(_roomy->relay).port()));
    const QString url = proxy.origin() + "/download/" + id;
    options.relay_origin = proxy.origin();
    QString saved;
    const auto download = [&] {
        ostrelo::http_download(
            url, "resumed.bin", token, [](std::optional<int>) {}, [&](const QString& path) { saved = path; },
            [&](const QString& message) { error = message; }, std::nullopt, id, options);
    };
    download(); // uncut: measures the answer's header block
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const qint64 head = proxy.forwarded(ostrelo::testing::CuttingProxy::Direction::ToClient) - payload;
    const qint64 start = proxy.forwarded(ostrelo::testing::CuttingProxy::Direction::ToClient);
    proxy.schedule(
        {start + head + cut_at, ostrelo::testing::CuttingProxy::Direction::ToClient, std::chrono::milliseconds(0), 1});
    download();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(read_all(saved) == read_all(source));
    QCOMPARE(proxy.cuts(), 1);
    const QList<QByteArray> heads = proxy.request_heads();
    QCOMPARE(heads.size(), 3);
    QCOMPARE(range_start(heads[2]), resumed);
    // Beyond the payload, only what was cut off travels again: at most one chunk.
    const qint64 moved = proxy.forwarded(ostrelo::testing::CuttingProxy::Direction::ToClient) - start - 2 * head;
    QVERIFY2(moved - payload <= (encrypted ? CHUNK_UNIT : 0) + 256, qPrintable(QString::number(moved - payload)));
}

// An upload cut part-way asks the relay how much it kept and sends the rest from there (for an encrypted body,
// from the start of a chunk); a file that changed on disk meanwhile is sent whole again.
void TestServiceRelay::resumed_upload_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("change_file");
    QTest::newRow("encrypted") << true << false;
    QTest::newRow("plain") << false << false;
    QTest::newRow("file changed between attempts") << true << true;
}

void TestServiceRelay::resumed_upload() {
    QFETCH(bool, encrypted);
    QFETCH(bool, change_file);
    const auto id = new_file_id();
    const auto token = _roomy->token(id);
    const auto source = _dir.filePath("upload-source");
    write_random_file(source, 2 * ostrelo::e2e_crypto::CHUNK_DATA_SIZE + 777);
    QTemporaryDir receive;
    auto options = transfer_options(receive.path(), encrypted);
    options.waiting_cb = [&](bool waiting) {
        if (waiting && change_file) {
            write_random_file(source, 3 * 1024 * 1024);
        }
    };
    ostrelo::testing::CuttingProxy proxy(static_cast<quint16>(QUrl(_roomy->relay).port()));
    proxy.schedule(
        {5 * 1024 * 1024, ostrelo::testing::CuttingProxy::Direction::ToServer, std::chrono::milliseconds(0), 1});
    QString error;
    ostrelo::http_upload(
        proxy.origin() + "/upload/" + id, source, token, [](int) {}, [] {},
        [&](const QString& message) { error = message; }, options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(proxy.cuts(), 1);

    const QByteArray stored = relay_bytes(*_roomy, id, token);
    const QByteArray expected = read_all(source);
    QVERIFY(encrypted ? ostrelo::e2e_crypto::decrypt_chunked(stored, RELAY_KEY) == expected : stored == expected);
    // After the cut: how much is there? Then the rest (the connection may carry both requests).
    const QList<QByteArray> heads = proxy.request_heads();
    QVERIFY(heads.size() >= 2);
    const QByteArray after_cut = heads.mid(1).join();
    QVERIFY(after_cut.startsWith("GET /upload/"));
    const bool continued = after_cut.contains("Content-Range: bytes ");
    QCOMPARE(continued, !change_file);
    if (!change_file) {
        const qint64 moved = proxy.forwarded(ostrelo::testing::CuttingProxy::Direction::ToServer) - stored.size();
        const qint64 heads_size = 3 * 1024; // three request heads, generously
        QVERIFY2(moved <= (encrypted ? CHUNK_UNIT : 0) + heads_size, qPrintable(QString::number(moved)));
    }
}

QTEST_GUILESS_MAIN(TestServiceRelay)
#include "test_service_relay.moc"
