/*
 * Accepts loopback connections on a background thread, reads one request from each, records it and
 * writes back what the current handler returns. Blocking waits also watch a stop pipe, which the
 * destructor uses to end the thread. The mutex guards the handler and the request list, which the
 * test's thread and the server thread share.
 */
#include "scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ostrelo::testing {
namespace {

// Waits for `fd` to be readable, or returns false when the stop pipe fires first.
bool wait_readable(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            return false;
        }
        // Tested before `fd`, so a stop wins when both are ready. The byte in the pipe is never
        // read, so later waits return false as well.
        if (fds[1].revents != 0) {
            return false;
        }
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

// send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
// gone away into an error return instead of a SIGPIPE that would end the test process; the rest is
// then dropped.
void send_all(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += n;
    }
}

} // namespace

// The lookup ignores case because stored names are already lower case. The first of several equal
// headers wins; a missing one gives an empty array.
QByteArray ScriptedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name.toLower()) {
            return value;
        }
    }
    return {};
}

ScriptedHttpServer::ScriptedHttpServer() {
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listen_fd, 16) != 0 || ::pipe(_stop_pipe) != 0) {
        throw std::runtime_error("scripted server: cannot listen");
    }
    // The bind asked for port 0, so the port the system chose has to be read back.
    socklen_t length = sizeof address;
    ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    // Set before the thread starts, so a request never meets an empty handler, whose call would
    // throw.
    answer_json("{}");
    _thread = std::thread([this] { _serve(); });
}

// The thread must be joined before the descriptors are closed, since it may still be polling them.
ScriptedHttpServer::~ScriptedHttpServer() {
    const char byte = 'x';
    (void)!::write(_stop_pipe[1], &byte, 1);
    _thread.join();
    ::close(_listen_fd);
    ::close(_stop_pipe[0]);
    ::close(_stop_pipe[1]);
}

// Takes effect from the next request that fetches its handler; one already being answered keeps
// its own copy.
void ScriptedHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(_mutex);
    _handler = std::move(handler);
}

void ScriptedHttpServer::answer_json(const QByteArray& body, int status, const QByteArray& reason) {
    // Captures by value, because the handler runs later on the server thread, after the arguments
    // are gone.
    set_handler([body, status, reason](const ScriptedRequest&) {
        ScriptedResponse response;
        response.status = status;
        response.reason = reason;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = body;
        return response;
    });
}

QString ScriptedHttpServer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

QList<ScriptedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

void ScriptedHttpServer::_serve() {
    while (wait_readable(_listen_fd, _stop_pipe[0])) {
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        _handle(fd);
        ::close(fd);
    }
}

// Answers one request; _serve() closes `fd` afterwards. A client that closes before its request is
// complete is neither recorded nor answered.
void ScriptedHttpServer::_handle(int fd) {
    QByteArray data;
    qsizetype header_end = -1;
    qsizetype content_length = 0;
    ScriptedRequest request;
    while (true) {
        // The 4 is the blank-line separator: with header_end 40 and a length of 10, the request is
        // complete at 54 bytes. Without a Content-Length the length stays 0 and the headers alone
        // complete it.
        if (header_end >= 0 && data.size() >= header_end + 4 + content_length) {
            break;
        }
        if (!wait_readable(fd, _stop_pipe[0])) {
            return;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        data.append(buffer, n);
        if (header_end < 0 && (header_end = data.indexOf("\r\n\r\n")) >= 0) {
            // Splitting at "\n" leaves a "\r" on the lines, which the trimmed() calls remove.
            const QList<QByteArray> lines = data.left(header_end).split('\n');
            const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
            request.method = start.value(0);
            request.path = start.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0) {
                    request.headers.append(
                        {lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
                }
            }
            content_length = request.header("content-length").toLongLong();
        }
    }
    request.body = data.mid(header_end + 4, content_length);
    Handler handler;
    {
        std::lock_guard lock(_mutex);
        _requests.append(request);
        // Copied so the call happens without the lock: a handler may then use requests() or
        // set_handler() without a deadlock. The request is recorded first, so it is visible even
        // if it is never answered.
        handler = _handler;
    }
    const ScriptedResponse response = handler(request);
    if (response.never_answer) {
        // Passing the stop pipe twice waits for the stop alone. Until then this thread serves no
        // other connection.
        wait_readable(_stop_pipe[0], _stop_pipe[0]);
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (!response.omit_length) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    send_all(fd, head);
    send_all(fd, response.body); // not joined to the head: a large body is never copied
}

} // namespace ostrelo::testing
