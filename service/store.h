#pragma once
// The service's durable state: accounts, pending e-mail codes, devices, wormholes with their members, relay files
// with their transfer tokens, and the news line. In SQLite (a file in the data folder, the default) or in
// PostgreSQL (one database shared by several service processes); the schema is brought up to date by versioned
// migrations when the store opens. Every method is one statement or one transaction, so it may be called from
// any connection thread and from several processes at once. Times are milliseconds since the epoch (UTC). Only
// parameterised statements touch the database.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrelo::service {

constexpr std::int64_t RELAY_FILE_LIFETIME_MS = 24LL * 60 * 60 * 1000;

struct Account {
    std::int64_t id = 0;
    std::string email; // stored in lower case
    std::string first_name;
    std::string last_name;
    std::string password_hash;
    std::string username;
    std::string mqtt_password;
    std::string mqtt_password_hash; // the broker's password-file format
    std::optional<std::string> encrypted_key;
};

struct PendingCode {
    std::string email;
    std::string purpose; // "sign_up" or "reset"
    std::string code;
    std::string first_name;    // sign-up only
    std::string last_name;     // sign-up only
    std::string password_hash; // sign-up only
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    int attempts = 0;
};

struct Device {
    std::string device_id;
    std::string operating_system;
    std::optional<std::string> alias;
    std::int64_t registered_at = 0;
};

struct Member {
    std::string device_id;
    std::string username;
    std::int64_t joined_at = 0;
};

struct Wormhole {
    std::string id;
    std::int64_t expires_at = 0;
    std::vector<Member> members; // in joining order
};

// What the broker's password file and ACL are generated from.
struct BrokerSnapshot {
    struct User {
        std::string username;
        std::string password_hash;
    };
    struct Grant {
        std::string username;
        std::string wormhole_id;
    };
    std::vector<User> users;
    std::vector<Grant> wormhole_grants; // accounts with a device in a wormhole that has not expired
};

class Store {
public:
    // `database`: a SQLite file, or a PostgreSQL connection URI ("postgresql://…"). `data_dir` holds the key that
    // seals secrets at rest.
    Store(const std::string& database, const std::filesystem::path& data_dir);
    // The SQLite file of a data folder, the default database.
    static std::string sqlite_file(const std::filesystem::path& data_dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Codes. A new code for the same address and purpose replaces the earlier one.
    void put_code(const PendingCode& code);
    // Stores `code` only when no unexpired code of its address and purpose is pending, and otherwise returns
    // the pending code's expiry time (a code burnt by wrong guesses stays pending until then).
    std::optional<std::int64_t> put_code_unless_pending(const PendingCode& code, std::int64_t now);
    // The expiry time of the unexpired code pending for the address and purpose, if there is one.
    std::optional<std::int64_t> pending_code_expiry(const std::string& email, const std::string& purpose,
                                                    std::int64_t now);
    enum class CodeCheck { ok, invalid, too_many_attempts };
    // Judges `code` against the pending one: a match removes it (single use) and fills `out`; a miss counts an
    // attempt and burns the code after `max_attempts` misses (it matches nothing more, but stays pending until it
    // expires); an expired code is removed and is invalid.
    CodeCheck consume_code(const std::string& email, const std::string& purpose, const std::string& code,
                           int max_attempts, std::int64_t now, PendingCode* out);
    // Counts a code request for the address and purpose; false (and not counted) when `max_requests` were
    // already made within `window_ms`. A new code resets the wrong-attempt count, so requests need a limit too.
    bool note_code_request(const std::string& email, const std::string& purpose, std::int64_t now,
                           std::int64_t window_ms, int max_requests);
    // Makes room for one more pending code by deleting the expired ones; false when `max_pending` unexpired codes
    // remain.
    bool room_for_code(std::int64_t now, std::int64_t max_pending);
    // The newest unexpired code of each address, newest first.
    std::vector<PendingCode> latest_codes(std::int64_t now);

    // Accounts. `create_account` returns false when the e-mail address or user name is taken.
    bool create_account(Account& account, std::int64_t now);
    std::optional<Account> account_by_email(const std::string& email);
    std::optional<Account> account_by_username(const std::string& username);
    void set_password_hash(std::int64_t account_id, const std::string& hash);
    // Stores the wrapped key unless the account already has one; false then, and nothing changes.
    bool set_encrypted_key_once(std::int64_t account_id, const std::string& key);

    // Devices. The `bool` results are false when the device is not one of the account's.
    void add_device(std::int64_t account_id, const Device& device);
    std::vector<Device> devices(std::int64_t account_id);
    bool set_alias(std::int64_t account_id, const std::string& device_id, const std::optional<std::string>& alias);
    bool remove_device(std::int64_t account_id, const std::string& device_id);
    bool device_exists(const std::string& device_id);
    bool device_of_account(std::int64_t account_id, const std::string& device_id);

    // Wormholes. `create_wormhole` is false when the id is taken (the caller draws another).
    bool create_wormhole(const std::string& id, std::int64_t account_id, const std::string& device_id, std::int64_t now,
                         std::int64_t expires_at);
    std::optional<Wormhole> wormhole(const std::string& id);
    // Unexpired wormholes that the account created and that still have a member.
    int active_wormholes_created_by(std::int64_t account_id, std::int64_t now);
    // Adds the device (a device already in keeps its first joining time).
    void join_wormhole(const std::string& id, const std::string& device_id, std::int64_t now);
    bool leave_wormhole(const std::string& id, const std::string& device_id);
    bool account_in_wormhole(const std::string& id, std::int64_t account_id);

    // Relay files and transfer tokens. A relay file expires RELAY_FILE_LIFETIME_MS after its first token, whatever
    // tokens it has then. A file id belongs to the first account that asks for a token for it;
    // `create_token` is false when another account holds it.
    bool create_token(const std::string& file_id, std::int64_t account_id, const std::string& sender,
                      const std::string& receiver, const std::string& token_hash, std::int64_t now,
                      std::int64_t expires_at);
    // Whom an unexpired token of the file lets in: the account that holds the file (its sender's) and the
    // account of the addressed receiver device (none when that device is gone).
    struct TokenGrant {
        std::int64_t sender_account = 0;
        std::optional<std::int64_t> receiver_account;
    };
    std::optional<TokenGrant> token_grant(const std::string& file_id, const std::string& token_hash, std::int64_t now);
    void set_uploaded(const std::string& file_id, std::int64_t size, std::int64_t now);
    // The relay files an account holds that are uploaded and not expired, all but `except_file_id`.
    struct RelayUsage {
        std::int64_t bytes = 0;
        std::int64_t files = 0;
    };
    RelayUsage relay_usage(std::int64_t account_id, const std::string& except_file_id, std::int64_t now);
    std::optional<std::int64_t> uploaded_size(const std::string& file_id);
    // An upload's claim on its account's relay quota, seen by every process: granted when the files and bytes
    // the account holds (all but `file_id`, which the upload replaces) plus those of its unexpired claims plus
    // this one stay within `quota`. `in_use` is what the account held and claimed before. A claim lapses at its
    // expiry time (a process that died leaves none for long); `renew_relay_claim` moves that time on.
    struct RelayClaim {
        bool granted = false;
        RelayUsage in_use;
    };
    RelayClaim claim_relay(const std::string& claim_id, std::int64_t account_id, const std::string& file_id,
                           std::int64_t bytes, const RelayUsage& quota, std::int64_t now, std::int64_t expires_at);
    void renew_relay_claim(const std::string& claim_id, std::int64_t expires_at);
    void release_relay_claim(const std::string& claim_id);

    // Failed sign-ins counted per scope ("email", "peer") and key. In one transaction: `judge` gets the counts
    // of both keys (a count idle longer than `forget_after_ms` is read as none) and says whether to go on; if so,
    // a failure is counted on both, and `judge`'s verdict is returned either way. `judge` may be called more than
    // once (a transaction run again), so it must only look at its arguments.
    struct FailureCount {
        int failures = 0;
        std::int64_t last_failure = 0;
    };
    bool count_sign_in_failure(const std::string& email, const std::string& peer, std::int64_t now,
                               std::int64_t forget_after_ms,
                               const std::function<bool(const FailureCount& email, const FailureCount& peer)>& judge);
    // A right password: forgets the address's count and takes one failure off the client's.
    void sign_in_succeeded(const std::string& email, const std::string& peer);

    // Token buckets kept per limiter name and key: a key holds up to `capacity` tokens and regains one every
    // `refill_ms`. `take_tokens` spends `cost` and returns 0, or spends nothing and returns the milliseconds
    // until there is enough; a key never seen is full.
    struct Bucket {
        double capacity = 0;
        std::int64_t refill_ms = 1;
    };
    std::int64_t take_tokens(const std::string& limiter, const std::string& key, const Bucket& bucket, double cost,
                             std::int64_t now);
    void give_back_tokens(const std::string& limiter, const std::string& key, const Bucket& bucket, double amount);

    std::string news();
    void set_news(const std::string& text);

    BrokerSnapshot broker_snapshot(std::int64_t now);

    struct Purged {
        std::vector<std::string> file_ids; // relay files whose last token expired: delete from disk
        int wormholes = 0;                 // expired wormholes removed: the broker's grants changed
    };
    Purged purge_expired(std::int64_t now);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace ostrelo::service
