#pragma once
// Runs the MQTT broker (mosquitto) as a child process: writes its configuration, password file and ACL into the
// data directory, restarts it when it dies, and applies account and device changes with SIGHUP (the login plugin
// answers access checks from the database itself, so wormhole changes need none). `reload` returns only once the
// broker has read the new files, so a client told "your account exists" can use the broker at once, and a
// removed device's sessions are gone; reloads asked for while one runs are served together by the next.
// Public methods are safe from any thread.

#include "service/store.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ostrelo::service {

struct BrokerSettings {
    std::filesystem::path dir; // the broker's folder: configuration, password file, ACL, log, persistence
    std::string executable = "/usr/sbin/mosquitto";
    std::string host = "127.0.0.1";
    std::uint16_t port = 0; // 0: pick a free port once, then keep it across restarts
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::string ca_pem;
    // The client certificate and key that the service's own readiness probe presents.
    std::string probe_cert_pem;
    std::string probe_key_pem;
    std::string account_topic_pattern; // ACL pattern with %u for the user name
    // The login-check plugin and the service database it reads; without a plugin the broker checks the password
    // file itself.
    std::filesystem::path login_plugin;
    std::string database; // a SQLite file or a PostgreSQL connection URI
};

class Broker {
public:
    using SnapshotSource = std::function<BrokerSnapshot()>;

    Broker(BrokerSettings settings, SnapshotSource snapshot);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts the broker and its supervisor; returns once it accepts logins. Throws when it cannot start.
    void start();
    std::uint16_t port() const { return _settings.port; }
    int pid() const { return _pid.load(); }
    // Rewrites the password file and the ACL from a fresh snapshot and waits (bounded) until the broker uses them.
    // While the broker is down the files are written and the restart reads them.
    void reload();
    // SIGTERM, then SIGKILL after a grace period; waits for the child.
    void stop();

private:
    void _write_config();
    std::string _login_check_lines() const;
    void _write_access_files();
    int _spawn();
    bool _wait_ready(int pid, std::chrono::steady_clock::duration timeout);
    bool _exited(int pid);
    void _supervise();

    BrokerSettings _settings;
    SnapshotSource _snapshot;
    struct Probe;
    std::unique_ptr<Probe> _probe;
    std::string _probe_password; // rotated at every rewrite; a login with it proves the broker read the files

    std::mutex _mutex; // serialises file writes, spawns and reloads
    std::atomic<std::uint64_t> _reloads_asked{0};
    std::uint64_t _reloads_done = 0; // under _mutex
    std::mutex _pid_mutex;
    std::atomic<int> _pid{0};
    std::atomic<bool> _stopping{false};
    std::condition_variable _wake;
    std::mutex _wake_mutex;
    std::thread _supervisor;

    std::mutex _start_mutex;
    std::condition_variable _started_cv;
    int _start_state = 0; // 0 pending, 1 ready, -1 failed
    std::string _start_error;
};

} // namespace ostrelo::service
