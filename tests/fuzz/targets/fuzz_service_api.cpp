// The service's request handling, from the bytes of the HTTP request through the REST API and the relay to
// the answer: a real HttpServer (plain HTTP) with the real Api over a store in a scratch folder, without the
// broker process (its access files are still written). Any bytes must get nothing (a cut-off request) or
// answers that start with a status line, never a 5xx (every bad request is a 4xx), and the connection must
// end. One account with known credentials, two devices and an uploaded relay file let mutations of the seeds
// reach the authenticated calls.

#include "service/api.h"
#include "service/broker.h"
#include "service/certificate_authority.h"
#include "service/http_server.h"
#include "service/secrets.h"
#include "service/store.h"
#include "tests/fuzz/targets/fuzz_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace service = ostrelo::service;
using ostrelo::fuzz::check;

// The names the seed corpus uses.
constexpr auto EMAIL = "fuzz@example.com";
constexpr auto USERNAME = "ufuzzaccount1";
constexpr auto MQTT_PASSWORD = "fuzz-mqtt-password";
constexpr auto DEVICE = "0b9e3f6a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr auto OTHER_DEVICE = "7d8e9fa0-b1c2-4d3e-9f4a-5b6c7d8e9fa0";
constexpr auto FILE_ID = "3f0e2a4c-8d1b-4c6e-9f7a-2b5d8e1c4a60";
constexpr auto FILE_TOKEN = "fuzz-file-token";

struct Fixture {
    explicit Fixture(const std::filesystem::path& dir)
        : ca(dir / "ca"), store(service::Store::sqlite_file(dir), dir), settings(make_settings(dir)),
          broker(make_broker_settings(dir, ca), [this] { return store.broker_snapshot(service::Api::now_ms()); }),
          api(settings, store, ca, broker),
          server("fuzz", "127.0.0.1", 0, nullptr, [this](service::Exchange& ex) { api.handle(ex); }) {
        const auto now = service::Api::now_ms();
        service::Account account;
        account.email = EMAIL;
        account.username = USERNAME;
        account.mqtt_password = MQTT_PASSWORD;
        account.mqtt_password_hash = service::broker_password_hash(MQTT_PASSWORD);
        account.password_hash = service::hash_password("fuzz-password");
        check(store.create_account(account, now), "cannot create the account");
        store.add_device(account.id, {DEVICE, "Linux", std::nullopt, now});
        store.add_device(account.id, {OTHER_DEVICE, "Windows", std::string("desk"), now});
        check(store.create_token(FILE_ID, account.id, DEVICE, OTHER_DEVICE, service::sha256(FILE_TOKEN), now,
                                 now + 24LL * 3600 * 1000),
              "cannot create the transfer token");
        std::ofstream(settings.relay_dir / FILE_ID) << "relay file contents";
        store.set_uploaded(FILE_ID, 19, now);
        server.start();
    }

    static service::ApiSettings make_settings(const std::filesystem::path& dir) {
        service::ApiSettings s;
        s.max_file_size = 1024 * 1024;
        s.mqtt_host = "127.0.0.1";
        s.relay_host = "https://127.0.0.1:1";
        s.relay_dir = dir / "relay";
        s.outbox_file = dir / "outbox.txt";
        return s;
    }

    static service::BrokerSettings make_broker_settings(const std::filesystem::path& dir,
                                                        service::CertificateAuthority& ca) {
        std::filesystem::create_directories(dir / "broker");
        service::BrokerSettings s;
        s.dir = dir / "broker";
        s.ca_file = ca.ca_file();
        s.ca_pem = ca.ca_pem();
        const auto probe = ca.issue_client("ostrelo-service");
        s.probe_cert_pem = probe.cert_pem;
        s.probe_key_pem = probe.key_pem;
        s.account_topic_pattern = "ostrelo/%u/channel";
        return s;
    }

    service::CertificateAuthority ca;
    service::Store store;
    service::ApiSettings settings;
    service::Broker broker; // never started
    service::Api api;
    service::HttpServer server;
};

Fixture* fixture = nullptr; // lives until the process ends

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As the service does: a client that goes away must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // One log line per request on standard output: keep the log readable.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    fixture = new Fixture(ostrelo::fuzz::scratch_dir("ostrelo-fuzz-service"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer = ostrelo::fuzz::http_exchange(
        fixture->server.port(), std::string_view(reinterpret_cast<const char*>(data), size));
    if (answer.empty())
        return 0;
    const int status = ostrelo::fuzz::status_of(answer);
    check(status >= 100 && status < 500, "not a 1xx-4xx HTTP answer: " + answer.substr(0, 300));
    return 0;
}
