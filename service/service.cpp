#include "service/service.h"

#include "service/api.h"
#include "service/broker.h"
#include "service/certificate_authority.h"
#include "service/http_server.h"
#include "service/log.h"
#include "service/store.h"

#include <boost/asio/ssl/context.hpp>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace ostrelo::service {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Also the longest an idle Janitor waits between purges. Expired data can therefore linger this
// long, so Store's queries compare times themselves instead of relying on the purge.
constexpr auto PURGE_INTERVAL = 30s;

// Replaces the mode instead of adding to it, so a folder that already exists with wider
// permissions is narrowed to owner-only as well. Parent folders created on the way keep their
// default mode.
void make_private_dir(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Holds an exclusive lock on the data directory for the life of the process: two services on one directory
// would fight over the broker's files and the database.
class DirectoryLock {
public:
    explicit DirectoryLock(const fs::path& file) {
        // O_CLOEXEC matters for the lock: a flock belongs to the open file description, so a child
        // program that inherited the descriptor would keep the folder locked after this process is
        // gone.
        _fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_NB makes a second service fail at once instead of waiting for the first to end.
        if (_fd < 0 || ::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            throw std::runtime_error("another ostrelo-service is using " + file.parent_path().string());
        }
    }
    // Closing the descriptor releases the lock. The lock file itself stays, and its mere presence
    // means nothing.
    ~DirectoryLock() { ::close(_fd); }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int _fd = -1;
};

// Removes expired codes, tokens, relay files and wormholes every PURGE_INTERVAL.
class Janitor {
public:
    // The thread keeps a reference to api, so the Api must outlive the Janitor; run_service
    // declares it earlier for that reason. The first purge comes one interval after construction.
    explicit Janitor(Api& api)
        : _thread([this, &api] {
              std::unique_lock lock(_mutex);
              // wait_for returns false on a timeout, which runs a purge, and true once _stop is
              // set, which ends the loop. It tests _stop before sleeping, so a stop requested
              // during a purge is noticed even though its notification found nobody waiting.
              while (!_cv.wait_for(lock, PURGE_INTERVAL, [this] { return _stop; })) {
                  // The mutex guards only _stop; releasing it here lets the destructor set the
                  // flag while a purge is running.
                  lock.unlock();
                  try {
                      api.purge_expired();
                  } catch (const std::exception& e) {
                      // An exception leaving the thread function would terminate the whole
                      // process, so a failed purge is logged and tried again at the next interval.
                      log_line("service", std::string("purge failed: ") + e.what());
                  }
                  lock.lock();
              }
          }) {}
    ~Janitor() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _cv.notify_all();
        // Waits for a purge in progress to finish, so nothing uses the Api after the destructor
        // returns.
        _thread.join();
    }
    Janitor(const Janitor&) = delete;
    Janitor& operator=(const Janitor&) = delete;

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _stop = false;
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the mutex, the condition variable and the flag as soon as it starts.
    std::thread _thread;
};

// Clients may present the account certificates that the CA issues: the calls that touch the account key ask
// for one.
std::shared_ptr<boost::asio::ssl::context> server_tls(const IssuedCertificate& cert, const std::string& ca_pem) {
    namespace ssl = boost::asio::ssl;
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    tls->use_certificate_chain(boost::asio::buffer(cert.cert_pem));
    tls->use_private_key(boost::asio::buffer(cert.key_pem), ssl::context::pem);
    accept_client_certificates(*tls, ca_pem);
    return tls;
}

// The broker refuses logins it cannot check, so a missing plugin stops the start.
fs::path login_plugin(const ServiceOptions& options) {
    // An explicitly configured path is taken as it is, with no fallback: if it is not a regular
    // file, the start fails even when a plugin lies beside the program.
    fs::path path = options.broker_plugin;
    if (path.empty()) {
        // Beside the program in a build tree, in <libdir>/ostrelo when installed.
        std::error_code ec;
        const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
        path = exe_dir / "ostrelo-broker-auth.so";
        const fs::path installed = (exe_dir / OSTRELO_PLUGIN_RELDIR / "ostrelo-broker-auth.so").lexically_normal();
        // The copy beside the program wins when both exist. When neither does, path still names
        // that first place, and this is what the error below reports.
        if (!fs::is_regular_file(path) && fs::is_regular_file(installed)) {
            path = installed;
        }
    }
    if (!fs::is_regular_file(path)) {
        throw std::runtime_error("the broker login plugin " + path.string() +
                                 " is missing (build the ostrelo_broker_auth target, or pass --broker-plugin PATH)");
    }
    return fs::absolute(path);
}

// Every connection is a descriptor: take the open-file limit up to what the system allows this process (the
// servers size their connection tables from it).
void raise_open_file_limit() {
    rlimit limit{};
    // Nothing to do when the soft limit already equals the hard one, which is as far as an
    // unprivileged process may go.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return;
    }
    const auto before = limit.rlim_cur;
    // An unlimited hard limit is not copied: the soft limit becomes 1048576, or stays at its old
    // value if that is larger. With a soft limit of 1024 and a hard limit of 524288 the result is
    // 524288.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(before, 1 << 20) : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        log_line("service",
                 "open-file limit raised from " + std::to_string(before) + " to " + std::to_string(limit.rlim_cur));
    }
}

} // namespace

// An environment variable that is set but empty counts as unset. Without either variable the
// folder depends on the directory the program was started in.
fs::path default_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return fs::path(xdg) / "ostrelo-service";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / ".local" / "share" / "ostrelo-service";
    }
    return fs::current_path() / "ostrelo-service-data";
}

int run_service(const ServiceOptions& options) {
    // SIGINT/SIGTERM/SIGHUP are taken by sigwait below; every thread made from here on inherits the mask
    // (the broker child clears it before exec).
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    try {
        const auto dir = fs::absolute(options.data_dir);
        make_private_dir(dir);
        DirectoryLock lock(dir / "service.lock");
        const auto info_file = dir / "service.json";
        fs::remove(info_file);

        CertificateAuthority ca(dir / "ca");
        make_private_dir(dir / "tls");
        // A fresh server certificate at every start, so it always names the current host.
        std::vector<std::string> names = {"127.0.0.1", "localhost"};
        if (std::find(names.begin(), names.end(), options.host) == names.end()) {
            names.push_back(options.host);
        }
        const auto server_cert = ca.issue_server(names);
        write_private_file(dir / "tls" / "server.key", server_cert.key_pem);
        write_private_file(dir / "tls" / "server.crt", server_cert.cert_pem);

        const auto database = options.database.empty() ? Store::sqlite_file(dir) : options.database;
        Store store(database, dir);

        ApiSettings settings;
        settings.max_file_size = options.max_file_size;
        settings.relay_quota_bytes = options.relay_quota_bytes;
        settings.relay_quota_files = options.relay_quota_files;
        settings.max_pending_codes = options.max_pending_codes;
        settings.mqtt_host = options.host;
        settings.relay_dir = dir / "relay";
        settings.outbox_file = dir / "outbox.txt";

        BrokerSettings broker_settings;
        broker_settings.dir = dir / "broker";
        broker_settings.executable = options.mosquitto;
        broker_settings.host = options.host;
        broker_settings.port = options.mqtt_port;
        broker_settings.ca_file = ca.ca_file();
        broker_settings.cert_file = dir / "tls" / "server.crt";
        broker_settings.key_file = dir / "tls" / "server.key";
        broker_settings.ca_pem = ca.ca_pem();
        const auto probe_cert = ca.issue_client("ostrelo-service");
        broker_settings.probe_cert_pem = probe_cert.cert_pem;
        broker_settings.probe_key_pem = probe_cert.key_pem;
        auto pattern = settings.topic_template;
        pattern.replace(pattern.find("{username}"), 10, "%u");
        broker_settings.account_topic_pattern = pattern;
        broker_settings.login_plugin = login_plugin(options);
        broker_settings.database = database;
        Broker broker(broker_settings, [&store] { return store.broker_snapshot(Api::now_ms()); });

        Api api(settings, store, ca, broker);
        // Bind the HTTP ports before the broker starts, so that a busy port fails before anything runs.
        const auto max_connections = static_cast<std::size_t>(options.max_connections);
        const auto idle_timeout = std::chrono::milliseconds(options.idle_timeout_s * 1000);
        HttpServer https(
            "https", options.host, options.port, server_tls(server_cert, ca.ca_pem()),
            [&api](Exchange& ex) { api.handle(ex); }, max_connections, idle_timeout);
        std::unique_ptr<HttpServer> plain_relay;
        if (options.relay_http_port) {
            plain_relay = std::make_unique<HttpServer>(
                "relay", options.host, *options.relay_http_port, nullptr,
                [&api](Exchange& ex) { api.handle_relay(ex); }, max_connections, idle_timeout);
        }
        const auto api_origin = "https://" + url_host(options.host) + ":" + std::to_string(https.port());
        if (plain_relay) {
            settings.relay_host = options.host;
            settings.relay_port = plain_relay->port();
        } else {
            settings.relay_host = api_origin;
            settings.relay_port = 0;
        }

        broker.start();
        settings.mqtt_port = broker.port();
        api.purge_expired();
        https.start();
        if (plain_relay) {
            plain_relay->start();
        }
        Janitor janitor(api);

        QJsonObject info{{"api", QString::fromStdString(api_origin)},
                         {"ca_file", QString::fromStdString(ca.ca_file().string())},
                         {"mqtt_host", QString::fromStdString(options.host)},
                         {"mqtt_port", settings.mqtt_port},
                         {"pid", static_cast<qint64>(::getpid())}};
        if (plain_relay) {
            info.insert("relay", QString::fromStdString("http://" + url_host(options.host) + ":" +
                                                        std::to_string(settings.relay_port)));
        }
        write_private_file(info_file, QJsonDocument(info).toJson().toStdString());
        log_line("service", "ready");
        log_line("service", "api      " + api_origin);
        log_line("service", "ca_file  " + ca.ca_file().string());
        log_line("service", "mqtt     " + options.host + ":" + std::to_string(settings.mqtt_port));
        if (plain_relay) {
            log_line("service",
                     "relay    http://" + url_host(options.host) + ":" + std::to_string(settings.relay_port));
        }
        log_line("service", "pid      " + std::to_string(::getpid()));
        log_line("service", "conns    " + std::to_string(https.max_connections()) + " per server");
        log_line("service", "data     " + dir.string());

        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0) {
                continue;
            }
            if (sig == SIGHUP) {
                log_line("service", "SIGHUP: rewriting the broker's access files");
                broker.reload();
                continue;
            }
            log_line("service", std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        fs::remove(info_file);
        https.stop();
        if (plain_relay) {
            plain_relay->stop();
        }
        broker.stop();
        log_line("service", "stopped");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ostrelo-service: " << e.what() << std::endl;
        return 1;
    }
}

int print_codes(const fs::path& data_dir, const std::string& database, const std::string& email) {
    try {
        if (database.empty() && !fs::exists(Store::sqlite_file(data_dir))) {
            std::cerr << "ostrelo-service: no service data in " << data_dir.string() << std::endl;
            return 1;
        }
        std::string wanted = email;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        Store store(database.empty() ? Store::sqlite_file(data_dir) : database, data_dir);
        int printed = 0;
        for (const auto& c : store.latest_codes(Api::now_ms())) {
            if (!wanted.empty() && c.email != wanted) {
                continue;
            }
            const auto until = QDateTime::fromMSecsSinceEpoch(c.expires_at, Qt::UTC).toString(Qt::ISODateWithMs);
            std::cout << c.code << "  " << c.email << "  " << c.purpose << "  valid until " << until.toStdString()
                      << "\n";
            ++printed;
        }
        std::cout.flush();
        if (printed == 0) {
            std::cerr << "no pending code" << (wanted.empty() ? std::string() : " for " + wanted) << std::endl;
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ostrelo-service: " << e.what() << std::endl;
        return 1;
    }
}

int set_news(const fs::path& data_dir, const std::string& database, const std::string& text) {
    try {
        make_private_dir(data_dir);
        Store store(database.empty() ? Store::sqlite_file(data_dir) : database, data_dir);
        store.set_news(text);
        std::cout << (text.empty() ? "news cleared" : "news set") << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ostrelo-service: " << e.what() << std::endl;
        return 1;
    }
}

} // namespace ostrelo::service
