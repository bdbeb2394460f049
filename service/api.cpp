#include "service/api.h"

#include "service/broker.h"
#include "service/certificate_authority.h"
#include "service/http_server.h"
#include "service/log.h"
#include "service/secrets.h"
#include "service/store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace ostrelo::service {

namespace {

// Bounds the JSON bodies read by parse_body. Relay uploads are streamed to disk instead and have
// their own limit in relay_body_limit.
constexpr std::size_t JSON_BODY_LIMIT = 64 * 1024;
constexpr std::int64_t CODE_LIFETIME_MS = 15 * 60 * 1000;
constexpr int CODE_MAX_ATTEMPTS = 5;
// note_code_request gets this window and the count below, so an address may ask for five codes of
// one purpose within 15 minutes. The same window is also sent as Retry-After, as 900 seconds.
constexpr std::int64_t CODE_REQUEST_WINDOW_MS = 15 * 60 * 1000;
constexpr int CODE_REQUESTS_PER_WINDOW = 5;
constexpr std::int64_t TOKEN_LIFETIME_MS = 24LL * 60 * 60 * 1000;
constexpr int MAX_TTL_MINUTES = 24 * 60;
constexpr std::size_t MIN_PASSWORD_LENGTH = 8;
// Upper-case letters and digits without the look-alikes 0/O and 1/I/L.
constexpr std::string_view WORMHOLE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
// Eight characters from an alphabet of 31 give about 853 billion ids. Guessing is slowed further
// by GuessCharge, and a drawn id that is already in use is simply drawn again.
constexpr std::size_t WORMHOLE_ID_LENGTH = 8;
constexpr int MAX_ACTIVE_WORMHOLES = 10;
// What a request that names a wormhole costs when it names none the account may use (a guess), and when it
// succeeds: a join costs one token, polling the members or leaving nothing.
constexpr double FAILED_GUESS_COST = 5;
// These 32 characters leave out l, o, 0 and 1. Twelve of them after the leading "u" give 2^60
// possible names.
constexpr std::string_view USERNAME_ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789";
// Encrypted relay bodies are larger than the file: a 12-byte header and 28 bytes per 4 MiB chunk.
constexpr std::int64_t CHUNK_DATA_SIZE = 4 * 1024 * 1024;
constexpr std::int64_t CHUNK_OVERHEAD = 28;
constexpr std::int64_t HEADER_OVERHEAD = 12;

// A password hash of a password nobody has: sign-in for an unknown address spends the same time as a real check.
const std::string& decoy_hash() {
    // Made once, on first use; the Api constructor asks for it so that the first sign-in for an
    // unknown address does not also pay for making the hash, which would show in its timing.
    static const std::string hash = hash_password(random_token(16));
    return hash;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can have. The same holds for std::toupper in upper_trimmed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Lets a wormhole id be typed in lower case or pasted with blanks around it: " ab2k " becomes
// "AB2K". Text of blanks alone becomes empty instead of running into substr with npos.
std::string upper_trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    const auto last = s.find_last_not_of(" \t\r\n");
    s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Always UTC with milliseconds, so 0 gives "1970-01-01T00:00:00.000Z".
std::string iso_time(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

void respond_json(Exchange& ex, const QJsonObject& obj, int status = 200) {
    ex.respond({status, {}, "application/json", QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString(), {}});
}

void respond_message(Exchange& ex, const std::string& message) {
    respond_json(ex, {{"message", q(message)}});
}

// A body that is valid JSON but not an object, such as a list, is refused too, because the
// handlers look their fields up by name.
QJsonObject parse_body(Exchange& ex) {
    const auto body = ex.read_body(JSON_BODY_LIMIT);
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        throw HttpError(400, "The request body must be a JSON object");
    }
    return doc.object();
}

std::string string_field(const QJsonObject& body, const char* key, std::size_t max_length = 256,
                         bool allow_empty = false) {
    const auto v = body.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        throw HttpError(400, std::string("Missing field: ") + key);
    }
    if (!v.isString()) {
        throw HttpError(400, std::string("Field ") + key + " must be a string");
    }
    auto s = v.toString().toStdString();
    if (!allow_empty && s.empty()) {
        throw HttpError(400, std::string("Field ") + key + " must not be empty");
    }
    if (s.size() > max_length) {
        throw HttpError(400, std::string("Field ") + key + " is too long");
    }
    // Neither engine's text should carry one (PostgreSQL cannot), and no field has a use for it.
    if (s.find('\0') != std::string::npos) {
        throw HttpError(400, std::string("Field ") + key + " must not contain a NUL character");
    }
    return s;
}

// Lower-casing gives one spelling per address, which the account lookup, the pending codes and the
// sign-in throttle all use as their key. The check is only about shape: exactly one @ with
// something on both sides and no blanks or control characters, so "a@b" passes while "@b", "a@"
// and "a@b@c" do not.
std::string email_field(const QJsonObject& body) {
    auto email = lower(string_field(body, "email", 254));
    const auto at = email.find('@');
    const bool bad_char =
        std::any_of(email.begin(), email.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
    if (bad_char || at == std::string::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string::npos) {
        throw HttpError(400, "Invalid e-mail address");
    }
    return email;
}

std::string new_password_field(const QJsonObject& body) {
    auto password = string_field(body, "password", 1024);
    if (password.size() < MIN_PASSWORD_LENGTH) {
        throw HttpError(400, "The password must have at least " + std::to_string(MIN_PASSWORD_LENGTH) + " characters");
    }
    return password;
}

// Empty text is allowed through for the same reason: it reaches consume_code as a wrong code
// instead of being refused as a malformed field.
std::string code_field(const QJsonObject& body) {
    // Anything but six digits is simply a wrong code; it still counts as an attempt.
    return string_field(body, "token", 64, true);
}

QJsonObject member_json(const Member& m) {
    return {{"device_id", q(m.device_id)}, {"username", q(m.username)}, {"joined_at", q(iso_time(m.joined_at))}};
}

QJsonObject wormhole_json(const Wormhole& w) {
    QJsonArray members;
    for (const auto& m : w.members) {
        members.append(member_json(m));
    }
    return {{"wormhole_id", q(w.id)},
            {"topic", q("/wormhole/" + w.id)},
            {"expires_at", q(iso_time(w.expires_at))},
            {"members", members}};
}

// Rounds the chunk count up, since a last short chunk carries the full overhead. For a 10 MiB file
// that is 3 chunks: 10485760 + 12 + 3 * 28 = 10485856 bytes.
std::int64_t relay_body_limit(std::int64_t max_file_size) {
    const auto chunks = (max_file_size + CHUNK_DATA_SIZE - 1) / CHUNK_DATA_SIZE;
    return max_file_size + HEADER_OVERHEAD + chunks * CHUNK_OVERHEAD;
}

// Closes its descriptor when a function returns or throws; -1 means it holds none. A copy would
// close the same descriptor twice, so keep a single one and pass it by reference.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

namespace {

constexpr int EMAIL_FREE_FAILURES = 5;
constexpr int PEER_FREE_FAILURES = 20;
constexpr std::int64_t FIRST_PAUSE_MS = 30 * 1000;
constexpr std::int64_t LONGEST_PAUSE_MS = 15 * 60 * 1000;
// A count without failures for this long is forgotten.
constexpr std::int64_t FORGET_AFTER_MS = 60 * 60 * 1000;

// The time before which the next attempt is refused, or 0.
std::int64_t blocked_until(const Store::FailureCount& count, int free_failures) {
    if (count.failures < free_failures) {
        return 0;
    }
    const int doublings = std::min(count.failures - free_failures, 10);
    return count.last_failure + std::min(FIRST_PAUSE_MS << doublings, LONGEST_PAUSE_MS);
}

// Rounds up and says at least one second, so that a client waiting as told does not come back too
// early: 1 ms gives "1 second" and 1500 ms gives "2 seconds".
std::string seconds_text(std::int64_t ms) {
    const auto seconds = std::max<std::int64_t>(1, (ms + 999) / 1000);
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A 429 that says when to come back, in its text and in Retry-After.
HttpError too_many(const std::string& message, std::int64_t wait_ms) {
    // Rounded the same way as seconds_text, so the header and the text name the same wait.
    const auto seconds = std::max<std::int64_t>(1, (wait_ms + 999) / 1000);
    // The text as reason phrase too: the client shows the status line of a failed request.
    const auto text = message + "; try again in " + seconds_text(wait_ms);
    return HttpError(429, text, text, {{"Retry-After", std::to_string(seconds)}});
}

} // namespace

void SignInThrottle::begin(const std::string& email, const std::string& peer, std::int64_t now) {
    std::optional<HttpError> refusal;
    const bool counted = _store.count_sign_in_failure(
        email, peer, now, FORGET_AFTER_MS,
        [&](const Store::FailureCount& by_email, const Store::FailureCount& by_peer) {
            refusal.reset();
            if (const auto until = blocked_until(by_email, EMAIL_FREE_FAILURES); until > now) {
                refusal = too_many("Too many failed sign-ins for this account", until - now);
            } else if (const auto peer_until = blocked_until(by_peer, PEER_FREE_FAILURES); peer_until > now) {
                refusal = too_many("Too many failed sign-ins from this address", peer_until - now);
            }
            // Counted as failed until the password proves right.
            return !refusal;
        });
    if (!counted && refusal) {
        throw *refusal;
    }
}

void SignInThrottle::succeeded(const std::string& email, const std::string& peer) {
    _store.sign_in_succeeded(email, peer);
}

RateLimiter::RateLimiter(Store& store, std::string name, double capacity, std::int64_t refill_ms)
    : _store(store), _name(std::move(name)), _capacity(capacity), _refill_ms(refill_ms) {}

std::int64_t RateLimiter::take(const std::string& key, double cost, std::int64_t now) {
    return _store.take_tokens(_name, key, {_capacity, _refill_ms}, cost, now);
}

void RateLimiter::give_back(const std::string& key, double amount) {
    _store.give_back_tokens(_name, key, {_capacity, _refill_ms}, amount);
}

// Charges a request that names a wormhole as a failed guess up front, to the account and to the client address,
// all in one step each, so parallel guesses cannot pass together; `succeeded` gives back all but the cost of a
// request that named a wormhole the account may use.
// An upload's claim on its account's relay quota, from before its first byte is read until it ends: the bytes
// and the files the account holds (a file being replaced not counted) plus those of its uploads in progress, in
// any process of the service, must stay within the quota, or the upload is refused with 413 and a text the
// client shows. The claim is kept in the Store with a lease that the upload renews while bytes arrive.
class Api::RelayReservation {
public:
    static constexpr std::int64_t LEASE_MS = 5 * 60 * 1000;
    static constexpr std::int64_t RENEW_AFTER_MS = 60 * 1000;

    RelayReservation(Api& api, std::int64_t account_id, const std::string& file_id, std::int64_t bytes)
        : _api(api), _id(random_uuid()) {
        const auto& s = _api._settings;
        const auto now = now_ms();
        const auto claim = _api._store.claim_relay(_id, account_id, file_id, bytes,
                                                   {s.relay_quota_bytes, s.relay_quota_files}, now, now + LEASE_MS);
        if (!claim.granted) {
            if (claim.in_use.files + 1 > s.relay_quota_files) {
                _refuse("this account already has " + std::to_string(claim.in_use.files) +
                        " files on the relay; try again when they were received or expired");
            }
            _refuse("this account holds " + mib_text(claim.in_use.bytes) + " of its " + mib_text(s.relay_quota_bytes) +
                    " on the relay; try again when earlier files expired");
        }
        _renewed = now;
    }
    ~RelayReservation() {
        try {
            _api._store.release_relay_claim(_id);
        } catch (const std::exception& e) {
            // The lease ends it instead.
            log_line("relay", std::string("cannot release a relay claim: ") + e.what());
        }
    }
    RelayReservation(const RelayReservation&) = delete;
    RelayReservation& operator=(const RelayReservation&) = delete;

    // Called as bytes arrive: keeps the claim from lapsing during a long upload.
    void keep_alive() {
        const auto now = now_ms();
        if (now - _renewed >= RENEW_AFTER_MS) {
            _api._store.renew_relay_claim(_id, now + LEASE_MS);
            _renewed = now;
        }
    }

private:
    static std::string mib_text(std::int64_t bytes) {
        return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MiB";
    }
    [[noreturn]] static void _refuse(const std::string& why) {
        const auto text = "Relay quota exceeded: " + why;
        throw HttpError(413, text, text);
    }

    Api& _api;
    std::string _id;
    std::int64_t _renewed = 0;
};

// There is no destructor that refunds: when anything throws between the constructor and
// `succeeded`, the full cost stays charged. A new handler that takes a wormhole id therefore has
// to call `succeeded` on its good path, and only after every check has passed.
class Api::GuessCharge {
public:
    GuessCharge(Api& api, const Account& account, const std::string& peer, std::int64_t now)
        : _api(api), _account("account:" + std::to_string(account.id)), _peer(peer) {
        if (const auto wait = _api._wormhole_guesses_per_account.take(_account, FAILED_GUESS_COST, now); wait > 0) {
            throw too_many("Too many requests for unknown wormholes from this account", wait);
        }
        if (const auto wait = _api._wormhole_guesses_per_peer.take(_peer, FAILED_GUESS_COST, now); wait > 0) {
            // The account's tokens are returned because the request is refused on account of its
            // address; otherwise a busy address would also use up the account's allowance.
            _api._wormhole_guesses_per_account.give_back(_account, FAILED_GUESS_COST);
            throw too_many("Too many requests for unknown wormholes from this address", wait);
        }
    }
    // A join passes cost 1 and gets 5 - 1 = 4 tokens back in both buckets; leaving and polling
    // pass 0 and get all 5 back.
    void succeeded(double cost) {
        _api._wormhole_guesses_per_account.give_back(_account, FAILED_GUESS_COST - cost);
        _api._wormhole_guesses_per_peer.give_back(_peer, FAILED_GUESS_COST - cost);
    }

private:
    Api& _api;
    std::string _account;
    std::string _peer;
};

// Prepares the relay folder for the owner alone. The records of partial uploads are held in memory
// and do not outlive the process, so partial files found at the start can no longer be resumed and
// are deleted.
Api::Api(const ApiSettings& settings, Store& store, CertificateAuthority& ca, Broker& broker)
    : _settings(settings), _store(store), _ca(ca), _broker(broker) {
    std::filesystem::create_directories(_settings.relay_dir);
    std::filesystem::permissions(_settings.relay_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Uploads cut off by a previous shutdown.
    for (const auto& entry : std::filesystem::directory_iterator(_settings.relay_dir)) {
        const auto name = entry.path().filename().string();
        if (name.rfind(".upload-", 0) == 0 || name.rfind(".partial-", 0) == 0) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
    (void)decoy_hash();
}

// Wall-clock time, because these values are stored and shown as dates; it can jump when the system
// clock is set.
std::int64_t Api::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Called after a change to the store that the broker must learn of. A failed reload is logged and
// not passed on, so the caller still answers with success for a change that is already made.
void Api::_sync_broker() {
    try {
        _broker.reload();
    } catch (const std::exception& e) {
        // The change is committed; the broker picks it up at its next reload or restart.
        log_line("broker", std::string("reload failed: ") + e.what());
    }
}

void Api::_send_code(const std::string& email, const std::string& purpose, const std::string& code,
                     std::int64_t expires_at) {
    _send_mail(email, purpose + " code " + code + "  valid until " + iso_time(expires_at));
}

void Api::_send_mail(const std::string& email, const std::string& text) {
    // The local stand-in of e-mail: the console and an outbox file. The outbox is bounded: past its size it is
    // moved to one older copy (replacing the copy before), so two files hold the newest mail.
    const auto line = iso_time(now_ms()) + "  to " + email + "  " + text;
    {
        // One mutex for all callers, held over the size check, the move and the append; otherwise
        // two requests could both move the file, and the second move would replace the older copy
        // with a nearly empty one.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::error_code ec;
        const auto size = std::filesystem::file_size(_settings.outbox_file, ec);
        // Before the first mail there is no file, file_size sets `ec` and there is nothing to
        // move.
        if (!ec && size >= _settings.outbox_limit) {
            std::filesystem::rename(_settings.outbox_file, _settings.outbox_file.string() + ".1", ec);
        }
        std::ofstream out(_settings.outbox_file, std::ios::app);
        out << line << "\n";
        if (!out) {
            throw std::runtime_error("cannot write the outbox");
        }
    }
    log_line("mail", line);
}

// Returns nothing for a missing header, another scheme, bad base64, an unknown user or a wrong
// password alike; the caller decides what to answer.
std::optional<Account> Api::_basic_login(Exchange& ex) {
    const auto auth = ex.header("Authorization");
    if (auth.rfind("Basic ", 0) != 0) {
        return std::nullopt;
    }
    try {
        const auto decoded = base64_decode(auth.substr(6));
        // Split at the first colon, so a password may contain colons itself: "u1:a:b" is user "u1"
        // with password "a:b".
        const auto colon = decoded.find(':');
        if (colon != std::string::npos) {
            auto account = _store.account_by_username(decoded.substr(0, colon));
            if (account && secrets_equal(decoded.substr(colon + 1), account->mqtt_password)) {
                return account;
            }
        }
    } catch (const std::invalid_argument&) {
    }
    return std::nullopt;
}

void Api::handle(Exchange& ex) {
    if (_relay(ex)) {
        return;
    }
    const auto path = std::string(ex.path());
    const auto method = std::string(ex.method());

    if (path == "/important_news" || path == "/get_config") {
        if (method != "GET") {
            throw HttpError(405, "Method not allowed");
        }
        if (path == "/important_news") {
            respond_json(ex, {{"message", q(_store.news())}});
            return;
        }
        // HTTP Basic with the MQTT user name and password.
        const auto account = _basic_login(ex);
        if (!account) {
            ex.respond({401,
                        {},
                        "application/json",
                        "{\"error\": \"Authentication required\"}",
                        {{"WWW-Authenticate", "Basic realm=\"ostrelo\""}}});
            return;
        }
        respond_json(ex, {{"topic_template", q(_settings.topic_template)},
                          {"max_file_size", static_cast<double>(_settings.max_file_size)},
                          {"file_transfer_host", q(_settings.relay_host)},
                          {"file_transfer_port", _settings.relay_port},
                          {"mqtt_broker", q(_settings.mqtt_host)},
                          {"mqtt_port", _settings.mqtt_port}});
        return;
    }

    static const char* const POST_PATHS[] = {
        "/sign_up_request", "/sign_up_verify",  "/sign_in",          "/reset_request",
        "/update_password", "/register_device", "/set_device_alias", "/get_devices",
        "/remove_device",   "/get_e2e_key",     "/store_e2e_key",    "/wormhole/create",
        "/wormhole/join",   "/wormhole/leave",  "/wormhole/members", "/file_transfer/create"};
    if (std::find_if(std::begin(POST_PATHS), std::end(POST_PATHS), [&](const char* p) { return path == p; }) ==
        std::end(POST_PATHS)) {
        throw HttpError(404, "Not found");
    }
    if (method != "POST") {
        throw HttpError(405, "Method not allowed");
    }
    const auto body = parse_body(ex);
    const auto now = now_ms();

    // The later calls identify the account by user name and MQTT password; an e-mail address, when sent, must
    // be the account's.
    auto authenticate = [&](const char* user_key = "username", const char* password_key = "password") {
        const auto username = string_field(body, user_key, 128);
        const auto password = string_field(body, password_key, 256);
        auto account = _store.account_by_username(username);
        if (!account || !secrets_equal(password, account->mqtt_password)) {
            throw HttpError(401, "Invalid user name or password");
        }
        if (body.contains(QLatin1String("email")) && lower(string_field(body, "email", 254)) != account->email) {
            throw HttpError(401, "Invalid user name or password");
        }
        return *account;
    };
    auto credentials = [&](const Account& account) {
        const auto issued = _ca.issue_client(account.username);
        respond_json(ex, {{"username", q(account.username)},
                          {"password", q(account.mqtt_password)},
                          {"ca", q(base64_encode(_ca.ca_pem()))},
                          {"cert", q(base64_encode(issued.cert_pem))},
                          {"key", q(base64_encode(issued.key_pem))}});
    };
    auto judge_code = [&](const std::string& email, const char* purpose, PendingCode* out) {
        switch (_store.consume_code(email, purpose, code_field(body), CODE_MAX_ATTEMPTS, now, out)) {
        case Store::CodeCheck::ok:
            return;
        case Store::CodeCheck::too_many_attempts:
            throw HttpError(429, "Too many wrong codes; request a new code");
        case Store::CodeCheck::invalid:
            break;
        }
        throw HttpError(400, "Invalid or expired code");
    };
    auto limit_code_requests = [&](const std::string& email, const char* purpose) {
        if (!_store.note_code_request(email, purpose, now, CODE_REQUEST_WINDOW_MS, CODE_REQUESTS_PER_WINDOW)) {
            const std::string text = "Too many codes requested for this address; try again later";
            throw HttpError(429, text, text, {{"Retry-After", std::to_string(CODE_REQUEST_WINDOW_MS / 1000)}});
        }
    };
    // Every request that may mail a code, or tells whether an address has an account, costs the client address
    // one token: checked before anything is hashed or stored.
    auto limit_requests_from_peer = [&] {
        if (const auto wait = _code_requests_per_peer.take(ex.peer_address(), 1, now); wait > 0) {
            throw too_many("Too many sign-up and reset requests from this address", wait);
        }
    };
    // The pending codes are bounded; expired ones make room first.
    auto make_room_for_code = [&] {
        if (!_store.room_for_code(now, _settings.max_pending_codes)) {
            const std::string text = "Too many sign-ups and resets are waiting for their codes; try again later";
            throw HttpError(503, text, text, {{"Retry-After", "60"}});
        }
    };
    // The calls that hand out or replace the wrapped key, or sign a device out, want more than the MQTT
    // password, which also travels to the relay and the broker: the account's client certificate, issued with
    // the login and bound to the user name as the broker's login binds it.
    auto require_certificate = [&](const Account& account) {
        const auto& cert = ex.client_certificate();
        const auto refuse = [](const std::string& text) { throw HttpError(403, text, text); };
        if (!cert.presented) {
            refuse("This call needs the account's client certificate (the one issued with the MQTT login)");
        }
        if (!cert.verified) {
            refuse("The client certificate was not issued by this service or is no longer valid");
        }
        if (cert.common_name != account.username) {
            refuse("The client certificate belongs to another account");
        }
    };
    auto own_device = [&](const Account& account, const char* key = "device_id") {
        const auto device_id = string_field(body, key, 128);
        if (!_store.device_of_account(account.id, device_id)) {
            throw HttpError(404, "Unknown device");
        }
        return device_id;
    };
    auto wormhole_id = [&] { return upper_trimmed(string_field(body, "wormhole_id", 64)); };
    auto live_wormhole = [&](const std::string& id) {
        auto w = _store.wormhole(id);
        if (!w) {
            throw HttpError(404, "Unknown wormhole");
        }
        if (w->expires_at <= now) {
            throw HttpError(410, "Wormhole expired");
        }
        return *w;
    };

    if (path == "/sign_up_request") {
        PendingCode code;
        code.first_name = string_field(body, "first_name", 100, true);
        code.last_name = string_field(body, "last_name", 100, true);
        code.email = email_field(body);
        const auto password = new_password_field(body);
        limit_requests_from_peer();
        // This tells whether the address has an account: the sign-up page needs to say so. The limit per client
        // address above bounds how fast anyone can ask.
        if (_store.account_by_email(code.email)) {
            throw HttpError(409, "An account with this e-mail address already exists");
        }
        code.purpose = "sign_up";
        // A pending sign-up is never replaced: whoever asked second would otherwise get the account that the
        // address's owner verifies.
        const auto refuse_pending = [&](std::int64_t expires_at) {
            throw HttpError(409, "A sign-up for this address is already waiting for its e-mail code; enter that "
                                 "code, or try again after " +
                                     iso_time(expires_at));
        };
        if (const auto pending = _store.pending_code_expiry(code.email, "sign_up", now)) {
            refuse_pending(*pending);
        }
        limit_code_requests(code.email, "sign_up");
        make_room_for_code();
        code.password_hash = hash_password(password);
        code.code = random_from_alphabet("0123456789", 6);
        code.created_at = now;
        code.expires_at = now + CODE_LIFETIME_MS;
        if (const auto pending = _store.put_code_unless_pending(code, now)) {
            refuse_pending(*pending);
        }
        _send_code(code.email, "sign-up", code.code, code.expires_at);
        respond_message(ex, "A verification code was sent to " + code.email + ".");
    } else if (path == "/sign_up_verify") {
        const auto email = email_field(body);
        if (_store.account_by_email(email)) {
            throw HttpError(409, "An account with this e-mail address already exists");
        }
        PendingCode pending;
        judge_code(email, "sign_up", &pending);
        Account account;
        account.email = email;
        account.first_name = pending.first_name;
        account.last_name = pending.last_name;
        account.password_hash = pending.password_hash;
        account.mqtt_password = random_token(18);
        account.mqtt_password_hash = broker_password_hash(account.mqtt_password);
        bool created = false;
        for (int attempt = 0; attempt < 5 && !created; ++attempt) {
            account.username = "u" + random_from_alphabet(USERNAME_ALPHABET, 12);
            created = _store.create_account(account, now);
            if (!created && _store.account_by_email(email)) {
                throw HttpError(409, "An account with this e-mail address already exists");
            }
        }
        if (!created) {
            throw std::runtime_error("could not draw a free user name");
        }
        log_line("api", "account " + account.username + " created");
        _sync_broker();
        credentials(account);
    } else if (path == "/sign_in") {
        const auto email = email_field(body);
        const auto password = string_field(body, "password", 1024);
        // Judged before the password is hashed, so guessing costs the guesser time and the service nothing.
        _sign_in_throttle.begin(email, ex.peer_address(), now);
        const auto account = _store.account_by_email(email);
        const bool ok = verify_password(password, account ? account->password_hash : decoy_hash());
        if (!account || !ok) {
            throw HttpError(401, "Invalid e-mail address or password");
        }
        _sign_in_throttle.succeeded(email, ex.peer_address());
        credentials(*account);
    } else if (path == "/reset_request") {
        // One answer whether or not the address has an account; only the mail, which reaches the address's owner,
        // tells which. Requests for unknown addresses count against the same limits.
        const auto email = email_field(body);
        limit_requests_from_peer();
        limit_code_requests(email, "reset");
        make_room_for_code();
        if (_store.account_by_email(email)) {
            PendingCode code;
            code.email = email;
            code.purpose = "reset";
            code.code = random_from_alphabet("0123456789", 6);
            code.created_at = now;
            code.expires_at = now + CODE_LIFETIME_MS;
            _store.put_code(code);
            _send_code(email, "password reset", code.code, code.expires_at);
        } else {
            _send_mail(email, "password reset asked for, but no account uses this address; nothing was changed");
        }
        respond_message(ex, "If an account uses " + email + ", a reset code was sent to it.");
    } else if (path == "/update_password") {
        const auto email = email_field(body);
        // Judge the new password before the code, so a rejected password does not use the code up.
        const auto password = new_password_field(body);
        const auto account = _store.account_by_email(email);
        if (!account) {
            throw HttpError(400, "Invalid or expired code");
        }
        judge_code(email, "reset", nullptr);
        _store.set_password_hash(account->id, hash_password(password));
        respond_message(ex, "Password updated");
    } else if (path == "/register_device") {
        const auto account = authenticate();
        Device device;
        device.operating_system = string_field(body, "operating_system", 32);
        device.device_id = random_uuid();
        device.registered_at = now;
        _store.add_device(account.id, device);
        respond_json(ex, {{"device_id", q(device.device_id)}, {"message", "Device registered"}});
    } else if (path == "/get_devices") {
        const auto account = authenticate();
        QJsonArray devices;
        for (const auto& d : _store.devices(account.id)) {
            devices.append(QJsonObject{{"device_id", q(d.device_id)},
                                       {"operating_system", q(d.operating_system)},
                                       {"alias", d.alias ? QJsonValue(q(*d.alias)) : QJsonValue()}});
        }
        respond_json(ex, {{"devices", devices}});
    } else if (path == "/set_device_alias") {
        const auto account = authenticate();
        const auto device_id = string_field(body, "device_id", 128);
        const auto v = body.value(QLatin1String("alias"));
        std::optional<std::string> alias;
        if (!v.isNull() && !v.isUndefined()) {
            if (!v.isString()) {
                throw HttpError(400, "Field alias must be a string");
            }
            auto text = v.toString().trimmed().toStdString();
            if (text.size() > 100) {
                throw HttpError(400, "Field alias is too long");
            }
            if (text.find('\0') != std::string::npos) {
                throw HttpError(400, "Field alias must not contain a NUL character");
            }
            if (!text.empty()) {
                alias = std::move(text);
            }
        } else if (v.isUndefined()) {
            throw HttpError(400, "Missing field: alias");
        }
        if (!_store.set_alias(account.id, device_id, alias)) {
            throw HttpError(404, "Unknown device");
        }
        respond_message(ex, "Alias updated");
    } else if (path == "/remove_device") {
        const auto account = authenticate();
        require_certificate(account);
        const auto device_id = string_field(body, "device_id", 128);
        if (!_store.remove_device(account.id, device_id)) {
            throw HttpError(404, "Unknown device");
        }
        // Its wormhole memberships went with it.
        _sync_broker();
        respond_message(ex, "Device removed");
    } else if (path == "/get_e2e_key") {
        const auto account = authenticate();
        require_certificate(account);
        QJsonObject answer;
        if (account.encrypted_key && !account.encrypted_key->empty()) {
            answer.insert("encrypted_key", q(*account.encrypted_key));
        }
        respond_json(ex, answer);
    } else if (path == "/store_e2e_key") {
        const auto account = authenticate();
        require_certificate(account);
        // Stored once: every device that signs in adopts the stored key, so a replacement would hand the
        // account's next devices a key of the replacer's choosing. Knowing the current value proves nothing a
        // certificate holder could not read, so no replacement is offered.
        if (!_store.set_encrypted_key_once(account.id, string_field(body, "encrypted_key", 4096))) {
            const std::string text = "This account already has a stored key; it is never replaced";
            throw HttpError(409, text, text);
        }
        respond_message(ex, "Key stored");
    } else if (path == "/wormhole/create") {
        const auto account = authenticate();
        const auto device_id = own_device(account);
        if (_store.active_wormholes_created_by(account.id, now) >= MAX_ACTIVE_WORMHOLES) {
            const auto text = "This account already has " + std::to_string(MAX_ACTIVE_WORMHOLES) +
                              " active wormholes; leave one or wait until one expires";
            throw HttpError(429, text, text);
        }
        int ttl = 15;
        const auto v = body.value(QLatin1String("ttl_minutes"));
        if (!v.isUndefined() && !v.isNull()) {
            const double d = v.toDouble(-1);
            if (!v.isDouble() || d != std::floor(d) || d < 1 || d > MAX_TTL_MINUTES) {
                throw HttpError(400, "Field ttl_minutes must be a whole number from 1 to " +
                                         std::to_string(MAX_TTL_MINUTES));
            }
            ttl = static_cast<int>(d);
        }
        std::string id;
        for (int attempt = 0; attempt < 10 && id.empty(); ++attempt) {
            auto candidate = random_from_alphabet(WORMHOLE_ALPHABET, WORMHOLE_ID_LENGTH);
            if (_store.create_wormhole(candidate, account.id, device_id, now, now + ttl * 60000LL)) {
                id = std::move(candidate);
            }
        }
        if (id.empty()) {
            throw std::runtime_error("could not draw a free wormhole id");
        }
        respond_json(ex, wormhole_json(*_store.wormhole(id)));
    } else if (path == "/wormhole/join") {
        const auto account = authenticate();
        GuessCharge charge(*this, account, ex.peer_address(), now);
        const auto id = wormhole_id();
        const auto device_id = own_device(account);
        live_wormhole(id);
        _store.join_wormhole(id, device_id, now);
        charge.succeeded(1);
        respond_json(ex, wormhole_json(*_store.wormhole(id)));
    } else if (path == "/wormhole/leave") {
        const auto account = authenticate();
        GuessCharge charge(*this, account, ex.peer_address(), now);
        const auto id = wormhole_id();
        const auto device_id = own_device(account);
        if (!_store.wormhole(id)) {
            throw HttpError(404, "Unknown wormhole");
        }
        if (!_store.leave_wormhole(id, device_id)) {
            throw HttpError(404, "The device is not a member of this wormhole");
        }
        charge.succeeded(0);
        respond_message(ex, "Left the wormhole");
    } else if (path == "/wormhole/members") {
        const auto account = authenticate();
        GuessCharge charge(*this, account, ex.peer_address(), now);
        const auto w = live_wormhole(wormhole_id());
        if (!_store.account_in_wormhole(w.id, account.id)) {
            throw HttpError(403, "Not a member of this wormhole");
        }
        charge.succeeded(0);
        respond_json(ex, wormhole_json(w));
    } else if (path == "/file_transfer/create") {
        const auto account = authenticate("mqtt_username", "mqtt_password");
        auto file_id = string_field(body, "file_id", 64);
        if (!is_valid_file_id(file_id)) {
            throw HttpError(400, "Invalid file id");
        }
        file_id = lower(file_id);
        const auto sender = own_device(account, "sender_device_id");
        const auto receiver = string_field(body, "receiver_device_id", 128);
        if (!_store.device_exists(receiver)) {
            throw HttpError(404, "Unknown receiver device");
        }
        const auto token = random_token(32);
        const auto expires = now + TOKEN_LIFETIME_MS;
        if (!_store.create_token(file_id, account.id, sender, receiver, sha256(token), now, expires)) {
            throw HttpError(409, "This file id belongs to another account");
        }
        respond_json(ex, {{"token", q(token)}, {"file_id", q(file_id)}, {"expires_at", q(iso_time(expires))}});
    }
}

// Entry for callers that serve nothing but relay paths; anything else is a 404 here, where handle
// would go on to the JSON calls.
void Api::handle_relay(Exchange& ex) {
    if (!_relay(ex)) {
        throw HttpError(404, "Not found");
    }
}

// Returns false for a path that is not the relay's, so that the caller can go on, and true once it
// has answered. Method, id, token and login are checked in this order, and nothing touches the
// disk until all have passed.
bool Api::_relay(Exchange& ex) {
    const auto path = std::string(ex.path());
    std::string file_id;
    bool upload = false;
    if (path.rfind("/upload/", 0) == 0) {
        file_id = path.substr(8);
        upload = true;
    } else if (path.rfind("/download/", 0) == 0) {
        file_id = path.substr(10);
    } else {
        return false;
    }
    // A GET on the upload path asks how much of an upload cut off earlier the relay holds.
    if ((upload && ex.method() != "POST" && ex.method() != "GET") || (!upload && ex.method() != "GET")) {
        throw HttpError(405, "Method not allowed");
    }
    // Checked before anything touches the disk: the id becomes a file name.
    if (!is_valid_file_id(file_id)) {
        throw HttpError(400, "Invalid file id");
    }
    file_id = lower(file_id);
    const auto token = ex.header("X-File-Token");
    const auto grant =
        token.empty() || token.size() > 256 ? std::nullopt : _store.token_grant(file_id, sha256(token), now_ms());
    if (!grant) {
        throw HttpError(403, "Invalid token", "Invalid token");
    }
    // The token says which file; the login says who asks. Only the sender's account uploads and only the
    // addressed receiver's account downloads. A request without a login is let in only when both ends are one
    // account: its topic reaches no one else, so no one else can have seen the token.
    const auto who = upload ? grant->sender_account : grant->receiver_account.value_or(-1);
    // A grant without a receiver account gives -1, which no login matches as long as account ids
    // are not negative. For a request without a login, the empty value also differs from the
    // sender's account, so that case ends in "Login required".
    if (!ex.header("Authorization").empty()) {
        const auto login = _basic_login(ex);
        if (!login) {
            throw HttpError(401, "Invalid login", "Invalid login", {{"WWW-Authenticate", "Basic realm=\"ostrelo\""}});
        }
        if (login->id != who) {
            throw HttpError(403, upload ? "Only the sender may upload this file" : "This file is for another device",
                            "Not your file");
        }
    } else if (grant->receiver_account != grant->sender_account) {
        throw HttpError(401, "A file between accounts needs the device's login", "Login required",
                        {{"WWW-Authenticate", "Basic realm=\"ostrelo\""}});
    }
    if (upload && ex.method() == "GET") {
        _upload_offset(ex, file_id, grant->sender_account);
    } else if (upload) {
        _upload(ex, file_id, grant->sender_account);
    } else {
        _download(ex, file_id);
    }
    return true;
}

// An upload kept after its connection was cut, in "{relay_dir}/.partial-{file_id}", for its sender to finish
// with a POST that carries "Content-Range: bytes {start}-{total - 1}/{total}". Writers hold `mutex` for each
// write and check their generation first: a resumed POST starts a new generation, so a writer on a connection
// that has not noticed its end yet can never write into the file again. Expires PARTIAL_UPLOAD_LIFETIME_MS
// after its last write.
struct Api::PartialUpload {
    std::mutex mutex;
    // The account, total and validator together say which upload this is; a continuation or an
    // offset query must match all three.
    std::int64_t account_id = 0;
    std::uint64_t total = 0;
    std::string validator; // the sender's word for the version of its file, "" when it gave none
    // Bytes known to be in the file from its start. It moves on after a whole piece is written, so
    // the file can be longer than this after a failed write, but not shorter.
    std::uint64_t size = 0;
    std::uint64_t generation = 0;
    std::int64_t touched_ms = 0;
};

namespace {

constexpr std::int64_t PARTIAL_UPLOAD_LIFETIME_MS = 60LL * 60 * 1000;

std::filesystem::path partial_path(const std::filesystem::path& dir, const std::string& file_id) {
    return dir / (".partial-" + file_id);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so the loop
    // cannot overflow; a twentieth digit could. Signs, blanks and empty text are refused.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// "bytes {first}-{last}/{total}" of an upload that continues an earlier one.
struct UploadRange {
    std::uint64_t first = 0;
    std::uint64_t total = 0;
};

// Accepts only a body that runs to the end of the file and whose length matches the range. "bytes
// 400-999/1000" with a length of 600 gives first 400 and total 1000; with any other length, or
// with 1200 as the total, it gives nothing.
std::optional<UploadRange> parse_upload_range(const std::string& value, std::uint64_t length) {
    if (value.rfind("bytes ", 0) != 0) {
        return std::nullopt;
    }
    const auto dash = value.find('-', 6);
    const auto slash = value.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = parse_number(std::string_view(value).substr(6, dash - 6));
    const auto last = parse_number(std::string_view(value).substr(dash + 1, slash - dash - 1));
    const auto total = parse_number(std::string_view(value).substr(slash + 1));
    if (!first || !last || !total || *last < *first || *last + 1 != *total || *last - *first + 1 != length) {
        return std::nullopt;
    }
    return UploadRange{*first, *total};
}

// "bytes={first}-" or "bytes={first}-{last}" (one range; anything else is ignored and the whole file sent).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(const std::string& value) {
    // Of the open forms only "500-" is understood. The suffix form "-500" has no first number and
    // is ignored, so its sender gets the whole file.
    if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) {
        return std::nullopt;
    }
    const auto dash = value.find('-', 6);
    if (dash == std::string::npos) {
        return std::nullopt;
    }
    const auto first = parse_number(std::string_view(value).substr(6, dash - 6));
    if (!first) {
        return std::nullopt;
    }
    if (dash + 1 == value.size()) {
        return std::make_pair(*first, std::optional<std::uint64_t>());
    }
    const auto last = parse_number(std::string_view(value).substr(dash + 1));
    if (!last || *last < *first) {
        return std::nullopt;
    }
    return std::make_pair(*first, std::optional<std::uint64_t>(*last));
}

// Changes whenever the stored file is replaced (a re-upload is a new inode with a new time).
std::string entity_tag(const struct stat& st) {
    // Three 64-bit numbers in hex take at most 16 digits each, so with dashes, quotes and the end
    // mark 53 characters are enough.
    char text[96];
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    return text;
}

} // namespace

// Tells a sender where to continue: the kept size when account, length and validator all match,
// otherwise 0, meaning send it whole. It changes nothing; the POST that follows checks the same
// things again, because the partial may have changed or expired by then.
void Api::_upload_offset(Exchange& ex, const std::string& file_id, std::int64_t account_id) {
    const auto total = parse_number(ex.header("X-Upload-Length"));
    const auto validator = ex.header("X-Upload-Validator");
    std::uint64_t offset = 0;
    {
        std::lock_guard lock(_partials_mutex);
        if (const auto it = _partials.find(file_id); it != _partials.end() && total) {
            std::lock_guard part_lock(it->second->mutex);
            const auto& part = *it->second;
            if (part.account_id == account_id && part.total == *total && part.validator == validator) {
                offset = part.size;
            }
        }
    }
    ex.respond({200,
                {},
                "application/json",
                QJsonDocument(QJsonObject{{"received", static_cast<double>(offset)}})
                    .toJson(QJsonDocument::Compact)
                    .toStdString(),
                {{"X-Upload-Offset", std::to_string(offset)}}});
}

void Api::_upload(Exchange& ex, const std::string& file_id, std::int64_t account_id) {
    const auto length = ex.content_length();
    if (!length) {
        throw HttpError(411, "Content-Length required");
    }
    UploadRange range{0, *length};
    if (const auto content_range = ex.header("Content-Range"); !content_range.empty()) {
        const auto parsed = parse_upload_range(content_range, *length);
        if (!parsed) {
            throw HttpError(400, "Bad Content-Range");
        }
        range = *parsed;
    }
    if (static_cast<std::int64_t>(range.total) > relay_body_limit(_settings.max_file_size)) {
        throw HttpError(413, "File too large");
    }
    const auto validator = ex.header("X-Upload-Validator");
    if (validator.size() > 200) {
        throw HttpError(400, "Validator too long");
    }
    RelayReservation reservation(*this, account_id, file_id, static_cast<std::int64_t>(range.total));

    // Take over the partial upload of this file id (or start one), as a new generation.
    std::shared_ptr<PartialUpload> part;
    std::uint64_t generation = 0;
    const auto path = partial_path(_settings.relay_dir, file_id);
    Fd file{-1};
    {
        std::lock_guard lock(_partials_mutex);
        auto& slot = _partials[file_id];
        if (!slot) {
            if (range.first != 0) {
                _partials.erase(file_id);
                throw HttpError(409, "Nothing of this upload is kept; send it whole", "Upload not resumable");
            }
            slot = std::make_shared<PartialUpload>();
        }
        part = slot;
        std::lock_guard part_lock(part->mutex);
        if (range.first != 0 && (part->account_id != account_id || part->total != range.total ||
                                 part->validator != validator || part->size < range.first)) {
            throw HttpError(409, "Nothing of this upload is kept; send it whole", "Upload not resumable");
        }
        file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file.fd < 0 || ::ftruncate(file.fd, static_cast<off_t>(range.first)) != 0) {
            throw HttpError(500, "Cannot keep the upload on disk");
        }
        part->account_id = account_id;
        part->total = range.total;
        part->validator = validator;
        part->size = range.first;
        part->generation += 1;
        part->touched_ms = now_ms();
        generation = part->generation;
    }
    std::uint64_t offset = range.first;
    const auto write = [&](const char* data, std::size_t n) {
        std::lock_guard part_lock(part->mutex);
        if (part->generation != generation) {
            throw std::runtime_error("the upload was taken over by a newer request");
        }
        while (n > 0) {
            const auto written = ::pwrite(file.fd, data, n, static_cast<off_t>(offset));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                throw std::runtime_error("cannot write the upload to disk");
            }
            data += written;
            n -= static_cast<std::size_t>(written);
            offset += static_cast<std::uint64_t>(written);
        }
        part->size = offset;
        part->touched_ms = now_ms();
        reservation.keep_alive();
    };
    (void)ex.read_body_stream(write);
    {
        std::lock_guard lock(_partials_mutex);
        std::lock_guard part_lock(part->mutex);
        if (part->generation != generation || offset != range.total) {
            throw HttpError(409, "The upload was taken over by a newer request", "Upload superseded");
        }
        if (::close(file.fd) != 0) {
            file.fd = -1;
            throw HttpError(500, "Cannot keep the upload on disk");
        }
        file.fd = -1;
        std::filesystem::rename(path, _settings.relay_dir / file_id);
        part->generation += 1;
        _partials.erase(file_id);
    }
    _store.set_uploaded(file_id, static_cast<std::int64_t>(range.total), now_ms());
    respond_json(ex, {{"message", "Uploaded"}, {"size", static_cast<double>(range.total)}});
}

// Sends the whole file, or one range of it with 206. A missing record and a missing file give the
// same 404, since the file may have been removed between the two steps.
void Api::_download(Exchange& ex, const std::string& file_id) {
    if (!_store.uploaded_size(file_id)) {
        throw HttpError(404, "Nothing uploaded for this file id");
    }
    Fd file{::open((_settings.relay_dir / file_id).c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        throw HttpError(404, "Nothing uploaded for this file id");
    }
    // The size of the file actually opened, not the recorded one: a concurrent re-upload may have replaced it.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto tag = entity_tag(st);
    Exchange::FilePart part{0, size, 200, {{"Accept-Ranges", "bytes"}, {"ETag", tag}}};
    const auto range = parse_range(ex.header("Range"));
    const auto if_range = ex.header("If-Range");
    // If-Range carries the tag of the copy the client already has a part of. When the file was
    // replaced since, the range is dropped and the whole file goes out with 200, so pieces of two
    // versions are not joined.
    if (range && (if_range.empty() || if_range == tag)) {
        // This also catches an empty file, for which size - 1 below would wrap around to a huge
        // number.
        if (range->first >= size) {
            throw HttpError(416, "Range not satisfiable", "Range Not Satisfiable",
                            {{"Content-Range", "bytes */" + std::to_string(size)}});
        }
        // An end past the file is cut to its last byte: for 1000 bytes, "bytes=900-1999" becomes
        // 900-999 with length 100.
        const auto last = std::min(range->second.value_or(size - 1), size - 1);
        part.offset = range->first;
        part.length = last - range->first + 1;
        part.status = 206;
        part.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(last) + "/" + std::to_string(size));
    }
    ex.respond_file(file.fd, part, "application/octet-stream");
}

void Api::purge_expired() {
    {
        // Partials written to at or after this moment stay. Since touched_ms moves with each
        // piece, a slow upload that still makes progress is not taken for an abandoned one.
        const auto stale = now_ms() - PARTIAL_UPLOAD_LIFETIME_MS;
        std::lock_guard lock(_partials_mutex);
        for (auto it = _partials.begin(); it != _partials.end();) {
            std::lock_guard part_lock(it->second->mutex);
            if (it->second->touched_ms < stale) {
                it->second->generation += 1; // a writer still attached stops at its next piece
                std::error_code ignored;
                std::filesystem::remove(partial_path(_settings.relay_dir, it->first), ignored);
                it = _partials.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The store drops its records first and names the files that went with them, so new downloads
    // are already refused when the files are deleted. A file that cannot be removed does not stop
    // the others.
    const auto purged = _store.purge_expired(now_ms());
    for (const auto& id : purged.file_ids) {
        std::error_code ignored;
        std::filesystem::remove(_settings.relay_dir / id, ignored);
    }
}

} // namespace ostrelo::service
