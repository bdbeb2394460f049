#pragma once
// The REST API and the file relay of the service, as request handlers for HttpServer. Every bad request gets a
// 4xx answer with a JSON {"error": ...} body and changes nothing. Called on connection threads; all shared state
// lives in the Store, the Broker and the relay folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrelo::service {

class Broker;
class CertificateAuthority;
class Exchange;
class Store;
struct Account;

struct ApiSettings {
    std::string topic_template = "ostrelo/{username}/channel";
    std::int64_t max_file_size = 100LL * 1024 * 1024;
    std::int64_t relay_quota_bytes = 1024LL * 1024 * 1024;
    std::int64_t relay_quota_files = 50;
    std::string mqtt_host;
    std::uint16_t mqtt_port = 0;
    // Relay as handed out by /get_config: port 0 means `relay_host` is a complete origin (HTTPS here).
    std::string relay_host;
    std::uint16_t relay_port = 0;
    std::filesystem::path relay_dir;
    std::filesystem::path outbox_file;
    std::uintmax_t outbox_limit = 4 * 1024 * 1024;
    std::int64_t max_pending_codes = 10000;
};

// Failed sign-ins, counted per e-mail address and per client address, in the Store (so every process of the
// service sees one count). After a few failures every further attempt must wait out a pause that doubles with
// each failure. `begin` judges and counts an attempt in one transaction, before any password is hashed: it counts
// the attempt as a failure at once and refuses (HttpError 429 with Retry-After) when the pause is not over, so
// parallel attempts cannot all pass the check before the first failure is counted. A right password takes the
// attempt back (`succeeded`), so ordinary use never meets the limit.
class SignInThrottle {
public:
    explicit SignInThrottle(Store& store) : _store(store) {}
    void begin(const std::string& email, const std::string& peer, std::int64_t now);
    // Clears the address's count and takes the client's attempt back (one's own account must not reset it).
    void succeeded(const std::string& email, const std::string& peer);

private:
    Store& _store;
};

// Token buckets per key (a client address, an account, an e-mail address), kept in the Store under the
// limiter's name: a key holds up to `capacity` tokens and regains one every `refill_ms`.
class RateLimiter {
public:
    RateLimiter(Store& store, std::string name, double capacity, std::int64_t refill_ms);
    // Spends `cost` tokens and returns 0, or spends nothing and returns the milliseconds until they are there.
    std::int64_t take(const std::string& key, double cost, std::int64_t now);
    void give_back(const std::string& key, double amount);

private:
    Store& _store;
    const std::string _name;
    const double _capacity;
    const std::int64_t _refill_ms;
};

class Api {
public:
    Api(const ApiSettings& settings, Store& store, CertificateAuthority& ca, Broker& broker);

    // Every REST endpoint and the relay (the HTTPS server).
    void handle(Exchange& exchange);
    // The relay endpoints only (the optional plain-HTTP relay server).
    void handle_relay(Exchange& exchange);

    // Deletes relay files that no token can reach any more and expired wormholes; called periodically.
    void purge_expired();

    // Milliseconds since the epoch (UTC).
    static std::int64_t now_ms();

private:
    class GuessCharge;
    class RelayReservation;
    // The account of a valid HTTP Basic login (MQTT user name and password), if the request carries one.
    std::optional<Account> _basic_login(Exchange& ex);
    bool _relay(Exchange& ex);
    void _upload(Exchange& ex, const std::string& file_id, std::int64_t account_id);
    // How much of an upload cut off earlier the relay holds (GET on the upload path).
    void _upload_offset(Exchange& ex, const std::string& file_id, std::int64_t account_id);
    void _download(Exchange& ex, const std::string& file_id);
    void _send_code(const std::string& email, const std::string& purpose, const std::string& code,
                    std::int64_t expires_at);
    void _send_mail(const std::string& email, const std::string& text);
    void _sync_broker();

    const ApiSettings& _settings;
    Store& _store;
    CertificateAuthority& _ca;
    Broker& _broker;
    SignInThrottle _sign_in_throttle{_store};
    // Uploads cut off before their end, kept so that their sender can send the rest; by file id.
    struct PartialUpload;
    std::mutex _partials_mutex;
    std::unordered_map<std::string, std::shared_ptr<PartialUpload>> _partials;
    // Sign-up and reset requests per client address: 60 at once, then one every 3 minutes.
    RateLimiter _code_requests_per_peer{_store, "code_requests_per_peer", 60, 3 * 60 * 1000};
    // Requests naming a wormhole (join, members, leave), in tokens: a failed one costs 5. Per account 30 at once,
    // then one every 2 minutes; per client address 100 at once, then one every 36 seconds.
    RateLimiter _wormhole_guesses_per_account{_store, "wormhole_guesses_per_account", 30, 2 * 60 * 1000};
    RateLimiter _wormhole_guesses_per_peer{_store, "wormhole_guesses_per_peer", 100, 36 * 1000};
};

} // namespace ostrelo::service
