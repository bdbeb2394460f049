#pragma once

// Sign-in, the two-step sign-up and the password reset, between the account pages and the service.
// Results go to the configuration store; outcomes are reported through signals, which are delivered
// before each operation returns. GUI thread only; holds the client and store it was given, nothing else.

#include "ostrelo/api_client.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace ostrelo {

class APIClient;
class ConfigManager;

// The account key as the service holds it (unwrapped with the MQTT password), or, when it holds none, a new
// one that the service has stored. `outcome` gets the diagnostic line. Throws on any failure; stores nothing
// on this device. Any thread, with a client of its own.
QByteArray fetch_or_create_account_key(APIClient& api, const QString& email, const QString& mqtt_username,
                                       const QString& mqtt_password, const ClientCertificate& certificate,
                                       QString* outcome = nullptr);
// The account's TLS client certificate as the store names its files; the key calls present it.
ClientCertificate account_certificate(const ConfigManager& config);

class AuthController : public QObject {
    Q_OBJECT
public:
    AuthController(APIClient* api, ConfigManager* config, QObject* parent = nullptr);

    void sign_in(const QString& email, const QString& password);
    void sign_up_request(const QString& first, const QString& last, const QString& email, const QString& password);
    void sign_up_verify(const QString& email, const QString& code);
    bool request_reset_token(const QString& email);
    void complete_reset(const QString& email, const QString& code, const QString& new_password);

    // Makes sure this device holds the account key: the cached one, the service's unwrapped, or a new
    // one that the service accepted. Never fails to its caller: after an error the device holds no key,
    // sends nothing it would have to send in the clear, and the session tries again
    // (fetch_or_create_account_key).
    void _init_e2e_key(const QString& email, const QString& mqtt_username, const QString& mqtt_password);

Q_SIGNALS:
    void signed_in(const QString& email, const QString& username, const QJsonObject& credentials);
    void signed_up(const QString& email, const QString& username, const QJsonObject& credentials);
    void signup_token_sent(const QString& message);
    void password_reset_done();
    void error(const QString& message);

private:
    // Stores the user and the MQTT login of a credentials answer; returns its user name.
    QString _store_credentials(const QString& email, const QJsonObject& answer);

    APIClient* _api;
    ConfigManager* _config;
};

} // namespace ostrelo
