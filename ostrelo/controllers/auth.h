#pragma once

// Sign-in, the two-step sign-up and the password reset, between the account pages and the service.
// Results go to the configuration store; outcomes are reported through signals, which are delivered
// before each operation returns. GUI thread only; holds the client and store it was given, nothing else.

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace ostrelo {

class APIClient;
class ConfigManager;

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
    // one that the service accepted. Never fails; any error leaves the device in plaintext mode.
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
