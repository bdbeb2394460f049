#pragma once
// The SQL engines the Store runs on: SQLite (a file in the data folder, one connection) and PostgreSQL (a server
// shared by several service processes, a small pool of libpq connections). Statements are written once, with `?`
// placeholders, in the SQL both engines speak; values are always bound, never spliced into the text. Results are
// read whole into memory (the Store's queries are small). Callable from any thread: a connection is used by one
// thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ostrelo::service::db {

enum class Engine { sqlite, postgresql };

struct Blob {
    std::string bytes;
};
struct Null {};
using Value = std::variant<Null, std::int64_t, std::string, Blob>;
using Params = std::vector<Value>;

Value optional_text(const std::optional<std::string>& v);

class Rows {
public:
    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    std::int64_t integer(std::size_t row, int col) const;
    std::string text(std::size_t row, int col) const;
    bool is_null(std::size_t row, int col) const;
    std::optional<std::string> optional_text(std::size_t row, int col) const;

    void add_row(std::vector<std::optional<std::string>> row) { _rows.push_back(std::move(row)); }

private:
    std::vector<std::vector<std::optional<std::string>>> _rows;
};

// A statement broke a UNIQUE or PRIMARY KEY constraint.
class UniqueViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another transaction changed what this one read (PostgreSQL's serialization failure or a deadlock): the whole
// transaction is to be run again.
class RetryTransaction : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Engine engine() const = 0;
    // Runs one statement; returns its rows and, through `changed`, how many rows it wrote.
    virtual Rows run(const std::string& sql, const Params& params, std::int64_t* changed) = 0;
    // Runs statements without parameters (schema scripts).
    virtual void script(const std::string& sql) = 0;

    Rows query(const std::string& sql, const Params& params = {}) { return run(sql, params, nullptr); }
    std::int64_t exec(const std::string& sql, const Params& params = {}) {
        std::int64_t changed = 0;
        run(sql, params, &changed);
        return changed;
    }
    // False (and nothing written) when the statement broke a UNIQUE or PRIMARY KEY constraint. On PostgreSQL the
    // surrounding transaction is then aborted: the caller must leave it without further statements.
    bool exec_unique(const std::string& sql, const Params& params = {});
};

class Database {
public:
    virtual ~Database() = default;
    virtual Engine engine() const = 0;

    // Runs `work` on one connection outside any transaction (each statement commits on its own).
    template <class F> auto with(F work) -> decltype(work(std::declval<Connection&>())) {
        using R = decltype(work(std::declval<Connection&>()));
        if constexpr (std::is_void_v<R>) {
            _with([&](Connection& c) { work(c); });
        } else {
            std::optional<R> result;
            _with([&](Connection& c) { result.emplace(work(c)); });
            return std::move(*result);
        }
    }
    // Runs `work` in one transaction that commits when `work` returns and rolls back when it throws. Two
    // transactions that touch the same rows act as if one ran after the other: SQLite takes its write lock at
    // the start, PostgreSQL runs them serializable and `work` is run again after a conflict, so it must keep
    // its effects inside the database (or set them again on every run).
    template <class F> auto transact(F work) -> decltype(work(std::declval<Connection&>())) {
        using R = decltype(work(std::declval<Connection&>()));
        if constexpr (std::is_void_v<R>) {
            _transact([&](Connection& c) { work(c); });
        } else {
            std::optional<R> result;
            _transact([&](Connection& c) { result.emplace(work(c)); });
            return std::move(*result);
        }
    }

protected:
    virtual void _with(const std::function<void(Connection&)>& work) = 0;
    virtual void _transact(const std::function<void(Connection&)>& work) = 0;
};

// "postgresql://…" or "postgres://…" (libpq's connection URI) selects PostgreSQL.
bool is_postgresql_url(const std::string& location);

std::unique_ptr<Database> open_sqlite(const std::string& file);
// `max_connections`: connections the pool may hold open at once.
std::unique_ptr<Database> open_postgresql(const std::string& url, int max_connections = 8);

// `?` placeholders as PostgreSQL's `$1`, `$2`, …; quoted text and identifiers are left alone.
std::string numbered_placeholders(const std::string& sql);

} // namespace ostrelo::service::db
