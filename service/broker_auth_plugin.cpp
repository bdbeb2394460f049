// A mosquitto plugin (plugin interface 5) that does the broker's whole login and access check for
// ostrelo-service.
// Logins:
//  - the user name and password against the password file that the service writes (re-read when it changes);
//  - the client certificate: its subject common name must be the user name, so one account's certificate does
//    not log in another account;
//  - the client id: an id in the form of the service's device ids (a UUID) must be a device registered to the
//    connecting account, read from the service's database (read-only). Any other id names no device of anyone,
//    so it can take no one's place on the broker. That includes the ids the broker assigns to clients that send
//    none (standard tools at their defaults): the service sets the broker's prefix for them, so they never have
//    the form of a device id.
// Access, judged at every subscribe, publish and delivery from the database, so a change needs no reload and an
// expired wormhole is closed at its expiry time:
//  - every session of an account: its account topic;
//  - a session whose client id is a device that is a member of an unexpired wormhole: that wormhole's topic;
//  - nothing else (a session with another id, the account's own included, reaches no wormhole).
// Publishing, on top of that: a non-empty payload must be a channel message (one JSON object) whose `from` is
// the publishing session's own client id, so no session speaks as another device. An empty payload (which
// clears a retained message) carries no sender and passes. The check covers wills too: the broker judges a
// will as a publish of its session.
// Options: plugin_opt_password_file, plugin_opt_database, plugin_opt_account_topic (with %u for the user name).
// The database is the service's SQLite file, or its PostgreSQL database as a connection URI: the plugin then
// keeps one read-only libpq connection of its own and asks the same two questions in the same SQL. It does not
// go through the service's Store: that one migrates the schema, holds the key that seals secrets and writes,
// while the broker needs two read-only lookups that never throw into its C interface.
// Loaded into the broker's process: it must not be built with the sanitizers of the rest of the project, and it
// never throws across the C interface.

#include "service/broker_password.h"
#include "service/channel_sender.h"
#include "service/database.h"

extern "C" {
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
}

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct PluginState {
    mosquitto_plugin_id_t* id = nullptr;
    std::string password_file;
    std::string database;
    std::string account_topic;                 // with %u for the user name
    std::map<std::string, std::string> hashes; // user name -> "$7$iterations$salt$hash"
    struct stat loaded {};
    bool postgresql = false; // `database` is a PostgreSQL connection URI, else a SQLite file
    sqlite3* db = nullptr;
    PGconn* pg = nullptr;
    std::mutex mutex;
};

PluginState* state = nullptr;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The service replaces the password file by renaming a new one over it; read it again whenever it differs.
void refresh_passwords(PluginState& s) {
    struct stat now {};
    if (::stat(s.password_file.c_str(), &now) != 0) {
        s.hashes.clear();
        s.loaded = {};
        return;
    }
    if (same_file(now, s.loaded) && !s.hashes.empty()) {
        return;
    }
    std::map<std::string, std::string> hashes;
    std::ifstream in(s.password_file);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            hashes[line.substr(0, colon)] = line.substr(colon + 1);
        }
    }
    s.hashes = std::move(hashes);
    s.loaded = now;
}

bool certificate_names(const mosquitto* client, const char* username) {
    auto* cert = static_cast<X509*>(mosquitto_client_certificate(client));
    if (!cert) {
        return false;
    }
    char cn[256] = {};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return n > 0 && static_cast<std::size_t>(n) < sizeof cn && std::strcmp(cn, username) == 0;
}

bool looks_like_device_id(const char* id) {
    if (std::strlen(id) != 36) {
        return false;
    }
    for (int i = 0; i < 36; ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return false;
        }
    }
    return true;
}

// A statement parameter: text, or an integer when `text` is unset.
struct Param {
    std::optional<std::string> text;
    std::int64_t number = 0;
};

// Whether `sql` (with `?` placeholders) returns a row, and its first column. Any failure to read the database
// refuses: the connection is dropped and opened afresh at the next check.
std::optional<std::string> first_value(PluginState& s, const std::string& sql, const std::vector<Param>& params) {
    if (s.postgresql) {
        if (!s.pg || PQstatus(s.pg) != CONNECTION_OK) {
            PQfinish(s.pg);
            // Read-only at the server too: the plugin never writes.
            const char* keys[] = {"dbname", "options", "connect_timeout", nullptr};
            const char* values[] = {s.database.c_str(), "-c default_transaction_read_only=on", "5", nullptr};
            s.pg = PQconnectdbParams(keys, values, 1);
            if (PQstatus(s.pg) != CONNECTION_OK) {
                mosquitto_log_printf(MOSQ_LOG_ERR, "ostrelo: cannot reach the database: %s", PQerrorMessage(s.pg));
                PQfinish(s.pg);
                s.pg = nullptr;
                return std::nullopt;
            }
        }
        std::vector<std::string> numbers(params.size());
        std::vector<const char*> values(params.size());
        std::vector<Oid> types(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].text) {
                values[i] = params[i].text->c_str();
                types[i] = 25; // text
            } else {
                numbers[i] = std::to_string(params[i].number);
                values[i] = numbers[i].c_str();
                types[i] = 20; // int8
            }
        }
        PGresult* result =
            PQexecParams(s.pg, ostrelo::service::db::numbered_placeholders(sql).c_str(),
                         static_cast<int>(params.size()), types.data(), values.data(), nullptr, nullptr, 0);
        std::optional<std::string> out;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
            out = std::string(PQgetvalue(result, 0, 0));
        }
        PQclear(result);
        return out;
    }

    if (!s.db) {
        if (sqlite3_open_v2(s.database.c_str(), &s.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(s.db);
            s.db = nullptr;
            return std::nullopt;
        }
        sqlite3_busy_timeout(s.db, 2000);
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(s.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_close(s.db);
        s.db = nullptr;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        if (params[i].text) {
            sqlite3_bind_text(statement, index, params[i].text->c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_int64(statement, index, params[i].number);
        }
    }
    std::optional<std::string> out;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        out = value ? value : "";
    }
    sqlite3_finalize(statement);
    return out;
}

// True when the device `client_id` is registered to `username`. Any failure to read the database refuses.
bool device_of_user(PluginState& s, const char* client_id, const char* username) {
    // Device ids are stored as drawn (lower case); compare without regard to case.
    const auto owner = first_value(s,
                                   "SELECT a.username FROM devices d JOIN accounts a ON a.id = d.account_id "
                                   "WHERE lower(d.device_id) = lower(?)",
                                   {{client_id}});
    return owner && *owner == username;
}

// True when the device `client_id` of `username` is a member of the wormhole `id` and the wormhole has not
// expired. Any failure to read the database refuses.
bool wormhole_member(PluginState& s, const char* client_id, const char* username, const std::string& id) {
    if (!looks_like_device_id(client_id)) {
        return false;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return first_value(s,
                       "SELECT 1 FROM wormholes w JOIN wormhole_members m ON m.wormhole_id = w.id "
                       "JOIN devices d ON d.device_id = m.device_id JOIN accounts a ON a.id = d.account_id "
                       "WHERE w.id = ? AND lower(m.device_id) = lower(?) AND a.username = ? AND w.expires_at > ?",
                       {{id}, {client_id}, {username}, {std::nullopt, now}})
        .has_value();
}

// Refused publishes are logged at most once a second (a session can send them as fast as it likes), with the
// number left out in between.
void log_forged_sender(const char* client_id, const char* topic, ostrelo::service::ChannelSender verdict) {
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point last{};
    static unsigned long unlogged = 0;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) {
        ++unlogged;
        return;
    }
    using ostrelo::service::ChannelSender;
    const char* why = verdict == ChannelSender::other     ? "its from names another sender"
                      : verdict == ChannelSender::missing ? "it has no from"
                                                          : "it is not a well-formed channel message";
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "ostrelo: refused a publish of %s on %s: %s (%lu other refusals unlogged)",
                         client_id, topic, why, unlogged);
    last = now;
    unlogged = 0;
}

// Whether the session may send this payload: empty, or naming the session itself as its sender.
bool speaks_as_itself(const mosquitto_evt_acl_check& event, const char* client_id) {
    if (event.payloadlen == 0) {
        return true;
    }
    if (!event.payload) {
        return false;
    }
    const std::string_view payload(static_cast<const char*>(event.payload), static_cast<std::size_t>(event.payloadlen));
    const auto verdict = ostrelo::service::channel_sender(payload, client_id);
    if (verdict == ostrelo::service::ChannelSender::own) {
        return true;
    }
    log_forged_sender(client_id, event.topic, verdict);
    return false;
}

bool topic_allowed(const mosquitto_evt_acl_check& event, const char* username, const char* client_id) {
    const std::string topic = event.topic;
    std::string own = state->account_topic;
    if (const auto at = own.find("%u"); at != std::string::npos) {
        own.replace(at, 2, username);
    }
    if (topic == own) {
        return true;
    }
    static const std::string WORMHOLE_PREFIX = "/wormhole/";
    if (topic.rfind(WORMHOLE_PREFIX, 0) == 0) {
        const auto id = topic.substr(WORMHOLE_PREFIX.size());
        const bool plain_id = !id.empty() && id.size() <= 64 && id.find_first_of("/+#") == std::string::npos;
        std::lock_guard lock(state->mutex);
        return plain_id && wormhole_member(*state, client_id, username, id);
    }
    return false;
}

int on_acl_check(int, void* event_data, void*) {
    auto* event = static_cast<mosquitto_evt_acl_check*>(event_data);
    if (event->access == MOSQ_ACL_UNSUBSCRIBE) {
        return MOSQ_ERR_SUCCESS;
    }
    const char* username = mosquitto_client_username(event->client);
    const char* client_id = mosquitto_client_id(event->client);
    if (!state || !username || !client_id || !event->topic) {
        return MOSQ_ERR_ACL_DENIED;
    }
    try {
        if (!topic_allowed(*event, username, client_id)) {
            return MOSQ_ERR_ACL_DENIED;
        }
        if (event->access == MOSQ_ACL_WRITE && !speaks_as_itself(*event, client_id)) {
            return MOSQ_ERR_ACL_DENIED;
        }
        return MOSQ_ERR_SUCCESS;
    } catch (...) {
        return MOSQ_ERR_ACL_DENIED;
    }
}

int on_basic_auth(int, void* event_data, void*) {
    auto* event = static_cast<mosquitto_evt_basic_auth*>(event_data);
    const char* username = event->username;
    const char* password = event->password;
    const char* client_id = mosquitto_client_id(event->client);
    if (!state || !username || !password || !client_id) {
        return MOSQ_ERR_AUTH;
    }
    try {
        std::lock_guard lock(state->mutex);
        refresh_passwords(*state);
        const auto it = state->hashes.find(username);
        if (it == state->hashes.end() || !ostrelo::service::broker_password_matches(password, it->second)) {
            return MOSQ_ERR_AUTH;
        }
        if (!certificate_names(event->client, username)) {
            mosquitto_log_printf(MOSQ_LOG_NOTICE, "ostrelo: refused %s: the client certificate is not this user's",
                                 username);
            return MOSQ_ERR_AUTH;
        }
        if (looks_like_device_id(client_id) && !device_of_user(*state, client_id, username)) {
            mosquitto_log_printf(MOSQ_LOG_NOTICE, "ostrelo: refused %s: client id %s is not one of its devices",
                                 username, client_id);
            return MOSQ_ERR_AUTH;
        }
        return MOSQ_ERR_SUCCESS;
    } catch (...) {
        return MOSQ_ERR_AUTH;
    }
}

} // namespace

extern "C" {

int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
    for (int i = 0; i < supported_version_count; ++i) {
        if (supported_versions[i] == 5) {
            return 5;
        }
    }
    return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata, struct mosquitto_opt* options,
                          int option_count) {
    try {
        auto s = std::make_unique<PluginState>();
        s->id = identifier;
        for (int i = 0; i < option_count; ++i) {
            if (std::strcmp(options[i].key, "password_file") == 0) {
                s->password_file = options[i].value;
            } else if (std::strcmp(options[i].key, "database") == 0) {
                s->database = options[i].value;
                s->postgresql = ostrelo::service::db::is_postgresql_url(s->database);
            } else if (std::strcmp(options[i].key, "account_topic") == 0) {
                s->account_topic = options[i].value;
            }
        }
        if (s->password_file.empty() || s->database.empty() || s->account_topic.find("%u") == std::string::npos) {
            mosquitto_log_printf(MOSQ_LOG_ERR, "ostrelo: plugin_opt_password_file, plugin_opt_database and "
                                               "plugin_opt_account_topic (with %%u) are required");
            return MOSQ_ERR_INVAL;
        }
        if (mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr, nullptr) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr, nullptr) !=
                MOSQ_ERR_SUCCESS) {
            return MOSQ_ERR_UNKNOWN;
        }
        state = s.release();
        *userdata = state;
        return MOSQ_ERR_SUCCESS;
    } catch (...) {
        return MOSQ_ERR_NOMEM;
    }
}

int mosquitto_plugin_cleanup(void*, struct mosquitto_opt*, int) {
    if (state) {
        mosquitto_callback_unregister(state->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
        mosquitto_callback_unregister(state->id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
        sqlite3_close(state->db);
        PQfinish(state->pg);
        delete state;
        state = nullptr;
    }
    return MOSQ_ERR_SUCCESS;
}

} // extern "C"
