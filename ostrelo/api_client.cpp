/*
 * Turns method arguments into JSON requests to the service and its answers into values or
 * exceptions. An operation names its path, its body and the key order; a shared helper adds the
 * base address and time-outs, sends the request through the client's one HttpClient and, where the
 * answer matters, requires a JSON object. HttpError and ApiError pass through the member
 * operations to the caller, while the free function that fetches the remote configuration catches
 * them and returns nothing. The periodic part builds its client and store on first use and keeps
 * them between calls, replacing the client when the base address changes.
 */
#include "ostrelo/api_client.h"

#include "ostrelo/credential_store.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/json_writer.h"

#include <QJsonDocument>

namespace ostrelo {
namespace {

const QByteArray JSON_TYPE = "application/json";

// A missing key, a null and a value of another type all give an empty string, so the caller cannot
// tell them from an empty text.
QString optional_text(const QJsonObject& answer, const QString& key) {
    return answer.value(key).toString();
}

// Unlike optional_text, this keeps "no text" apart from "empty text": {"message": ""} gives an
// empty string, while {}, {"message": null} and {"message": 5} give nullopt.
std::optional<QString> text_or_null(const QJsonObject& answer, const QString& key) {
    const QJsonValue value = answer.value(key);
    if (!value.isString()) {
        return std::nullopt;
    }
    return value.toString();
}

// An empty array is a valid answer and is returned as it is; a missing key, null or another type
// throws. `key` and `what` only shape the text, as in "The answer to /wormhole/members has no
// members list".
QJsonArray required_list(const QJsonObject& answer, const QString& key, const QString& what) {
    const QJsonValue value = answer.value(key);
    if (!value.isArray()) {
        throw ApiError(QStringLiteral("The answer to %1 has no %2 list").arg(what, key).toStdString());
    }
    return value.toArray();
}

} // namespace

// Passes on the two paths without opening the files. The certificate comes first and the key
// second; both are plain paths, so swapping them would still compile.
ClientCertificate client_certificate(const MqttCreds& creds) {
    return {creds.cert_path, creds.key_path};
}

// A valid JSON array is refused just like broken JSON, and so is an empty body. The error text
// names the request but quotes nothing from the body.
QJsonObject parse_json_object(const QByteArray& body, const QString& what) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw ApiError(QStringLiteral("The answer to %1 is not a JSON object").arg(what).toStdString());
    }
    return document.object();
}

APIClient::APIClient(QString base_url, HttpTimeouts timeouts) : _base_url(std::move(base_url)), _timeouts(timeouts) {
    // The paths start with a slash, so the base must not end with one: "base//" becomes "base",
    // and adding "/sign_in" gives "base/sign_in". An empty base ends the loop at once.
    while (_base_url.endsWith(QLatin1Char('/'))) {
        _base_url.chop(1);
    }
}

// Delegates so that the trimming above applies here too. The profile is assigned in the body
// because a delegating constructor cannot initialise members itself; when it is unset,
// create_file_transfer falls back to the standard one.
APIClient::APIClient(const Settings& settings) : APIClient(settings.base_url, settings.timeouts) {
    _profile = settings.profile;
}

// `path` must begin with a slash. The request carries no client certificate yet; _post adds one
// where a call needs it.
HttpRequest APIClient::_request(const QString& path) const {
    HttpRequest request;
    request.url = _base_url + path;
    request.timeouts = _timeouts;
    return request;
}

// QJsonObject sorts its keys and forgets the order of insertion, so the wanted order travels
// separately in `key_order`. A new field therefore belongs in both the body and the list of its
// call.
QJsonObject APIClient::_post(const QString& path, const QJsonObject& body, const QStringList& key_order,
                             const std::optional<ClientCertificate>& certificate) {
    HttpRequest request = _request(path);
    request.client_certificate = certificate;
    const HttpResponse response = _http.post(request, write_json(body, key_order), JSON_TYPE);
    // An error status has already left as HttpError, so only the body of a successful answer is
    // parsed here.
    return parse_json_object(response.body, path);
}

// The body of a successful answer is ignored, so an empty or non-JSON one is no error here, as it
// would be in _post. Transport and status failures still throw.
void APIClient::_post_unread(const QString& path, const QJsonObject& body, const QStringList& key_order) {
    _http.post(_request(path), write_json(body, key_order), JSON_TYPE);
}

std::optional<QString> APIClient::sign_up_request(const QString& first, const QString& last, const QString& email,
                                                  const QString& password) {
    const QJsonObject answer =
        _post(QStringLiteral("/sign_up_request"),
              {{"first_name", first}, {"last_name", last}, {"email", email}, {"password", password}},
              {"first_name", "last_name", "email", "password"});
    // nullopt does not mean that the request failed, since a failure throws; it means that the
    // answer held no text under "message".
    return text_or_null(answer, QStringLiteral("message"));
}

// Hands back the whole answer unchecked beyond being a JSON object, so the caller has to test for
// the fields it wants. The same holds for the other operations that return a QJsonObject.
QJsonObject APIClient::sign_up_verify(const QString& email, const QString& token) {
    return _post(QStringLiteral("/sign_up_verify"), {{"email", email}, {"token", token}}, {"email", "token"});
}

QJsonObject APIClient::sign_in(const QString& email, const QString& password) {
    return _post(QStringLiteral("/sign_in"), {{"email", email}, {"password", password}}, {"email", "password"});
}

bool APIClient::forgot_password(const QString& email) {
    _post_unread(QStringLiteral("/reset_request"), {{"email", email}}, {"email"});
    // true is the only value returned; a failure reaches the caller as an exception, so testing
    // the result alone does not detect one.
    return true;
}

bool APIClient::update_password(const QString& email, const QString& token, const QString& new_password) {
    _post_unread(QStringLiteral("/update_password"), {{"email", email}, {"token", token}, {"password", new_password}},
                 {"email", "token", "password"});
    return true;
}

std::optional<QString> APIClient::register_device(const QString& email, const QString& username,
                                                  const QString& password, const QString& os_name) {
    const QJsonObject answer =
        _post(QStringLiteral("/register_device"),
              {{"email", email}, {"username", username}, {"password", password}, {"operating_system", os_name}},
              {"email", "username", "password", "operating_system"});
    // The caller must handle nullopt even after a successful request. A numeric id counts as
    // missing too: {"device_id": 12} gives nullopt.
    return text_or_null(answer, QStringLiteral("device_id"));
}

std::optional<QString> APIClient::set_device_alias(const QString& email, const QString& username,
                                                   const QString& password, const QString& device_id,
                                                   const QString& alias) {
    // Bounded like every other call rather than waiting as long as the connection allows.
    const QJsonObject answer = _post(
        QStringLiteral("/set_device_alias"),
        {{"email", email}, {"username", username}, {"password", password}, {"device_id", device_id}, {"alias", alias}},
        {"email", "username", "password", "device_id", "alias"});
    return text_or_null(answer, QStringLiteral("message"));
}

QJsonArray APIClient::get_devices(const QString& email, const QString& username, const QString& password) {
    const QJsonObject answer =
        _post(QStringLiteral("/get_devices"), {{"email", email}, {"username", username}, {"password", password}},
              {"email", "username", "password"});
    // Absent and null both mean that the account has no device listed.
    const QJsonValue devices = answer.value(QStringLiteral("devices"));
    if (devices.isUndefined() || devices.isNull()) {
        return {};
    }
    // Only absent and null were let through as "no devices"; something like {"devices": {}} still
    // throws, so a malformed answer is not mistaken for an empty account.
    return required_list(answer, QStringLiteral("devices"), QStringLiteral("/get_devices"));
}

QJsonObject APIClient::remove_device(const QString& email, const QString& username, const QString& password,
                                     const QString& device_id, const ClientCertificate& certificate) {
    return _post(QStringLiteral("/remove_device"),
                 {{"email", email}, {"username", username}, {"password", password}, {"device_id", device_id}},
                 {"email", "username", "password", "device_id"}, certificate);
}

QJsonObject APIClient::create_wormhole(const QString& username, const QString& password, const QString& device_id,
                                       int ttl_minutes) {
    return _post(
        QStringLiteral("/wormhole/create"),
        {{"username", username}, {"password", password}, {"device_id", device_id}, {"ttl_minutes", ttl_minutes}},
        {"username", "password", "device_id", "ttl_minutes"});
}

QJsonObject APIClient::join_wormhole(const QString& username, const QString& password, const QString& wormhole_id,
                                     const QString& device_id) {
    return _post(
        QStringLiteral("/wormhole/join"),
        {{"username", username}, {"password", password}, {"wormhole_id", wormhole_id}, {"device_id", device_id}},
        {"username", "password", "wormhole_id", "device_id"});
}

// Sends the same four fields as join_wormhole; only the path tells the service which of the two is
// meant.
QJsonObject APIClient::leave_wormhole(const QString& username, const QString& password, const QString& wormhole_id,
                                      const QString& device_id) {
    return _post(
        QStringLiteral("/wormhole/leave"),
        {{"username", username}, {"password", password}, {"wormhole_id", wormhole_id}, {"device_id", device_id}},
        {"username", "password", "wormhole_id", "device_id"});
}

QJsonArray APIClient::get_wormhole_members(const QString& username, const QString& password,
                                           const QString& wormhole_id) {
    const QJsonObject answer = _post(QStringLiteral("/wormhole/members"),
                                     {{"username", username}, {"password", password}, {"wormhole_id", wormhole_id}},
                                     {"username", "password", "wormhole_id"});
    // Stricter than get_devices: a missing or null list throws here, and only {"members": []}
    // gives an empty result.
    return required_list(answer, QStringLiteral("members"), QStringLiteral("/wormhole/members"));
}

QString APIClient::create_file_transfer(const QString& file_id, const QString& sender, const QString& receiver) {
    // The store object is made for this call alone, so the client keeps no copy of the login
    // between transfers.
    const auto creds = (_profile ? ConfigManager::read_only(*_profile) : ConfigManager::read_only()).get_mqtt_creds();
    if (!creds) {
        throw ApiError("MQTT credentials missing; please sign in again");
    }
    const QJsonObject answer =
        _post(QStringLiteral("/file_transfer/create"),
              {{"file_id", file_id},
               {"sender_device_id", sender},
               {"receiver_device_id", receiver},
               {"mqtt_username", creds->username},
               {"mqtt_password", creds->password}},
              {"file_id", "sender_device_id", "receiver_device_id", "mqtt_username", "mqtt_password"});
    const QJsonValue token = answer.value(QStringLiteral("token"));
    // An empty token is treated like a missing one, so the caller gets either a non-empty token or
    // an exception.
    if (!token.isString() || token.toString().isEmpty()) {
        throw ApiError("The answer to /file_transfer/create has no token");
    }
    return token.toString();
}

QJsonObject APIClient::get_e2e_key(const QString& email, const QString& username, const QString& password,
                                   const ClientCertificate& certificate) {
    return _post(QStringLiteral("/get_e2e_key"), {{"email", email}, {"username", username}, {"password", password}},
                 {"email", "username", "password"}, certificate);
}

void APIClient::store_e2e_key(const QString& email, const QString& username, const QString& password,
                              const QString& encrypted_key, const ClientCertificate& certificate) {
    // The result is dropped, but _post still parses it: a successful answer that is not a JSON
    // object throws ApiError here.
    _post(QStringLiteral("/store_e2e_key"),
          {{"email", email}, {"username", username}, {"password", password}, {"encrypted_key", encrypted_key}},
          {"email", "username", "password", "encrypted_key"}, certificate);
}

QString APIClient::get_important_news() {
    const HttpResponse response = _http.get(_request(QStringLiteral("/important_news")));
    // An answer without a "message" text gives an empty string, not an error; a body that is not a
    // JSON object still throws.
    return optional_text(parse_json_object(response.body, QStringLiteral("/important_news")),
                         QStringLiteral("message"));
}

void APIClient::set_profile(const ConfigProfile& profile) {
    _profile = profile;
}

std::optional<QJsonObject> fetch_remote_config(std::chrono::milliseconds timeout) {
    return fetch_remote_config(ConfigProfile::standard(), timeout);
}

std::optional<QJsonObject> fetch_remote_config(const ConfigProfile& profile, std::chrono::milliseconds timeout) {
    // Reading the login is inside the try as well, so a std::exception from the store ends in the
    // printed line and nullopt just as a network failure does.
    try {
        HttpRequest request;
        request.url = API_BASE_URL() + QStringLiteral("/get_config");
        // The same limit serves for connecting and for silence, not for the whole call: with the
        // default 3 s, a slow but steady answer can take longer than 3 s in all.
        request.timeouts = {timeout, timeout};
        if (const auto creds = ConfigManager::read_only(profile).get_mqtt_creds()) {
            request.basic_auth = qMakePair(creds->username, creds->password);
        }
        HttpClient http;
        return parse_json_object(http.get(request).body, QStringLiteral("/get_config"));
    } catch (const std::exception& error) {
        // fromUtf8 matches toStdString, which produced UTF-8 for the ApiError texts built from a
        // QString.
        print_line(QStringLiteral("⚠️ Could not fetch remote config: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

PeriodicCalls::PeriodicCalls(ConfigProfile profile, QString base_url)
    : _profile(std::move(profile)), _base_url(std::move(base_url)) {
    // Must happen before store() copies or reads _profile, or the configuration store would be
    // built on the credential store that does not remember.
    _profile.store = make_remembering_store(_profile.store);
}

PeriodicCalls::~PeriodicCalls() = default;

// The returned reference is good only until a later call finds another base address, because the
// client is then destroyed and rebuilt. Fetch it anew for each run instead of keeping it.
APIClient& PeriodicCalls::api() {
    const QString base = _base_url.isEmpty() ? API_BASE_URL() : _base_url;
    // _api_base holds the address as configured, not as trimmed by the client. Comparing with
    // base_url() instead would see "base/" and "base" as different and drop the open connection at
    // every call.
    if (!_api || _api_base != base) {
        _api.emplace(base);
        _api_base = base;
    }
    return *_api;
}

ConfigManager& PeriodicCalls::store() {
    // Built on first use and then kept for the life of this object, which is what lets the
    // remembered login serve later runs.
    if (!_store) {
        _store = std::make_unique<ConfigManager>(_profile, ConfigManager::Access::read_only);
    }
    return *_store;
}

} // namespace ostrelo
