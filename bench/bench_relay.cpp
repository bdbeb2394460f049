// Relay throughput of ostrelo-service against a standard server, and the service's peak memory.
//
// One client (libcurl, the same settings for both servers) uploads a file to and downloads it from
//   - ostrelo-service's relay over loopback HTTPS (POST /upload/{id}, GET /download/{id} with X-File-Token), and
//   - nginx over loopback HTTPS with the same certificate (WebDAV PUT, then GET),
// with every file in a tmpfs folder (OSTRELO_BENCH_TMPFS, default /dev/shm). In each round one side uploads,
// downloads and deletes its file, then the other; which side goes first swaps every round, and every transfer
// follows the same preparation (see prepare_run). Prints MB/s
// per phase, the median ratio of upload and of download throughput (target at least 0.9 each) and the service's
// VmHWM during the run (target at most 64 MiB).
//
// usage: bench_relay [MiB (default 1024)] [rounds (default 3)]

#include "bench/transfer_bench.h"
#include "tests/support/local_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <string>

using ostrelo::test::LocalService;
using namespace ostrelo::bench;

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
    std::FILE* in = nullptr;
    long long received = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    return std::fread(buffer, 1, size * count, static_cast<Body*>(user)->in);
}

std::size_t drop_body(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Body*>(user)->received += static_cast<long long>(size * count);
    return size * count;
}

// One transfer; returns seconds, or a negative value on failure.
double transfer(const std::string& url, const std::string& ca_file, const std::string& token, const char* method,
                const std::string& upload_path, long long expect_bytes) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));
    if (!token.empty()) {
        headers.reset(curl_slist_append(headers.release(), ("X-File-Token: " + token).c_str()));
    }
    Body body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, drop_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (!upload_path.empty()) {
        body.in = std::fopen(upload_path.c_str(), "rb");
        if (!body.in) {
            return -1;
        }
        headers.reset(curl_slist_append(headers.release(), "Content-Type: application/octet-stream"));
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(curl.get(), CURLOPT_READDATA, &body);
        curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(expect_bytes));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    const auto start = std::chrono::steady_clock::now();
    const auto rc = curl_easy_perform(curl.get());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (body.in) {
        std::fclose(body.in);
    }
    if (rc != CURLE_OK || status >= 400 || (upload_path.empty() && body.received != expect_bytes)) {
        std::cerr << method << " " << url << " failed: " << curl_easy_strerror(rc) << ", HTTP " << status << ", "
                  << body.received << " bytes\n";
        return -1;
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const long long bytes = mib * 1024 * 1024;
    const QString nginx_exe = "/usr/sbin/nginx";
    if (!QFile::exists(nginx_exe)) {
        std::cerr << "bench_relay: nginx is not installed (scripts/install-deps installs it)\n";
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Everything in memory, so no disk decides a figure: the source, nginx's files and the service's data.
    QString tmpfs;
    try {
        tmpfs = tmpfs_dir();
    } catch (const std::exception& failure) {
        std::cerr << "bench_relay: " << failure.what() << "\n";
        return 1;
    }
    qputenv("TMPDIR", tmpfs.toLocal8Bit());
    QTemporaryDir work(tmpfs + "/bench-relay-XXXXXX");
    const QString source = work.filePath("source.bin");
    write_source(source, bytes);

    LocalService::Options options;
    options.max_file_size = bytes * 2;
    // Every round leaves its file counted on the relay (the benchmark deletes only the bytes).
    options.extra_args = {"--relay-quota", QString::number(bytes * 2 * (rounds + 1))};
    LocalService service(options);
    if (!service.ok()) {
        std::cerr << "bench_relay: " << service.error().toStdString() << "\n";
        return 1;
    }
    const auto account = service.create_account();
    const auto device = service.register_device(account);
    const std::string ca_file = service.ca_file().toStdString();

    // nginx on the same loopback with the service's own server certificate, so both handshakes match.
    const QString ngx = work.filePath("nginx");
    QDir().mkpath(ngx + "/www/upload");
    QDir().mkpath(ngx + "/tmp");
    const int nginx_port = free_port();
    const QString tls = service.data_dir() + "/tls";
    QFile conf(ngx + "/nginx.conf");
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral("%1worker_processes 1;\ndaemon off;\npid %2/nginx.pid;\nerror_log %2/error.log warn;\n"
                              "events { worker_connections 64; }\n"
                              "http {\n  access_log off;\n"
                              "  client_body_temp_path %2/tmp;\n  proxy_temp_path %2/tmp;\n"
                              "  fastcgi_temp_path %2/tmp;\n  uwsgi_temp_path %2/tmp;\n  scgi_temp_path %2/tmp;\n"
                              "  server {\n    listen 127.0.0.1:%3 ssl;\n"
                              "    ssl_certificate %4/server.crt;\n    ssl_certificate_key %4/server.key;\n"
                              "    ssl_protocols TLSv1.2 TLSv1.3;\n    root %2/www;\n"
                              "    client_max_body_size 0;\n"
                              "    location /upload/ { dav_methods PUT; }\n  }\n}\n")
                   .arg(::geteuid() == 0 ? "user root;\n" : "", ngx)
                   .arg(nginx_port)
                   .arg(tls)
                   .toUtf8());
    conf.close();
    QProcess nginx;
    nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    nginx.start(nginx_exe, {"-p", ngx, "-c", ngx + "/nginx.conf", "-e", ngx + "/error.log"});
    const std::string nginx_url = "https://127.0.0.1:" + std::to_string(nginx_port) + "/upload/file.bin";
    bool nginx_ready = false;
    for (int i = 0; i < 100 && !nginx_ready && nginx.state() != QProcess::NotRunning; ++i) {
        nginx.waitForFinished(50); // bounded wait for the listener
        std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
        curl_easy_setopt(c.get(), CURLOPT_URL, ("https://127.0.0.1:" + std::to_string(nginx_port) + "/").c_str());
        curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
        nginx_ready = curl_easy_perform(c.get()) == CURLE_OK;
    }
    if (!nginx_ready) {
        std::cerr << "bench_relay: nginx did not start\n";
        return 1;
    }

    // CPU time the service spends, in clock ticks (user + system), from /proc.
    const auto service_cpu_seconds = [&service] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(service.pid()));
        if (!stat.open(QIODevice::ReadOnly)) {
            return -1.0;
        }
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    const double cpu_at_start = service_cpu_seconds();
    std::vector<double> seconds[4]; // reference up, reference down, relay up, relay down
    std::vector<double> up_ratios;
    std::vector<double> down_ratios;
    const std::string relay = service.api().toStdString();
    for (int round = 0; round < rounds; ++round) {
        const auto file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto token = service.transfer_token(account, file_id, device, device).toStdString();
        const bool ours_first = round % 2 == 0;
        const auto run = [&](int which) {
            prepare_run(source);
            switch (which) {
            case 0:
                return transfer(nginx_url, ca_file, {}, "PUT", source.toStdString(), bytes);
            case 1:
                return transfer(nginx_url, ca_file, {}, "GET", {}, bytes);
            case 2:
                return transfer(relay + "/upload/" + file_id.toStdString(), ca_file, token, "POST",
                                source.toStdString(), bytes);
            default:
                return transfer(relay + "/download/" + file_id.toStdString(), ca_file, token, "GET", {}, bytes);
            }
        };
        // Each side uploads, downloads and deletes its file before the other starts, so every upload finds the
        // memory as the other found it.
        const int order[4] = {ours_first ? 2 : 0, ours_first ? 3 : 1, ours_first ? 0 : 2, ours_first ? 1 : 3};
        double t[4] = {};
        for (const int which : order) {
            t[which] = run(which);
            if (t[which] < 0) {
                return 1;
            }
            seconds[which].push_back(t[which]);
            if (which == 1) {
                QFile::remove(ngx + "/www/upload/file.bin");
            } else if (which == 3) {
                QFile::remove(service.data_dir() + "/relay/" + file_id);
            }
        }
        up_ratios.push_back(t[0] / t[2]);
        down_ratios.push_back(t[1] / t[3]);
        std::printf("  round %d (%s first): nginx up %.2f s, down %.2f s; relay up %.2f s, down %.2f s\n", round + 1,
                    ours_first ? "service" : "nginx", t[0], t[1], t[2], t[3]);
        std::fflush(stdout);
    }
    const long hwm = proc_status_kib(service.pid(), "VmHWM:");
    const double cpu = service_cpu_seconds() - cpu_at_start;
    nginx.terminate();
    nginx.waitForFinished(5000);

    std::printf("bench_relay: %lld MiB up and down over loopback HTTPS (files in %s), medians of %d rounds\n", mib,
                qPrintable(work.path()), rounds);
    std::printf("  nginx + curl (reference)  upload %7.0f MB/s  download %7.0f MB/s\n",
                mb_per_s(bytes, median(seconds[0])), mb_per_s(bytes, median(seconds[1])));
    std::printf("  ostrelo-service + curl    upload %7.0f MB/s  download %7.0f MB/s\n",
                mb_per_s(bytes, median(seconds[2])), mb_per_s(bytes, median(seconds[3])));
    std::printf("  upload ratio (service / nginx):   %.2f   target >= 0.90\n", median(up_ratios));
    std::printf("  download ratio (service / nginx): %.2f   target >= 0.90\n", median(down_ratios));
    std::printf("  peak RSS of ostrelo-service (VmHWM):    %.1f MiB   target <= 64 MiB\n", hwm / 1024.0);
    std::printf("  CPU time of ostrelo-service: %.2f s per GiB moved (up and down), for information\n",
                cpu / (2.0 * rounds * static_cast<double>(bytes) / (1 << 30)));
    return 0;
}
