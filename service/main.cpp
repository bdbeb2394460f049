// ostrelo-service: the local, single-machine stand-in of the Ostrelo service (REST API and file relay over
// HTTPS, and a supervised TLS MQTT broker).

#include "service/service.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* USAGE =
    "usage:\n"
    "  ostrelo-service [--data DIR] [--database URI] [--host H] [--port N] [--mqtt-port N]\n"
    "                  [--relay-http-port N] [--max-file-size BYTES] [--mosquitto PATH]\n"
    "                  [--broker-plugin PATH] [--relay-quota BYTES] [--relay-quota-files N]\n"
    "                  [--max-pending-codes N] [--max-connections N] [--idle-timeout SECONDS]\n"
    "  ostrelo-service codes [--data DIR] [--database URI] [EMAIL]\n"
    "  ostrelo-service news [--data DIR] [--database URI] TEXT\n"
    "\n"
    "  --data DIR            state folder (default: $XDG_DATA_HOME/ostrelo-service or ~/.local/share/ostrelo-service)\n"
    "  --database URI        PostgreSQL instead of SQLite in DIR/service.db, as a libpq connection URI\n"
    "                        (postgresql://USER:PASSWORD@HOST:PORT/DB or postgresql:///DB?host=/SOCKET/DIR);\n"
    "                        DIR still holds keys, certificates, the broker's files and the relay files\n"
    "  --host H              address to listen on and to hand out (default 127.0.0.1)\n"
    "  --port N              HTTPS port of the REST API and the relay (default 8443; 0: any free port)\n"
    "  --mqtt-port N         TLS port of the MQTT broker (default 8883; 0: any free port)\n"
    "  --relay-http-port N   also serve the relay over plain HTTP on this port and hand that out (0: any)\n"
    "  --max-file-size BYTES largest file the relay takes (default 104857600)\n"
    "  --relay-quota BYTES   relay bytes one account may hold at once (default 1073741824)\n"
    "  --relay-quota-files N relay files one account may hold or upload at once (default 50)\n"
    "  --max-pending-codes N sign-ups and resets that may wait for their e-mail codes (default 10000)\n"
    "  --max-connections N   connections per HTTP server (default: as the open-file limit allows)\n"
    "  --idle-timeout S      seconds a keep-alive connection may wait for its next request (default 30)\n"
    "  --mosquitto PATH      broker executable (default /usr/sbin/mosquitto)\n"
    "  --broker-plugin PATH  the broker's login-check plugin (default: ostrelo-broker-auth.so next to\n"
    "                        this program, else in ../lib/.../ostrelo when installed)\n"
    "\n"
    "Once ready the service writes DIR/service.json with api, ca_file, mqtt_host, mqtt_port and pid.\n";

// Succeeds only when the whole text is one number that fits T: "80x" stops before the end and
// fails, and so do an empty string, a leading space or a plus sign. On failure `out` may already
// hold a parsed prefix, so callers must not use it.
template <class T> bool parse_number(const std::string& text, T& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Returns the exit status instead of exiting, so each call in main has to be returned.
int usage_error(const std::string& message) {
    std::cerr << "ostrelo-service: " << message << "\n\n" << USAGE;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace ostrelo::service;
    // Everything the service writes (database, keys, broker files, relay files) is the owner's alone.
    ::umask(077);

    std::vector<std::string> args(argv + 1, argv + argc);
    std::string command = "run";
    if (!args.empty() && (args[0] == "codes" || args[0] == "news" || args[0] == "run")) {
        command = args[0];
        args.erase(args.begin());
    }

    ServiceOptions options;
    options.data_dir = default_data_dir();
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-h" || a == "--help") {
            std::cout << USAGE;
            return 0;
        }
        const bool takes_value = a == "--data" || a == "--database" || a == "--host" || a == "--port" ||
                                 a == "--mqtt-port" || a == "--relay-http-port" || a == "--max-file-size" ||
                                 a == "--mosquitto" || a == "--broker-plugin" || a == "--relay-quota" ||
                                 a == "--relay-quota-files" || a == "--max-pending-codes" || a == "--max-connections" ||
                                 a == "--idle-timeout";
        if (!takes_value) {
            if (a.rfind("--", 0) == 0) {
                return usage_error("unknown option " + a);
            }
            positional.push_back(a);
            continue;
        }
        if (i + 1 >= args.size()) {
            return usage_error(a + " needs a value");
        }
        const auto& v = args[++i];
        if (a == "--data") {
            options.data_dir = v;
        } else if (a == "--database") {
            if (!v.empty() && v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0) {
                return usage_error("--database takes a postgresql:// URI");
            }
            options.database = v;
        } else if (a == "--host") {
            options.host = v;
        } else if (a == "--mosquitto") {
            options.mosquitto = v;
        } else if (a == "--broker-plugin") {
            options.broker_plugin = v;
        } else if (a == "--max-file-size" || a == "--relay-quota" || a == "--relay-quota-files" ||
                   a == "--max-pending-codes" || a == "--max-connections" || a == "--idle-timeout") {
            auto& target = a == "--max-file-size"       ? options.max_file_size
                           : a == "--relay-quota"       ? options.relay_quota_bytes
                           : a == "--relay-quota-files" ? options.relay_quota_files
                           : a == "--max-pending-codes" ? options.max_pending_codes
                           : a == "--max-connections"   ? options.max_connections
                                                        : options.idle_timeout_s;
            if (!parse_number(v, target) || target < 0) {
                return usage_error("bad number " + v + " for " + a);
            }
        } else {
            std::uint16_t port = 0;
            if (!parse_number(v, port)) {
                return usage_error("bad port " + v);
            }
            if (a == "--port") {
                options.port = port;
            } else if (a == "--mqtt-port") {
                options.mqtt_port = port;
            } else {
                options.relay_http_port = port;
            }
        }
    }

    if (command == "codes") {
        if (positional.size() > 1) {
            return usage_error("codes takes at most one e-mail address");
        }
        return print_codes(options.data_dir, options.database, positional.empty() ? std::string() : positional[0]);
    }
    if (command == "news") {
        if (positional.size() != 1) {
            return usage_error("news takes exactly one text (\"\" clears the news)");
        }
        return set_news(options.data_dir, options.database, positional[0]);
    }
    if (!positional.empty()) {
        return usage_error("unexpected argument " + positional[0]);
    }
    return run_service(options);
}
