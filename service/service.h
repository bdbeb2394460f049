#pragma once
// The three commands of ostrelo-service: run the service, print pending e-mail codes, set the news line.
// Called once from main on the main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrelo::service {

struct ServiceOptions {
    std::filesystem::path data_dir;
    // Empty: SQLite in DATA/service.db; otherwise a PostgreSQL connection URI ("postgresql://…").
    std::string database;
    std::string host = "127.0.0.1";
    std::uint16_t port = 8443;                    // HTTPS: REST API and relay; 0 lets the system choose
    std::uint16_t mqtt_port = 8883;               // broker, TLS only; 0 lets the system choose
    std::optional<std::uint16_t> relay_http_port; // set: the relay is handed out as plain HTTP on this port
    std::int64_t max_file_size = 100LL * 1024 * 1024;
    // Relay quota per account: bytes stored and files stored or being uploaded.
    std::int64_t relay_quota_bytes = 1024LL * 1024 * 1024;
    std::int64_t relay_quota_files = 50;
    // Sign-ups and resets waiting for their e-mail codes, all addresses together.
    std::int64_t max_pending_codes = 10000;
    // Connections per HTTP server; 0: as many as the open-file limit allows.
    std::int64_t max_connections = 0;
    // Seconds a keep-alive connection may wait for its next request; 0: 30.
    std::int64_t idle_timeout_s = 0;
    std::string mosquitto = "/usr/sbin/mosquitto";
    // The broker's login-check plugin; empty: ostrelo-broker-auth.so next to this executable.
    std::string broker_plugin;
};

std::filesystem::path default_data_dir();

// Runs until SIGINT or SIGTERM; returns the process exit status.
int run_service(const ServiceOptions& options);
// Prints the newest unexpired code of each address (or of `email`); 1 when there is none.
// `database` as in ServiceOptions.
int print_codes(const std::filesystem::path& data_dir, const std::string& database, const std::string& email);
// Sets the news line; an empty text clears it.
int set_news(const std::filesystem::path& data_dir, const std::string& database, const std::string& text);

} // namespace ostrelo::service
