#pragma once
// A small HTTP/1.1 server, over TLS or plain TCP: an accept loop on its own thread and one thread per
// connection doing blocking I/O, every socket wait bounded by a time-out (a watchdog thread enforces them).
// Handlers see one request at a time through `Exchange` and may stream bodies in both directions, so a large
// file never sits in memory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace ostrelo::service {

// Thrown by handlers for a 4xx/5xx answer; the server turns it into a JSON body {"error": message}.
class HttpError : public std::runtime_error {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    HttpError(int status, const std::string &message, std::string reason = {}, Headers headers = {})
        : std::runtime_error(message), _status(status), _reason(std::move(reason)), _headers(std::move(headers))
    {
    }
    int status() const { return _status; }
    const std::string &reason() const { return _reason; }
    const Headers &headers() const { return _headers; }

private:
    int _status;
    std::string _reason;
    Headers _headers;
};

struct Response {
    int status = 200;
    std::string reason; // empty: the standard phrase
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// One request on a connection. Valid only during the handler call, on the connection's thread.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual std::string_view method() const = 0;
    virtual std::string_view path() const = 0; // the target without its query
    virtual const std::string &peer_address() const = 0; // the client's IP address as text
    virtual std::string header(std::string_view name) const = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;

    // The whole body (Content-Length or chunked); HttpError 413 above `limit` bytes.
    virtual std::string read_body(std::size_t limit) = 0;
    // Streams a Content-Length body into `sink` piece by piece and returns its length; HttpError 411 for a
    // body without Content-Length. Throws std::runtime_error when the client goes away or stalls.
    virtual std::uint64_t read_body_stream(const std::function<void(const char *, std::size_t)> &sink) = 0;

    virtual void respond(const Response &response) = 0;
    // Sends `size` bytes of the open file `fd` from its start as the body, with Content-Length.
    virtual void respond_file(int fd, std::uint64_t size, const std::string &content_type) = 0;
};

using Handler = std::function<void(Exchange &)>;

class HttpServer {
public:
    // Binds at once (so a busy port fails here); `tls` null means plain HTTP. Port 0 lets the system choose.
    HttpServer(std::string name, const std::string &host, std::uint16_t port,
               std::shared_ptr<boost::asio::ssl::context> tls, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    std::uint16_t port() const { return _port; }
    void start();
    // Stops accepting, aborts the connections in progress and waits for their threads.
    void stop();

private:
    struct Impl;
    struct Connection;
    void _accept_next();
    void _release(Connection &connection);
    void _reap(bool all);

    std::string _name;
    std::uint16_t _port = 0;
    std::shared_ptr<boost::asio::ssl::context> _tls;
    Handler _handler;
    std::unique_ptr<Impl> _impl;
    std::thread _accept_thread;
    std::mutex _mutex;
    std::list<std::shared_ptr<Connection>> _connections;
    bool _stopping = false;
};

} // namespace ostrelo::service
