// Relay and LAN transfers of one file against a scripted HTTP server: the exact upload body, the
// decryption rules of downloads, hostile file names, progress and the one fallback.

#include "ostrelo/controllers/transfer_session.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/http_transfer.h"
#include "support/cutting_proxy.h"
#include "support/scripted_http_server.h"
#include "support/stdout_capture.h"
#include "support/test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>

using namespace ostrelo;
using ostrelo::testing::ScriptedHttpServer;
using ostrelo::testing::ScriptedRequest;
using ostrelo::testing::ScriptedResponse;

namespace {

using ostrelo::testing::read_file;

const QByteArray KEY = QByteArray::fromHex("8f1c2a4b5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708");
// Short limits make a stuck transfer fail within seconds; options() puts them into every transfer
// of this test.
const HttpTimeouts FAST{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

// Test content in which a lost, repeated or swapped piece shows. The i / 251 term shifts the
// sequence by one every 251 bytes: byte 256 is (1792 + 1) & 0xff = 1, where i * 7 alone would give
// 0 again. The data repeats only every 251 * 128 = 32128 bytes, which divides no power-of-two
// block size.
QByteArray pattern(qint64 size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return data;
}

// `plain` in the chunked format under `key`, in chunks of 4096 bytes.
QByteArray chunked_payload(const QByteArray& plain, const QByteArray& key) {
    QTemporaryDir scratch;
    QFile file(scratch.path() + "/plain");
    if (file.open(QIODevice::WriteOnly)) {
        file.write(plain);
        file.close();
    }
    QByteArray encoded;
    auto reader = e2e_crypto::encrypt_file_chunked_iter(file.fileName(), key, 4096);
    for (QByteArray piece = reader.next(); !piece.isEmpty(); piece = reader.next()) {
        encoded += piece;
    }
    return encoded;
}

// Every file under `dir`, hidden ones included, relative to it.
QStringList files_under(const QString& dir) {
    QStringList out;
    // Hidden files are listed so that a leftover with a dotted name cannot go unnoticed. A folder
    // that does not exist gives an empty list, which suits the tests where nothing is saved.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << QDir(dir).relativeFilePath(it.next());
    }
    // The iterator promises no order, and callers compare the whole list.
    out.sort();
    return out;
}

// The process's peak resident memory in KiB since the last reset_peak_memory(), or -1 when unknown.
qint64 peak_memory_kib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // Files under /proc report a size of zero, so the text is read whole and then split.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            // From "VmHWM:   12345 kB" the prefix of 6 characters is cut, the rest trimmed to
            // "12345 kB", and the first word gives 12345.
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// On Linux, writing "5" to clear_refs sets the peak back to the current resident size. The byte
// goes out when `clear` is closed on return. False means the measurement is not available, and the
// caller skips its memory check.
bool reset_peak_memory() {
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// What the callbacks of one download left behind. `reports` counts successes and errors together,
// so 1 means exactly one outcome. A progress entry without a value stands for a download of
// unknown length.
struct DownloadResult {
    QList<std::optional<int>> progress;
    QString finished_path;
    QString error;
    int reports = 0;
};

} // namespace

class TestHttpTransfer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void upload_sends_exact_body_data();
    void upload_sends_exact_body();
    void upload_failures_report_once();
    void download_decryption_rules_data();
    void download_decryption_rules();
    void download_that_fails_to_decrypt_is_not_saved_data();
    void download_that_fails_to_decrypt_is_not_saved();
    void login_and_key_go_only_to_the_relay_data();
    void login_and_key_go_only_to_the_relay();
    void login_destinations_data();
    void login_destinations();
    void size_rules_data();
    void size_rules();
    void partial_answers_are_errors();
    void a_full_disk_leaves_no_cut_file();
    void saved_names_are_tamed_data();
    void saved_names_are_tamed();
    void download_failures_save_nothing_data();
    void download_failures_save_nothing();
    void large_plain_payload_is_streamed();
    void hostile_names_stay_inside_data();
    void hostile_names_stay_inside();
    void progress_with_and_without_length();
    void one_fallback_from_lan_to_relay();
    void server_without_resume_gets_a_whole_restart_data();
    void server_without_resume_gets_a_whole_restart();
    void waiting_for_the_network_ends_data();
    void waiting_for_the_network_ends();

private:
    TransferOptions options(bool with_key) const;
    QString lan_origin() const;
    std::function<std::optional<QByteArray>()> _key_fn; // replaces the key of options() when set
    DownloadResult download(const QString& url, const QString& name, const std::optional<QString>& fallback = {},
                            const QString& file_id = "5b0e9a8e-0000-4000-8000-000000000001", bool with_key = true);

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<ScriptedHttpServer> _server;
    QString _receive;
};

// The receive folder is only named here, not created. It sits one level below the temporary
// folder, so a file that escapes from it by one step still lands where a test can find it.
void TestHttpTransfer::init() {
    _dir = std::make_unique<QTemporaryDir>();
    _receive = _dir->path() + "/received";
    _server = std::make_unique<ScriptedHttpServer>();
}

// Dropping _key_fn keeps a failing key from reaching the next row. A test may have reset the
// server itself; resetting an empty pointer again does nothing.
void TestHttpTransfer::cleanup() {
    _key_fn = nullptr;
    _server.reset();
    _dir.reset();
}

TransferOptions TestHttpTransfer::options(bool with_key) const {
    TransferOptions out;
    out.timeouts = FAST;
    out.receive_folder = _receive;
    out.key_fn = [with_key]() -> std::optional<QByteArray> { return with_key ? std::optional(KEY) : std::nullopt; };
    if (_key_fn) {
        out.key_fn = _key_fn;
    }
    out.relay_login_fn = [] { return std::optional(qMakePair(QStringLiteral("user"), QStringLiteral("mqtt-pass"))); };
    out.relay_origin = _server ? _server->origin() : QString();
    return out;
}

// The same scripted server under another origin: a peer's LAN server as the client sees it.
QString TestHttpTransfer::lan_origin() const {
    return QString(_server->origin()).replace("127.0.0.1", "localhost");
}

// Runs one download and gathers its callbacks. They write into a local variable that is returned
// right after the call, so this relies on http_download making its last callback before it
// returns.
DownloadResult TestHttpTransfer::download(const QString& url, const QString& name,
                                          const std::optional<QString>& fallback, const QString& file_id,
                                          bool with_key) {
    DownloadResult result;
    http_download(
        url, name, "tok", [&](std::optional<int> p) { result.progress << p; },
        [&](const QString& path) {
            result.finished_path = path;
            ++result.reports;
        },
        [&](const QString& message) {
            result.error = message;
            ++result.reports;
        },
        fallback, file_id, options(with_key));
    return result;
}

void TestHttpTransfer::upload_sends_exact_body_data() {
    QTest::addColumn<bool>("with_key");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<int>>("progress");
    // Even an empty file has a body when encrypted, namely the header, so there is one step to
    // 100. The plain empty file further down sends no bytes and reports no progress.
    QTest::newRow("encrypted, empty file") << true << qint64(0) << QList<int>{100};
    // The header goes out as a piece of its own and is less than 1 % of the body, hence the 0
    // before the 100.
    QTest::newRow("encrypted, header first") << true << qint64(5000) << QList<int>{0, 100};
    QTest::newRow("plain, empty file") << false << qint64(0) << QList<int>{};
    // Percentages are rounded down: 65536 of 200000 is 32.7, 131072 is 65.5, 196608 is 98.3, and
    // the last 3392 bytes make it 100.
    QTest::newRow("plain, 64 KiB pieces") << false << qint64(200000) << QList<int>{32, 65, 98, 100};
}

void TestHttpTransfer::upload_sends_exact_body() {
    QFETCH(bool, with_key);
    QFETCH(qint64, size);
    QFETCH(QList<int>, progress);
    const QByteArray content = pattern(size);
    const QString path = _dir->path() + "/file.bin";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the content; without it the upload could read a shorter file.
    file.close();

    QList<int> reported;
    int finished = 0;
    QString error;
    http_upload(
        _server->origin() + "/upload/f1", path, "the-token", [&](int p) { reported << p; }, [&] { ++finished; },
        [&](const QString& message) { error = message; }, options(with_key));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(finished, 1);
    QCOMPARE(reported, progress);

    const ScriptedRequest request = _server->requests().at(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/upload/f1"));
    QCOMPARE(request.header("x-file-token"), QByteArray("the-token"));
    // The device's MQTT login, so the relay can tell the file's sender from other token holders.
    QCOMPARE(request.header("authorization"), "Basic " + QByteArray("user:mqtt-pass").toBase64());
    QCOMPARE(request.header("content-type"), QByteArray("application/octet-stream"));
    QVERIFY(request.header("transfer-encoding").isEmpty());
    // The encrypted length is computed from the plain size alone, so the request can announce it
    // before any byte is encrypted and needs no chunked transfer encoding.
    const qint64 expected_length = with_key ? e2e_crypto::chunked_encrypted_size(size) : size;
    QCOMPARE(request.header("content-length").toLongLong(), expected_length);
    QCOMPARE(request.body.size(), expected_length);
    QCOMPARE(with_key ? e2e_crypto::decrypt_chunked(request.body, KEY) : request.body, content);
}

// Runs four failing uploads in turn. `run` counts the success and the error callback in one
// number, so a failure that also reported success would show as 2. The steps that need a server
// come before the one that shuts it down.
void TestHttpTransfer::upload_failures_report_once() {
    int reports = 0;
    QString error;
    const auto run = [&](const QString& url, const QString& path) {
        reports = 0;
        http_upload(
            url, path, "t", [](int) {}, [&] { ++reports; },
            [&](const QString& message) {
                error = message;
                ++reports;
            },
            options(true));
    };
    run(_server->origin() + "/upload/x", _dir->path() + "/missing.bin");
    QCOMPARE(reports, 1);
    QVERIFY(error.contains("missing.bin"));

    const QString path = _dir->path() + "/small.bin";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();
    _server->answer_json("{}", 403, "Invalid token");
    run(_server->origin() + "/upload/x", path);
    QCOMPARE(reports, 1);
    QCOMPARE(error, QStringLiteral("HTTP 403 Invalid token"));

    _server->answer_json("<html>Moved</html>", 302, "Found"); // a redirect did not store the upload
    run(_server->origin() + "/upload/x", path);
    QCOMPARE(reports, 1);
    QCOMPARE(error, QStringLiteral("HTTP 302 Found"));

    // The address is copied while the server still exists; afterwards nothing listens on that port
    // and the connection fails.
    const QString origin = _server->origin();
    _server.reset();
    run(origin + "/upload/x", path);
    QCOMPARE(reports, 1);
    // Only the start is compared, because the port differs from run to run.
    QVERIFY(error.startsWith("Could not connect to 127.0.0.1:"));
}

void TestHttpTransfer::download_decryption_rules_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("with_key");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<bool>("decrypt_failure_line");

    const QByteArray content = pattern(10000);
    const QByteArray chunked = chunked_payload(content, KEY);
    const QByteArray header_only = e2e_crypto::CHUNK_MAGIC.toByteArray() + QByteArray::fromHex("00400000");

    const QString relay = "/download/5b0e9a8e-0000-4000-8000-000000000001";
    const QString lan = "/lan/download/5b0e9a8e-0000-4000-8000-000000000001";
    QTest::newRow("relay, chunked") << relay << chunked << true << content << false;
    QTest::newRow("relay, blob") << relay << e2e_crypto::encrypt_bytes(content, KEY) << true << content << false;
    QTest::newRow("relay, 13 to 28 bytes kept")
        << relay << QByteArray("twenty bytes exactly") << true << QByteArray("twenty bytes exactly") << false;
    QTest::newRow("relay, empty file's header") << relay << header_only << true << QByteArray() << false;
    QTest::newRow("relay, tail too short for a chunk ignored")
        << relay << chunked_payload(pattern(8192), KEY) + QByteArray(27, 'x') << true << pattern(8192) << false;
    QTest::newRow("relay, sender had no key") << relay << content << true << content << true;
    QTest::newRow("relay, receiver has no key") << relay << chunked << false << chunked << false;
    QTest::newRow("LAN, never decrypted") << lan << chunked << true << chunked << false;
}

void TestHttpTransfer::download_decryption_rules() {
    QFETCH(QString, path);
    QFETCH(QByteArray, payload);
    QFETCH(bool, with_key);
    QFETCH(QByteArray, saved);
    QFETCH(bool, decrypt_failure_line);
    _server->set_handler([payload](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = payload;
        return response;
    });
    ostrelo::testing::StdoutCapture capture;
    const QString origin = path.startsWith("/lan/") ? lan_origin() : _server->origin();
    const DownloadResult result = download(origin + path, "report.pdf", {}, {}, with_key);
    const QByteArray printed = capture.text();
    QCOMPARE(result.reports, 1);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QCOMPARE(result.finished_path, _receive + "/5b0e9a8e-0000-4000-8000-000000000001/report.pdf");
    QCOMPARE(read_file(result.finished_path), saved);
    QCOMPARE(printed.startsWith("[E2E] File decrypt failed: "), decrypt_failure_line);
    QCOMPARE(files_under(_receive), QStringList{"5b0e9a8e-0000-4000-8000-000000000001/report.pdf"});
    QCOMPARE(_server->requests().at(0).header("x-file-token"), QByteArray("tok"));
    QCOMPARE(_server->requests().size(), 1); // a payload that fails to decrypt is not fetched again
}

// A chunked payload that does not decrypt (changed, cut, or sealed with another key) is never saved under
// the file's name: the download fails, and its bytes are kept beside it under a name that says so.
void TestHttpTransfer::download_that_fails_to_decrypt_is_not_saved_data() {
    QTest::addColumn<QByteArray>("payload");
    const QByteArray content = pattern(10000);
    const QByteArray chunked = chunked_payload(content, KEY);
    QByteArray damaged = chunked;
    damaged[5000] = static_cast<char>(damaged[5000] ^ 0x01);
    // Larger than the pieces the network hands over, so chunks arrive split across them.
    QByteArray damaged_far = chunked_payload(pattern(700000), KEY);
    damaged_far[500000] = static_cast<char>(damaged_far[500000] ^ 0x80);
    QTest::newRow("damaged chunk") << damaged;
    QTest::newRow("cut inside a chunk") << chunked.left(chunked.size() - 100);
    QTest::newRow("damaged chunk far in") << damaged_far;
    QTest::newRow("another account's key") << chunked_payload(content, QByteArray(32, '\x5a'));
    QTest::newRow("unsupported chunk size")
        << e2e_crypto::CHUNK_MAGIC.toByteArray() + QByteArray::fromHex("00000000") + content;
}

void TestHttpTransfer::download_that_fails_to_decrypt_is_not_saved() {
    QFETCH(QByteArray, payload);
    _server->set_handler([payload](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = payload;
        return response;
    });
    ostrelo::testing::StdoutCapture capture;
    const QString id = "5b0e9a8e-0000-4000-8000-000000000001";
    const DownloadResult result = download(_server->origin() + "/download/" + id, "report.pdf");
    QCOMPARE(result.reports, 1);
    QVERIFY(result.finished_path.isEmpty());
    QVERIFY2(result.error.startsWith("'report.pdf' could not be decrypted ("), qPrintable(result.error));
    QVERIFY2(result.error.contains("it was changed on the way or encrypted with another key"),
             qPrintable(result.error));
    QCOMPARE(files_under(_receive), QStringList{id + "/report.pdf.undecrypted"});
    QVERIFY(read_file(_receive + "/" + id + "/report.pdf.undecrypted") == payload);
    QVERIFY(capture.text().startsWith("[E2E] File decrypt failed: "));
    QCOMPARE(_server->requests().size(), 1); // not fetched again
}

// The login and the key belong to the relay that the remote configuration names: any other URL came from a
// peer, gets no login and is never decrypted; the login never travels in the clear beyond loopback.
void TestHttpTransfer::login_and_key_go_only_to_the_relay_data() {
    QTest::addColumn<QString>("url");          // with {relay} and {lan} for the two origins
    QTest::addColumn<QString>("relay_origin"); // as the options name it
    QTest::addColumn<bool>("login");
    QTest::newRow("the relay") << "{relay}/download/x"
                               << "{relay}" << true;
    QTest::newRow("a peer's path that looks like the relay's") << "{lan}/download/x"
                                                               << "{relay}" << false;
    QTest::newRow("a peer's path without /lan/") << "{lan}/steal/x"
                                                 << "{relay}" << false;
    QTest::newRow("no relay named") << "{relay}/download/x"
                                    << "" << false;
    QTest::newRow("another relay named") << "{relay}/download/x"
                                         << "https://203.0.113.9" << false;
}

void TestHttpTransfer::login_destinations_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("relay");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("HTTPS relay") << "https://relay.example/download/x"
                                 << "https://relay.example:443" << true;
    QTest::newRow("case and default port") << "HTTPS://Relay.Example:443/x"
                                           << "https://relay.example" << true;
    QTest::newRow("plain HTTP beyond loopback") << "http://relay.example/x"
                                                << "http://relay.example" << false;
    QTest::newRow("plain HTTP on loopback") << "http://127.0.0.1:8080/x"
                                            << "http://127.0.0.1:8080" << true;
    QTest::newRow("other port") << "https://relay.example:444/x"
                                << "https://relay.example" << false;
    QTest::newRow("other scheme") << "http://relay.example:443/x"
                                  << "https://relay.example" << false;
    QTest::newRow("look-alike host") << "https://relay.example.evil/x"
                                     << "https://relay.example" << false;
    QTest::newRow("not HTTP") << "ftp://relay.example/x"
                              << "ftp://relay.example" << false;
    QTest::newRow("relay host as user information") << "http://127.0.0.1:8080@peer.example/x"
                                                    << "http://127.0.0.1:8080" << false;
}

void TestHttpTransfer::login_destinations() {
    QFETCH(QString, url);
    QFETCH(QString, relay);
    QFETCH(bool, allowed);
    QCOMPARE(login_may_go_to(url, relay), allowed);
}

void TestHttpTransfer::login_and_key_go_only_to_the_relay() {
    QFETCH(QString, url);
    QFETCH(QString, relay_origin);
    QFETCH(bool, login);
    const QByteArray plain = "the file";
    const QByteArray sealed = e2e_crypto::encrypt_bytes(pattern(100), KEY);
    _server->set_handler([sealed](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = sealed;
        return response;
    });
    const auto fill = [&](QString text) {
        return text.replace("{relay}", _server->origin()).replace("{lan}", lan_origin());
    };
    TransferOptions transfer_options = options(true);
    transfer_options.relay_origin = fill(relay_origin);
    DownloadResult result;
    http_download(
        fill(url), "f.bin", "tok", [](std::optional<int>) {}, [&](const QString& path) { result.finished_path = path; },
        [&](const QString& message) { result.error = message; }, std::nullopt, "f", transfer_options);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QCOMPARE(_server->requests().size(), 1);
    QCOMPARE(!_server->requests().at(0).header("authorization").isEmpty(), login);
    // Decrypted exactly where it is the relay's.
    const bool from_relay = fill(relay_origin) == _server->origin() && fill(url).startsWith(_server->origin());
    QCOMPARE(read_file(result.finished_path) == pattern(100), from_relay);
}

// A receiver that knows how big a file must be (announced, or the cloud limit for another account's file)
// refuses a body beyond it, and a file of another size than announced is not saved.
void TestHttpTransfer::size_rules_data() {
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<bool>("declared"); // the server sends Content-Length
    QTest::addColumn<QString>("error"); // empty: saved
    QTest::newRow("as announced") << qint64(5000) << qint64(5000) << true << "";
    QTest::newRow("shorter than announced") << qint64(6000) << qint64(6000) << true << "arrived with 5000 bytes";
    QTest::newRow("longer than announced, declared") << qint64(4000) << qint64(4000) << true << "larger than";
    QTest::newRow("longer than announced, undeclared") << qint64(4000) << qint64(4000) << false << "larger than";
    QTest::newRow("beyond the limit, no size announced") << qint64(-1) << qint64(1000) << false << "larger than";
}

void TestHttpTransfer::size_rules() {
    QFETCH(qint64, expected);
    QFETCH(qint64, max);
    QFETCH(bool, declared);
    QFETCH(QString, error);
    _server->set_handler([declared](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = pattern(5000);
        response.omit_length = !declared;
        return response;
    });
    TransferOptions transfer_options = options(false);
    if (expected >= 0) {
        transfer_options.expected_size = expected;
    }
    transfer_options.max_size = max;
    DownloadResult result;
    http_download(
        lan_origin() + "/lan/download/s", "s.bin", "tok", [](std::optional<int>) {},
        [&](const QString& path) { result.finished_path = path; },
        [&](const QString& message) { result.error = message; }, std::nullopt, "s", transfer_options);
    if (error.isEmpty()) {
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(read_file(result.finished_path), pattern(5000));
    } else {
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        QCOMPARE(files_under(_receive), QStringList());
    }
}

// A server that answers a request for the whole file with a part of it is wrong, not resumed from.
void TestHttpTransfer::partial_answers_are_errors() {
    _server->set_handler([](const ScriptedRequest&) {
        ScriptedResponse response;
        response.status = 206;
        response.reason = "Partial Content";
        response.headers = {{"Content-Range", "bytes 100-199/1000"}};
        response.body = pattern(100);
        return response;
    });
    const DownloadResult result = download(lan_origin() + "/lan/download/p", "p.bin", {}, "p");
    QVERIFY2(result.error.contains("a part of it"), qPrintable(result.error));
    QCOMPARE(files_under(_receive), QStringList());
}

// A small file system of its own (root only): a download that does not fit fails as this device's fault
// with the system's reason, and a move across file systems never leaves a cut file under the real name.
void TestHttpTransfer::a_full_disk_leaves_no_cut_file() {
    QTemporaryDir small;
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", small.path()}) != 0) {
        QSKIP("cannot mount a small tmpfs here (needs root)");
    }
    const auto unmount = qScopeGuard([&] { QProcess::execute("umount", {small.path()}); });
    const QByteArray body = pattern(2 * 1024 * 1024);
    _server->set_handler([body](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = body;
        return response;
    });
    TransferOptions transfer_options = options(false);
    transfer_options.receive_folder = small.path() + "/received";
    bool local = false;
    transfer_options.local_failure_fn = [&local] { local = true; };
    QString error;
    http_download(
        lan_origin() + "/lan/download/f", "f.bin", "tok", [](std::optional<int>) {}, [](const QString&) {},
        [&](const QString& message) { error = message; }, std::nullopt, "f", transfer_options);
    QVERIFY2(error.contains("No space left on device"), qPrintable(error));
    QVERIFY(local);
    QCOMPARE(files_under(small.path()), QStringList());

    // Into the full folder from another file system: nothing under the name, the source kept.
    const QString source = _dir->path() + "/big.bin";
    {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
    }
    const QString failure = move_into_place(source, small.path() + "/big.bin");
    QVERIFY2(failure.contains("No space left on device"), qPrintable(failure));
    QCOMPARE(files_under(small.path()), QStringList());
    QVERIFY(QFile::exists(source));
    // A file that fits arrives whole, and the source goes.
    QFile::resize(source, 1000);
    QCOMPARE(move_into_place(source, small.path() + "/fits.bin"), QString());
    QCOMPARE(read_file(small.path() + "/fits.bin"), body.left(1000));
    QVERIFY(!QFile::exists(source));
}

void TestHttpTransfer::saved_names_are_tamed_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("saved");
    QTest::newRow("leading dot") << ".profile"
                                 << "profile";
    QTest::newRow("leading dots and spaces") << ". .bashrc"
                                             << "bashrc";
    QTest::newRow("only dots") << "..."
                               << "received-file";
    QTest::newRow("right-to-left override") << QString::fromUtf8("invoice\u202Efdp.exe") << "invoicefdp.exe";
    QTest::newRow("newline and tab") << "two\nlines\t.txt"
                                     << "twolines.txt";
    QTest::newRow("isolates and marks") << QString::fromUtf8("\u2066a\u2069\u200Fb.txt") << "ab.txt";
    QTest::newRow("ordinary accents kept") << QString::fromUtf8("Ré sumé.pdf") << QString::fromUtf8("Ré sumé.pdf");
    QTest::newRow("long, extension kept") << QString(300, 'a') + ".pdf" << QString(196, 'a') + ".pdf";
    QTest::newRow("long multibyte cut whole")
        << QString(150, QChar(0x00E9)) + ".txt" << QString(98, QChar(0x00E9)) + ".txt";
}

void TestHttpTransfer::saved_names_are_tamed() {
    QFETCH(QString, name);
    QFETCH(QString, saved);
    QCOMPARE(safe_file_name(name), saved);
    QVERIFY(safe_file_name(name).toUtf8().size() <= MAX_SAVED_NAME_BYTES);
}

void TestHttpTransfer::download_failures_save_nothing_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<bool>("key_unreadable");
    QTest::addColumn<QString>("message");
    QTest::newRow("redirect") << 302 << QByteArray("Found") << false << "HTTP 302 Found";
    // The server sends no reason here, so the message has to supply the standard phrase for the
    // status.
    QTest::newRow("redirect without reason") << 307 << QByteArray() << false << "HTTP 307 Temporary Redirect";
    QTest::newRow("key unreadable") << 200 << QByteArray("OK") << true << "The credential store did not answer";
}

void TestHttpTransfer::download_failures_save_nothing() {
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(bool, key_unreadable);
    QFETCH(QString, message);
    // The body starts like an encrypted file, so the key is really needed; with a plain body the
    // unreadable key might not matter.
    QByteArray chunked = e2e_crypto::CHUNK_MAGIC.toByteArray() + QByteArray::fromHex("00400000");
    _server->set_handler([=](const ScriptedRequest&) {
        ScriptedResponse response;
        response.status = status;
        response.reason = reason;
        // The Location header offers a target to follow; the expected error shows that the
        // redirect is reported instead, and its HTML body is not saved.
        response.headers = {{"Location", "http://203.0.113.7/elsewhere"}, {"Content-Type", "text/html"}};
        response.body = status == 200 ? chunked : QByteArray("<html><body>Moved elsewhere</body></html>");
        return response;
    });
    if (key_unreadable) {
        // A key that cannot be read ends the download with the text of the exception. Treating it
        // as "no key" would save the encrypted bytes as if that were the wanted file.
        _key_fn = []() -> std::optional<QByteArray> {
            throw CredentialStoreError("The credential store did not answer");
        };
    }
    ostrelo::testing::StdoutCapture capture;
    const DownloadResult result =
        download(_server->origin() + "/download/5b0e9a8e-0000-4000-8000-000000000001", "a.txt");
    const QByteArray printed = capture.text();
    QCOMPARE(result.reports, 1);
    QCOMPARE(result.error, message);
    QVERIFY(result.finished_path.isEmpty());
    QCOMPARE(files_under(_receive), QStringList());
    // No decryption was attempted, so no failure line may claim otherwise.
    QVERIFY2(!printed.contains("[E2E]"), printed.constData());
}

// A payload in neither encrypted format, far beyond any blob, goes to the file as it arrives: it is never
// held in memory whole (only a bounded prefix would be).
void TestHttpTransfer::large_plain_payload_is_streamed() {
    constexpr qint64 size = 64 * 1024 * 1024;
    const QByteArray payload = pattern(size);
    _server->set_handler([payload](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = payload;
        return response;
    });
    // The payload already exists at this point and is part of the baseline; only what the download
    // adds is measured. The reset has to come before the baseline is read.
    const bool measured = reset_peak_memory();
    const qint64 before = peak_memory_kib();
    ostrelo::testing::StdoutCapture capture;
    const DownloadResult result = download(_server->origin() + "/download/big", "big.bin", {}, "big");
    // Read before read_file() below, which loads all 64 MiB and would raise the peak by itself.
    const qint64 growth_kib = peak_memory_kib() - before;
    const QByteArray printed = capture.text();
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QVERIFY(read_file(result.finished_path) == payload);
    QVERIFY2(printed.startsWith("[E2E] File decrypt failed: "), printed.constData());
    QCOMPARE(files_under(_receive), QStringList{"big/big.bin"});
    // The skip comes after the checks on content and files, so those count even where the peak
    // cannot be read.
    if (!measured || before < 0) {
        QSKIP("peak memory cannot be measured here");
    }
    qInfo("peak memory grew by %lld KiB while receiving %lld KiB", growth_kib, size / 1024);
    // The limit is 65536 / 2 = 32768 KiB: enough for buffers on both ends, as the server runs in
    // this process too, but exceeded by one whole copy of the payload.
    QVERIFY2(growth_kib < size / 1024 / 2, qPrintable(QString::number(growth_kib)));
}

void TestHttpTransfer::hostile_names_stay_inside_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file_id");
    QTest::addColumn<QString>("expected");
    const QString id = "5b0e9a8e-0000-4000-8000-000000000001";
    // Only the last part of a name survives, whether it was split by slashes or by a backslash.
    // When nothing usable is left, as with "" and "..", the name becomes "received-file".
    QTest::newRow("parent steps") << "../../x" << id << id + "/x";
    QTest::newRow("absolute") << "/etc/passwd" << id << id + "/passwd";
    QTest::newRow("backslash") << "a\\b" << id << id + "/b";
    QTest::newRow("empty") << "" << id << id + "/received-file";
    QTest::newRow("dot dot") << ".." << id << id + "/received-file";
    // An empty `expected` says that the folder name is not fixed for this row; the test then
    // checks only the file name and that no ".." is left.
    QTest::newRow("hostile file id") << "ok.txt"
                                     << "../../evil" << QString();
}

void TestHttpTransfer::hostile_names_stay_inside() {
    QFETCH(QString, name);
    QFETCH(QString, file_id);
    QFETCH(QString, expected);
    _server->answer_json("payload");
    const DownloadResult result = download(lan_origin() + "/lan/download/x", name, {}, file_id);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    const QStringList files = files_under(_dir->path());
    QCOMPARE(files.size(), 1);
    QVERIFY(files.at(0).startsWith("received/"));
    if (!expected.isEmpty()) {
        QCOMPARE(files.at(0), "received/" + expected);
    } else {
        QVERIFY(files.at(0).endsWith("/ok.txt"));
        QVERIFY(!files.at(0).contains(".."));
    }
    QCOMPARE(result.finished_path, _dir->path() + "/" + files.at(0));
}

void TestHttpTransfer::progress_with_and_without_length() {
    const QByteArray body = pattern(1000000);
    bool omit = false;
    _server->set_handler([&](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = body;
        response.omit_length = omit;
        return response;
    });
    DownloadResult known = download(lan_origin() + "/lan/download/a", "a.bin");
    QCOMPARE(read_file(known.finished_path), body);
    QVERIFY(known.progress.size() >= 2);
    QCOMPARE(known.progress.last(), std::optional<int>(100));
    for (const auto& p : known.progress) {
        QVERIFY(p.has_value());
    }
    omit = true;
    DownloadResult unknown = download(lan_origin() + "/lan/download/b", "b.bin", {}, "b");
    QCOMPARE(read_file(unknown.finished_path), body);
    QVERIFY(!unknown.progress.isEmpty());
    for (const auto& p : unknown.progress) {
        QVERIFY(!p.has_value());
    }
}

void TestHttpTransfer::one_fallback_from_lan_to_relay() {
    const QByteArray chunked_plain = "relay content";
    _server->set_handler([&](const ScriptedRequest& request) {
        ScriptedResponse response;
        if (request.path.startsWith("/lan/")) {
            response.status = 403;
            response.reason = "Invalid token";
        } else if (request.path.startsWith("/download/ok")) {
            response.body = e2e_crypto::encrypt_bytes(chunked_plain, KEY);
        } else {
            response.status = 404;
            response.reason = "No such upload";
        }
        return response;
    });
    DownloadResult saved = download(lan_origin() + "/lan/download/ok", "f.txt", _server->origin() + "/download/ok");
    QVERIFY2(saved.error.isEmpty(), qPrintable(saved.error));
    QCOMPARE(saved.progress.first(), std::optional<int>(0)); // the restart is shown as 0 %
    QCOMPARE(read_file(saved.finished_path), chunked_plain); // the relay attempt is decrypted
    QCOMPARE(_server->requests().size(), 2);
    // The login goes to the relay only, never to a LAN peer (which may be another account's device).
    QVERIFY(_server->requests().at(0).header("authorization").isEmpty());
    QCOMPARE(_server->requests().at(1).header("authorization"), "Basic " + QByteArray("user:mqtt-pass").toBase64());

    DownloadResult failed = download(lan_origin() + "/lan/download/no", "g.txt", _server->origin() + "/download/no",
                                     "5b0e9a8e-0000-4000-8000-000000000009");
    QCOMPARE(failed.reports, 1);
    QCOMPARE(failed.error, QStringLiteral("HTTP 404 No such upload"));
    QCOMPARE(_server->requests().size(), 4);
    // A failed download leaves nothing behind, not even its staging file.
    QVERIFY(!files_under(_receive).join(' ').contains("g.txt"));
    QCOMPARE(files_under(_receive).size(), 1);
}

// A server that knows nothing of resuming (it ignores Range and answers 405 to the question how much of an
// upload it holds) still gets the whole file after a cut, from its first byte, without a corrupt byte.
void TestHttpTransfer::server_without_resume_gets_a_whole_restart_data() {
    QTest::addColumn<bool>("upload");
    QTest::newRow("download") << false;
    QTest::newRow("upload") << true;
}

void TestHttpTransfer::server_without_resume_gets_a_whole_restart() {
    QFETCH(bool, upload);
    const QByteArray plain = pattern(6 * 1024 * 1024 + 999); // two chunks
    const QString source = _dir->filePath("source.bin");
    {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(plain), plain.size());
    }
    QByteArray stored; // what the server holds for a download: the file encrypted
    if (!upload) {
        auto encryptor = e2e_crypto::encrypt_file_chunked_iter(source, KEY);
        for (QByteArray piece = encryptor.next(); !piece.isEmpty(); piece = encryptor.next()) {
            stored += piece;
        }
    }
    _server->set_handler([&](const ScriptedRequest& request) {
        ScriptedResponse response;
        if (request.method == "GET" && request.path.startsWith("/upload/")) {
            response.status = 405;
            response.reason = "Method Not Allowed";
        } else if (request.method == "GET") {
            response.body = stored;
        }
        return response;
    });
    testing::CuttingProxy proxy(static_cast<quint16>(QUrl(_server->origin()).port()));
    proxy.schedule({3 * 1024 * 1024,
                    upload ? testing::CuttingProxy::Direction::ToServer : testing::CuttingProxy::Direction::ToClient,
                    std::chrono::milliseconds(0), 1});
    TransferOptions transfer_options = options(true);
    transfer_options.relay_origin = proxy.origin();
    QList<bool> waiting;
    transfer_options.waiting_cb = [&](bool now) { waiting << now; };
    QString error;
    if (upload) {
        http_upload(
            proxy.origin() + "/upload/f", source, "tok", [](int) {}, [] {},
            [&](const QString& message) { error = message; }, transfer_options);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QList<ScriptedRequest> requests = _server->requests(); // the cut POST never arrived whole
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[1].header("content-range"), QByteArray());
        QVERIFY(e2e_crypto::decrypt_chunked(requests[1].body, KEY) == plain);
    } else {
        QString saved;
        http_download(
            proxy.origin() + "/download/f", "f.bin", "tok", [](std::optional<int>) {},
            [&](const QString& path) { saved = path; }, [&](const QString& message) { error = message; }, std::nullopt,
            "f", transfer_options);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(read_file(saved) == plain);
        const QList<ScriptedRequest> requests = _server->requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[1].header("range").startsWith("bytes=")); // asked, and was answered with the whole
    }
    QCOMPARE(proxy.cuts(), 1);
    QCOMPARE(waiting, (QList<bool>{true, false}));
}

// Waiting for a network that does not come back ends: when the job is given up, or when the outage outlasts
// the resume window; either way with one error and nothing saved.
void TestHttpTransfer::waiting_for_the_network_ends_data() {
    QTest::addColumn<bool>("give_up");
    QTest::addColumn<QString>("message");
    QTest::newRow("given up") << true << "The transfer was given up";
    QTest::newRow("outage longer than the window") << false << "Request to 127.0.0.1:";
}

void TestHttpTransfer::waiting_for_the_network_ends() {
    QFETCH(bool, give_up);
    QFETCH(QString, message);
    const QByteArray body = pattern(3 * 1024 * 1024);
    _server->set_handler([&](const ScriptedRequest&) {
        ScriptedResponse response;
        response.body = body;
        return response;
    });
    testing::CuttingProxy proxy(static_cast<quint16>(QUrl(_server->origin()).port()));
    // Cut once, then no network for far longer than the test runs.
    proxy.schedule({1024 * 1024, testing::CuttingProxy::Direction::ToClient, std::chrono::hours(1), 0});
    TransferOptions transfer_options = options(false);
    std::atomic<bool> given_up = false;
    // Each row leaves just one way out. Giving up gets a window of an hour, so only abort_fn can
    // end the wait; the other row never aborts, so the 300 ms window has to.
    transfer_options.resume_window = give_up ? std::chrono::hours(1) : std::chrono::milliseconds(300);
    // The job is given up only once waiting is reported, so the transfer is past the cut and not
    // stopped at its start.
    transfer_options.waiting_cb = [&](bool waiting) { given_up = waiting && give_up; };
    transfer_options.abort_fn = [&] { return given_up.load(); };
    DownloadResult result;
    http_download(
        proxy.origin() + "/lan/download/w", "w.bin", "tok", [](std::optional<int>) {},
        [&](const QString& path) {
            result.finished_path = path;
            ++result.reports;
        },
        [&](const QString& text) {
            result.error = text;
            ++result.reports;
        },
        std::nullopt, "w", transfer_options);
    QCOMPARE(result.reports, 1);
    QVERIFY2(result.error.startsWith(message), qPrintable(result.error));
    // When given up, the transfer may end before it tries to connect again, so no refusal is
    // required. In the other row at least one new attempt must have been turned away.
    QVERIFY(proxy.refused() >= (give_up ? 0 : 1));
    // About 1 MiB had arrived before the cut; that partial data must be gone as well.
    QCOMPARE(files_under(_receive), QStringList());
}

QTEST_GUILESS_MAIN(TestHttpTransfer)
#include "test_http_transfer.moc"
