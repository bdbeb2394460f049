// LAN download throughput of the client against a standard server and client, and the receiver's memory.
//
// The same file on the same disk is fetched over loopback into the same folder by
//   - http_download from a LanServer (plain HTTP/1.0, never decrypted), in a child process, and
//   - libcurl from nginx (plain HTTP/1.1, sendfile), in a child process,
// alternately, in pairs whose order swaps every pair. Between runs the downloads are deleted, dirty pages are
// flushed and (when permitted) the page cache is dropped, then the source is read back into the cache so both
// servers serve it from memory, and a 3 s pause follows (see prepare_run). Prints each run, the median of the
// pairwise throughput ratios (target at least 0.9) and the receiving process's peak RSS above its baseline
// (target at most 64 MiB).
//
// usage: bench_lan_download [MiB (default 1024)] [pairs (default 3)] [breakdown]
// "breakdown" adds runs of each server with each client and of both servers into /dev/null.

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
    const bool breakdown = args.value(2) == QLatin1String("breakdown");
    const qint64 bytes = mib * 1024 * 1024;
    if (bytes <= 0) {
        throw std::runtime_error("usage: bench_lan_download [MiB] [pairs] [breakdown]");
    }

    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/bench-lan-XXXXXX"));
    if (!work.isValid()) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    // The source, one download, and room to spare.
    const qint64 needed = 2 * bytes + 512LL * 1024 * 1024;
    if (free_bytes(work.path()) < needed) {
        throw std::runtime_error("not enough free space in " + work.path().toStdString() + ": need " +
                                 std::to_string(needed >> 20) + " MiB");
    }
    const QString www = work.filePath(QStringLiteral("www"));
    const QString receive = work.filePath(QStringLiteral("received"));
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
    std::printf("bench_lan_download: %lld MiB over loopback into %s, %d pairs, order alternating\n", mib,
                qPrintable(receive), pairs);
    std::printf("  between runs: downloads deleted, sync, %s, source read back into the page cache, 3 s pause\n",
                dropped ? "page cache dropped (drop_caches=1)" : "page cache NOT dropped (not permitted)");
    std::fflush(stdout);

    // One measured download into the receive folder (or /dev/null), the folder emptied and the disk settled after.
    enum class Run { OursFromLan, CurlFromNginx, OursFromNginx, CurlFromLan, CurlFromLanToNull, CurlFromNginxToNull };
    int runs = 0;
    const auto measure = [&](Run kind) {
        QDir().mkpath(receive);
        const QString file_id = QStringLiteral("bench-%1").arg(++runs);
        const QString lan_url = QStringLiteral("http://127.0.0.1:%1/lan/download/%2").arg(lan_port).arg(file_id);
        const QString token_header = QStringLiteral("X-File-Token: ") + token;
        const QString out = receive + QStringLiteral("/reference.bin");
        const QString null = QStringLiteral("/dev/null");
        ChildResult r;
        switch (kind) {
        case Run::OursFromLan:
        case Run::OursFromNginx:
            r = run_child({"--child", "lan-download", kind == Run::OursFromLan ? lan_url : reference_url, token,
                           receive, file_id});
            if (!same_content(r.path, source)) {
                throw std::runtime_error("the download differs from the source");
            }
            break;
        case Run::CurlFromNginx:
        case Run::CurlFromLan:
            r = kind == Run::CurlFromLan ? run_child({"--child", "curl-get", lan_url, out, QString(), token_header})
                                         : run_child({"--child", "curl-get", reference_url, out});
            if (QFile(out).size() != bytes) {
                throw std::runtime_error("the reference download has the wrong size");
            }
            break;
        case Run::CurlFromLanToNull:
            r = run_child({"--child", "curl-get", lan_url, null, QString(), token_header});
            break;
        case Run::CurlFromNginxToNull:
            r = run_child({"--child", "curl-get", reference_url, null});
            break;
        }
        QDir(receive).removeRecursively();
        prepare_run(source);
        return r;
    };

    std::vector<double> ratios;
    std::vector<double> ours_s;
    std::vector<double> reference_s;
    long ours_growth = 0;
    long ours_baseline = 0;
    long reference_growth = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        const bool ours_first = pair % 2 == 0;
        const auto first = measure(ours_first ? Run::OursFromLan : Run::CurlFromNginx);
        const auto second = measure(ours_first ? Run::CurlFromNginx : Run::OursFromLan);
        const ChildResult& ours = ours_first ? first : second;
        const ChildResult& reference = ours_first ? second : first;
        ours_growth = std::max(ours_growth, ours.growth_kib());
        ours_baseline = ours.baseline_kib;
        reference_growth = std::max(reference_growth, reference.growth_kib());
        ours_s.push_back(ours.seconds);
        reference_s.push_back(reference.seconds);
        ratios.push_back(reference.seconds / ours.seconds);
        std::printf("  pair %d (%s first): LanServer -> http_download %6.3f s %6.0f MB/s | nginx -> curl %6.3f s "
                    "%6.0f MB/s | ratio %.2f\n",
                    pair + 1, ours_first ? "ostrelo" : "curl", ours.seconds, mb_per_s(bytes, ours.seconds),
                    reference.seconds, mb_per_s(bytes, reference.seconds), ratios.back());
        std::fflush(stdout);
    }

    std::printf("bench_lan_download: %lld MiB (%lld bytes), %d pairs\n", mib, bytes, pairs);
    std::printf("  LanServer + http_download   median %6.3f s  %6.0f MB/s\n", median(ours_s),
                mb_per_s(bytes, median(ours_s)));
    std::printf("  nginx + curl (reference)    median %6.3f s  %6.0f MB/s\n", median(reference_s),
                mb_per_s(bytes, median(reference_s)));
    std::printf("  throughput ratio (ostrelo / reference), median of pairs: %.2f   target >= 0.90\n", median(ratios));
    std::printf("  peak RSS of the receiving process above baseline: %.1f MiB (baseline %.1f MiB)   target <= 64 MiB\n",
                ours_growth / 1024.0, ours_baseline / 1024.0);
    std::printf("  (reference curl process: %.1f MiB above its baseline)\n", reference_growth / 1024.0);

    if (breakdown) {
        // Every server with every client, and both servers into /dev/null, rotating the order each round: tells
        // the server's share of a gap from the client's and from the disk's.
        const std::vector<std::pair<Run, const char*>> kinds = {
            {Run::OursFromLan, "LanServer -> http_download -> file"},
            {Run::CurlFromLan, "LanServer -> curl -> file"},
            {Run::OursFromNginx, "nginx -> http_download -> file"},
            {Run::CurlFromNginx, "nginx -> curl -> file"},
            {Run::CurlFromLanToNull, "LanServer -> curl -> /dev/null"},
            {Run::CurlFromNginxToNull, "nginx -> curl -> /dev/null"},
        };
        std::vector<std::vector<double>> seconds(kinds.size());
        for (int round = 0; round < pairs; ++round) {
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                const std::size_t k = (i + static_cast<std::size_t>(round)) % kinds.size();
                seconds[k].push_back(measure(kinds[k].first).seconds);
            }
        }
        std::printf("  breakdown, median of %d runs each:\n", pairs);
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            std::printf("    %-36s %6.3f s %6.0f MB/s\n", kinds[k].second, median(seconds[k]),
                        mb_per_s(bytes, median(seconds[k])));
        }
    }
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
