#pragma once

// A TCP proxy on 127.0.0.1 in front of one local port that cuts every connection through it at chosen points
// of the traffic and then plays a network that is gone for a while: connections made while it is down are
// closed at once, before a byte has moved. Real loopback sockets, one thread per connection, so a client on
// the other side sees exactly what a dropped network looks like to it (a body cut short, then refused
// connections). Counts the bytes it forwards each way.

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ostrelo::testing {

class CuttingProxy {
public:
    enum class Direction { ToServer, ToClient };

    // A cut once `at` bytes have gone in `direction` (counted over all connections since the start); the
    // proxy then stays down for `down_for`, and after that refuses `refuse` more connections.
    struct Cut {
        std::int64_t at = 0;
        Direction direction = Direction::ToClient;
        std::chrono::milliseconds down_for{0};
        int refuse = 0;
    };

    explicit CuttingProxy(std::uint16_t target_port);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    std::uint16_t port() const { return _port; }
    QString origin() const; // http://127.0.0.1:PORT

    void schedule(const Cut& cut);
    std::int64_t forwarded(Direction direction) const;
    int cuts() const { return _cuts; }
    // The first bytes (up to 4 KiB) each forwarded connection sent to the server, in the order they came:
    // the request heads.
    QList<QByteArray> request_heads() const;
    int refused() const { return _refused; }

private:
    void _accept_loop();
    void _pump(int client, int server, qsizetype index);
    void _cut_all_locked();
    bool _down_locked();

    std::uint16_t _target_port;
    std::uint16_t _port = 0;
    int _listen_fd = -1;
    int _stop_pipe[2] = {-1, -1};
    mutable std::mutex _mutex;
    std::vector<Cut> _pending; // sorted by `at` per direction as scheduled
    std::set<int> _open_fds;   // both ends of every live connection
    QList<QByteArray> _heads;  // per connection, by its index
    std::chrono::steady_clock::time_point _down_until{};
    int _refuse_left = 0;
    std::atomic<std::int64_t> _to_server{0};
    std::atomic<std::int64_t> _to_client{0};
    std::atomic<int> _cuts{0};
    std::atomic<int> _refused{0};
    std::list<std::thread> _threads;
    std::thread _acceptor;
};

} // namespace ostrelo::testing
