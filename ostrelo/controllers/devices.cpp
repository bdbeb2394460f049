/*
 * Every operation reads the stored credentials and makes its service call inside one try block, so
 * missing credentials and a failed request take the same path. For the three commands that path
 * ends in the error signal and an early return, which means a call emits either its success signal
 * or an error. The registration check emits nothing and answers through its return value.
 */
#include "ostrelo/controllers/devices.h"

#include "ostrelo/api_client.h"
#include "ostrelo/config.h"

#include <QJsonObject>

namespace ostrelo {

DeviceController::DeviceController(APIClient* api, ConfigManager* config, QObject* parent)
    : QObject(parent), _api(api), _config(config) {}

// Throws instead of returning an empty password, so callers need no check of their own; call it
// inside their try block.
QString DeviceController::_mqtt_password() const {
    const auto creds = _config->get_mqtt_creds();
    if (!creds) {
        throw ApiError("MQTT credentials missing; please sign in again");
    }
    return creds->password;
}

void DeviceController::refresh(const QString& email, const QString& username) {
    QJsonArray devices;
    try {
        devices = _api->get_devices(email, username, _mqtt_password());
    } catch (const std::exception& failure) {
        Q_EMIT error(QString::fromUtf8(failure.what()));
        return;
    }
    Q_EMIT devices_updated(devices);
}

void DeviceController::rename(const QString& email, const QString& username, const QString& device_id,
                              const QString& alias) {
    try {
        _api->set_device_alias(email, username, _mqtt_password(), device_id, alias);
    } catch (const std::exception& failure) {
        Q_EMIT error(QString::fromUtf8(failure.what()));
        return;
    }
    Q_EMIT device_renamed();
}

// Reads the whole credentials record rather than just the password, because the client certificate
// for this request is built from it too.
void DeviceController::remove(const QString& email, const QString& username, const QString& device_id) {
    try {
        const auto creds = _config->get_mqtt_creds();
        if (!creds) {
            throw ApiError("MQTT credentials missing; please sign in again");
        }
        _api->remove_device(email, username, creds->password, device_id, client_certificate(*creds));
    } catch (const std::exception& failure) {
        Q_EMIT error(QString::fromUtf8(failure.what()));
        return;
    }
    Q_EMIT device_removed(device_id);
}

// Entries are read in order and the first match ends the search. With ids "a", "b", asking for "b"
// gives true and "c" gives false; an empty list gives false as well.
bool DeviceController::check_still_registered(const QString& email, const QString& username, const QString& device_id) {
    try {
        const QJsonArray devices = _api->get_devices(email, username, _mqtt_password());
        for (const QJsonValue& device : devices) {
            const QJsonValue id = device.toObject().value(QStringLiteral("device_id"));
            if (!id.isString()) {
                return true; // a list we cannot read is a failed check, never a sign-out
            }
            if (id.toString() == device_id) {
                return true;
            }
        }
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace ostrelo
