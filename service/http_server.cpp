#include "service/http_server.h"

#include "service/log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>

namespace ostrelo::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Connections per server: as many as the open-file limit allows, within these bounds.
constexpr std::size_t MIN_CONNECTIONS = 256;
constexpr std::size_t MAX_CONNECTIONS = 16384;
// One client address may hold only part of the connections, so a single host cannot take them all.
constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 32;
// Threads that accept and wait for connections' next bytes, and the most requests served at once (each on a
// worker thread, with blocking calls).
constexpr std::size_t IO_THREADS = 2;
constexpr std::size_t MAX_ACTIVE = 256;
constexpr std::size_t HEADER_LIMIT = 16 * 1024;
constexpr std::size_t STREAM_PIECE = 512 * 1024;
// OpenSSL's read buffer: with read-ahead one read takes up to this much of what has arrived.
constexpr std::size_t TLS_READ_BUFFER = 256 * 1024;
// A small unread body is read and dropped so that the connection can stay open; a larger one ends it.
constexpr std::uint64_t DISCARD_LIMIT = 64 * 1024;
constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT = 10s;
constexpr std::chrono::milliseconds IDLE_TIMEOUT = 30s;
constexpr std::chrono::milliseconds IO_TIMEOUT = 60s;
// A request header must be complete this long after its first byte, however the bytes trickle in.
constexpr std::chrono::milliseconds HEADER_TIMEOUT = 10s;
// A body must keep up an average of MIN_BODY_RATE bytes per second after a start-up allowance.
constexpr std::chrono::milliseconds BODY_GRACE = 10s;
constexpr std::int64_t MIN_BODY_RATE = 4096;
constexpr auto WATCHDOG_PERIOD = 200ms;

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Time-outs for blocking socket calls: a connection posts a deadline before each call and clears it after; the
// server's watchdog shuts the socket down once a posted deadline has passed, which makes the blocked call
// return with an error. Blocking calls cost one system call per TLS record, where a per-call timer would cost
// several more.
struct Deadline {
    static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> at{NEVER};
    int fd = -1; // guarded by the server's mutex; -1 once the connection no longer owns it
};

// The byte transport of one connection; every call waits at most the current time-out.
class Transport {
public:
    explicit Transport(Deadline& deadline) : _deadline(deadline) {}
    virtual ~Transport() = default;
    virtual bool handshake() = 0;
    virtual std::size_t read_some(void* data, std::size_t size, beast::error_code& ec) = 0;
    virtual std::size_t write_some(const void* data, std::size_t size, beast::error_code& ec) = 0;
    // Ends the connection politely (TLS close_notify); the socket itself closes with the transport.
    virtual void graceful_close() = 0;
    // After an answer sent before the request body was read: stop sending, drop what the client still sends
    // for a bounded time, so the kernel does not reset the connection under the unread answer.
    virtual void lingering_close() = 0;

    void set_timeout(std::chrono::milliseconds timeout) { _timeout = timeout; }
    // Before each request, on the worker that serves it.
    virtual void before_exchange() {}
    // True when a request can be read without waiting: bytes in `buffered` (the parser's buffer) or in the
    // transport's own.
    virtual bool has_buffered(std::size_t buffered) const { return buffered > 0; }
    // Known once the handshake is done.
    const ClientCertificate& client_certificate() const { return _client_certificate; }

    // Reading a request header: the first byte received (or `bytes_waiting`, already buffered) starts a total
    // deadline that later reads do not extend.
    void begin_header(bool bytes_waiting) {
        _phase = Phase::header;
        _limit_at = bytes_waiting ? steady_ms() + HEADER_TIMEOUT.count() : Deadline::NEVER;
    }
    // Reading a body: every read must end before the minimum rate is missed, counting `buffered` bytes that
    // arrived with the header.
    void begin_body(std::uint64_t buffered) {
        _phase = Phase::body;
        _body_started = steady_ms();
        _body_received = buffered;
        _limit_at = _body_limit();
    }
    void end_phase() {
        _phase = Phase::none;
        _limit_at = Deadline::NEVER;
    }

    void write_all(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            beast::error_code ec;
            const auto n = write_some(p, size, ec);
            if (ec) {
                throw beast::system_error(ec);
            }
            p += n;
            size -= n;
        }
    }

protected:
    class Armed {
    public:
        Armed(Deadline& d, std::chrono::milliseconds timeout) : _d(d) { _d.at = steady_ms() + timeout.count(); }
        Armed(Deadline& d, std::int64_t at) : _d(d) { _d.at = at; }
        ~Armed() { _d.at = Deadline::NEVER; }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;

    private:
        Deadline& _d;
    };

    // When the next read must end: the per-call time-out, or earlier the phase's own limit.
    std::int64_t _read_deadline() const { return std::min(steady_ms() + _timeout.count(), _limit_at); }
    void _note_read(std::size_t n) {
        if (n == 0) {
            return;
        }
        if (_phase == Phase::header && _limit_at == Deadline::NEVER) {
            _limit_at = steady_ms() + HEADER_TIMEOUT.count();
        } else if (_phase == Phase::body) {
            _body_received += n;
            _limit_at = _body_limit();
        }
    }

    Deadline& _deadline;
    std::chrono::milliseconds _timeout = IO_TIMEOUT;
    ClientCertificate _client_certificate;

private:
    enum class Phase { none, header, body };
    std::int64_t _body_limit() const {
        const auto earned =
            static_cast<std::int64_t>(std::min<std::uint64_t>(_body_received, 1ULL << 50)) * 1000 / MIN_BODY_RATE;
        return _body_started + BODY_GRACE.count() + earned;
    }

    Phase _phase = Phase::none;
    std::int64_t _limit_at = Deadline::NEVER;
    std::int64_t _body_started = 0;
    std::uint64_t _body_received = 0;
};

// Plain TCP, with Asio's synchronous (blocking) calls.
class SocketTransport final : public Transport {
public:
    SocketTransport(tcp::socket& socket, Deadline& deadline) : Transport(deadline), _socket(socket) {
        beast::error_code ignored;
        _socket.set_option(tcp::no_delay(true), ignored);
    }

    bool handshake() override { return true; }

    std::size_t read_some(void* data, std::size_t size, beast::error_code& ec) override {
        Armed armed(_deadline, _read_deadline());
        const auto n = _socket.read_some(asio::buffer(data, size), ec);
        _note_read(n);
        return n;
    }

    std::size_t write_some(const void* data, std::size_t size, beast::error_code& ec) override {
        Armed armed(_deadline, _timeout);
        return _socket.write_some(asio::buffer(data, size), ec);
    }

    void graceful_close() override {
        beast::error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void lingering_close() override { linger_and_close(_socket, _deadline); }

    // After an answer: stop sending, then read and drop (raw, never decrypted) what the client still sends,
    // bounded in time and bytes.
    static void linger_and_close(tcp::socket& socket, Deadline& deadline) {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        std::vector<char> sink(64 * 1024);
        std::size_t dropped = 0;
        const auto until = steady_ms() + 5000;
        while (!ec && dropped < 64 * 1024 * 1024 && steady_ms() < until) {
            Armed armed(deadline, 1000ms);
            dropped += socket.read_some(asio::buffer(sink), ec);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    tcp::socket& _socket;
};

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The slot of a connection's SSL object in which the verify callback notes that a check of the client's
// certificate chain failed.
int refused_chain_slot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Lets every handshake through, whatever the client's certificate: the verdict is read after the handshake
// (read_client_certificate), so a call that needs a certificate can say what is wrong with it.
int note_certificate_verdict(int ok, X509_STORE_CTX* store) {
    if (!ok) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl) {
            SSL_set_ex_data(ssl, refused_chain_slot(), ssl);
        }
    }
    return 1;
}

ClientCertificate read_client_certificate(SSL* ssl) {
    ClientCertificate result;
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) {
        return result;
    }
    result.presented = true;
    // A resumed session carries the verdict of the handshake that made it, and the certificate.
    if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get_ex_data(ssl, refused_chain_slot()) != nullptr) {
        return result;
    }
    char name[256] = {};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof name) {
        result.verified = true;
        result.common_name.assign(name, static_cast<std::size_t>(n));
    }
    return result;
}

// TLS with OpenSSL reading and writing the blocking socket itself: records go between the socket and the
// caller's buffers with no buffer pair in between, and reads fetch as much as has arrived (read-ahead into a
// large buffer) instead of one record per system call. The socket BIO writes with write(2), so the process
// must ignore SIGPIPE (the service does).
class TlsTransport final : public Transport {
public:
    TlsTransport(tcp::socket& socket, asio::ssl::context& tls, Deadline& deadline)
        : Transport(deadline), _socket(socket), _ssl(SSL_new(tls.native_handle())) {
        beast::error_code ignored;
        _socket.set_option(tcp::no_delay(true), ignored);
        _socket.native_non_blocking(false, ignored);
        if (!_ssl || SSL_set_fd(_ssl.get(), _socket.native_handle()) != 1) {
            throw std::runtime_error("cannot set up TLS for a connection");
        }
        SSL_set_read_ahead(_ssl.get(), 1);
        SSL_set_default_read_buffer_len(_ssl.get(), TLS_READ_BUFFER);
    }

    void before_exchange() override {
        // The asynchronous wait between requests may leave the descriptor non-blocking; OpenSSL reads it
        // directly and expects it blocking.
        beast::error_code ignored;
        _socket.native_non_blocking(false, ignored);
    }
    bool has_buffered(std::size_t buffered) const override { return buffered > 0 || SSL_has_pending(_ssl.get()) == 1; }

    bool handshake() override {
        Armed armed(_deadline, HANDSHAKE_TIMEOUT);
        ERR_clear_error();
        if (SSL_accept(_ssl.get()) != 1) {
            return false;
        }
        _client_certificate = read_client_certificate(_ssl.get());
        return true;
    }

    std::size_t read_some(void* data, std::size_t size, beast::error_code& ec) override {
        Armed armed(_deadline, _read_deadline());
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(_ssl.get(), data, size, &n) != 1) {
            ec = _error(0);
            n = 0;
        }
        _note_read(n);
        return n;
    }

    std::size_t write_some(const void* data, std::size_t size, beast::error_code& ec) override {
        Armed armed(_deadline, _timeout);
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(_ssl.get(), data, size, &n) != 1) {
            ec = _error(0);
            return 0;
        }
        return n;
    }

    void graceful_close() override {
        {
            // Sends close_notify and waits briefly for the client's; most clients close at once.
            Armed armed(_deadline, 1000ms);
            ERR_clear_error();
            if (SSL_shutdown(_ssl.get()) == 0) {
                ERR_clear_error();
                SSL_shutdown(_ssl.get());
            }
        }
        beast::error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void lingering_close() override { SocketTransport::linger_and_close(_socket, _deadline); }

private:
    // What a failed call means, in the terms Beast's algorithms expect: the end of the stream is eof.
    beast::error_code _error(int result) {
        const int saved_errno = errno;
        switch (SSL_get_error(_ssl.get(), result)) {
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SYSCALL:
            return saved_errno != 0 ? beast::error_code(saved_errno, boost::system::system_category())
                                    : beast::error_code(asio::error::eof);
        case SSL_ERROR_SSL:
            return beast::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        default:
            return asio::error::connection_aborted;
        }
    }

    tcp::socket& _socket; // the connection's: closed after the TLS state is freed
    std::unique_ptr<SSL, SslFree> _ssl;
};

// Beast's synchronous read and write algorithms over a Transport.
class SyncStream {
public:
    explicit SyncStream(Transport& t) : _t(t) {}

    template <class Buffers> std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer b = *it;
            if (b.size() > 0) {
                return _t.read_some(b.data(), b.size(), ec);
            }
        }
        ec = {};
        return 0;
    }
    template <class Buffers> std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) {
            throw beast::system_error(ec);
        }
        return n;
    }

    template <class Buffers> std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        // Small scattered answers (header plus JSON) go out as one piece: one TLS record, one segment.
        const auto total = asio::buffer_size(buffers);
        if (total > 0 && total <= 64 * 1024) {
            _gather.resize(total);
            asio::buffer_copy(asio::buffer(_gather), buffers);
            std::size_t done = 0;
            while (done < total) {
                done += _t.write_some(_gather.data() + done, total - done, ec);
                if (ec) {
                    return done;
                }
            }
            return total;
        }
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer b = *it;
            if (b.size() > 0) {
                return _t.write_some(b.data(), b.size(), ec);
            }
        }
        ec = {};
        return 0;
    }
    template <class Buffers> std::size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        const auto n = write_some(buffers, ec);
        if (ec) {
            throw beast::system_error(ec);
        }
        return n;
    }

private:
    Transport& _t;
    std::vector<char> _gather;
};

class ExchangeImpl final : public Exchange {
public:
    ExchangeImpl(Transport& t, SyncStream& s, beast::flat_buffer& buffer,
                 http::request_parser<http::empty_body>& parser, const std::string& peer)
        : _t(t), _s(s), _buffer(buffer), _parser(parser), _header(parser.get().base()), _peer(peer) {
        const auto target = _header.target();
        _path = std::string(target.substr(0, target.find('?')));
        _method = std::string(_header.method_string());
        _body_pending = parser.chunked() || parser.content_length().value_or(0) > 0;
        _request_keep_alive = parser.get().keep_alive();
    }

    std::string_view method() const override { return _method; }
    std::string_view path() const override { return _path; }
    const std::string& peer_address() const override { return _peer; }
    std::string header(std::string_view name) const override {
        const auto it = _header.find(beast::string_view(name.data(), name.size()));
        return it == _header.end() ? std::string() : std::string(it->value());
    }
    std::optional<std::uint64_t> content_length() const override {
        const auto v = _parser.content_length();
        return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
    }
    const ClientCertificate& client_certificate() const override { return _t.client_certificate(); }

    std::string read_body(std::size_t limit) override {
        if (!_body_pending) {
            return {};
        }
        if (_parser.content_length() && *_parser.content_length() > limit) {
            throw HttpError(413, "Request body too large");
        }
        _t.set_timeout(IO_TIMEOUT);
        _t.begin_body(_buffer.size());
        http::request_parser<http::string_body> body_parser(std::move(_parser));
        body_parser.body_limit(limit);
        beast::error_code ec;
        http::read(_s, _buffer, body_parser, ec);
        _t.end_phase();
        if (ec == http::error::body_limit) {
            _broken = true;
            throw HttpError(413, "Request body too large");
        }
        if (ec) {
            _broken = true;
            throw HttpError(400, "Could not read the request body");
        }
        _body_pending = false;
        return std::move(body_parser.get().body());
    }

    std::uint64_t read_body_stream(const std::function<void(const char*, std::size_t)>& sink) override {
        if (!_body_pending) {
            return 0;
        }
        const auto length = _parser.content_length();
        if (!length) {
            throw HttpError(411, "Content-Length required");
        }
        // From here on the stream is consumed raw, so the connection is reusable only if the whole body is read.
        _broken = true;
        std::uint64_t remaining = *length;
        const auto buffered = std::min<std::uint64_t>(_buffer.size(), remaining);
        if (buffered > 0) {
            sink(static_cast<const char*>(_buffer.data().data()), static_cast<std::size_t>(buffered));
            _buffer.consume(static_cast<std::size_t>(buffered));
            remaining -= buffered;
        }
        // TLS hands over one record (16 KiB) per read; gather them so the sink (a disk write) sees large pieces.
        std::vector<char> piece(STREAM_PIECE);
        std::size_t filled = 0;
        _t.set_timeout(IO_TIMEOUT);
        _t.begin_body(buffered);
        while (remaining > 0) {
            beast::error_code ec;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - filled, remaining));
            const auto n = _t.read_some(piece.data() + filled, want, ec);
            if (ec) {
                // What did arrive still goes to the sink: a relay keeps it for an upload that is resumed.
                if (filled + n > 0) {
                    sink(piece.data(), filled + n);
                }
                // The client's fault, like a short body in read_body: a 400, not an internal error.
                throw HttpError(400, "Could not read the request body: the client stopped sending it (" + ec.message() +
                                         ")");
            }
            filled += n;
            remaining -= n;
            if (filled == piece.size() || remaining == 0) {
                sink(piece.data(), filled);
                filled = 0;
            }
        }
        _t.end_phase();
        _body_pending = false;
        _broken = false;
        return *length;
    }

    void respond(const Response& response) override {
        _prepare_answer();
        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(response.status));
        if (!response.reason.empty()) {
            res.reason(response.reason);
        }
        res.set(http::field::server, "ostrelo-service");
        if (!response.content_type.empty()) {
            res.set(http::field::content_type, response.content_type);
        }
        for (const auto& [name, value] : response.headers) {
            res.set(name, value);
        }
        res.body() = response.body;
        res.keep_alive(keep_alive());
        res.prepare_payload();
        _t.set_timeout(IO_TIMEOUT);
        http::write(_s, res);
        _status = response.status;
    }

    void respond_file(int fd, const FilePart& part, const std::string& content_type) override {
        _prepare_answer();
        http::response<http::empty_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(part.status));
        res.set(http::field::server, "ostrelo-service");
        res.set(http::field::content_type, content_type);
        for (const auto& [name, value] : part.headers) {
            res.set(name, value);
        }
        res.content_length(part.length);
        res.keep_alive(keep_alive());
        _t.set_timeout(IO_TIMEOUT);
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(_s, sr);
        _status = part.status;
        std::vector<char> piece(STREAM_PIECE);
        std::uint64_t offset = part.offset;
        const std::uint64_t size = part.offset + part.length;
        while (offset < size) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
            const auto n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
            if (n <= 0) {
                // The length is already promised: the only honest way out is to cut the connection.
                _broken = true;
                throw std::runtime_error("the file became shorter while it was sent");
            }
            _t.write_all(piece.data(), static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
    }

    bool responded() const { return _status != 0; }
    int status() const { return _status; }
    bool keep_alive() const { return _request_keep_alive && !_body_pending && !_broken; }
    // True when the answer went out before the client had sent its whole body.
    bool body_left_unread() const { return _body_pending; }

private:
    void _prepare_answer() {
        if (_body_pending && !_broken && !_parser.chunked() && _parser.content_length().value_or(0) <= DISCARD_LIMIT) {
            try {
                (void)read_body(DISCARD_LIMIT);
            } catch (const std::exception&) {
                _broken = true;
            }
        }
    }

    Transport& _t;
    SyncStream& _s;
    beast::flat_buffer& _buffer;
    http::request_parser<http::empty_body>& _parser;
    http::request_header<> _header;
    std::string _path;
    std::string _method;
    const std::string& _peer;
    bool _body_pending = false;
    bool _request_keep_alive = false;
    bool _broken = false;
    int _status = 0;
};

std::string error_json(const std::string& message) {
    std::string out = "{\"error\": \"";
    for (const char c : message) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"}";
}

// Serves one request on a connection whose bytes have arrived (or are buffered); true when the connection
// stays open for the next one.
bool serve_one(Transport& t, SyncStream& s, beast::flat_buffer& buffer, const Handler& handler, const std::string& name,
               const std::string& peer) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(HEADER_LIMIT);
    // Bodies are limited per endpoint when they are read. (Not boost::none: this Beast compares a length
    // against an empty optional in one path and rejects every body.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    t.set_timeout(HEADER_TIMEOUT);
    t.begin_header(true);
    beast::error_code ec;
    http::read_header(s, buffer, parser, ec);
    t.end_phase();
    if (ec) {
        const bool malformed = ec.category() == beast::error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (malformed) {
            log_line(name, "malformed request: " + ec.message());
            try {
                http::response<http::string_body> res{http::status::bad_request, 11};
                res.set(http::field::content_type, "application/json");
                res.body() = error_json("Malformed request");
                res.keep_alive(false);
                res.prepare_payload();
                http::write(s, res);
            } catch (const std::exception&) {
            }
            t.graceful_close();
        }
        // Otherwise the client closed, went quiet past the time-out, or broke off: nothing to say.
        return false;
    }
    ExchangeImpl exchange(t, s, buffer, parser, peer);
    const auto started = std::chrono::steady_clock::now();
    try {
        try {
            handler(exchange);
            if (!exchange.responded()) {
                throw HttpError(500, "No answer");
            }
        } catch (const HttpError& e) {
            if (exchange.responded()) {
                throw;
            }
            exchange.respond({e.status(), e.reason(), "application/json", error_json(e.what()), e.headers()});
        }
    } catch (const std::exception& e) {
        if (!exchange.responded()) {
            try {
                exchange.respond({500, {}, "application/json", error_json("Internal error"), {}});
            } catch (const std::exception&) {
            }
        }
        log_line(name, std::string(exchange.method()) + " " + std::string(exchange.path()) + " failed: " + e.what());
        t.graceful_close();
        return false;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log_line(name, std::string(exchange.method()) + " " + std::string(exchange.path()) + " " +
                       std::to_string(exchange.status()) + " (" + std::to_string(ms) + " ms)");
    if (exchange.body_left_unread()) {
        t.lingering_close();
        return false;
    }
    if (!exchange.keep_alive()) {
        t.graceful_close();
        return false;
    }
    return true;
}

// Runs jobs on threads made on demand up to a cap; jobs beyond it wait in order. Threads stay for later jobs.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads) : _max(max_threads) {}
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job) {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
        if (_idle == 0 && _threads.size() < _max && !_stopping) {
            _threads.emplace_back([this] { _run(); });
        } else {
            _cv.notify_one();
        }
    }
    // Runs the jobs already posted, then joins every thread.
    void stop() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _cv.notify_all();
        for (auto& t : _threads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    void _run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            ++_idle;
            _cv.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            --_idle;
            if (_jobs.empty()) {
                return;
            }
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job(); // never throws: the server's jobs catch everything
            lock.lock();
        }
    }

    const std::size_t _max;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads;
    std::size_t _idle = 0;
    bool _stopping = false;
};

} // namespace

struct HttpServer::Impl {
    asio::io_context ioc{IO_THREADS};
    tcp::acceptor acceptor{ioc};
    std::vector<std::thread> io_threads;
    std::thread watchdog;
    std::condition_variable wake;
    WorkerPool workers{MAX_ACTIVE};
    std::size_t max_connections = MIN_CONNECTIONS;
    std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
};

// One connection. Between requests it waits for its next bytes with an asynchronous wait on the I/O threads
// (no thread of its own); once bytes arrive, a worker serves the request with blocking calls bounded by the
// watchdog, then hands the connection back to the wait.
struct HttpServer::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    tcp::socket socket; // its executor is the connection's strand: every asynchronous step runs in order
    asio::steady_timer timer;
    Deadline deadline;
    asio::ip::address peer;
    std::string peer_text;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<SyncStream> stream;
    beast::flat_buffer buffer;
    // Under the server's mutex:
    State state = State::idle;
    std::int64_t idle_since = 0;
    std::list<std::shared_ptr<Connection>>::iterator in_table;
    std::list<Connection*>::iterator in_idle;
};

HttpServer::HttpServer(std::string name, const std::string& host, std::uint16_t port,
                       std::shared_ptr<asio::ssl::context> tls, Handler handler, std::size_t max_connections,
                       std::chrono::milliseconds idle_timeout)
    : _name(std::move(name)), _tls(std::move(tls)), _handler(std::move(handler)), _impl(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    _impl->acceptor.open(endpoint.protocol());
    _impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    _impl->acceptor.bind(endpoint);
    _impl->acceptor.listen(asio::socket_base::max_listen_connections);
    _port = _impl->acceptor.local_endpoint().port();
    // Room for every connection the open-file limit allows, shared with another server and the rest of the
    // process.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto share = limit.rlim_cur > 512 ? (limit.rlim_cur - 512) / 2 : 0;
        _impl->max_connections = std::clamp<std::size_t>(share, MIN_CONNECTIONS, MAX_CONNECTIONS);
    }
    if (max_connections > 0) {
        _impl->max_connections = max_connections;
    }
    if (idle_timeout.count() > 0) {
        _impl->idle_timeout = idle_timeout;
    }
}

HttpServer::~HttpServer() {
    stop();
}

std::size_t HttpServer::max_connections() const {
    return _impl->max_connections;
}

void HttpServer::start() {
    _accept_next();
    for (std::size_t i = 0; i < IO_THREADS; ++i) {
        _impl->io_threads.emplace_back([this] {
            for (;;) {
                try {
                    _impl->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    log_line(_name, std::string("I/O thread: ") + e.what());
                }
            }
        });
    }
    _impl->watchdog = std::thread([this] {
        std::unique_lock lock(_mutex);
        while (!_stopping) {
            _impl->wake.wait_for(lock, WATCHDOG_PERIOD);
            const auto now = steady_ms();
            for (auto& c : _connections) {
                // Shutting the socket down (not closing it) wakes the blocked call; the fd stays the
                // connection's until it deregisters, so it can never name another socket here.
                if (c->deadline.fd >= 0 && c->deadline.at.load() < now) {
                    ::shutdown(c->deadline.fd, SHUT_RDWR);
                    c->deadline.at = Deadline::NEVER;
                }
            }
        }
    });
}

void HttpServer::_accept_next() {
    _impl->acceptor.async_accept(asio::make_strand(_impl->ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !_impl->acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, say: keep accepting, after a pause that lets connections end.
            log_line(_name, "accept failed: " + ec.message());
            auto pause = std::make_shared<asio::steady_timer>(_impl->ioc, 100ms);
            pause->async_wait([this, pause](beast::error_code) { _accept_next(); });
            return;
        }
        try {
            _admit(std::move(socket));
        } catch (const std::exception& e) {
            log_line(_name, std::string("connection set-up failed: ") + e.what());
        }
        _accept_next();
    });
}

void HttpServer::_admit(tcp::socket socket) {
    beast::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec).address();
    if (peer_ec) {
        return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->peer = peer;
    connection->peer_text = peer.to_string();
    {
        std::lock_guard lock(_mutex);
        if (_stopping) {
            return;
        }
        const auto found = _per_address.find(peer);
        const auto same_peer = found == _per_address.end() ? std::size_t{0} : found->second;
        if (same_peer >= MAX_CONNECTIONS_PER_ADDRESS) {
            log_line(_name, "refused a connection: " + connection->peer_text + " already holds " +
                                std::to_string(same_peer) + " connections");
            return;
        }
        // Nearly full: the connections that wait longest for a next request make room, so an active request is
        // never refused because idle ones sit there.
        const auto high_water = _impl->max_connections - std::max<std::size_t>(1, _impl->max_connections / 16);
        while (_connections.size() - _closing >= high_water && !_idle.empty()) {
            _evict(*_idle.front());
        }
        if (_connections.size() - _closing >= _impl->max_connections) {
            log_line(_name, "refused a connection: all " + std::to_string(_connections.size()) + " are busy");
            return;
        }
        ++_per_address[peer];
        connection->in_table = _connections.insert(_connections.end(), connection);
        connection->in_idle = _idle.end();
        connection->deadline.fd = connection->socket.native_handle();
        connection->state = State::active;
    }
    if (_tls) {
        connection->transport = std::make_unique<TlsTransport>(connection->socket, *_tls, connection->deadline);
    } else {
        connection->transport = std::make_unique<SocketTransport>(connection->socket, connection->deadline);
    }
    connection->stream = std::make_unique<SyncStream>(*connection->transport);
    // Until the first bytes (a TLS client hello, a request) nothing but the wait holds it.
    asio::dispatch(connection->socket.get_executor(),
                   [this, connection] { _wait(connection, _tls ? HANDSHAKE_TIMEOUT : _impl->idle_timeout, true); });
}

// Under `_mutex`. Takes an idle connection out of the idle list and closes it on its strand.
void HttpServer::_evict(Connection& connection) {
    _idle.erase(connection.in_idle);
    connection.in_idle = _idle.end();
    connection.state = State::closing;
    ++_closing;
    auto self = *connection.in_table;
    asio::post(connection.socket.get_executor(), [this, self] {
        beast::error_code ignored;
        self->timer.cancel();
        self->socket.cancel(ignored);
        _finish(self);
    });
}

// On the connection's strand: waits for its next bytes (or serves at once what is buffered) without a thread.
void HttpServer::_wait(const std::shared_ptr<Connection>& c, std::chrono::milliseconds timeout, bool first) {
    if (!first && c->transport->has_buffered(c->buffer.size())) {
        _impl->workers.post([this, c] { _work(c, false); });
        return;
    }
    {
        std::lock_guard lock(_mutex);
        if (c->state != State::active) {
            return;
        }
        if (_stopping) {
            c->state = State::closing;
            ++_closing;
            asio::post(c->socket.get_executor(), [this, c] { _finish(c); });
            return;
        }
        c->state = State::idle;
        c->idle_since = steady_ms();
        c->in_idle = _idle.insert(_idle.end(), c.get());
    }
    c->timer.expires_after(timeout);
    c->timer.async_wait([this, c](beast::error_code ec) {
        if (ec) {
            return; // cancelled: bytes came, or the connection was evicted
        }
        if (_leave_idle(*c)) {
            beast::error_code ignored;
            c->socket.cancel(ignored);
            _finish(c);
        }
    });
    c->socket.async_wait(tcp::socket::wait_read, [this, c, first](beast::error_code ec) {
        if (!_leave_idle(*c)) {
            return; // timed out or evicted meanwhile
        }
        c->timer.cancel();
        if (ec) {
            _finish(c);
            return;
        }
        _impl->workers.post([this, c, first] { _work(c, first); });
    });
}

// Ends the idle wait if it is still on; false when something else (time-out, eviction, stop) already ended it.
bool HttpServer::_leave_idle(Connection& c) {
    std::lock_guard lock(_mutex);
    if (c.state != State::idle) {
        return false;
    }
    _idle.erase(c.in_idle);
    c.in_idle = _idle.end();
    c.state = State::active;
    return true;
}

// On a worker: the handshake for a new TLS connection, then one request.
void HttpServer::_work(const std::shared_ptr<Connection>& c, bool first) {
    bool keep = false;
    try {
        c->transport->before_exchange();
        if (first && _tls) {
            // After the handshake the request may not be there yet: wait for it without holding this thread.
            keep = c->transport->handshake();
        } else {
            keep = serve_one(*c->transport, *c->stream, c->buffer, _handler, _name, c->peer_text);
        }
    } catch (const std::exception& e) {
        log_line(_name, std::string("connection ended: ") + e.what());
    }
    if (keep) {
        asio::post(c->socket.get_executor(), [this, c] { _wait(c, _impl->idle_timeout, false); });
    } else {
        _finish(c);
    }
}

// Removes the connection from the table and closes it; the last reference frees it.
void HttpServer::_finish(const std::shared_ptr<Connection>& c) {
    {
        std::lock_guard lock(_mutex);
        if (c->in_table == _connections.end()) {
            return;
        }
        if (c->state == State::idle) {
            _idle.erase(c->in_idle);
            c->in_idle = _idle.end();
        } else if (c->state == State::closing) {
            --_closing;
        }
        c->state = State::closed;
        // Before the socket closes, so the watchdog never touches a reused fd.
        c->deadline.fd = -1;
        _connections.erase(c->in_table);
        c->in_table = _connections.end();
        if (auto it = _per_address.find(c->peer); it != _per_address.end() && --it->second == 0) {
            _per_address.erase(it);
        }
        if (_stopping && _connections.empty()) {
            _impl->wake.notify_all();
        }
    }
    c->stream.reset();
    c->transport.reset();
    beast::error_code ignored;
    c->socket.close(ignored);
}

void HttpServer::stop() {
    {
        std::unique_lock lock(_mutex);
        if (_stopping) {
            return;
        }
        _stopping = true;
        for (auto& c : _connections) {
            if (c->state == State::idle) {
                _idle.erase(c->in_idle);
                c->in_idle = _idle.end();
                c->state = State::closing;
                ++_closing;
                asio::post(c->socket.get_executor(), [this, c] {
                    beast::error_code ignored;
                    c->timer.cancel();
                    c->socket.cancel(ignored);
                    _finish(c);
                });
            } else if (c->deadline.fd >= 0) {
                // Wakes a worker blocked on the socket; it unwinds and ends the connection.
                ::shutdown(c->deadline.fd, SHUT_RDWR);
            }
        }
    }
    _impl->wake.notify_all();
    asio::post(_impl->ioc, [this] {
        beast::error_code ignored;
        _impl->acceptor.close(ignored);
    });
    {
        std::unique_lock lock(_mutex);
        _impl->wake.wait_for(lock, 10s, [this] { return _connections.empty(); });
    }
    _impl->workers.stop();
    _impl->ioc.stop();
    for (auto& t : _impl->io_threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    if (_impl->watchdog.joinable()) {
        _impl->watchdog.join();
    }
    std::lock_guard lock(_mutex);
    for (auto& c : _connections) {
        c->in_table = _connections.end();
    }
    _connections.clear();
    _idle.clear();
}

void accept_client_certificates(asio::ssl::context& tls, const std::string& ca_pem) {
    tls.add_certificate_authority(asio::buffer(ca_pem));
    SSL_CTX* ctx = tls.native_handle();
    // Named in the certificate request, so that a client with several certificates offers the right one.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())),
                                                  &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!ca || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
        throw std::runtime_error("cannot read the CA certificate for client certificates");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &note_certificate_verdict);
    // OpenSSL refuses to resume a session of a context that verifies peers unless it names the context.
    static constexpr unsigned char SESSION_CONTEXT[] = "ostrelo-https";
    SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
}

} // namespace ostrelo::service
