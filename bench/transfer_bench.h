#pragma once

// Shared pieces of the transfer benchmarks (bench_lan, bench_relay_e2e): every measured transfer runs in a
// child process (the benchmark re-executed with a mode argument), so each side's peak memory can be read
// apart from the parent that hosts the servers; nginx and libcurl give the reference figures.
// Used from the main thread of one process; nothing here is thread-safe.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace ostrelo::bench {

// Set by SIGINT or SIGTERM; long waits and loops check it and give up, so every guard still cleans up.
bool interrupted();
void install_interrupt_handler();
// Throws when interrupted() is set.
void check_interrupted();

// --- inside a child -------------------------------------------------------------------------------------

// Measures one transfer in the child: construction resets the kernel's peak-RSS mark (when the kernel lets
// it) and notes the resident size as the baseline; report() prints the line the parent parses.
class ChildMeter {
public:
    ChildMeter();
    void start();
    void stop();
    // Marks the end of a first phase of the transfer (for a download: the last byte received).
    void mark_phase();
    // "RESULT {seconds} {baseline KiB} {peak KiB} {path}" on standard output, after "PHASE {seconds}" when a
    // phase was marked.
    void report(const QString& path) const;

private:
    double _phase_seconds = -1;
    long _baseline_kib = 0;
    std::chrono::steady_clock::time_point _start;
    double _seconds = 0;
};

// Child modes shared by both benchmarks, reference transfers with libcurl:
//   curl-get URL OUT_FILE [CA_FILE [HEADER]]   downloads into a file, as `curl -o` does
//   curl-put URL IN_FILE [CA_FILE [HEADER]]    uploads a file with PUT
// An empty CA_FILE keeps the default trust store; HEADER is one extra "Name: value" request header.
// Returns the exit status, or nothing when `mode` is not one of these.
std::optional<int> run_curl_child(const QString& mode, const QStringList& args);

// --- in the parent ---------------------------------------------------------------------------------------

struct ChildResult {
    double seconds = 0;
    long baseline_kib = 0;
    long peak_kib = 0;
    QString path;
    double phase_seconds = -1; // the child's first phase, -1 when it marked none
    long growth_kib() const { return peak_kib - baseline_kib; }
};

// Runs this executable with `args` and the extra environment `env` ("NAME=value"), bounded by `timeout`;
// the child's standard error passes through. Throws when it fails, times out or prints no result.
ChildResult run_child(const QStringList& args, const QStringList& env = {},
                      std::chrono::seconds timeout = std::chrono::seconds(300));

// Makes the child die with the parent, so nothing outlives a crashed benchmark.
void die_with_parent(QProcess& process);

// Resident-set figures of a process from /proc ("VmRSS", "VmHWM"), in KiB; -1 when unreadable.
long proc_status_kib(qint64 pid, const char* field);

// Writes `bytes` of pseudo-random data; throws on failure.
void write_source(const QString& path, qint64 bytes);
// The folder where transfers are measured without a disk: OSTRELO_BENCH_TMPFS, else /dev/shm. Throws when it
// is not a tmpfs or cannot be written.
QString tmpfs_dir();
// A folder on a disk for the second, into-disk figure: OSTRELO_BENCH_DISK, else /var/tmp.
QString disk_dir();
// Free bytes on the file system that holds `dir`.
qint64 free_bytes(const QString& dir);
// True when both files hold the same bytes.
bool same_content(const QString& a, const QString& b);
// Reads the file once, so servers serve it from the page cache.
void warm_page_cache(const QString& path);
// Flushes dirty pages so a previous run's write-back does not run into the next measurement, then tries to
// drop the clean page cache; returns whether dropping was permitted.
bool settle_disk();
// Before every measured run: settle_disk, `source` read back into the page cache, a pause of 3 s, then twice
// the source's size of memory touched and freed again. Virtual machines that report free memory to their host
// give freed pages back about 2 s after they are freed, and the first write into such a page costs a fault on
// the host, which made the time of writing a file into memory swing by a factor of two from run to run. After
// the pause every freed page has gone back; touching memory then brings as much back as the run will write,
// so every run writes into pages the host already backs. Returns what settle_disk returned.
bool prepare_run(const QString& source);

int free_port();
double median(std::vector<double> values);
double mb_per_s(qint64 bytes, double seconds);

// nginx on 127.0.0.1 with `server_body` as the inside of its one server block (after the listen line),
// started by the constructor and stopped by the destructor. `tls_dir` holds server.crt and server.key,
// empty for plain HTTP.
class Nginx {
public:
    Nginx(const QString& prefix, const QString& server_body, const QString& tls_dir = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    int port() const { return _port; }

private:
    QProcess _process;
    int _port = 0;
};

} // namespace ostrelo::bench
