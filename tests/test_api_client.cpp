// The REST client against a scripted HTTP server: exact requests, answers it must reject, time-outs,
// cookies and authentication. The flows against the real service are in test_api_flows.

#include "ostrelo/api_client.h"
#include "ostrelo/credential_store.h"
#include "support/local_service.h"
#include "support/scripted_http_server.h"
#include "support/stdout_capture.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace ostrelo;
using ostrelo::testing::ScriptedHttpServer;
using ostrelo::testing::ScriptedRequest;
using ostrelo::testing::ScriptedResponse;

using ApiCall = std::function<void(APIClient&)>;
// Lets a std::function sit in a QVariant, which the test tables need for their "call" column. The
// macro has to stand at global scope, so it comes before the anonymous namespace.
Q_DECLARE_METATYPE(ApiCall)

namespace {

// The connect time-out comes first, the read time-out second. silent_server_times_out spells the
// second one out as "0.3 s" in its expected message, so the two change together.
const HttpTimeouts FAST{std::chrono::milliseconds(1000), std::chrono::milliseconds(300)};

// Saves through a ConfigManager of its own into the home and store that init() has just set up, so
// it must run inside a test. The API calls that need the login are not handed it: they find what
// was stored here. The tests look at the user and password; the three certificate fields just hold
// base64 text.
void store_mqtt_login(const QString& user, const QString& password) {
    ConfigManager config;
    config.save_ssl_creds(QJsonObject{{"username", user},
                                      {"password", password},
                                      {"ca", QString::fromLatin1(QByteArray("ca").toBase64())},
                                      {"cert", QString::fromLatin1(QByteArray("cert").toBase64())},
                                      {"key", QString::fromLatin1(QByteArray("key").toBase64())}});
}

// A TCP relay on 127.0.0.1 to an upstream port that holds each new connection for `delay` before it
// forwards anything: in front of a TLS server, the client's handshake takes that long. One connection
// at a time; stops at once when destroyed.
class SlowHandshakeRelay {
public:
    SlowHandshakeRelay(quint16 upstream_port, std::chrono::milliseconds delay)
        : _upstream_port(upstream_port), _delay(delay) {
        _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port, so relays never compete for a fixed one.
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        // The order matters: the socket is bound, then listens, and getsockname comes last because
        // it overwrites `address` with the port the kernel chose. The first step that fails ends
        // the chain and the constructor throws.
        if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listen_fd, 4) != 0 || ::pipe(_stop) != 0 ||
            ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("relay: cannot listen");
        }
        _port = ntohs(address.sin_port);
        // Started last, because serve() uses the listening socket and the stop pipe from its first
        // step. A client may connect as soon as the constructor returns: the kernel queues it
        // until serve() accepts.
        _thread = std::thread([this] { serve(); });
    }
    ~SlowHandshakeRelay() {
        // One byte in the pipe is the stop signal. Nobody reads it, so the pipe stays readable and
        // every later poll on it returns at once, whether the thread is waiting for a client,
        // holding a connection or forwarding. The odd cast drops the result of write without a
        // compiler warning.
        const char byte = 'x';
        (void)!::write(_stop[1], &byte, 1);
        // The thread must have ended before the descriptors are closed, or it could poll or accept
        // on numbers that no longer belong to it.
        _thread.join();
        ::close(_listen_fd);
        ::close(_stop[0]);
        ::close(_stop[1]);
    }
    quint16 port() const { return _port; }

private:
    // Takes the port in host byte order. It serves both the listening side, where 0 means any free
    // port, and the connection to the upstream port.
    static sockaddr_in loopback(quint16 port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    // Waits up to `timeout_ms` (-1: without bound) for `fd` to be readable; false when stopped first.
    bool wait(int fd, int timeout_ms) const {
        // The stop pipe is polled along with `fd`. A plain time-out makes poll return 0 and still
        // gives true, which serve() relies on to hold a connection; an error from poll gives
        // false, as a stop does.
        pollfd fds[2] = {{fd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        return ::poll(fds, 2, timeout_ms) >= 0 && fds[1].revents == 0;
    }

    // Runs on the relay's thread until wait() gives false. The kernel completes the client's TCP
    // connection before anything is accepted here, so the delay falls on the TLS handshake: the
    // client's first bytes lie in the socket buffer until forward() reads them.
    void serve() {
        while (wait(_listen_fd, -1)) {
            const int client = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, such as a client that has already gone, does not end the relay; it
            // goes back to waiting.
            if (client < 0) {
                continue;
            }
            // The held connection: nothing moves until the delay is over (or the relay stops).
            if (wait(_stop[0], static_cast<int>(_delay.count()))) {
                // Reached when the hold has run its full time. With a delay of 2500 ms and no
                // stop, poll returns 0 after 2.5 s and wait() gives true. A stop during the hold
                // makes the pipe readable, wait() gives false and the client is closed without a
                // byte forwarded.
                forward(client);
            }
            ::close(client);
        }
    }

    // Opens the upstream connection, which happens after the hold, and copies bytes both ways
    // until one side ends or the relay stops. The client's descriptor stays with serve(), which
    // closes it afterwards.
    void forward(int client) const {
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(_upstream_port);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (upstream >= 0) {
                ::close(upstream);
            }
            // With no upstream there is nothing to relay: serve() closes the client, which then
            // sees its connection end.
            return;
        }
        // The two sockets must stay at index 0 and 1, because `1 - side` finds the opposite one:
        // data read from 0 goes to 1 and the other way round. Index 2 is the stop pipe, outside
        // the copying loop.
        pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        char buffer[65536];
        bool open = true;
        while (open && ::poll(fds, 3, -1) > 0 && fds[2].revents == 0) {
            for (int side = 0; side < 2 && open; ++side) {
                // Any event counts, not just POLLIN: poll also reports hang-ups and errors, and
                // the recv below turns those into the end of the loop.
                if (fds[side].revents == 0) {
                    continue;
                }
                const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
                // A recv of 0 (closed) or -1 (error) ends both directions together, and so does a
                // send that does not take all n bytes. MSG_NOSIGNAL makes writing to a closed peer
                // return an error; otherwise SIGPIPE would kill the test process.
                open = n > 0 && ::send(fds[1 - side].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        ::close(upstream);
    }

    quint16 _upstream_port;
    std::chrono::milliseconds _delay;
    int _listen_fd = -1;
    // The read end [0] is watched by each poll of the relay's thread; the destructor writes to
    // [1].
    int _stop[2] = {-1, -1};
    quint16 _port = 0;
    // Must be joined before the relay goes away, since it works on the members above; the
    // destructor does so.
    std::thread _thread;
};

} // namespace

// Qt Test runs the private slots in the order declared, with init() and cleanup() around each one
// and around each row of its table. A slot whose name ends in _data fills the table for the slot
// of the same name.
class TestApiClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void sends_exact_requests_data();
    void sends_exact_requests();
    void error_statuses_reach_caller_data();
    void error_statuses_reach_caller();
    void malformed_answers_are_errors_data();
    void malformed_answers_are_errors();
    void optional_fields_default();
    void silent_server_times_out();
    void read_timeout_starts_once_connected_data();
    void read_timeout_starts_once_connected();
    void unreachable_service_fails_to_connect();
    void cookies_are_sent_back();
    void file_transfer_needs_mqtt_login();
    void remote_config_uses_basic_auth();
    void remote_config_from_several_threads();
    void remote_config_failures_give_null_data();
    void remote_config_failures_give_null();

private:
    std::unique_ptr<QTemporaryDir> _home;
    // New for each test row, so its list of recorded requests starts empty and the counts in the
    // tests are exact.
    std::unique_ptr<ScriptedHttpServer> _server;
    // Made by the first row that needs the HTTPS service and left alone by cleanup(), so it lives
    // as long as the test object.
    std::unique_ptr<ostrelo::test::LocalService> _service;
};

// Gives each test row an empty home folder, an empty credential store and a fresh server. A login
// saved by one test therefore cannot reach the next, which file_transfer_needs_mqtt_login depends
// on.
void TestApiClient::init() {
    _home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", _home->path().toUtf8());
    set_default_credential_store(make_memory_store());
    _server = std::make_unique<ScriptedHttpServer>();
}

void TestApiClient::cleanup() {
    // May already be empty, as after unreachable_service_fails_to_connect; resetting an empty
    // pointer does nothing.
    _server.reset();
    _home.reset();
    // The remote config tests point this at their own server, which is gone by now. Clearing it
    // here covers tests that stop early at a failed check too.
    qunsetenv("OSTRELO_API_BASE_URL");
}

// Bodies are compared byte for byte, so the rows pin the key order, the blank after each colon and
// comma, and the escapes. An empty body stands for a GET request.
void TestApiClient::sends_exact_requests_data() {
    QTest::addColumn<ApiCall>("call");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("sign_up_request")
        << ApiCall([](APIClient& api) { api.sign_up_request("Zoë", "Li", "z@x.org", "pw 1"); })
        << QByteArray("/sign_up_request")
        << QByteArray(R"({"first_name": "Zo\u00eb", "last_name": "Li", "email": "z@x.org", "password": "pw 1"})");
    QTest::newRow("sign_up_verify") << ApiCall([](APIClient& api) { api.sign_up_verify("z@x.org", "123456"); })
                                    << QByteArray("/sign_up_verify")
                                    << QByteArray(R"({"email": "z@x.org", "token": "123456"})");
    // The blanks around the password must arrive unchanged; a client that trimmed input would fail
    // this row.
    QTest::newRow("sign_in") << ApiCall([](APIClient& api) { api.sign_in("z@x.org", " pw "); })
                             << QByteArray("/sign_in") << QByteArray(R"({"email": "z@x.org", "password": " pw "})");
    QTest::newRow("reset_request") << ApiCall([](APIClient& api) { QVERIFY(api.forgot_password("z@x.org")); })
                                   << QByteArray("/reset_request") << QByteArray(R"({"email": "z@x.org"})");
    // The password is n"ew, so the quote has to be escaped inside the JSON string. QVERIFY also
    // checks that the scripted answer counts as success; on failure it leaves the lambda and marks
    // the test as failed.
    QTest::newRow("update_password") << ApiCall([](APIClient& api) {
        QVERIFY(api.update_password("z@x.org", "654321", "n\"ew"));
    }) << QByteArray("/update_password")
                                     << QByteArray(R"({"email": "z@x.org", "token": "654321", "password": "n\"ew"})");
    QTest::newRow("register_device")
        << ApiCall([](APIClient& api) { api.register_device("z@x.org", "u1", "mp", "linux"); })
        << QByteArray("/register_device")
        << QByteArray(R"({"email": "z@x.org", "username": "u1", "password": "mp", "operating_system": "linux"})");
    QTest::newRow("set_device_alias")
        << ApiCall([](APIClient& api) { api.set_device_alias("z@x.org", "u1", "mp", "d1", "Laptop"); })
        << QByteArray("/set_device_alias")
        << QByteArray(
               R"({"email": "z@x.org", "username": "u1", "password": "mp", "device_id": "d1", "alias": "Laptop"})");
    QTest::newRow("get_devices") << ApiCall([](APIClient& api) { api.get_devices("z@x.org", "u1", "mp"); })
                                 << QByteArray("/get_devices")
                                 << QByteArray(R"({"email": "z@x.org", "username": "u1", "password": "mp"})");
    // The two file names passed last must not show up in the request: the expected body ends with
    // device_id.
    QTest::newRow("remove_device")
        << ApiCall([](APIClient& api) {
               api.remove_device("z@x.org", "u1", "mp", "d2", {"c.pem", "k.pem"});
           })
        << QByteArray("/remove_device")
        << QByteArray(R"({"email": "z@x.org", "username": "u1", "password": "mp", "device_id": "d2"})");
    QTest::newRow("create_wormhole")
        << ApiCall([](APIClient& api) { api.create_wormhole("u1", "mp", "d1", 15); }) << QByteArray("/wormhole/create")
        << QByteArray(R"({"username": "u1", "password": "mp", "device_id": "d1", "ttl_minutes": 15})");
    QTest::newRow("join_wormhole")
        << ApiCall([](APIClient& api) { api.join_wormhole("u1", "mp", "ABC", "d1"); }) << QByteArray("/wormhole/join")
        << QByteArray(R"({"username": "u1", "password": "mp", "wormhole_id": "ABC", "device_id": "d1"})");
    QTest::newRow("leave_wormhole")
        << ApiCall([](APIClient& api) { api.leave_wormhole("u1", "mp", "ABC", "d1"); }) << QByteArray("/wormhole/leave")
        << QByteArray(R"({"username": "u1", "password": "mp", "wormhole_id": "ABC", "device_id": "d1"})");
    QTest::newRow("get_e2e_key") << ApiCall([](APIClient& api) {
        api.get_e2e_key("z@x.org", "u1", "mp", {"c.pem", "k.pem"});
    }) << QByteArray("/get_e2e_key")
                                 << QByteArray(R"({"email": "z@x.org", "username": "u1", "password": "mp"})");
    QTest::newRow("store_e2e_key")
        << ApiCall([](APIClient& api) {
               api.store_e2e_key("z@x.org", "u1", "mp", "WRAPPED==", {"c.pem", "k.pem"});
           })
        << QByteArray("/store_e2e_key")
        << QByteArray(R"({"email": "z@x.org", "username": "u1", "password": "mp", "encrypted_key": "WRAPPED=="})");
    QTest::newRow("file_transfer_create")
        << ApiCall([](APIClient& api) {
               // create_file_transfer is given no login, yet its body must carry one, so it has to
               // be in the store before the call. It is stored here, inside the row's call,
               // because the table is built apart from the row's own init().
               store_mqtt_login("mq-user", "mq-pass");
               api.create_file_transfer("f-1", "d1", "d2");
           })
        << QByteArray("/file_transfer/create")
        << QByteArray(
               R"({"file_id": "f-1", "sender_device_id": "d1", "receiver_device_id": "d2", "mqtt_username": "mq-user", "mqtt_password": "mq-pass"})");
    QTest::newRow("important_news") << ApiCall([](APIClient& api) { api.get_important_news(); })
                                    << QByteArray("/important_news") << QByteArray();
}

void TestApiClient::sends_exact_requests() {
    QFETCH(ApiCall, call);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    // One answer serves all rows. The token is there for create_file_transfer, which treats an
    // answer without one as an error.
    _server->answer_json(R"({"token": "t", "members": []})");
    // The trailing slash must not double up: the path checked below is "/sign_in", not
    // "//sign_in".
    APIClient api(_server->origin() + "/", FAST);
    call(api);
    const auto requests = _server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].path, path);
    QCOMPARE(requests[0].body, body);
    QCOMPARE(requests[0].method, body.isEmpty() ? QByteArray("GET") : QByteArray("POST"));
    if (!body.isEmpty()) {
        QCOMPARE(requests[0].header("content-type"), QByteArray("application/json"));
    }
    // The login of these calls travels in the body; an Authorization header must not appear, not
    // even in the row that has a stored login.
    QVERIFY(requests[0].header("authorization").isEmpty());
}

void TestApiClient::error_statuses_reach_caller_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QString>("message");
    QTest::newRow("401") << 401 << QByteArray("Unauthorized") << "HTTP 401 Unauthorized";
    QTest::newRow("500") << 500 << QByteArray("Internal Server Error") << "HTTP 500 Internal Server Error";
    // The server's own reason wins over the standard phrase for 403. The next row covers the
    // opposite case: with no reason sent, 502 is filled in as "Bad Gateway".
    QTest::newRow("own reason") << 403 << QByteArray("Invalid credentials") << "HTTP 403 Invalid credentials";
    QTest::newRow("no reason") << 502 << QByteArray() << "HTTP 502 Bad Gateway";
    QTest::newRow("redirect") << 302 << QByteArray("Found") << "HTTP 302 Found";
    QTest::newRow("redirect without reason") << 301 << QByteArray() << "HTTP 301 Moved Permanently";
}

void TestApiClient::error_statuses_reach_caller() {
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QString, message);
    // The body holds a valid device_id and device list on purpose. A client that overlooked the
    // status would find all it needs and return normally, which both checks below would catch.
    _server->answer_json(R"({"error": "nope", "device_id": "d9", "devices": []})", status, reason);
    APIClient api(_server->origin(), FAST);
    try {
        api.register_device("e", "u", "p", "linux");
        QFAIL("no error");
    } catch (const HttpError& error) {
        QCOMPARE(QString::fromUtf8(error.what()), message);
        QCOMPARE(error.status(), status);
    }
    QVERIFY_THROWS_EXCEPTION(HttpError, api.get_devices("e", "u", "p"));
}

void TestApiClient::malformed_answers_are_errors_data() {
    QTest::addColumn<ApiCall>("call");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    const ApiCall devices([](APIClient& api) { api.get_devices("e", "u", "p"); });
    QTest::newRow("not JSON") << devices << QByteArray("<html>oops</html>") << 200;
    QTest::newRow("JSON array") << devices << QByteArray("[1, 2]") << 200;
    QTest::newRow("empty body") << devices << QByteArray() << 200;
    // A wrong type is an error, while a missing list is not: optional_fields_default expects an
    // empty array for "{}".
    QTest::newRow("devices not a list") << devices << QByteArray(R"({"devices": "many"})") << 200;
    QTest::newRow("redirect elsewhere") << devices << QByteArray() << 302;
    QTest::newRow("members missing") << ApiCall([](APIClient& api) { api.get_wormhole_members("u", "p", "W"); })
                                     << QByteArray(R"({"wormhole_id": "W"})") << 200;
    QTest::newRow("token missing") << ApiCall([](APIClient& api) {
        store_mqtt_login("u", "p");
        api.create_file_transfer("f", "a", "b");
    }) << QByteArray(R"({"tok": "x"})")
                                   << 200;
    // 17 * 1024 * 1024 makes a body of 17825792 blanks.
    QTest::newRow("huge body") << devices << QByteArray(17 * 1024 * 1024, ' ') << 200;
}

void TestApiClient::malformed_answers_are_errors() {
    QFETCH(ApiCall, call);
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    _server->set_handler([answer, status](const ScriptedRequest&) {
        ScriptedResponse response;
        response.status = status;
        response.reason = status == 302 ? "Found" : "OK";
        // The header goes out with each row's answer but matters for the 302 row. Its target lies
        // in a range reserved for documentation; the request count below shows whether the client
        // went there.
        response.headers = {{"Location", "http://203.0.113.7/elsewhere"}};
        response.body = answer;
        return response;
    });
    APIClient api(_server->origin(), FAST);
    // Accepts std::runtime_error or any type derived from it, so the rows do not fix which error a
    // given answer leads to.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, call(api));
    QCOMPARE(_server->requests().size(), 1); // the redirect was not followed
}

void TestApiClient::optional_fields_default() {
    _server->answer_json("{}");
    APIClient api(_server->origin(), FAST);
    // Against an empty object the missing fields turn into an empty array, an empty string or, for
    // the two calls after these, an optional without a value. Against the second answer the same
    // calls return the fields.
    QCOMPARE(api.get_devices("e", "u", "p"), QJsonArray());
    QCOMPARE(api.get_important_news(), QString());
    QVERIFY(!api.register_device("e", "u", "p", "linux"));
    QVERIFY(!api.sign_up_request("a", "b", "c", "d"));
    _server->answer_json(R"({"message": "Code sent", "device_id": "dev-7"})");
    QCOMPARE(*api.sign_up_request("a", "b", "c", "d"), QStringLiteral("Code sent"));
    QCOMPARE(*api.register_device("e", "u", "p", "linux"), QStringLiteral("dev-7"));
    QCOMPARE(api.get_important_news(), QStringLiteral("Code sent"));
}

void TestApiClient::silent_server_times_out() {
    _server->set_handler([](const ScriptedRequest&) {
        ScriptedResponse response;
        // The server takes the request but stays silent, so connecting succeeds and the read
        // time-out has to end the call.
        response.never_answer = true;
        return response;
    });
    APIClient api(_server->origin(), FAST);
    QElapsedTimer timer;
    timer.start();
    try {
        api.set_device_alias("e", "u", "p", "d", "name");
        QFAIL("no time-out");
    } catch (const HttpError& error) {
        QCOMPARE(error.kind(), HttpError::Kind::Timeout);
        QCOMPARE(QString::fromUtf8(error.what()),
                 QStringLiteral("Timed out after 0.3 s waiting for %1/set_device_alias").arg(_server->origin()));
    }
    // The connect and read limits add up to 1300 ms, so 2500 leaves room for a slow machine and
    // still catches a client that keeps waiting.
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
}

// The connect time-out bounds name lookup and the TCP and TLS handshakes; the read time-out only waits
// for data once connected. Against the real HTTPS service behind a relay that delays the handshake.
void TestApiClient::read_timeout_starts_once_connected_data() {
    QTest::addColumn<int>("handshake_ms");
    QTest::addColumn<int>("connect_ms");
    QTest::addColumn<int>("read_ms");
    QTest::addColumn<QString>("error"); // empty: the call succeeds; "%1" stands for the host and port
    // The handshake takes 2500 ms, more than the 1500 allowed for reading but less than the 5000
    // for connecting. A client that started the read clock too early would give up at 1.5 s.
    QTest::newRow("handshake longer than the read time-out") << 2500 << 5000 << 1500 << QString();
    // Here the 1000 ms connect limit ends the call while the relay still holds the connection for
    // 3000. The read limit of 10000 is too long to be the cause.
    QTest::newRow("handshake beyond the connect time-out")
        << 3000 << 1000 << 10000 << "Timed out after 1 s connecting to %1";
}

void TestApiClient::read_timeout_starts_once_connected() {
    QFETCH(int, handshake_ms);
    QFETCH(int, connect_ms);
    QFETCH(int, read_ms);
    QFETCH(QString, error);
    if (!_service) {
        _service = std::make_unique<ostrelo::test::LocalService>(); // shared by the rows
    }
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    qputenv("OSTRELO_CA_FILE", _service->ca_file().toUtf8());
    const QUrl api(_service->api());
    // Destroyed when the function returns. In the second row the client gives up after 1 s, and
    // the destructor's stop signal spares the test the rest of the 3 s hold.
    SlowHandshakeRelay relay(static_cast<quint16>(api.port()), std::chrono::milliseconds(handshake_ms));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(relay.port());
    APIClient client("https://" + host, {std::chrono::milliseconds(connect_ms), std::chrono::milliseconds(read_ms)});
    try {
        client.get_important_news();
        // A call that succeeds is right just for the row with an empty error. In that row a thrown
        // error fails instead, because its text differs from the empty string.
        QVERIFY2(error.isEmpty(), "no time-out");
    } catch (const HttpError& failure) {
        QCOMPARE(QString::fromUtf8(failure.what()), error.arg(host));
        QCOMPARE(failure.kind(), HttpError::Kind::Timeout);
    }
    qunsetenv("OSTRELO_CA_FILE");
}

void TestApiClient::unreachable_service_fails_to_connect() {
    // Copied first, because the server is destroyed on the next line and the client still needs
    // its address.
    const QString origin = _server->origin();
    _server.reset(); // nothing listens on that port any more
    APIClient api(origin, FAST);
    try {
        api.sign_in("e", "p");
        QFAIL("no error");
    } catch (const HttpError& error) {
        QCOMPARE(error.kind(), HttpError::Kind::Connect);
        QVERIFY2(QByteArray(error.what()).startsWith("Could not connect to 127.0.0.1:"), error.what());
    }
}

void TestApiClient::cookies_are_sent_back() {
    _server->set_handler([](const ScriptedRequest&) {
        ScriptedResponse response;
        // Sent with each answer, but the first request of a client must go out before it has any
        // cookie.
        response.headers = {{"Set-Cookie", "session=abc123; Path=/"}};
        response.body = "{}";
        return response;
    });
    APIClient api(_server->origin(), FAST);
    api.get_devices("e", "u", "p");
    api.get_important_news();
    APIClient other(_server->origin(), FAST);
    other.get_important_news();
    const auto requests = _server->requests();
    QCOMPARE(requests.size(), 3);
    QVERIFY(requests[0].header("cookie").isEmpty());
    QCOMPARE(requests[1].header("cookie"), QByteArray("session=abc123"));
    QVERIFY(requests[2].header("cookie").isEmpty()); // each client keeps its own jar
}

void TestApiClient::file_transfer_needs_mqtt_login() {
    APIClient api(_server->origin(), FAST);
    try {
        api.create_file_transfer("f", "a", "b");
        QFAIL("no error");
    } catch (const ApiError& error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("MQTT credentials missing; please sign in again"));
    }
    // The missing login must be noticed before anything is sent.
    QVERIFY(_server->requests().isEmpty());
}

void TestApiClient::remote_config_uses_basic_auth() {
    qputenv("OSTRELO_API_BASE_URL", _server->origin().toUtf8());
    _server->answer_json(R"({"topic_template": "t/{username}", "max_file_size": 104857600})");
    auto config = fetch_remote_config(std::chrono::milliseconds(1000));
    QVERIFY(config);
    QCOMPARE(config->value("max_file_size").toInteger(), 104857600);
    // Without a stored login the config is still requested, just without an Authorization header.
    QVERIFY(_server->requests().at(0).header("authorization").isEmpty());

    // The colon in the password is deliberate. Basic authentication joins user and password with a
    // colon and splits at the first one, so "mq-user:mq:pass" still reads as mq-user and mq:pass.
    store_mqtt_login("mq-user", "mq:pass");
    QVERIFY(fetch_remote_config(std::chrono::milliseconds(1000)));
    const ScriptedRequest request = _server->requests().at(1);
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QByteArray("/get_config"));
    QCOMPARE(request.header("authorization"), "Basic " + QByteArray("mq-user:mq:pass").toBase64());
}

// Four threads make three calls apiece at the same time. A call that gives null or a wrong value
// adds nothing, so the total is 4 * 3 = 12 only if all of them succeed.
void TestApiClient::remote_config_from_several_threads() {
    qputenv("OSTRELO_API_BASE_URL", _server->origin().toUtf8());
    store_mqtt_login("mq-user", "mq-pass");
    _server->answer_json(R"({"max_file_size": 5})");
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&answers] {
            for (int round = 0; round < 3; ++round) {
                if (const auto config = fetch_remote_config(std::chrono::milliseconds(5000))) {
                    answers += config->value("max_file_size").toInt() == 5 ? 1 : 0;
                }
            }
        });
    }
    // Joined before the counter is read, and before the locals that the threads refer to go away.
    for (auto& thread : threads) {
        thread.join();
    }
    QCOMPARE(answers.load(), 12);
}

void TestApiClient::remote_config_failures_give_null_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("silent");
    // The body is valid JSON, so the status alone has to make this row fail.
    QTest::newRow("error status") << 401 << QByteArray("{}") << false;
    QTest::newRow("not JSON") << 200 << QByteArray("nope") << false;
    QTest::newRow("no answer") << 200 << QByteArray() << true;
}

void TestApiClient::remote_config_failures_give_null() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    qputenv("OSTRELO_API_BASE_URL", _server->origin().toUtf8());
    _server->set_handler([=](const ScriptedRequest&) {
        ScriptedResponse response;
        response.status = status;
        response.reason = status == 401 ? "Unauthorized" : "OK";
        response.body = body;
        response.never_answer = silent;
        return response;
    });
    ostrelo::testing::StdoutCapture capture;
    QVERIFY(!fetch_remote_config(std::chrono::milliseconds(300)));
    // Taken before the checks, because text() puts standard output back: what the checks print
    // then goes to the test log and not into the capture.
    const QByteArray printed = capture.text();
    // One failure prints exactly one line. The text after the prefix differs by row and is not
    // compared.
    QCOMPARE(printed.count('\n'), 1);
    QVERIFY2(printed.startsWith("⚠️ Could not fetch remote config: "), printed.constData());
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestApiClient)
#include "test_api_client.moc"
