#pragma once
// A small HTTP/1.1 server, over TLS or plain TCP (see HttpServer for its threads). Handlers see one request at
// a time through `Exchange` and may stream bodies in both directions, so a large file never sits in memory.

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

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>

namespace boost::asio::ssl {
class context;
}

namespace ostrelo::service {

// Thrown by handlers for a 4xx/5xx answer; the server turns it into a JSON body {"error": message}.
class HttpError : public std::runtime_error {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    HttpError(int status, const std::string& message, std::string reason = {}, Headers headers = {})
        : std::runtime_error(message), _status(status), _reason(std::move(reason)), _headers(std::move(headers)) {}
    int status() const { return _status; }
    const std::string& reason() const { return _reason; }
    const Headers& headers() const { return _headers; }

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

// The TLS client certificate of a connection. The HTTPS server asks every client for one and requires none;
// a certificate that does not verify against the server's trust store still lets the connection in, marked
// unverified, so a handler can refuse it with a clear answer.
struct ClientCertificate {
    bool presented = false;
    bool verified = false;   // chains to the trusted CA, valid now, and made for client authentication
    std::string common_name; // the subject's common name, when verified
};

// One request on a connection. Valid only during the handler call, on the connection's thread.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual std::string_view method() const = 0;
    virtual std::string_view path() const = 0;           // the target without its query
    virtual const std::string& peer_address() const = 0; // the client's IP address as text
    virtual std::string header(std::string_view name) const = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // Always "not presented" on plain HTTP.
    virtual const ClientCertificate& client_certificate() const = 0;

    // The whole body (Content-Length or chunked); HttpError 413 above `limit` bytes.
    virtual std::string read_body(std::size_t limit) = 0;
    // Streams a Content-Length body into `sink` piece by piece and returns its length; HttpError 411 for a
    // body without Content-Length. Throws std::runtime_error when the client goes away or stalls.
    virtual std::uint64_t read_body_stream(const std::function<void(const char*, std::size_t)>& sink) = 0;

    virtual void respond(const Response& response) = 0;
    // Sends `length` bytes of the open file `fd` from `offset` as the body, with Content-Length, the status
    // (200 or 206) and the extra headers given.
    struct FilePart {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    virtual void respond_file(int fd, const FilePart& part, const std::string& content_type) = 0;
};

using Handler = std::function<void(Exchange&)>;

// Connections wait for their next request without a thread of their own: a small fixed pool of I/O threads
// accepts them and waits asynchronously for their next bytes, each bounded by a time-out. A request that arrives
// is served on a worker thread with blocking calls, every socket wait bounded by a deadline (a watchdog thread
// enforces them), so handlers keep their simple, streaming form. The table holds as many connections as the
// open-file limit allows (see `max_connections`); when it is nearly full, the connections that have waited
// longest for a next request are closed to make room, so an active request is never refused because idle ones
// sit there. One client address holds at most 32.
class HttpServer {
public:
    // Binds at once (so a busy port fails here); `tls` null means plain HTTP. Port 0 lets the system choose.
    // `max_connections` 0: as many as the open-file limit allows. `idle_timeout` 0: 30 s between requests.
    HttpServer(std::string name, const std::string& host, std::uint16_t port,
               std::shared_ptr<boost::asio::ssl::context> tls, Handler handler, std::size_t max_connections = 0,
               std::chrono::milliseconds idle_timeout = std::chrono::milliseconds(0));
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return _port; }
    std::size_t max_connections() const;
    void start();
    // Stops accepting, closes the waiting connections, aborts the requests in progress and waits for them.
    void stop();

private:
    struct Impl;
    struct Connection;
    enum class State { idle, active, closing, closed };
    void _accept_next();
    void _admit(boost::asio::ip::tcp::socket socket);
    void _evict(Connection& connection);
    void _wait(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout, bool first);
    bool _leave_idle(Connection& connection);
    void _work(const std::shared_ptr<Connection>& connection, bool first);
    void _finish(const std::shared_ptr<Connection>& connection);

    std::string _name;
    std::uint16_t _port = 0;
    std::shared_ptr<boost::asio::ssl::context> _tls;
    Handler _handler;
    std::unique_ptr<Impl> _impl;
    std::mutex _mutex;
    std::list<std::shared_ptr<Connection>> _connections;
    std::list<Connection*> _idle; // oldest first
    std::size_t _closing = 0;     // connections being closed on their strands, still in the table
    std::map<boost::asio::ip::address, std::size_t> _per_address;
    bool _stopping = false;
};

// Sets up `tls` (a server context) to ask clients for a certificate signed by `ca_pem` without requiring one,
// for ClientCertificate. Throws std::runtime_error when the CA certificate cannot be read.
void accept_client_certificates(boost::asio::ssl::context& tls, const std::string& ca_pem);

} // namespace ostrelo::service
