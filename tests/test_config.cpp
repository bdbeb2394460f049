/*
 * Checks how ConfigManager keeps settings on disk and secrets in a CredentialStore, and how the
 * libsecret and remembering stores behave. The state that ties things together is the HOME
 * variable and the shared store: the configuration paths follow HOME at the moment they are asked
 * for, so it has to point at a temporary folder before a manager is built. Tests change state
 * through one manager and then look at the outcome from outside, in file bytes and modes, in store
 * entries, or through a second manager on the same store. The two libsecret tests depend on the
 * environment and skip themselves where it does not fit.
 */
#include "ostrelo/config.h"
#include "ostrelo/credential_store.h"
#include "support/stdout_capture.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <thread>

using namespace ostrelo;

namespace {

using ostrelo::testing::read_file;

// Replaces whatever the file held. The return type has to be void because QVERIFY expands to a
// plain return on failure. The QFile destructor closes and flushes, so the bytes are on disk when
// the caller goes on.
void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Rebuilds the Unix mode from Qt's permission flags so that tests can compare with the usual octal
// numbers: owner read and write give 0400 | 0200 = 0600. The Owner flags are used, not the User
// ones, which describe the rights of the current user instead.
int mode_of(const QString& path) {
    const QFileDevice::Permissions p = QFileInfo(path).permissions();
    int mode = 0;
    mode |= p.testFlag(QFileDevice::ReadOwner) ? 0400 : 0;
    mode |= p.testFlag(QFileDevice::WriteOwner) ? 0200 : 0;
    mode |= p.testFlag(QFileDevice::ExeOwner) ? 0100 : 0;
    mode |= p.testFlag(QFileDevice::ReadGroup) ? 040 : 0;
    mode |= p.testFlag(QFileDevice::WriteGroup) ? 020 : 0;
    mode |= p.testFlag(QFileDevice::ExeGroup) ? 010 : 0;
    mode |= p.testFlag(QFileDevice::ReadOther) ? 04 : 0;
    mode |= p.testFlag(QFileDevice::WriteOther) ? 02 : 0;
    mode |= p.testFlag(QFileDevice::ExeOther) ? 01 : 0;
    return mode;
}

// Builds a credentials answer in which each field carries the tag, so a test can tell which save a
// value came from. The three PEM fields travel as base64: with the tag "two", cert decodes to
// "CERT two".
QJsonObject credentials_answer(const QByteArray& tag) {
    return QJsonObject{{"username", QString("user-" + QString::fromLatin1(tag))},
                       {"password", QString("mqtt-pw-" + QString::fromLatin1(tag))},
                       {"ca", QString::fromLatin1(QByteArray("CA " + tag).toBase64())},
                       {"cert", QString::fromLatin1(QByteArray("CERT " + tag).toBase64())},
                       {"key", QString::fromLatin1(QByteArray("KEY " + tag).toBase64())}};
}

} // namespace

class TestConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void first_start_writes_defaults();
    void saving_credentials_replaces_pem_folder();
    void bad_credentials_answer_changes_nothing();
    void mqtt_creds_need_paths_and_both_secrets_data();
    void mqtt_creds_need_paths_and_both_secrets();
    void clear_all_resets_everything_twice();
    void settings_persist_in_described_form();
    void non_ascii_download_dir_round_trips();
    void damaged_file_is_kept_and_defaults_used_data();
    void damaged_file_is_kept_and_defaults_used();
    void e2e_key_is_decoded();
    void worker_thread_stores_only_read_data();
    void worker_thread_stores_only_read();

    void libsecret_store_against_secret_service();
    void libsecret_store_unavailable();

private:
    // Stands in for the home folder; destroying it deletes the folder with everything the test
    // wrote.
    std::unique_ptr<QTemporaryDir> _home;
    // Shared with the managers, so a test can plant or inspect secrets behind their back.
    std::shared_ptr<CredentialStore> _store;
};

// QtTest calls this before each test function and each data row, so rows cannot see one another's
// files or secrets.
void TestConfig::init() {
    _home = std::make_unique<QTemporaryDir>();
    QVERIFY(_home->isValid());
    qputenv("HOME", _home->path().toUtf8());
    _store = make_memory_store();
}

void TestConfig::cleanup() {
    _home.reset();
}

void TestConfig::first_start_writes_defaults() {
    ConfigManager config(_store);
    // Building the manager is enough to create folder and file. Both are closed to group and
    // others.
    QCOMPARE(mode_of(CONFIG_DIR()), 0700);
    QCOMPARE(mode_of(CONFIG_FILE()), 0600);
    // The comparison is byte for byte: two spaces of indentation, no newline at the end, and no
    // settings written for values that are still at their defaults.
    QCOMPARE(read_file(CONFIG_FILE()), QByteArray("{\n  \"mqtt_ssl\": {}\n}"));
    QVERIFY(!config.get_user());
    QVERIFY(!config.get_mqtt_creds());
    QVERIFY(!config.get_device_id());
    QVERIFY(!config.get_e2e_key());
    QCOMPARE(config.get_transfer_mode(), QStringLiteral("automatic"));
    QCOMPARE(config.get_notif_sound(), true);
    QCOMPARE(config.get_sync_secrets(), false);
    QCOMPARE(config.get_download_dir(), _home->path() + "/Downloads");
    // The folder is made, never its parents.
    qputenv("HOME", (_home->path() + "/missing/home").toUtf8());
    // HOME now names a folder whose parent is missing too, so making the configuration folder
    // fails. The braces matter: ConfigManager(_store) as a statement would declare a new variable
    // named _store.
    QVERIFY_THROWS_EXCEPTION(ConfigError, ConfigManager{_store});
}

void TestConfig::saving_credentials_replaces_pem_folder() {
    ConfigManager config(_store);
    config.save_ssl_creds(credentials_answer("one"));
    const QString pems = CONFIG_DIR() + "/pems";
    // A file the manager does not know about shows whether the second save replaces the folder or
    // merely overwrites the three known files in it.
    write_file(pems + "/stale.pem", "old");
    config.save_ssl_creds(credentials_answer("two"));

    QVERIFY(!QFileInfo::exists(pems + "/stale.pem"));
    QCOMPARE(mode_of(pems), 0700);
    for (const char* name : {"ca", "cert", "key"}) {
        const QString path = pems + "/" + name + ".pem";
        QCOMPARE(mode_of(path), 0600);
        QCOMPARE(config.get_ssl_paths().value(QString::fromLatin1(name) + "_path").toString(), path);
    }
    QCOMPARE(read_file(pems + "/cert.pem"), QByteArray("CERT two"));

    // A fresh manager has to join the two halves again: the paths from the file, user name and
    // password from the store.
    const auto creds = ConfigManager(_store).get_mqtt_creds();
    QVERIFY(creds);
    QCOMPARE(creds->username, QStringLiteral("user-two"));
    QCOMPARE(creds->password, QStringLiteral("mqtt-pw-two"));
    QCOMPARE(creds->key_path, pems + "/key.pem");
    // User name and password do not appear in the file, just the paths. The keys stand in
    // alphabetical order.
    QCOMPARE(read_file(CONFIG_FILE()),
             QByteArray("{\n  \"mqtt_ssl\": {\n    \"ca_path\": \"" + pems.toUtf8() +
                        "/ca.pem\",\n    \"cert_path\": \"" + pems.toUtf8() + "/cert.pem\",\n    \"key_path\": \"" +
                        pems.toUtf8() + "/key.pem\"\n  }\n}"));
}

// Saving is all or nothing. In the bad answer ca and cert are still valid, so a save that wrote
// files while decoding them would leave "CA bad" behind before it reached the broken key.
void TestConfig::bad_credentials_answer_changes_nothing() {
    ConfigManager config(_store);
    config.save_ssl_creds(credentials_answer("good"));
    QJsonObject bad = credentials_answer("bad");
    // Spaces and exclamation marks lie outside the base64 alphabet. QByteArray::fromBase64 skips
    // such characters by default, so this passes only with strict decoding.
    bad.insert("key", "not base64 !!");
    QVERIFY_THROWS_EXCEPTION(ConfigError, config.save_ssl_creds(bad));
    bad.remove("key");
    QVERIFY_THROWS_EXCEPTION(ConfigError, config.save_ssl_creds(bad));
    QCOMPARE(read_file(CONFIG_DIR() + "/pems/ca.pem"), QByteArray("CA good"));
    QCOMPARE(config.get_mqtt_creds()->username, QStringLiteral("user-good"));
}

// A usable login needs all parts at once. The first row has both secrets but no paths, so its
// missing_secret stays unused; the other two have the paths and lose one secret each.
void TestConfig::mqtt_creds_need_paths_and_both_secrets_data() {
    QTest::addColumn<bool>("with_paths");
    QTest::addColumn<QString>("missing_secret");
    QTest::newRow("secrets only, no paths") << false << QString();
    QTest::newRow("paths, no password") << true << QStringLiteral("mqtt_password");
    QTest::newRow("paths, empty user name") << true << QStringLiteral("mqtt_username");
}

void TestConfig::mqtt_creds_need_paths_and_both_secrets() {
    QFETCH(bool, with_paths);
    QFETCH(QString, missing_secret);
    ConfigManager config(_store);
    if (with_paths) {
        config.save_ssl_creds(credentials_answer("x"));
        // The two ways a secret can be missing: the password entry is gone altogether, while the
        // user name entry exists but is empty. Both have to count as no login.
        if (missing_secret == "mqtt_password") {
            _store->remove(KEYRING_SERVICE, missing_secret);
        } else {
            _store->set(KEYRING_SERVICE, missing_secret, "");
        }
    } else {
        // Written straight to the store, since save_ssl_creds would also record the paths that
        // this row must lack.
        _store->set(KEYRING_SERVICE, "mqtt_username", "u");
        _store->set(KEYRING_SERVICE, "mqtt_password", "p");
    }
    QVERIFY(!config.get_mqtt_creds());
}

void TestConfig::clear_all_resets_everything_twice() {
    ConfigManager config(_store);
    config.save_ssl_creds(credentials_answer("x"));
    config.save_user("a@example.org", "user-x");
    config.set_device_id("dev-1");
    // The key is handed over as base64 text of 32 raw bytes.
    config.save_e2e_key(QString::fromLatin1(QByteArray(32, 'k').toBase64()));
    config.set_transfer_mode("lan only");
    QCOMPARE(config.get_user()->email, QStringLiteral("a@example.org"));
    QCOMPARE(*config.get_device_id(), QStringLiteral("dev-1"));

    config.clear_all();
    QCOMPARE(read_file(CONFIG_FILE()), QByteArray("{\n  \"mqtt_ssl\": {}\n}"));
    QVERIFY(!QFileInfo::exists(CONFIG_DIR() + "/pems"));
    // Asks the store itself and not the manager's getters, so an entry that a getter would merely
    // hide is still found. A new secret kept by the manager belongs in this list too.
    for (const char* entry :
         {"user_email", "user_username", "device_id", "mqtt_username", "mqtt_password", "e2e_key"}) {
        QVERIFY2(!_store->get(KEYRING_SERVICE, QString::fromLatin1(entry)), entry);
    }
    QCOMPARE(config.get_transfer_mode(), QStringLiteral("automatic"));
    // The second call finds neither PEM folder nor entries and still has to succeed, leaving the
    // same file.
    config.clear_all();
    QCOMPARE(read_file(CONFIG_FILE()), QByteArray("{\n  \"mqtt_ssl\": {}\n}"));
}

void TestConfig::settings_persist_in_described_form() {
    {
        // The inner scope ends this manager's life before the next one reads, so the values below
        // must have come from the file.
        ConfigManager config(_store);
        config.set_notif_sound(false);
        // Setting one value writes that value alone; the other settings stay absent and keep
        // following their defaults.
        QCOMPARE(read_file(CONFIG_FILE()),
                 QByteArray("{\n  \"mqtt_ssl\": {},\n  \"settings\": {\n    \"notif_sound\": false\n  }\n}"));
        QCOMPARE(mode_of(CONFIG_FILE()), 0600);
        // The text is kept as given, capitals included.
        config.set_transfer_mode("Cloud Only");
        config.set_sync_secrets(true);
    }
    ConfigManager reread(_store);
    QCOMPARE(reread.get_sync_secrets(), true);
    QCOMPARE(reread.get_notif_sound(), false);
    QCOMPARE(reread.get_transfer_mode(), QStringLiteral("Cloud Only"));
    // Nothing but the file itself is left in the folder: no temporary files from the atomic writes.
    QCOMPARE(QDir(CONFIG_DIR()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"});
}

void TestConfig::non_ascii_download_dir_round_trips() {
    // One character lies beyond the 16-bit range, which makes the writer produce a surrogate pair.
    const QString folder = QString::fromUtf8("/home/zoë/Téléchargements/😀");
    ConfigManager(_store).set_download_dir(folder);
    const QByteArray bytes = read_file(CONFIG_FILE());
    QVERIFY(bytes.contains(R"(zo\u00eb/T\u00e9l\u00e9chargements/\ud83d\ude00)"));
    QCOMPARE(ConfigManager(_store).get_download_dir(), folder);
}

void TestConfig::damaged_file_is_kept_and_defaults_used_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("truncated") << QByteArray("{\"mqtt_ssl\": {\"ca_pa");
    QTest::newRow("not an object") << QByteArray("[1, 2]");
    QTest::newRow("empty") << QByteArray();
    // The length is given because the first byte is zero; without it the literal would be taken as
    // an empty string and repeat the row above.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
}

void TestConfig::damaged_file_is_kept_and_defaults_used() {
    QFETCH(QByteArray, content);
    QVERIFY(QDir().mkdir(CONFIG_DIR()));
    write_file(CONFIG_FILE(), content);
    // With the name .corrupt already taken, the manager has to pick a free one, .corrupt-2, and
    // leave the earlier copy alone.
    write_file(CONFIG_FILE() + ".corrupt", "an earlier damaged file");

    // Has to start before the manager is built, because the constructor prints the message.
    ostrelo::testing::StdoutCapture capture;
    ConfigManager config(_store);
    const QByteArray printed = capture.text();

    QCOMPARE(printed.count('\n'), 1);
    QVERIFY(printed.contains("config.json.corrupt-2"));
    QCOMPARE(read_file(CONFIG_FILE() + ".corrupt-2"), content);
    QCOMPARE(read_file(CONFIG_FILE() + ".corrupt"), QByteArray("an earlier damaged file"));
    QCOMPARE(read_file(CONFIG_FILE()), QByteArray("{\n  \"mqtt_ssl\": {}\n}"));
    QCOMPARE(config.get_transfer_mode(), QStringLiteral("automatic"));
}

void TestConfig::e2e_key_is_decoded() {
    ConfigManager config(_store);
    // The bytes 00 to 1f, 32 in all. The leading zero byte would cut the key to nothing if it were
    // ever handled as a C string.
    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    config.save_e2e_key(QString::fromLatin1(key.toBase64()));
    QCOMPARE(*config.get_e2e_key(), key);
    // An empty entry reads back as no key, not as a key of zero length.
    config.save_e2e_key("");
    QVERIFY(!config.get_e2e_key());
}

void TestConfig::worker_thread_stores_only_read_data() {
    QTest::addColumn<bool>("folder");           // whether CONFIG_DIR exists
    QTest::addColumn<QByteArray>("content");    // of the configuration file; null: no file
    QTest::addColumn<QString>("transfer_mode"); // as read
    QTest::newRow("first start") << false << QByteArray() << "automatic";
    QTest::newRow("folder without file") << true << QByteArray() << "automatic";
    QTest::newRow("damaged file") << true << QByteArray("{\"mqtt_ssl\": {\"ca_pa") << "automatic";
    QTest::newRow("settings") << true << QByteArray(R"({"mqtt_ssl": {}, "settings": {"transfer_mode": "lan only"}})")
                              << "lan only";
}

// A manager that may only read has to cope with a missing folder, a missing file or a damaged one
// without repairing anything, where a writing manager would create defaults or move the damaged
// file aside.
void TestConfig::worker_thread_stores_only_read() {
    QFETCH(bool, folder);
    QFETCH(QByteArray, content);
    QFETCH(QString, transfer_mode);
    if (folder) {
        QVERIFY(QDir().mkdir(CONFIG_DIR()));
    }
    // A null array means no file at all; an empty but non-null one would create an empty file.
    if (!content.isNull()) {
        write_file(CONFIG_FILE(), content);
    }
    const auto listing = [] {
        return QDir(CONFIG_DIR()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const QStringList before = listing();

    // Carries the results out of the worker so that they are checked on the test's own thread.
    // Inside a lambda a failing QVERIFY would return from the lambda alone.
    struct Seen {
        QString failure;
        bool read_only = false;
        QString transfer_mode;
        int refused = 0;
    };
    const auto use = [](ConfigManager& config, Seen& seen) {
        seen.read_only = config.is_read_only();
        seen.transfer_mode = config.get_transfer_mode();
        // One entry for each kind of write. Their number has to match the count of refusals
        // expected below, 6.
        const std::function<void()> writes[] = {
            [&] { config.set_transfer_mode("cloud only"); },
            [&] { config.save_user("a@example.org", "user-a"); },
            [&] { config.set_device_id("dev-a"); },
            [&] { config.save_e2e_key(QString::fromLatin1(QByteArray(32, 'k').toBase64())); },
            [&] { config.save_ssl_creds(credentials_answer("worker")); },
            [&] { config.clear_all(); },
        };
        for (const auto& write : writes) {
            try {
                write();
            } catch (const ConfigError&) {
                // Any other exception leaves the lambda and ends up in the failure text, so a
                // refusal of the wrong type does not count.
                ++seen.refused;
            }
        }
    };
    const std::shared_ptr<CredentialStore> previous = default_credential_store();
    // The worker builds its manager without naming a store, so the test's own store has to be the
    // default one meanwhile.
    set_default_credential_store(_store);
    // A store made on a worker thread, as the REST and transfer helpers make them, and one asked for
    // explicitly on this (the GUI) thread.
    Seen worker;
    // The exception is caught inside the thread because one that escaped would end the process.
    // The join makes it safe to read the results afterwards.
    std::thread([&] {
        try {
            ConfigManager config;
            use(config, worker);
        } catch (const std::exception& failure) {
            worker.failure = QString::fromUtf8(failure.what());
        }
    }).join();
    Seen explicit_read_only;
    try {
        ConfigManager config = ConfigManager::read_only();
        use(config, explicit_read_only);
    } catch (const std::exception& failure) {
        explicit_read_only.failure = QString::fromUtf8(failure.what());
    }
    // Put back before the first check, since a failing check returns at once and would leave the
    // default changed for later tests.
    set_default_credential_store(previous);

    for (const Seen* seen : {&worker, &explicit_read_only}) {
        QVERIFY2(seen->failure.isEmpty(), qPrintable(seen->failure));
        QVERIFY(seen->read_only);
        QCOMPARE(seen->transfer_mode, transfer_mode);
        QCOMPARE(seen->refused, 6);
    }
    // Nothing was made, moved or rewritten, and nothing reached the credential store.
    QCOMPARE(QFileInfo(CONFIG_DIR()).isDir(), folder);
    QCOMPARE(listing(), before);
    if (!content.isNull()) {
        QCOMPARE(read_file(CONFIG_FILE()), content);
    }
    QVERIFY(!_store->get(KEYRING_SERVICE, "user_email"));
    QVERIFY(!_store->get(KEYRING_SERVICE, "device_id"));
    // The GUI thread's own store still writes.
    QVERIFY(!ConfigManager(_store).is_read_only());
    QVERIFY(!ConfigManager().is_read_only());
}

void TestConfig::libsecret_store_against_secret_service() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        QSKIP("needs a D-Bus session with a Secret Service (run through scripts/with-test-session)");
    }
    std::shared_ptr<CredentialStore> store = make_libsecret_store();
    // The process number keeps the entries of parallel runs apart in the shared keyring.
    const QString service = "Ostrelo-test-" + QString::number(QCoreApplication::applicationPid());
    const QString secret = QString::fromUtf8("pässwörd 😀 with spaces");
    QVERIFY(!store->get(service, "entry"));
    store->set(service, "entry", secret);
    store->set(service, "other", "second");
    QCOMPARE(*store->get(service, "entry"), secret);
    // Setting an existing entry replaces it.
    store->set(service, "entry", "replaced");
    QCOMPARE(*store->get(service, "entry"), QStringLiteral("replaced"));
    QCOMPARE(*store->get(service, "other"), QStringLiteral("second"));
    // The result tells whether there was something to remove: true the first time, false the
    // second, without an exception.
    QVERIFY(store->remove(service, "entry"));
    QVERIFY(!store->remove(service, "entry"));
    QVERIFY(!store->get(service, "entry"));
    QVERIFY(store->remove(service, "other"));

    // The whole store cycle of a sign-in and sign-out on the real Secret Service.
    ConfigManager config(store);
    config.save_ssl_creds(credentials_answer("real"));
    config.save_user("r@example.org", "user-real");
    QCOMPARE(ConfigManager(store).get_mqtt_creds()->password, QStringLiteral("mqtt-pw-real"));
    QCOMPARE(ConfigManager(store).get_user()->username, QStringLiteral("user-real"));
    config.clear_all();
    QVERIFY(!config.get_user());
    QVERIFY(!store->get(KEYRING_SERVICE, "mqtt_password"));
    config.clear_all();

    // The remembering store in front of it: the first read goes to the Secret Service, later ones not
    // (a change made behind its back stays unseen); its own writes and removals go through and count.
    const std::shared_ptr<CredentialStore> remembering = make_remembering_store(store);
    QVERIFY(!remembering->get(service, "entry"));
    store->set(service, "entry", "first");
    QCOMPARE(*remembering->get(service, "entry"), QStringLiteral("first")); // a missing entry is asked again
    store->set(service, "entry", "behind its back");
    // The store underneath now holds "behind its back", so the old value proves that this read was
    // answered from memory.
    QCOMPARE(*remembering->get(service, "entry"), QStringLiteral("first"));
    remembering->set(service, "entry", "through it");
    QCOMPARE(*store->get(service, "entry"), QStringLiteral("through it"));
    QCOMPARE(*remembering->get(service, "entry"), QStringLiteral("through it"));
    // Removal has to reach the store and also drop the remembered value, or the last read would
    // still find "through it".
    QVERIFY(remembering->remove(service, "entry"));
    QVERIFY(!store->get(service, "entry"));
    QVERIFY(!remembering->get(service, "entry"));
}

void TestConfig::libsecret_store_unavailable() {
    // Run by its own CTest entry with a session bus address that leads nowhere; libsecret keeps its
    // first connection for the life of the process, so this cannot share a process with the test above.
    if (qEnvironmentVariable("OSTRELO_EXPECT_NO_SECRET_SERVICE") != "1") {
        QSKIP("runs only in the no-Secret-Service test entry");
    }
    auto store = make_libsecret_store();
    // The three operations share one loop so that the same handler checks that each of them fails
    // with the same exception type.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            switch (attempt) {
            case 0:
                store->set("Ostrelo", "probe", "x");
                break;
            case 1:
                (void)store->get("Ostrelo", "probe");
                break;
            default:
                (void)store->remove("Ostrelo", "probe");
            }
            QFAIL("the call succeeded without a Secret Service");
        } catch (const CredentialStoreError& error) {
            // Only the fixed beginning is compared; the reason after the colon comes from the
            // system.
            QVERIFY2(QByteArray(error.what()).startsWith("No credential store is available: "), error.what());
        }
    }
    // Nothing was written to a file instead.
    ConfigManager config(std::move(store));
    QVERIFY_THROWS_EXCEPTION(CredentialStoreError, config.save_user("a@b.c", "u"));
    // The file listed here is the one the constructor made.
    QCOMPARE(QDir(CONFIG_DIR()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"});
}

// Needs no display, as it creates a QCoreApplication. The moc file is included below because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
