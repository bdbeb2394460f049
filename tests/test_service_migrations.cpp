// The service's schema migrations, on the engine the suite runs on (SQLite, or PostgreSQL with
// OSTRELO_TEST_POSTGRESQL): a data folder of schema version 1 from before versioned migrations opens and keeps
// its data, a database newer than the service is refused, and processes that start at once on a fresh database
// migrate it once.

#include "tests/support/local_service.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <memory>
#include <vector>

using ostrelo::test::LocalService;

namespace {

QString fixture(const QString& name) {
    const QString root = qEnvironmentVariable("OSTRELO_SOURCE_DIR");
    return root.isEmpty() ? QFINDTESTDATA("fixtures/service_v1/" + name) : root + "/tests/fixtures/service_v1/" + name;
}

// A data folder whose SQLite database is made by running `sql`, with the fixture's sealing key beside it.
void make_sqlite_folder(const QString& dir, const QByteArray& sql) {
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QFile::copy(fixture("sealing.key"), dir + "/sealing.key"));
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open_v2((dir + "/service.db").toUtf8().constData(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
             SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, &err);
    const QString message = err ? QString::fromUtf8(err) : QString();
    sqlite3_free(err);
    QVERIFY2(rc == SQLITE_OK, qPrintable(message));
}

} // namespace

class TestServiceMigrations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void upgrades_a_schema_1_folder();
    void refuses_an_unknown_schema_data();
    void refuses_an_unknown_schema();
    void simultaneous_first_starts_migrate_once();

private:
    QTemporaryDir _dir;
};

void TestServiceMigrations::upgrades_a_schema_1_folder() {
    if (!LocalService::postgresql_socket_dir().isEmpty()) {
        QSKIP("a schema 1 folder is a SQLite file");
    }
    QFile dump(fixture("service.sql"));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QString data = _dir.filePath("v1");
    make_sqlite_folder(data, dump.readAll());
    if (QTest::currentTestFailed()) {
        return;
    }

    LocalService::Options options;
    options.data_dir = data;
    LocalService service(options);
    QVERIFY2(service.ok(), qPrintable(service.error()));
    QCOMPARE(service.query_text("SELECT MAX(version) FROM schema_version WHERE version > ?", "0"), QString("2"));

    // Everything of before is there: the account with its sealed MQTT password, its devices in order, the news
    // line, and a pending sign-up that can still be completed.
    const auto old = service.sign_in("old@example.com", "correct horse battery");
    QCOMPARE(old.mqtt_password, QString("LBvD4-FCft6tjd1F0ehNRQfP"));
    const auto devices =
        service
            .post("/get_devices", {{"email", old.email}, {"username", old.username}, {"password", old.mqtt_password}})
            .json()
            .value("devices")
            .toArray();
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices[0].toObject().value("device_id").toString(), QString("aa706ffb-5117-4422-b22f-8329c423fd5b"));
    QCOMPARE(devices[1].toObject().value("operating_system").toString(), QString("windows"));
    QCOMPARE(service.get("/important_news").json().value("message").toString(), QString("Kept across the upgrade"));
    const auto code = service.latest_code("pending@example.com");
    QCOMPARE(code, QString("263682"));
    QCOMPARE(service.post("/sign_up_verify", {{"email", "pending@example.com"}, {"token", code}}).status, 200L);

    // Opened again, the upgraded folder is taken as it is.
    QVERIFY(service.stop());
    QVERIFY2(service.start(), qPrintable(service.error()));
    QCOMPARE(service.sign_in("old@example.com", "correct horse battery").mqtt_password, old.mqtt_password);
    QCOMPARE(service.sign_in("pending@example.com", "correct horse battery").email, QString("pending@example.com"));
}

void TestServiceMigrations::refuses_an_unknown_schema_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("sqlite_only");
    // A later service wrote the database: this one must not guess at tables it does not know.
    QTest::newRow("newer migration") << "INSERT INTO schema_version(version, applied_at) VALUES (99, 0)" << false;
    // A folder from before versioned migrations that names a version there never was.
    QTest::newRow("unknown legacy version")
        << "DROP TABLE schema_version; UPDATE meta SET value = '7' WHERE key = 'schema_version'" << true;
}

void TestServiceMigrations::refuses_an_unknown_schema() {
    QFETCH(QString, change);
    QFETCH(bool, sqlite_only);
    if (sqlite_only && !LocalService::postgresql_socket_dir().isEmpty()) {
        QSKIP("SQLite folders only");
    }
    LocalService::Options options;
    options.data_dir =
        _dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    LocalService service(options);
    QVERIFY2(service.ok(), qPrintable(service.error()));
    QVERIFY(service.stop());
    QCOMPARE(service.run_command({"news", "--data", options.data_dir, "before"}), 0);
    service.exec_sql(change);
    QVERIFY(!service.start());
    QCOMPARE(service.run_command({"news", "--data", options.data_dir, "after"}), 1);
}

void TestServiceMigrations::simultaneous_first_starts_migrate_once() {
    const QString database = LocalService::database_for(_dir.filePath("shared"));
    if (database.isEmpty()) {
        QSKIP("one process at a time opens a SQLite folder");
    }
    // Four processes with folders of their own meet on one empty database; each must find the schema made
    // (by itself or by another) and do its work.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(LocalService::executable(), {"news", "--data", _dir.filePath(QString("shared-%1").arg(i)),
                                              "--database", database, QString("news %1").arg(i)});
        processes.push_back(std::move(p));
    }
    for (auto& p : processes) {
        QVERIFY(p->waitForFinished(30000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
    }
}

QTEST_GUILESS_MAIN(TestServiceMigrations)
#include "test_service_migrations.moc"
