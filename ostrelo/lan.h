#pragma once

// A small HTTP/1.0 server inside the client that lets a receiver on the same network fetch an offered
// file straight from this device's disk. Files are served as stored (no end-to-end encryption); the
// transfer token is the only check. start and stop are called on the GUI thread; the accept loop runs on
// a thread of its own and each connection on a new thread, where the resolver is called.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ostrelo {

// What the resolver knows of an offered file.
struct LanFileRecord {
    QString path;     // local file path
    QString token;    // the transfer token of this file
    QString filename; // the name to announce; the final component of `path` when empty
};

// Maps a file id to its record, or nothing for an unknown file. Called on connection threads.
using LanResolver = std::function<std::optional<LanFileRecord>(const QString& file_id)>;

class LanServer {
public:
    // Guesses the local IPv4 address once ("127.0.0.1" when there is no route); does not start.
    LanServer();
    ~LanServer();
    LanServer(const LanServer&) = delete;
    LanServer& operator=(const LanServer&) = delete;

    // "http://{ip}:{port}" while running, else nothing.
    std::optional<QString> base_url() const;
    // Listens on all IPv4 interfaces on a port the system picks and returns base_url, or nothing when it
    // could not start. Already running: returns base_url and keeps the first resolver.
    std::optional<QString> start(LanResolver resolver);
    // Stops accepting and closes the listening socket; requests being served finish on their own.
    void stop();

    QString local_ip() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace ostrelo
