// Loading config.json: any bytes in the file must give a working ConfigManager. A JSON object is taken as it
// is and left on disk untouched; anything else is moved aside unchanged and replaced by the default. After a
// setter rewrites the file, everything else in it must read back the same, numbers included, and a second
// ConfigManager must load what the first one holds.

#include "ostrelo/config.h"
#include "ostrelo/credential_store.h"
#include "tests/fuzz/targets/fuzz_json_common.h"
#include "tests/fuzz/targets/fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <fcntl.h>
#include <unistd.h>

namespace {

using ostrelo::fuzz::check;
using ostrelo::fuzz::same_json;

std::shared_ptr<ostrelo::CredentialStore> store;

QByteArray read_file(const QString& path) {
    QFile file(path);
    check(file.open(QIODevice::ReadOnly), "cannot read " + path.toStdString());
    return file.readAll();
}

QJsonObject parse_object(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    check(error.error == QJsonParseError::NoError && document.isObject(),
          "the written configuration does not parse: " + bytes.toStdString());
    return document.object();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto home = ostrelo::fuzz::scratch_dir("ostrelo-fuzz-config");
    ::setenv("HOME", home.c_str(), 1);
    store = ostrelo::make_memory_store();
    // The note about a damaged file goes to standard output, once per such input: keep the log readable.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QDir(ostrelo::CONFIG_DIR()).removeRecursively();
    check(QDir().mkdir(ostrelo::CONFIG_DIR()), "cannot create the configuration folder");
    {
        QFile file(ostrelo::CONFIG_FILE());
        check(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(), "cannot write config.json");
    }

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    const bool valid = error.error == QJsonParseError::NoError && document.isObject();

    ostrelo::ConfigManager config(store);
    if (valid) {
        check(same_json(config.data(), document.object()), "the loaded configuration differs from the file");
        check(read_file(ostrelo::CONFIG_FILE()) == bytes, "a valid configuration file was rewritten on loading");
    } else {
        check(read_file(ostrelo::CONFIG_FILE() + QStringLiteral(".corrupt")) == bytes,
              "the damaged file was not kept unchanged");
        check(same_json(config.data(), QJsonObject{{QStringLiteral("mqtt_ssl"), QJsonObject{}}}),
              "a damaged file did not give the default configuration");
    }

    // Readers of whatever the file holds.
    (void)config.get_transfer_mode();
    (void)config.get_notif_sound();
    (void)config.get_download_dir();
    (void)config.get_ssl_paths();
    (void)config.get_mqtt_creds();

    const QJsonObject before = config.data();
    config.set_notif_sound(!config.get_notif_sound());
    const QJsonObject written = parse_object(read_file(ostrelo::CONFIG_FILE()));
    check(same_json(written, config.data()), "the rewritten file differs from the configuration in memory");
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (it.key() != QStringLiteral("settings"))
            check(same_json(written.value(it.key()), it.value()), "a setter changed " + it.key().toStdString());
    }

    const ostrelo::ConfigManager reloaded(store);
    check(same_json(reloaded.data(), config.data()), "a second load differs from the first");
    return 0;
}
