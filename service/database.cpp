/*
 * Runs the same SQL with ? placeholders on SQLite or PostgreSQL and hands back cells as optional
 * strings, whichever engine answered. Work reaches a database as a callback that receives a
 * Connection, either for plain use or inside a transaction that commits on return and rolls back
 * on an exception. The SQLite side shares one connection under a mutex; the PostgreSQL side lends
 * connections from a bounded pool and reruns transactions that conflict. Engine error codes are
 * turned into UniqueViolation and RetryTransaction, on which exec_unique() and the rerun loop
 * depend.
 */
#include "service/database.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <condition_variable>
#include <mutex>

namespace ostrelo::service::db {

// Only an absent value becomes NULL; an empty string stays an empty text.
Value optional_text(const std::optional<std::string>& v) {
    if (v) {
        return *v;
    }
    return Null{};
}

// NULL reads as 0, so a caller that must tell the two apart asks is_null() first. A number too
// large for 64 bits throws like text that is no number, and a row or column out of range throws
// from at().
std::int64_t Rows::integer(std::size_t row, int col) const {
    const auto& cell = _rows.at(row).at(static_cast<std::size_t>(col));
    if (!cell) {
        return 0;
    }
    std::int64_t out = 0;
    const auto [ptr, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), out);
    if (ec != std::errc()) {
        throw std::runtime_error("SQL value is not an integer: " + *cell);
    }
    (void)ptr;
    return out;
}

// NULL and empty text look alike here; optional_text() keeps them apart.
std::string Rows::text(std::size_t row, int col) const {
    const auto& cell = _rows.at(row).at(static_cast<std::size_t>(col));
    return cell ? *cell : std::string();
}

bool Rows::is_null(std::size_t row, int col) const {
    return !_rows.at(row).at(static_cast<std::size_t>(col)).has_value();
}

std::optional<std::string> Rows::optional_text(std::size_t row, int col) const {
    return _rows.at(row).at(static_cast<std::size_t>(col));
}

// Lets a caller insert and learn from the result whether the key was taken, with no separate
// lookup that another writer could overtake. Other errors still propagate.
bool Connection::exec_unique(const std::string& sql, const Params& params) {
    try {
        run(sql, params, nullptr);
        return true;
    } catch (const UniqueViolation&) {
        return false;
    }
}

bool is_postgresql_url(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// Numbers each ? outside quotes from left to right, matching the order of the parameters: a = ?
// AND b = '?' AND c = ? becomes a = $1 AND b = '?' AND c = $2.
std::string numbered_placeholders(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    char quote = 0;
    for (const char c : sql) {
        if (quote) {
            // A doubled quote inside a literal closes and reopens it: the result is the same.
            quote = c == quote ? 0 : quote;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += '$' + std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// ---- SQLite ------------------------------------------------------------------------------------------------------

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(const std::string& file) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(file.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
            const std::string why = _db ? sqlite3_errmsg(_db) : "out of memory";
            // SQLite usually hands out a handle even when opening fails, and it has to be closed.
            // The message is copied first because it belongs to that handle; closing a null handle
            // does nothing.
            sqlite3_close_v2(_db);
            throw std::runtime_error("cannot open the database " + file + ": " + why);
        }
        // Another process may hold a lock on the file; a statement then waits up to 5000 ms before
        // it fails as busy.
        sqlite3_busy_timeout(_db, 5000);
        // SQLite keeps this setting per connection, not in the file, so it has to be set at each
        // opening.
        script("PRAGMA foreign_keys = ON");
        // WAL with synchronous=FULL: a commit that returned survives a crash of the service or of the machine.
        script("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    }
    ~SqliteConnection() override { sqlite3_close_v2(_db); }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    Engine engine() const override { return Engine::sqlite; }

    // Runs a single statement: sqlite3_prepare_v2 compiles only the first one in the text. Several
    // in one string go through script().
    Rows run(const std::string& sql, const Params& params, std::int64_t* changed) override {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(_db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("SQL prepare failed: ") + sqlite3_errmsg(_db));
        }
        // From here on the statement is finalized on each way out, the throws below included.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite counts parameters from 1.
            const int index = static_cast<int>(i) + 1;
            int rc = SQLITE_OK;
            if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(raw, index, *n);
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend
                // on how long the caller's string lives.
                rc = sqlite3_bind_text(raw, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            } else if (const auto* b = std::get_if<Blob>(&params[i])) {
                rc =
                    sqlite3_bind_blob(raw, index, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_null(raw, index);
            }
            if (rc != SQLITE_OK) {
                throw std::runtime_error(std::string("SQL bind failed: ") + sqlite3_errmsg(_db));
            }
        }
        Rows rows;
        const int columns = sqlite3_column_count(raw);
        for (;;) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE) {
                break;
            }
            if (rc == SQLITE_ROW) {
                std::vector<std::optional<std::string>> row;
                row.reserve(static_cast<std::size_t>(columns));
                for (int c = 0; c < columns; ++c) {
                    if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
                        row.emplace_back();
                        continue;
                    }
                    // The order matters: sqlite3_column_text may convert the value to text, and
                    // sqlite3_column_bytes called after it gives the length of that text. Taking
                    // the length explicitly also keeps NUL bytes within a cell.
                    const auto* p = sqlite3_column_text(raw, c);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(p),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
                }
                rows.add_row(std::move(row));
                continue;
            }
            // The plain result code is the same for all constraints; the extended one separates a
            // duplicate key from, say, a broken foreign key, which stays a runtime_error.
            const int ext = sqlite3_extended_errcode(_db);
            if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
                throw UniqueViolation(sqlite3_errmsg(_db));
            }
            throw std::runtime_error(std::string("SQL step failed: ") + sqlite3_errmsg(_db));
        }
        if (changed) {
            *changed = sqlite3_changes(_db);
        }
        return rows;
    }

    void script(const std::string& sql) override {
        char* err = nullptr;
        if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            throw std::runtime_error("SQL failed: " + msg);
        }
    }

private:
    sqlite3* _db = nullptr;
};

// One connection for the whole process: SQLite has one writer at a time anyway, and the file is the service's
// alone (the broker plugin only reads it).
class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(const std::string& file) : _connection(file) {}
    Engine engine() const override { return Engine::sqlite; }

protected:
    // The mutex is held while `work` runs and is not recursive, so `work` must use the connection
    // it is given and not call this database again.
    void _with(const std::function<void(Connection&)>& work) override {
        std::lock_guard lock(_mutex);
        work(_connection);
    }
    void _transact(const std::function<void(Connection&)>& work) override {
        std::lock_guard lock(_mutex);
        // IMMEDIATE takes the write lock at once, so a transaction never fails half-way on a lock upgrade.
        _connection.script("BEGIN IMMEDIATE");
        try {
            work(_connection);
            _connection.script("COMMIT");
        } catch (...) {
            // A failing ROLLBACK is swallowed so that the caller gets the first error, which the
            // throw below passes on.
            try {
                _connection.script("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }

private:
    std::mutex _mutex;
    SqliteConnection _connection;
};

// ---- PostgreSQL --------------------------------------------------------------------------------------------------

constexpr unsigned BYTEA_OID = 17;
// PostgreSQL gives its built-in types fixed numbers, so they need no lookup on the server.
constexpr unsigned INT8_OID = 20;
constexpr unsigned TEXT_OID = 25;

using PgResult = std::unique_ptr<PGresult, void (*)(PGresult*)>;

class PgConnection final : public Connection {
public:
    explicit PgConnection(const std::string& url) : _conn(PQconnectdb(url.c_str())) {
        if (!_conn || PQstatus(_conn) != CONNECTION_OK) {
            const std::string why = _conn ? PQerrorMessage(_conn) : "out of memory";
            // A failed attempt still returns an object to be freed; its error text is copied
            // before that, and PQfinish accepts null.
            PQfinish(_conn);
            throw std::runtime_error("cannot connect to the PostgreSQL database: " + why);
        }
        // CREATE … IF NOT EXISTS and the like send notices; they are no one's business.
        PQsetNoticeProcessor(
            _conn, [](void*, const char*) {}, nullptr);
        script("SET client_encoding = 'UTF8'");
    }
    ~PgConnection() override { PQfinish(_conn); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    Engine engine() const override { return Engine::postgresql; }
    // Reports the state libpq last noted and sends nothing, so a connection lost while idle shows
    // up only after a statement has failed on it.
    bool healthy() const { return PQstatus(_conn) == CONNECTION_OK; }

    Rows run(const std::string& sql, const Params& params, std::int64_t* changed) override {
        const auto text = numbered_placeholders(sql);
        const auto n = params.size();
        // Holds the decimal text that values[] points into. It gets its full size up front,
        // because growing it later could move the strings and leave those pointers dangling.
        std::vector<std::string> numbers(n);
        std::vector<const char*> values(n, nullptr);
        std::vector<int> lengths(n, 0);
        std::vector<int> formats(n, 0);
        // A Null parameter matches no branch below and keeps its defaults: a null pointer, which
        // libpq sends as SQL NULL, and type 0, which leaves the type to the server.
        std::vector<unsigned> types(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (const auto* v = std::get_if<std::int64_t>(&params[i])) {
                numbers[i] = std::to_string(*v);
                values[i] = numbers[i].c_str();
                types[i] = INT8_OID;
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                // Text goes as a C string: a NUL inside would cut it short and the statement would see another
                // value than the caller gave.
                if (s->find('\0') != std::string::npos) {
                    throw std::invalid_argument("text with a NUL character cannot be stored");
                }
                values[i] = s->c_str();
                types[i] = TEXT_OID;
            } else if (const auto* b = std::get_if<Blob>(&params[i])) {
                values[i] = b->bytes.data();
                lengths[i] = static_cast<int>(b->bytes.size());
                // Format 1 means binary, so the bytes go unescaped and lengths[i] counts; libpq
                // ignores the length of text parameters.
                formats[i] = 1;
                types[i] = BYTEA_OID;
            }
        }
        // The last argument, 0, asks for results as text: an integer column arrives as decimal
        // digits, the form Rows::integer() parses.
        PgResult result(PQexecParams(_conn, text.c_str(), static_cast<int>(n), types.data(), values.data(),
                                     lengths.data(), formats.data(), 0),
                        PQclear);
        _check(result.get());
        Rows rows;
        const int tuples = PQntuples(result.get());
        const int fields = PQnfields(result.get());
        for (int r = 0; r < tuples; ++r) {
            std::vector<std::optional<std::string>> row;
            row.reserve(static_cast<std::size_t>(fields));
            for (int c = 0; c < fields; ++c) {
                if (PQgetisnull(result.get(), r, c)) {
                    row.emplace_back();
                } else {
                    row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                                 static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
                }
            }
            rows.add_row(std::move(row));
        }
        if (changed) {
            // PQcmdTuples gives an empty string for a command that has no row count, which is
            // reported as 0.
            const char* count = PQcmdTuples(result.get());
            *changed = count && *count ? std::stoll(count) : 0;
        }
        return rows;
    }

    // PQexec accepts several statements in one string but takes no parameters. Without an explicit
    // BEGIN they run as one transaction, so an error undoes those before it.
    void script(const std::string& sql) override {
        PgResult result(PQexec(_conn, sql.c_str()), PQclear);
        _check(result.get());
    }

private:
    // A null result means libpq could not produce one, for example for lack of memory; it counts
    // as a fatal error and the text then comes from the connection.
    void _check(PGresult* result) {
        const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            return;
        }
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string code = state ? state : "";
        const std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(_conn);
        if (code == "23505") {
            throw UniqueViolation(message);
        }
        // SQLSTATE 40001 is a serialization failure and 40P01 a deadlock. Both end the transaction
        // through no fault of its statements, so _transact() may run it again from the start.
        if (code == "40001" || code == "40P01") {
            throw RetryTransaction(message);
        }
        throw std::runtime_error("PostgreSQL: " + message);
    }

    PGconn* _conn;
};

// Connections are opened on demand up to the pool's size and kept; one that broke (the server restarted) is
// dropped when it comes back, so the next request connects afresh.
class PgDatabase final : public Database {
public:
    PgDatabase(std::string url, int max_connections) : _url(std::move(url)), _max(max_connections) {
        // The connection goes straight into the idle list and serves the first request.
        _release(_acquire()); // fails here, at start, when the server cannot be reached
    }
    Engine engine() const override { return Engine::postgresql; }

protected:
    void _with(const std::function<void(Connection&)>& work) override {
        auto c = _acquire();
        try {
            work(*c);
        } catch (...) {
            // The connection goes back on the error path too; otherwise its place in the pool
            // would be lost, and after _max such losses _acquire() would wait forever.
            _release(std::move(c));
            throw;
        }
        _release(std::move(c));
    }

    void _transact(const std::function<void(Connection&)>& work) override {
        // Conflicts between serializable transactions are expected under load; each run sees a fresher
        // snapshot, so a few runs settle it.
        constexpr int ATTEMPTS = 50;
        // `work` may run up to 50 times, so whatever it changes outside the database must bear
        // repeating, such as results that it resets at its start. COMMIT is inside the try because
        // a serializable conflict may surface only there.
        for (int attempt = 1;; ++attempt) {
            auto c = _acquire();
            try {
                c->script("BEGIN ISOLATION LEVEL SERIALIZABLE");
                work(*c);
                c->script("COMMIT");
                _release(std::move(c));
                return;
            } catch (const RetryTransaction&) {
                // Roll back before releasing, or the next borrower would get a connection still
                // inside the failed transaction.
                _rollback(*c);
                _release(std::move(c));
                if (attempt == ATTEMPTS) {
                    throw std::runtime_error("PostgreSQL: a transaction kept conflicting with others");
                }
            } catch (...) {
                _rollback(*c);
                _release(std::move(c));
                throw;
            }
        }
    }

private:
    // If the connection is gone the ROLLBACK fails as well; that is ignored here, and _release()
    // then drops the connection.
    static void _rollback(PgConnection& c) {
        try {
            c.script("ROLLBACK");
        } catch (...) {
        }
    }

    std::unique_ptr<PgConnection> _acquire() {
        std::unique_lock lock(_mutex);
        // Waits only when nothing is idle and _max connections are already open. The predicate is
        // checked again after each wake-up, as another thread may have been quicker.
        _available.wait(lock, [this] { return !_idle.empty() || _open < _max; });
        if (!_idle.empty()) {
            auto c = std::move(_idle.back());
            _idle.pop_back();
            return c;
        }
        // The place is claimed before unlocking, so that threads connecting at the same time
        // cannot exceed _max together. Connecting happens without the lock, because it can be slow
        // and would hold up each release.
        ++_open;
        lock.unlock();
        try {
            return std::make_unique<PgConnection>(_url);
        } catch (...) {
            lock.lock();
            // Gives the claimed place back and wakes a waiter, which may now try to connect
            // itself.
            --_open;
            _available.notify_one();
            throw;
        }
    }

    void _release(std::unique_ptr<PgConnection> c) {
        std::lock_guard lock(_mutex);
        if (c->healthy()) {
            _idle.push_back(std::move(c));
        } else {
            // A broken connection is not kept: `c` closes it when it is destroyed, and the freed
            // place lets a waiter open a new one.
            --_open;
        }
        _available.notify_one();
    }

    const std::string _url;
    const int _max;
    std::mutex _mutex;
    std::condition_variable _available;
    std::vector<std::unique_ptr<PgConnection>> _idle;
    // Counts idle connections, lent ones and those still being opened: with _max 4, one idle and
    // three lent make 4, and the next request takes the idle one.
    int _open = 0;
};

} // namespace

std::unique_ptr<Database> open_sqlite(const std::string& file) {
    return std::make_unique<SqliteDatabase>(file);
}

std::unique_ptr<Database> open_postgresql(const std::string& url, int max_connections) {
    return std::make_unique<PgDatabase>(url, max_connections);
}

} // namespace ostrelo::service::db
