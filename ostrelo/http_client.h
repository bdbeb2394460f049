#pragma once

// The one HTTP client of the application, over libcurl: JSON POST and GET, streamed uploads with a known
// length, streamed downloads read in pieces. One HttpClient owns one connection context (reused
// connections and an in-memory cookie jar) and is used by one thread at a time; make one per thread.
// TLS certificates are always verified, against the system's trust store plus the extra CA file of the
// OSTRELO_CA_FILE setting. Every failure throws HttpError with a text meant for people.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ostrelo {

class HttpError : public std::runtime_error {
public:
    enum class Kind { Status, Connect, Timeout, TooLarge, Aborted, Other };
    HttpError(Kind kind, const QString& message, int status = 0);
    Kind kind() const { return _kind; }
    int status() const { return _status; } // the HTTP status for Kind::Status, else 0
    // For Kind::Status: what the server said in its JSON answer ("error" or "message"), and the seconds its
    // Retry-After asked for.
    const QString& service_text() const { return _service_text; }
    std::optional<int> retry_after() const { return _retry_after; }
    void set_answer(const QString& service_text, std::optional<int> retry_after) {
        _service_text = service_text;
        _retry_after = retry_after;
    }

private:
    Kind _kind;
    int _status;
    QString _service_text;
    std::optional<int> _retry_after;
};

struct HttpTimeouts {
    std::chrono::milliseconds connect{5000};
    // `connect` bounds name lookup, the TCP connection and the TLS handshake together; `read` is the
    // longest wait for any byte to move once connected; neither bounds the whole transfer.
    std::chrono::milliseconds read{10000};
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// A TLS client certificate and its private key, both PEM files, presented in the handshake.
struct ClientCertificate {
    QString cert_path;
    QString key_path;
};

struct HttpRequest {
    QString url;
    HttpTimeouts timeouts;
    HttpHeaders headers;
    std::optional<QPair<QString, QString>> basic_auth; // user name, password
    std::optional<ClientCertificate> client_certificate;
    // Set from any thread to end the request within a moment, also while no byte moves.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

struct HttpResponse {
    int status = 0;
    QByteArray reason;
    QByteArray body;            // empty for streamed downloads
    qint64 content_length = -1; // as announced by the server, -1 when unknown
    HttpHeaders headers;        // of the final answer, names as sent

    // The value of the first header of that name (case-insensitive), empty when absent.
    QByteArray header(const QByteArray& name) const;
};

class HttpClient {
public:
    // `max_body` bounds every answer kept in memory (JSON answers, error bodies).
    explicit HttpClient(qint64 max_body = 16 * 1024 * 1024);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any status outside 2xx throws HttpError(Kind::Status, "HTTP 401 Unauthorized"); redirects are
    // not followed, so "HTTP 302 Found" is a failure too.
    HttpResponse get(const HttpRequest& request);
    HttpResponse post(const HttpRequest& request, const QByteArray& body, const QByteArray& content_type);

    // Sends exactly `length` bytes pulled from `read` (which fills up to `max` bytes into `buffer` and
    // returns how many, 0 only at the end; it may throw to abort the upload).
    using ReadFn = std::function<qint64(char* buffer, qint64 max)>;
    HttpResponse post_stream(const HttpRequest& request, qint64 length, const ReadFn& read);

    // Hands the body of a successful (2xx) answer to `on_data` piece by piece (it may throw to abort).
    // `on_headers` runs once the status and Content-Length are known, before any data.
    using DataFn = std::function<void(const char* data, qint64 size)>;
    using HeadersFn = std::function<void(const HttpResponse& head)>;
    HttpResponse get_stream(const HttpRequest& request, const DataFn& on_data, const HeadersFn& on_headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Initialises the HTTP library once per process; main calls it before any thread starts (clients also
// call it themselves, once).
void http_global_init();

// "401 Unauthorized"-style reason phrase for a status, for servers that send none.
QByteArray standard_reason(int status);

} // namespace ostrelo
