#pragma once

// A plain-HTTP server on 127.0.0.1 for client tests: each request is answered by a handler the test
// sets (status, headers, body), or left unanswered to provoke time-outs. It records every request.
// Serves one connection at a time on its own thread and closes each connection after its answer.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrelo::testing {

struct ScriptedRequest {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

struct ScriptedResponse {
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool never_answer = false; // hold the connection open without a byte until the server stops
    bool omit_length = false;  // no Content-Length: the body ends when the connection closes
};

class ScriptedHttpServer {
public:
    using Handler = std::function<ScriptedResponse(const ScriptedRequest&)>;

    ScriptedHttpServer();
    ~ScriptedHttpServer();

    void set_handler(Handler handler);
    // Answer every request with this JSON body and status.
    void answer_json(const QByteArray& body, int status = 200, const QByteArray& reason = "OK");

    QString origin() const; // http://127.0.0.1:PORT
    QList<ScriptedRequest> requests() const;

private:
    void _serve();
    void _handle(int fd);

    int _listen_fd = -1;
    int _stop_pipe[2] = {-1, -1};
    quint16 _port = 0;
    mutable std::mutex _mutex;
    Handler _handler;
    QList<ScriptedRequest> _requests;
    std::thread _thread;
};

} // namespace ostrelo::testing
