/*
 * Carries out sign-in, sign-up and password reset against the service and turns a failed call into
 * an error signal with words for the user. Sign-in and sign-up share one order: the answer's
 * credentials are stored first and the account key is set up last, because the key calls present
 * the certificate those credentials brought. The service keeps the account key wrapped under the
 * MQTT password, so a device either unwraps that copy or creates the first one. A failed key setup
 * is printed rather than signalled, and the sign-in still completes.
 */
#include "ostrelo/controllers/auth.h"

#include "ostrelo/api_client.h"
#include "ostrelo/config.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/failure.h"
#include "ostrelo/platform.h"

namespace ostrelo {
namespace {

// A missing key gives an undefined value, which is not a string, so missing, null, numeric and
// empty values all end in the same ApiError.
QString required_text(const QJsonObject& answer, const QString& key) {
    const QJsonValue value = answer.value(key);
    if (!value.isString() || value.toString().isEmpty()) {
        throw ApiError(QStringLiteral("The credentials answer has no %1").arg(key).toStdString());
    }
    return value.toString();
}

// The words for a failed call: the kinds that read the same everywhere, else `fallback` (when given) or
// `prefix` with the service's reason.
QString in_words(const std::exception& failure, const QString& prefix, const QString& fallback = QString(),
                 Failure::Kind fallback_for = Failure::Kind::other) {
    const Failure f = Failure::of(failure);
    if (const QString common = f.common_words(); !common.isEmpty()) {
        return prefix.isEmpty() ? common : prefix + common;
    }
    // Kind::other as `fallback_for` means the fallback fits every kind. Sign-in passes
    // `unauthorized` instead, so a failure of another kind without common words skips the fallback
    // and reads "Sign in failed: " plus the reason.
    if (!fallback.isEmpty() && (f.kind == fallback_for || fallback_for == Failure::Kind::other)) {
        return fallback;
    }
    return prefix + f.reason();
}

} // namespace

AuthController::AuthController(APIClient* api, ConfigManager* config, QObject* parent)
    : QObject(parent), _api(api), _config(config) {}

// Both texts are checked before the first write, so an answer without a username or password
// leaves the stored configuration as it was. The second check is made only for its exception.
QString AuthController::_store_credentials(const QString& email, const QJsonObject& answer) {
    const QString username = required_text(answer, QStringLiteral("username"));
    required_text(answer, QStringLiteral("password"));
    _config->save_user(email, username);
    _config->save_ssl_creds(answer);
    return username;
}

void AuthController::sign_in(const QString& email, const QString& password) {
    QJsonObject answer;
    QString username;
    try {
        answer = _api->sign_in(email, password);
        username = _store_credentials(email, answer);
        // Handles its own exceptions, so a key failure does not reach the catch below and sign-in
        // still succeeds.
        _init_e2e_key(email, username, answer.value(QStringLiteral("password")).toString());
    } catch (const std::exception& failure) {
        // A refused password reads as always; an unreachable service, a wait or a missing store say so.
        Q_EMIT error(in_words(failure, QStringLiteral("Sign in failed: "),
                              QStringLiteral("Sign in failed. Check your email and password."),
                              Failure::Kind::unauthorized));
        return;
    }
    // Emitted outside the try block, so an exception from a directly connected slot is not
    // reported as a failed sign-in.
    Q_EMIT signed_in(email, username, answer);
}

void AuthController::sign_up_request(const QString& first, const QString& last, const QString& email,
                                     const QString& password) {
    std::optional<QString> message;
    try {
        message = _api->sign_up_request(first, last, email, password);
    } catch (const std::exception& failure) {
        // No fallback is given, so a failure without common words shows the service's reason after
        // the prefix.
        Q_EMIT error(in_words(failure, QStringLiteral("Could not send verification e-mail: ")));
        return;
    }
    // The service normally says where the code went; without a message, say it ourselves.
    Q_EMIT signup_token_sent(
        message && !message->isEmpty() ? *message : QStringLiteral("A verification code was sent to %1.").arg(email));
}

void AuthController::sign_up_verify(const QString& email, const QString& code) {
    QJsonObject answer;
    QString username;
    try {
        answer = _api->sign_up_verify(email, code);
        username = _store_credentials(email, answer);
        const QString mqtt_password = answer.value(QStringLiteral("password")).toString();
        const auto device_id = _api->register_device(email, username, mqtt_password, _detect_platform());
        // No id and an empty id count alike as failure; neither is saved, and the key setup is not
        // reached.
        if (!device_id || device_id->isEmpty()) {
            throw ApiError("The service did not return a device id");
        }
        _config->set_device_id(*device_id);
        _init_e2e_key(email, username, mqtt_password);
    } catch (const std::exception& failure) {
        // The prefix is empty and the fallback fits every kind, so the user sees either the common
        // words alone or this sentence, never the raw reason.
        Q_EMIT error(
            in_words(failure, QString(), QStringLiteral("Verification failed. Check the code and try again.")));
        return;
    }
    Q_EMIT signed_up(email, username, answer);
}

// False comes with an error signal only when the call threw; a false returned by the call itself
// is passed on without one.
bool AuthController::request_reset_token(const QString& email) {
    try {
        return _api->forgot_password(email);
    } catch (const std::exception& failure) {
        Q_EMIT error(in_words(failure, QStringLiteral("Could not send reset code: ")));
        return false;
    }
}

void AuthController::complete_reset(const QString& email, const QString& code, const QString& new_password) {
    try {
        _api->update_password(email, code, new_password);
    } catch (const std::exception& failure) {
        const Failure f = Failure::of(failure);
        // The service's own reason (a password too short, a code that expired) beats the guess.
        if (f.kind == Failure::Kind::refused && !f.service_text.isEmpty()) {
            Q_EMIT error(QStringLiteral("Password reset failed: ") + f.service_text);
        } else {
            Q_EMIT error(in_words(failure, QString(),
                                  QStringLiteral("Password reset failed. The code may be invalid or expired.")));
        }
        return;
    }
    Q_EMIT password_reset_done();
}

// The paths are looked up at each call, so this must run after the credentials are stored; a path
// that is not recorded becomes an empty string.
ClientCertificate account_certificate(const ConfigManager& config) {
    const QJsonObject paths = config.get_ssl_paths();
    return ClientCertificate{paths.value(QStringLiteral("cert_path")).toString(),
                             paths.value(QStringLiteral("key_path")).toString()};
}

QByteArray fetch_or_create_account_key(APIClient& api, const QString& email, const QString& mqtt_username,
                                       const QString& mqtt_password, const ClientCertificate& certificate,
                                       QString* outcome) {
    // An answer without `encrypted_key` reads as empty text, which is taken below to mean that the
    // account has no key yet.
    const auto stored_key = [&] {
        return api.get_e2e_key(email, mqtt_username, mqtt_password, certificate)
            .value(QStringLiteral("encrypted_key"))
            .toString();
    };
    const auto unwrap = [&](const QString& wrapped) {
        QByteArray key = e2e_crypto::unwrap_key(wrapped, mqtt_password);
        // Anything but 32 bytes could never encrypt; it must not become this device's key.
        if (key.size() != e2e_crypto::KEY_SIZE) {
            throw e2e_crypto::CryptoError("the stored account key has " + std::to_string(key.size()) +
                                          " bytes instead of 32");
        }
        return key;
    };
    const QString fetched = QStringLiteral("[E2E] Key fetched from server and unwrapped — encryption active");
    const QString wrapped = stored_key();
    if (!wrapped.isEmpty()) {
        if (outcome != nullptr) {
            *outcome = fetched;
        }
        // A stored key that cannot be unwrapped ends in an exception, not in a new key: generation
        // is reached only when the service returned none.
        return unwrap(wrapped);
    }
    QByteArray key = e2e_crypto::generate_key();
    // The service must hold the wrapped key before this device encrypts with it.
    try {
        api.store_e2e_key(email, mqtt_username, mqtt_password, e2e_crypto::wrap_key(key, mqtt_password), certificate);
    } catch (const HttpError& refused) {
        // The service stores the first key only: another device of the account stored one between the two
        // calls, and that key is the account's.
        if (refused.status() != 409) {
            // The generated key is dropped here, so a key the service did not accept is never
            // returned to the caller.
            throw;
        }
        if (outcome != nullptr) {
            *outcome = fetched;
        }
        // Say devices A and B both find no key and A stores K1 first: B's store gets 409, B drops
        // its own key, fetches again and returns K1, so both encrypt with the same key.
        return unwrap(stored_key());
    }
    if (outcome != nullptr) {
        *outcome = QStringLiteral("[E2E] New key generated and stored on server — encryption active");
    }
    return key;
}

void AuthController::_init_e2e_key(const QString& email, const QString& mqtt_username, const QString& mqtt_password) {
    try {
        // A key already in the credential store ends the setup without any call to the service.
        if (_config->get_e2e_key()) {
            print_line(QStringLiteral("[E2E] Key already cached locally — encryption active"));
            return;
        }
        // The key calls present the account's certificate, written by _store_credentials before this runs.
        QString outcome;
        const QByteArray key = fetch_or_create_account_key(*_api, email, mqtt_username, mqtt_password,
                                                           account_certificate(*_config), &outcome);
        // Reached only with a 32-byte key that the service also holds; `outcome` is printed after
        // the save, so activation is not announced for a key that was not kept.
        _config->save_e2e_key(QString::fromLatin1(key.toBase64()));
        print_line(outcome);
    } catch (const std::exception& failure) {
        print_line(QStringLiteral("[E2E] Key init failed — nothing is sent until it succeeds: ") +
                   QString::fromUtf8(failure.what()));
    }
}

} // namespace ostrelo
