/*
 * Runs blocking HTTP requests on one reused libcurl easy handle and turns each failed outcome into
 * a typed HttpError. A public call clears what the previous request set, adds its own method and
 * body options, and hands a stack-allocated Transfer to perform(). While perform() blocks, libcurl
 * calls the static callbacks, which record progress, headers, body bytes and failures in that
 * Transfer. perform() then reads those records in a fixed order to choose between rethrowing, an
 * HttpError and the response. The handle and its cookies are shared by successive requests, so
 * calls on one client must not overlap.
 */
#include "ostrelo/http_client.h"

#include "ostrelo/config.h"
#include "ostrelo/workers.h"

#include <curl/curl.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <exception>
#include <mutex>

namespace ostrelo {
namespace {

// Measured on loopback into a file: 100 KiB takes 1.37 s per GiB, 1 MiB 0.78 s (the 16 KiB default is
// slower still). One buffer per handle, so the memory is negligible.
constexpr long RECEIVE_BUFFER_SIZE = 1024 * 1024;
constexpr long UPLOAD_BUFFER_SIZE = 1024 * 1024;

// Frees the whole list, not just its first node, so a Slist must hold the head.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Three significant digits keep the text short: 10000 ms gives "10 s" and 1500 ms gives "1.5 s".
QString seconds_text(std::chrono::milliseconds duration) {
    const double seconds = static_cast<double>(duration.count()) / 1000.0;
    return QString::number(seconds, 'g', 3) + QStringLiteral(" s");
}

// Shortens a URL for error texts to host and explicit port, leaving out path and query. A URL
// without a host, such as a malformed one, comes back whole so that the message still names
// something.
QString host_of(const QString& url) {
    const QUrl parsed(url);
    const QString host = parsed.host();
    if (host.isEmpty()) {
        return url;
    }
    // QUrl gives -1 when the URL names no port, so a default port is not shown, while an explicit
    // 8443 is appended as ":8443".
    return parsed.port() > 0 ? host + QLatin1Char(':') + QString::number(parsed.port()) : host;
}

} // namespace

// Concurrent first callers wait until the one initialisation has finished, so no handle is created
// before the library is ready.
void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The text is stored as UTF-8, which is why callers turn what() back with QString::fromUtf8.
HttpError::HttpError(Kind kind, const QString& message, int status)
    : std::runtime_error(message.toStdString()), _kind(kind), _status(status) {}

// Gives an empty array for a status not listed; status_error() then leaves the phrase out, so 418
// without a reason reads "HTTP 418".
QByteArray standard_reason(int status) {
    switch (status) {
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return {};
    }
}

// Owns the curl handle and the callbacks libcurl calls on it. What must survive between requests
// lives here or in the handle; what belongs to one request lives in Transfer.
struct HttpClient::Impl {
    CURL* curl = nullptr;
    qint64 max_body;

    // Per-request state, reached from the C callbacks.
    struct Transfer {
        Impl* impl = nullptr;
        HttpResponse response;
        std::chrono::milliseconds read_timeout{};
        // Shared with the caller, so the flag stays valid until the transfer ends even if the
        // caller lets go of its own pointer.
        std::shared_ptr<const std::atomic<bool>> cancel;
        // Moved forward when the connection is ready and whenever a byte count changes; the read
        // time-out is measured from here.
        std::chrono::steady_clock::time_point last_activity;
        curl_off_t last_down = 0;
        curl_off_t last_up = 0;
        bool connected = false; // the connection (and its TLS session) is up and the request goes out
        bool timed_out = false;
        bool too_large = false;
        bool headers_reported = false;
        // Holds an exception thrown by a caller's function until control is out of libcurl's C
        // code, where perform() rethrows it.
        std::exception_ptr callback_error;
        // Points at the caller's function without owning it, as do the two below; this is valid
        // because the request blocks until the transfer is over.
        const ReadFn* read = nullptr;
        const DataFn* on_data = nullptr;
        const HeadersFn* on_headers = nullptr;
        QByteArray error_body; // body of an error status during a streamed download
    };

    // Throws when no handle can be made, so an Impl that exists has a usable one.
    explicit Impl(qint64 limit) : max_body(limit) {
        http_global_init();
        curl = curl_easy_init();
        if (curl == nullptr) {
            throw HttpError(HttpError::Kind::Other, QStringLiteral("Could not initialise the HTTP client"));
        }
        // Options shared by every request. The handle is never reset (that would drop the cookie
        // engine); each request sets or clears everything it varies.
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // in-memory cookie jar
        // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process
        // with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which perform() reports as
        // Kind::Connect.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L); // never followed: a redirect fails the request
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 requires the certificate to match the host name; checking the chain alone
        // would accept a valid certificate issued for another host.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_SIZE);
        // libcurl calls the progress function only with this set to 0; without it neither
        // cancellation nor the read time-out would work.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::progress_callback);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Impl::prereq_callback);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Impl::read_callback);
    }
    ~Impl() { curl_easy_cleanup(curl); }

    // Back to a plain GET with no body, headers or login before a request sets what it needs.
    void clear_request_options() {
        // libcurl keeps this pointer instead of copying the body, so it must be dropped before the
        // caller's array goes away.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); // after POSTFIELDS, which switches to POST
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        // Options stick to the handle. http_download uses one client for both the relay and a
        // fallback URL, so a login left here would go along to the second address.
        curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_SSLCERT, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSLKEY, nullptr);
    }

    // Receives one header line per call, status lines and the closing blank line included.
    static size_t header_callback(char* data, size_t size, size_t count, void* user) noexcept {
        auto* transfer = static_cast<Transfer*>(user);
        const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * count)).trimmed();
        // A new status line starts each answer (after 100 Continue, say); keep the last one's reason.
        if (line.startsWith("HTTP/")) {
            // The reason is what follows the second space: "HTTP/1.1 404 Not Found" has spaces at
            // 8 and 12, giving "Not Found". "HTTP/2 404" has only one, so the reason stays empty
            // and status_error() supplies the standard phrase.
            const qsizetype first_space = line.indexOf(' ');
            const qsizetype second_space = first_space < 0 ? -1 : line.indexOf(' ', first_space + 1);
            transfer->response.reason = second_space < 0 ? QByteArray() : line.mid(second_space + 1).trimmed();
            // Headers of an interim answer must not mix with those of the final one.
            transfer->response.headers.clear();
        } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
            // Only the first colon splits the line, so a value may hold colons itself. Blank lines
            // and lines with an empty name never get here.
            transfer->response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // libcurl takes any other count as a failure and ends the transfer, so ignored lines are
        // counted as consumed too.
        return size * count;
    }

    // Fills in status and length and runs the caller's header function, at most once per transfer.
    // It is called on the first body bytes and again after a successful transfer, because an
    // answer without a body, such as a 204, never reaches write_callback().
    void report_headers(Transfer& transfer) {
        if (transfer.headers_reported) {
            return;
        }
        transfer.headers_reported = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // libcurl also reports -1 when the server announced no length, matching the default in
        // HttpResponse.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        transfer.response.status = static_cast<int>(status);
        transfer.response.content_length = length;
        // An empty std::function is a valid argument of get_stream(), so both the pointer and the
        // function behind it are tested. Failure statuses are left to perform().
        if (transfer.on_headers != nullptr && *transfer.on_headers && is_success(transfer.response.status)) {
            (*transfer.on_headers)(transfer.response);
        }
    }

    // Sends the body to one of three places: response.body for a plain request, error_body for a
    // streamed request that failed, and the caller's function for a streamed 2xx answer. Only the
    // first two count against max_body.
    static size_t write_callback(char* data, size_t size, size_t count, void* user) noexcept {
        auto* transfer = static_cast<Transfer*>(user);
        const qint64 bytes = static_cast<qint64>(size * count);
        try {
            // Must come first: the choice below depends on the status, and the caller's header
            // function has to run before any data.
            transfer->impl->report_headers(*transfer);
            QByteArray* keep = nullptr;
            if (transfer->on_data == nullptr) {
                keep = &transfer->response.body;
            } else if (!is_success(transfer->response.status)) {
                keep = &transfer->error_body;
            }
            if (keep != nullptr) {
                // Checked before appending, so the kept body never exceeds the limit. With the
                // default of 16777216 bytes, a body of exactly that size passes and one more byte
                // ends the transfer.
                if (keep->size() + bytes > transfer->impl->max_body) {
                    transfer->too_large = true;
                    // Returning fewer bytes than were given makes libcurl stop with
                    // CURLE_WRITE_ERROR; the flag tells perform() the real cause.
                    return 0;
                }
                keep->append(data, bytes);
            } else {
                (*transfer->on_data)(data, bytes);
            }
        } catch (...) {
            // A C++ exception must not unwind through libcurl's C frames, so it is parked here.
            transfer->callback_error = std::current_exception();
            return 0;
        }
        return static_cast<size_t>(bytes);
    }

    // Supplies the body for post_stream(); a return of 0 tells libcurl that the body has ended.
    static size_t read_callback(char* buffer, size_t size, size_t count, void* user) noexcept {
        auto* transfer = static_cast<Transfer*>(user);
        if (transfer->read == nullptr) {
            return 0;
        }
        try {
            const qint64 got = (*transfer->read)(buffer, static_cast<qint64>(size * count));
            return static_cast<size_t>(got);
        } catch (...) {
            transfer->callback_error = std::current_exception();
            // Aborts the upload at once; returning 0 instead would look like a regular end of the
            // body.
            return CURL_READFUNC_ABORT;
        }
    }

    // Only a 2xx answer is a success; a redirect is never followed, so it is a failure too.
    static bool is_success(int status) { return status >= 200 && status < 300; }

    // libcurl calls this once the connection is established or reused (name lookup, TCP and TLS
    // handshakes done), just before it sends the request: from here on the read time-out applies, while
    // the connect time-out bounds everything before.
    static int prereq_callback(void* user, char*, char*, int, int) noexcept {
        auto* transfer = static_cast<Transfer*>(user);
        transfer->connected = true;
        // Restarts the clock, so a slow lookup or handshake does not use up the read time-out.
        transfer->last_activity = std::chrono::steady_clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl calls this at least once a second; it ends a transfer on which no byte has moved for the
    // read time-out once connected (libcurl's low-speed limit is imprecise after a burst).
    static int progress_callback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
        auto* transfer = static_cast<Transfer*>(user);
        // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
        // becomes Kind::Aborted unless timed_out is set.
        if (Workers::instance().stopping()) {
            return 1; // the process is ending: no transfer holds up its exit
        }
        if (transfer->cancel && *transfer->cancel) {
            return 1;
        }
        // Stopping and cancelling are checked above this line, so they also work during
        // connecting, while the idle check below does not apply yet.
        if (!transfer->connected) {
            return 0;
        }
        const auto now = std::chrono::steady_clock::now();
        // Movement in either direction counts, so a long upload is not cut off for lack of an
        // answer. With a 10 s read time-out, a transfer of any length continues as long as no gap
        // between bytes reaches 10 s.
        if (down != transfer->last_down || up != transfer->last_up) {
            transfer->last_down = down;
            transfer->last_up = up;
            transfer->last_activity = now;
            return 0;
        }
        if (now - transfer->last_activity >= transfer->read_timeout) {
            transfer->timed_out = true;
            return 1;
        }
        return 0;
    }

    // Runs the request whose method and body the caller has already set on the handle. It takes
    // over the header list, because libcurl keeps only a pointer to it and the list must live
    // until the transfer is done.
    HttpResponse perform(const HttpRequest& request, Transfer& transfer, Slist headers) {
        transfer.impl = this;
        transfer.read_timeout = request.timeouts.read;
        transfer.cancel = request.cancel;
        transfer.last_activity = std::chrono::steady_clock::now();

        const QByteArray url = request.url.toUtf8();
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        const QByteArray extra_ca = extra_ca_file().toUtf8();
        if (!extra_ca.isEmpty()) {
            // CAINFO replaces the default bundle; the system's certificates stay trusted through CAPATH.
            char* default_capath = nullptr;
            curl_easy_getinfo(curl, CURLINFO_CAPATH, &default_capath);
            curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca.constData());
            curl_easy_setopt(curl, CURLOPT_CAPATH, default_capath != nullptr ? default_capath : "/etc/ssl/certs");
        }
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
        // These five pointers refer to the caller's stack object, so they are set anew for every
        // request before the transfer starts.
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);

        QByteArray user;
        QByteArray password;
        if (request.basic_auth) {
            user = request.basic_auth->first.toUtf8();
            password = request.basic_auth->second.toUtf8();
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
        }
        if (request.client_certificate) {
            // libcurl copies both paths; a connection made without the certificate is never reused for this
            // request (the certificate is part of what a reused connection must match).
            curl_easy_setopt(curl, CURLOPT_SSLCERT, request.client_certificate->cert_path.toUtf8().constData());
            curl_easy_setopt(curl, CURLOPT_SSLKEY, request.client_certificate->key_path.toUtf8().constData());
        }
        for (const auto& [name, value] : request.headers) {
            // Appending returns the head of the list, so ownership is released for the call and
            // taken back from its result. libcurl copies the string, which lets the temporary go.
            headers.reset(curl_slist_append(headers.release(), QByteArray(name + ": " + value).constData()));
        }
        if (headers) {
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        }

        // Starts out empty so that the code below can tell whether libcurl wrote a detailed
        // message.
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        const CURLcode code = curl_easy_perform(curl);
        if (code == CURLE_OK) {
            report_headers(transfer);
        }
        // Nothing that points into this request may outlive it.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        clear_request_options();

        // Comes before the checks of libcurl's code, which would report only an abort or write
        // error. The original type survives: the runtime_error that http_upload throws for a
        // changed file is no HttpError and so bypasses its retry handling.
        if (transfer.callback_error) {
            std::rethrow_exception(transfer.callback_error);
        }
        // libcurl sees only a callback that aborted. Without this check a stalled transfer would
        // become Kind::Aborted, which ResumePolicy does not retry, instead of Kind::Timeout, which
        // it does.
        if (transfer.timed_out) {
            throw HttpError(HttpError::Kind::Timeout, QStringLiteral("Timed out after %1 waiting for %2")
                                                          .arg(seconds_text(request.timeouts.read), request.url));
        }
        // A failure status whose body is too long to keep is reported by its status.
        if (transfer.too_large && transfer.headers_reported && !is_success(transfer.response.status)) {
            throw status_error(transfer.response);
        }
        // Only a 2xx answer gets here, since the case above has taken the failures.
        if (transfer.too_large) {
            throw HttpError(
                HttpError::Kind::TooLarge,
                QStringLiteral("The answer from %1 is larger than %2 bytes").arg(request.url).arg(max_body));
        }
        if (code != CURLE_OK) {
            // libcurl does not fill the buffer for every error; its general text for the code then
            // stands in.
            const QString detail =
                error_buffer[0] != '\0' ? QString::fromUtf8(error_buffer) : QString::fromUtf8(curl_easy_strerror(code));
            switch (code) {
            // No limit on the whole transfer is set on this handle, so this code stands for the
            // connect time-out; the read time-out was handled above.
            case CURLE_OPERATION_TIMEDOUT:
                throw HttpError(HttpError::Kind::Timeout,
                                QStringLiteral("Timed out after %1 connecting to %2")
                                    .arg(seconds_text(request.timeouts.connect), host_of(request.url)));
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
                throw HttpError(HttpError::Kind::Connect,
                                QStringLiteral("Could not connect to %1: %2").arg(host_of(request.url), detail));
            // Cancelling and process exit end up here. ResumePolicy takes this kind as deliberate
            // and does not try again.
            case CURLE_ABORTED_BY_CALLBACK:
            case CURLE_READ_ERROR:
            case CURLE_WRITE_ERROR:
                throw HttpError(HttpError::Kind::Aborted,
                                QStringLiteral("Transfer with %1 aborted: %2").arg(host_of(request.url), detail));
            // Connections lost in mid-transfer, such as CURLE_RECV_ERROR or CURLE_PARTIAL_FILE,
            // get Kind::Other, which ResumePolicy retries.
            default:
                throw HttpError(HttpError::Kind::Other,
                                QStringLiteral("Request to %1 failed: %2").arg(host_of(request.url), detail));
            }
        }
        // libcurl counts a 404 or a 302 as a completed transfer, so the status needs its own
        // check.
        if (!is_success(transfer.response.status)) {
            throw status_error(transfer.response);
        }
        return transfer.response;
    }

    // Builds the error from the status line, the kept body and Retry-After, without throwing it.
    // Servers using HTTP/2 send no reason phrase, hence the standard one.
    static HttpError status_error(const HttpResponse& response) {
        const QByteArray reason = response.reason.isEmpty() ? standard_reason(response.status) : response.reason;
        QString message = QStringLiteral("HTTP %1").arg(response.status);
        if (!reason.isEmpty()) {
            message += QLatin1Char(' ') + QString::fromUtf8(reason);
        }
        HttpError error(HttpError::Kind::Status, message, response.status);
        // The service explains a refusal in its JSON body; a short text of it is kept for the user.
        QString said;
        // Parsing is limited to the first 64 KiB; a longer JSON document is cut, no longer parses,
        // and leaves the text empty.
        const QJsonDocument document = QJsonDocument::fromJson(response.body.left(64 * 1024));
        if (document.isObject()) {
            const QJsonObject body = document.object();
            // A missing or non-string "error" gives an empty string, and "message" is tried next.
            said = body.value(QStringLiteral("error")).toString();
            if (said.isEmpty()) {
                said = body.value(QStringLiteral("message")).toString();
            }
            // The cut at 300 characters comes before whitespace is collapsed, so the result can be
            // shorter but not longer.
            said = said.left(300).simplified();
        }
        bool numeric = false;
        // "120" gives 120 seconds. A missing header, a negative number or the HTTP date form does
        // not count and gives nullopt.
        const int wait = response.header("Retry-After").trimmed().toInt(&numeric);
        error.set_answer(said, numeric && wait >= 0 ? std::optional(wait) : std::nullopt);
        return error;
    }
};

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

HttpClient::HttpClient(qint64 max_body) : _impl(std::make_unique<Impl>(max_body)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const HttpRequest& request) {
    Impl::Transfer transfer;
    // Already leaves the handle set for a plain GET, so nothing more is needed before perform().
    _impl->clear_request_options();
    return _impl->perform(request, transfer, nullptr);
}

// The body is sent straight from the caller's array, which must stay unchanged until the call
// returns.
HttpResponse HttpClient::post(const HttpRequest& request, const QByteArray& body, const QByteArray& content_type) {
    Impl::Transfer transfer;
    _impl->clear_request_options();
    curl_easy_setopt(_impl->curl, CURLOPT_POST, 1L);
    // An explicit size lets the body contain zero bytes; without it libcurl would measure up to
    // the first one.
    curl_easy_setopt(_impl->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(_impl->curl, CURLOPT_POSTFIELDS, body.constData());
    // Replaces the form content type that libcurl puts on a POST by default.
    Slist headers(curl_slist_append(nullptr, QByteArray("Content-Type: " + content_type).constData()));
    return _impl->perform(request, transfer, std::move(headers));
}

// Works like post() but leaves POSTFIELDS null after the clearing, which makes libcurl pull the
// body through read_callback().
HttpResponse HttpClient::post_stream(const HttpRequest& request, qint64 length, const ReadFn& read) {
    Impl::Transfer transfer;
    transfer.read = &read;
    _impl->clear_request_options();
    curl_easy_setopt(_impl->curl, CURLOPT_POST, 1L);
    // A declared length gives an exact Content-Length instead of chunked encoding.
    curl_easy_setopt(_impl->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    Slist headers(curl_slist_append(nullptr, "Expect:")); // no 100-continue round trip
    return _impl->perform(request, transfer, std::move(headers));
}

HttpResponse HttpClient::get_stream(const HttpRequest& request, const DataFn& on_data, const HeadersFn& on_headers) {
    Impl::Transfer transfer;
    // A non-null pointer is what marks the request as streamed in write_callback(), so the body of
    // the returned response stays empty.
    transfer.on_data = &on_data;
    transfer.on_headers = &on_headers;
    _impl->clear_request_options();
    return _impl->perform(request, transfer, nullptr);
}

} // namespace ostrelo
