#include "service/http_server.h"

#include "service/log.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>

namespace ostrelo::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MAX_CONNECTIONS = 256;
// One client address may hold only part of the connections, so a single host cannot take them all.
constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 32;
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

std::int64_t steady_ms()
{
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
    explicit Transport(Deadline &deadline) : _deadline(deadline) {}
    virtual ~Transport() = default;
    virtual bool handshake() = 0;
    virtual std::size_t read_some(void *data, std::size_t size, beast::error_code &ec) = 0;
    virtual std::size_t write_some(const void *data, std::size_t size, beast::error_code &ec) = 0;
    // Ends the connection politely (TLS close_notify); the socket itself closes with the transport.
    virtual void graceful_close() = 0;
    // After an answer sent before the request body was read: stop sending, drop what the client still sends
    // for a bounded time, so the kernel does not reset the connection under the unread answer.
    virtual void lingering_close() = 0;

    void set_timeout(std::chrono::milliseconds timeout) { _timeout = timeout; }

    // Reading a request header: the first byte received (or `bytes_waiting`, already buffered) starts a total
    // deadline that later reads do not extend.
    void begin_header(bool bytes_waiting)
    {
        _phase = Phase::header;
        _limit_at = bytes_waiting ? steady_ms() + HEADER_TIMEOUT.count() : Deadline::NEVER;
    }
    // Reading a body: every read must end before the minimum rate is missed, counting `buffered` bytes that
    // arrived with the header.
    void begin_body(std::uint64_t buffered)
    {
        _phase = Phase::body;
        _body_started = steady_ms();
        _body_received = buffered;
        _limit_at = _body_limit();
    }
    void end_phase()
    {
        _phase = Phase::none;
        _limit_at = Deadline::NEVER;
    }

    void write_all(const void *data, std::size_t size)
    {
        const auto *p = static_cast<const char *>(data);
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
        Armed(Deadline &d, std::chrono::milliseconds timeout) : _d(d) { _d.at = steady_ms() + timeout.count(); }
        Armed(Deadline &d, std::int64_t at) : _d(d) { _d.at = at; }
        ~Armed() { _d.at = Deadline::NEVER; }
        Armed(const Armed &) = delete;
        Armed &operator=(const Armed &) = delete;

    private:
        Deadline &_d;
    };

    // When the next read must end: the per-call time-out, or earlier the phase's own limit.
    std::int64_t _read_deadline() const { return std::min(steady_ms() + _timeout.count(), _limit_at); }
    void _note_read(std::size_t n)
    {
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

    Deadline &_deadline;
    std::chrono::milliseconds _timeout = IO_TIMEOUT;

private:
    enum class Phase { none, header, body };
    std::int64_t _body_limit() const
    {
        const auto earned = static_cast<std::int64_t>(std::min<std::uint64_t>(_body_received, 1ULL << 50)) * 1000 /
                            MIN_BODY_RATE;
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
    SocketTransport(tcp::socket socket, Deadline &deadline) : Transport(deadline), _socket(std::move(socket))
    {
        beast::error_code ignored;
        _socket.set_option(tcp::no_delay(true), ignored);
    }

    bool handshake() override { return true; }

    std::size_t read_some(void *data, std::size_t size, beast::error_code &ec) override
    {
        Armed armed(_deadline, _read_deadline());
        const auto n = _socket.read_some(asio::buffer(data, size), ec);
        _note_read(n);
        return n;
    }

    std::size_t write_some(const void *data, std::size_t size, beast::error_code &ec) override
    {
        Armed armed(_deadline, _timeout);
        return _socket.write_some(asio::buffer(data, size), ec);
    }

    void graceful_close() override
    {
        beast::error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void lingering_close() override { linger_and_close(_socket, _deadline); }

    // After an answer: stop sending, then read and drop (raw, never decrypted) what the client still sends,
    // bounded in time and bytes.
    static void linger_and_close(tcp::socket &socket, Deadline &deadline)
    {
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
    tcp::socket _socket;
};

struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// TLS with OpenSSL reading and writing the blocking socket itself: records go between the socket and the
// caller's buffers with no buffer pair in between, and reads fetch as much as has arrived (read-ahead into a
// large buffer) instead of one record per system call. The socket BIO writes with write(2), so the process
// must ignore SIGPIPE (the service does).
class TlsTransport final : public Transport {
public:
    TlsTransport(tcp::socket socket, asio::ssl::context &tls, Deadline &deadline)
        : Transport(deadline), _socket(std::move(socket)), _ssl(SSL_new(tls.native_handle()))
    {
        beast::error_code ignored;
        _socket.set_option(tcp::no_delay(true), ignored);
        _socket.native_non_blocking(false, ignored);
        if (!_ssl || SSL_set_fd(_ssl.get(), _socket.native_handle()) != 1) {
            throw std::runtime_error("cannot set up TLS for a connection");
        }
        SSL_set_read_ahead(_ssl.get(), 1);
        SSL_set_default_read_buffer_len(_ssl.get(), TLS_READ_BUFFER);
    }

    bool handshake() override
    {
        Armed armed(_deadline, HANDSHAKE_TIMEOUT);
        ERR_clear_error();
        return SSL_accept(_ssl.get()) == 1;
    }

    std::size_t read_some(void *data, std::size_t size, beast::error_code &ec) override
    {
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

    std::size_t write_some(const void *data, std::size_t size, beast::error_code &ec) override
    {
        Armed armed(_deadline, _timeout);
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(_ssl.get(), data, size, &n) != 1) {
            ec = _error(0);
            return 0;
        }
        return n;
    }

    void graceful_close() override
    {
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
    beast::error_code _error(int result)
    {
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

    tcp::socket _socket; // before the TLS state: closed after it is freed
    std::unique_ptr<SSL, SslFree> _ssl;
};

// Beast's synchronous read and write algorithms over a Transport.
class SyncStream {
public:
    explicit SyncStream(Transport &t) : _t(t) {}

    template <class Buffers> std::size_t read_some(const Buffers &buffers, beast::error_code &ec)
    {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer b = *it;
            if (b.size() > 0) {
                return _t.read_some(b.data(), b.size(), ec);
            }
        }
        ec = {};
        return 0;
    }
    template <class Buffers> std::size_t read_some(const Buffers &buffers)
    {
        beast::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) {
            throw beast::system_error(ec);
        }
        return n;
    }

    template <class Buffers> std::size_t write_some(const Buffers &buffers, beast::error_code &ec)
    {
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
    template <class Buffers> std::size_t write_some(const Buffers &buffers)
    {
        beast::error_code ec;
        const auto n = write_some(buffers, ec);
        if (ec) {
            throw beast::system_error(ec);
        }
        return n;
    }

private:
    Transport &_t;
    std::vector<char> _gather;
};

class ExchangeImpl final : public Exchange {
public:
    ExchangeImpl(Transport &t, SyncStream &s, beast::flat_buffer &buffer,
                 http::request_parser<http::empty_body> &parser, const std::string &peer)
        : _t(t), _s(s), _buffer(buffer), _parser(parser), _header(parser.get().base()), _peer(peer)
    {
        const auto target = _header.target();
        _path = std::string(target.substr(0, target.find('?')));
        _method = std::string(_header.method_string());
        _body_pending = parser.chunked() || parser.content_length().value_or(0) > 0;
        _request_keep_alive = parser.get().keep_alive();
    }

    std::string_view method() const override { return _method; }
    std::string_view path() const override { return _path; }
    const std::string &peer_address() const override { return _peer; }
    std::string header(std::string_view name) const override
    {
        const auto it = _header.find(beast::string_view(name.data(), name.size()));
        return it == _header.end() ? std::string() : std::string(it->value());
    }
    std::optional<std::uint64_t> content_length() const override
    {
        const auto v = _parser.content_length();
        return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
    }

    std::string read_body(std::size_t limit) override
    {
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

    std::uint64_t read_body_stream(const std::function<void(const char *, std::size_t)> &sink) override
    {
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
            sink(static_cast<const char *>(_buffer.data().data()), static_cast<std::size_t>(buffered));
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
                // The client's fault, like a short body in read_body: a 400, not an internal error.
                throw HttpError(400, "Could not read the request body: the client stopped sending it (" +
                                         ec.message() + ")");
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

    void respond(const Response &response) override
    {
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
        for (const auto &[name, value] : response.headers) {
            res.set(name, value);
        }
        res.body() = response.body;
        res.keep_alive(keep_alive());
        res.prepare_payload();
        _t.set_timeout(IO_TIMEOUT);
        http::write(_s, res);
        _status = response.status;
    }

    void respond_file(int fd, std::uint64_t size, const std::string &content_type) override
    {
        _prepare_answer();
        http::response<http::empty_body> res;
        res.version(11);
        res.result(http::status::ok);
        res.set(http::field::server, "ostrelo-service");
        res.set(http::field::content_type, content_type);
        res.content_length(size);
        res.keep_alive(keep_alive());
        _t.set_timeout(IO_TIMEOUT);
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(_s, sr);
        _status = 200;
        std::vector<char> piece(STREAM_PIECE);
        std::uint64_t offset = 0;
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
    void _prepare_answer()
    {
        if (_body_pending && !_broken && !_parser.chunked() && _parser.content_length().value_or(0) <= DISCARD_LIMIT) {
            try {
                (void)read_body(DISCARD_LIMIT);
            } catch (const std::exception &) {
                _broken = true;
            }
        }
    }

    Transport &_t;
    SyncStream &_s;
    beast::flat_buffer &_buffer;
    http::request_parser<http::empty_body> &_parser;
    http::request_header<> _header;
    std::string _path;
    std::string _method;
    const std::string &_peer;
    bool _body_pending = false;
    bool _request_keep_alive = false;
    bool _broken = false;
    int _status = 0;
};

std::string error_json(const std::string &message)
{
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

void serve(Transport &t, const Handler &handler, const std::string &name, const std::string &peer)
{
    if (!t.handshake()) {
        return;
    }
    SyncStream s(t);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(HEADER_LIMIT);
        // Bodies are limited per endpoint when they are read. (Not boost::none: this Beast compares a length
        // against an empty optional in one path and rejects every body.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        t.set_timeout(IDLE_TIMEOUT);
        t.begin_header(buffer.size() > 0);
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
                } catch (const std::exception &) {
                }
                t.graceful_close();
            }
            // Otherwise the client closed, went quiet past the idle time-out, or broke off: nothing to say.
            return;
        }
        ExchangeImpl exchange(t, s, buffer, parser, peer);
        const auto started = std::chrono::steady_clock::now();
        try {
            try {
                handler(exchange);
                if (!exchange.responded()) {
                    throw HttpError(500, "No answer");
                }
            } catch (const HttpError &e) {
                if (exchange.responded()) {
                    throw;
                }
                exchange.respond({e.status(), e.reason(), "application/json", error_json(e.what()), e.headers()});
            }
        } catch (const std::exception &e) {
            if (!exchange.responded()) {
                try {
                    exchange.respond({500, {}, "application/json", error_json("Internal error"), {}});
                } catch (const std::exception &) {
                }
            }
            log_line(name, std::string(exchange.method()) + " " + std::string(exchange.path()) + " failed: " + e.what());
            t.graceful_close();
            return;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        log_line(name, std::string(exchange.method()) + " " + std::string(exchange.path()) + " " +
                           std::to_string(exchange.status()) + " (" + std::to_string(ms) + " ms)");
        if (exchange.body_left_unread()) {
            t.lingering_close();
            return;
        }
        if (!exchange.keep_alive()) {
            t.graceful_close();
            return;
        }
    }
}

} // namespace

struct HttpServer::Impl {
    asio::io_context accept_ioc;
    tcp::acceptor acceptor{accept_ioc};
    std::thread watchdog;
    std::condition_variable wake;
};

struct HttpServer::Connection {
    Deadline deadline;
    asio::ip::address peer;
    std::thread thread;
    std::atomic<bool> finished{false};
};

HttpServer::HttpServer(std::string name, const std::string &host, std::uint16_t port,
                       std::shared_ptr<asio::ssl::context> tls, Handler handler)
    : _name(std::move(name)), _tls(std::move(tls)), _handler(std::move(handler)), _impl(std::make_unique<Impl>())
{
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    _impl->acceptor.open(endpoint.protocol());
    _impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    _impl->acceptor.bind(endpoint);
    _impl->acceptor.listen(asio::socket_base::max_listen_connections);
    _port = _impl->acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start()
{
    _accept_next();
    _accept_thread = std::thread([this] {
        try {
            _impl->accept_ioc.run();
        } catch (const std::exception &e) {
            log_line(_name, std::string("accept loop ended: ") + e.what());
        }
    });
    _impl->watchdog = std::thread([this] {
        std::unique_lock lock(_mutex);
        while (!_stopping) {
            _impl->wake.wait_for(lock, WATCHDOG_PERIOD);
            const auto now = steady_ms();
            for (auto &c : _connections) {
                // Shutting the socket down (not closing it) wakes the blocked call; the fd stays the
                // connection's until it deregisters, so it can never name another socket here.
                if (c->deadline.fd >= 0 && (_stopping || c->deadline.at.load() < now)) {
                    ::shutdown(c->deadline.fd, SHUT_RDWR);
                    c->deadline.at = Deadline::NEVER;
                }
            }
        }
    });
}

void HttpServer::_accept_next()
{
    _impl->acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !_impl->acceptor.is_open()) {
            return;
        }
        if (!ec) {
            _reap(false);
            beast::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec).address();
            std::lock_guard lock(_mutex);
            const auto same_peer = static_cast<std::size_t>(std::count_if(
                _connections.begin(), _connections.end(), [&](const auto &c) { return c->peer == peer; }));
            if (_stopping || peer_ec || _connections.size() >= MAX_CONNECTIONS ||
                same_peer >= MAX_CONNECTIONS_PER_ADDRESS) {
                if (!_stopping && !peer_ec && same_peer >= MAX_CONNECTIONS_PER_ADDRESS) {
                    log_line(_name, "refused a connection: " + peer.to_string() + " already holds " +
                                        std::to_string(same_peer) + " connections");
                }
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                auto connection = std::make_shared<Connection>();
                connection->peer = peer;
                connection->deadline.fd = socket.native_handle();
                _connections.push_back(connection);
                connection->thread = std::thread([this, connection, peer_text = peer.to_string(),
                                                  s = std::move(socket)]() mutable {
                    try {
                        if (_tls) {
                            TlsTransport t(std::move(s), *_tls, connection->deadline);
                            serve(t, _handler, _name, peer_text);
                            _release(*connection);
                        } else {
                            SocketTransport t(std::move(s), connection->deadline);
                            serve(t, _handler, _name, peer_text);
                            _release(*connection);
                        }
                    } catch (const std::exception &e) {
                        _release(*connection);
                        log_line(_name, std::string("connection ended: ") + e.what());
                    }
                    connection->finished = true;
                });
            }
        }
        _accept_next();
    });
}

void HttpServer::_release(Connection &connection)
{
    // Before the socket closes (when the transport goes), so the watchdog never touches a reused fd.
    std::lock_guard lock(_mutex);
    connection.deadline.fd = -1;
}

void HttpServer::_reap(bool all)
{
    std::list<std::shared_ptr<Connection>> done;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            if (all || (*it)->finished) {
                done.push_back(*it);
                it = _connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : done) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
    }
}

void HttpServer::stop()
{
    {
        std::lock_guard lock(_mutex);
        if (_stopping) {
            return;
        }
        _stopping = true;
        // Wake every connection blocked on its socket; they unwind and end.
        for (auto &c : _connections) {
            if (c->deadline.fd >= 0) {
                ::shutdown(c->deadline.fd, SHUT_RDWR);
            }
        }
    }
    _impl->wake.notify_all();
    asio::post(_impl->accept_ioc, [this] {
        beast::error_code ignored;
        _impl->acceptor.close(ignored);
    });
    if (_accept_thread.joinable()) {
        _accept_thread.join();
    }
    if (_impl->watchdog.joinable()) {
        _impl->watchdog.join();
    }
    _reap(true);
}

} // namespace ostrelo::service
