/*
 * Runs and times benchmark transfers in a fresh process each and prepares the machine for them.
 * run_child starts the running executable again with a mode and arguments; the child times its
 * transfer with a ChildMeter and prints a RESULT line on stdout, which the parent parses into a
 * ChildResult. run_curl_child is such a child, with libcurl as the client. Other functions make
 * the source data, settle the caches and the disk, compare files and run an nginx to measure
 * against. Long loops poll one interrupt flag and throw, so a signal handler must be installed
 * first for Ctrl-C to end a run that way.
 */
#include "bench/transfer_bench.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace ostrelo::bench {
namespace {

// Set in the signal handler and read in normal code; a volatile sig_atomic_t is a type that a
// handler may write.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
    g_interrupted = 1;
}

// Size of one read or write step. It must stay a multiple of 8, since write_source fills a block
// with 64-bit words.
constexpr qint64 IO_BLOCK = 4 * 1024 * 1024;

// One deleter for both libcurl types: the overload picks the right call for a handle or a header
// list.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Owns one descriptor and closes it on scope exit. -1 means there is nothing to close, so code
// that closes it by hand must set fd to -1 afterwards. Copying is deleted because two owners would
// close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The path as the bytes that the POSIX and C calls expect, in Qt's file name encoding.
std::string local(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// libcurl write callback; user points to the descriptor. write() may take less than asked, so the
// loop goes on with the rest: of 512 KiB with 300 KiB taken, the second pass writes 212 KiB.
std::size_t write_to_fd(char* data, std::size_t size, std::size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    std::size_t left = size * count;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) {
            return 0; // makes libcurl fail the transfer
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return size * count;
}

// libcurl read callback. At the end of the file fread returns 0, which tells libcurl that the
// upload body is complete.
std::size_t read_from_file(char* buffer, std::size_t size, std::size_t count, void* user) {
    return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(user));
}

// Claims every byte as consumed. Without a write callback libcurl prints the response body to
// stdout, where the parent looks for the RESULT line.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The reference client: libcurl with large buffers (the settings of bench_relay), HTTP/1.1.
std::unique_ptr<CURL, CurlDeleter> reference_handle(const std::string& url, const std::string& ca_file) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        throw std::runtime_error("curl_easy_init failed");
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // An empty name leaves libcurl's default certificate store in place; a plain HTTP URL needs
    // none.
    if (!ca_file.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L); // stalled for 60 s: give up
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    return curl;
}

// libcurl counts an HTTP error page as a successful transfer, so the status is checked as well. A
// 404 gives rc CURLE_OK and status 404 and throws; a refused connection leaves the status at 0 and
// throws because of rc.
void perform(CURL* curl, const std::string& what) {
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status >= 400) {
        throw std::runtime_error(what + " failed: " + curl_easy_strerror(rc) + ", HTTP " + std::to_string(status));
    }
}

} // namespace

bool interrupted() {
    return g_interrupted != 0;
}

// Both signals just set the flag, and the handler stays installed, so a second Ctrl-C does not
// kill the process either. Long work has to poll interrupted() or check_interrupted() to stop.
void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Throws instead of exiting, so that a caller that catches it gets its destructors run: files are
// closed and a running nginx is stopped.
void check_interrupted() {
    if (interrupted()) {
        throw std::runtime_error("interrupted");
    }
}

ChildMeter::ChildMeter() = default;

// The clock is read last, so that the work on /proc is not part of the measured time. If the peak
// mark cannot be reset, the run goes on and the peak covers the whole life of the process.
void ChildMeter::start() {
    // "5" resets the peak-RSS mark to the current resident size, so VmHWM afterwards is this transfer's peak.
    if (QFile clear(QStringLiteral("/proc/self/clear_refs")); clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
    }
    // Resident size before the transfer; the reported peak minus this is what the transfer added.
    _baseline_kib = proc_status_kib(QCoreApplication::applicationPid(), "VmRSS:");
    _start = std::chrono::steady_clock::now();
}

void ChildMeter::stop() {
    _seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

// Notes the time from start() to this point, not from an earlier mark; a second call replaces the
// first value.
void ChildMeter::mark_phase() {
    _phase_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

// Prints what run_child parses, for example "RESULT 1.250000 20480 35840 /dev/shm/out.bin":
// seconds, baseline KiB, peak KiB, path. PHASE has to come before it, because the parent stops
// reading at the RESULT line. The path is last since it may contain spaces.
void ChildMeter::report(const QString& path) const {
    if (_phase_seconds >= 0) {
        std::printf("PHASE %.6f\n", _phase_seconds);
    }
    // The peak is read here and not in stop(), so memory used between the two calls counts too.
    const long peak = proc_status_kib(QCoreApplication::applicationPid(), "VmHWM:");
    std::printf("RESULT %.6f %ld %ld %s\n", _seconds, _baseline_kib, peak, path.toUtf8().constData());
    std::fflush(stdout);
}

// Handles the modes curl-get and curl-put and returns the exit code: 0 on success, 1 on a failed
// transfer, 2 on missing arguments. Any other mode gives nullopt, so the caller can try its own
// modes. The arguments are URL, file, then optionally a CA file and one extra header line; an
// empty CA argument allows a header without a CA file.
std::optional<int> run_curl_child(const QString& mode, const QStringList& args) {
    if (mode != QLatin1String("curl-get") && mode != QLatin1String("curl-put")) {
        return std::nullopt;
    }
    if (args.size() < 2) {
        std::cerr << mode.toStdString() << ": URL and file expected\n";
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = args[0].toStdString();
    const std::string file = local(args[1]);
    const std::string ca_file = args.size() > 2 ? local(args[2]) : std::string();
    try {
        ChildMeter meter;
        auto curl = reference_handle(url, ca_file);
        // A header name without a value removes that header. Otherwise libcurl may send "Expect:
        // 100-continue" with an upload and wait for the server's answer before the body, which
        // would be timed.
        std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));
        if (args.size() > 3 && !args[3].isEmpty()) {
            // curl_slist_append returns the head of the same list, so the old pointer is released
            // first; reset() would otherwise free the list it is about to hold.
            headers.reset(curl_slist_append(headers.release(), args[3].toUtf8().constData()));
        }
        if (mode == QLatin1String("curl-get")) {
            // The time of a download includes creating or truncating the target and closing it.
            meter.start();
            Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (out.fd < 0) {
                throw std::runtime_error("cannot create " + file + ": " + std::strerror(errno));
            }
            curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_fd);
            curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.fd);
            curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
            perform(curl.get(), "GET " + url);
            // Some file systems report a failed write at close, so the result is checked before
            // the time is accepted.
            if (::close(out.fd) != 0) {
                // Linux gives up the descriptor even when close fails; -1 keeps the destructor
                // from closing that number again.
                out.fd = -1;
                throw std::runtime_error("cannot write " + file);
            }
            out.fd = -1;
            meter.stop();
        } else {
            // For an upload, opening the file and reading its size stay outside the measured time.
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
            if (!in) {
                throw std::runtime_error("cannot read " + file);
            }
            const qint64 size = QFile(args[1]).size();
            headers.reset(curl_slist_append(headers.release(), "Content-Type: application/octet-stream"));
            curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_from_file);
            curl_easy_setopt(curl.get(), CURLOPT_READDATA, in.get());
            // With the size known, libcurl sends a Content-Length instead of a chunked body.
            curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
            meter.start();
            perform(curl.get(), "PUT " + url);
            meter.stop();
        }
        meter.report(args[1]);
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << mode.toStdString() << ": " << failure.what() << "\n";
        return 1;
    }
}

// Must be called before start(), as the modifier runs in the child between fork and exec. The
// setting survives the exec, and the kernel then sends SIGTERM when the thread that started the
// child ends, so a killed benchmark leaves no child behind.
void die_with_parent(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// Runs one measurement in a new process and returns its parsed result. Throws when the child
// cannot start, times out, is interrupted, fails or prints no usable RESULT line.
ChildResult run_child(const QStringList& args, const QStringList& env, std::chrono::seconds timeout) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : env) {
        // Entries are NAME=value, cut at the first '=': "A=b=c" sets A to "b=c". They replace
        // inherited variables of the same name.
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(eq), entry.mid(eq + 1));
    }
    child.setProcessEnvironment(environment);
    // Errors of the child go straight to the terminal, while its stdout is kept for the parser
    // below.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    die_with_parent(child);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForStarted(10000)) {
        throw std::runtime_error("cannot start a child: " + child.errorString().toStdString());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waits in slices of 200 ms, so that an interrupt or the deadline is noticed soon after it
    // happens.
    while (!child.waitForFinished(200)) {
        if (interrupted() || std::chrono::steady_clock::now() > deadline) {
            child.kill();
            child.waitForFinished(5000);
            throw std::runtime_error(interrupted() ? "interrupted"
                                                   : "child " + args.join(' ').toStdString() + " timed out");
        }
    }
    const QByteArray output = child.readAllStandardOutput();
    // Checked before the output is parsed: a child that printed a RESULT and then crashed still
    // counts as failed.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        throw std::runtime_error("child " + args.value(0).toStdString() + " failed (exit " +
                                 std::to_string(child.exitCode()) + "): " + output.toStdString());
    }
    // -1 stands for a child that reported no phase.
    double phase_seconds = -1;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("PHASE ")) {
            phase_seconds = line.mid(6).toDouble();
            continue;
        }
        if (!line.startsWith("RESULT ")) {
            if (!line.isEmpty()) {
                std::cerr << "  child said: " << line.toStdString() << "\n";
            }
            continue;
        }
        const QList<QByteArray> parts = line.split(' ');
        // The tag, three numbers and a path make at least five parts; a shorter line ends the
        // search and leads to the throw below.
        if (parts.size() < 5) {
            break;
        }
        ChildResult result;
        result.phase_seconds = phase_seconds;
        result.seconds = parts[1].toDouble();
        result.baseline_kib = parts[2].toLong();
        result.peak_kib = parts[3].toLong();
        // Cut from the whole line, because the split breaks a path with spaces. In "RESULT 1.5 100
        // 200 /a b" the first four parts have 6+3+3+3 characters, plus 4 spaces, so the path
        // starts at 19.
        result.path =
            QString::fromUtf8(line.mid(parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + 4));
        return result;
    }
    throw std::runtime_error("child " + args.value(0).toStdString() + " printed no result: " + output.toStdString());
}

// Reads one number from the status file of a process; field includes the colon. "VmHWM:   20480
// kB" gives 20480. Returns -1 when the process is gone or the field is missing.
long proc_status_kib(qint64 pid, const char* field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

// Writes pseudo-random data, which compression cannot shrink. The fixed seed gives the same
// content for the same size, so runs stay comparable.
void write_source(const QString& path, qint64 bytes) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(local(path).c_str(), "wb"), &std::fclose);
    if (!f) {
        throw std::runtime_error("cannot create " + local(path));
    }
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(IO_BLOCK / 8);
    for (qint64 left = bytes; left > 0;) {
        check_interrupted();
        std::generate(block.begin(), block.end(), rng);
        // The last block may be partial: 10 MiB are written as 4, 4 and 2 MiB.
        const auto n = static_cast<std::size_t>(std::min(left, IO_BLOCK));
        if (std::fwrite(block.data(), 1, n, f.get()) != n) {
            throw std::runtime_error("cannot write " + local(path));
        }
        left -= static_cast<qint64>(n);
    }
    // Buffered data may reach the file as late as the close, so its result counts. release() keeps
    // the deleter from closing the stream a second time.
    if (std::fclose(f.release()) != 0) {
        throw std::runtime_error("cannot write " + local(path));
    }
}

// Checks the type of the file system, so that a wrong setting fails at once instead of measuring a
// disk as if it were memory.
QString tmpfs_dir() {
    const QString dir = qEnvironmentVariable("OSTRELO_BENCH_TMPFS", QStringLiteral("/dev/shm"));
    struct statfs info {};
    if (::statfs(local(dir).c_str(), &info) != 0 || info.f_type != TMPFS_MAGIC ||
        ::access(local(dir).c_str(), W_OK) != 0) {
        throw std::runtime_error(dir.toStdString() + " is not a writable tmpfs (set OSTRELO_BENCH_TMPFS)");
    }
    return dir;
}

QString disk_dir() {
    return qEnvironmentVariable("OSTRELO_BENCH_DISK", QStringLiteral("/var/tmp"));
}

// Space that an unprivileged user may still fill, or -1 on failure. f_bavail counts in units of
// f_frsize: 1000 units of 4096 give 4,096,000 bytes.
qint64 free_bytes(const QString& dir) {
    struct statvfs info {};
    if (::statvfs(local(dir).c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

// Compares the files block by block in step. A file that cannot be opened or read counts as
// different; two empty files are equal.
bool same_content(const QString& a, const QString& b) {
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) {
        return false;
    }
    std::vector<char> ba(IO_BLOCK);
    std::vector<char> bb(IO_BLOCK);
    for (;;) {
        check_interrupted();
        const qint64 na = fa.read(ba.data(), IO_BLOCK);
        const qint64 nb = fb.read(bb.data(), IO_BLOCK);
        if (na != nb || na < 0) {
            return false;
        }
        // Both reads returned 0 here, so both files ended without a difference.
        if (na == 0) {
            return true;
        }
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            return false;
        }
    }
}

// Reads the file once and throws the data away, so that later reads can come from memory instead
// of the disk.
void warm_page_cache(const QString& path) {
    Fd in(::open(local(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        throw std::runtime_error("cannot read " + local(path));
    }
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(IO_BLOCK);
    while (::read(in.fd, buffer.data(), buffer.size()) > 0) {
        check_interrupted();
    }
}

// Puts caches in a known state before a run. sync comes first because the kernel drops just clean
// pages, and unwritten ones would stay. Returns false when the caches could not be dropped, which
// usually needs root.
bool settle_disk() {
    ::sync();
    QFile drop(QStringLiteral("/proc/sys/vm/drop_caches"));
    // QFile buffers the write, so it reaches the kernel with flush(), whose result is what shows
    // success.
    return drop.open(QIODevice::WriteOnly) && drop.write("1") == 1 && drop.flush();
}

// The order matters: warming the source before the caches are dropped would throw it out again.
// Returns whether the drop worked; the other steps run either way.
bool prepare_run(const QString& source) {
    const bool dropped = settle_disk();
    warm_page_cache(source);
    // A pause of 3 s in steps of 100 ms, so that an interrupt does not have to wait for its end.
    for (int i = 0; i < 30; ++i) {
        check_interrupted();
        ::usleep(100 * 1000);
    }
    // Maps twice the size of the source, writes one byte into each page and unmaps it. The writes
    // make the kernel provide real memory, which the unmap frees again: a 32 MiB source touches 64
    // MiB, or 16384 pages of 4 KiB. A failed mapping is skipped.
    const auto bytes = static_cast<std::size_t>(2 * std::max<qint64>(QFileInfo(source).size(), 0));
    if (bytes > 0) {
        void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            for (std::size_t offset = 0; offset < bytes; offset += page) {
                // volatile keeps the compiler from removing writes that nothing reads.
                static_cast<volatile char*>(memory)[offset] = 1;
            }
            ::munmap(memory, bytes);
        }
    }
    return dropped;
}

// Binds to port 0, for which the kernel picks a free port, and reads the number back. The socket
// closes on return, so that the caller's server can bind the port.
int free_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    return ntohs(addr.sin_port);
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2 gives
// 2.5. The empty case returns early, as values[mid - 1] would lie outside the vector.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Decimal megabytes: 32 MiB in 0.5 s are 33,554,432 bytes, or about 67.1 MB/s. A time of zero or
// less gives 0 instead of a division.
double mb_per_s(qint64 bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

// Writes a configuration under prefix, starts nginx and returns once it accepts connections.
// server_body is pasted into the server block as it is, so it must be valid nginx syntax. With a
// tls_dir, which must hold server.crt and server.key, the port speaks TLS.
Nginx::Nginx(const QString& prefix, const QString& server_body, const QString& tls_dir) : _port(free_port()) {
    const QString nginx_exe = QStringLiteral("/usr/sbin/nginx");
    if (!QFile::exists(nginx_exe)) {
        throw std::runtime_error("nginx is not installed (scripts/install-deps installs it)");
    }
    // Creates prefix itself too, which the configuration file below needs.
    QDir().mkpath(prefix + QStringLiteral("/tmp"));
    const QString listen = tls_dir.isEmpty() ? QStringLiteral("    listen 127.0.0.1:%1;\n").arg(_port)
                                             : QStringLiteral("    listen 127.0.0.1:%1 ssl;\n"
                                                              "    ssl_certificate %2/server.crt;\n"
                                                              "    ssl_certificate_key %2/server.key;\n"
                                                              "    ssl_protocols TLSv1.2 TLSv1.3;\n")
                                                   .arg(_port)
                                                   .arg(tls_dir);
    // The usual production switches (sendfile, tcp_nopush); one worker, as the servers under test use one
    // thread per transfer.
    QFile conf(prefix + QStringLiteral("/nginx.conf"));
    if (!conf.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write the nginx configuration");
    }
    // "daemon off" keeps nginx as the direct child, so that _process can watch and stop it. As
    // root, "user root" keeps the workers from switching to an account that may not read the
    // prefix. The four values go into one arg() call, so a % sequence within server_body is not
    // replaced in turn.
    conf.write(QStringLiteral("%1worker_processes 1;\ndaemon off;\npid %2/nginx.pid;\nerror_log %2/error.log warn;\n"
                              "events { worker_connections 64; }\n"
                              "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                              "  client_body_temp_path %2/tmp;\n  proxy_temp_path %2/tmp;\n"
                              "  fastcgi_temp_path %2/tmp;\n  uwsgi_temp_path %2/tmp;\n  scgi_temp_path %2/tmp;\n"
                              "  server {\n%3%4  }\n}\n")
                   .arg(::geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), prefix, listen, server_body)
                   .toUtf8());
    // Flushes the text to the file before nginx reads it.
    conf.close();
    _process.setProcessChannelMode(QProcess::ForwardedChannels);
    die_with_parent(_process);
    _process.start(nginx_exe, {"-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"});
    for (int i = 0; i < 100; ++i) { // up to 5 s for the listener
        // nginx has already exited, for example over a bad configuration; waiting longer cannot
        // help.
        if (_process.state() == QProcess::NotRunning) {
            break;
        }
        // Each attempt uses a new socket, closed at the end of the pass.
        Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(_port));
        if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            return;
        }
        // Serves as the pause between attempts and ends early if nginx exits.
        _process.waitForFinished(50);
    }
    // The destructor does not run for a constructor that throws, so the process is stopped here.
    _process.kill();
    _process.waitForFinished(5000);
    throw std::runtime_error("nginx did not start");
}

// Asks with SIGTERM first, then kills after 5 s, so that no nginx keeps the port.
Nginx::~Nginx() {
    _process.terminate();
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

} // namespace ostrelo::bench
