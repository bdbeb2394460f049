/*
 * Keeps the client's state in two places: a JSON file for settings and certificate paths, and a
 * credential store for the login, device id and keys. Constructing a ConfigManager loads the file
 * into _data, and the file-backed getters answer from that copy, so a change on disk made by
 * another object is not noticed. Changes to the file go through _data first and then _write, which
 * replaces the whole file. Public methods that change anything call _check_writable before they
 * touch memory, disk or the store, so a read-only object throws ConfigError with nothing altered.
 */
#include "ostrelo/config.h"

#include "ostrelo/credential_store.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/json_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringList>
#include <QThread>

namespace ostrelo {
namespace {

// Mode 0600: the owner can read and write, and group and others get nothing. It is used for the
// configuration file and the PEM files, one of which is the private key.
constexpr QFileDevice::Permissions OWNER_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions OWNER_DIR = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

const QString MQTT_SSL = QStringLiteral("mqtt_ssl");
const QString SETTINGS = QStringLiteral("settings");
const QString DEFAULT_TRANSFER_MODE = QStringLiteral("automatic");

// Credential-store entries, in the order clear_all deletes them.
const QStringList SECRET_ENTRIES = {
    QStringLiteral("user_email"),    QStringLiteral("user_username"), QStringLiteral("device_id"),
    QStringLiteral("mqtt_username"), QStringLiteral("mqtt_password"), QStringLiteral("e2e_key"),
};

// The list mixes levels: the first two names are top-level keys, the three paths sit inside
// mqtt_ssl and the rest inside settings. MQTT_SSL and SETTINGS must stay defined above it, because
// these file-level objects are initialised in the order they appear.
const QStringList CONFIG_KEY_ORDER = {
    MQTT_SSL,
    SETTINGS,
    QStringLiteral("ca_path"),
    QStringLiteral("cert_path"),
    QStringLiteral("key_path"),
    QStringLiteral("transfer_mode"),
    QStringLiteral("notif_sound"),
    QStringLiteral("download_dir"),
    QStringLiteral("sync_secrets"),
};

// There is no settings object here; the getters supply their own defaults until _set_setting
// creates one.
QJsonObject default_data() {
    return QJsonObject{{MQTT_SSL, QJsonObject{}}};
}

// Only the GUI thread's store may write; before the application object exists there is only that thread.
bool on_main_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

// QFile::rename refuses to overwrite an existing file, so the name has to be unused. If
// config.json.corrupt is already there, the next candidates are config.json.corrupt-2, then
// config.json.corrupt-3, and earlier damaged copies survive.
QString free_corrupt_name(const QString& path) {
    QString candidate = path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo::exists(candidate); ++n) {
        candidate = path + QStringLiteral(".corrupt-") + QString::number(n);
    }
    return candidate;
}

// Writes through a temporary file in the same folder and renames it over the target, so a crash
// leaves the old or the new file, never a truncated one.
void write_file_atomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw ConfigError("Could not write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    // Set while the temporary file is still empty, so the content is never in a file with wider
    // permissions.
    file.setPermissions(OWNER_FILE);
    // A short write also counts as failure. Without a successful commit the target keeps its old
    // content, and QSaveFile discards the temporary file when it goes out of scope.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        throw ConfigError("Could not write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    QFile::setPermissions(path, OWNER_FILE);
}

} // namespace

QString API_BASE_URL() {
    QString url = qEnvironmentVariable("OSTRELO_API_BASE_URL");
    if (url.isEmpty()) {
        url = QStringLiteral(OSTRELO_DEFAULT_API_BASE_URL);
    }
    // Applies to the default as well as to the environment value, and strips repeated slashes: a
    // value ending in "//" loses both. Callers can therefore append a path that starts with a
    // slash.
    while (url.endsWith(QLatin1Char('/'))) {
        url.chop(1);
    }
    return url;
}

QString extra_ca_file() {
    return qEnvironmentVariable("OSTRELO_CA_FILE");
}

QString CONFIG_DIR() {
    return QDir::homePath() + QStringLiteral("/.clipboard_sync");
}

QString CONFIG_FILE() {
    return CONFIG_DIR() + QStringLiteral("/config.json");
}

QString ICON_DIR() {
    const QString override_dir = qEnvironmentVariable("OSTRELO_ICON_DIR");
    if (!override_dir.isEmpty()) {
        return override_dir;
    }
    // Installed: <prefix>/bin/ostrelo with icons in <prefix>/share/ostrelo/icons.
    const QString app_dir =
        QCoreApplication::instance() != nullptr ? QCoreApplication::applicationDirPath() : QString();
    // cleanPath resolves the ".." textually: with the program in /usr/bin the result is
    // /usr/share/ostrelo/icons.
    return QDir::cleanPath(app_dir + QStringLiteral("/../share/ostrelo/icons"));
}

QByteArray config_file_bytes(const QJsonObject& data) {
    return write_json(data, CONFIG_KEY_ORDER, 2);
}

ConfigManager::ConfigManager()
    : ConfigManager(default_credential_store(), on_main_thread() ? Access::read_write : Access::read_only) {}

ConfigManager ConfigManager::read_only() {
    return ConfigManager(default_credential_store(), Access::read_only);
}

ConfigManager ConfigManager::read_only(const ConfigProfile& profile) {
    return ConfigManager(profile, Access::read_only);
}

ConfigProfile ConfigProfile::standard() {
    return ConfigProfile{CONFIG_DIR(), QString::fromLatin1(KEYRING_SERVICE), default_credential_store()};
}

ConfigManager::ConfigManager(std::shared_ptr<CredentialStore> store, Access access)
    : ConfigManager(ConfigProfile{CONFIG_DIR(), QString::fromLatin1(KEYRING_SERVICE), std::move(store)}, access) {}

// _store is initialised from _profile.store and not from the parameter, which has already been
// moved from. This relies on _profile being declared before _store in the class.
ConfigManager::ConfigManager(ConfigProfile profile, Access access)
    : _profile(std::move(profile)), _store(_profile.store), _access(access) {
    if (_access == Access::read_only) {
        _load();
        return;
    }
    const QString dir = _profile.dir;
    // mkdir creates one level only, so a missing parent folder ends in the exception.
    if (!QFileInfo(dir).isDir() && !QDir().mkdir(dir)) {
        throw ConfigError("Could not create the configuration folder " + dir.toStdString());
    }
    // Runs for an existing folder too, so each read-write construction brings its mode back to
    // 0700. It comes before _load, which may have to create the file inside this folder.
    QFile::setPermissions(dir, OWNER_DIR);
    _load();
}

ConfigManager::~ConfigManager() = default;

// Ends in one of three ways: _data holds the parsed file, _data holds the default, or ConfigError
// is thrown. Only a read-write object also puts the default on disk.
void ConfigManager::_load() {
    const QString path = _profile.config_file();
    QFile file(path);
    if (!file.exists()) {
        _data = default_data();
        if (!is_read_only()) {
            _write();
        }
        return;
    }
    // A file that exists but cannot be opened throws in either access mode and stays in place;
    // only content that fails to parse is replaced by the default.
    if (!file.open(QIODevice::ReadOnly)) {
        throw ConfigError("Could not read " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse_error);
    file.close();
    // Valid JSON is not enough: a file containing just [] parses without error but is no object,
    // and is handled as damaged.
    if (parse_error.error == QJsonParseError::NoError && document.isObject()) {
        _data = document.object();
        return;
    }
    if (is_read_only()) {
        // Moving the file aside is left to the GUI thread's store, which writes the new one.
        _data = default_data();
        return;
    }
    // A damaged file must not keep the application from starting, and must not be lost either.
    const QString reason =
        parse_error.error != QJsonParseError::NoError ? parse_error.errorString() : QStringLiteral("not a JSON object");
    const QString kept_as = free_corrupt_name(path);
    // The move has to succeed before the default is written, otherwise _write would replace the
    // only copy of the damaged file.
    if (!QFile::rename(path, kept_as)) {
        throw ConfigError("Could not parse " + path.toStdString() + " (" + reason.toStdString() +
                          ") and could not move it aside");
    }
    print_line(QStringLiteral("Configuration file %1 could not be read (%2); kept it as %3 and started from defaults")
                   .arg(path, reason, kept_as));
    _data = default_data();
    _write();
}

void ConfigManager::_check_writable() const {
    if (is_read_only()) {
        throw ConfigError("This configuration store is read-only: changes are made on the GUI thread");
    }
}

void ConfigManager::_write() const {
    _check_writable();
    write_file_atomically(_profile.config_file(), config_file_bytes(_data));
}

// Works in stages: decode the three PEM texts, rebuild the folder, record the paths in the file,
// then store the login. An exception in one stage keeps the later ones from running.
void ConfigManager::save_ssl_creds(const QJsonObject& creds) {
    _check_writable();
    // Decode everything first, so a bad answer leaves the stored credentials untouched.
    const QStringList names = {QStringLiteral("ca"), QStringLiteral("cert"), QStringLiteral("key")};
    QList<QByteArray> pems;
    for (const QString& name : names) {
        const QJsonValue value = creds.value(name);
        if (!value.isString()) {
            throw ConfigError("The credentials answer has no " + name.toStdString() + " file");
        }
        // The abort option matters because Qt's default decoding skips invalid characters and
        // would return altered bytes instead of an error.
        const auto decoded =
            QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            throw ConfigError("The credentials answer's " + name.toStdString() + " file is not valid Base64");
        }
        pems.append(*decoded);
    }
    // A missing or non-string value becomes an empty string here and raises no error;
    // get_mqtt_creds later treats an empty login as none.
    const QString username = creds.value(QStringLiteral("username")).toString();
    const QString password = creds.value(QStringLiteral("password")).toString();

    QDir pems_dir(_profile.pem_dir());
    if (pems_dir.exists() && !pems_dir.removeRecursively()) {
        throw ConfigError("Could not remove " + _profile.pem_dir().toStdString());
    }
    if (!QDir().mkdir(_profile.pem_dir())) {
        throw ConfigError("Could not create " + _profile.pem_dir().toStdString());
    }
    QFile::setPermissions(_profile.pem_dir(), OWNER_DIR);
    QJsonObject paths;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString path = _profile.pem_dir() + QLatin1Char('/') + names[i] + QStringLiteral(".pem");
        write_file_atomically(path, pems[i]);
        // For "ca" this writes ca.pem and records it under ca_path, the key that get_mqtt_creds
        // looks up. Renaming an entry in names would break that link.
        paths.insert(names[i] + QStringLiteral("_path"), path);
    }
    // Replaces the whole mqtt_ssl object, so no path from an earlier sign-in remains. It follows
    // the loop so that the recorded paths point to files already written.
    _data.insert(MQTT_SSL, paths);
    _write();
    _store->set(_profile.keyring_service, QStringLiteral("mqtt_username"), username);
    _store->set(_profile.keyring_service, QStringLiteral("mqtt_password"), password);
}

QJsonObject ConfigManager::get_ssl_paths() const {
    return _data.value(MQTT_SSL).toObject();
}

void ConfigManager::save_user(const QString& email, const QString& username) {
    _check_writable();
    _store->set(_profile.keyring_service, QStringLiteral("user_email"), email);
    _store->set(_profile.keyring_service, QStringLiteral("user_username"), username);
}

std::optional<QString> ConfigManager::_get_secret(const QString& key) const {
    return _store->get(_profile.keyring_service, key);
}

// Both entries must be present and non-empty; half a record counts as no user.
std::optional<UserRecord> ConfigManager::get_user() const {
    const auto email = _get_secret(QStringLiteral("user_email"));
    const auto username = _get_secret(QStringLiteral("user_username"));
    if (!email || !username || email->isEmpty() || username->isEmpty()) {
        return std::nullopt;
    }
    return UserRecord{*email, *username};
}

void ConfigManager::set_device_id(const QString& device_id) {
    _check_writable();
    _store->set(_profile.keyring_service, QStringLiteral("device_id"), device_id);
}

std::optional<QString> ConfigManager::get_device_id() const {
    return _get_secret(QStringLiteral("device_id"));
}

// Combines the paths held in memory with a login read from the credential store at this call. With
// no recorded paths it returns before asking the store. Whether the PEM files still exist is not
// checked.
std::optional<MqttCreds> ConfigManager::get_mqtt_creds() const {
    const QJsonObject paths = get_ssl_paths();
    if (paths.isEmpty()) {
        return std::nullopt;
    }
    const auto username = _get_secret(QStringLiteral("mqtt_username"));
    const auto password = _get_secret(QStringLiteral("mqtt_password"));
    if (!username || !password || username->isEmpty() || password->isEmpty()) {
        return std::nullopt;
    }
    return MqttCreds{*username, *password, paths.value(QStringLiteral("ca_path")).toString(),
                     paths.value(QStringLiteral("cert_path")).toString(),
                     paths.value(QStringLiteral("key_path")).toString()};
}

void ConfigManager::clear_all() {
    _check_writable();
    QFile::remove(_profile.config_file());
    QDir pems_dir(_profile.pem_dir());
    if (pems_dir.exists()) {
        pems_dir.removeRecursively();
    }
    // Must precede _write, which saves whatever _data holds. Since the default has no settings
    // object, preferences such as the download folder and transfer mode also return to their
    // defaults.
    _data = default_data();
    _write();
    for (const QString& entry : SECRET_ENTRIES) {
        _store->remove(_profile.keyring_service, entry);
    }
}

void ConfigManager::save_e2e_key(const QString& key_b64) {
    _check_writable();
    _store->set(_profile.keyring_service, QStringLiteral("e2e_key"), key_b64);
}

// Separates two cases for the caller: an absent or empty entry gives nullopt, while an entry that
// is not valid Base64 throws ConfigError.
std::optional<QByteArray> ConfigManager::get_e2e_key() const {
    const auto stored = _get_secret(QStringLiteral("e2e_key"));
    if (!stored || stored->isEmpty()) {
        return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(stored->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw ConfigError("The stored end-to-end key is not valid Base64");
    }
    return *decoded;
}

// A missing settings object or key yields an undefined value and no error. The getters test the
// type, so a value of the wrong type falls back to the default just like a missing one.
QJsonValue ConfigManager::_setting(const QString& key) const {
    return _data.value(SETTINGS).toObject().value(key);
}

void ConfigManager::_set_setting(const QString& key, const QJsonValue& value) {
    _check_writable();
    // toObject returns a copy, so the changed object has to be inserted back into _data before
    // writing. When settings does not exist yet, the copy starts empty and the insert creates it.
    QJsonObject settings = _data.value(SETTINGS).toObject();
    settings.insert(key, value);
    _data.insert(SETTINGS, settings);
    _write();
}

QString ConfigManager::get_transfer_mode() const {
    const QJsonValue value = _setting(QStringLiteral("transfer_mode"));
    // Any string is passed on as it is; the mode is not compared with a list of known ones.
    return value.isString() ? value.toString() : DEFAULT_TRANSFER_MODE;
}

void ConfigManager::set_transfer_mode(const QString& mode) {
    _set_setting(QStringLiteral("transfer_mode"), mode);
}

bool ConfigManager::get_notif_sound() const {
    const QJsonValue value = _setting(QStringLiteral("notif_sound"));
    // Only a JSON boolean can turn the sound off; the string "false" in a hand-edited file still
    // gives true.
    return value.isBool() ? value.toBool() : true;
}

void ConfigManager::set_notif_sound(bool enabled) {
    _set_setting(QStringLiteral("notif_sound"), enabled);
}

QString ConfigManager::get_download_dir() const {
    const QJsonValue value = _setting(QStringLiteral("download_dir"));
    return value.isString() ? value.toString() : QDir::homePath() + QStringLiteral("/Downloads");
}

void ConfigManager::set_download_dir(const QString& path) {
    _set_setting(QStringLiteral("download_dir"), path);
}

bool ConfigManager::get_sync_secrets() const {
    const QJsonValue value = _setting(QStringLiteral("sync_secrets"));
    // Fails towards off: only a JSON true enables it, while 1, "true" or a missing key give false.
    return value.isBool() && value.toBool();
}

void ConfigManager::set_sync_secrets(bool enabled) {
    _set_setting(QStringLiteral("sync_secrets"), enabled);
}

} // namespace ostrelo
