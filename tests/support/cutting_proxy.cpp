/*
 * Relays TCP connections between a loopback port of its own and a target port, and breaks them all
 * once a scheduled number of bytes has passed in one direction. An acceptor thread pairs each
 * admitted client with a new server connection and gives the pair to its own pump thread. The
 * pumps share the byte counters, the pending cuts and the set of open sockets under one mutex. The
 * pump that reaches a cut shuts down every open socket and starts an outage, during which the
 * acceptor turns new clients away.
 */
#include "cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace ostrelo::testing {
namespace {

constexpr std::size_t BUFFER_SIZE = 256 * 1024;

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

} // namespace

// The port is left at zero, so the kernel picks a free one and getsockname() reads it back. The
// acceptor starts last because it uses the listening socket and the pipe at once.
CuttingProxy::CuttingProxy(std::uint16_t target_port) : _target_port(target_port) {
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listen_fd, 64) != 0 || ::pipe(_stop_pipe) != 0 ||
        ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cutting proxy: cannot listen");
    }
    _port = ntohs(address.sin_port);
    _acceptor = std::thread([this] { _accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
    (void)!::write(_stop_pipe[1], "x", 1);
    // Once the acceptor has ended, no thread or socket can be added, so the loops below see
    // complete collections.
    _acceptor.join();
    {
        std::lock_guard lock(_mutex);
        for (const int fd : _open_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined without the mutex, because each pump locks it on its way out to remove its sockets.
    for (auto& thread : _threads) {
        thread.join();
    }
    ::close(_listen_fd);
    ::close(_stop_pipe[0]);
    ::close(_stop_pipe[1]);
}

QString CuttingProxy::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

void CuttingProxy::schedule(const Cut& cut) {
    std::lock_guard lock(_mutex);
    _pending.push_back(cut);
}

// Entries follow the order in which connections were admitted; refused ones have none. Each holds
// at most the first 4096 bytes from the client.
QList<QByteArray> CuttingProxy::request_heads() const {
    std::lock_guard lock(_mutex);
    return _heads;
}

std::int64_t CuttingProxy::forwarded(Direction direction) const {
    return direction == Direction::ToServer ? _to_server.load() : _to_client.load();
}

// Call with the mutex held, once per new connection, since it uses up a refusal. The count is
// touched only after the timed outage: with 100 ms and 2 refusals, everything in the first 100 ms
// is refused, then two more connections.
bool CuttingProxy::_down_locked() {
    if (std::chrono::steady_clock::now() < _down_until) {
        return true;
    }
    if (_refuse_left > 0) {
        --_refuse_left;
        return true;
    }
    return false;
}

// Shuts down without closing: this wakes the pumps blocked on these sockets, while each pump
// remains the one that closes its own pair.
void CuttingProxy::_cut_all_locked() {
    for (const int fd : _open_fds) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void CuttingProxy::_accept_loop() {
    for (;;) {
        pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
            return;
        }
        const int client = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // Held from the outage check until the sockets are registered, so a cut cannot slip in
        // between and miss this connection.
        std::lock_guard lock(_mutex);
        if (_down_locked()) {
            ++_refused;
            ::close(client); // the network is gone: nothing gets through
            continue;
        }
        const int server = connect_to(_target_port);
        if (server < 0) {
            ::close(client);
            continue;
        }
        _open_fds.insert(client);
        _open_fds.insert(server);
        _heads.append(QByteArray());
        const qsizetype index = _heads.size() - 1;
        _threads.emplace_back([this, client, server, index] { _pump(client, server, index); });
    }
}

void CuttingProxy::_pump(int client, int server, qsizetype index) {
    std::vector<char> buffer(BUFFER_SIZE);
    bool open[2] = {true, true}; // reading from the client, from the server
    while (open[0] || open[1]) {
        // poll() ignores a negative descriptor, so a side that has ended is no longer watched
        // while the other goes on.
        pollfd fds[2] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? server : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            break;
        }
        bool cut = false;
        for (int side = 0; side < 2 && !cut; ++side) {
            if (fds[side].revents == 0) {
                continue;
            }
            const int from = side == 0 ? client : server;
            const int to = side == 0 ? server : client;
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                // Passes on the end of the stream as a half-close; the opposite direction can
                // still deliver, such as an answer after a finished request.
                open[side] = false;
                ::shutdown(to, SHUT_WR);
                continue;
            }
            const Direction direction = side == 0 ? Direction::ToServer : Direction::ToClient;
            auto& counter = side == 0 ? _to_server : _to_client;
            std::int64_t allowed = n;
            std::optional<Cut> due;
            {
                // Reading the counter, finding a cut and adding to the counter form one step, so
                // chunks from parallel connections get separate byte ranges.
                std::lock_guard lock(_mutex);
                const std::int64_t before = counter.load();
                if (side == 0 && _heads[index].size() < 4096) {
                    _heads[index].append(buffer.data(), std::min<qsizetype>(n, 4096 - _heads[index].size()));
                }
                for (auto it = _pending.begin(); it != _pending.end(); ++it) {
                    // Offsets count bytes over all connections in that direction. With 900 already
                    // passed, a chunk of 300 and a cut at 1000, 100 bytes go through and 200 are
                    // dropped. A cut at 1200 waits for the next chunk, and one already passed lets
                    // nothing through.
                    if (it->direction == direction && it->at < before + n) {
                        allowed = std::max<std::int64_t>(0, it->at - before);
                        due = *it;
                        _pending.erase(it);
                        break;
                    }
                }
                counter += allowed;
            }
            // Sent before the cut so the receiver gets the bytes up to the offset, and outside the
            // mutex so a slow receiver does not hold up other connections.
            const bool sent = send_all(to, buffer.data(), static_cast<std::size_t>(allowed));
            if (due) {
                std::lock_guard lock(_mutex);
                _down_until = std::chrono::steady_clock::now() + due->down_for;
                _refuse_left = due->refuse;
                ++_cuts;
                _cut_all_locked();
                cut = true;
            } else if (!sent) {
                open[0] = open[1] = false;
            }
        }
        if (cut) {
            break;
        }
    }
    // The sockets leave the set before they are closed, under the same lock: a closed descriptor
    // number can be reused, and a later cut would then hit an unrelated socket.
    std::lock_guard lock(_mutex);
    _open_fds.erase(client);
    _open_fds.erase(server);
    ::close(client);
    ::close(server);
}

} // namespace ostrelo::testing
