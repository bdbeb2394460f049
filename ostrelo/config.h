#pragma once

// What the client keeps between runs, and the constants several subsystems share.
// ConfigManager reads the JSON configuration file once when it is made and keeps its own copy; the
// credential store is read afresh at every call. Writes happen on the GUI thread through the main
// window's long-lived object; objects made on any other thread are read-only and write nothing, not
// even when they are made.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace ostrelo {

class CredentialStore;

inline constexpr auto APP_VERSION = "v2.0";
inline constexpr auto KEYRING_SERVICE = "Ostrelo";
inline constexpr int SEND_TIMEOUT = 60;                 // seconds, relay upload request
inline constexpr int RECV_TIMEOUT = 60;                 // seconds, download request
inline constexpr int WH_TIMER_INTERVAL = 5000;          // ms, wormhole member poll
inline constexpr int EXPIRY_TIMER_INTERVAL = 60000;     // ms, wormhole expiry tick
inline constexpr int REFRESH_INTERVAL = 10000;          // ms, device list, news, still-registered check
inline constexpr int CLIPBOARD_CHECK_INTERVAL_MS = 500; // ms, clipboard poll
inline constexpr int FILE_DOWNLOAD_CHUNK_SIZE = 65536;  // bytes, read size of unencrypted relay uploads

// The shared locations depend on the environment (the home directory, run-time settings), so they are
// evaluated at each call rather than fixed at start-up.

// The service origin without trailing slash: OSTRELO_API_BASE_URL when set, else the build's default.
QString API_BASE_URL();
// An extra CA certificate file that HTTPS calls trust besides the system's (OSTRELO_CA_FILE), or "".
QString extra_ca_file();
// "~/.clipboard_sync", its "config.json", and the "icons" folder of the installed application.
QString CONFIG_DIR();
QString CONFIG_FILE();
QString ICON_DIR();

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UserRecord {
    QString email;
    QString username;
};

struct MqttCreds {
    QString username;
    QString password;
    QString ca_path;
    QString cert_path;
    QString key_path;
};

// Where one client's state lives: its configuration folder, the service name of its credential-store
// entries and the store. One program has one (standard()); a process that runs several sessions (tests,
// tools) gives each its own.
struct ConfigProfile {
    QString dir;
    QString keyring_service;
    std::shared_ptr<CredentialStore> store;

    // CONFIG_DIR(), KEYRING_SERVICE and the default credential store, as they are now.
    static ConfigProfile standard();
    QString config_file() const { return dir + QStringLiteral("/config.json"); }
    QString pem_dir() const { return dir + QStringLiteral("/pems"); }
    QString receive_dir() const { return dir + QStringLiteral("/received"); }
};

class ConfigManager {
public:
    enum class Access {
        // Creates CONFIG_DIR (not its parents) with mode 0700 and loads CONFIG_FILE, or writes a new one.
        // A file that cannot be parsed is moved aside (kept as "config.json.corrupt") and replaced by the
        // default, with one line on standard output. Throws ConfigError when the folder or file cannot
        // be made.
        read_write,
        // Loads CONFIG_FILE when it exists and parses, else starts from the default in memory; touches
        // no file or folder. Every write (file or credential store) throws ConfigError.
        read_only,
    };

    // Read-write on the application's main (GUI) thread, read-only on any other thread. Uses the
    // default credential store.
    ConfigManager();
    explicit ConfigManager(std::shared_ptr<CredentialStore> store, Access access = Access::read_write);
    explicit ConfigManager(ConfigProfile profile, Access access = Access::read_write);
    // A short-lived store for reading the credentials or the key, from any thread.
    static ConfigManager read_only();
    static ConfigManager read_only(const ConfigProfile& profile);
    const ConfigProfile& profile() const { return _profile; }
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // `creds` is a sign-in or sign-up answer with Base64 PEM texts `ca`, `cert`, `key`, and `username`
    // and `password`. Replaces the PEM folder, records the paths, then stores the MQTT login.
    void save_ssl_creds(const QJsonObject& creds);
    QJsonObject get_ssl_paths() const;

    void save_user(const QString& email, const QString& username);
    std::optional<UserRecord> get_user() const;

    void set_device_id(const QString& device_id);
    std::optional<QString> get_device_id() const;

    std::optional<MqttCreds> get_mqtt_creds() const;

    // Sign-out: the file back to its default, the PEM folder and every credential-store entry gone.
    void clear_all();

    void save_e2e_key(const QString& key_b64);
    // The 32-byte account key, or nothing when no key is stored.
    std::optional<QByteArray> get_e2e_key() const;

    QString get_transfer_mode() const;
    void set_transfer_mode(const QString& mode);
    bool get_notif_sound() const;
    void set_notif_sound(bool enabled);
    QString get_download_dir() const;
    void set_download_dir(const QString& path);
    // Whether text that a password manager marks as secret is sent like any other; off by default.
    bool get_sync_secrets() const;
    void set_sync_secrets(bool enabled);

    // The in-memory copy of the configuration file.
    QJsonObject data() const { return _data; }
    bool is_read_only() const { return _access == Access::read_only; }

private:
    void _load();
    void _write() const;
    void _check_writable() const;
    void _set_setting(const QString& key, const QJsonValue& value);
    QJsonValue _setting(const QString& key) const;
    std::optional<QString> _get_secret(const QString& key) const;

    ConfigProfile _profile;
    std::shared_ptr<CredentialStore> _store;
    Access _access;
    QJsonObject _data;
};

// The configuration file's bytes for a JSON object: 2-space indentation, known keys in their order.
QByteArray config_file_bytes(const QJsonObject& data);

} // namespace ostrelo
