// End-to-end encrypted relay transfer of the client against a standard server and client, and memory of both
// sides and of the service.
//
// Each round moves the same file twice over loopback HTTPS, the receiver writing into the same folder:
//   - http_upload with an account key (the body in the chunked encrypted format) to ostrelo-service's relay,
//     then http_download of it with decryption; uploader and downloader are separate child processes;
//   - the reference: libcurl PUT of the plain file to nginx (WebDAV, the service's own certificate), then
//     libcurl GET of it into a file; also child processes.
// The order of the two swaps every round. Between upload and download dirty pages are flushed (sync); between
// the two sides the files are deleted, the page cache is dropped (when permitted), the source is read back and
// a 3 s pause follows (see prepare_run).
// Prints each round, the median of the pairwise ratios of total time (target at least 0.8), each side's peak
// RSS above its baseline (target at most 64 MiB each) and the service's VmHWM (for information).
// Every file lives in a tmpfs folder (OSTRELO_BENCH_TMPFS, default /dev/shm); "disk" moves them to a folder on
// disk (OSTRELO_BENCH_DISK, default /var/tmp).
//
// usage: bench_relay_e2e [MiB (default 1024)] [rounds (default 3)] [disk]

#include "bench/transfer_bench.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/http_transfer.h"
#include "tests/support/local_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

using namespace ostrelo::bench;
using ostrelo::test::LocalService;

namespace {

constexpr const char* FILE_NAME = "source.bin";

std::function<std::optional<QByteArray>()> key_from_hex(const QString& hex) {
    const QByteArray key = QByteArray::fromHex(hex.toLatin1());
    if (key.size() != ostrelo::e2e_crypto::KEY_SIZE) {
        throw std::runtime_error("a 32-byte key in hex expected");
    }
    return [key] { return std::optional<QByteArray>(key); };
}

// Child: relay-upload URL TOKEN PATH KEY_HEX
int upload_child(const QStringList& args) {
    ostrelo::TransferOptions options;
    options.key_fn = key_from_hex(args.value(3));
    QString error;
    bool finished = false;
    ChildMeter meter;
    meter.start();
    ostrelo::http_upload(
        args[0], args[2], args[1], [](int) {}, [&finished] { finished = true; },
        [&error](const QString& message) { error = message; }, options);
    meter.stop();
    if (!finished) {
        std::cerr << "relay-upload: " << error.toStdString() << "\n";
        return 1;
    }
    meter.report(args[2]);
    return 0;
}

// Child: relay-download URL TOKEN FOLDER FILE_ID KEY_HEX
int download_child(const QStringList& args) {
    ostrelo::TransferOptions options;
    options.receive_folder = args[2];
    options.key_fn = key_from_hex(args.value(4));
    options.relay_origin = ostrelo::url_origin(args[0]);
    QString saved;
    QString error;
    ChildMeter meter;
    meter.start();
    // 100 percent comes with the last byte received; the rest is saving the file under its name.
    ostrelo::http_download(
        args[0], QString::fromLatin1(FILE_NAME), args[1],
        [&meter](std::optional<int> percent) {
            if (percent == 100) {
                meter.mark_phase();
            }
        },
        [&saved](const QString& path) { saved = path; }, [&error](const QString& message) { error = message; },
        std::nullopt, args[3], options);
    meter.stop();
    if (saved.isEmpty()) {
        std::cerr << "relay-download: " << error.toStdString() << "\n";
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
    try {
        ostrelo::http_global_init();
        if (mode == QLatin1String("relay-upload") && args.size() >= 5) {
            return upload_child(args.mid(1));
        }
        if (mode == QLatin1String("relay-download") && args.size() >= 6) {
            return download_child(args.mid(1));
        }
    } catch (const std::exception& failure) {
        std::cerr << mode.toStdString() << ": " << failure.what() << "\n";
        return 1;
    }
    std::cerr << "unknown child mode or missing arguments: " << args.join(' ').toStdString() << "\n";
    return 2;
}

struct Side {
    std::vector<double> up_s;
    std::vector<double> down_s;
    std::vector<double> receive_s; // the download up to its last byte received
    long up_growth = 0;
    long up_baseline = 0;
    long down_growth = 0;
    long down_baseline = 0;
};

int run(const QStringList& args) {
    const qint64 mib = args.value(0, QStringLiteral("1024")).toLongLong();
    const int rounds = std::max(1, args.value(1, QStringLiteral("3")).toInt());
    const qint64 bytes = mib * 1024 * 1024;
    if (bytes <= 0) {
        throw std::runtime_error("usage: bench_relay_e2e [MiB] [rounds] [disk]");
    }
    const qint64 payload = ostrelo::e2e_crypto::chunked_encrypted_size(bytes);

    // In memory unless asked otherwise, so no disk decides the figure; the service's data goes there too.
    const bool on_disk = args.value(2) == QLatin1String("disk");
    const QString base = on_disk ? disk_dir() : tmpfs_dir();
    qputenv("TMPDIR", base.toLocal8Bit());
    QTemporaryDir work(base + QStringLiteral("/bench-relay-e2e-XXXXXX"));
    if (!work.isValid()) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    // Source, relay copy, downloaded payload and its plaintext (both live while decrypting), and room to spare;
    // the service's folder is on the same file system.
    const qint64 needed = 4 * bytes + 512LL * 1024 * 1024;
    if (free_bytes(work.path()) < needed || free_bytes(QDir::tempPath()) < needed) {
        throw std::runtime_error("not enough free space in " + work.path().toStdString() + ": need " +
                                 std::to_string(needed >> 20) + " MiB");
    }
    const QString source = work.filePath(QLatin1String(FILE_NAME));
    const QString receive = work.filePath(QStringLiteral("received"));
    const QString www = work.filePath(QStringLiteral("nginx/www"));
    QDir().mkpath(www + QStringLiteral("/upload"));
    write_source(source, bytes);

    LocalService::Options service_options;
    service_options.max_file_size = 2 * payload;
    // Every run leaves its file counted on the relay.
    service_options.extra_args = {"--relay-quota", QString::number(2 * payload * (rounds + 1) * 2),
                                  "--relay-quota-files", QString::number(4 * (rounds + 1))};
    LocalService service(service_options);
    if (!service.ok()) {
        throw std::runtime_error(service.error().toStdString());
    }
    const long service_start_rss = proc_status_kib(service.pid(), "VmRSS:");
    const auto account = service.create_account();
    const QString device = service.register_device(account);
    const QString key_hex = QString::fromLatin1(ostrelo::e2e_crypto::generate_key().toHex());
    const QStringList child_env = {QStringLiteral("OSTRELO_CA_FILE=") + service.ca_file()};

    Nginx nginx(work.filePath(QStringLiteral("nginx")),
                QStringLiteral("    root %1;\n    client_max_body_size 0;\n"
                               "    location /upload/ { dav_methods PUT; }\n")
                    .arg(www),
                service.data_dir() + QStringLiteral("/tls"));
    const QString reference_url = QStringLiteral("https://127.0.0.1:%1/upload/%2").arg(nginx.port()).arg(FILE_NAME);

    const bool dropped = prepare_run(source);
    std::printf(
        "bench_relay_e2e: %lld MiB up and down over loopback HTTPS, %d rounds, order alternating, files in %s (%s)\n",
        mib, rounds, qPrintable(work.path()), on_disk ? "disk" : "tmpfs");
    std::printf(
        "  sync between upload and download; between sides: files deleted, sync, %s, source read back, 3 s pause\n",
        dropped ? "page cache dropped (drop_caches=1)" : "page cache NOT dropped (not permitted)");
    std::fflush(stdout);

    Side ours;
    Side reference;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        for (int step = 0; step < 2; ++step) {
            QDir().mkpath(receive);
            if ((step == 0) == (round % 2 == 0)) {
                const QString file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                const QString token = service.transfer_token(account, file_id, device, device);
                const auto up =
                    run_child({"--child", "relay-upload", service.api() + "/upload/" + file_id, token, source, key_hex},
                              child_env);
                ::sync();
                const auto down = run_child({"--child", "relay-download", service.api() + "/download/" + file_id, token,
                                             receive, file_id, key_hex},
                                            child_env);
                if (QFile(service.data_dir() + "/relay/" + file_id).size() != payload) {
                    throw std::runtime_error("the relay did not store the encrypted payload");
                }
                if (!same_content(down.path, source)) {
                    throw std::runtime_error("the decrypted download differs from the source");
                }
                QFile::remove(service.data_dir() + "/relay/" + file_id);
                ours.up_s.push_back(up.seconds);
                ours.down_s.push_back(down.seconds);
                ours.receive_s.push_back(down.phase_seconds);
                ours.up_growth = std::max(ours.up_growth, up.growth_kib());
                ours.up_baseline = up.baseline_kib;
                ours.down_growth = std::max(ours.down_growth, down.growth_kib());
                ours.down_baseline = down.baseline_kib;
            } else {
                const QString stored = www + QStringLiteral("/upload/") + QLatin1String(FILE_NAME);
                const QString out = receive + QStringLiteral("/reference.bin");
                const auto up = run_child({"--child", "curl-put", reference_url, source, service.ca_file()});
                ::sync();
                const auto down = run_child({"--child", "curl-get", reference_url, out, service.ca_file()});
                if (QFile(stored).size() != bytes || QFile(out).size() != bytes) {
                    throw std::runtime_error("the reference transfer has the wrong size");
                }
                QFile::remove(stored);
                reference.up_s.push_back(up.seconds);
                reference.down_s.push_back(down.seconds);
                reference.up_growth = std::max(reference.up_growth, up.growth_kib());
                reference.down_growth = std::max(reference.down_growth, down.growth_kib());
            }
            QDir(receive).removeRecursively();
            prepare_run(source);
        }
        const double t_ours = ours.up_s.back() + ours.down_s.back();
        const double t_reference = reference.up_s.back() + reference.down_s.back();
        ratios.push_back(t_reference / t_ours);
        std::printf("  round %d (%s first): ostrelo up %6.3f s + down %6.3f s = %6.3f s | nginx+curl up %6.3f s + "
                    "down %6.3f s = %6.3f s | ratio %.2f\n",
                    round + 1, round % 2 == 0 ? "ostrelo" : "curl", ours.up_s.back(), ours.down_s.back(), t_ours,
                    reference.up_s.back(), reference.down_s.back(), t_reference, ratios.back());
        std::fflush(stdout);
    }
    const long service_hwm = proc_status_kib(service.pid(), "VmHWM:");

    const double ours_up = median(ours.up_s);
    const double ours_down = median(ours.down_s);
    const double ref_up = median(reference.up_s);
    const double ref_down = median(reference.down_s);
    std::printf("bench_relay_e2e: %lld MiB file (%lld bytes; encrypted body %lld bytes), %d rounds, medians\n", mib,
                bytes, payload, rounds);
    std::printf("  ostrelo  http_upload (encrypting) %6.3f s %6.0f MB/s | http_download + decrypt %6.3f s %6.0f MB/s "
                "| total %6.3f s\n",
                ours_up, mb_per_s(bytes, ours_up), ours_down, mb_per_s(bytes, ours_down), ours_up + ours_down);
    const double receiving = median(ours.receive_s);
    std::printf(
        "           download split: up to the last byte (decrypted and written as it arrives) %6.3f s %6.0f MB/s"
        " | then saving %6.3f s\n",
        receiving, mb_per_s(payload, receiving), ours_down - receiving);
    std::printf("  nginx + curl (reference)  upload  %6.3f s %6.0f MB/s | download            %6.3f s %6.0f MB/s "
                "| total %6.3f s\n",
                ref_up, mb_per_s(bytes, ref_up), ref_down, mb_per_s(bytes, ref_down), ref_up + ref_down);
    std::printf("  total-time ratio (reference / ostrelo), median of rounds: %.2f   target >= 0.80\n", median(ratios));
    std::printf("  peak RSS above baseline, uploading process:   %.1f MiB (baseline %.1f MiB)   target <= 64 MiB\n",
                ours.up_growth / 1024.0, ours.up_baseline / 1024.0);
    std::printf("  peak RSS above baseline, downloading process: %.1f MiB (baseline %.1f MiB)   target <= 64 MiB\n",
                ours.down_growth / 1024.0, ours.down_baseline / 1024.0);
    std::printf("  (reference curl processes: upload %.1f MiB, download %.1f MiB above baseline)\n",
                reference.up_growth / 1024.0, reference.down_growth / 1024.0);
    std::printf("  ostrelo-service VmHWM: %.1f MiB (VmRSS at start %.1f MiB), for information\n", service_hwm / 1024.0,
                service_start_rss / 1024.0);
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
        std::cerr << "bench_relay_e2e: " << failure.what() << "\n";
        return 1;
    }
}
