// LAN download throughput of the client against a standard server and client, and the receiver's memory.
//
// A file in a tmpfs folder is fetched over loopback, each download in a child process, by pairs of runs whose
// order swaps every pair:
//   - the server alone: libcurl from a LanServer (plain HTTP/1.0) against libcurl from nginx (sendfile), both
//     into /dev/null (target: at least 0.95 of nginx);
//   - the client alone: http_download from nginx against libcurl from nginx, both into the same tmpfs folder
//     (target: at least 0.95 of libcurl);
//   - both ends, LanServer -> http_download against nginx -> libcurl, into tmpfs and then into a folder on disk.
// Between runs the downloads are deleted, dirty pages are flushed and (when permitted) the page cache is
// dropped, then the source is read back into the cache so both servers serve it from memory, and a 3 s pause
// follows (see prepare_run). Prints each comparison's median ratio of throughputs and the receiving process's
// peak RSS above its baseline (target at most 64 MiB).
//
// usage: bench_lan_download [MiB (default 1024)] [pairs (default 3)] [server|client|disk (only that comparison)]
// OSTRELO_BENCH_TMPFS (default /dev/shm) and OSTRELO_BENCH_DISK (default /var/tmp) choose the folders.

#include "bench/transfer_bench.h"
#include "ostrelo/http_transfer.h"
#include "ostrelo/lan.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

using namespace ostrelo::bench;

namespace {

constexpr const char* FILE_NAME = "source.bin";

// Child: lan-download URL TOKEN FOLDER FILE_ID
int lan_download_child(const QStringList& args) {
    if (args.size() < 4) {
        std::cerr << "lan-download: URL TOKEN FOLDER FILE_ID expected\n";
        return 2;
    }
    ostrelo::http_global_init();
    ostrelo::TransferOptions options;
    options.receive_folder = args[2];
    options.key_fn = [] { return std::optional<QByteArray>(); }; // LAN downloads are never decrypted anyway
    QString saved;
    QString error;
    ChildMeter meter;
    meter.start();
    ostrelo::http_download(
        args[0], QString::fromLatin1(FILE_NAME), args[1], [](std::optional<int>) {},
        [&saved](const QString& path) { saved = path; }, [&error](const QString& message) { error = message; },
        std::nullopt, args[3], options);
    meter.stop();
    if (saved.isEmpty()) {
        std::cerr << "lan-download: " << error.toStdString() << "\n";
        return 1;
    }
    meter.report(saved);
    return 0;
}

int child_main(const QStringList& args) {
    const QString mode = args.value(0);
    if (const auto status = run_curl_child(mode, args.mid(1))) {
        return *status;
    }
    if (mode == QLatin1String("lan-download")) {
        return lan_download_child(args.mid(1));
    }
    std::cerr << "unknown child mode " << mode.toStdString() << "\n";
    return 2;
}

int run(const QStringList& args) {
    const qint64 mib = args.value(0, QStringLiteral("1024")).toLongLong();
    const int pairs = std::max(1, args.value(1, QStringLiteral("3")).toInt());
    const QString only = args.value(2);
    const qint64 bytes = mib * 1024 * 1024;
    if (bytes <= 0 || (!only.isEmpty() && only != QLatin1String("server") && only != QLatin1String("client") &&
                       only != QLatin1String("disk"))) {
        throw std::runtime_error("usage: bench_lan_download [MiB] [pairs] [server|client|disk]");
    }

    // Source and downloads in memory, so no disk decides a figure; a second folder on disk for the last line.
    QTemporaryDir work(tmpfs_dir() + QStringLiteral("/bench-lan-XXXXXX"));
    QTemporaryDir disk(disk_dir() + QStringLiteral("/bench-lan-XXXXXX"));
    if (!work.isValid() || !disk.isValid()) {
        throw std::runtime_error("cannot create the work folders");
    }
    // The source and one download, and room to spare.
    const qint64 needed = 2 * bytes + 512LL * 1024 * 1024;
    for (const QString& dir : {work.path(), disk.path()}) {
        if (free_bytes(dir) < needed) {
            throw std::runtime_error("not enough free space in " + dir.toStdString() + ": need " +
                                     std::to_string(needed >> 20) + " MiB");
        }
    }
    const QString www = work.filePath(QStringLiteral("www"));
    QDir().mkpath(www);
    const QString source = www + QLatin1Char('/') + QLatin1String(FILE_NAME);
    write_source(source, bytes);

    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ostrelo::LanServer lan;
    const auto base = lan.start([source, token](const QString& file_id) -> std::optional<ostrelo::LanFileRecord> {
        if (!file_id.startsWith(QLatin1String("bench-"))) {
            return std::nullopt;
        }
        return ostrelo::LanFileRecord{source, token, QString::fromLatin1(FILE_NAME)};
    });
    if (!base) {
        throw std::runtime_error("the LAN server did not start");
    }
    // It listens on every interface; loopback keeps the path the same as nginx's.
    const int lan_port = QUrl(*base).port();
    Nginx nginx(work.filePath(QStringLiteral("nginx")), QStringLiteral("    root %1;\n").arg(www));
    const QString reference_url = QStringLiteral("http://127.0.0.1:%1/%2").arg(nginx.port()).arg(FILE_NAME);

    const bool dropped = prepare_run(source);
    std::printf("bench_lan_download: %lld MiB over loopback, %d pairs per comparison, order alternating\n", mib, pairs);
    std::printf("  into %s (tmpfs) or /dev/null; last line into %s (disk)\n", qPrintable(work.path()),
                qPrintable(disk.path()));
    std::printf("  between runs: downloads deleted, sync, %s, source read back into the page cache, 3 s pause\n",
                dropped ? "page cache dropped (drop_caches=1)" : "page cache NOT dropped (not permitted)");
    std::fflush(stdout);

    enum class Server { Lan, Nginx };
    enum class Client { Ours, Curl };
    enum class Into { Null, Tmpfs, Disk };
    struct Kind {
        Server server;
        Client client;
        Into into;
    };
    const auto describe = [](Kind k) {
        return QStringLiteral("%1 -> %2 -> %3")
            .arg(k.server == Server::Lan ? "LanServer" : "nginx", k.client == Client::Ours ? "http_download" : "curl",
                 k.into == Into::Null    ? "/dev/null"
                 : k.into == Into::Tmpfs ? "tmpfs"
                                         : "disk");
    };
    int runs = 0;
    long ours_growth = 0;
    long ours_baseline = 0;
    // One measured download, the folder emptied and the disk settled after.
    const auto measure = [&](Kind k) {
        const QString receive = (k.into == Into::Disk ? disk.path() : work.path()) + QStringLiteral("/received");
        QDir().mkpath(receive);
        const QString file_id = QStringLiteral("bench-%1").arg(++runs);
        const QString url = k.server == Server::Lan
                                ? QStringLiteral("http://127.0.0.1:%1/lan/download/%2").arg(lan_port).arg(file_id)
                                : reference_url;
        ChildResult r;
        if (k.client == Client::Ours) {
            r = run_child({"--child", "lan-download", url, token, receive, file_id});
            if (!same_content(r.path, source)) {
                throw std::runtime_error("the download differs from the source");
            }
            ours_growth = std::max(ours_growth, r.growth_kib());
            ours_baseline = r.baseline_kib;
        } else {
            const QString out = k.into == Into::Null ? QStringLiteral("/dev/null") : receive + "/reference.bin";
            const QString header = k.server == Server::Lan ? QStringLiteral("X-File-Token: ") + token : QString();
            r = run_child({"--child", "curl-get", url, out, QString(), header});
            if (k.into != Into::Null && QFile(out).size() != bytes) {
                throw std::runtime_error("the reference download has the wrong size");
            }
        }
        QDir(receive).removeRecursively();
        prepare_run(source);
        return r.seconds;
    };

    // Pairs of `ours` and `reference` in alternating order; prints each pair and returns the median ratio of
    // throughputs (reference time over ours). Not a number when another `part` alone was asked for ("both"
    // runs only with the whole set).
    const auto compare = [&](const char* part, const char* title, Kind ours, Kind reference) {
        if (!only.isEmpty() && only != QLatin1String(part)) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        std::vector<double> ours_s;
        std::vector<double> reference_s;
        std::vector<double> ratios;
        for (int pair = 0; pair < pairs; ++pair) {
            const bool ours_first = pair % 2 == 0;
            const double first = measure(ours_first ? ours : reference);
            const double second = measure(ours_first ? reference : ours);
            ours_s.push_back(ours_first ? first : second);
            reference_s.push_back(ours_first ? second : first);
            ratios.push_back(reference_s.back() / ours_s.back());
        }
        std::printf("  %s\n", title);
        std::printf("    %-38s median %6.3f s %6.0f MB/s\n", qPrintable(describe(ours)), median(ours_s),
                    mb_per_s(bytes, median(ours_s)));
        std::printf("    %-38s median %6.3f s %6.0f MB/s\n", qPrintable(describe(reference)), median(reference_s),
                    mb_per_s(bytes, median(reference_s)));
        QString each;
        for (double r : ratios) {
            each += QStringLiteral(" %1").arg(r, 0, 'f', 2);
        }
        std::printf("    ratio %.2f (pairs:%s)\n", median(ratios), qPrintable(each));
        std::fflush(stdout);
        return median(ratios);
    };

    const double server =
        compare("server", "server alone, both into /dev/null:", {Server::Lan, Client::Curl, Into::Null},
                {Server::Nginx, Client::Curl, Into::Null});
    const double client =
        compare("client", "client alone, both into the same tmpfs folder:", {Server::Nginx, Client::Ours, Into::Tmpfs},
                {Server::Nginx, Client::Curl, Into::Tmpfs});
    const double whole = compare("both", "both ends, into tmpfs:", {Server::Lan, Client::Ours, Into::Tmpfs},
                                 {Server::Nginx, Client::Curl, Into::Tmpfs});
    const double on_disk = compare("disk", "both ends, into a folder on disk:", {Server::Lan, Client::Ours, Into::Disk},
                                   {Server::Nginx, Client::Curl, Into::Disk});

    std::printf("bench_lan_download: %lld MiB (%lld bytes), medians of %d pairs\n", mib, bytes, pairs);
    std::printf("  LanServer -> curl / nginx -> curl (into /dev/null):        %.2f   target >= 0.95\n", server);
    std::printf("  nginx -> http_download / nginx -> curl (into tmpfs):       %.2f   target >= 0.95\n", client);
    std::printf("  LanServer -> http_download / nginx -> curl (into tmpfs):   %.2f\n", whole);
    std::printf("  LanServer -> http_download / nginx -> curl (into disk):    %.2f   (the disk's noise included)\n",
                on_disk);
    std::printf("  peak RSS of the receiving process above baseline: %.1f MiB (baseline %.1f MiB)   target <= 64 MiB\n",
                ours_growth / 1024.0, ours_baseline / 1024.0);
    lan.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--child")) {
        return child_main(args.mid(1));
    }
    install_interrupt_handler();
    try {
        return run(args);
    } catch (const std::exception& failure) {
        std::cerr << "bench_lan_download: " << failure.what() << "\n";
        return 1;
    }
}
