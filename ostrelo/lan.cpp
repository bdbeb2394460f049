#include "ostrelo/lan.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <chrono>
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
// Generous for any real client, small enough that a flood of header bytes costs little memory.
constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
// A connection that sends no complete request header within this time, or takes no piece of the file
// within it, is dropped, so threads of silent or stalled peers cannot pile up.
constexpr auto IO_TIMEOUT = 30s;
// After an answer the rest of the request (a body we never read) is drained for at most this long, so
// closing does not reset the connection before the client has read the answer.
constexpr auto DRAIN_TIMEOUT = 5s;
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;
// Pause before accepting again after a failed accept (out of descriptors), instead of spinning.
constexpr auto ACCEPT_RETRY_DELAY = 100ms;

struct Reply {
    unsigned code;
    const char* reason;
};

constexpr Reply OK{200, "OK"};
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

// One accepted connection. Its own io_context lets the connection thread bound each blocking step with
// a time-out (Asio's blocking calls have none) and keeps the connection independent of the server, which
// may be stopped or destroyed while the connection is still being served.
struct Connection {
    asio::io_context context; // declared first: it must outlive the stream
    beast::tcp_stream stream{context};
};

class Session {
public:
    Session(Connection& connection, const LanResolver& resolver)
        : _context(connection.context), _stream(connection.stream), _resolver(resolver) {}

    void run() {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(HEADER_LIMIT);
        beast::flat_buffer buffer(HEADER_LIMIT + 1024);
        const beast::error_code ec = _await(
            IO_TIMEOUT, [&](auto handler) { http::async_read_header(_stream, buffer, parser, std::move(handler)); });
        if (ec) {
            // A peer that went away, fell silent or stopped half-way gets nothing; malformed bytes get 400.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                _answer_error(BAD_REQUEST);
            }
            return;
        }
        _serve(parser.get());
    }

private:
    // Starts one asynchronous step and runs this connection's io_context until it ends, which makes the
    // step blocking but bounded: the stream closes itself when `limit` passes.
    template <typename Start> beast::error_code _await(std::chrono::steady_clock::duration limit, Start&& start) {
        beast::error_code result = asio::error::operation_aborted;
        _transferred = 0;
        _stream.expires_after(limit);
        start([this, &result](beast::error_code ec, std::size_t count) {
            result = ec;
            _transferred = count;
        });
        _context.restart();
        _context.run();
        return result;
    }

    void _serve(const http::request<http::empty_body>& request) {
        if (request.method() != http::verb::get) {
            _answer_error(NOT_IMPLEMENTED);
            return;
        }
        const std::string_view target(request.target().data(), request.target().size());
        if (target == "/ping") {
            http::response<http::empty_body> response{http::status::ok, 10};
            response.reason(OK.reason);
            response.content_length(0);
            if (!_await(IO_TIMEOUT, [&](auto handler) { http::async_write(_stream, response, std::move(handler)); })) {
                _close_gracefully();
            }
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

        QFile file;
        std::string name;
        try {
            const std::optional<LanFileRecord> record =
                _resolver(QString::fromUtf8(file_id.data(), static_cast<qsizetype>(file_id.size())));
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
            file.setFileName(record->path);
            if (!file.open(QIODevice::ReadOnly)) {
                _answer_error(SERVER_ERROR);
                return;
            }
            name = disposition_name(*record);
        } catch (...) {
            _answer_error(SERVER_ERROR);
            return;
        }
        _send_file(file, name);
    }

    void _send_file(QFile& file, const std::string& name) {
        const qint64 size = file.size();
        http::response<http::empty_body> response{http::status::ok, 10};
        response.reason(OK.reason);
        response.set(http::field::content_type, "application/octet-stream");
        response.content_length(static_cast<std::uint64_t>(size));
        response.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
        http::response_serializer<http::empty_body> serializer{response};
        if (_await(IO_TIMEOUT,
                   [&](auto handler) { http::async_write_header(_stream, serializer, std::move(handler)); })) {
            return;
        }

        // From here on a failure can only cut the body short: the client sees fewer bytes than announced.
        // Never more than announced either, should the file grow while it is being sent.
        std::vector<char> piece(PIECE_SIZE);
        qint64 remaining = size;
        while (remaining > 0) {
            const qint64 count = file.read(piece.data(), std::min(remaining, PIECE_SIZE));
            if (count <= 0) {
                return;
            }
            if (_await(IO_TIMEOUT, [&](auto handler) {
                    asio::async_write(_stream, asio::buffer(piece.data(), static_cast<std::size_t>(count)),
                                      std::move(handler));
                })) {
                return;
            }
            remaining -= count;
        }
        _close_gracefully();
    }

    void _answer_error(Reply reply) {
        const std::string text = std::to_string(reply.code) + " " + std::string(reply.reason);
        http::response<http::string_body> response{static_cast<http::status>(reply.code), 10};
        response.reason(reply.reason);
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.body() = "<html><head><title>" + text + "</title></head><body><h1>" + text + "</h1></body></html>\n";
        response.prepare_payload();
        if (!_await(IO_TIMEOUT, [&](auto handler) { http::async_write(_stream, response, std::move(handler)); })) {
            _close_gracefully();
        }
    }

    // Closing a socket that still holds unread request bytes resets the connection, and the client may
    // lose the answer it has not read yet. So: end our side, read until the client closes, then close.
    void _close_gracefully() {
        beast::error_code ignored;
        _stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 16384> sink{};
        std::size_t drained = 0;
        const auto deadline = std::chrono::steady_clock::now() + DRAIN_TIMEOUT;
        while (drained < DRAIN_LIMIT) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return;
            }
            if (_await(left, [&](auto handler) { _stream.async_read_some(asio::buffer(sink), std::move(handler)); })) {
                return;
            }
            drained += _transferred;
        }
    }

    asio::io_context& _context;
    beast::tcp_stream& _stream;
    const LanResolver& _resolver;
    std::size_t _transferred = 0;
};

// Entry of a connection thread: nothing may escape it.
void serve_connection(std::unique_ptr<Connection> connection, std::shared_ptr<const LanResolver> resolver) noexcept {
    try {
        Session(*connection, *resolver).run();
    } catch (...) {
    }
}

// The accept loop waits in async_accept on an io_context of its own thread: stop() can then end it by
// posting the acceptor's close to that thread. A blocking accept cannot be woken portably from another
// thread (closing the socket under it does not wake it on Linux and races inside Asio).
struct Listener {
    asio::io_context context; // declared first: it must outlive the acceptor and the timer
    tcp::acceptor acceptor{context};
    asio::steady_timer retry{context};
    std::shared_ptr<const LanResolver> resolver;
    std::unique_ptr<Connection> next;
    std::thread thread;
    unsigned short port = 0;

    void accept_next() {
        next = std::make_unique<Connection>();
        acceptor.async_accept(next->stream.socket(), [this](beast::error_code ec) { _on_accept(ec); });
    }

private:
    void _on_accept(beast::error_code ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Mostly out of descriptors: the pending connection stays queued, so wait a little.
            next.reset();
            retry.expires_after(ACCEPT_RETRY_DELAY);
            retry.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec && acceptor.is_open()) {
                    accept_next();
                }
            });
            return;
        }
        try {
            std::thread(serve_connection, std::move(next), resolver).detach();
        } catch (...) {
            // No thread to be had: the connection is dropped and closed with its owner.
        }
        accept_next();
    }
};

} // namespace

struct LanServer::Impl {
    QString ip;
    std::unique_ptr<Listener> listener;
};

LanServer::LanServer() : _impl(std::make_unique<Impl>()) {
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
    try {
        auto listener = std::make_unique<Listener>();
        listener->resolver = std::make_shared<const LanResolver>(std::move(resolver));
        const tcp::endpoint endpoint{asio::ip::address_v4::any(), 0};
        listener->acceptor.open(endpoint.protocol());
        listener->acceptor.bind(endpoint);
        listener->acceptor.listen(asio::socket_base::max_listen_connections);
        listener->port = listener->acceptor.local_endpoint().port();
        listener->accept_next();
        Listener* loop = listener.get();
        listener->thread = std::thread([loop]() noexcept {
            try {
                loop->context.run();
            } catch (...) {
            }
        });
        _impl->listener = std::move(listener);
    } catch (...) {
        return std::nullopt;
    }
    return base_url();
}

void LanServer::stop() {
    if (!_impl->listener) {
        return;
    }
    Listener& listener = *_impl->listener;
    asio::post(listener.context, [&listener] {
        beast::error_code ignored;
        listener.acceptor.close(ignored);
        listener.retry.cancel();
    });
    listener.thread.join();
    _impl->listener.reset();
}

QString LanServer::local_ip() const {
    return _impl->ip;
}

} // namespace ostrelo
