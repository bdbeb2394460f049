#pragma once

// The account's device list on the service: refresh, rename, remove, and whether this device is still
// registered. Holds no list of its own; reports through signals delivered before each call returns.
// GUI thread only. The MQTT password is read from the configuration store at every call.

#include <QJsonArray>
#include <QObject>
#include <QString>

namespace ostrelo {

class APIClient;
class ConfigManager;

class DeviceController : public QObject {
    Q_OBJECT
public:
    DeviceController(APIClient* api, ConfigManager* config, QObject* parent = nullptr);

    void refresh(const QString& email, const QString& username);
    void rename(const QString& email, const QString& username, const QString& device_id, const QString& alias);
    void remove(const QString& email, const QString& username, const QString& device_id);
    // False only when a list arrived and lacks `device_id`; any failure counts as still registered.
    bool check_still_registered(const QString& email, const QString& username, const QString& device_id);

Q_SIGNALS:
    void devices_updated(const QJsonArray& devices);
    void device_removed(const QString& device_id);
    void device_renamed();
    void error(const QString& message);

private:
    QString _mqtt_password() const;

    APIClient* _api;
    ConfigManager* _config;
};

} // namespace ostrelo
