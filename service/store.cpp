#include "service/store.h"

#include "service/certificate_authority.h"
#include "service/secrets.h"

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ostrelo::service {

namespace {

// The constructor refuses a database that carries another number and has no upgrade step, so
// raising this alone locks out existing data.
constexpr int SCHEMA_VERSION = 1;

// Runs at every open, and IF NOT EXISTS makes it harmless on an existing database; for the same
// reason an edited column never reaches a table that already exists. Deletions spread through the
// cascades: a device takes its memberships along, a wormhole its members, a relay file its tokens.
// The device ids in transfer_tokens have no foreign key, so a token outlives the devices it names.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    username TEXT NOT NULL UNIQUE,
    mqtt_password TEXT NOT NULL,
    mqtt_password_hash TEXT NOT NULL,
    encrypted_key TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_codes (
    email TEXT NOT NULL,
    purpose TEXT NOT NULL CHECK (purpose IN ('sign_up', 'reset')),
    code TEXT NOT NULL,
    first_name TEXT,
    last_name TEXT,
    password_hash TEXT,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (email, purpose)
);
CREATE TABLE IF NOT EXISTS code_requests (
    email TEXT NOT NULL,
    purpose TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS code_requests_by_address ON code_requests(email, purpose);
CREATE TABLE IF NOT EXISTS devices (
    device_id TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    operating_system TEXT NOT NULL,
    alias TEXT,
    registered_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices(account_id);
CREATE TABLE IF NOT EXISTS wormholes (
    id TEXT PRIMARY KEY,
    created_by INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS wormhole_members (
    wormhole_id TEXT NOT NULL REFERENCES wormholes(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE CASCADE,
    joined_at INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    PRIMARY KEY (wormhole_id, device_id)
);
CREATE TABLE IF NOT EXISTS relay_files (
    file_id TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    size INTEGER,
    uploaded_at INTEGER
);
CREATE TABLE IF NOT EXISTS transfer_tokens (
    token_hash BLOB PRIMARY KEY,
    file_id TEXT NOT NULL REFERENCES relay_files(file_id) ON DELETE CASCADE,
    sender_device_id TEXT NOT NULL,
    receiver_device_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_by_file ON transfer_tokens(file_id);
)sql";

// Marks bytes to be bound as BLOB. SQLite never treats a TEXT value as equal to a BLOB, so a token
// hash must go through this type both when stored and when looked up.
struct Blob {
    std::string bytes;
};

// Owns one prepared statement. Parameters count from 1 and columns from 0. The bind calls return
// the object, so a whole statement can be built and run as one temporary that is finalised at the
// end of the expression.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : _db(db) {
        // On failure SQLite leaves _stmt null, so nothing is left to release when the constructor
        // throws and the destructor does not run.
        if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("SQL prepare failed: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t v) {
        _check(sqlite3_bind_int64(_stmt, index, v));
        return *this;
    }
    Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the data during the call, which is what allows
        // callers to pass temporaries such as the result of seal_secret. Passing the size keeps
        // embedded null bytes.
        _check(sqlite3_bind_text(_stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Without this overload a string literal would fit std::string and std::optional<std::string>
    // equally well and the call would be ambiguous.
    Statement& bind(int index, const char* v) { return bind(index, std::string(v)); }
    Statement& bind(int index, const Blob& v) {
        _check(sqlite3_bind_blob(_stmt, index, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const std::optional<std::string>& v) {
        if (v) {
            return bind(index, *v);
        }
        _check(sqlite3_bind_null(_stmt, index));
        return *this;
    }

    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        // Constraint violations end up here too, as does a database still locked by another
        // process after the busy timeout.
        throw std::runtime_error(std::string("SQL step failed: ") + sqlite3_errmsg(_db));
    }
    // Runs a statement that returns no rows; false when it broke a UNIQUE or PRIMARY KEY constraint.
    bool exec_unique() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_DONE) {
            return true;
        }
        // The connection does not turn on extended result codes, so step returns the general code
        // and the exact kind has to be asked for separately. With extended codes on, this
        // comparison would no longer match.
        if (rc == SQLITE_CONSTRAINT) {
            const int ext = sqlite3_extended_errcode(_db);
            if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
                return false;
            }
        }
        // Other violations, such as a foreign key or NOT NULL, are thrown instead of being
        // reported as a duplicate.
        throw std::runtime_error(std::string("SQL step failed: ") + sqlite3_errmsg(_db));
    }
    void exec() {
        if (step()) {
            throw std::runtime_error("SQL statement returned rows unexpectedly");
        }
    }

    // A NULL column reads as 0, so ask is_null first where that makes a difference.
    std::int64_t integer(int col) const { return sqlite3_column_int64(_stmt, col); }
    bool is_null(int col) const { return sqlite3_column_type(_stmt, col) == SQLITE_NULL; }
    std::string text(int col) const {
        // The text has to be fetched before its byte count, because fetching may convert the value
        // and change its length. NULL becomes an empty string; optional_text keeps the two apart.
        const auto* p = sqlite3_column_text(_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(_stmt, col)))
                 : std::string();
    }
    std::optional<std::string> optional_text(int col) const {
        if (is_null(col)) {
            return std::nullopt;
        }
        return text(col);
    }

private:
    void _check(int rc) {
        if (rc != SQLITE_OK) {
            throw std::runtime_error(std::string("SQL bind failed: ") + sqlite3_errmsg(_db));
        }
    }

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// Accepts several statements separated by semicolons, which a Statement does not: that prepares
// only the first.
void exec_script(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        // SQLite allocated the message, so it is copied first and then freed with SQLite's own
        // function.
        sqlite3_free(err);
        throw std::runtime_error("SQL failed: " + msg);
    }
}

// Commits on `commit()`, rolls back when left any other way (an exception).
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start instead of at the first write. What the
    // transaction reads therefore still holds when it writes, even against another process on the
    // same database. Methods also use the rollback for plain early returns that have nothing to
    // store.
    explicit Transaction(sqlite3* db) : _db(db) { exec_script(db, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!_done) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        exec_script(_db, "COMMIT");
        // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
        _done = true;
    }

private:
    sqlite3* _db;
    bool _done = false;
};

// read_account picks these columns by position, 0 for id up to 8 for encrypted_key, so the two
// must change together.
constexpr const char* ACCOUNT_COLUMNS =
    "id, email, first_name, last_name, password_hash, username, mqtt_password, mqtt_password_hash, encrypted_key";

Account read_account(const Statement& s, const std::string& sealing_key) {
    Account a;
    a.id = s.integer(0);
    a.email = s.text(1);
    a.first_name = s.text(2);
    a.last_name = s.text(3);
    a.password_hash = s.text(4);
    a.username = s.text(5);
    // Throws if the sealed value is damaged or was sealed under another key, so such an account
    // cannot be loaded at all.
    a.mqtt_password = open_secret(sealing_key, s.text(6));
    a.mqtt_password_hash = s.text(7);
    a.encrypted_key = s.optional_text(8);
    return a;
}

// The account whose `column` (a fixed column name, never outside input) equals `value`.
std::optional<Account> find_account(sqlite3* db, const std::string& sealing_key, const char* column,
                                    const std::string& value) {
    // A column name cannot be a bound parameter, hence the concatenation; the value itself is
    // bound.
    Statement s(db, (std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM accounts WHERE " + column + " = ?").c_str());
    s.bind(1, value);
    if (!s.step()) {
        return std::nullopt;
    }
    return read_account(s, sealing_key);
}

// The key that seals secrets at rest lives beside the database, owner-only, made on first use.
std::string load_sealing_key(const std::filesystem::path& file) {
    const auto path = file.parent_path() / "sealing.key";
    if (std::filesystem::exists(path)) {
        std::ifstream in(path, std::ios::binary);
        std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A key of the wrong length stops the start instead of being replaced: a new key could not
        // open the MQTT passwords sealed under the old one.
        if (key.size() != 32) {
            throw std::runtime_error("the sealing key " + path.string() + " is damaged");
        }
        return key;
    }
    std::string key = random_bytes(32);
    write_private_file(path, key);
    return key;
}

// Stores a code with a fresh attempt count, replacing an earlier one for the same address and purpose.
void write_code(sqlite3* db, const PendingCode& code) {
    Statement(db, "INSERT OR REPLACE INTO pending_codes(email, purpose, code, first_name, last_name, "
                  "password_hash, created_at, expires_at, attempts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)")
        .bind(1, code.email)
        .bind(2, code.purpose)
        .bind(3, code.code)
        .bind(4, code.first_name)
        .bind(5, code.last_name)
        .bind(6, code.password_hash)
        .bind(7, code.created_at)
        .bind(8, code.expires_at)
        .exec();
}

} // namespace

// Closes the connection even when the Store constructor throws, because _impl is complete by then.
// SQLite can hand out a handle that needs closing even if the open failed, and closing a null one
// does nothing.
struct Store::Impl {
    sqlite3* db = nullptr;
    std::string sealing_key;
    ~Impl() { sqlite3_close_v2(db); }
};

Store::Store(const std::filesystem::path& file) : _impl(std::make_unique<Impl>()) {
    _impl->sealing_key = load_sealing_key(file);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &_impl->db, flags, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open the database " + file.string() + ": " +
                                 (_impl->db ? sqlite3_errmsg(_impl->db) : "out of memory"));
    }
    // Waits up to five seconds for a lock held by another process, such as the news or codes
    // command running beside the service, before a statement fails.
    sqlite3_busy_timeout(_impl->db, 5000);
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it has to
    // be set here, before tx. Without it the cascades in SCHEMA would not happen.
    exec_script(_impl->db, "PRAGMA foreign_keys = ON");
    // WAL with synchronous=FULL: a commit that returned survives a crash of the service or of the machine.
    exec_script(_impl->db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    Transaction tx(_impl->db);
    exec_script(_impl->db, SCHEMA);
    Statement version(_impl->db, "SELECT value FROM meta WHERE key = 'schema_version'");
    if (version.step()) {
        // Throwing here rolls the transaction back, so a database of another version is left
        // without the tables SCHEMA would have added.
        if (version.text(0) != std::to_string(SCHEMA_VERSION)) {
            throw std::runtime_error("the database " + file.string() + " has an unknown schema version " +
                                     version.text(0));
        }
    } else {
        Statement(_impl->db, "INSERT INTO meta(key, value) VALUES ('schema_version', ?)")
            .bind(1, std::to_string(SCHEMA_VERSION))
            .exec();
    }
    tx.commit();
}

Store::~Store() = default;

void Store::put_code(const PendingCode& code) {
    std::lock_guard lock(_mutex);
    write_code(_impl->db, code);
}

// A wrong guess costs an attempt, and a right one removes the row, so a code works once. With
// max_attempts 3, the first two wrong guesses raise attempts to 1 and 2 and return invalid, the
// third empties the code and returns too_many_attempts, and later ones return invalid. Check and
// update share one transaction, so parallel guesses cannot share an attempt. `out` may be null and
// is filled only on ok.
Store::CodeCheck Store::consume_code(const std::string& email, const std::string& purpose, const std::string& code,
                                     int max_attempts, std::int64_t now, PendingCode* out) {
    std::lock_guard lock(_mutex);
    Transaction tx(_impl->db);
    Statement s(_impl->db, "SELECT code, first_name, last_name, password_hash, created_at, expires_at, attempts "
                           "FROM pending_codes WHERE email = ? AND purpose = ?");
    s.bind(1, email).bind(2, purpose);
    if (!s.step()) {
        return CodeCheck::invalid;
    }
    PendingCode pending;
    pending.email = email;
    pending.purpose = purpose;
    pending.code = s.text(0);
    pending.first_name = s.text(1);
    pending.last_name = s.text(2);
    pending.password_hash = s.text(3);
    pending.created_at = s.integer(4);
    pending.expires_at = s.integer(5);
    pending.attempts = static_cast<int>(s.integer(6));

    auto remove = [&] {
        Statement(_impl->db, "DELETE FROM pending_codes WHERE email = ? AND purpose = ?")
            .bind(1, email)
            .bind(2, purpose)
            .exec();
    };
    if (pending.expires_at <= now) {
        remove();
        tx.commit();
        return CodeCheck::invalid;
    }
    // Must come before the comparison: a burnt row holds an empty code, which an empty guess would
    // match.
    if (pending.code.empty()) {
        return CodeCheck::invalid; // burnt
    }
    if (secrets_equal(code, pending.code)) {
        remove();
        tx.commit();
        if (out) {
            *out = pending;
        }
        return CodeCheck::ok;
    }
    // attempts holds the earlier failures, so 1 is added for the current one.
    if (pending.attempts + 1 >= max_attempts) {
        // Kept until it expires: a pending sign-up must not be replaceable by burning its code.
        Statement(_impl->db, "UPDATE pending_codes SET code = '', attempts = ? WHERE email = ? AND purpose = ?")
            .bind(1, static_cast<std::int64_t>(max_attempts))
            .bind(2, email)
            .bind(3, purpose)
            .exec();
        tx.commit();
        return CodeCheck::too_many_attempts;
    }
    Statement(_impl->db, "UPDATE pending_codes SET attempts = attempts + 1 WHERE email = ? AND purpose = ?")
        .bind(1, email)
        .bind(2, purpose)
        .exec();
    tx.commit();
    return CodeCheck::invalid;
}

// Returns the expiry of the code that is in the way, or nullopt once the new one is stored. A
// burnt code still blocks until it expires; an expired row does not and is replaced. Look-up and
// write share a transaction, so two sign-ups for one address cannot both succeed.
std::optional<std::int64_t> Store::put_code_unless_pending(const PendingCode& code, std::int64_t now) {
    std::lock_guard lock(_mutex);
    Transaction tx(_impl->db);
    Statement pending(_impl->db,
                      "SELECT expires_at FROM pending_codes WHERE email = ? AND purpose = ? AND expires_at > ?");
    pending.bind(1, code.email).bind(2, code.purpose).bind(3, now);
    if (pending.step()) {
        return pending.integer(0);
    }
    write_code(_impl->db, code);
    tx.commit();
    return std::nullopt;
}

std::optional<std::int64_t> Store::pending_code_expiry(const std::string& email, const std::string& purpose,
                                                       std::int64_t now) {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "SELECT expires_at FROM pending_codes WHERE email = ? AND purpose = ? AND expires_at > ?");
    s.bind(1, email).bind(2, purpose).bind(3, now);
    if (s.step()) {
        return s.integer(0);
    }
    return std::nullopt;
}

// A sliding window per address and purpose. With three requests allowed per hour, made at minutes
// 0, 10 and 20, one at minute 30 is refused and one at minute 60 passes, because the first has
// just left the window. Refused requests are not recorded and so do not prolong the wait. The
// window must stay within the 24 hours for which purge_expired keeps these rows.
bool Store::note_code_request(const std::string& email, const std::string& purpose, std::int64_t now,
                              std::int64_t window_ms, int max_requests) {
    std::lock_guard lock(_mutex);
    Transaction tx(_impl->db);
    Statement count(_impl->db, "SELECT COUNT(*) FROM code_requests WHERE email = ? AND purpose = ? AND at > ?");
    count.bind(1, email).bind(2, purpose).bind(3, now - window_ms);
    if (count.step() && count.integer(0) >= max_requests) {
        return false;
    }
    Statement(_impl->db, "INSERT INTO code_requests(email, purpose, at) VALUES (?, ?, ?)")
        .bind(1, email)
        .bind(2, purpose)
        .bind(3, now)
        .exec();
    tx.commit();
    return true;
}

// The quick count includes expired rows. Only when that reaches the limit are they deleted and the
// rest counted again, so codes past their time never keep a new one out. Burnt codes still take up
// room until they expire.
bool Store::room_for_code(std::int64_t now, std::int64_t max_pending) {
    std::lock_guard lock(_mutex);
    Statement count(_impl->db, "SELECT COUNT(*) FROM pending_codes");
    if (count.step() && count.integer(0) < max_pending) {
        return true;
    }
    Statement(_impl->db, "DELETE FROM pending_codes WHERE expires_at <= ?").bind(1, now).exec();
    Statement again(_impl->db, "SELECT COUNT(*) FROM pending_codes");
    return again.step() && again.integer(0) < max_pending;
}

std::vector<PendingCode> Store::latest_codes(std::int64_t now) {
    std::lock_guard lock(_mutex);
    // Burnt codes are left out because there is nothing to show. The rowid settles the order of
    // codes created in the same millisecond.
    Statement s(_impl->db, "SELECT email, purpose, code, created_at, expires_at FROM pending_codes "
                           "WHERE expires_at > ? AND code <> '' ORDER BY created_at DESC, rowid DESC");
    s.bind(1, now);
    std::vector<PendingCode> codes;
    while (s.step()) {
        const auto email = s.text(0);
        bool seen = false;
        for (const auto& c : codes) {
            // Rows arrive newest first, so the first one seen for an address is the one to keep.
            // An address with both a sign-up and a reset code thus appears once, with the newer.
            seen = seen || c.email == email;
        }
        if (seen) {
            continue;
        }
        PendingCode c;
        c.email = email;
        c.purpose = s.text(1);
        c.code = s.text(2);
        c.created_at = s.integer(3);
        c.expires_at = s.integer(4);
        codes.push_back(std::move(c));
    }
    return codes;
}

// Returns false when the e-mail address or the username is taken, without saying which, and leaves
// account.id alone. encrypted_key is not part of the insert and starts as NULL, even if the passed
// account has one.
bool Store::create_account(Account& account, std::int64_t now) {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "INSERT INTO accounts(email, first_name, last_name, password_hash, username, "
                           "mqtt_password, mqtt_password_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, account.email)
        .bind(2, account.first_name)
        .bind(3, account.last_name)
        .bind(4, account.password_hash)
        .bind(5, account.username)
        .bind(6, seal_secret(_impl->sealing_key, account.mqtt_password))
        .bind(7, account.mqtt_password_hash)
        .bind(8, now);
    if (!s.exec_unique()) {
        return false;
    }
    // The row id belongs to the connection's latest insert, so it must be read before the lock is
    // released.
    account.id = sqlite3_last_insert_rowid(_impl->db);
    return true;
}

std::optional<Account> Store::account_by_email(const std::string& email) {
    std::lock_guard lock(_mutex);
    return find_account(_impl->db, _impl->sealing_key, "email", email);
}

std::optional<Account> Store::account_by_username(const std::string& username) {
    std::lock_guard lock(_mutex);
    return find_account(_impl->db, _impl->sealing_key, "username", username);
}

// An unknown account id matches no row and passes silently.
void Store::set_password_hash(std::int64_t account_id, const std::string& hash) {
    std::lock_guard lock(_mutex);
    Statement(_impl->db, "UPDATE accounts SET password_hash = ? WHERE id = ?").bind(1, hash).bind(2, account_id).exec();
}

bool Store::set_encrypted_key_once(std::int64_t account_id, const std::string& key) {
    std::lock_guard lock(_mutex);
    // One statement decides and writes, so two first stores at once cannot both succeed.
    Statement(_impl->db, "UPDATE accounts SET encrypted_key = ? WHERE id = ? AND coalesce(encrypted_key, '') = ''")
        .bind(1, key)
        .bind(2, account_id)
        .exec();
    return sqlite3_changes(_impl->db) > 0;
}

// Throws for a device_id that is already registered, under whichever account, and for an account
// that does not exist. Callers that expect duplicates have to check device_exists first.
void Store::add_device(std::int64_t account_id, const Device& device) {
    std::lock_guard lock(_mutex);
    Statement(_impl->db, "INSERT INTO devices(device_id, account_id, operating_system, alias, registered_at) "
                         "VALUES (?, ?, ?, ?, ?)")
        .bind(1, device.device_id)
        .bind(2, account_id)
        .bind(3, device.operating_system)
        .bind(4, device.alias)
        .bind(5, device.registered_at)
        .exec();
}

std::vector<Device> Store::devices(std::int64_t account_id) {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "SELECT device_id, operating_system, alias, registered_at FROM devices "
                           "WHERE account_id = ? ORDER BY registered_at, rowid");
    s.bind(1, account_id);
    std::vector<Device> out;
    while (s.step()) {
        // The values follow the field order of Device, so the column list above and that struct
        // must stay in step.
        out.push_back({s.text(0), s.text(1), s.optional_text(2), s.integer(3)});
    }
    return out;
}

// An empty optional stores NULL and so removes the alias. The result tells whether the account has
// such a device, not whether the text changed: SQLite counts a matched row even when the value
// stays the same.
bool Store::set_alias(std::int64_t account_id, const std::string& device_id, const std::optional<std::string>& alias) {
    std::lock_guard lock(_mutex);
    Statement(_impl->db, "UPDATE devices SET alias = ? WHERE device_id = ? AND account_id = ?")
        .bind(1, alias)
        .bind(2, device_id)
        .bind(3, account_id)
        .exec();
    return sqlite3_changes(_impl->db) > 0;
}

// Requiring the account in the condition keeps one account from removing another's device; such a
// call returns false. The device's wormhole memberships go with it through the cascade.
bool Store::remove_device(std::int64_t account_id, const std::string& device_id) {
    std::lock_guard lock(_mutex);
    Statement(_impl->db, "DELETE FROM devices WHERE device_id = ? AND account_id = ?")
        .bind(1, device_id)
        .bind(2, account_id)
        .exec();
    return sqlite3_changes(_impl->db) > 0;
}

bool Store::device_exists(const std::string& device_id) {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "SELECT 1 FROM devices WHERE device_id = ?");
    s.bind(1, device_id);
    return s.step();
}

bool Store::device_of_account(std::int64_t account_id, const std::string& device_id) {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "SELECT 1 FROM devices WHERE device_id = ? AND account_id = ?");
    s.bind(1, device_id).bind(2, account_id);
    return s.step();
}

// Returns false if the id is already taken, so the caller can try another. The creator becomes the
// member with seq 0. Should adding it fail, for instance because the device is unknown, the
// wormhole row is rolled back too and no memberless wormhole is left.
bool Store::create_wormhole(const std::string& id, std::int64_t account_id, const std::string& device_id,
                            std::int64_t now, std::int64_t expires_at) {
    std::lock_guard lock(_mutex);
    Transaction tx(_impl->db);
    if (!Statement(_impl->db, "INSERT INTO wormholes(id, created_by, created_at, expires_at) VALUES (?, ?, ?, ?)")
             .bind(1, id)
             .bind(2, account_id)
             .bind(3, now)
             .bind(4, expires_at)
             .exec_unique()) {
        return false;
    }
    Statement(_impl->db, "INSERT INTO wormhole_members(wormhole_id, device_id, joined_at, seq) VALUES (?, ?, ?, 0)")
        .bind(1, id)
        .bind(2, device_id)
        .bind(3, now)
        .exec();
    tx.commit();
    return true;
}

// Does not look at the time: an expired wormhole is still returned until the purge removes it, so
// the caller has to compare expires_at. The member list is empty once everybody has left.
std::optional<Wormhole> Store::wormhole(const std::string& id) {
    std::lock_guard lock(_mutex);
    Statement w(_impl->db, "SELECT expires_at FROM wormholes WHERE id = ?");
    w.bind(1, id);
    if (!w.step()) {
        return std::nullopt;
    }
    Wormhole out;
    out.id = id;
    out.expires_at = w.integer(0);
    Statement m(_impl->db, "SELECT m.device_id, a.username, m.joined_at FROM wormhole_members m "
                           "JOIN devices d ON d.device_id = m.device_id JOIN accounts a ON a.id = d.account_id "
                           "WHERE m.wormhole_id = ? ORDER BY m.seq");
    m.bind(1, id);
    while (m.step()) {
        out.members.push_back({m.text(0), m.text(1), m.integer(2)});
    }
    return out;
}

int Store::active_wormholes_created_by(std::int64_t account_id, std::int64_t now) {
    std::lock_guard lock(_mutex);
    // A wormhole that all members have left does not count, although its row stays until it
    // expires.
    Statement s(_impl->db, "SELECT COUNT(*) FROM wormholes w WHERE w.created_by = ? AND w.expires_at > ? AND "
                           "EXISTS (SELECT 1 FROM wormhole_members m WHERE m.wormhole_id = w.id)");
    s.bind(1, account_id).bind(2, now);
    return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

void Store::join_wormhole(const std::string& id, const std::string& device_id, std::int64_t now) {
    std::lock_guard lock(_mutex);
    // Joining again is ignored and keeps the original time and place. The new seq is one above the
    // highest present: after members 0, 1 and 2, if 1 leaves, the next gets 3. OR IGNORE does not
    // cover foreign keys, so an unknown wormhole or device throws.
    Statement(_impl->db, "INSERT OR IGNORE INTO wormhole_members(wormhole_id, device_id, joined_at, seq) "
                         "VALUES (?, ?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM wormhole_members "
                         "WHERE wormhole_id = ?))")
        .bind(1, id)
        .bind(2, device_id)
        .bind(3, now)
        .bind(4, id)
        .exec();
}

// Removes only the membership; the wormhole can be joined again while it exists.
bool Store::leave_wormhole(const std::string& id, const std::string& device_id) {
    std::lock_guard lock(_mutex);
    Statement(_impl->db, "DELETE FROM wormhole_members WHERE wormhole_id = ? AND device_id = ?")
        .bind(1, id)
        .bind(2, device_id)
        .exec();
    return sqlite3_changes(_impl->db) > 0;
}

// One device of the account is enough, so an account stays in as long as any of its devices is a
// member.
bool Store::account_in_wormhole(const std::string& id, std::int64_t account_id) {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "SELECT 1 FROM wormhole_members m JOIN devices d ON d.device_id = m.device_id "
                           "WHERE m.wormhole_id = ? AND d.account_id = ?");
    s.bind(1, id).bind(2, account_id);
    return s.step();
}

// The first token for a file id creates the relay_files row and so claims the id for that account;
// another account asking for it later gets false. Further tokens by the owner share the row and
// leave created_at alone, so they do not extend the file's lifetime. The token itself is not
// stored, only the hash the caller passes in.
bool Store::create_token(const std::string& file_id, std::int64_t account_id, const std::string& sender,
                         const std::string& receiver, const std::string& token_hash, std::int64_t now,
                         std::int64_t expires_at) {
    std::lock_guard lock(_mutex);
    Transaction tx(_impl->db);
    Statement owner(_impl->db, "SELECT account_id FROM relay_files WHERE file_id = ?");
    owner.bind(1, file_id);
    if (owner.step()) {
        if (owner.integer(0) != account_id) {
            return false;
        }
    } else {
        Statement(_impl->db, "INSERT INTO relay_files(file_id, account_id, created_at) VALUES (?, ?, ?)")
            .bind(1, file_id)
            .bind(2, account_id)
            .bind(3, now)
            .exec();
    }
    Statement(_impl->db, "INSERT INTO transfer_tokens(token_hash, file_id, sender_device_id, receiver_device_id, "
                         "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, Blob{token_hash})
        .bind(2, file_id)
        .bind(3, sender)
        .bind(4, receiver)
        .bind(5, now)
        .bind(6, expires_at)
        .exec();
    tx.commit();
    return true;
}

std::optional<Store::TokenGrant> Store::token_grant(const std::string& file_id, const std::string& token_hash,
                                                    std::int64_t now) {
    std::lock_guard lock(_mutex);
    // The token is looked up by its SHA-256, so the lookup's timing tells nothing about the token itself.
    Statement s(_impl->db, "SELECT t.file_id, t.expires_at, f.account_id, d.account_id FROM transfer_tokens t "
                           "JOIN relay_files f ON f.file_id = t.file_id "
                           "LEFT JOIN devices d ON d.device_id = t.receiver_device_id "
                           "WHERE t.token_hash = ? AND f.created_at > ?");
    s.bind(1, Blob{token_hash}).bind(2, now - RELAY_FILE_LIFETIME_MS);
    // Columns may be read only after step returned a row, so that test comes first. The file id is
    // compared as well, which keeps a token issued for one file from opening another.
    if (!s.step() || s.text(0) != file_id || s.integer(1) <= now) {
        return std::nullopt;
    }
    TokenGrant grant;
    grant.sender_account = s.integer(2);
    if (!s.is_null(3)) {
        grant.receiver_account = s.integer(3);
    }
    return grant;
}

// A size that is not NULL is what marks a file as uploaded; relay_usage and uploaded_size go by
// it. Calling it again overwrites the size and time.
void Store::set_uploaded(const std::string& file_id, std::int64_t size, std::int64_t now) {
    std::lock_guard lock(_mutex);
    Statement(_impl->db, "UPDATE relay_files SET size = ?, uploaded_at = ? WHERE file_id = ?")
        .bind(1, size)
        .bind(2, now)
        .bind(3, file_id)
        .exec();
}

Store::RelayUsage Store::relay_usage(std::int64_t account_id, const std::string& except_file_id, std::int64_t now) {
    std::lock_guard lock(_mutex);
    // Counts finished uploads that are within their lifetime, except the named file. With files of
    // 10 and 20 bytes and one still without a size, leaving out the 20-byte one gives 10 bytes and
    // 1 file. SUM over no rows is NULL, hence the COALESCE.
    Statement s(_impl->db, "SELECT COALESCE(SUM(size), 0), COUNT(*) FROM relay_files WHERE account_id = ? AND "
                           "size IS NOT NULL AND file_id <> ? AND created_at > ?");
    s.bind(1, account_id).bind(2, except_file_id).bind(3, now - RELAY_FILE_LIFETIME_MS);
    RelayUsage usage;
    if (s.step()) {
        usage.bytes = s.integer(0);
        usage.files = s.integer(1);
    }
    return usage;
}

// Gives nullopt both for an unknown file and for one that has a token but no upload yet. It does
// not check the lifetime.
std::optional<std::int64_t> Store::uploaded_size(const std::string& file_id) {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "SELECT size FROM relay_files WHERE file_id = ? AND size IS NOT NULL");
    s.bind(1, file_id);
    if (!s.step()) {
        return std::nullopt;
    }
    return s.integer(0);
}

std::string Store::news() {
    std::lock_guard lock(_mutex);
    Statement s(_impl->db, "SELECT value FROM meta WHERE key = 'news'");
    return s.step() ? s.text(0) : std::string();
}

// The line shares the meta table with the schema version. Deleting the row for an empty text gives
// the same answer from news() as never having set one.
void Store::set_news(const std::string& text) {
    std::lock_guard lock(_mutex);
    if (text.empty()) {
        Statement(_impl->db, "DELETE FROM meta WHERE key = 'news'").exec();
    } else {
        Statement(_impl->db, "INSERT OR REPLACE INTO meta(key, value) VALUES ('news', ?)").bind(1, text).exec();
    }
}

// Both lists are read under one lock, so no change made through this Store falls between them.
// Accounts without a wormhole are still listed as users.
BrokerSnapshot Store::broker_snapshot(std::int64_t now) {
    std::lock_guard lock(_mutex);
    BrokerSnapshot snap;
    Statement users(_impl->db, "SELECT username, mqtt_password_hash FROM accounts ORDER BY id");
    while (users.step()) {
        snap.users.push_back({users.text(0), users.text(1)});
    }
    // DISTINCT because an account with two devices in the same wormhole would otherwise appear
    // twice; grants go by username, not by device.
    Statement grants(_impl->db, "SELECT DISTINCT a.username, w.id FROM wormholes w "
                                "JOIN wormhole_members m ON m.wormhole_id = w.id "
                                "JOIN devices d ON d.device_id = m.device_id JOIN accounts a ON a.id = d.account_id "
                                "WHERE w.expires_at > ? ORDER BY a.username, w.id");
    grants.bind(1, now);
    while (grants.step()) {
        snap.wormhole_grants.push_back({grants.text(0), grants.text(1)});
    }
    return snap;
}

// Returns the ids of the dropped files so that the caller can remove their contents, which this
// class does not touch. They are handed out only after the commit, so an id is never reported
// while its row survives a rollback.
Store::Purged Store::purge_expired(std::int64_t now) {
    std::lock_guard lock(_mutex);
    Transaction tx(_impl->db);
    Purged purged;
    Statement(_impl->db, "DELETE FROM pending_codes WHERE expires_at <= ?").bind(1, now).exec();
    // Longer than any request-limit window.
    Statement(_impl->db, "DELETE FROM code_requests WHERE at <= ?")
        .bind(1, now - std::int64_t{24} * 3600 * 1000)
        .exec();
    // Must run before the search for files below, which would otherwise take a file with only
    // expired tokens for one still in use.
    Statement(_impl->db, "DELETE FROM transfer_tokens WHERE expires_at <= ?").bind(1, now).exec();
    // A file goes once no token can reach it any more, or at the end of its lifetime.
    Statement orphans(_impl->db, "SELECT file_id FROM relay_files f WHERE f.created_at <= ? OR NOT EXISTS "
                                 "(SELECT 1 FROM transfer_tokens t WHERE t.file_id = f.file_id)");
    orphans.bind(1, now - RELAY_FILE_LIFETIME_MS);
    // The ids are collected first and deleted afterwards, so the table does not change under the
    // running query. Deleting a file at the end of its lifetime also removes tokens that would
    // still be valid.
    while (orphans.step()) {
        purged.file_ids.push_back(orphans.text(0));
    }
    for (const auto& id : purged.file_ids) {
        Statement(_impl->db, "DELETE FROM relay_files WHERE file_id = ?").bind(1, id).exec();
    }
    Statement(_impl->db, "DELETE FROM wormholes WHERE expires_at <= ?").bind(1, now).exec();
    // Must directly follow the delete, since it reports the latest statement. Members removed by
    // the cascade are not included in the count.
    purged.wormholes = sqlite3_changes(_impl->db);
    tx.commit();
    return purged;
}

} // namespace ostrelo::service
