// The LAN file server over real loopback sockets: raw request bytes in, the exact status line, headers
// and body out, for every answer of the protocol, hostile input, concurrent clients and the life cycle.

#include "ostrelo/http_transfer.h"
#include "ostrelo/lan.h"
#include "support/cutting_proxy.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ostrelo;

namespace {

// Limits one wait on a socket, in milliseconds, not a whole exchange: a reader that keeps getting
// data may take longer in total.
constexpr int WAIT_MS = 10000;

using Headers = QMap<QByteArray, QByteArray>;

// A default Response has an empty status line and `closed` false. That is also what a failed
// connect or write yields, so a test that expects an answer fails on it.
struct Response {
    QByteArray status_line;
    Headers headers; // by lower-case name
    // Counts header lines as they arrive. The map keeps one value per name, so a repeated header
    // shows up only as a count larger than the map.
    int header_count = 0;
    QByteArray body;
    bool closed = false; // the server closed the connection after answering
};

// Splits at the first blank line, so later blank lines stay in the body. Without one, all the
// bytes land in status_line; an empty status line therefore means that nothing usable came back,
// which several tests rely on to show that a connection was closed unanswered.
Response parse_response(const QByteArray& raw) {
    Response response;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0) {
        response.status_line = raw;
        return response;
    }
    const QList<QByteArray> lines = raw.left(end).split('\n');
    response.status_line = lines.first().trimmed();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The cut at `end` already took the carriage return of the last header line, so it is
        // chopped just where present.
        const QByteArray line = lines[i].chopped(lines[i].endsWith('\r') ? 1 : 0);
        const qsizetype colon = line.indexOf(':');
        response.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
        ++response.header_count;
    }
    response.body = raw.mid(end + 4);
    return response;
}

// Port 0 stands for a server that did not start; callers check for it before connecting.
quint16 port_of(const std::optional<QString>& base_url) {
    return base_url ? static_cast<quint16>(QUrl(*base_url).port()) : 0;
}

bool connect_to(QTcpSocket& socket, quint16 port) {
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    return socket.waitForConnected(WAIT_MS);
}

// Returns once the bytes have been handed to the system, which does not mean that the server has
// read them.
bool write_all(QTcpSocket& socket, const QByteArray& bytes) {
    socket.write(bytes);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(WAIT_MS)) {
            return false;
        }
    }
    return true;
}

// Reads until the server closes the connection; a server that keeps it open past the wait leaves
// `closed` false.
Response read_response(QTcpSocket& socket) {
    QByteArray raw;
    // The wait ends on a disconnect, an error or WAIT_MS without data. The connection state is
    // looked at afterwards to tell a closed connection from a timeout.
    while (socket.waitForReadyRead(WAIT_MS)) {
        raw += socket.readAll();
    }
    // Picks up bytes that arrived together with the disconnect and were not read in the loop.
    if (socket.isOpen()) {
        raw += socket.readAll();
    }
    Response response = parse_response(raw);
    response.closed = socket.state() != QAbstractSocket::ConnectedState;
    return response;
}

// Uses a new connection for each request and creates the socket in the calling thread, so worker
// threads can call it side by side. If the server drops the connection before the request is fully
// written, the result is empty even if an answer was on its way.
Response exchange(quint16 port, const QByteArray& request) {
    QTcpSocket socket;
    if (!connect_to(socket, port) || !write_all(socket, request)) {
        return {};
    }
    return read_response(socket);
}

QByteArray download_request(const QByteArray& path, const QByteArray& token) {
    return "GET " + path + " HTTP/1.0\r\nHost: test\r\nX-File-Token: " + token + "\r\n\r\n";
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Two calls of
// different length share their beginning: the shorter result is a prefix of the longer one.
QByteArray random_bytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(20240611);
    for (char& byte : bytes) {
        byte = static_cast<char>(generator.generate() & 0xff);
    }
    return bytes;
}

// Counts this process's open descriptors through /proc, so it works on Linux only. Listing the
// directory takes a descriptor itself; as it does so in each call, it drops out when two counts
// are subtracted.
std::ptrdiff_t open_descriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
}

// Plain sockets connected to the server that never send a byte; closed with the object.
struct IdleClients {
    // Owned by this object and closed by its destructor. A copy would close the same numbers a
    // second time, so the object must stay in one place.
    std::vector<int> descriptors;

    bool open(quint16 port, int count) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return false;
            }
            // Stored before connecting, so that the destructor also closes a socket whose connect
            // failed.
            descriptors.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                return false;
            }
        }
        return true;
    }

    ~IdleClients() {
        for (const int fd : descriptors) {
            ::close(fd);
        }
    }
};

// Replaces the whole contents; the file is flushed and closed when `file` goes out of scope. A
// failed check marks the test as failed but leaves just this helper, so the caller carries on.
void write_file(const QString& path, const QByteArray& contents) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(contents), contents.size());
}

} // namespace

// Most tests share one server and the files made in initTestCase, so a test must leave both usable
// for those after it. Tests that need other limits, their own resolver or a stop create a separate
// server. A slot ending in _data fills the table for the slot of the same name, which then runs
// once per row.
class TestLan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void answers_requests_as_http_says_data();
    void answers_requests_as_http_says();
    void hostile_input_leaves_server_running();
    void incomplete_request_does_not_hold_up_others();
    void slow_reader_gets_every_byte();
    void idle_connections_stay_bounded();
    void oldest_waiting_connection_makes_room();
    void header_deadline_closes_silent_and_slow_connections();
    void second_start_keeps_first_resolver();
    void stop_ends_every_connection_before_the_owner_goes();
    void stop_waits_for_a_request_being_served();
    void answers_ranges_data();
    void answers_ranges();
    void download_resumes_after_a_cut_data();
    void download_resumes_after_a_cut();

private:
    // Declared before _server and therefore destroyed after it: the folder is removed once nothing
    // serves from it any more.
    QTemporaryDir _dir;
    QByteArray _small;
    QByteArray _large;
    // A long header deadline, so that the held-open request of concurrent_connections outlasts the
    // downloads beside it on a busy machine.
    LanServer _server{LanServerLimits{64, std::chrono::seconds(30)}};
    quint16 _port = 0;
};

void TestLan::initTestCase() {
    QVERIFY(_dir.isValid());
    // The text holds quotes, a line break and a zero byte, which a transfer treating the body as
    // text would damage. The length is passed explicitly because a plain C string would end at the
    // zero byte; the subtracted 1 drops just the terminator.
    static constexpr char SMALL[] = "plain file\r\n\"quoted\"\0 and a zero byte";
    _small = QByteArray(SMALL, sizeof(SMALL) - 1);
    // Several full 256 KiB pieces and a partial one.
    _large = random_bytes(3 * 1024 * 1024 + 12345);
    write_file(_dir.filePath("notes.txt"), _small);
    write_file(_dir.filePath("big.bin"), _large);
    write_file(_dir.filePath("gone.txt"), "soon gone");
    QVERIFY(QDir(_dir.path()).mkdir("folder"));

    // Each record gives a path, a token and a display name. "small", "unnamed" and "odd-name"
    // share one file, so their answers differ in the name alone. The last three entries cannot be
    // served: a deleted file, an empty path and a folder.
    QMap<QString, LanFileRecord> records{
        {"small", {_dir.filePath("notes.txt"), "tok-small", "report.txt"}},
        {"unnamed", {_dir.filePath("notes.txt"), "tok-unnamed", {}}},
        {"odd-name", {_dir.filePath("notes.txt"), "tok-odd", "a\"b\r\nX-Injected: 1\\.txt"}},
        {"large", {_dir.filePath("big.bin"), "tok-large", {}}},
        {"gone", {_dir.filePath("gone.txt"), "tok-gone", {}}},
        {"no-path", {{}, "tok-no-path", "x"}},
        {"folder", {_dir.filePath("folder"), "tok-folder", {}}},
    };
    // Removed after its record was made, as when a user deletes a file that is already on offer.
    QVERIFY(QFile::remove(_dir.filePath("gone.txt")));
    // The table is captured by value because the resolver is called long after this function has
    // returned. Calls come from another thread than the test's, and the table is not changed after
    // this point.
    _port = port_of(_server.start([records](const QString& file_id) -> std::optional<LanFileRecord> {
        if (file_id == QLatin1String("throws")) {
            throw std::runtime_error("resolver failure");
        }
        const auto found = records.constFind(file_id);
        return found == records.cend() ? std::nullopt : std::optional(*found);
    }));
    // When initTestCase fails, Qt Test runs none of the other tests, so they can take a valid port
    // for granted.
    QVERIFY(_port != 0);
}

void TestLan::answers_requests_as_http_says_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status_line");
    // For 200 the exact set of headers and the exact body; for errors an HTML body naming the status.
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QByteArray>("body");

    // The expected length is taken from the contents. The tag is not known in advance, so "*" asks
    // for some non-empty value.
    const auto file_headers = [](const QByteArray& contents, const QByteArray& name) {
        return Headers{{"content-type", "application/octet-stream"},
                       {"content-length", QByteArray::number(contents.size())},
                       {"content-disposition", "attachment; filename=\"" + name + "\""},
                       {"accept-ranges", "bytes"},
                       {"etag", "*"}};
    };
    // Headers and body stay empty in these rows: the test compares them for 200 and applies its
    // own rules to errors.
    const auto error = [](const char* name, const QByteArray& request, const QByteArray& status_line) {
        QTest::newRow(name) << request << status_line << Headers{} << QByteArray();
    };

    QTest::newRow("ping") << QByteArray("GET /ping HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.0 200 OK")
                          << Headers{{"content-length", "0"}} << QByteArray("");
    // The answer says HTTP/1.0 whatever version was asked for, and the connection closes after it.
    QTest::newRow("ping over HTTP/1.1") << QByteArray("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
                                        << QByteArray("HTTP/1.0 200 OK") << Headers{{"content-length", "0"}}
                                        << QByteArray("");
    error("ping with a query is another path", "GET /ping?x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found");
    error("root path", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found");
    error("prefix without its slash", download_request("/lan/downloadsmall", "tok-small"), "HTTP/1.0 404 Not Found");
    error("POST", "POST /lan/download/small HTTP/1.0\r\nX-File-Token: tok-small\r\n\r\n",
          "HTTP/1.0 501 Not Implemented");
    // Closing a socket that still holds unread data makes TCP send a reset, which can destroy an
    // answer on its way. This row needs all 200000 body bytes to be accepted and the complete 501
    // to arrive.
    error("POST with an unread body", "POST /ping HTTP/1.0\r\nContent-Length: 200000\r\n\r\n" + QByteArray(200000, 'p'),
          "HTTP/1.0 501 Not Implemented");
    error("HEAD", "HEAD /ping HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented");
    // The token's presence is checked before the id is looked up: "nobody" gives 401 without a
    // token and 404 with one, as the "unknown id" row shows.
    error("missing token, even for an unknown id", "GET /lan/download/nobody HTTP/1.0\r\n\r\n",
          "HTTP/1.0 401 Missing token");
    error("empty token", download_request("/lan/download/small", ""), "HTTP/1.0 401 Missing token");
    error("unknown id", download_request("/lan/download/nobody", "tok-small"), "HTTP/1.0 404 Unknown file");
    error("empty id", download_request("/lan/download/", "tok-small"), "HTTP/1.0 404 Unknown file");
    // Nothing is cut off at the question mark, so the id looked up is "small?x=1", which has no
    // record.
    error("query string stays in the id", download_request("/lan/download/small?x=1", "tok-small"),
          "HTTP/1.0 404 Unknown file");
    // This token is valid, but for another record: a token opens its own file and no other. The
    // three rows after it show that the comparison covers the full length and respects case.
    error("wrong token", download_request("/lan/download/small", "tok-large"), "HTTP/1.0 403 Invalid token");
    error("token prefix", download_request("/lan/download/small", "tok-smal"), "HTTP/1.0 403 Invalid token");
    error("token extended", download_request("/lan/download/small", "tok-small2"), "HTTP/1.0 403 Invalid token");
    error("token in other case", download_request("/lan/download/small", "TOK-SMALL"), "HTTP/1.0 403 Invalid token");
    error("offered then deleted", download_request("/lan/download/gone", "tok-gone"), "HTTP/1.0 404 File missing");
    error("record without path", download_request("/lan/download/no-path", "tok-no-path"), "HTTP/1.0 404 File missing");
    error("path is a folder", download_request("/lan/download/folder", "tok-folder"), "HTTP/1.0 404 File missing");
    // The resolver's exception has to end in an answer instead of leaving the server's thread. The
    // rows that follow use the same server and would fail if it had gone down.
    error("resolver throws", download_request("/lan/download/throws", "any"), "HTTP/1.0 500 Error while serving file");

    QTest::newRow("download with the record's name")
        << download_request("/lan/download/small", "tok-small") << QByteArray("HTTP/1.0 200 OK")
        << file_headers(_small, "report.txt") << _small;
    QTest::newRow("download named after the path")
        << download_request("/lan/download/unnamed", "tok-unnamed") << QByteArray("HTTP/1.0 200 OK")
        << file_headers(_small, "notes.txt") << _small;
    // The quote, the carriage return, the line feed and the backslash each become one underscore,
    // so `b`, CR, LF turns into `b__`. Left in, the line break would start a header of its own.
    QTest::newRow("name that would break the header")
        << download_request("/lan/download/odd-name", "tok-odd") << QByteArray("HTTP/1.0 200 OK")
        << file_headers(_small, "a_b__X-Injected: 1_.txt") << _small;
    QTest::newRow("token header name in lower case")
        << QByteArray("GET /lan/download/small HTTP/1.0\r\nx-file-token: tok-small\r\n\r\n")
        << QByteArray("HTTP/1.0 200 OK") << file_headers(_small, "report.txt") << _small;
    // What counts as the id is the part after the last slash: "deeper/small" finds the record
    // "small".
    QTest::newRow("id after the last slash")
        << download_request("/lan/download/deeper/small", "tok-small") << QByteArray("HTTP/1.0 200 OK")
        << file_headers(_small, "report.txt") << _small;
    // The body has 3158073 bytes, that is twelve full pieces of 262144 and a rest of 12345, so
    // both kinds of piece are covered.
    QTest::newRow("large file in many pieces")
        << download_request("/lan/download/large", "tok-large") << QByteArray("HTTP/1.0 200 OK")
        << file_headers(_large, "big.bin") << _large;
}

void TestLan::answers_requests_as_http_says() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status_line);
    QFETCH(Headers, headers);
    QFETCH(QByteArray, body);

    const Response response = exchange(_port, request);
    QCOMPARE(response.status_line, status_line);
    QVERIFY(response.closed);
    // Applies to errors as well, and catches a body cut short by an early close.
    QCOMPARE(response.headers.value("content-length"), QByteArray::number(response.body.size()));
    if (status_line.contains(" 200 ")) {
        for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
            if (it.value() == "*") {
                QVERIFY2(!response.headers.value(it.key()).isEmpty(), it.key().constData());
            } else {
                QCOMPARE(response.headers.value(it.key()), it.value());
            }
        }
        // The loop finds each expected header, and the equal count then rules out additional or
        // repeated ones.
        QCOMPARE(response.header_count, headers.size());
        QVERIFY(response.body == body); // QCOMPARE would print megabytes on failure
        return;
    }
    QVERIFY(response.headers.value("content-type").startsWith("text/html"));
    // Leaves the code and its text, for example "404 Unknown file", which the HTML page must
    // repeat.
    const QByteArray code_and_text = status_line.mid(QByteArray("HTTP/1.0 ").size());
    QVERIFY2(response.body.contains(code_and_text), response.body.constData());
}

void TestLan::hostile_input_leaves_server_running() {
    // A client that connects and says nothing must not hold up anyone else.
    QTcpSocket silent;
    QVERIFY(connect_to(silent, _port));

    QCOMPARE(exchange(_port, "hello there\r\n\r\n").status_line, QByteArray("HTTP/1.0 400 Bad Request"));
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    QCOMPARE(exchange(_port, QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n").status_line,
             QByteArray("HTTP/1.0 400 Bad Request"));

    // An endless header is cut off: the server answers 400 or resets, and never buffers it all.
    {
        QTcpSocket socket;
        QVERIFY(connect_to(socket, _port));
        // Four megabytes without a line end, so the header never completes. The call itself just
        // queues the data; the loop below sends it.
        socket.write("GET /ping HTTP/1.0\r\nX-Long: " + QByteArray(4 * 1024 * 1024, 'a'));
        // The server may hang up while this is still being sent, so a failed write ends the loop
        // without failing the test.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() > 0 &&
               socket.waitForBytesWritten(WAIT_MS)) {
        }
        const Response response = read_response(socket);
        QVERIFY(response.closed);
        // An empty status line is accepted because a reset can overtake the answer or replace it.
        QVERIFY2(response.status_line.isEmpty() || response.status_line == "HTTP/1.0 400 Bad Request",
                 response.status_line.constData());
    }

    // Half a request, then gone.
    {
        QTcpSocket socket;
        QVERIFY(connect_to(socket, _port));
        QVERIFY(write_all(socket, "GET /lan/download/small HTTP/1.0\r\nX-File-"));
        // Drops the connection at once, leaving the server with a header that breaks off in the
        // middle of a name.
        socket.abort();
    }

    QCOMPARE(exchange(_port, "GET /ping HTTP/1.0\r\n\r\n").status_line, QByteArray("HTTP/1.0 200 OK"));
    QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);
}

void TestLan::incomplete_request_does_not_hold_up_others() {
    // A download whose request is still incomplete is held open while others are served in full.
    QTcpSocket slow;
    QVERIFY(connect_to(slow, _port));
    // Stops in the middle of the token, so the server can neither answer nor refuse yet.
    QVERIFY(write_all(slow, "GET /lan/download/large HTTP/1.0\r\nX-File-Token: tok-"));

    constexpr int CLIENTS = 4;
    // Sized before the threads start: each thread writes its own element, and the vector never
    // reallocates, so no lock is needed. The bodies are compared after the joins, in the test's
    // own thread.
    std::vector<QByteArray> bodies(CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([this, &bodies, i] {
            bodies[static_cast<std::size_t>(i)] =
                exchange(_port, download_request("/lan/download/large", "tok-large")).body;
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const QByteArray& body : bodies) {
        QVERIFY(body == _large);
    }

    // Completes the token to "tok-large" and adds the blank line. This has to happen within the
    // shared server's 30-second header deadline, which is why that one is long.
    QVERIFY(write_all(slow, "large\r\n\r\n"));
    const Response response = read_response(slow);
    QCOMPARE(response.status_line, QByteArray("HTTP/1.0 200 OK"));
    QVERIFY(response.body == _large);
}

void TestLan::slow_reader_gets_every_byte() {
    // A reader with a small receive buffer that takes a little at a time keeps filling the server's side of
    // the connection: the body is sent in many rounds of waiting for room, and arrives whole; a fast download
    // meanwhile is not held up by it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // Set before connecting so that the connection starts with a small receive window; set later,
    // the system could already have offered a larger one.
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval stall_limit{10, 0}; // a body that stops coming fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall_limit, sizeof stall_limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const QByteArray request = download_request("/lan/download/large", "tok-large");
    // The request is short enough for a single send to take it whole. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a signal that would end the test program.
    QCOMPARE(::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL),
             static_cast<ssize_t>(request.size()));

    QByteArray raw;
    char piece[4096];
    // Enough slow reads that the server has found the socket full many times over before the fast client runs.
    for (int i = 0; i < 40; ++i) {
        // Forty reads of at most 4096 bytes take no more than 163840 of the 3158073, so most of
        // the body is still outstanding when the fast client starts.
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        QVERIFY(n > 0);
        raw.append(piece, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QVERIFY(exchange(_port, download_request("/lan/download/large", "tok-large")).body == _large);
    // Starts at 1 just to enter the loop. A result of 0 means that the server has closed after the
    // last byte; a stall past the receive limit returns -1 and fails the check.
    for (ssize_t n = 1; n > 0;) {
        n = ::recv(fd, piece, sizeof piece, 0);
        QVERIFY(n >= 0);
        raw.append(piece, n);
    }
    ::close(fd);
    const Response response = parse_response(raw);
    QCOMPARE(response.status_line, QByteArray("HTTP/1.0 200 OK"));
    QVERIFY(response.body == _large);
}

void TestLan::idle_connections_stay_bounded() {
    // Many silent connections cost the server one descriptor each, up to its limit, and no thread;
    // a real download is served beside them in full.
    constexpr int IDLE = 200;
    // Must match the connection limit given to _server; a change there has to be repeated here.
    constexpr std::ptrdiff_t LIMIT = 64;
    // Taken before the idle clients connect, so that descriptors already open in the test program
    // do not count.
    const std::ptrdiff_t before = open_descriptors();
    IdleClients idle;
    QVERIFY(idle.open(_port, IDLE));

    const Response response = exchange(_port, download_request("/lan/download/large", "tok-large"));
    QCOMPARE(response.status_line, QByteArray("HTTP/1.0 200 OK"));
    QVERIFY(response.body == _large);
    // Ours: the client ends of the idle connections. The server's: at most one per held connection.
    const std::ptrdiff_t added = open_descriptors() - before;
    // Client and server live in one process, so both ends of a connection are counted. Allowed are
    // 200 + 64 + 8 = 272, the 8 being slack for sockets and files in passing use; holding all the
    // idle connections would add about 400.
    QVERIFY2(added <= IDLE + LIMIT + 8, qPrintable(QString::number(added)));
}

void TestLan::oldest_waiting_connection_makes_room() {
    // The 60-second deadline is far longer than WAIT_MS, so a connection closed during this test
    // was closed to make room and not for being late.
    LanServer server(LanServerLimits{3, std::chrono::seconds(60)});
    const quint16 port = port_of(server.start([](const QString&) { return std::optional<LanFileRecord>(); }));
    QVERIFY(port != 0);
    QTcpSocket silent[3];
    // Connected one after the other, which makes silent[0] the oldest.
    for (QTcpSocket& socket : silent) {
        QVERIFY(connect_to(socket, port));
    }
    // All slots are taken by silent connections: a real request is still answered at once, long before
    // any deadline, and the oldest silent connection is closed without an answer to make room.
    QCOMPARE(exchange(port, "GET /ping HTTP/1.0\r\n\r\n").status_line, QByteArray("HTTP/1.0 200 OK"));
    const Response oldest = read_response(silent[0]);
    QVERIFY(oldest.closed);
    QVERIFY(oldest.status_line.isEmpty());
}

void TestLan::header_deadline_closes_silent_and_slow_connections() {
    // The short deadline lets both clients run into it within the test's own waits.
    LanServer server(LanServerLimits{64, std::chrono::seconds(1)});
    const quint16 port = port_of(server.start([](const QString&) { return std::optional<LanFileRecord>(); }));
    QVERIFY(port != 0);
    QTcpSocket silent;
    QVERIFY(connect_to(silent, port));

    // One header line every tenth of a second: each read is quick, the header never completes.
    QTcpSocket slow;
    QVERIFY(connect_to(slow, port));
    QVERIFY(write_all(slow, "GET /ping HTTP/1.0\r\n"));
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        // A complete header line, but never the blank line that would end the header. The deadline
        // has to cover the header as a whole: one that restarted with each read would never expire
        // here.
        slow.write("X-Slow: 1\r\n");
        // The close can show up as a failed write or as a disconnect. The 100 ms wait also sets
        // the pace, so 100 rounds give the server about ten seconds.
        closed = !slow.waitForBytesWritten(WAIT_MS) || slow.waitForDisconnected(100);
    }
    QVERIFY(closed);
    // A late client is cut off without a status line, the same as the silent one below.
    QVERIFY(!slow.readAll().startsWith("HTTP/"));

    const Response response = read_response(silent);
    QVERIFY(response.closed);
    QVERIFY(response.status_line.isEmpty());
    // Closing late clients must not affect a client that sends its request promptly.
    QCOMPARE(exchange(port, "GET /ping HTTP/1.0\r\n\r\n").status_line, QByteArray("HTTP/1.0 200 OK"));
}

void TestLan::second_start_keeps_first_resolver() {
    const QString path = _dir.filePath("notes.txt");
    LanServer server;
    // There is no address to hand out until start has succeeded.
    QVERIFY(!server.base_url());
    QVERIFY(QHostAddress(server.local_ip()).protocol() == QAbstractSocket::IPv4Protocol);

    const auto first = server.start([path](const QString& id) -> std::optional<LanFileRecord> {
        return id == QLatin1String("f") ? std::optional(LanFileRecord{path, "first", {}}) : std::nullopt;
    });
    QVERIFY(first.has_value());
    QVERIFY(port_of(first) != 0);
    // The address is plain scheme, IP and port with no slash at the end, so a path can be appended
    // directly.
    QCOMPARE(*first, QStringLiteral("http://%1:%2").arg(server.local_ip()).arg(port_of(first)));

    // Starting a running server succeeds and returns the existing address, but this resolver is
    // not taken over; the two downloads below tell by the token which one is in use.
    const auto second = server.start([path](const QString&) {
        return std::optional(LanFileRecord{path, "second", {}});
    });
    QCOMPARE(second.value_or(QString()), *first);
    QCOMPARE(server.base_url().value_or(QString()), *first);

    const quint16 port = port_of(first);
    QCOMPARE(exchange(port, download_request("/lan/download/f", "first")).status_line, QByteArray("HTTP/1.0 200 OK"));
    // With the second resolver in place this would be 200, and the request before it 403.
    QCOMPARE(exchange(port, download_request("/lan/download/f", "second")).status_line,
             QByteArray("HTTP/1.0 403 Invalid token"));
}

void TestLan::stop_ends_every_connection_before_the_owner_goes() {
    // The resolver reads a table of its owner, as the window's resolver does; the owner is destroyed
    // right after the server, as at the end of the program.
    struct Owner {
        QMap<QString, LanFileRecord> records;
    };
    // Held by pointers so that the test decides when server and owner go, instead of leaving it to
    // scope.
    auto owner = std::make_unique<Owner>();
    owner->records.insert("x", LanFileRecord{_dir.filePath("big.bin"), "t", {}});
    auto server = std::make_unique<LanServer>();
    server->stop(); // not running: nothing to do
    // Captures a bare pointer to the owner, so the server has to end before the owner does; the
    // resets below keep to that order.
    const quint16 port = port_of(server->start([table = owner.get()](const QString& id) {
        const auto found = table->records.constFind(id);
        return found == table->records.cend() ? std::nullopt : std::optional(*found);
    }));
    QVERIFY(port != 0);

    // A request that is still arriving when the server stops.
    QTcpSocket pending;
    QVERIFY(connect_to(pending, port));
    // One header line without the closing blank line keeps this request unfinished across the
    // stop.
    QVERIFY(write_all(pending, "GET /lan/download/x HTTP/1.0\r\n"));
    QCOMPARE(exchange(port, "GET /ping HTTP/1.0\r\n\r\n").status_line, QByteArray("HTTP/1.0 200 OK"));

    server->stop();
    QVERIFY(!server->base_url());
    QTcpSocket refused;
    refused.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    // The listening socket must be gone when stop returns. An immediate refusal shows that,
    // whereas a timeout would end in a different error.
    QVERIFY(!refused.waitForConnected(WAIT_MS));
    QCOMPARE(refused.error(), QAbstractSocket::ConnectionRefusedError);

    // Starting again listens anew.
    const quint16 again = port_of(server->start([](const QString&) { return std::optional<LanFileRecord>(); }));
    // The second run may get a different port, so the new address is used from here on.
    QVERIFY(again != 0);
    QCOMPARE(exchange(again, "GET /ping HTTP/1.0\r\n\r\n").status_line, QByteArray("HTTP/1.0 200 OK"));
    // Ends the server while it is running, without a stop beforehand: the destructor has to do the
    // same work.
    server.reset();
    owner.reset();

    // The rest of the request finds the connection closed: nothing is answered and the resolver, whose
    // owner is gone, is not called.
    pending.write("X-File-Token: t\r\n\r\n");
    const Response response = read_response(pending);
    QVERIFY(response.closed);
    QVERIFY(response.status_line.isEmpty());
}

void TestLan::stop_waits_for_a_request_being_served() {
    // The mutex guards all the flags below. The threads refer to these locals, so both must be
    // joined before the function returns; that is why the final checks come after the joins, as a
    // failed QVERIFY returns at once.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool resolver_done = false;
    bool stop_returned = false;
    bool done_when_stop_returned = false;

    auto server = std::make_unique<LanServer>();
    const quint16 port = port_of(server->start([&](const QString&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Gives up the mutex while it waits, so the test can go on. The limit of ten seconds keeps
        // a failing run from hanging.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        resolver_done = true;
        return std::optional<LanFileRecord>();
    }));
    QVERIFY(port != 0);
    // Runs in a thread of its own because the request blocks until the resolver returns. Its
    // answer is not checked, as the server may be gone by then.
    std::thread client([port] { exchange(port, download_request("/lan/download/x", "t")); });
    bool saw_call = false;
    {
        std::unique_lock lock(mutex);
        // The stop has to begin while the resolver is inside its call; otherwise there would be
        // nothing for it to wait for.
        saw_call = changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
    }

    // Notes whether the resolver had finished at the moment the destructor returned. A destructor
    // that came back early would find resolver_done still false.
    std::thread stopper([&] {
        server.reset();
        std::lock_guard lock(mutex);
        stop_returned = true;
        done_when_stop_returned = resolver_done;
        changed.notify_all();
    });
    {
        // Stopping must not get past the resolver call; give it the chance to, then let the call end.
        std::unique_lock lock(mutex);
        // Normally runs the full 300 ms, because the destructor is held up. If it does return, the
        // wait ends early and the wrong order has already been recorded.
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return stop_returned; });
        released = true;
        changed.notify_all();
    }
    stopper.join();
    client.join();
    QVERIFY(saw_call);
    // True only if the destructor returned after the resolver had run to its end.
    QVERIFY(done_when_stop_returned);
}

void TestLan::answers_ranges_data() {
    QTest::addColumn<QByteArray>("extra"); // request headers besides the token
    QTest::addColumn<QByteArray>("status_line");
    QTest::addColumn<QByteArray>("content_range");
    QTest::addColumn<qint64>("first"); // the body is _large from here, `length` bytes
    QTest::addColumn<qint64>("length");
    const qint64 n = _large.size();
    const QByteArray size = QByteArray::number(n);
    // Positions count from zero and the last one is included: with 3158073 bytes the answer reads
    // "bytes 1000-3158072/3158073" and carries 3157073 bytes.
    QTest::newRow("from the middle") << QByteArray("Range: bytes=1000-\r\n")
                                     << QByteArray("HTTP/1.0 206 Partial Content")
                                     << "bytes 1000-" + QByteArray::number(n - 1) + "/" + size << qint64(1000)
                                     << n - 1000;
    // Both ends are included, so 5-9 is five bytes.
    QTest::newRow("bounded") << QByteArray("Range: bytes=5-9\r\n") << QByteArray("HTTP/1.0 206 Partial Content")
                             << "bytes 5-9/" + size << qint64(5) << qint64(5);
    QTest::newRow("last byte") << "Range: bytes=" + QByteArray::number(n - 1) + "-\r\n"
                               << QByteArray("HTTP/1.0 206 Partial Content")
                               << "bytes " + QByteArray::number(n - 1) + "-" + QByteArray::number(n - 1) + "/" + size
                               << n - 1 << qint64(1);
    // The last valid position is n - 1, so a start at n is already outside. The length of -1 tells
    // the test not to compare the body.
    QTest::newRow("at the end") << "Range: bytes=" + size + "-\r\n"
                                << QByteArray("HTTP/1.0 416 Range Not Satisfiable") << "bytes */" + size << qint64(0)
                                << qint64(-1);
    QTest::newRow("beyond the end") << QByteArray("Range: bytes=99999999-\r\n")
                                    << QByteArray("HTTP/1.0 416 Range Not Satisfiable") << "bytes */" + size
                                    << qint64(0) << qint64(-1);
    // Whatever a server does not serve as a single range, it answers with the whole file.
    QTest::newRow("another version") << QByteArray("Range: bytes=1000-\r\nIf-Range: \"old\"\r\n")
                                     << QByteArray("HTTP/1.0 200 OK") << QByteArray() << qint64(0) << n;
    // An empty content_range expects the header to be absent, as in the other rows answered with
    // the whole file.
    QTest::newRow("several ranges") << QByteArray("Range: bytes=0-1,5-9\r\n") << QByteArray("HTTP/1.0 200 OK")
                                    << QByteArray() << qint64(0) << n;
    QTest::newRow("suffix range") << QByteArray("Range: bytes=-5\r\n") << QByteArray("HTTP/1.0 200 OK") << QByteArray()
                                  << qint64(0) << n;
}

void TestLan::answers_ranges() {
    QFETCH(QByteArray, extra);
    QFETCH(QByteArray, status_line);
    QFETCH(QByteArray, content_range);
    QFETCH(qint64, first);
    QFETCH(qint64, length);
    // `extra` ends its own lines, so the line break added here is the blank line that ends the
    // header.
    const QByteArray request =
        "GET /lan/download/large HTTP/1.0\r\nHost: test\r\nX-File-Token: tok-large\r\n" + extra + "\r\n";
    const Response response = exchange(_port, request);
    QCOMPARE(response.status_line, status_line);
    QCOMPARE(response.headers.value("content-range"), content_range);
    if (length >= 0) {
        QVERIFY(response.body == _large.mid(first, length));
        // Whole and partial answers both need the tag; without it a client could not ask for the
        // rest later.
        QVERIFY(!response.headers.value("etag").isEmpty());
    }
    // The version tag of a whole answer lets a ranged request continue it.
    const Response whole = exchange(_port, download_request("/lan/download/large", "tok-large"));
    // The tag goes back exactly as received, quotes included. A match gives 206 from byte 7, while
    // the "another version" row shows that a different tag gives the whole file.
    const Response resumed = exchange(_port, "GET /lan/download/large HTTP/1.0\r\nX-File-Token: tok-large\r\n"
                                             "Range: bytes=7-\r\nIf-Range: " +
                                                 whole.headers.value("etag") + "\r\n\r\n");
    QCOMPARE(resumed.status_line, QByteArray("HTTP/1.0 206 Partial Content"));
    QVERIFY(resumed.body == _large.mid(7));
}

// A download from a LAN server whose connection is cut part-way waits for the network, then continues with a
// range from the bytes it holds; a file that changed on the sender's disk meanwhile is fetched whole again.
void TestLan::download_resumes_after_a_cut_data() {
    QTest::addColumn<bool>("change_file");
    // With an unchanged file the kept bytes are completed; with a changed one they have to be
    // thrown away.
    QTest::newRow("same file") << false;
    QTest::newRow("file changed between attempts") << true;
}

void TestLan::download_resumes_after_a_cut() {
    QFETCH(bool, change_file);
    const QString path = _dir.filePath("resumed.bin");
    const QByteArray before = random_bytes(2 * 1024 * 1024 + 77);
    QByteArray after = before;
    // The changed bytes lie at the very start, in the part that has already arrived when the cut
    // comes. Joining the old beginning to the new rest would therefore give a file that matches
    // neither version.
    after.replace(0, 10, "CHANGED!!!");
    after.append("and longer");
    write_file(path, before);
    LanServer server;
    const quint16 port = port_of(server.start([path](const QString&) -> std::optional<LanFileRecord> {
        return LanFileRecord{path, "tok", {}};
    }));
    QVERIFY(port != 0);
    // Sits between client and server: the download goes to the proxy's address, and the proxy can
    // count, cut and refuse connections.
    testing::CuttingProxy proxy(port);
    // Cut after a third of the file; the next two connections find no network.
    proxy.schedule({700 * 1024, testing::CuttingProxy::Direction::ToClient, std::chrono::milliseconds(0), 2});

    QTemporaryDir receive;
    TransferOptions options;
    options.receive_folder = receive.path();
    options.timeouts = {std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
    QList<bool> waiting;
    options.waiting_cb = [&](bool now_waiting) {
        // The first report of waiting comes after the cut and before the next request, the one
        // moment when the file can change between attempts. The empty list makes sure that it is
        // rewritten once.
        if (now_waiting && change_file && waiting.isEmpty()) {
            write_file(path, after);
        }
        waiting << now_waiting;
    };
    QString saved;
    QString error;
    // Returns when the download has ended, so the results can be read straight after it. The
    // retries happen inside this call.
    http_download(
        proxy.origin() + "/lan/download/f1", "resumed.bin", "tok", [](std::optional<int>) {},
        [&](const QString& p) { saved = p; }, [&](const QString& message) { error = message; }, std::nullopt, "f1",
        options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QFile result(saved);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QVERIFY(result.readAll() == (change_file ? after : before));
    QCOMPARE(proxy.cuts(), 1);
    QCOMPARE(proxy.refused(), 2);
    // One wait is reported as a whole: the two refused connections in between do not report again.
    QCOMPARE(waiting, (QList<bool>{true, false}));
    const QList<QByteArray> heads = proxy.request_heads();
    // The refused connections never carried a request, so just the first attempt and the
    // successful one appear.
    QCOMPARE(heads.size(), 2);
    QVERIFY(!heads[0].contains("Range:"));
    // The second request asks for the rest, and only while the file is the one it began with.
    QVERIFY2(heads[1].contains("Range: bytes=") && heads[1].contains("If-Range: \""), heads[1].constData());
    // For an unchanged file this is one copy, 2097229 bytes. Fetching the first 716800 again would
    // go well over the 2048 bytes of allowance, so the bound proves that they were kept. A changed
    // file may cost up to both versions.
    const qint64 payload = change_file ? before.size() + after.size() : before.size();
    const qint64 headers = 2 * 1024; // both answers' header blocks, generously
    QVERIFY2(proxy.forwarded(testing::CuttingProxy::Direction::ToClient) <= payload + headers,
             qPrintable(QString::number(proxy.forwarded(testing::CuttingProxy::Direction::ToClient))));
}

QTEST_GUILESS_MAIN(TestLan)
#include "test_lan.moc"
