#pragma once
// The REST API and the file relay of the service, as request handlers for HttpServer. Every bad request gets a
// 4xx answer with a JSON {"error": ...} body and changes nothing. Called on connection threads; all shared state
// lives in the Store, the Broker and the relay folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrelo::service {

class Broker;
class CertificateAuthority;
class Exchange;
class Store;

struct ApiSettings {
    std::string topic_template = "ostrelo/{username}/channel";
    std::int64_t max_file_size = 100LL * 1024 * 1024;
    std::string mqtt_host;
    std::uint16_t mqtt_port = 0;
    // Relay as handed out by /get_config: port 0 means `relay_host` is a complete origin (HTTPS here).
    std::string relay_host;
    std::uint16_t relay_port = 0;
    std::filesystem::path relay_dir;
    std::filesystem::path outbox_file;
};

// Failed sign-ins, counted per e-mail address and per client address. After a few failures every further
// attempt must wait out a pause that doubles with each failure; `check` refuses (HttpError 429) before any
// password is hashed. Only failures count, so ordinary use never meets it.
class SignInThrottle {
public:
    void check(const std::string &email, const std::string &peer, std::int64_t now);
    void failed(const std::string &email, const std::string &peer, std::int64_t now);
    // A right password clears the address's count (not the client's: one's own account must not reset it).
    void succeeded(const std::string &email);

    struct Entry {
        int failures = 0;
        std::int64_t last_failure = 0;
    };
    using Table = std::unordered_map<std::string, Entry>;

private:
    static void _note(Table &table, const std::string &key, std::int64_t now);

    std::mutex _mutex;
    Table _emails;
    Table _peers;
};

class Api {
public:
    Api(const ApiSettings &settings, Store &store, CertificateAuthority &ca, Broker &broker);

    // Every REST endpoint and the relay (the HTTPS server).
    void handle(Exchange &exchange);
    // The relay endpoints only (the optional plain-HTTP relay server).
    void handle_relay(Exchange &exchange);

    // Deletes relay files that no token can reach any more and expired wormholes; called periodically.
    void purge_expired();

    // Milliseconds since the epoch (UTC).
    static std::int64_t now_ms();

private:
    bool _relay(Exchange &ex);
    void _upload(Exchange &ex, const std::string &file_id);
    void _download(Exchange &ex, const std::string &file_id);
    void _send_code(const std::string &email, const std::string &purpose, const std::string &code,
                    std::int64_t expires_at);
    void _sync_broker();

    const ApiSettings &_settings;
    Store &_store;
    CertificateAuthority &_ca;
    Broker &_broker;
    SignInThrottle _sign_in_throttle;
};

} // namespace ostrelo::service
