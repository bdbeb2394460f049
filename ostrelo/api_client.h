#pragma once

// The client side of the service's REST API. Each operation sends one HTTPS request to API_BASE_URL,
// turns an error status into an exception and returns the part of the JSON answer its callers need.
// One object keeps one connection context (reused connections, cookies) for all its calls. GUI thread
// only: every call blocks until the answer arrives or a time-out expires.

#include "ostrelo/config.h"
#include "ostrelo/http_client.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace ostrelo {

// An answer that is not JSON or lacks a field the caller needs. Transport and status failures are
// HttpError.
class ApiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class APIClient {
public:
    // What a client is made of, for making another like it on a worker thread (a client is for one thread).
    struct Settings {
        QString base_url;
        HttpTimeouts timeouts;
        std::optional<ConfigProfile> profile;
    };

    // 5 s to connect and 10 s of silence at most for every operation.
    explicit APIClient(QString base_url = API_BASE_URL(), HttpTimeouts timeouts = {});
    explicit APIClient(const Settings& settings);
    Settings settings() const { return {_base_url, _timeouts, _profile}; }

    std::optional<QString> sign_up_request(const QString& first, const QString& last, const QString& email,
                                           const QString& password);
    QJsonObject sign_up_verify(const QString& email, const QString& token);
    QJsonObject sign_in(const QString& email, const QString& password);
    bool forgot_password(const QString& email);
    bool update_password(const QString& email, const QString& token, const QString& new_password);
    std::optional<QString> register_device(const QString& email, const QString& username, const QString& password,
                                           const QString& os_name);
    std::optional<QString> set_device_alias(const QString& email, const QString& username, const QString& password,
                                            const QString& device_id, const QString& alias);
    QJsonArray get_devices(const QString& email, const QString& username, const QString& password);
    // The calls that sign a device out or touch the wrapped account key also present the account's client
    // certificate (the MQTT one); the service refuses them without it.
    QJsonObject remove_device(const QString& email, const QString& username, const QString& password,
                              const QString& device_id, const ClientCertificate& certificate);
    QJsonObject create_wormhole(const QString& username, const QString& password, const QString& device_id,
                                int ttl_minutes);
    QJsonObject join_wormhole(const QString& username, const QString& password, const QString& wormhole_id,
                              const QString& device_id);
    QJsonObject leave_wormhole(const QString& username, const QString& password, const QString& wormhole_id,
                               const QString& device_id);
    QJsonArray get_wormhole_members(const QString& username, const QString& password, const QString& wormhole_id);
    // Takes the MQTT login from the configuration store; fails without a request when there is none.
    QString create_file_transfer(const QString& file_id, const QString& sender, const QString& receiver);
    QJsonObject get_e2e_key(const QString& email, const QString& username, const QString& password,
                            const ClientCertificate& certificate);
    // HTTP 409 when the account has a stored key already: it is never replaced.
    void store_e2e_key(const QString& email, const QString& username, const QString& password,
                       const QString& encrypted_key, const ClientCertificate& certificate);
    QString get_important_news();

    QString base_url() const { return _base_url; }
    // Where create_file_transfer reads the MQTT login; the standard profile's store unless set.
    void set_profile(const ConfigProfile& profile);

private:
    QJsonObject _post(const QString& path, const QJsonObject& body, const QStringList& key_order,
                      const std::optional<ClientCertificate>& certificate = std::nullopt);
    void _post_unread(const QString& path, const QJsonObject& body, const QStringList& key_order);
    HttpRequest _request(const QString& path) const;

    QString _base_url;
    HttpTimeouts _timeouts;
    HttpClient _http;
    std::optional<ConfigProfile> _profile;
};

// What periodic service calls keep from one run to the next on their worker: one API client, so its
// connection (and TLS session) stays open between calls instead of a handshake each time, and a read-only
// configuration store whose credential store remembers what it read, so the login is read from the
// system's store once rather than at every call. For one thread at a time; make a new one whenever the
// login may have changed (a new session, another wormhole).
class PeriodicCalls {
public:
    // An empty `base_url` means the service as configured at each call (API_BASE_URL(), which may move).
    explicit PeriodicCalls(ConfigProfile profile, QString base_url = {});
    ~PeriodicCalls();
    PeriodicCalls(const PeriodicCalls&) = delete;
    PeriodicCalls& operator=(const PeriodicCalls&) = delete;

    APIClient& api();
    ConfigManager& store();

private:
    ConfigProfile _profile;
    QString _base_url;
    std::optional<APIClient> _api;
    QString _api_base;
    std::unique_ptr<ConfigManager> _store;
};

// The client certificate files of an MQTT credentials record.
ClientCertificate client_certificate(const MqttCreds& creds);

// Parses an answer body that must be a JSON object; `what` names the request in the error text.
QJsonObject parse_json_object(const QByteArray& body, const QString& what);

// The remote configuration from GET /get_config (Basic auth with the stored MQTT login when there is
// one), or nothing after writing "⚠️ Could not fetch remote config: {error}" to standard output.
// Never throws; safe from any thread (each call has its own connection and store object).
std::optional<QJsonObject> fetch_remote_config(std::chrono::milliseconds timeout = std::chrono::seconds(3));
// The same with the login of `profile`.
std::optional<QJsonObject> fetch_remote_config(const ConfigProfile& profile,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(3));

} // namespace ostrelo
