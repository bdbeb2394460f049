#include "service/broker.h"

#include "ostrelo/mqtt_limits.h"
#include "service/certificate_authority.h"
#include "service/log.h"
#include "service/secrets.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrelo::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* PROBE_USER = "ostrelo-service";
constexpr const char* AUTO_ID_PREFIX = "ostrelo-auto-";
constexpr auto START_TIMEOUT = 10s;
constexpr auto RELOAD_TIMEOUT = 5s;
constexpr auto STOP_GRACE = 5s;

void append_string(std::string& out, const std::string& s) {
    out.push_back(static_cast<char>((s.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(s.size() & 0xff));
    out += s;
}

// An MQTT 3.1.1 CONNECT with clean session, user name and password.
std::string connect_packet(const std::string& client_id, const std::string& user, const std::string& password) {
    std::string body;
    append_string(body, "MQTT");
    body.push_back(4);                       // protocol level 3.1.1
    body.push_back(static_cast<char>(0xC2)); // user name, password, clean session
    body.push_back(0);
    body.push_back(10); // keep-alive seconds
    append_string(body, client_id);
    append_string(body, user);
    append_string(body, password);
    std::string packet(1, static_cast<char>(0x10));
    std::size_t len = body.size();
    do {
        unsigned char byte = len % 128;
        len /= 128;
        if (len > 0) {
            byte |= 0x80;
        }
        packet.push_back(static_cast<char>(byte));
    } while (len > 0);
    return packet + body;
}

std::string tail_of_file(const std::filesystem::path& path, std::size_t max_lines) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > max_lines) {
            lines.erase(lines.begin());
        }
    }
    std::string out;
    for (const auto& l : lines) {
        out += "\n    " + l;
    }
    return out;
}

std::uint16_t free_port(const std::string& host) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address(host), 0));
    return acceptor.local_endpoint().port();
}

} // namespace

// Logs in as the service's own broker user and reports the CONNACK code: 0 means the broker runs and has read
// the password file that holds the current probe password.
struct Broker::Probe {
    asio::ssl::context tls{asio::ssl::context::tls_client};

    Probe(const BrokerSettings& s) {
        tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        tls.add_certificate_authority(asio::buffer(s.ca_pem));
        tls.use_certificate_chain(asio::buffer(s.probe_cert_pem));
        tls.use_private_key(asio::buffer(s.probe_key_pem), asio::ssl::context::pem);
        tls.set_verify_mode(asio::ssl::verify_peer);
    }

    // CONNACK return code, or -1 when no MQTT answer came (not listening, TLS failure, time-out).
    int login(const std::string& host, std::uint16_t port, const std::string& password) {
        asio::io_context ioc;
        asio::ssl::stream<tcp::socket> stream(ioc, tls);
        stream.set_verify_callback(asio::ssl::host_name_verification(host));
        const auto packet =
            connect_packet(std::string("ostrelo-service-probe-") + random_token(6), PROBE_USER, password);
        std::array<unsigned char, 4> connack{};
        int result = -1;
        const tcp::endpoint endpoint(asio::ip::make_address(host), port);
        stream.lowest_layer().async_connect(endpoint, [&](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec2) {
                if (ec2) {
                    return;
                }
                asio::async_write(stream, asio::buffer(packet), [&](boost::system::error_code ec3, std::size_t) {
                    if (ec3) {
                        return;
                    }
                    asio::async_read(stream, asio::buffer(connack), [&](boost::system::error_code ec4, std::size_t) {
                        if (!ec4 && connack[0] == 0x20 && connack[1] == 0x02) {
                            result = connack[3];
                        }
                    });
                });
            });
        });
        ioc.run_for(2s);
        if (result == 0) {
            static const std::array<unsigned char, 2> disconnect{0xE0, 0x00};
            boost::system::error_code ignored;
            asio::write(stream, asio::buffer(disconnect), ignored);
        }
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        return result;
    }
};

Broker::Broker(BrokerSettings settings, SnapshotSource snapshot)
    : _settings(std::move(settings)), _snapshot(std::move(snapshot)), _probe(std::make_unique<Probe>(_settings)) {
    for (const char c : _settings.dir.string() + _settings.login_plugin.string()) {
        // The broker's configuration format splits values at white space.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            throw std::runtime_error("the data directory and the broker plugin must not have white space in their "
                                     "paths: " +
                                     _settings.dir.string() + ", " + _settings.login_plugin.string());
        }
    }
}

Broker::~Broker() {
    stop();
}

void Broker::_write_config() {
    const auto d = _settings.dir;
    std::ostringstream c;
    c << "# Written by ostrelo-service at every start; changes here are overwritten.\n"
      << "per_listener_settings false\n"
      << "allow_anonymous false\n"
      << _login_check_lines()
      // Clients that send no client id get one from the broker with this prefix: it never has the form of a
      // device id, so such a session can never take a device's place.
      << "auto_id_prefix " << AUTO_ID_PREFIX << "\n"
      << "persistence true\n"
      << "persistence_location " << d.string()
      << "/\n"
      // Saved after every change (a retained message, a subscription), so a crash loses none of them.
      << "autosave_on_changes true\n"
      << "autosave_interval 1\n"
      // The client's own bound on payloads, plus room for the packet's headers and topic: a larger packet
      // ends its sender's connection instead of being stored and handed out.
      << "max_packet_size " << ostrelo::MQTT_MAX_PACKET_BYTES << "\n"
      << "log_dest file " << (d / "mosquitto.log").string() << "\n"
      << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
      << "connection_messages true\n"
      << "set_tcp_nodelay true\n";
    if (::geteuid() == 0) {
        // Started as root the broker would switch to its own user before reading the key file, which lives in an
        // owner-only folder; keep it as the owner of the data directory instead.
        c << "user root\n";
    }
    c << "listener " << _settings.port << " " << _settings.host << "\n"
      << "cafile " << _settings.ca_file.string() << "\n"
      << "certfile " << _settings.cert_file.string() << "\n"
      << "keyfile " << _settings.key_file.string() << "\n"
      << "tls_version tlsv1.2\n"
      << "require_certificate true\n"
      << "use_identity_as_username false\n";
    write_private_file(d / "mosquitto.conf", c.str());
}

std::string Broker::_login_check_lines() const {
    const auto passwd = (_settings.dir / "passwd").string();
    if (_settings.login_plugin.empty()) {
        return "password_file " + passwd + "\n" + "acl_file " + (_settings.dir / "acl").string() + "\n";
    }
    // The plugin checks the password file, the client certificate's name and the client id, and answers every
    // access check from the database; with a password_file or acl_file line as well the broker would decide some
    // of them without asking the plugin.
    return "plugin " + _settings.login_plugin.string() + "\n" + "plugin_opt_password_file " + passwd + "\n" +
           "plugin_opt_database " + _settings.database + "\n" + "plugin_opt_account_topic " +
           _settings.account_topic_pattern + "\n";
}

void Broker::_write_access_files() {
    const auto snap = _snapshot();
    _probe_password = random_token(18);
    std::string passwd = std::string(PROBE_USER) + ":" + broker_password_hash(_probe_password) + "\n";
    for (const auto& u : snap.users) {
        passwd += u.username + ":" + u.password_hash + "\n";
    }
    std::string acl = "# Written by ostrelo-service whenever accounts or wormhole members change.\n"
                      "# Every account: its own account topic. Listed users: the wormholes they are in.\n"
                      "pattern readwrite " +
                      _settings.account_topic_pattern + "\n";
    std::string current;
    for (const auto& g : snap.wormhole_grants) {
        if (g.username != current) {
            acl += "\nuser " + g.username + "\n";
            current = g.username;
        }
        acl += "topic readwrite /wormhole/" + g.wormhole_id + "\n";
    }
    write_private_file(_settings.dir / "acl", acl);
    write_private_file(_settings.dir / "passwd", passwd);
}

int Broker::_spawn() {
    const auto conf = (_settings.dir / "mosquitto.conf").string();
    const auto log = (_settings.dir / "mosquitto.out").string();
    std::vector<std::string> args = {_settings.executable, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
        throw std::runtime_error("cannot open " + log);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec. The broker dies with the service's supervisor thread,
        // even if the service is killed without a chance to stop it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Neither listening sockets nor client connections of the service may leak into the broker.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid < 0) {
        throw std::runtime_error("cannot start the broker");
    }
    return pid;
}

bool Broker::_exited(int pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // ECHILD: the supervisor has already reaped it.
        return errno == ECHILD;
    }
    return info.si_pid == pid;
}

bool Broker::_wait_ready(int pid, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = 5ms;
    while (std::chrono::steady_clock::now() < deadline && !_stopping) {
        if (_exited(pid)) {
            return false;
        }
        if (_probe->login(_settings.host, _settings.port, _probe_password) == 0) {
            return true;
        }
        std::unique_lock lock(_wake_mutex);
        _wake.wait_for(lock, pause, [this] { return _stopping.load(); });
        pause = std::min<std::chrono::milliseconds>(pause * 2, 100ms);
    }
    return false;
}

void Broker::start() {
    if (::access(_settings.executable.c_str(), X_OK) != 0) {
        throw std::runtime_error("the MQTT broker " + _settings.executable +
                                 " is missing (install the mosquitto package, or pass --mosquitto PATH)");
    }
    std::filesystem::create_directories(_settings.dir);
    std::filesystem::permissions(_settings.dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const bool choose_port = _settings.port == 0;
    std::string error;
    for (int attempt = 0; attempt < (choose_port ? 3 : 1); ++attempt) {
        std::unique_lock lock(_mutex);
        if (choose_port) {
            // The broker cannot report a port of its own choosing, so pick a free one; retry if someone else
            // takes it before the broker binds it.
            _settings.port = free_port(_settings.host);
        }
        _write_config();
        _write_access_files();
        const int pid = _spawn();
        _pid = pid;
        if (_wait_ready(pid, START_TIMEOUT)) {
            lock.unlock();
            log_line("broker", "mosquitto " + std::to_string(pid) + " listens on " + _settings.host + ":" +
                                   std::to_string(_settings.port));
            std::ofstream(_settings.dir / "broker.pid") << pid << "\n";
            _supervisor = std::thread([this] { _supervise(); });
            return;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        _pid = 0;
        error = "the broker did not start; its last log lines:" + tail_of_file(_settings.dir / "mosquitto.log", 8) +
                tail_of_file(_settings.dir / "mosquitto.out", 8);
    }
    throw std::runtime_error(error);
}

void Broker::_supervise() {
    auto backoff = 500ms;
    while (!_stopping) {
        const int pid = _pid.load();
        const auto started = std::chrono::steady_clock::now();
        siginfo_t info{};
        // Wait without reaping, so the pid stays ours until `_pid` no longer names it (stop() may signal it).
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        int status = 0;
        {
            std::lock_guard lock(_pid_mutex);
            ::waitpid(pid, &status, 0);
            _pid = 0;
        }
        if (_stopping) {
            return;
        }
        if (std::chrono::steady_clock::now() - started > 30s) {
            backoff = 500ms;
        }
        log_line("broker", "mosquitto " + std::to_string(pid) + " ended (" +
                               (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                    : "status " + std::to_string(WEXITSTATUS(status))) +
                               "); restarting");
        for (;;) {
            {
                std::unique_lock lock(_wake_mutex);
                _wake.wait_for(lock, backoff, [this] { return _stopping.load(); });
            }
            if (_stopping) {
                return;
            }
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, 10s);
            std::unique_lock lock(_mutex);
            try {
                _write_access_files();
                int new_pid = 0;
                {
                    std::lock_guard pid_lock(_pid_mutex);
                    if (_stopping) {
                        return;
                    }
                    new_pid = _spawn();
                    _pid = new_pid;
                }
                if (_wait_ready(new_pid, START_TIMEOUT)) {
                    std::ofstream(_settings.dir / "broker.pid") << new_pid << "\n";
                    log_line("broker", "mosquitto " + std::to_string(new_pid) + " is back");
                    break;
                }
                log_line("broker",
                         "the restarted broker did not come up" + tail_of_file(_settings.dir / "mosquitto.log", 4));
                std::lock_guard pid_lock(_pid_mutex);
                ::kill(new_pid, SIGKILL);
                ::waitpid(new_pid, nullptr, 0);
                _pid = 0;
            } catch (const std::exception& e) {
                log_line("broker", std::string("restart failed: ") + e.what());
            }
        }
    }
}

void Broker::reload() {
    // Coalesced: callers that queue up behind a reload in progress are all served by the next one, since it
    // reads a snapshot taken after each of them asked.
    const auto ticket = ++_reloads_asked;
    std::lock_guard lock(_mutex);
    if (_reloads_done >= ticket) {
        return;
    }
    const auto covered = _reloads_asked.load();
    _write_access_files();
    int pid = 0;
    {
        std::lock_guard pid_lock(_pid_mutex);
        pid = _pid.load();
        // Only a broker that answered its readiness probe has its SIGHUP handler installed; the supervisor holds
        // `_mutex` from spawn to readiness, so a pid seen here is such a broker.
        if (pid > 0) {
            ::kill(pid, SIGHUP);
        }
    }
    if (pid > 0 && !_wait_ready(pid, RELOAD_TIMEOUT)) {
        log_line("broker", "the broker did not confirm the reload in time");
    }
    _reloads_done = covered;
}

void Broker::stop() {
    if (_stopping.exchange(true)) {
        return;
    }
    _wake.notify_all();
    {
        std::lock_guard lock(_pid_mutex);
        if (const int pid = _pid.load(); pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
    if (_supervisor.joinable()) {
        // The supervisor reaps the child; if it ignores SIGTERM for too long, kill it.
        const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
        while (_pid.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::unique_lock lock(_wake_mutex);
            _wake.wait_for(lock, 20ms);
        }
        {
            std::lock_guard lock(_pid_mutex);
            if (const int pid = _pid.load(); pid > 0) {
                ::kill(pid, SIGKILL);
            }
        }
        _supervisor.join();
        log_line("broker", "stopped");
    }
}

} // namespace ostrelo::service
