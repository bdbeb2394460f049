// The main page's transfer and wormhole views on real parts: this device's TransferController and
// WormholeController talk to in-process peer devices (their own MQTT clients, controllers and receive
// folders) through the local service's broker and relay. Modal boxes are closed by a timer that records
// their titles and texts.

#include "ostrelo/api_client.h"
#include "ostrelo/channel.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/transfer_session.h"
#include "ostrelo/controllers/transfers.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/file_transfer_manager.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/gui/transfer_view.h"
#include "ostrelo/gui/wormhole_view.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/workers.h"
#include "support/local_service.h"
#include "support/modal_watch.h"
#include "support/test_files.h"
#include "support/zip_listing.h"

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

using namespace ostrelo;

namespace {

using ostrelo::testing::read_file;

const QByteArray KEY = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

QString write_file(const QString& dir, const QString& name, const QByteArray& content) {
    const QString path = dir + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        return {};
    }
    return path;
}

QByteArray sample(int lines) {
    QByteArray content;
    for (int i = 0; i < lines; ++i) {
        content += QByteArray::number(i) + " a line of a file on its way\n";
    }
    return content;
}

// Closes every modal widget that comes up, recording message boxes as "title: text". Question boxes
// are answered `answer`; a file dialog picks `files`; an input dialog is given `input`; other dialogs go
// to `other`. Answers run from the event loop, not inside the watch, so a nested dialog cannot stall it.
// A widget that its answer leaves open is closed after a bound and recorded as "left open: title", so a
// failed answer fails the test's checks instead of hanging it.
class ModalCloser : public QObject {
public:
    QStringList boxes;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QStringList files;
    QString input;
    std::function<void(QDialog*)> other;

    ModalCloser() {
        _timer.setInterval(20);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] { _watch(); });
        _timer.start();
    }
    int count(const QString& title) const {
        int n = 0;
        for (const QString& box : boxes) {
            n += box.startsWith(title + ": ") ? 1 : 0;
        }
        return n;
    }

private:
    void _watch() {
        if (_answered != nullptr && !_answered->isVisible()) {
            _answered = nullptr; // closed: if it opens again, it is answered again
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            return;
        }
        if (modal != _answered) {
            _answered = modal;
            _deadline.setRemainingTime(ostrelo::testing::MODAL_WATCH_MS);
            QTimer::singleShot(0, modal, [this, modal] { _answer(modal); });
        } else if (_deadline.hasExpired()) {
            boxes << "left open: " + modal->windowTitle();
            _answered = nullptr;
            ostrelo::testing::modal_detail::close_top_modal("its answer left it open");
        }
    }
    void _answer(QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes << box->windowTitle() + ": " + box->text();
            if (box->button(answer) != nullptr) {
                box->button(answer)->click();
            } else {
                box->accept();
            }
        } else if (auto* chooser = qobject_cast<QFileDialog*>(modal)) {
            if (files.isEmpty()) {
                chooser->reject();
            } else if (!ostrelo::testing::pick_in_file_dialog(chooser, files.mid(0, 1))) {
                boxes << "file dialog: could not pick " + files.first();
            }
        } else if (auto* prompt = qobject_cast<QInputDialog*>(modal)) {
            prompt->setTextValue(input);
            prompt->accept();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal); dialog != nullptr && other) {
            other(dialog);
        }
    }
    QTimer _timer;
    QPointer<QWidget> _answered;
    QDeadlineTimer _deadline;
};

// A device that runs only the transfer core: its own MQTT connection, controller and receive folder.
struct Peer {
    QString id;
    QTemporaryDir receive;
    QByteArray key = KEY;
    std::unique_ptr<MQTTClient> mqtt;
    std::unique_ptr<FileTransferManager> ft;
    std::unique_ptr<TransferController> xfer;
};

// Makes `client` subscribe to `topic` and waits until its own message comes back through it.
bool subscribe_and_wait(MQTTClient& client, const QString& topic, const QString& id) {
    QSignalSpy seen(&client, &MQTTClient::message_received);
    client.subscribe(topic);
    for (int i = 0; i < 25; ++i) {
        client.publish(topic, channel::presence(id), false);
        if (seen.wait(200)) {
            return true;
        }
    }
    return false;
}

} // namespace

class TestViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void split_file_name_rows_data();
    void split_file_name_rows();
    void free_destination_rows_data();
    void free_destination_rows();
    void expiry_text_rows_data();
    void expiry_text_rows();
    void member_item_text_rows_data();
    void member_item_text_rows();

    void send_batch_counts_each_file_once();
    void failed_file_completes_its_batch();
    void dropped_folder_arrives_as_zip();
    void received_files_are_saved_under_free_names();
    void receive_without_data_gives_up();
    void save_error_names_where_the_file_is();
    void lan_resolver_finds_pending_sends();
    void wormhole_members_of_another_account_get_plain_files();

private:
    bool connect_peer(Peer& peer, const MqttCreds& record, const QString& id, const QStringList& topics);
    void route(const QString& payload);

    std::unique_ptr<ostrelo::test::LocalService> _service;
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<ConfigManager> _cfg;
    std::unique_ptr<APIClient> _api;
    ostrelo::test::ServiceAccount _account;
    MqttCreds _record;
    QString _topic;
    QString _own_id;

    // This device, fresh for every test.
    std::unique_ptr<QTemporaryDir> _downloads;
    std::unique_ptr<QTemporaryDir> _receive;
    std::unique_ptr<MainPage> _page;
    std::unique_ptr<MQTTClient> _mqtt;
    std::unique_ptr<FileTransferManager> _ft;
    std::unique_ptr<TransferController> _xfer;
    std::unique_ptr<TransferSession> _transfers;
    std::unique_ptr<TransferView> _view;
    int _sounds = 0;
    int _repeat_requests = 1; // how often every file_request is handed to the view
    std::unique_ptr<Peer> _peer;
};

void TestViews::initTestCase() {
    _service = std::make_unique<ostrelo::test::LocalService>();
    QVERIFY2(_service->ok(), qPrintable(_service->error()));
    _service->point_clients_here();
    _home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", _home->path().toUtf8());
    set_default_credential_store(make_memory_store());
    _account = _service->create_account();
    _cfg = std::make_unique<ConfigManager>();
    _cfg->save_user(_account.email, _account.username);
    _cfg->save_ssl_creds(_account.credentials);
    _own_id = _service->register_device(_account);
    _cfg->set_device_id(_own_id);
    _record = *_cfg->get_mqtt_creds();
    _topic = QStringLiteral("ostrelo/%1/channel").arg(_account.username);
    _api = std::make_unique<APIClient>();
}

void TestViews::cleanupTestCase() {
    _api.reset();
    _cfg.reset();
    _service.reset();
}

bool TestViews::connect_peer(Peer& peer, const MqttCreds& record, const QString& id, const QStringList& topics) {
    peer.id = id;
    TransferOptions options;
    options.receive_folder = peer.receive.path();
    options.key_fn = [&peer]() -> std::optional<QByteArray> { return peer.key; };
    // The peer's own login on relay requests: a file between accounts goes only to its addressed receiver.
    options.relay_login_fn = [record] { return std::optional(qMakePair(record.username, record.password)); };
    peer.ft = std::make_unique<FileTransferManager>(nullptr, options);
    peer.xfer = std::make_unique<TransferController>(
        _api.get(), peer.ft.get(), nullptr, [id] { return id; }, [topics] { return topics.first(); });
    peer.xfer->set_transfer_mode("cloud only");
    peer.mqtt = std::make_unique<MQTTClient>(record, id, _service->mqtt_host(), _service->mqtt_port());
    QObject::connect(peer.xfer.get(), &TransferController::publish_requested, peer.mqtt.get(),
                     [&peer](const QString& topic, const QString& payload, bool retain) {
                         peer.mqtt->publish(topic, payload, retain);
                     });
    QObject::connect(peer.mqtt.get(), &MQTTClient::message_received, peer.xfer.get(),
                     [&peer](const QString&, const QString& payload) {
                         const auto msg = channel::parse(payload);
                         if (!msg || msg->value("from").toString() == peer.id) {
                             return;
                         }
                         const QString type = msg->value("type").toString();
                         if (type == "file_request") {
                             peer.xfer->handle_file_request(*msg);
                         } else if (type == "file_ack") {
                             peer.xfer->handle_file_ack(*msg);
                         } else if (type == "file_ready") {
                             peer.xfer->handle_file_ready(*msg);
                         } else if (type == "file_receipt") {
                             peer.xfer->handle_file_receipt(*msg);
                         } else if (type == "file_upload_request") {
                             peer.xfer->handle_file_upload_request(*msg);
                         }
                     });
    QSignalSpy connected(peer.mqtt.get(), &MQTTClient::connected);
    peer.mqtt->sig_connect();
    if (!connected.wait(10000)) {
        return false;
    }
    for (const QString& topic : topics) {
        if (!subscribe_and_wait(*peer.mqtt, topic, id)) {
            return false;
        }
    }
    return true;
}

// The window's router, cut down to file messages from other devices.
void TestViews::route(const QString& payload) {
    const auto msg = channel::parse(payload);
    if (!msg || msg->value("from").toString() == _own_id) {
        return;
    }
    const QString type = msg->value("type").toString();
    if (type == "file_request") {
        for (int i = 0; i < _repeat_requests; ++i) {
            _transfers->route_file_request(*msg);
        }
    } else if (type == "file_ack") {
        _transfers->route_file_ack(*msg);
    } else if (type == "file_ready") {
        _transfers->route_file_ready(*msg);
    } else if (type == "file_receipt") {
        _transfers->route_file_receipt(*msg);
    } else if (type == "file_upload_request") {
        _transfers->route_file_upload_request(*msg);
    }
}

void TestViews::init() {
    if (QString(QTest::currentTestFunction()).endsWith("_rows")) {
        return; // pure functions: no devices
    }
    _downloads = std::make_unique<QTemporaryDir>();
    _receive = std::make_unique<QTemporaryDir>();
    _cfg->set_download_dir(_downloads->path() + "/Downloads");
    _sounds = 0;
    _repeat_requests = 1;
    _page = std::make_unique<MainPage>();
    TransferOptions options;
    options.receive_folder = _receive->path();
    options.key_fn = []() -> std::optional<QByteArray> { return KEY; };
    _ft = std::make_unique<FileTransferManager>(nullptr, options);
    _xfer = std::make_unique<TransferController>(
        _api.get(), _ft.get(), nullptr, [this] { return _own_id; }, [this] { return _topic; });
    _xfer->set_transfer_mode("cloud only");
    _transfers = std::make_unique<TransferSession>(_xfer.get(), _cfg.get());
    QObject::connect(_transfers.get(), &TransferSession::files_received, _transfers.get(), [this] { ++_sounds; });
    _view = std::make_unique<TransferView>(_page.get(), _transfers.get(), _page.get());
    _mqtt = std::make_unique<MQTTClient>(_record, _own_id, _service->mqtt_host(), _service->mqtt_port());
    QObject::connect(
        _xfer.get(), &TransferController::publish_requested, _mqtt.get(),
        [this](const QString& topic, const QString& payload, bool retain) { _mqtt->publish(topic, payload, retain); });
    QObject::connect(_mqtt.get(), &MQTTClient::message_received, _view.get(),
                     [this](const QString&, const QString& payload) { route(payload); });
    QSignalSpy connected(_mqtt.get(), &MQTTClient::connected);
    _mqtt->sig_connect();
    QVERIFY(connected.wait(10000));
    QVERIFY(subscribe_and_wait(*_mqtt, _topic, _own_id));
    _peer = std::make_unique<Peer>();
    QVERIFY(connect_peer(*_peer, _record, _service->register_device(_account), {_topic}));
}

void TestViews::cleanup() {
    if (_peer && _peer->mqtt) {
        _peer->mqtt->sig_disconnect();
    }
    if (_mqtt) {
        _mqtt->sig_disconnect();
    }
    // A test may end while the peer still downloads what it was sent: its jobs finish before the
    // devices they report to go away.
    (void)QTest::qWaitFor([] { return Workers::instance().running() == 0; }, 30000);
    _peer.reset();
    _view.reset();
    _transfers.reset();
    _mqtt.reset();
    _xfer.reset();
    _ft.reset();
    _page.reset();
    _receive.reset();
    _downloads.reset();
}

// --- pure tables -----------------------------------------------------------------------------------------

void TestViews::split_file_name_rows_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("ext");
    QTest::newRow("report.pdf") << "report.pdf"
                                << "report"
                                << ".pdf";
    QTest::newRow("archive.tar.gz") << "archive.tar.gz"
                                    << "archive.tar"
                                    << ".gz";
    QTest::newRow(".bashrc") << ".bashrc"
                             << ".bashrc"
                             << "";
    QTest::newRow("noext") << "noext"
                           << "noext"
                           << "";
    QTest::newRow("..x") << "..x"
                         << "..x"
                         << "";
    QTest::newRow("..x.y") << "..x.y"
                           << "..x"
                           << ".y";
    QTest::newRow("trailing dot") << "name."
                                  << "name"
                                  << ".";
}

void TestViews::split_file_name_rows() {
    QFETCH(QString, name);
    QFETCH(QString, base);
    QFETCH(QString, ext);
    const auto [got_base, got_ext] = split_file_name(name);
    QCOMPARE(got_base, base);
    QCOMPARE(got_ext, ext);
}

void TestViews::free_destination_rows_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << "report.pdf" << QStringList{} << QStringList{} << "report.pdf";
    QTest::newRow("existing file") << "report.pdf" << QStringList{"report.pdf"} << QStringList{} << "report (1).pdf";
    QTest::newRow("existing folder") << "report.pdf" << QStringList{} << QStringList{"report.pdf"} << "report (1).pdf";
    QTest::newRow("two existing") << "report.pdf" << QStringList{"report.pdf", "report (1).pdf"} << QStringList{}
                                  << "report (2).pdf";
    QTest::newRow("archive.tar.gz") << "archive.tar.gz" << QStringList{"archive.tar.gz"} << QStringList{}
                                    << "archive.tar (1).gz";
    QTest::newRow(".bashrc") << ".bashrc" << QStringList{".bashrc"} << QStringList{} << ".bashrc (1)";
    QTest::newRow("noext") << "noext" << QStringList{"noext"} << QStringList{} << "noext (1)";
    QTest::newRow("..x") << "..x" << QStringList{"..x"} << QStringList{} << "..x (1)";
}

void TestViews::free_destination_rows() {
    QFETCH(QString, name);
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    for (const QString& file : files) {
        QVERIFY(!write_file(dir.path(), file, "x").isEmpty());
    }
    for (const QString& folder : folders) {
        QVERIFY(QDir(dir.path()).mkdir(folder));
    }
    QCOMPARE(free_destination(dir.path(), name), dir.path() + "/" + expected);
}

void TestViews::expiry_text_rows_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("899") << qint64(899) << "Expires in 14m";
    QTest::newRow("3600") << qint64(3600) << "Expires in 1h 0m";
    QTest::newRow("59") << qint64(59) << "Expires in 0m";
    QTest::newRow("60") << qint64(60) << "Expires in 1m";
    QTest::newRow("7260") << qint64(7260) << "Expires in 2h 1m";
}

void TestViews::expiry_text_rows() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(expiry_text(seconds), text);
}

void TestViews::member_item_text_rows_data() {
    QTest::addColumn<QJsonObject>("member");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tool_tip");
    QTest::newRow("another device") << QJsonObject{{"device_id", "0123456789abcdef"}, {"username", "zoe"}}
                                    << QString::fromUtf8("@zoe  —  01234567…")
                                    << "Username: @zoe\nDevice ID: 0123456789abcdef";
    QTest::newRow("own device") << QJsonObject{{"device_id", "me-device-1"}, {"username", "zoe"}}
                                << QString::fromUtf8("@zoe  —  me-devic… (you)")
                                << "Username: @zoe\nDevice ID: me-device-1";
    QTest::newRow("no username, short id")
        << QJsonObject{{"device_id", "ab12c"}} << QString::fromUtf8("@unknown  —  ab12c…")
        << "Username: @unknown\nDevice ID: ab12c";
}

void TestViews::member_item_text_rows() {
    QFETCH(QJsonObject, member);
    QFETCH(QString, text);
    QFETCH(QString, tool_tip);
    QCOMPARE(member_item_text(member, "me-device-1"), text);
    QCOMPARE(member_tool_tip(member), tool_tip);
}

// --- transfers -------------------------------------------------------------------------------------------

// Three dropped files: one "Files Sent" for all three. A second batch started while the first is under
// way is not completed by the first one's late reports, and a repeated send_done counts once.
void TestViews::send_batch_counts_each_file_once() {
    ModalCloser closer;
    QTemporaryDir source;
    QStringList paths;
    for (const QString name : {"a.txt", "b.txt", "c.txt"}) {
        paths << write_file(source.path(), name, sample(200) + name.toUtf8());
    }
    QSignalSpy received(_peer->xfer.get(), &TransferController::file_recv_done);

    Q_EMIT _page->files_dropped(paths, _peer->id);
    QCOMPARE(_page->file_status_label->text(), "Sending 3 file(s)");
    QVERIFY(!_page->progress_bar->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!closer.boxes.isEmpty(), 60000);
    QCOMPARE(closer.boxes, QStringList{"Files Sent: 3 file(s) sent successfully."});
    QVERIFY(_page->progress_bar->isHidden());
    QCOMPARE(_page->file_status_label->text(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 30000);

    // Batch one (two files), then at once batch two (one file): batch one's reports arrive later.
    closer.boxes.clear();
    _transfers->start_send_batch(paths.mid(0, 2), _peer->id);
    _transfers->start_send_batch(paths.mid(2, 1), _peer->id);
    QCOMPARE(_page->file_status_label->text(), "Sending 1 file(s)");
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 6, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!closer.boxes.isEmpty(), 10000);
    const QString last = received.last().at(0).toString();
    Q_EMIT _xfer->send_done(last); // a duplicate report changes nothing
    QTest::qWait(100);
    QCOMPARE(closer.boxes, QStringList{"Files Sent: 1 file(s) sent successfully."});
}

// An announced file that fails (its source is gone before the upload) completes its batch as a
// failure: one "Send Error", then "Files Sent" for the others.
void TestViews::failed_file_completes_its_batch() {
    ModalCloser closer;
    QTemporaryDir source;
    const QString kept = write_file(source.path(), "kept.txt", sample(100));
    const QString gone = write_file(source.path(), "gone.txt", sample(100));
    _transfers->start_send_batch({kept, gone}, _peer->id);
    QCOMPARE(_page->file_status_label->text(), "Sending 2 file(s)");
    QVERIFY(QFile::remove(gone)); // before the peer's acknowledgement can arrive
    QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 2, 60000);
    QCOMPARE(closer.boxes.at(0).left(12), "Send Error: ");
    QVERIFY2(closer.boxes.at(0).contains("gone.txt"), qPrintable(closer.boxes.at(0)));
    QCOMPARE(closer.boxes.at(1), "Files Sent: 1 file(s) sent successfully.");
    QVERIFY(_page->progress_bar->isHidden());

    // A file refused before its announcement: its box comes once the batch is made; with nothing
    // announced the display is cleared.
    closer.boxes.clear();
    _transfers->start_send_batch({kept, source.path() + "/missing.txt"}, _peer->id);
    QCOMPARE(closer.boxes, QStringList{"Send Error: Could not send 'missing.txt': the file cannot be read"});
    QCOMPARE(_page->file_status_label->text(), "Sending 1 file(s)");
    QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 2, 60000);
    QCOMPARE(closer.boxes.at(1), "Files Sent: 1 file(s) sent successfully.");
    closer.boxes.clear();
    _transfers->start_send_batch({source.path() + "/missing.txt"}, _peer->id);
    QCOMPARE(closer.boxes.size(), 1);
    QVERIFY(_page->progress_bar->isHidden());
    QCOMPARE(_page->file_status_label->text(), QString());
}

// A dropped folder (next to a file) is archived, then sent as "{name}.zip": the peer's zip holds the
// tree, the empty folder and the link; the FIFO is skipped and listed once the send is under way; the
// temporary zip is gone afterwards. Over the size limit the folder is refused and nothing is sent.
void TestViews::dropped_folder_arrives_as_zip() {
    ModalCloser closer;
    QTemporaryDir source;
    // The temporary zips go here, to be seen removed.
    QTemporaryDir tmp_root;
    const QByteArray old_tmpdir = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp_root.path().toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("TMPDIR", old_tmpdir); });
    const QString album = source.path() + "/Album";
    QVERIFY(QDir().mkpath(album + "/sub/empty"));
    QVERIFY(!write_file(album, "one.txt", sample(50)).isEmpty());
    QVERIFY(!write_file(album + "/sub", "two.txt", sample(80)).isEmpty());
    QVERIFY(QFile::link("one.txt", album + "/link"));
    QCOMPARE(::mkfifo(QFile::encodeName(album + "/pipe").constData(), 0644), 0);
    const QString loose = write_file(source.path(), "loose.txt", "loose");
    QSignalSpy received(_peer->xfer.get(), &TransferController::file_recv_done);

    Q_EMIT _page->files_dropped({album, loose}, _peer->id);
    QCOMPARE(_page->progress_bar->format(), "Archiving… 0%");
    QCOMPARE(_page->file_status_label->text(), "Archiving 1 folder(s)");
    QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 2, 60000);
    QCOMPARE(closer.boxes.at(0), "Send Error: Skipped unreadable files in 'Album':\npipe");
    QCOMPARE(closer.boxes.at(1), "Files Sent: 2 file(s) sent successfully.");
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 30000);
    QString zip;
    for (const auto& args : received) {
        if (args.at(1).toString().endsWith("/Album.zip")) {
            zip = args.at(1).toString();
        }
    }
    QVERIFY2(!zip.isEmpty(), "no Album.zip arrived");
    const QMap<QString, QByteArray> want{
        {"Album", "dir"},     {"Album/link", "link:one.txt"}, {"Album/one.txt", sample(50)},
        {"Album/sub", "dir"}, {"Album/sub/empty", "dir"},     {"Album/sub/two.txt", sample(80)},
    };
    QCOMPARE(ostrelo::testing::zip_listing(zip), want);
    QTRY_COMPARE_WITH_TIMEOUT(QDir(tmp_root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList(),
                              10000);

    closer.boxes.clear();
    _xfer->set_max_file_size(1000);
    _transfers->start_send_batch({album}, _peer->id);
    QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 30000);
    QCOMPARE(closer.boxes.at(0), "Send Error: Album exceeds the 0 MB cloud limit — use LAN only or automatic mode");
    QVERIFY(_page->progress_bar->isHidden());
    QCOMPARE(QDir(tmp_root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    _xfer->set_max_file_size(std::nullopt);
}

// Every file_request reaches the view twice (a re-sent announcement counts once). The same name twice
// is saved under " (1)"; the per-download folder is removed after the move; the sound and the box come
// once per batch.
void TestViews::received_files_are_saved_under_free_names() {
    ModalCloser closer;
    _repeat_requests = 2;
    QTemporaryDir source;
    const QByteArray content = sample(300);
    const QString path = write_file(source.path(), "report.pdf", content);
    const QString folder = _downloads->path() + "/Downloads";
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(!_peer->xfer->send_files({path}, _own_id).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), round, 60000);
        QCOMPARE(closer.boxes.last(), "Files Received: 1 file(s) saved to " + folder);
        QCOMPARE(_sounds, round);
    }
    QVERIFY(read_file(folder + "/report.pdf") == content);
    QVERIFY(read_file(folder + "/report (1).pdf") == content);
    QCOMPARE(QDir(_receive->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QVERIFY(_page->progress_bar->isHidden());
}

// A file whose data never comes is given up after the wait; the next file's batch completes.
void TestViews::receive_without_data_gives_up() {
    ModalCloser closer;
    _transfers->set_receive_wait(300);
    const auto ghost = channel::parse(
        channel::file_request(_peer->id, _own_id, "0f0f0f0f-ghost", "ghost.txt", _topic, "no-token", std::nullopt));
    QVERIFY(_transfers->route_file_request(*ghost));
    QCOMPARE(_page->file_status_label->text(), "Waiting for 1 file(s)");
    QTRY_COMPARE_WITH_TIMEOUT(_page->file_status_label->text(), "No data came for 'ghost.txt'", 5000);
    QVERIFY(_page->progress_bar->isHidden());
    QVERIFY(closer.boxes.isEmpty());
    // Given up is cancelled: its file_ready, when it comes after all, starts nothing.
    const auto late_ready = [&](const char* file_id) {
        return *channel::parse(channel::file_ready(_peer->id, _own_id, file_id, "no-token", std::nullopt));
    };
    QVERIFY(!_xfer->handle_file_ready(late_ready("0f0f0f0f-ghost")));

    QTemporaryDir source;
    QVERIFY(!_peer->xfer->send_files({write_file(source.path(), "real.txt", sample(10))}, _own_id).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 60000);
    QCOMPARE(closer.boxes.last(), "Files Received: 1 file(s) saved to " + _downloads->path() + "/Downloads");

    // Sign-out forgets a waiting file: the display is cleared and its wait ends without a word.
    const auto other = channel::parse(
        channel::file_request(_peer->id, _own_id, "0f0f0f0f-other", "other.txt", _topic, "no-token", std::nullopt));
    QVERIFY(_transfers->route_file_request(*other));
    _transfers->reset();
    QVERIFY(_page->progress_bar->isHidden());
    QCOMPARE(_page->file_status_label->text(), QString());
    QTest::qWait(600);
    QCOMPARE(_page->file_status_label->text(), QString());
    QVERIFY(!_xfer->handle_file_ready(late_ready("0f0f0f0f-other")));
}

// The download folder cannot be made (a file is in its place): "Save Error" says where the file is kept,
// and the batch still completes (no "Files Received" for nothing saved).
void TestViews::save_error_names_where_the_file_is() {
    ModalCloser closer;
    const QString blocker = write_file(_downloads->path(), "Downloads", "not a folder");
    QVERIFY(!blocker.isEmpty());
    QTemporaryDir source;
    const QByteArray content = sample(50);
    const QStringList ids = _peer->xfer->send_files({write_file(source.path(), "notes.txt", content)}, _own_id);
    QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 60000);
    const QString kept = _receive->path() + "/" + ids.at(0) + "/notes.txt";
    QCOMPARE(closer.boxes.at(0),
             "Save Error: Could not create the download folder " + blocker + "; the file is kept in " + kept);
    QVERIFY(read_file(kept) == content);
    QVERIFY(_page->progress_bar->isHidden());
    QTest::qWait(100);
    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(_sounds, 0);
}

// The LAN server's lookup: a pending send by its id, nothing for others, nothing once the session is gone.
void TestViews::lan_resolver_finds_pending_sends() {
    QTemporaryDir source;
    const QString path = write_file(source.path(), "shared.bin", sample(20));
    const QStringList ids = _xfer->send_files({path}, _peer->id);
    QCOMPARE(ids.size(), 1);
    const LanResolver resolve = _transfers->lan_resolver();
    QVERIFY(!resolve(ids.at(0))); // not served before it is announced with its token
    QTRY_VERIFY_WITH_TIMEOUT(!_xfer->pending_send(ids.at(0))->token.isEmpty(), 10000);
    const auto record = resolve(ids.at(0));
    QVERIFY(record);
    QCOMPARE(record->path, path);
    QCOMPARE(record->filename, "shared.bin");
    QCOMPARE(record->token, _xfer->pending_send(ids.at(0))->token);
    QVERIFY(!resolve("no-such-file"));
    _view.reset();
    _transfers.reset();
    QVERIFY(!resolve(ids.at(0)));
}

// --- wormhole --------------------------------------------------------------------------------------------

// This device creates a wormhole; a device of a second account joins it. The panel shows both members,
// the share dialog copies the id, a file for the other account travels unencrypted after one
// confirmation and arrives readable; joining with a bad id shows "Wormhole Error"; expiry closes the
// panel with "Wormhole Expired".
void TestViews::wormhole_members_of_another_account_get_plain_files() {
    ModalCloser closer;
    WormholeController wh(_api.get(), _cfg.get());
    const QString own_user = _account.username;
    WormholeView view(
        _page.get(), &wh, _view.get(), [own_user] { return own_user; }, [this] { return _own_id; }, _page.get());
    QObject::connect(&wh, &WormholeController::subscribe_topic, _mqtt.get(),
                     [this](const QString& topic) { _mqtt->subscribe(topic); });
    _page->resize(900, 900);
    _page->show();

    QSignalSpy created(&wh, &WormholeController::created);
    Q_EMIT _page->create_wormhole_requested();
    QTRY_COMPARE_WITH_TIMEOUT(created.count(), 1, 10000);
    const QString id = *wh.wormhole_id();
    const QString topic = *wh.topic();
    QCOMPARE(_page->wh_id_label->text(), id);
    QVERIFY(_page->wh_frame->isVisible());
    QCOMPARE(_page->wh_expiry_label->text(), "Expires in 14m");
    QCOMPARE(_page->wh_members->count(), 1);
    QVERIFY(_page->wh_members->item(0)->text().endsWith(" (you)"));
    QVERIFY(subscribe_and_wait(*_mqtt, topic, _own_id));

    // A second account's device joins by the id.
    const auto other = _service->create_account();
    const QString guest_id = _service->register_device(other);
    QTemporaryDir pem;
    const QStringList pems = _service->write_pem_files(other, pem.path());
    const MqttCreds guest_record{other.username, other.mqtt_password, pems.at(0), pems.at(1), pems.at(2)};
    _api->join_wormhole(other.username, other.mqtt_password, id, guest_id);
    Peer guest;
    guest.key = QByteArray(32, 'g'); // another account's key
    QVERIFY(connect_peer(guest, guest_record, guest_id, {topic}));
    QSignalSpy members(&wh, &WormholeController::members_updated);
    wh.poll_members();
    QVERIFY(members.wait(10000));
    QCOMPARE(_page->wh_members->count(), 2);
    QString guest_text;
    for (int i = 0; i < _page->wh_members->count(); ++i) {
        if (_page->wh_members->item(i)->data(Qt::UserRole).toString() == guest_id) {
            guest_text = _page->wh_members->item(i)->text();
        }
    }
    QCOMPARE(guest_text, QString::fromUtf8("@%1  —  %2…").arg(other.username, guest_id.left(8)));
    QVERIFY(view.is_other_account(guest_id));
    QVERIFY(!view.is_other_account(_own_id));
    _page->grab().save(QDir::tempPath() + "/ostrelo-wormhole-panel.png");

    // Share: the id goes to the clipboard and the button says so.
    QString shown_id;
    QFont id_font;
    QStringList button_texts;
    closer.other = [&](QDialog* dialog) {
        if (dialog->windowTitle() != "Share Wormhole ID") {
            return;
        }
        auto* copy = dialog->findChild<QPushButton*>("copy_btn");
        auto* label = dialog->findChild<QLabel*>("share_id_label");
        shown_id = label->text();
        // 18 pt bold monospace, whatever the window's style sheet says about other labels.
        label->ensurePolished();
        id_font = label->font();
        button_texts << copy->text();
        QGuiApplication::clipboard()->clear();
        copy->click();
        button_texts << copy->text() + " " + QGuiApplication::clipboard()->text();
        copy->click();
        button_texts << copy->text();
        dialog->grab().save(QDir::tempPath() + "/ostrelo-share-dialog.png");
        dialog->reject();
    };
    _page->setStyleSheet(APP_STYLESHEET); // as in the window, whose sheet the dialog inherits
    Q_EMIT _page->share_wormhole_requested();
    _page->setStyleSheet(QString());
    QCOMPARE(shown_id, id);
    QCOMPARE(id_font.pointSize(), 18);
    QVERIFY(id_font.bold());
    QCOMPARE(id_font.families().value(0), QStringLiteral("JetBrains Mono"));
    QCOMPARE(button_texts,
             (QStringList{"Copy to Clipboard", QString::fromUtf8("Copied ✓ ") + id, QString::fromUtf8("Copied ✓")}));

    // A file for the other account: one confirmation, then it arrives readable.
    QTemporaryDir source;
    const QByteArray content = sample(400);
    closer.files = {write_file(source.path(), "for-guest.txt", content)};
    QSignalSpy guest_received(guest.xfer.get(), &TransferController::file_recv_done);
    Q_EMIT _page->send_file_to_member(guest_id);
    QCOMPARE(closer.count("Send Without Encryption?"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(guest_received.count(), 1, 60000);
    QVERIFY(read_file(guest_received.at(0).at(1).toString()) == content);
    QTRY_COMPARE_WITH_TIMEOUT(closer.count("Files Sent"), 1, 10000);

    // Declined: nothing is sent.
    closer.answer = QMessageBox::No;
    Q_EMIT _page->send_file_to_member(guest_id);
    QCOMPARE(closer.count("Send Without Encryption?"), 2);
    QTest::qWait(300);
    QCOMPARE(guest_received.count(), 1);
    closer.answer = QMessageBox::Yes;

    // Expiry: the panel closes and a box says so.
    wh.set_clock([] { return QDateTime::currentDateTimeUtc().addSecs(3600); });
    wh.check_expiry();
    QTRY_COMPARE_WITH_TIMEOUT(closer.count("Wormhole Expired"), 1, 5000);
    QCOMPARE(closer.boxes.last(), "Wormhole Expired: This wormhole has expired and you have been disconnected.");
    QVERIFY(_page->wh_frame->isHidden());
    QVERIFY(!wh.active());

    // Join again by the id typed in lower case between blanks; leave from the panel: hidden, no box.
    wh.set_clock([] { return QDateTime::currentDateTimeUtc(); });
    const int boxes = closer.boxes.size();
    QSignalSpy joined(&wh, &WormholeController::joined);
    closer.input = "  " + id.toLower() + " ";
    Q_EMIT _page->join_wormhole_requested();
    QTRY_COMPARE_WITH_TIMEOUT(joined.count(), 1, 10000);
    QCOMPARE(joined.at(0).at(0).toString(), id);
    QVERIFY(_page->wh_frame->isVisible());
    Q_EMIT _page->leave_wormhole_requested();
    QVERIFY(_page->wh_frame->isHidden());
    QCOMPARE(closer.boxes.size(), boxes);

    // An unknown id is refused with a box; blank input asks nothing of the service.
    closer.input = "nope99";
    Q_EMIT _page->join_wormhole_requested();
    QTRY_COMPARE_WITH_TIMEOUT(closer.count("Wormhole Error"), 1, 10000);
    closer.input = "   ";
    Q_EMIT _page->join_wormhole_requested();
    QCOMPARE(closer.count("Wormhole Error"), 1);
    QVERIFY(_page->wh_frame->isHidden());

    // Sign-out leaves an active wormhole and empties the panel.
    Q_EMIT _page->create_wormhole_requested();
    QTRY_VERIFY_WITH_TIMEOUT(wh.active() && _page->wh_frame->isVisible(), 10000);
    view.reset();
    QVERIFY(!wh.active());
    QVERIFY(_page->wh_frame->isHidden());
    QCOMPARE(_page->wh_members->count(), 0);
    guest.mqtt->sig_disconnect();
}

QTEST_MAIN(TestViews)
#include "test_views.moc"
