// The service under load, against itself idle and against nginx.
//
// 1. Idle connections: a fresh client (a new connection each time) signs in and fetches its device list, first
//    with the service idle, then while N keep-alive connections (each made one request over HTTPS and now sits
//    idle) are held open from many loopback addresses (32 per address, the service's per-address share).
//    Prints the median and the slowest latency of both and their ratio.
// 2. Relay aggregate throughput: 32 transfers at once (each from its own loopback address), uploads and then
//    downloads of one file each, through the service's relay over HTTPS and through nginx (WebDAV PUT, GET)
//    with the same certificate. Prints MB/s of all bytes over the wall time, and the ratio to nginx.
// Files live in a tmpfs folder (OSTRELO_BENCH_TMPFS, default /dev/shm).
//
// usage: bench_service_load [idle connections (default 4096)] [MiB per transfer (default 32)] [rounds (default 3)]

#include "bench/transfer_bench.h"
#include "tests/support/local_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using ostrelo::test::LocalService;
using namespace ostrelo::bench;

namespace {

constexpr int PER_ADDRESS = 32;
constexpr int CONCURRENT = 32;
constexpr int SAMPLES = 15;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::size_t keep_text(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t drop(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
    return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(user));
}

// A loopback source address for the i-th client, 127.1.x.y: each holds PER_ADDRESS connections at most.
std::string source_address(int i) {
    const int n = i / PER_ADDRESS + 1;
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// One JSON POST on a fresh connection; the answer's body, or empty on failure.
std::string post_json(const std::string& url, const std::string& ca_file, const std::string& body) {
    Easy curl(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    std::string answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_text);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 30000L);
    long status = 0;
    if (curl_easy_perform(curl.get()) != CURLE_OK ||
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        return {};
    }
    return answer;
}

// Seconds for one sign-in plus one device list, each on a new connection as a fresh client makes them; -1 on
// failure.
double sign_in_and_list(const std::string& api, const std::string& ca_file, const ostrelo::test::ServiceAccount& a) {
    const double start = now_seconds();
    const auto creds = QJsonDocument::fromJson(QByteArray::fromStdString(
        post_json(api + "/sign_in", ca_file,
                  QJsonDocument(QJsonObject{{"email", a.email}, {"password", a.password}}).toJson().toStdString())));
    const auto username = creds.object().value("username").toString();
    const auto password = creds.object().value("password").toString();
    if (username.isEmpty()) {
        return -1;
    }
    const auto devices = QJsonDocument::fromJson(QByteArray::fromStdString(
        post_json(api + "/get_devices", ca_file,
                  QJsonDocument(QJsonObject{{"email", a.email}, {"username", username}, {"password", password}})
                      .toJson()
                      .toStdString())));
    if (!devices.object().value("devices").isArray()) {
        return -1;
    }
    return now_seconds() - start;
}

struct Latency {
    double median = 0;
    double slowest = 0;
};

Latency measure(const std::string& api, const std::string& ca_file, const ostrelo::test::ServiceAccount& a) {
    std::vector<double> samples;
    for (int i = 0; i < SAMPLES; ++i) {
        const double s = sign_in_and_list(api, ca_file, a);
        if (s < 0) {
            throw std::runtime_error("a sign-in or device list failed");
        }
        samples.push_back(s);
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.back()};
}

// Runs every handle of `multi` to its end; false when any transfer failed.
bool run_all(CURLM* multi, const std::vector<Easy>& handles) {
    int running = 0;
    do {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    } while (running > 0);
    bool ok = true;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (m->msg == CURLMSG_DONE && (m->data.result != CURLE_OK || status >= 400)) {
            std::cerr << "transfer failed: " << curl_easy_strerror(m->data.result) << ", HTTP " << status << "\n";
            ok = false;
        }
    }
    for (const auto& h : handles) {
        curl_multi_remove_handle(multi, h.get());
    }
    return ok;
}

// CONCURRENT uploads (when `source` is set) or downloads at once; the seconds from the first start to the last
// end, or -1.
double concurrent(const std::vector<std::string>& urls, const std::vector<std::string>& tokens,
                  const std::string& ca_file, const char* method, const QString& source, long long bytes) {
    Multi multi(curl_multi_init());
    std::vector<Easy> handles;
    std::vector<std::unique_ptr<curl_slist, CurlDeleter>> headers;
    std::vector<std::FILE*> files;
    std::vector<std::string> interfaces;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        handles.emplace_back(curl_easy_init());
        CURL* c = handles.back().get();
        headers.emplace_back(curl_slist_append(nullptr, "Expect:"));
        if (!tokens[i].empty()) {
            headers.back().reset(curl_slist_append(headers.back().release(), ("X-File-Token: " + tokens[i]).c_str()));
        }
        interfaces.push_back("host!" + source_address(static_cast<int>(i) * PER_ADDRESS));
        curl_easy_setopt(c, CURLOPT_URL, urls[i].c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_INTERFACE, interfaces.back().c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
        if (!source.isEmpty()) {
            files.push_back(std::fopen(source.toLocal8Bit().constData(), "rb"));
            headers.back().reset(curl_slist_append(headers.back().release(), "Content-Type: application/octet-stream"));
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, read_file);
            curl_easy_setopt(c, CURLOPT_READDATA, files.back());
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.back().get());
        curl_multi_add_handle(multi.get(), c);
    }
    const double start = now_seconds();
    const bool ok = run_all(multi.get(), handles);
    const double seconds = now_seconds() - start;
    for (auto* f : files) {
        std::fclose(f);
    }
    return ok ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int idle = argc > 1 ? std::atoi(argv[1]) : 4096;
    const long long mib = argc > 2 ? std::atoll(argv[2]) : 32;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const long long bytes = mib * 1024 * 1024;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The held connections need descriptors here as well; the service raises its own limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(idle) + 256) {
        std::cerr << "bench_service_load: the open-file limit " << limit.rlim_cur << " is too low for " << idle
                  << " connections\n";
        return 1;
    }

    QString tmpfs;
    try {
        tmpfs = tmpfs_dir();
    } catch (const std::exception& failure) {
        std::cerr << "bench_service_load: " << failure.what() << "\n";
        return 1;
    }
    qputenv("TMPDIR", tmpfs.toLocal8Bit());
    QTemporaryDir work(tmpfs + "/bench-load-XXXXXX");
    LocalService::Options options;
    options.max_file_size = bytes * 2;
    // Opening thousands of TLS connections on a small machine takes longer than the 30 s that a keep-alive
    // connection may sit idle: give them 300 s, so that all of them are held while the fresh client is measured.
    options.extra_args = {"--relay-quota",       QString::number(bytes * CONCURRENT * (rounds + 1) * 2),
                          "--relay-quota-files", QString::number(CONCURRENT * (rounds + 1)),
                          "--idle-timeout",      "300"};
    LocalService service(options);
    if (!service.ok()) {
        std::cerr << "bench_service_load: " << service.error().toStdString() << "\n";
        return 1;
    }
    const auto account = service.create_account();
    const auto device = service.register_device(account);
    const std::string ca_file = service.ca_file().toStdString();
    const std::string api = service.api().toStdString();

    // --- 1. a fresh client while N connections sit idle -------------------------------------------------------
    const Latency quiet = measure(api, ca_file, account);
    Multi held(curl_multi_init());
    curl_multi_setopt(held.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(idle + 16));
    // One TLS session for all: resumed handshakes open the connections faster than the idle time-out.
    std::unique_ptr<CURLSH, ShareDeleter> share(curl_share_init());
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    std::vector<Easy> handles;
    std::vector<std::string> interfaces;
    interfaces.reserve(static_cast<std::size_t>(idle));
    const std::string news = api + "/important_news";
    const double open_start = now_seconds();
    for (int batch = 0; batch < idle; batch += 64) {
        std::vector<Easy> current;
        for (int i = batch; i < std::min(idle, batch + 64); ++i) {
            current.emplace_back(curl_easy_init());
            interfaces.push_back("host!" + source_address(i));
            CURL* c = current.back().get();
            curl_easy_setopt(c, CURLOPT_URL, news.c_str());
            curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(c, CURLOPT_INTERFACE, interfaces.back().c_str());
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
            curl_easy_setopt(c, CURLOPT_SHARE, share.get());
            curl_multi_add_handle(held.get(), c);
        }
        if (!run_all(held.get(), current)) {
            std::cerr << "bench_service_load: could not open connection " << batch << "\n";
            return 1;
        }
        for (auto& h : current) {
            handles.push_back(std::move(h)); // the connection stays in the multi handle's cache, idle
        }
    }
    const double opened_in = now_seconds() - open_start;
    // One more request on each (reusing its connection, or opening it again if it timed out meanwhile), so that
    // all of them are idle for less than the time-out while the fresh client is measured.
    for (std::size_t batch = 0; batch < handles.size(); batch += 256) {
        std::vector<Easy> current;
        for (std::size_t i = batch; i < std::min(handles.size(), batch + 256); ++i) {
            curl_multi_add_handle(held.get(), handles[i].get());
        }
        int running = 0;
        do {
            curl_multi_perform(held.get(), &running);
            curl_multi_poll(held.get(), nullptr, 0, 100, nullptr);
        } while (running > 0);
        int left = 0;
        while (curl_multi_info_read(held.get(), &left)) {
        }
        for (std::size_t i = batch; i < std::min(handles.size(), batch + 256); ++i) {
            curl_multi_remove_handle(held.get(), handles[i].get());
        }
    }
    const double refreshed_in = now_seconds() - open_start - opened_in;
    QProcess ss;
    ss.start("ss", {"-Htn", "state", "established", QStringLiteral("( sport = :%1 )").arg(QUrl(service.api()).port())});
    ss.waitForFinished(10000);
    const auto established = ss.readAllStandardOutput().count('\n');
    const Latency loaded = measure(api, ca_file, account);
    handles.clear();
    held.reset();
    share.reset();
    std::printf("bench_service_load: %d keep-alive connections from %d addresses opened in %.1f s, used again in "
                "%.1f s; %lld established at the service while measured\n",
                idle, (idle + PER_ADDRESS - 1) / PER_ADDRESS, opened_in, refreshed_in,
                static_cast<long long>(established));
    std::printf("  sign-in + device list, %d samples: idle service median %.1f ms (slowest %.1f), with the idle "
                "connections median %.1f ms (slowest %.1f): ratio %.2f\n",
                SAMPLES, quiet.median * 1000, quiet.slowest * 1000, loaded.median * 1000, loaded.slowest * 1000,
                loaded.median / quiet.median);
    std::fflush(stdout);

    // --- 2. relay aggregate throughput, 32 at once, against nginx --------------------------------------------
    const QString source = work.filePath("source.bin");
    write_source(source, bytes);
    const QString ngx = work.filePath("nginx");
    QDir().mkpath(ngx + "/www/upload");
    QDir().mkpath(ngx + "/tmp");
    int nginx_port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        nginx_port = ntohs(a.sin_port);
        ::close(fd);
    }
    const QString tls = service.data_dir() + "/tls";
    QFile conf(ngx + "/nginx.conf");
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral("%1worker_processes 1;\ndaemon off;\npid %2/nginx.pid;\nerror_log %2/error.log warn;\n"
                              "events { worker_connections 256; }\n"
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
    nginx.start("/usr/sbin/nginx", {"-p", ngx, "-c", ngx + "/nginx.conf", "-e", ngx + "/error.log"});
    const std::string nginx_origin = "https://127.0.0.1:" + std::to_string(nginx_port);
    bool nginx_ready = false;
    for (int i = 0; i < 100 && !nginx_ready && nginx.state() != QProcess::NotRunning; ++i) {
        nginx.waitForFinished(50); // bounded wait for the listener
        Easy c(curl_easy_init());
        curl_easy_setopt(c.get(), CURLOPT_URL, (nginx_origin + "/").c_str());
        curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
        nginx_ready = curl_easy_perform(c.get()) == CURLE_OK;
    }
    if (!nginx_ready) {
        std::cerr << "bench_service_load: nginx did not start (it comes with scripts/install-deps)\n";
        return 1;
    }
    const double total_mb = static_cast<double>(bytes) * CONCURRENT / 1e6;
    std::vector<double> up_ratios;
    std::vector<double> down_ratios;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> relay_up;
        std::vector<std::string> relay_down;
        std::vector<std::string> tokens;
        std::vector<std::string> nginx_urls;
        for (int i = 0; i < CONCURRENT; ++i) {
            const auto id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            const auto token =
                service.transfer_token(account, QString::fromStdString(id), device, device).toStdString();
            relay_up.push_back(api + "/upload/" + id);
            relay_down.push_back(api + "/download/" + id);
            tokens.push_back(token);
            nginx_urls.push_back(nginx_origin + "/upload/file-" + std::to_string(i) + ".bin");
        }
        const std::vector<std::string> no_tokens(CONCURRENT);
        const bool ours_first = round % 2 == 0;
        double t[4] = {}; // nginx up, nginx down, relay up, relay down
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == ours_first;
            if (ours) {
                t[2] = concurrent(relay_up, tokens, ca_file, "POST", source, bytes);
                t[3] = concurrent(relay_down, tokens, ca_file, "GET", {}, bytes);
                QDir(service.data_dir() + "/relay").removeRecursively();
                QDir().mkpath(service.data_dir() + "/relay");
            } else {
                t[0] = concurrent(nginx_urls, no_tokens, ca_file, "PUT", source, bytes);
                t[1] = concurrent(nginx_urls, no_tokens, ca_file, "GET", {}, bytes);
                QDir(ngx + "/www/upload").removeRecursively();
                QDir().mkpath(ngx + "/www/upload");
            }
        }
        if (std::any_of(std::begin(t), std::end(t), [](double s) { return s <= 0; })) {
            return 1;
        }
        up_ratios.push_back(t[0] / t[2]);
        down_ratios.push_back(t[1] / t[3]);
        std::printf("  round %d (%s first): %d x %lld MiB at once: nginx up %.0f MB/s, down %.0f MB/s; relay up "
                    "%.0f MB/s, down %.0f MB/s\n",
                    round + 1, ours_first ? "service" : "nginx", CONCURRENT, mib, total_mb / t[0], total_mb / t[1],
                    total_mb / t[2], total_mb / t[3]);
        std::fflush(stdout);
    }
    nginx.terminate();
    nginx.waitForFinished(5000);
    std::sort(up_ratios.begin(), up_ratios.end());
    std::sort(down_ratios.begin(), down_ratios.end());
    std::printf("  relay aggregate throughput against nginx, %d transfers at once, median of %d rounds: upload "
                "%.2f, download %.2f\n",
                CONCURRENT, rounds, up_ratios[up_ratios.size() / 2], down_ratios[down_ratios.size() / 2]);
    return 0;
}
