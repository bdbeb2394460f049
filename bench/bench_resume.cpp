// Transfers that survive a dropped network: a file over the relay (upload, then download, encrypted in the
// chunked format) and from a LAN server, each once through an uncut TCP proxy and once through one that drops
// every connection at three random points and is gone for a few seconds each time.
//
// Prints per transfer: the bytes that travelled beyond the payload (goal: at most one chunk, 4 MiB, per cut),
// the time of the cut run less its outages relative to the uncut run in this same process (goal at most 1.1),
// and the peak resident memory of this process during each run (the client side; the relay is a separate
// process, the LAN server sends with sendfile): it should not grow with the cuts.
//
// usage: bench_resume [MiB (default 256)] [outage seconds (default 3)] [seed]

#include "ostrelo/e2e_crypto.h"
#include "ostrelo/http_client.h"
#include "ostrelo/http_transfer.h"
#include "ostrelo/lan.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/local_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <vector>

using ostrelo::test::LocalService;
using ostrelo::testing::CuttingProxy;

namespace {

const QByteArray KEY = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");
constexpr int CUTS = 3;

long peak_kib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

void reset_peak() {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
    }
}

void write_random_file(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    QByteArray piece(1 << 20, '\0');
    QRandomGenerator generator(7);
    for (qint64 left = size; left > 0; left -= piece.size()) {
        generator.fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
        file.write(piece.constData(), std::min<qint64>(left, piece.size()));
    }
}

struct Run {
    double seconds = 0;
    qint64 moved = 0; // bytes through the proxy in the transfer's direction
    long peak = 0;
    int cuts = 0;
};

// One transfer through a fresh proxy; with `cut`, three cuts at random points of the payload.
Run run(std::uint16_t target, CuttingProxy::Direction direction, qint64 payload, bool cut,
        std::chrono::milliseconds outage, QRandomGenerator& random,
        const std::function<void(const QString& origin)>& transfer) {
    CuttingProxy proxy(target);
    if (cut) {
        std::vector<qint64> points;
        for (int i = 0; i < CUTS; ++i) {
            points.push_back(payload / 10 + static_cast<qint64>(random.bounded(static_cast<double>(payload) * 0.8)));
        }
        std::sort(points.begin(), points.end());
        // Each point counts the bytes of this transfer; the bytes that travel again after a cut come on top.
        qint64 extra = 0;
        for (const qint64 point : points) {
            proxy.schedule({point + extra, direction, outage, 0});
            extra += ostrelo::e2e_crypto::CHUNK_DATA_SIZE; // at most this much is sent again
        }
    }
    reset_peak();
    QElapsedTimer timer;
    timer.start();
    transfer(proxy.origin());
    Run out;
    out.seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    out.moved = proxy.forwarded(direction);
    out.peak = peak_kib();
    out.cuts = proxy.cuts();
    return out;
}

void report(const char* name, qint64 payload, const Run& uncut, const Run& cut, std::chrono::milliseconds outage) {
    const double outages = static_cast<double>(cut.cuts) * static_cast<double>(outage.count()) / 1000.0;
    const double beyond_outages = cut.seconds - outages;
    const qint64 extra = cut.moved - uncut.moved;
    std::printf("%-15s uncut %7.2f s  cut %7.2f s (%d cuts, %.0f s of outage)  time beyond outages %.2fx "
                "(goal <= 1.1)\n",
                name, uncut.seconds, cut.seconds, cut.cuts, outages, beyond_outages / uncut.seconds);
    std::printf("%-15s lost per cut beyond its outage: %.2f s\n", name,
                cut.cuts > 0 ? (beyond_outages - uncut.seconds) / cut.cuts : 0.0);
    std::printf("%-15s bytes beyond the payload: uncut %lld, cut %lld = %.2f MiB per cut (goal <= 4 MiB)\n", name,
                static_cast<long long>(uncut.moved - payload), static_cast<long long>(cut.moved - payload),
                cut.cuts > 0 ? static_cast<double>(extra) / cut.cuts / 1048576.0 : 0.0);
    std::printf("%-15s peak RSS: uncut %ld KiB, cut %ld KiB\n", name, uncut.peak, cut.peak);
    std::fflush(stdout);
}

int bench(int argc, char** argv) {
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const auto outage = std::chrono::milliseconds(argc > 2 ? QByteArray(argv[2]).toLongLong() * 1000 : 3000);
    const quint32 seed = argc > 3 ? QByteArray(argv[3]).toUInt() : QRandomGenerator::global()->generate();
    const qint64 size = mib * 1024 * 1024;
    std::printf("bench_resume: %lld MiB, %d cuts of %lld ms each, seed %u\n", static_cast<long long>(mib), CUTS,
                static_cast<long long>(outage.count()), seed);
    QRandomGenerator random(seed);

    QTemporaryDir dir;
    const QString source = dir.filePath("source.bin");
    write_random_file(source, size);

    LocalService::Options service_options;
    service_options.relay_over_plain_http = true;
    service_options.max_file_size = size;
    LocalService service(service_options);
    if (!service.ok()) {
        throw std::runtime_error("service: " + service.error().toStdString());
    }
    const auto account = service.create_account();
    const QString device = service.register_device(account);
    const auto relay_port = static_cast<std::uint16_t>(QUrl(service.relay_origin()).port());

    ostrelo::TransferOptions options;
    options.receive_folder = dir.filePath("received");
    options.key_fn = [] { return std::optional<QByteArray>(KEY); };
    const auto login = qMakePair(account.username, account.mqtt_password);
    options.relay_login_fn = [login] { return std::optional(login); };
    options.timeouts = {std::chrono::milliseconds(2000), std::chrono::milliseconds(10000)};

    const auto check = [](const QString& error) {
        if (!error.isEmpty()) {
            throw std::runtime_error(error.toStdString());
        }
    };
    const qint64 encrypted = ostrelo::e2e_crypto::chunked_encrypted_size(size);

    // Relay: the same file id is uploaded anew in each run (a re-upload replaces it), then downloaded.
    const QString file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString token = service.transfer_token(account, file_id, device, device);
    const auto upload = [&](const QString& origin) {
        QString error;
        bool done = false;
        ostrelo::http_upload(
            origin + "/upload/" + file_id, source, token, [](int) {}, [&] { done = true; },
            [&](const QString& message) { error = message; }, options);
        check(done ? QString() : error);
    };
    const auto relay_download = [&](const QString& origin) {
        QString error;
        QString saved;
        ostrelo::TransferOptions relay_options = options;
        relay_options.relay_origin = origin;
        ostrelo::http_download(
            origin + "/download/" + file_id, "relay.bin", token, [](std::optional<int>) {},
            [&](const QString& path) { saved = path; }, [&](const QString& message) { error = message; }, std::nullopt,
            file_id, relay_options);
        check(saved.isEmpty() ? error : QString());
        QFile::remove(saved);
    };
    const Run up_uncut = run(relay_port, CuttingProxy::Direction::ToServer, encrypted, false, outage, random, upload);
    const Run up_cut = run(relay_port, CuttingProxy::Direction::ToServer, encrypted, true, outage, random, upload);
    report("relay upload", encrypted, up_uncut, up_cut, outage);
    const Run down_uncut =
        run(relay_port, CuttingProxy::Direction::ToClient, encrypted, false, outage, random, relay_download);
    const Run down_cut =
        run(relay_port, CuttingProxy::Direction::ToClient, encrypted, true, outage, random, relay_download);
    report("relay download", encrypted, down_uncut, down_cut, outage);

    // LAN: the file as it is on disk.
    ostrelo::LanServer lan;
    const auto base = lan.start([&](const QString&) -> std::optional<ostrelo::LanFileRecord> {
        return ostrelo::LanFileRecord{source, "lan-token", {}};
    });
    if (!base) {
        throw std::runtime_error("the LAN server did not start");
    }
    const auto lan_download = [&](const QString& origin) {
        QString error;
        QString saved;
        ostrelo::http_download(
            origin + "/lan/download/" + file_id, "lan.bin", "lan-token", [](std::optional<int>) {},
            [&](const QString& path) { saved = path; }, [&](const QString& message) { error = message; }, std::nullopt,
            file_id, options);
        check(saved.isEmpty() ? error : QString());
        QFile::remove(saved);
    };
    const auto lan_port = static_cast<std::uint16_t>(QUrl(*base).port());
    const Run lan_uncut = run(lan_port, CuttingProxy::Direction::ToClient, size, false, outage, random, lan_download);
    const Run lan_cut = run(lan_port, CuttingProxy::Direction::ToClient, size, true, outage, random, lan_download);
    report("LAN download", size, lan_uncut, lan_cut, outage);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ostrelo::http_global_init();
    try {
        return bench(argc, argv);
    } catch (const std::exception& failure) {
        std::cerr << "bench_resume: " << failure.what() << "\n";
        return 1;
    }
}
