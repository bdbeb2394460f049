#include "ostrelo/lan.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrelo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view DOWNLOAD_PREFIX = "/lan/download/";
constexpr const char* TOKEN_HEADER = "X-File-Token";
constexpr qint64 PIECE_SIZE = 262144;
#ifdef __linux__
// Bytes the kernel copies from the file to the socket before the connection lets others have the thread.
constexpr qint64 SENDFILE_TURN = 8 * 1024 * 1024;
#endif
// Generous for any real client, small enough that a flood of header bytes costs little memory.
constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
// A connection that takes no piece of the file (or of an answer) within this time is dropped.
constexpr auto IO_TIMEOUT = 30s;
constexpr auto PROGRESS_REPORT_INTERVAL = 1s; // between reports of bytes sent to the file's owner
// After an answer the rest of the request (a body we never read) is drained for at most this long, so
// closing does not reset the connection before the client has read the answer.
constexpr auto DRAIN_TIMEOUT = 5s;
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;
constexpr std::size_t DRAIN_PIECE = 16384;
// Pause before accepting again after a failed accept (out of descriptors), instead of spinning.
constexpr auto ACCEPT_RETRY_DELAY = 100ms;

struct Reply {
    unsigned code;
    const char* reason;
};

constexpr Reply OK{200, "OK"};
constexpr Reply PARTIAL{206, "Partial Content"};
constexpr Reply RANGE_NOT_SATISFIABLE{416, "Range Not Satisfiable"};
constexpr Reply BAD_REQUEST{400, "Bad Request"};
constexpr Reply MISSING_TOKEN{401, "Missing token"};
constexpr Reply INVALID_TOKEN{403, "Invalid token"};
constexpr Reply NOT_FOUND{404, "Not Found"};
constexpr Reply UNKNOWN_FILE{404, "Unknown file"};
constexpr Reply FILE_MISSING{404, "File missing"};
constexpr Reply SERVER_ERROR{500, "Error while serving file"};
constexpr Reply NOT_IMPLEMENTED{501, "Not Implemented"};

// Compares every byte whatever the first difference, so the answer time tells nothing about how much of
// a guessed token was right.
bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// The name goes inside a quoted header parameter: a quote or backslash would end or escape it early and
// CR or LF would start a header of the client's choosing, so those and other control bytes become "_".
std::string disposition_name(const LanFileRecord& record) {
    const QString name = record.filename.isEmpty() ? QFileInfo(record.path).fileName() : record.filename;
    std::string bytes = name.toStdString();
    std::replace_if(
        bytes.begin(), bytes.end(),
        [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\';
        },
        '_');
    return bytes;
}

// The first byte of a "bytes={first}-" or "bytes={first}-{last}" range; anything else (several ranges, a
// suffix range, a malformed one) is ignored and the whole file is sent, as HTTP allows.
struct ByteRange {
    qint64 first = 0;
    qint64 last = -1; // -1: to the end
};

std::optional<ByteRange> parse_range(std::string_view value) {
    if (!value.starts_with("bytes=") || value.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    value.remove_prefix(6);
    const auto dash = value.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 18 || value.size() - dash - 1 > 18) {
        return std::nullopt;
    }
    const auto number = [](std::string_view digits) -> qint64 {
        qint64 out = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return -1;
            }
            out = out * 10 + (c - '0');
        }
        return out;
    };
    ByteRange range;
    range.first = number(value.substr(0, dash));
    if (range.first < 0) {
        return std::nullopt;
    }
    if (dash + 1 < value.size()) {
        range.last = number(value.substr(dash + 1));
        if (range.last < range.first) {
            return std::nullopt;
        }
    }
    return range;
}

// Changes whenever the file is replaced or written: a receiver resumes only while it matches (If-Range).
std::string entity_tag(const QFile& file) {
#ifdef __linux__
    struct stat st {};
    if (::fstat(file.handle(), &st) == 0) {
        return "\"" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
               std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) + "\"";
    }
#endif
    const QFileInfo info(file.fileName());
    return "\"" + std::to_string(info.size()) + "-" + std::to_string(info.lastModified().toMSecsSinceEpoch()) + "\"";
}

std::string guess_local_ip() {
    try {
        asio::io_context context;
        asio::ip::udp::socket socket(context, asio::ip::udp::v4());
        // Connecting a datagram socket sends nothing; it only makes the system pick the outgoing interface.
        socket.connect({asio::ip::make_address_v4("1.1.1.1"), 80});
        const auto address = socket.local_endpoint().address();
        if (!address.is_unspecified()) {
            return address.to_string();
        }
    } catch (const std::exception&) {
    }
    return "127.0.0.1";
}

class Session;

// The live connections of one server, oldest first. A session enters it when made and leaves it when
// destroyed; the admission rule and the phase of every session are read and changed under its mutex.
struct Registry {
    std::mutex mutex;
    std::list<Session*> sessions;
};

// One accepted connection, served asynchronously on its own strand of the server's I/O context. Its
// pending operations own it; it ends when the last one has completed.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Phase {
        waiting,   // for the request header: may be pushed out by a newer connection
        serving,   // answering: never pushed out
        finishing, // answered, draining the request: may be pushed out
    };

    Session(tcp::socket socket, std::shared_ptr<const LanResolver> resolver, Registry& registry)
        : _stream(std::move(socket)), _resolver(std::move(resolver)), _registry(registry) {
        std::lock_guard lock(_registry.mutex);
        _entry = _registry.sessions.insert(_registry.sessions.end(), this);
    }

    ~Session() {
        std::lock_guard lock(_registry.mutex);
        _registry.sessions.erase(_entry);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Both under the registry's mutex.
    bool counts() const { return !_pushed_out; }
    bool may_be_pushed_out() const { return !_pushed_out && _phase != Phase::serving; }

    // Under the registry's mutex: marks the session and returns it for close_later, or nothing when it
    // is already being destroyed.
    std::shared_ptr<Session> push_out() {
        _pushed_out = true;
        return weak_from_this().lock();
    }

    // Closes the connection on its strand; whatever it was waiting for ends with an error.
    void close_later() {
        asio::dispatch(_stream.get_executor(), [self = shared_from_this()] { self->_stream.close(); });
    }

    void start(std::chrono::steady_clock::duration header_deadline) {
        asio::dispatch(_stream.get_executor(),
                       [self = shared_from_this(), header_deadline] { self->_read_header(header_deadline); });
    }

private:
    void _read_header(std::chrono::steady_clock::duration header_deadline) {
        _parser.emplace();
        _parser->header_limit(HEADER_LIMIT);
        // One deadline for the whole header, however slowly its bytes trickle in.
        _stream.expires_after(header_deadline);
        http::async_read_header(
            _stream, _buffer, *_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->_on_header(ec); });
    }

    // Moves to `phase` unless the session was pushed out meanwhile; false then.
    bool _enter(Phase phase) {
        std::lock_guard lock(_registry.mutex);
        if (_pushed_out) {
            return false;
        }
        _phase = phase;
        return true;
    }

    void _on_header(beast::error_code ec) {
        if (!_enter(Phase::serving)) {
            return;
        }
        if (ec) {
            // A peer that went away, fell silent or stopped half-way gets nothing; malformed bytes get 400.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                _answer_error(BAD_REQUEST);
            }
            return;
        }
        _serve(_parser->get());
    }

    void _serve(const http::request<http::empty_body>& request) {
        if (request.method() != http::verb::get) {
            _answer_error(NOT_IMPLEMENTED);
            return;
        }
        const std::string_view target(request.target().data(), request.target().size());
        if (target == "/ping") {
            auto& response = _empty_response.emplace(http::status::ok, 10);
            response.reason(OK.reason);
            response.content_length(0);
            _stream.expires_after(IO_TIMEOUT);
            http::async_write(_stream, response, [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                if (!write_ec) {
                    self->_close_gracefully();
                }
            });
            return;
        }
        if (!target.starts_with(DOWNLOAD_PREFIX)) {
            _answer_error(NOT_FOUND);
            return;
        }
        // Everything after the last "/", unchanged: a query string stays in the id and finds no file.
        const std::string_view file_id = target.substr(target.rfind('/') + 1);
        const auto token_field = request.find(TOKEN_HEADER);
        const std::string_view token = token_field == request.end()
                                           ? std::string_view{}
                                           : std::string_view(token_field->value().data(), token_field->value().size());
        if (token.empty()) {
            _answer_error(MISSING_TOKEN);
            return;
        }

        std::string name;
        try {
            const std::optional<LanFileRecord> record =
                (*_resolver)(QString::fromUtf8(file_id.data(), static_cast<qsizetype>(file_id.size())));
            if (!record) {
                _answer_error(UNKNOWN_FILE);
                return;
            }
            if (!tokens_equal(record->token.toStdString(), token)) {
                _answer_error(INVALID_TOKEN);
                return;
            }
            if (record->path.isEmpty() || !QFileInfo(record->path).isFile()) {
                _answer_error(FILE_MISSING);
                return;
            }
            // Opened before the 200 goes out, so a file that cannot be read still gets a proper error.
            _file.setFileName(record->path);
            if (!_file.open(QIODevice::ReadOnly)) {
                _answer_error(SERVER_ERROR);
                return;
            }
            name = disposition_name(*record);
            _on_progress = record->on_progress;
        } catch (...) {
            _answer_error(SERVER_ERROR);
            return;
        }
        const auto field = [&](http::field which) {
            const auto found = request.find(which);
            return found == request.end() ? std::string_view{}
                                          : std::string_view(found->value().data(), found->value().size());
        };
        _send_file(name, field(http::field::range), field(http::field::if_range));
    }

    // The whole file (200), or the part a Range asks for (206) while an If-Range, if any, names this very
    // version of the file; a range that starts at or beyond the end gets 416.
    void _send_file(const std::string& name, std::string_view range_field, std::string_view if_range) {
        const qint64 size = _file.size();
        const std::string tag = entity_tag(_file);
        Reply reply = OK;
        _start = 0;
        _remaining = size;
        std::string content_range;
        if (const auto range = parse_range(range_field); range && (if_range.empty() || if_range == tag)) {
            if (range->first >= size) {
                _answer_error(RANGE_NOT_SATISFIABLE, "bytes */" + std::to_string(size));
                return;
            }
            const qint64 last = range->last < 0 ? size - 1 : std::min(range->last, size - 1);
            _start = range->first;
            _remaining = last - range->first + 1;
            reply = PARTIAL;
            content_range =
                "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" + std::to_string(size);
        }
#ifdef __linux__
        _offset = static_cast<off_t>(_start);
#endif
        if (_start > 0 && !_file.seek(_start)) {
            _answer_error(SERVER_ERROR);
            return;
        }
        auto& response = _empty_response.emplace(static_cast<http::status>(reply.code), 10);
        response.reason(reply.reason);
        response.set(http::field::content_type, "application/octet-stream");
        response.content_length(static_cast<std::uint64_t>(_remaining));
        response.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
        response.set(http::field::accept_ranges, "bytes");
        if (!tag.empty()) {
            response.set(http::field::etag, tag);
        }
        if (!content_range.empty()) {
            response.set(http::field::content_range, content_range);
        }
        auto& serializer = _serializer.emplace(response);
        _stream.expires_after(IO_TIMEOUT);
        http::async_write_header(_stream, serializer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) {
                self->_send_body();
            }
        });
    }

    void _send_body() {
#ifdef __linux__
        beast::error_code ec;
        _stream.socket().native_non_blocking(true, ec);
        if (!ec) {
            // The stream's own deadline covers only its operations; the body's waits have their own timer.
            _stream.expires_never();
            // Full segments only while the body streams (the header went out already); closing sends the rest.
            const int on = 1;
            ::setsockopt(_stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            _send_with_sendfile();
            return;
        }
#endif
        _send_with_pieces();
    }

    void _send_with_pieces() {
        _piece.resize(PIECE_SIZE);
        _send_piece();
    }

#ifdef __linux__
    // The kernel copies the body from the page cache to the socket (no copy through this process). The
    // socket is non-blocking: when it is full, the connection waits until it is writable again, for at most
    // IO_TIMEOUT. A file system that cannot do this before the first byte falls back to reading pieces.
    void _send_with_sendfile() {
        qint64 this_turn = 0;
        while (_remaining > 0) {
            const auto count = static_cast<std::size_t>(std::min(_remaining, SENDFILE_TURN));
            const ssize_t n = ::sendfile(_stream.socket().native_handle(), _file.handle(), &_offset, count);
            if (n > 0) {
                _remaining -= n;
                this_turn += n;
                _report_progress();
                if (this_turn >= SENDFILE_TURN && _remaining > 0) {
                    asio::post(_stream.get_executor(), [self = shared_from_this()] { self->_send_with_sendfile(); });
                    return;
                }
                continue;
            }
            if (n == 0) {
                _wait_timer.cancel();
                return; // the file became shorter: the body is cut short
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                _wait_writable();
                return;
            }
            _wait_timer.cancel();
            if ((errno == EINVAL || errno == ENOSYS) && _offset == static_cast<off_t>(_start) && _file.seek(_start)) {
                _send_with_pieces();
            }
            return; // any other failure ends the connection
        }
        _wait_timer.cancel();
        _close_gracefully();
    }

    void _wait_writable() {
        // One timer for the whole body, re-armed only when it fires: arming it for every wait would cost a
        // system call and a lock each time the socket fills up.
        _last_progress = std::chrono::steady_clock::now();
        if (!_watching) {
            _watching = true;
            _watch(IO_TIMEOUT);
        }
        _stream.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) {
                self->_send_with_sendfile();
            }
        });
    }

    void _watch(std::chrono::steady_clock::duration after) {
        _wait_timer.expires_after(after);
        _wait_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->_remaining <= 0) {
                return;
            }
            const auto idle = std::chrono::steady_clock::now() - self->_last_progress;
            if (idle < IO_TIMEOUT) {
                self->_watch(IO_TIMEOUT - idle);
                return;
            }
            beast::error_code ignored;
            self->_stream.socket().cancel(ignored); // the client took nothing for too long
        });
    }
#endif

    // From the first piece on a failure can only cut the body short: the client sees fewer bytes than
    // announced. Never more than announced either, should the file grow while it is being sent. The file
    // is read piece by piece as the connection takes it, never whole.
    void _send_piece() {
        if (_remaining <= 0) {
            _close_gracefully();
            return;
        }
        const qint64 count = _file.read(_piece.data(), std::min(_remaining, PIECE_SIZE));
        if (count <= 0) {
            return;
        }
        _remaining -= count;
        _report_progress();
        _stream.expires_after(IO_TIMEOUT);
        asio::async_write(_stream, asio::buffer(_piece.data(), static_cast<std::size_t>(count)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) {
                                  self->_send_piece();
                              }
                          });
    }

    // Bytes went out: tells the owner of the file, at most once a second (the first time a second after
    // the body started), so a long download is seen to progress without a call for every piece.
    void _report_progress() {
        if (!_on_progress) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!_last_report) {
            _last_report = now;
            return;
        }
        if (now - *_last_report >= PROGRESS_REPORT_INTERVAL) {
            _last_report = now;
            try {
                _on_progress();
            } catch (...) {
                // a report that fails changes nothing for the download
            }
        }
    }

    void _answer_error(Reply reply, const std::string& content_range = {}) {
        const std::string text = std::to_string(reply.code) + " " + std::string(reply.reason);
        auto& response = _error_response.emplace(static_cast<http::status>(reply.code), 10);
        response.reason(reply.reason);
        if (!content_range.empty()) {
            response.set(http::field::content_range, content_range);
        }
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.body() = "<html><head><title>" + text + "</title></head><body><h1>" + text + "</h1></body></html>\n";
        response.prepare_payload();
        _stream.expires_after(IO_TIMEOUT);
        http::async_write(_stream, response, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) {
                self->_close_gracefully();
            }
        });
    }

    // Closing a socket that still holds unread request bytes resets the connection, and the client may
    // lose the answer it has not read yet. So: end our side, read until the client closes, then close.
    void _close_gracefully() {
        if (!_enter(Phase::finishing)) {
            return;
        }
        _file.close();
        _piece = {};
        beast::error_code ignored;
        _stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        _drain.resize(DRAIN_PIECE);
        _stream.expires_after(DRAIN_TIMEOUT);
        _drain_some();
    }

    void _drain_some() {
        _stream.async_read_some(asio::buffer(_drain), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->_drained += n;
            if (!ec && self->_drained < DRAIN_LIMIT) {
                self->_drain_some();
            }
        });
    }

    beast::tcp_stream _stream;
    std::shared_ptr<const LanResolver> _resolver;
    Registry& _registry;
    std::list<Session*>::iterator _entry;
    Phase _phase = Phase::waiting; // guarded by the registry's mutex
    bool _pushed_out = false;      // guarded by the registry's mutex

    beast::flat_buffer _buffer{HEADER_LIMIT + 1024};
    std::optional<http::request_parser<http::empty_body>> _parser;
    std::optional<http::response<http::empty_body>> _empty_response;
    std::optional<http::response_serializer<http::empty_body>> _serializer;
    std::optional<http::response<http::string_body>> _error_response;
    QFile _file;
    std::function<void()> _on_progress;
    std::optional<std::chrono::steady_clock::time_point> _last_report;
    qint64 _start = 0; // of the part being sent
    qint64 _remaining = 0;
#ifdef __linux__
    off_t _offset = 0;
    asio::steady_timer _wait_timer{_stream.get_executor()};
    std::chrono::steady_clock::time_point _last_progress;
    bool _watching = false;
#endif
    std::vector<char> _piece;
    std::vector<char> _drain;
    std::size_t _drained = 0;
};

// One server: the listening socket and every connection share one I/O context, run by a small fixed set
// of threads. A connection costs one descriptor and no thread of its own.
struct Listener {
    explicit Listener(LanServerLimits server_limits) : limits(server_limits) {}

    LanServerLimits limits;
    Registry registry; // before the context: sessions leave it while the context destroys them
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    tcp::acceptor acceptor{context};
    asio::steady_timer retry{context};
    std::shared_ptr<const LanResolver> resolver;
    std::vector<std::thread> threads;
    unsigned short port = 0;

    void accept_next() {
        acceptor.async_accept(asio::make_strand(context),
                              [this](beast::error_code ec, tcp::socket socket) { _on_accept(ec, std::move(socket)); });
    }

    void run_thread() noexcept {
        for (;;) {
            try {
                context.run();
                return;
            } catch (...) {
                // A handler that threw has ended its connection; the others go on.
            }
        }
    }

    // Ends every thread, then every connection; nothing runs on the context afterwards.
    void shut_down() {
        context.stop();
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        threads.clear();
        beast::error_code ignored;
        acceptor.close(ignored);
    }

private:
    void _on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Mostly out of descriptors: the pending connection stays queued, so wait a little.
            retry.expires_after(ACCEPT_RETRY_DELAY);
            retry.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec && acceptor.is_open()) {
                    accept_next();
                }
            });
            return;
        }
        try {
            _admit(std::move(socket));
        } catch (...) {
            // No memory for the connection: it is dropped and closed with its socket.
        }
        accept_next();
    }

    void _admit(tcp::socket socket) {
        std::shared_ptr<Session> pushed_out; // released after the registry's mutex
        {
            std::lock_guard lock(registry.mutex);
            std::size_t live = 0;
            Session* oldest_idle = nullptr;
            for (Session* session : registry.sessions) {
                if (session->counts()) {
                    ++live;
                    if (oldest_idle == nullptr && session->may_be_pushed_out()) {
                        oldest_idle = session;
                    }
                }
            }
            if (live >= limits.max_connections) {
                if (oldest_idle == nullptr) {
                    return; // every slot is serving a file: this connection is closed at once
                }
                pushed_out = oldest_idle->push_out();
            }
        }
        if (pushed_out) {
            pushed_out->close_later();
        }
        std::make_shared<Session>(std::move(socket), resolver, registry)->start(limits.header_deadline);
    }
};

} // namespace

struct LanServer::Impl {
    LanServerLimits limits;
    QString ip;
    std::unique_ptr<Listener> listener;
};

LanServer::LanServer() : LanServer(LanServerLimits{}) {}

LanServer::LanServer(LanServerLimits limits) : _impl(std::make_unique<Impl>()) {
    _impl->limits = limits;
    _impl->ip = QString::fromStdString(guess_local_ip());
}

LanServer::~LanServer() {
    stop();
}

std::optional<QString> LanServer::base_url() const {
    if (!_impl->listener) {
        return std::nullopt;
    }
    return QStringLiteral("http://%1:%2").arg(_impl->ip).arg(_impl->listener->port);
}

std::optional<QString> LanServer::start(LanResolver resolver) {
    if (_impl->listener) {
        return base_url();
    }
#ifdef __linux__
    // sendfile() cannot be told MSG_NOSIGNAL: a receiver that goes away mid-file (a dropped network) would
    // otherwise end this process with SIGPIPE instead of failing one write with EPIPE. Only the default
    // action is replaced; a handler someone installed stays.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        ::signal(SIGPIPE, SIG_IGN);
    }
#endif
    auto listener = std::make_unique<Listener>(_impl->limits);
    try {
        listener->resolver = std::make_shared<const LanResolver>(std::move(resolver));
        const tcp::endpoint endpoint{asio::ip::address_v4::any(), 0};
        listener->acceptor.open(endpoint.protocol());
        listener->acceptor.bind(endpoint);
        listener->acceptor.listen(asio::socket_base::max_listen_connections);
        listener->port = listener->acceptor.local_endpoint().port();
        listener->accept_next();
        // A few threads, so that one slow disk read does not hold up every other connection.
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
        Listener* loop = listener.get();
        for (unsigned i = 0; i < count; ++i) {
            listener->threads.emplace_back([loop] { loop->run_thread(); });
        }
    } catch (...) {
        listener->shut_down();
        return std::nullopt;
    }
    _impl->listener = std::move(listener);
    return base_url();
}

void LanServer::stop() {
    if (!_impl->listener) {
        return;
    }
    _impl->listener->shut_down();
    // Destroying the context destroys the connections' pending operations and with them the connections.
    _impl->listener.reset();
}

QString LanServer::local_ip() const {
    return _impl->ip;
}

} // namespace ostrelo
