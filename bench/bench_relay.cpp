// Relay throughput of ostrelo-service against a standard server, and the service's peak memory.
//
// One client (libcurl, the same settings for both servers) uploads a file to and downloads it from
//   - ostrelo-service's relay over loopback HTTPS (POST /upload/{id}, GET /download/{id} with X-File-Token), and
//   - nginx over loopback HTTPS with the same certificate (WebDAV PUT, then GET),
// interleaved, best of several rounds. Prints MB/s per phase, the ratio of the combined throughputs (target at
// least 0.7) and the service's VmHWM during the run (target at most 64 MiB).
//
// usage: bench_relay [MiB (default 1024)] [rounds (default 3)]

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

namespace {

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct Body {
    std::FILE *in = nullptr;
    long long received = 0;
};

std::size_t read_body(char *buffer, std::size_t size, std::size_t count, void *user)
{
    return std::fread(buffer, 1, size * count, static_cast<Body *>(user)->in);
}

std::size_t drop_body(char *, std::size_t size, std::size_t count, void *user)
{
    static_cast<Body *>(user)->received += static_cast<long long>(size * count);
    return size * count;
}

// One transfer; returns seconds, or a negative value on failure.
double transfer(const std::string &url, const std::string &ca_file, const std::string &token, const char *method,
                const std::string &upload_path, long long expect_bytes)
{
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

bool write_source(const QString &path, long long bytes)
{
    std::FILE *f = std::fopen(path.toLocal8Bit().constData(), "wb");
    if (!f) {
        return false;
    }
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(512 * 1024);
    for (long long left = bytes; left > 0;) {
        std::generate(block.begin(), block.end(), rng);
        const auto n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(block.size() * 8)));
        if (std::fwrite(block.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
        left -= static_cast<long long>(n);
    }
    return std::fclose(f) == 0;
}

long vm_hwm_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const auto &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

int main(int argc, char **argv)
{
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

    QTemporaryDir work(QDir::tempPath() + "/bench-relay-XXXXXX");
    const QString source = work.filePath("source.bin");
    if (!write_source(source, bytes)) {
        std::cerr << "bench_relay: cannot write " << source.toStdString() << "\n";
        return 1;
    }

    LocalService::Options options;
    options.max_file_size = bytes * 2;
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

    double best[4] = {1e9, 1e9, 1e9, 1e9}; // reference up, reference down, relay up, relay down
    for (int round = 0; round < rounds; ++round) {
        const auto file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto token = service
                               .post("/file_transfer/create", {{"file_id", file_id},
                                                                {"sender_device_id", device},
                                                                {"receiver_device_id", device},
                                                                {"mqtt_username", account.username},
                                                                {"mqtt_password", account.mqtt_password}})
                               .json()
                               .value("token")
                               .toString()
                               .toStdString();
        const std::string relay = service.api().toStdString();
        const double t[4] = {
            transfer(nginx_url, ca_file, {}, "PUT", source.toStdString(), bytes),
            transfer(nginx_url, ca_file, {}, "GET", {}, bytes),
            transfer(relay + "/upload/" + file_id.toStdString(), ca_file, token, "POST", source.toStdString(), bytes),
            transfer(relay + "/download/" + file_id.toStdString(), ca_file, token, "GET", {}, bytes),
        };
        for (int i = 0; i < 4; ++i) {
            if (t[i] < 0) {
                return 1;
            }
            best[i] = std::min(best[i], t[i]);
        }
        QFile::remove(ngx + "/www/upload/file.bin");
        QFile::remove(service.data_dir() + "/relay/" + file_id);
        std::printf("  round %d: nginx up %.2f s, down %.2f s; relay up %.2f s, down %.2f s\n", round + 1, t[0], t[1],
                    t[2], t[3]);
    }
    const long hwm = vm_hwm_kib(service.pid());
    nginx.terminate();
    nginx.waitForFinished(5000);

    const double mb = static_cast<double>(bytes) / 1e6;
    const double ref_combined = 2 * mb / (best[0] + best[1]);
    const double relay_combined = 2 * mb / (best[2] + best[3]);
    std::printf("bench_relay: %lld MiB up and down over loopback HTTPS, best of %d rounds\n", mib, rounds);
    std::printf("  nginx + curl (reference)  upload %7.0f MB/s  download %7.0f MB/s  combined %7.0f MB/s\n",
                mb / best[0], mb / best[1], ref_combined);
    std::printf("  ostrelo-service + curl    upload %7.0f MB/s  download %7.0f MB/s  combined %7.0f MB/s\n",
                mb / best[2], mb / best[3], relay_combined);
    std::printf("  throughput ratio (service / reference): %.2f   target >= 0.70\n", relay_combined / ref_combined);
    std::printf("  peak RSS of ostrelo-service (VmHWM):    %.1f MiB   target <= 64 MiB\n", hwm / 1024.0);
    return 0;
}
