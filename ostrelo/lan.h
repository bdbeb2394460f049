#pragma once

// A small HTTP/1.0 server inside the client that lets a receiver on the same network fetch an offered
// file straight from this device's disk. Files are served as stored (no end-to-end encryption); the
// transfer token is the only check. start and stop are called on the GUI thread; connections are served
// by a few threads that share one I/O context, and the resolver is called on those threads.

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace ostrelo {

// What the resolver knows of an offered file.
struct LanFileRecord {
    QString path;     // local file path
    QString token;    // the transfer token of this file
    QString filename; // the name to announce; the final component of `path` when empty
    // Called on the server's threads about once a second while the file's bytes go out (optional).
    std::function<void()> on_progress = {};
};

// Maps a file id to its record, or nothing for an unknown file. Called on the server's threads.
using LanResolver = std::function<std::optional<LanFileRecord>(const QString& file_id)>;

// The server listens on every interface without any login, so what a stranger can hold is bounded.
struct LanServerLimits {
    // Connections held at once. A new one beyond it pushes out the oldest connection that is still
    // waiting for its request (or has been answered already); when every one is serving a file, the
    // new connection is closed at once.
    std::size_t max_connections = 64;
    // Time from accept until the request header must be complete.
    std::chrono::milliseconds header_deadline{5000};
};

class LanServer {
public:
    // Guesses the local IPv4 address once ("127.0.0.1" when there is no route); does not start.
    LanServer();
    explicit LanServer(LanServerLimits limits);
    // Stops first, see stop().
    ~LanServer();
    LanServer(const LanServer&) = delete;
    LanServer& operator=(const LanServer&) = delete;

    // "http://{ip}:{port}" while running, else nothing.
    std::optional<QString> base_url() const;
    // Listens on all IPv4 interfaces on a port the system picks and returns base_url, or nothing when it
    // could not start. Already running: returns base_url and keeps the first resolver.
    std::optional<QString> start(LanResolver resolver);
    // Closes the listening socket and every connection, and waits for the server's threads: once it
    // returns the resolver is never called again. Downloads under way are cut short.
    void stop();

    QString local_ip() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace ostrelo
