// The real main window against the local service: start-up decisions, the channel router with a second
// device of the same account on the real broker, sign-out, the end of a session when this device is
// removed, and closing without a system tray.

#include "ostrelo/api_client.h"
#include "ostrelo/channel.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/controllers/transfers.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/gui/main_window.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/platform.h"
#include "ostrelo/session.h"
#include "support/local_service.h"
#include "support/modal_watch.h"
#include "support/stdout_capture.h"
#include "support/test_doubles.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace ostrelo;
using ostrelo::test::LocalService;
using ostrelo::test::ServiceAccount;

namespace {

using ostrelo::testing::on_next_modal;
using ostrelo::testing::SwitchableStore;

// Closes every message box that opens (also inside nested loops) and records "title|text", and how many
// of them opened under the wait cursor.
class BoxCloser : public QObject {
public:
    // Entries stand in the order the boxes were closed, so a test can check both the number of
    // boxes and their sequence, as own_device_removal_ends_session does with its two.
    QStringList seen;
    int under_wait_cursor = 0;
    BoxCloser() {
        // A box run with exec() blocks its caller but keeps a nested event loop turning, and the
        // timer fires in that loop too. That is how a test gets past a call that opens a box:
        // within about 20 ms the box is closed and the call returns.
        _timer.setInterval(20);
        connect(&_timer, &QTimer::timeout, this, [this] {
            // Only a QMessageBox passes the cast. The settings dialog and the rename prompt are
            // modal as well but are left alone, so a BoxCloser and an on_next_modal handler can be
            // active in the same test.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen << box->windowTitle() + QLatin1Char('|') + box->text();
                // overrideCursor() is null while no override is set, so the pointer is checked
                // before its shape is read. It has to be sampled before done(), while the box is
                // still open.
                const QCursor* cursor = QGuiApplication::overrideCursor();
                under_wait_cursor += (cursor != nullptr && cursor->shape() == Qt::WaitCursor) ? 1 : 0;
                box->done(QMessageBox::Ok);
            }
        });
        _timer.start();
    }

private:
    QTimer _timer;
};

// A second device of the same account on the real broker, recording what the window publishes.
class Peer : public QObject {
public:
    Peer(const MqttCreds& creds, const QString& id, const LocalService& service, const QString& topic)
        : client(creds, id, service.mqtt_host(), service.mqtt_port()), _topic(topic) {
        // Subscribing in the connected handler repeats the subscription on every new connection.
        // ready turns true after the subscribe call, and the router rows wait for it before they
        // open the window, so that they catch the window's first messages.
        connect(&client, &MQTTClient::connected, this, [this] {
            client.subscribe(_topic, 0);
            ready = true;
        });
        connect(&client, &MQTTClient::message_received, this, [this](const QString&, const QString& payload) {
            // Echoes are matched on the exact payload text, not on the sender, because a row may
            // carry the window's id. A payload sent twice counts 2 and has two echoes skipped; a
            // third arrival of the same text would be recorded. value() gives 0 for an unknown
            // text and adds no entry to the hash.
            if (_sent.value(payload) > 0) {
                _sent[payload] -= 1; // the echo of what the peer sent itself (some rows forge the window's id)
                return;
            }
            // What channel::parse does not accept is dropped, so received holds JSON objects in
            // order of arrival. Tests remember its size and look only at what came after.
            if (const auto msg = channel::parse(payload)) {
                received << *msg;
            }
        });
        client.sig_connect();
    }
    void send(const QString& payload, bool retain = false) {
        // Counted before publishing, so the echo finds its entry however quickly the broker
        // returns it.
        _sent[payload] += 1;
        client.publish(_topic, payload, retain);
    }
    int count_from(const QString& from, const QString& type) const {
        int n = 0;
        for (const auto& msg : received) {
            n += (msg.value("from").toString() == from && msg.value("type").toString() == type) ? 1 : 0;
        }
        return n;
    }
    // Public because the wormhole test publishes on a topic the peer does not subscribe to. Going
    // through send() there would raise a count that no echo ever lowers.
    MQTTClient client;
    QList<QJsonObject> received;
    bool ready = false;

private:
    QString _topic;
    QHash<QString, int> _sent;
};

} // namespace

// Qt Test runs the slots in the order they are declared, and this order matters:
// toggle_reconnects_with_the_wormhole_subscription uses the window the router rows leave behind,
// so it must stay directly after them. The other tests start from a fresh home and an empty store.
class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void start_without_user_makes_no_request();
    void start_with_hanging_service_stays_responsive();
    void start_without_credential_store_opens_sign_in_with_error();
    void start_without_network_connects_after_first_refresh();
    void sign_up_and_sign_in_through_pages();
    void new_device_is_named_apart_from_the_accounts();
    void connect_registers_device_without_id();
    void router_hands_each_message_to_its_handler_data();
    void router_hands_each_message_to_its_handler();
    void toggle_reconnects_with_the_wormhole_subscription();
    void sign_out_resets_service_store_and_window();
    void sign_out_with_store_gone_still_resets();
    void removed_elsewhere_ends_session_once();
    void own_device_removal_ends_session();
    void device_list_and_presence_dots();
    void close_without_tray_quits();

private:
    // Stores a signed-in device of `account` as the sign-in flow would.
    QString provision(const ServiceAccount& account, const QByteArray& key);
    MqttCreds peer_creds(const ServiceAccount& account, const QString& dir);
    std::unique_ptr<MainWindow> open_window();

    // Members are destroyed in reverse order, so the peer and the window declared below go before
    // the service, the store and the home directory they work with.
    std::unique_ptr<QTemporaryDir> _home;
    std::shared_ptr<SwitchableStore> _store;
    std::unique_ptr<LocalService> _service;
    // Shared by the router rows: one signed-in window and its peer.
    ServiceAccount _account;
    QByteArray _key;
    QString _peer_id;
    std::unique_ptr<MainWindow> _router_window;
    std::unique_ptr<Peer> _peer;
};

// One service serves the whole run, and tests stay apart by creating their own accounts. A failed
// check here makes Qt Test skip all test functions, so none of them has to ask again whether the
// service is up.
void TestMainWindow::initTestCase() {
    _service = std::make_unique<LocalService>();
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    _service->point_clients_here();
}

// Runs before each test function and before each data row. The store has to be in place before a
// window or ConfigManager is made. The base URL is set again each time because some tests point it
// at a server of their own and leave it there.
void TestMainWindow::init() {
    if (_router_window) {
        return; // the router rows share one signed-in home
    }
    _home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", _home->path().toUtf8());
    _store = std::make_shared<SwitchableStore>();
    set_default_credential_store(_store);
    qputenv("OSTRELO_API_BASE_URL", _service->api().toUtf8());
}

void TestMainWindow::cleanup() {
    // For a data-driven test this runs after each row, so the window is kept while the current
    // function is the router test, including after its last row. The next function, the toggle
    // test, therefore still finds it, and the cleanup after that one destroys it, which lets
    // init() build a fresh home again. After other tests both resets do nothing.
    if (QTest::currentTestFunction() != QByteArrayLiteral("router_hands_each_message_to_its_handler")) {
        _router_window.reset();
        _peer.reset();
    }
}

// Has to run before open_window(), because the window picks its first page from what is stored:
// with a user it opens on "main", without one on "sign_in". It also needs the service running,
// since the device id comes from a real registration. Returns that id.
QString TestMainWindow::provision(const ServiceAccount& account, const QByteArray& key) {
    const QString device_id = _service->register_device(account);
    ConfigManager cfg;
    cfg.save_user(account.email, account.username);
    cfg.save_ssl_creds(account.credentials);
    cfg.set_device_id(device_id);
    // An empty key leaves the account without a stored encryption key;
    // device_list_and_presence_dots starts that way.
    if (!key.isEmpty()) {
        cfg.save_e2e_key(QString::fromLatin1(key.toBase64()));
    }
    return device_id;
}

// Writes the account's PEM files into dir and passes the three paths on in the order
// write_pem_files returns them. The second and third are the pair
// removed_elsewhere_ends_session_once hands to remove_device.
MqttCreds TestMainWindow::peer_creds(const ServiceAccount& account, const QString& dir) {
    const QStringList pems = _service->write_pem_files(account, dir);
    return MqttCreds{account.username, account.mqtt_password, pems.at(0), pems.at(1), pems.at(2)};
}

// main_window_app() returns a plain pointer; the unique_ptr takes ownership, so the window is
// destroyed when the test ends, also when a failed check returns early. The first page is already
// chosen when this returns, which is why tests compare it without waiting.
std::unique_ptr<MainWindow> TestMainWindow::open_window() {
    std::unique_ptr<MainWindow> window(main_window_app());
    return window;
}

void TestMainWindow::start_without_user_makes_no_request() {
    // Pointed at a server that records: no user stored, so nothing is asked.
    QTcpServer recorder;
    // Without a port number, listen() takes a free one, and serverPort() tells which.
    QVERIFY(recorder.listen(QHostAddress::LocalHost));
    qputenv("OSTRELO_API_BASE_URL", QStringLiteral("http://127.0.0.1:%1").arg(recorder.serverPort()).toUtf8());
    auto window = open_window();
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    // Keeps the event loop turning for 300 ms so that a request started late would still reach the
    // recorder. The recorder never accepts, so a single connection would stay pending and be seen
    // by the next check.
    QTest::qWait(300);
    QVERIFY(!recorder.hasPendingConnections());
    QVERIFY(!window->background_calls_in_flight());
    QVERIFY(!window->timers_running());
}

void TestMainWindow::start_with_hanging_service_stays_responsive() {
    const ServiceAccount account = _service->create_account();
    provision(account, e2e_crypto::generate_key());
    // A server that takes connections and never answers: every call waits for its time-out.
    QTcpServer silent;
    // Connections succeed here, unlike with a stopped service, so a caller meets neither a refusal
    // nor an answer and has to sit out its whole time-out.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    qputenv("OSTRELO_API_BASE_URL", QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()).toUtf8());

    QElapsedTimer clock;
    clock.start();
    auto window = open_window();
    QCOMPARE(window->current_page_name(), QStringLiteral("main"));
    // The network steps are under way on workers while the event loop keeps turning.
    QTRY_VERIFY_WITH_TIMEOUT(window->background_calls_in_flight(), 2000);
    // Twenty ticks at 10 ms take about 200 ms of a turning event loop. If one of the start-up
    // calls ran on this thread, the ticker would stand still until that call timed out.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 20, 5000);
    // Still in flight after the ticks: this shows that the loop turned during the calls and not
    // just after them.
    QVERIFY(window->background_calls_in_flight());
    QCOMPARE(window->main_page()->sync_label->text(), QStringLiteral("Not connected"));
    QVERIFY(window->mqtt() == nullptr);

    // The device list's time-out reaches the warning line; still no connection.
    QTRY_VERIFY_WITH_TIMEOUT(!window->main_page()->net_status_label->text().isEmpty(), 30000);
    QVERIFY2(window->main_page()->net_status_label->text().contains("Timed out"),
             qPrintable(window->main_page()->net_status_label->text()));
    QVERIFY(window->mqtt() == nullptr);
    QVERIFY(window->timers_running());
}

void TestMainWindow::start_without_credential_store_opens_sign_in_with_error() {
    // Set before the window exists, so its very first read of the store fails. The BoxCloser is
    // also created first, because an error box may open while the window is still starting.
    _store->gone = true;
    BoxCloser boxes;
    auto window = open_window();
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 5000);
    QCOMPARE(boxes.seen.at(0), QStringLiteral("Error|No credential store is available: the test store is gone"));
    QVERIFY(!window->timers_running());
}

void TestMainWindow::start_without_network_connects_after_first_refresh() {
    const ServiceAccount account = _service->create_account();
    provision(account, e2e_crypto::generate_key());
    // Stopped only after provisioning, which needs the service for the account and the device id.
    // The window therefore starts with a complete sign-in but nobody to talk to.
    QVERIFY(_service->stop());
    auto window = open_window();
    QCOMPARE(window->current_page_name(), QStringLiteral("main"));
    QTRY_VERIFY_WITH_TIMEOUT(!window->main_page()->net_status_label->text().isEmpty(), 20000);
    // The warning can appear while other start-up calls are still running. Waiting for those as
    // well makes sure that none of them can still connect when mqtt() is checked.
    QTRY_VERIFY_WITH_TIMEOUT(!window->background_calls_in_flight(), 20000);
    QVERIFY(window->mqtt() == nullptr);

    // The service comes back (on new ports): the next periodic refresh succeeds and connects.
    QVERIFY(_service->start());
    // The window is not rebuilt, so it can connect below only if its calls use the changed
    // address.
    qputenv("OSTRELO_API_BASE_URL", _service->api().toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 30000);
    QCOMPARE(window->main_page()->net_status_label->text(), QString());

    // After the user's Disconnect, refreshes leave the connection off.
    window->_on_toggle_conn();
    QVERIFY(window->mqtt() == nullptr);
    QTest::qWait(11000); // one refresh period
    QVERIFY(window->mqtt() == nullptr);
    // The device's own entry is still listed: Disconnect ends the broker connection but leaves the
    // device list in place.
    QCOMPARE(window->main_page()->list->count(), 1);
}

void TestMainWindow::sign_up_and_sign_in_through_pages() {
    BoxCloser boxes;
    auto window = open_window();
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));

    // Sign-up: the request step, the "Check Your Email" box, then the code from the service's mail log.
    window->sign_in_page()->btn_create_account->click();
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_up"));
    SignUpPage* up = window->sign_up_page();
    // The time in milliseconds gives every run an address of its own, so an account left from an
    // earlier run cannot get in the way of the sign-up.
    const QString email = QStringLiteral("pages-%1@example.com").arg(QDateTime::currentMSecsSinceEpoch());
    up->f->setText("Ada");
    up->l->setText("Lovelace");
    up->e->setText(email);
    up->p->setText("correct horse battery");
    up->btn_send->click();
    // click() returns after the request and its box are done, because the BoxCloser ends the box
    // from inside its nested loop. The results can therefore be compared at once, without QTRY.
    QCOMPARE(boxes.seen.size(), 1);
    QVERIFY2(boxes.seen.at(0).startsWith("Check Your Email|"), qPrintable(boxes.seen.at(0)));
    QCOMPARE(up->current_step(), 1);
    up->t->setText(_service->latest_code(email));
    up->btn_verify->click();
    QCOMPARE(window->current_page_name(), QStringLiteral("main"));
    // The page is back at its first step after a successful verification, so a later sign-up does
    // not open on the code entry.
    QCOMPARE(up->current_step(), 0);
    QVERIFY(!window->own_device_id().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->count(), 1, 20000);
    // The new device is named after the machine at once (one rename call, then a refreshed list).
    const QString host = QSysInfo::machineHostName();
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->item(0)->text(), host, 20000);
    QCOMPARE(window->main_page()->list->item(0)->data(Qt::AccessibleDescriptionRole).toString(),
             window->own_device_id());
    QCOMPARE(window->device_alias(), host);

    // Signed out and in again: a new registration, the same account.
    const QString first_id = window->own_device_id();
    // The handler has to be set before _open_settings(), since that call runs the dialog and comes
    // back only when it has closed. By then the sign-out is complete and the page can be checked
    // directly.
    on_next_modal<SettingsDialog>([](SettingsDialog* dialog) { dialog->btn_sign_out->click(); });
    window->_open_settings();
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    window->sign_in_page()->e->setText(email);
    window->sign_in_page()->p->setText("wrong horse battery");
    window->sign_in_page()->btn_sign_in->click();
    // The count is 2 because the sign-up box is still recorded: sign-out added none, and the
    // refused sign-in added exactly one.
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen.at(1), QStringLiteral("Error|Sign in failed. Check your email and password."));
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    window->sign_in_page()->p->setText("correct horse battery");
    window->sign_in_page()->btn_sign_in->click();
    QCOMPARE(window->current_page_name(), QStringLiteral("main"));
    QVERIFY(!window->own_device_id().isEmpty());
    // Signing in registers the device anew instead of reusing the old id. The list still shows one
    // entry below, so the earlier registration was removed at sign-out.
    QVERIFY(window->own_device_id() != first_id);
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->count(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->item(0)->text(), host, 20000);

    // A name the user gives stays: the host name is given only once after a registration.
    window->session()->rename_device(window->own_device_id(), QStringLiteral("Desk"));
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->item(0)->text(), QStringLiteral("Desk"), 20000);
    QCOMPARE(boxes.seen.size(), 2);
    // Result boxes open with the normal cursor, although the call that led to them waits behind them.
    QCOMPARE(boxes.under_wait_cursor, 0);
    // Null means that each override cursor set during these calls was restored; one left over
    // would show the wait cursor for the rest of the run.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);

    // Signed out again: the sign-in page keeps the e-mail address but not the password.
    on_next_modal<SettingsDialog>([](SettingsDialog* dialog) { dialog->btn_sign_out->click(); });
    window->_open_settings();
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    QCOMPARE(window->sign_in_page()->e->text(), email);
    QCOMPARE(window->sign_in_page()->p->text(), QString());
}

// Another user of this machine already has a device of the account named after the host (in any case): the
// new device takes a name of its own, and the rename prompt of each menu says which device it renames.
void TestMainWindow::new_device_is_named_apart_from_the_accounts() {
    const ServiceAccount account = _service->create_account();
    const QString host = QSysInfo::machineHostName();
    const QString other = _service->register_device(account);
    APIClient api;
    // The alias is stored in upper case while the new device would use the host name as it is, so
    // the two clash only when case is ignored.
    QVERIFY(api.set_device_alias(account.email, account.username, account.mqtt_password, other, host.toUpper()));

    BoxCloser boxes;
    auto window = open_window();
    window->sign_in_page()->e->setText(account.email);
    window->sign_in_page()->p->setText(account.password);
    window->sign_in_page()->btn_sign_in->click();
    QCOMPARE(window->current_page_name(), QStringLiteral("main"));
    // With host "box", login "ada" and the name "BOX" taken, the result is "box (ada)". The next
    // line checks that form literally, so the comparison with the window does not rest on
    // default_device_name alone.
    const QString expected = default_device_name(host, login_name(), {host.toUpper()});
    QCOMPARE(expected, QStringLiteral("%1 (%2)").arg(host, login_name()));
    QTRY_COMPARE_WITH_TIMEOUT(window->device_alias(), expected, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->count(), 2, 20000);
    QStringList shown;
    for (int row = 0; row < window->main_page()->list->count(); ++row) {
        shown << window->main_page()->list->item(row)->text();
    }
    // The order in which the service lists the two devices does not matter here, so both lists are
    // sorted before they are compared.
    shown.sort();
    QStringList names{host.toUpper(), expected};
    names.sort();
    QCOMPARE(shown, names);

    QStringList prompts;
    for (const QString& device : {other, window->own_device_id()}) {
        // One handler serves one dialog, so it is set anew for each device and before the signal
        // that opens the prompt. Rejecting the prompt leaves the names as they are.
        on_next_modal<QInputDialog>([&prompts](QInputDialog* prompt) {
            prompts << prompt->windowTitle() + QLatin1Char('|') + prompt->labelText();
            prompt->reject();
        });
        Q_EMIT window->main_page()->rename_device(device);
    }
    QCOMPARE(prompts, (QStringList{"Rename Device|New name for '" + host.toUpper() + "':",
                                   QStringLiteral("Rename Device|New name for this device:")}));
    // Input prompts are not message boxes and do not count here. Neither the sign-in nor the
    // cancelled renames opened a box.
    QCOMPARE(boxes.seen, QStringList());
}

void TestMainWindow::connect_registers_device_without_id() {
    // Signed in, but the registration never happened: no connection is tried until Connect.
    const ServiceAccount account = _service->create_account();
    {
        // These are the steps of provision() without the device id. The window finds a user and
        // opens on the main page, but has no device to connect as.
        ConfigManager cfg;
        cfg.save_user(account.email, account.username);
        cfg.save_ssl_creds(account.credentials);
    }
    auto window = open_window();
    QCOMPARE(window->current_page_name(), QStringLiteral("main"));
    // Both parts are needed: right after opening, no call may have started yet, and running timers
    // show that start-up has got past that point. Once nothing is in flight, the missing
    // connection is a decision and not a delay.
    QTRY_VERIFY_WITH_TIMEOUT(window->timers_running() && !window->background_calls_in_flight(), 20000);
    QVERIFY(window->mqtt() == nullptr);
    QCOMPARE(window->main_page()->list->count(), 0);

    window->_on_toggle_conn();
    QVERIFY(!window->own_device_id().isEmpty());
    // A new ConfigManager reads the stored value, so this shows that the id was saved and does not
    // live just in the window.
    QCOMPARE(ConfigManager().get_device_id(), window->own_device_id());
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->count(), 1, 20000);
}

// Each row sends one message to a window that shows a baseline text in the clipboard and both
// panels, and states what each of the three holds afterwards. Unchanged places are part of the
// expectation too: a message that should be ignored has "=" three times, an empty line and no
// replies.
void TestMainWindow::router_hands_each_message_to_its_handler_data() {
    QTest::addColumn<QString>("topic");   // "account" or "wormhole"
    QTest::addColumn<QString>("payload"); // {own}, {peer}, {topic}, {enc}, {enc_wrong} are filled in
    QTest::addColumn<bool>("remove_key");
    QTest::addColumn<QString>("clipboard"); // "=" keeps what was there
    QTest::addColumn<QString>("local_panel");
    QTest::addColumn<QString>("cloud_panel");
    QTest::addColumn<QString>("line");        // the "[E2E] …" line written, or a prefix of it
    QTest::addColumn<QStringList>("replies"); // types the window publishes in answer (clipboard aside)
    QTest::addColumn<QString>("presence_of"); // "peer": recorded; "own": never recorded

    const QStringList none;
    QTest::newRow("not json") << "account"
                              << "hello {" << false << "="
                              << "="
                              << "="
                              << "" << none << "";
    QTest::newRow("json array") << "account"
                                << "[1, 2]" << false << "="
                                << "="
                                << "="
                                << "" << none << "";
    QTest::newRow("presence from peer") << "account"
                                        << R"({"type": "presence", "from": "{peer}"})" << false << "="
                                        << "="
                                        << "="
                                        << "" << none << "peer";
    // The window's own presence comes back to it from the broker. It must not be recorded, or the
    // window would appear among the devices it has heard from.
    QTest::newRow("presence from itself") << "account"
                                          << R"({"type": "presence", "from": "{own}"})" << false << "="
                                          << "="
                                          << "="
                                          << "" << none << "own";
    // Expects one "presence" on top of the one that answers the barrier request, so the test waits
    // for two from the window in this row.
    QTest::newRow("presence_request from peer") << "account"
                                                << R"({"type": "presence_request", "from": "{peer}"})" << false << "="
                                                << "="
                                                << "="
                                                << "" << QStringList{"presence"} << "";
    QTest::newRow("presence_request from itself") << "account"
                                                  << R"({"type": "presence_request", "from": "{own}"})" << false << "="
                                                  << "="
                                                  << "="
                                                  << "" << none << "";
    // "hello" is sealed with the account's key, so it reaches the clipboard and both panels, and
    // the printed line gives its length, 5 characters.
    QTest::newRow("clipboard, right key")
        << "account"
        << R"({"v": 2, "type": "clipboard", "from": "{peer}", "enc": "{enc}"})" << false << "hello"
        << "hello"
        << "hello"
        << "[E2E] Clipboard received and decrypted (5 chars)" << none << "";
    // The same message as in the row before, but with the key taken out of the store: it is passed
    // over silently, without a failure line, and the clipboard keeps the baseline.
    QTest::newRow("clipboard, no key") << "account"
                                       << R"({"v": 2, "type": "clipboard", "from": "{peer}", "enc": "{enc}"})" << true
                                       << "="
                                       << "="
                                       << "="
                                       << "" << none << "";
    // Sealed with a freshly generated key, so decryption fails. Only the start of the line is
    // given, because the reason after it is not part of this check.
    QTest::newRow("clipboard, wrong key")
        << "account"
        << R"({"v": 2, "type": "clipboard", "from": "{peer}", "enc": "{enc_wrong}"})" << false << "="
        << "="
        << "="
        << "[E2E] Decrypt failed: " << none << "";
    // Texts of this account are sealed: one in the clear is shown, never put on the clipboard.
    QTest::newRow("clipboard, plain") << "account"
                                      << R"({"type": "clipboard", "from": "{peer}", "text": "pl\u00e4in 😀"})" << false
                                      << "="
                                      << "=" << QString::fromUtf8("pläin 😀") << "" << none << "";
    // An empty text must not clear the cloud panel, which would otherwise lose the last message
    // shown.
    QTest::newRow("clipboard, plain empty") << "account"
                                            << R"({"type": "clipboard", "from": "{peer}", "text": ""})" << false << "="
                                            << "="
                                            << "="
                                            << "" << none << "";
    // Correctly sealed and from a known device, yet ignored: clipboard texts are taken from the
    // account topic, not from a wormhole.
    QTest::newRow("clipboard on a wormhole topic")
        << "wormhole"
        << R"({"v": 2, "type": "clipboard", "from": "{peer}", "enc": "{enc}"})" << false << "="
        << "="
        << "="
        << "" << none << "";
    // A message carrying the window's own id updates the cloud panel, which shows what went
    // through the account, but leaves the clipboard and the local panel alone. Writing it back to
    // the clipboard could undo a newer copy.
    QTest::newRow("own echo") << "account"
                              << R"({"type": "clipboard", "from": "{own}", "text": "echo"})" << false << "="
                              << "="
                              << "echo"
                              << "" << none << "";
    // Every device of the account receives this request on the shared topic. Only the one named in
    // "to" may answer, so no file_ack is expected.
    QTest::newRow("file_request for another device")
        << "account"
        << R"({"type": "file_request", "from": "{peer}", "to": "someone-else", "file_id": "f1", "filename": "a.txt", "ack_topic": "{topic}", "token": "t", "lan_url": null})"
        << false << "="
        << "="
        << "="
        << "" << none << "";
    // A wormhole request has to name its receiver. Compared with the next row, the missing "to" is
    // the difference that decides between silence and an answer.
    QTest::newRow("file_request without to on a wormhole topic")
        << "wormhole"
        << R"({"type": "file_request", "from": "{peer}", "file_id": "f2", "filename": "a.txt", "ack_topic": "{topic}", "token": "t", "lan_url": null})"
        << false << "="
        << "="
        << "="
        << "" << none << "";
    // {topic} makes the account topic the ack_topic, and that is where the peer listens. The
    // answer can be seen there although the request came in on a wormhole topic.
    QTest::newRow("file_request to this device on a wormhole topic")
        << "wormhole"
        << R"({"type": "file_request", "from": "{peer}", "to": "{own}", "file_id": "f3", "filename": "a.txt", "ack_topic": "{topic}", "token": "t", "lan_url": null})"
        << false << "="
        << "="
        << "="
        << "" << QStringList{"file_ack"} << "";
}

void TestMainWindow::router_hands_each_message_to_its_handler() {
    QFETCH(QString, topic);
    QFETCH(QString, payload);
    QFETCH(bool, remove_key);
    QFETCH(QString, clipboard);
    QFETCH(QString, local_panel);
    QFETCH(QString, cloud_panel);
    QFETCH(QString, line);
    QFETCH(QStringList, replies);
    QFETCH(QString, presence_of);

    // Static, so it counts on from row to row and makes each baseline text new ("baseline 1",
    // "baseline 2"). With a repeated text, a leftover from the row before could pass for an
    // unchanged baseline.
    static int row = 0;
    ++row;
    // The first row to run does this set-up, whichever row that is, so a single row can also be
    // run by itself. Later rows find the window and skip it.
    if (!_router_window) {
        // One signed-in window and one peer serve every row.
        _account = _service->create_account();
        _key = e2e_crypto::generate_key();
        provision(_account, _key);
        _peer_id = _service->register_device(_account);
        // The peer listens first, so it sees how the window announces itself when it connects.
        const auto config = _service->get("/get_config", _account.username, _account.mqtt_password).json();
        const QString account_topic =
            config.value("topic_template").toString().replace("{username}", _account.username);
        QVERIFY(!account_topic.isEmpty());
        _peer =
            std::make_unique<Peer>(peer_creds(_account, _home->path() + "/peer"), _peer_id, *_service, account_topic);
        QTRY_VERIFY_WITH_TIMEOUT(_peer->ready, 20000);
        _router_window = open_window();
        QTRY_COMPARE_WITH_TIMEOUT(_router_window->main_page()->sync_label->text(), QStringLiteral("Syncing"), 20000);
        QCOMPARE(_router_window->account_topic(), account_topic);
        const QString own = _router_window->own_device_id();
        // Exactly two messages, in this order: the window first says that it is there, then asks
        // the others to do the same. A QTRY comparison of the size returns as soon as it is 2, so
        // both can be indexed below.
        QTRY_COMPARE_WITH_TIMEOUT(_peer->received.size(), 2, 10000);
        QCOMPARE(_peer->received.at(0), (QJsonObject{{"type", "presence"}, {"from", own}, {"seal", true}}));
        QCOMPARE(_peer->received.at(1), (QJsonObject{{"type", "presence_request"}, {"from", own}}));
    }
    MainWindow* window = _router_window.get();
    // The window is already open and has used the key before, so this row also shows that taking
    // the key out of the store affects a running session.
    if (remove_key) {
        _store->remove(QString::fromLatin1(KEYRING_SERVICE), QStringLiteral("e2e_key"));
    }
    const QString own = window->own_device_id();
    const QString account_topic = window->account_topic();
    // Placeholders are filled in here and not in the data function, because the ids and the topic
    // exist only after the set-up above.
    payload.replace("{own}", own).replace("{peer}", _peer_id).replace("{topic}", account_topic);
    payload.replace("{enc}", e2e_crypto::encrypt_text("hello", _key));
    // A key generated on the spot cannot be the account's key, so the text is well formed but does
    // not open.
    payload.replace("{enc_wrong}", e2e_crypto::encrypt_text("hello", e2e_crypto::generate_key()));

    // A baseline the row may or may not change.
    const QString before = QStringLiteral("baseline %1").arg(row);
    // Both spies exist before setText(), so neither the signal for the copy nor its echo can be
    // missed.
    QSignalSpy baseline_sent(window->session(), &Session::local_clipboard_changed);
    QSignalSpy baseline_echo(window->session(), &Session::clipboard_echo);
    QApplication::clipboard()->setText(before);
    // The panels are set by hand, so they start from the baseline even if the copy above has not
    // changed them.
    window->main_page()->current_clip_text->setPlainText(before);
    window->main_page()->last_msg_text->setPlainText(before);
    // The baseline is a copy made on this device: it goes out first, so that the row's message is newer.
    QVERIFY(QTest::qWaitFor([&] { return !window->session()->clipboard_controller()->copy_waiting(); }, 2000));
    // The window's copy comes back through the broker. Without this wait, that echo could arrive
    // after the row's message and put the baseline back into the cloud panel. If nothing was sent,
    // no echo will come and there is nothing to wait for.
    if (!baseline_sent.isEmpty()) {
        QVERIFY(QTest::qWaitFor([&] { return !baseline_echo.isEmpty(); }, 5000));
    }
    // Marks where this row's messages start. The peer is shared, so received still holds those of
    // the earlier rows.
    const int replies_before = _peer->received.size();

    // Starts after the baseline has gone out and come back, so that lines printed for it are not
    // counted for the row.
    ostrelo::testing::StdoutCapture capture;
    // The service's broker passes on only messages that name their publisher; the others reach the router here
    // as a broker that checks nothing would hand them over.
    const auto parsed = channel::parse(payload);
    // False for text that is not a JSON object and for the rows sent in the window's own name.
    const bool names_peer = parsed && parsed->value("from").toString() == _peer_id;
    if (topic == QLatin1String("account") && names_peer) {
        _peer->send(payload); // through the broker, like any other device
    } else {
        // Wormhole rows take this way too, even when they name the peer: "wh-test" is not a
        // wormhole anybody created, so the topic is simply handed to the router along with the
        // payload.
        window->_route_mqtt_message(
            topic == QLatin1String("account") ? account_topic : QStringLiteral("ostrelo/wormhole/wh-test"), payload);
    }
    // Barrier: a presence request from the peer; its answer comes after everything before it.
    _peer->send(channel::presence_request(_peer_id));
    // One answer belongs to the barrier. A row with the reply "presence" therefore waits for 1 + 1
    // = 2, a row with "file_ack" or no reply for 1.
    const int expected_presences = 1 + static_cast<int>(replies.count("presence"));
    const bool barrier_passed = QTest::qWaitFor(
        [&] {
            int n = 0;
            for (int i = replies_before; i < _peer->received.size(); ++i) {
                const auto& msg = _peer->received.at(i);
                n += (msg.value("from").toString() == own && msg.value("type").toString() == "presence") ? 1 : 0;
            }
            return n >= expected_presences;
        },
        10000);
    // Leaves a little time for a surplus message after the barrier's answer, which would then show
    // up in the comparison of the replies.
    QTest::qWait(100);
    const QString printed = QString::fromUtf8(capture.text());
    QVERIFY(barrier_passed);
    // The store is shared by the rows as well. Without putting the key back, the following rows
    // with sealed texts would behave as if the account had none.
    if (remove_key) {
        ConfigManager restore;
        restore.save_e2e_key(QString::fromLatin1(_key.toBase64()));
    }

    QStringList published;
    for (int i = replies_before; i < _peer->received.size(); ++i) {
        const auto& msg = _peer->received.at(i);
        const QString type = msg.value("type").toString();
        // Clipboard messages are left out because the baseline copy is one of the window's own
        // messages and may or may not have been sent.
        if (msg.value("from").toString() == own && type != QLatin1String("clipboard")) {
            published << type;
        }
    }
    // removeOne() takes out a single entry. For "presence_request from peer" the list goes from
    // two to one and matches the expected reply; using removeAll() would lose that one as well.
    published.removeOne(QStringLiteral("presence")); // the barrier's answer
    QCOMPARE(published, replies);

    auto expect = [&before](const QString& value) { return value == QLatin1String("=") ? before : value; };
    QCOMPARE(QApplication::clipboard()->text(), expect(clipboard));
    QCOMPARE(window->main_page()->current_clip_text->toPlainText(), expect(local_panel));
    QCOMPARE(window->main_page()->last_msg_text->toPlainText(), expect(cloud_panel));
    QStringList e2e_lines;
    // Other output, such as lines about sending the baseline, is passed over. At most one of these
    // two kinds may appear per row, so a message handled twice would be noticed.
    for (const QString& text : printed.split('\n')) {
        if (text.startsWith("[E2E] Clipboard received") || text.startsWith("[E2E] Decrypt failed")) {
            e2e_lines << text;
        }
    }
    if (line.isEmpty()) {
        QCOMPARE(e2e_lines, QStringList());
    } else {
        QCOMPARE(e2e_lines.size(), 1);
        QVERIFY2(e2e_lines.at(0).startsWith(line), qPrintable(e2e_lines.at(0)));
    }
    if (presence_of == QLatin1String("peer")) {
        QVERIFY(window->device_presence().contains(_peer_id));
    }
    // Checked for each row and not just for "presence from itself": no message may enter the
    // window's own id or an empty sender into the presence table.
    QVERIFY(!window->device_presence().contains(own));
    QVERIFY(!window->device_presence().contains(QString()));
}

// Runs on the router rows' window: Disconnect shows at once, and an active wormhole is subscribed when it
// starts and again with every new connection.
void TestMainWindow::toggle_reconnects_with_the_wormhole_subscription() {
    // This test has no set-up of its own. It depends on the router rows having run before it in
    // the same process, and on cleanup() having kept their window.
    QVERIFY(_router_window);
    MainWindow* window = _router_window.get();
    WormholeController* wh = window->wormhole_controller();
    // Creation finishes later, and topic() and wormhole_id() are dereferenced below, so the test
    // waits until the wormhole is active.
    wh->create(window->signed_in_user(), window->own_device_id());
    QTRY_VERIFY_WITH_TIMEOUT(wh->active(), 10000);
    const QString wh_topic = *wh->topic();
    // Only member devices reach a wormhole's topic: the peer joins it too.
    APIClient().join_wormhole(_account.username, _account.mqtt_password, *wh->wormhole_id(), _peer_id);
    // The broker takes a new wormhole's access rules a moment after it is made: the peer repeats its presence
    // there until the window records it anew.
    auto probe = [&] {
        // value() gives 0.0 for a device not heard from, so a first record counts as newer. The
        // peer's presence is already recorded from the router rows, which is why a mere contains()
        // would prove nothing here.
        const double before = window->device_presence().value(_peer_id);
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Publishes on the wormhole topic only, so a newer time can come just from the
            // window's subscription there. Twenty attempts of up to 500 ms give the broker about
            // 10 seconds.
            _peer->client.publish(wh_topic, channel::presence(_peer_id), false);
            if (QTest::qWaitFor([&] { return window->device_presence().value(_peer_id) > before; }, 500)) {
                return true;
            }
        }
        return false;
    };
    QVERIFY(probe());

    window->_on_toggle_conn();
    QCOMPARE(window->main_page()->sync_label->text(), QStringLiteral("Not connected"));
    QVERIFY(window->mqtt() == nullptr);
    // A second toggle connects again. The wormhole stays active in between, and nothing in the
    // test subscribes to its topic by hand.
    window->_on_toggle_conn();
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 20000);
    QCOMPARE(window->main_page()->sync_label->text(), QStringLiteral("Syncing"));
    // The same probe again, now against the new connection: without a renewed subscription it
    // would use up its attempts and return false.
    QVERIFY(probe());
    wh->leave();
}

void TestMainWindow::sign_out_resets_service_store_and_window() {
    const ServiceAccount account = _service->create_account();
    const QString own = provision(account, e2e_crypto::generate_key());
    const QString other = _service->register_device(account);
    {
        // Both values differ from the defaults the test expects after sign-out ("automatic" and
        // sound on); with default values, a reset would leave no trace. The block ends before the
        // window opens and reads them.
        ConfigManager cfg;
        cfg.set_transfer_mode(QStringLiteral("lan only"));
        cfg.set_notif_sound(false);
    }
    auto window = open_window();
    QCOMPARE(window->notif_sound(), false);
    // Two devices are listed before sign-out, so the single one found at the end is known to be
    // the result of a removal.
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->count(), 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 20000);

    // Sign-out chosen in the settings dialog.
    BoxCloser boxes;
    on_next_modal<SettingsDialog>([](SettingsDialog* dialog) { dialog->btn_sign_out->click(); });
    window->_open_settings();

    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(window->mqtt() == nullptr);
    QVERIFY(!window->timers_running());
    QCOMPARE(window->main_page()->list->count(), 0);
    QCOMPARE(window->main_page()->sync_label->text(), QStringLiteral("Not connected"));
    QCOMPARE(window->own_device_id(), QString());
    // The sign-in, the device id and the encryption key are all gone from the credential store,
    // not just from the window.
    QCOMPARE(_store->entries(), 0);
    QFile file(CONFIG_FILE());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared byte for byte, so a setting left behind, such as the transfer mode, would fail here
    // even if the window no longer used it.
    QCOMPARE(file.readAll(), config_file_bytes(QJsonObject{{"mqtt_ssl", QJsonObject()}}));
    // The settings in use follow the reset store.
    QCOMPARE(window->notif_sound(), true);
    QCOMPARE(window->transfer_controller()->transfer_mode(), QStringLiteral("automatic"));

    // The service no longer lists this device.
    APIClient api;
    // Signing out ends this device's registration, not the account: the same account password
    // still gets the list, and the other device is still in it.
    const QJsonArray devices = api.get_devices(account.email, account.username, account.mqtt_password);
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0).toObject().value("device_id").toString(), other);
    Q_UNUSED(own);
}

void TestMainWindow::sign_out_with_store_gone_still_resets() {
    const ServiceAccount account = _service->create_account();
    provision(account, e2e_crypto::generate_key());
    auto window = open_window();
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 20000);

    // Switched off only after the window is connected, so it is the removal of the stored sign-in
    // that fails. The session has to end all the same: the page, the connection, the timers and
    // the device id are checked after the error box.
    _store->gone = true;
    BoxCloser boxes;
    on_next_modal<SettingsDialog>([](SettingsDialog* dialog) { dialog->btn_sign_out->click(); });
    window->_open_settings();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 5000);
    QCOMPARE(boxes.seen.at(0), QStringLiteral("Error|Could not remove the stored sign-in: No credential store is "
                                              "available: the test store is gone"));
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    QVERIFY(window->mqtt() == nullptr);
    QVERIFY(!window->timers_running());
    QCOMPARE(window->own_device_id(), QString());
}

void TestMainWindow::removed_elsewhere_ends_session_once() {
    const ServiceAccount account = _service->create_account();
    const QString own = provision(account, e2e_crypto::generate_key());
    auto window = open_window();
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->count(), 1, 20000);

    // Another device removes this one; two checks fire before the first answer arrives.
    QTemporaryDir other_device;
    // The removal is made with the account's own certificate files, as another of its devices
    // would do it, and goes straight to the service. The window learns of it only by asking.
    const QStringList pems = _service->write_pem_files(account, other_device.path());
    APIClient api;
    api.remove_device(account.email, account.username, account.mqtt_password, own, {pems[1], pems[2]});
    BoxCloser boxes;
    // Both checks start while the device still counts as signed in, so both can come back with
    // "removed". Only the first may end the session and open the box.
    window->_check_device_still_registered();
    window->_check_device_still_registered();
    QTRY_COMPARE_WITH_TIMEOUT(window->current_page_name(), QStringLiteral("sign_in"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 5000);
    window->_check_device_still_registered(); // signed out: nothing more
    // Time for a second box, from the other pending check or from the one just made. The list
    // compared next must still hold exactly one entry.
    QTest::qWait(500);
    QCOMPARE(boxes.seen, QStringList{"Session Ended|This device was removed; signing out."});
    QVERIFY(!window->timers_running());
    QCOMPARE(_store->entries(), 0);
}

void TestMainWindow::own_device_removal_ends_session() {
    const ServiceAccount account = _service->create_account();
    const QString own = provision(account, e2e_crypto::generate_key());
    auto window = open_window();
    QTRY_COMPARE_WITH_TIMEOUT(window->main_page()->list->count(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(window->mqtt_connected(), 20000);

    BoxCloser boxes;
    // Sent as the page would send it when the user picks Remove on this machine's own entry.
    // Unlike the test before, the window itself asks the service for the removal.
    Q_EMIT window->main_page()->remove_device(own);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 2, 10000);
    // The session is ending while timers and calls may still be finishing. The pause gives a third
    // box the chance to appear before the exact list is compared.
    QTest::qWait(300);
    QCOMPARE(boxes.seen,
             (QStringList{"Device Removed|Device removed successfully.", "Removed|This device has been removed."}));
    QCOMPARE(window->current_page_name(), QStringLiteral("sign_in"));
    QVERIFY(window->mqtt() == nullptr);
    QVERIFY(!window->timers_running());
    QCOMPARE(_store->entries(), 0);
}

void TestMainWindow::device_list_and_presence_dots() {
    QCOMPARE(device_icon_file("darwin"), QStringLiteral("macos.png"));
    QCOMPARE(device_icon_file("linux2"), QStringLiteral("linux.png"));
    QCOMPARE(device_icon_file("ios"), QStringLiteral("iphone.png"));
    QCOMPARE(device_icon_file("freebsd"), QStringLiteral("other.png"));
    // A missing icon file loads as a null image. The result is then null too, with no dot or band
    // painted on an empty canvas.
    QVERIFY(make_device_icon(QImage(), true, true).isNull());

    // A signed-in window whose service is never reached: the list is filled by hand.
    const ServiceAccount account = _service->create_account();
    const QString own = provision(account, QByteArray());
    // Nothing is expected to answer on port 1, so calls fail instead of refreshing the list, and
    // the rows put in by hand stay.
    qputenv("OSTRELO_API_BASE_URL", "http://127.0.0.1:1");
    auto window = open_window();
    double now = 1'000'000.0;
    // The clock is read through a reference, so raising now ages every recorded presence at once
    // and the test need not wait half a minute.
    window->set_clock([&now] { return now; });
    // Put there by hand so that the update has something to clear; the empty text checked below
    // shows that a delivered list counts as a working connection.
    window->main_page()->net_status_label->setText("Could not connect");
    const QJsonArray devices =
        QJsonDocument::fromJson(QStringLiteral(
                                    R"([{"device_id": "%1", "operating_system": "Linux", "alias": ""},
            {"device_id": "mac-1", "operating_system": "Darwin", "alias": "Laptop"},
            {"device_id": "bsd-1", "operating_system": "freebsd"}])")
                                    .arg(own)
                                    .toUtf8())
            .array();
    // The three devices cover the cases of a name: an empty alias shows the device id, a given one
    // shows itself, and the third has no alias field at all. The system name is stored in lower
    // case ("Darwin" becomes "darwin") but shown unchanged in the tooltip.
    window->_on_devices_updated(devices);
    QListWidget* list = window->main_page()->list;
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->item(0)->text(), own);
    QCOMPARE(list->item(1)->text(), QStringLiteral("Laptop"));
    QCOMPARE(list->item(1)->toolTip(), QStringLiteral("mac-1  (Darwin)"));
    QCOMPARE(list->item(1)->data(Qt::UserRole).toString(), QStringLiteral("mac-1"));
    QCOMPARE(list->item(1)->data(Qt::UserRole + 1).toString(), QStringLiteral("darwin"));
    QCOMPARE(list->item(1)->data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("mac-1"));
    QCOMPARE(window->device_alias(), QString());
    QCOMPARE(window->main_page()->net_status_label->text(), QString());

    // The dot sits near the top-right corner of the 96-pixel image: green online, grey otherwise.
    auto dot = [&](int row) {
        // The sampled pixel is x = 96 - 12 - 2 = 82 and y = 2 + 12 = 14.
        return list->item(row)->icon().pixmap(96, 96).toImage().pixelColor(96 - 12 - 2, 2 + 12).name();
    };
    // Samples the bottom-left corner, at x = 1 and y = 94. This device's own icon is dark and
    // nearly opaque there; the check for row 1 is the exact opposite, so either a light or a
    // transparent pixel will do.
    auto band = [&](int row) { return list->item(row)->icon().pixmap(96, 96).toImage().pixelColor(1, 94); };
    const QString green = QStringLiteral("#a6e3a1");
    const QString grey = QStringLiteral("#585b70");
    QCOMPARE(dot(0), green); // this device is always online
    QVERIFY(band(0).alpha() > 150 && band(0).lightness() < 60);
    QVERIFY(band(1).alpha() < 150 || band(1).lightness() >= 60);
    QCOMPARE(dot(1), grey); // never sent presence
    // Presence is stamped with the test clock. At 29 seconds the dot is still green, and 2 seconds
    // later, at 31, it is grey, so the limit lies between the two. The dots are repainted by hand
    // because moving the clock does not redraw anything.
    window->_route_mqtt_message(window->account_topic(), R"({"type": "presence", "from": "mac-1"})");
    now += 29;
    window->_repaint_presence_dots();
    QCOMPARE(dot(1), green);
    now += 2;
    window->_repaint_presence_dots();
    QCOMPARE(dot(1), grey);
    QCOMPARE(dot(2), grey);

    // A refresh with the same list keeps the items, so a selection survives it; dots still follow presence.
    list->setCurrentRow(1);
    // Comparing the pointer, not the text, shows that the item itself was kept; a rebuilt list
    // could look the same and still lose the selection.
    QListWidgetItem* const laptop = list->item(1);
    window->_on_devices_updated(devices);
    QCOMPARE(list->item(1), laptop);
    QCOMPARE(list->currentRow(), 1);
    window->_route_mqtt_message(window->account_topic(), R"({"type": "presence", "from": "mac-1"})");
    window->_repaint_presence_dots();
    QCOMPARE(dot(1), green);
    // A changed list is built anew.
    QJsonArray renamed = devices;
    // toObject() returns a copy, so the changed object has to be put back with replace(). The list
    // in devices stays as it was, because renamed is a separate value.
    QJsonObject mac = renamed.at(1).toObject();
    mac.insert(QStringLiteral("alias"), QStringLiteral("Old Laptop"));
    renamed.replace(1, mac);
    window->_on_devices_updated(renamed);
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->item(1)->text(), QStringLiteral("Old Laptop"));
    // The new items get their dots from the recorded presence and do not start out grey: the
    // device was heard from at the current clock time.
    QCOMPARE(dot(1), green);
    QCOMPARE(dot(0), green);

    // A drop on a device that is offline asks first, without holding up the window; "No" sends nothing.
    now += 31;
    QTemporaryDir source;
    const QString path = source.filePath(QStringLiteral("later.txt"));
    {
        // The block closes the file and so writes its one byte to disk before the path is dropped.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
    }
    // The signal returns while the question is still open. No BoxCloser runs in this test, since
    // it would answer with Ok before the text could be checked.
    Q_EMIT window->main_page()->files_dropped({path}, QStringLiteral("mac-1"));
    QMessageBox* asked = nullptr;
    // The assignment sits inside the condition because QTRY_VERIFY evaluates it repeatedly: asked
    // ends up pointing to the box that finally appeared, found as a child of the window.
    QTRY_VERIFY((asked = window->findChild<QMessageBox*>()) != nullptr && asked->isVisible());
    QCOMPARE(asked->windowTitle(), QStringLiteral("Device Offline"));
    QCOMPARE(asked->text(), QStringLiteral("Old Laptop is offline. Send when it comes back?"));
    asked->button(QMessageBox::No)->click();
    // Waits until the box has been deleted and not merely hidden, so questions do not pile up
    // under the window. asked must not be used after this.
    QTRY_VERIFY(window->findChild<QMessageBox*>() == nullptr);
    QVERIFY(window->session()->transfer_controller()->pending_send_ids().isEmpty());
}

void TestMainWindow::close_without_tray_quits() {
    auto window = open_window();
    // close() returns true when the close event was accepted. The count of 1 shows that closing
    // also asks the application to quit, and does so once, instead of leaving a hidden window
    // behind.
    QSignalSpy quits(window.get(), &MainWindow::quit_requested);
    QVERIFY(window->close());
    QCOMPARE(quits.count(), 1);
}

// Creates the one QApplication that all tests share, so the clipboard, the environment variables
// and the override cursor carry over from test to test. The moc file is included after it because
// the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
