/*
 * Checks how a process finds out that it is the first instance for its user, and how a later start
 * reaches the one already running. Before each test, init() points XDG_RUNTIME_DIR at a fresh
 * private directory, so on Linux the lock file and socket of one test cannot meet those of
 * another. The in-process tests use the lock, ActivationServer and notify_running_instance
 * directly, under a name that holds the process id. The last test runs the real application three
 * times and judges it from outside by its files, exit state and socket. Two table tests cover the
 * mapping of platform identifiers and the choice of a default device name.
 */
#include "ostrelo/platform.h"
#include "ostrelo/single_instance.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace ostrelo;

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();

    void platform_codes_data();
    void platform_codes();
    void default_device_names_data();
    void default_device_names();
    void lock_and_socket_are_per_user();
    void handover_accepts_only_exact_message_data();
    void handover_accepts_only_exact_message();
    void notify_reaches_running_instance();
    void notify_without_instance_returns();
    void second_start_activates_first_and_exits();

private:
    // Replaced before each test and each data row. Assigning the new directory deletes the former
    // one with the files left in it.
    std::unique_ptr<QTemporaryDir> _runtime;
    QString _name;
};

void TestSingleInstance::init() {
    _runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(_runtime->isValid());
    // The XDG rules ask for a runtime directory that its owner alone can access, mode 0700.
    QFile::setPermissions(_runtime->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Must come before a lock or socket path is asked for, since on Linux both are expected below
    // this directory.
    qputenv("XDG_RUNTIME_DIR", _runtime->path().toUtf8());
    _name = QStringLiteral("ostrelo_test_%1").arg(QCoreApplication::applicationPid());
}

void TestSingleInstance::platform_codes_data() {
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("code");
    QTest::newRow("windows") << "win32"
                             << "win32";
    QTest::newRow("cygwin") << "cygwin"
                            << "win32";
    QTest::newRow("msys") << "msys"
                          << "win32";
    QTest::newRow("macos") << "darwin"
                           << "darwin";
    QTest::newRow("os2emx") << "os2emx"
                            << "darwin";
    QTest::newRow("linux") << "linux"
                           << "linux";
    // An identifier that matches no known family, here one with a version suffix, gives "other"
    // instead of an error; so does empty text.
    QTest::newRow("freebsd") << "freebsd13"
                             << "other";
    QTest::newRow("empty") << ""
                           << "other";
}

void TestSingleInstance::platform_codes() {
    QFETCH(QString, identifier);
    QFETCH(QString, code);
    QCOMPARE(platform_code_for(identifier), code);
#if defined(Q_OS_LINUX)
    QCOMPARE(_detect_platform(), QStringLiteral("linux"));
#endif
}

void TestSingleInstance::default_device_names_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("name");
    // Neither an empty name nor "Laptop" equals "vm", so the bare host name is free.
    QTest::newRow("first on this machine") << "vm"
                                           << "ana" << QStringList{"", "Laptop"} << "vm";
    // Taken names are compared trimmed and without regard to case: " VM " equals "vm", so the
    // login is added in brackets.
    QTest::newRow("host taken, in another case") << "vm"
                                                 << "ana" << QStringList{" VM "} << "vm (ana)";
    // With "vm" and "vm (ana)" both gone, numbering starts at 2 and goes on the bare host, not on
    // the form with the login.
    QTest::newRow("host and login taken") << "vm"
                                          << "ana" << QStringList{"vm", "VM (Ana)"} << "vm 2";
    // Counting goes on past the taken 2 and 3 and stops at the first free number, 4.
    QTest::newRow("numbers taken") << "vm"
                                   << "ana" << QStringList{"vm", "vm (ana)", "vm 2", "vm 3"} << "vm 4";
    // An empty login skips the bracket step, so "vm ()" is never offered.
    QTest::newRow("no login") << "vm"
                              << "" << QStringList{"vm"} << "vm 2";
    QTest::newRow("host with blanks") << " vm "
                                      << "ana" << QStringList{} << "vm";
    // Without a host the login does not stand in for it: the result stays empty.
    QTest::newRow("no host") << ""
                             << "ana" << QStringList{} << "";
}

void TestSingleInstance::default_device_names() {
    QFETCH(QString, host);
    QFETCH(QString, login);
    QFETCH(QStringList, taken);
    QFETCH(QString, name);
    QCOMPARE(default_device_name(host, login, taken), name);
    // The login depends on the account that runs the test, so no exact value can be compared.
    QVERIFY(!login_name().isEmpty());
}

void TestSingleInstance::lock_and_socket_are_per_user() {
#if defined(Q_OS_LINUX)
    QVERIFY(lock_file_path(_name).startsWith(_runtime->path() + "/"));
    QVERIFY(instance_socket_name(_name).startsWith(_runtime->path() + "/"));
#endif
    auto first = acquire_instance_lock(_name);
    QVERIFY(first);
    // The same process is refused too: the lock belongs to the handle in first, not to the
    // process.
    QVERIFY(!acquire_instance_lock(_name));
    // Dropping the handle releases the lock, which the next attempt proves.
    first.reset();
    QVERIFY(acquire_instance_lock(_name));

    ActivationServer server;
    QVERIFY(server.listen(_name));
    const QFileInfo socket_file(instance_socket_name(_name));
    QVERIFY(socket_file.exists());
    // One read or write bit for group or others is enough to fail. Execute bits are not looked at.
    QVERIFY(!(socket_file.permissions() &
              (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup | QFileDevice::WriteGroup)));
}

void TestSingleInstance::handover_accepts_only_exact_message_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("activations");
    QTest::newRow("exact") << QByteArray("ACTIVATE") << 1;
    QTest::newRow("lower case") << QByteArray("activate") << 0;
    // Eight right bytes and one more are a different message, so neither trimming nor a prefix
    // match may be used.
    QTest::newRow("with newline") << QByteArray("ACTIVATE\n") << 0;
    QTest::newRow("cut short") << QByteArray("ACTIV") << 0;
    QTest::newRow("nothing") << QByteArray() << 0;
}

void TestSingleInstance::handover_accepts_only_exact_message() {
    QFETCH(QByteArray, message);
    QFETCH(int, activations);
    ActivationServer server;
    QVERIFY(server.listen(_name));
    QSignalSpy activated(&server, &ActivationServer::activate_requested);

    QLocalSocket client;
    client.connectToServer(instance_socket_name(_name), QIODevice::WriteOnly);
    QVERIFY(client.waitForConnected(1000));
    client.write(message);
    client.flush();
    client.disconnectFromServer();

    // The server closes every connection once it has judged it.
    QLocalSocket probe;
    probe.connectToServer(instance_socket_name(_name));
    QVERIFY(probe.waitForConnected(1000));
    probe.write("ACTIVATE");
    probe.flush();
    // The probe sends a valid message after the one under test, so there is a positive count to
    // wait for: 2 for the exact text, 1 for the other rows. Zero activations alone could not be
    // awaited.
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), activations + 1, 3000);
    // The probe never disconnects by itself, so this state shows that the server closed the
    // connection.
    QTRY_COMPARE_WITH_TIMEOUT(probe.state(), QLocalSocket::UnconnectedState, 3000);
}

void TestSingleInstance::notify_reaches_running_instance() {
    ActivationServer server;
    QVERIFY(server.listen(_name));
    QSignalSpy activated(&server, &ActivationServer::activate_requested);
    notify_running_instance(_name);
    // wait() counts just a signal that arrives while it runs. The server shares this thread and
    // handles the connection in the event loop started here.
    QVERIFY(activated.wait(2000));
    QCOMPARE(activated.count(), 1);
}

void TestSingleInstance::notify_without_instance_returns() {
    QElapsedTimer timer;
    timer.start();
    notify_running_instance(_name);
    // Without a listener the call must give up quickly, since an ordinary first start would be
    // held up by it.
    QVERIFY(timer.elapsed() < 600);
}

void TestSingleInstance::second_start_activates_first_and_exits() {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", _runtime->path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The application uses its fixed names, not _name. The private runtime directory is what keeps
    // this test away from an instance the user has running.
    const QString socket_path = _runtime->path() + "/ostrelo_single_instance_socket";
    const auto start = [&env](QProcess& process) {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(OSTRELO_APP_PATH), {});
        return process.waitForStarted(5000);
    };

    QProcess first;
    QVERIFY(start(first));
    // waitForStarted() proves just that the process exists. The socket file is the sign that the
    // second start has something to reach.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket_path), 20000);

    QProcess second;
    QVERIFY(start(second));
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    // A crash leaves the lock file and the socket behind; the next start takes both over.
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    // Waiting also reaps the child. Until then its process id would still exist, though the
    // process is dead.
    QVERIFY(first.waitForFinished(5000));
    QVERIFY(QFileInfo::exists(_runtime->path() + "/ostrelo_single_instance.lock"));
    QProcess third;
    QVERIFY(start(third));
    QLocalSocket client;
    // The socket file is left over from the crash, so its existence proves nothing here. The comma
    // expression tries a new connection on each poll until the third process really listens.
    QTRY_VERIFY_WITH_TIMEOUT((client.connectToServer(socket_path), client.waitForConnected(100)), 20000);
    client.disconnectFromServer();
    QCOMPARE(third.state(), QProcess::Running);
    third.terminate();
    QVERIFY(third.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
