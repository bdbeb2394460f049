// Throughput and memory of the chunked file encryption against raw in-memory AES-256-GCM.
//
//   bench_crypto [size in MiB, default 1024]
//
// Makes a file in a temporary folder (TMPDIR or /tmp), reads it once so that it sits in the page
// cache, then measures, five runs each:
//   - the reference: AES-256-GCM over the same number of bytes, in memory, 4 MiB per message;
//   - encrypt_file_chunked_iter over the file, pieces consumed and dropped;
//   - a plain read-then-encrypt loop over 4 MiB chunks, for comparison;
//   - decrypt_chunked_file of the encrypted file into /dev/null (the figure compared), and into a
//     file in the temporary folder (includes writing 1 GiB into the page cache);
//   - one wrap_key and one unwrap_key.
// Each file phase runs in a fresh process (this program with --phase), so its peak RSS above the
// process's own baseline (VmHWM) is its alone.

#include "ostrelo/e2e_crypto.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace e2e = ostrelo::e2e_crypto;

namespace {

constexpr qint64 MIB = 1024 * 1024;
constexpr qint64 CHUNK = e2e::CHUNK_DATA_SIZE;
constexpr int RUNS = 5;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "bench_crypto: %s\n", message.c_str());
    std::exit(1);
}

// Peak resident set of this process so far, in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx gcm_context(const QByteArray& key) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.constData()), nullptr) != 1)
        die("EVP setup failed");
    return ctx;
}

// One chunk as the file format seals it: fresh nonce, ciphertext, tag.
void seal(EVP_CIPHER_CTX* ctx, const unsigned char* in, int size, unsigned char* out) {
    int n = 0;
    unsigned char* nonce = out;
    unsigned char* body = out + e2e::_NONCE_SIZE;
    if (RAND_bytes(nonce, int(e2e::_NONCE_SIZE)) != 1 ||
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, body, &n, in, size) != 1 || EVP_EncryptFinal_ex(ctx, body + size, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body + size) != 1)
        die("EVP encryption failed");
}

// Raw in-memory AES-256-GCM over total bytes, one 4 MiB message at a time.
double reference_seconds(const QByteArray& key, qint64 total) {
    CipherCtx ctx = gcm_context(key);
    std::vector<unsigned char> in(CHUNK, 0x5a);
    std::vector<unsigned char> out(CHUNK + e2e::CHUNK_OVERHEAD);
    const double start = now();
    for (qint64 done = 0; done < total; done += CHUNK)
        seal(ctx.get(), in.data(), int(std::min(CHUNK, total - done)), out.data());
    return now() - start;
}

// ---- Phases, each run in its own process ----

void phase_encrypt(const QString& in, const QByteArray& key) {
    e2e::ChunkedFileEncryptor it = e2e::encrypt_file_chunked_iter(in, key);
    qint64 total = 0;
    for (QByteArray piece = it.next(); !piece.isEmpty(); piece = it.next())
        total += piece.size();
    if (total != e2e::chunked_encrypted_size(QFile(in).size()))
        die("encrypted size mismatch");
}

void phase_naive(const QString& in, const QByteArray& key) {
    QFile file(in);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        die("cannot open input");
    CipherCtx ctx = gcm_context(key);
    std::vector<char> plain(CHUNK);
    std::vector<unsigned char> sealed(CHUNK + e2e::CHUNK_OVERHEAD);
    for (;;) {
        const qint64 n = file.read(plain.data(), CHUNK);
        if (n <= 0)
            break;
        seal(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), int(n), sealed.data());
    }
}

void phase_decrypt(const QString& in, const QString& out, const QByteArray& key) {
    if (out == u"/dev/null") {
        // Straight into the device: the atomic replace of the path variant must not touch /dev.
        QFile sink(out);
        if (!sink.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            die("cannot open /dev/null");
        e2e::decrypt_chunked_file(in, sink, key);
    } else {
        e2e::decrypt_chunked_file(in, out, key);
    }
}

int run_phase(int argc, char** argv) {
    if (argc < 6)
        die("usage: --phase encrypt|naive|decrypt IN OUT KEYHEX");
    const std::string phase = argv[2];
    const QString in = QString::fromLocal8Bit(argv[3]);
    const QString out = QString::fromLocal8Bit(argv[4]);
    const QByteArray key = QByteArray::fromHex(argv[5]);
    const long baseline = peak_rss_kib();
    const double start = now();
    try {
        if (phase == "encrypt")
            phase_encrypt(in, key);
        else if (phase == "naive")
            phase_naive(in, key);
        else if (phase == "decrypt")
            phase_decrypt(in, out, key);
        else
            die("unknown phase " + phase);
    } catch (const std::exception& e) {
        die(phase + ": " + e.what());
    }
    const double seconds = now() - start;
    std::printf("%.6f %ld\n", seconds, peak_rss_kib() - baseline);
    return 0;
}

// ---- Driver ----

// Each run measures the reference in this process right before the phase runs in a child, so a
// ratio compares two figures taken under the same machine load; the median ratio is reported.
struct PhaseResult {
    std::vector<double> ratios;
    std::vector<double> gbps;
    long rss_kib = 0; // highest peak over the runs
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

PhaseResult measure(const char* self, const char* phase, const QString& in, const QString& out, const QByteArray& key,
                    qint64 bytes) {
    const std::string command = std::string("'") + self + "' --phase " + phase + " '" + in.toStdString() + "' '" +
                                out.toStdString() + "' " + key.toHex().toStdString();
    PhaseResult result;
    for (int run = 0; run < RUNS; ++run) {
        const double reference = reference_seconds(key, bytes);
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            die("popen failed");
        double seconds = 0;
        long rss = 0;
        const int fields = std::fscanf(pipe, "%lf %ld", &seconds, &rss);
        if (pclose(pipe) != 0 || fields != 2)
            die(std::string("phase ") + phase + " failed");
        result.ratios.push_back(reference / seconds);
        result.gbps.push_back(double(bytes) / seconds / 1e9);
        result.rss_kib = std::max(result.rss_kib, rss);
    }
    return result;
}

void warm(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        die("cannot read " + path.toStdString());
    std::vector<char> buffer(CHUNK);
    while (file.read(buffer.data(), CHUNK) > 0) {
    }
}

void make_plain_file(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        die("cannot create " + path.toStdString());
    QByteArray block(CHUNK, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), int(block.size()));
    for (qint64 done = 0; done < size; done += CHUNK) {
        block[0] = char(done / CHUNK); // no two chunks alike
        if (file.write(block.constData(), std::min(CHUNK, size - done)) < 0)
            die("write failed");
    }
}

void make_encrypted_file(const QString& in, const QString& out, const QByteArray& key) {
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly))
        die("cannot create " + out.toStdString());
    e2e::ChunkedFileEncryptor it = e2e::encrypt_file_chunked_iter(in, key);
    for (QByteArray piece = it.next(); !piece.isEmpty(); piece = it.next())
        file.write(piece);
}

void print_phase(const char* name, const PhaseResult& r) {
    std::printf("%-40s %5.2f GB/s  ratio %.2f (runs %.2f-%.2f)  peak RSS +%.1f MiB\n", name, median(r.gbps),
                median(r.ratios), *std::min_element(r.ratios.begin(), r.ratios.end()),
                *std::max_element(r.ratios.begin(), r.ratios.end()), double(r.rss_kib) / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--phase") == 0)
        return run_phase(argc, argv);

    const qint64 size = (argc > 1 ? std::atoll(argv[1]) : 1024) * MIB;
    if (size <= 0)
        die("size must be positive");
    // The phases re-run this program; argv[0] may be a bare name found through PATH.
    const std::string self_path = std::filesystem::read_symlink("/proc/self/exe").string();
    const char* self = self_path.c_str();
    QTemporaryDir dir;
    if (!dir.isValid())
        die("cannot make a temporary folder");
    const QString plain = dir.filePath(QStringLiteral("plain.bin"));
    const QString encrypted = dir.filePath(QStringLiteral("plain.bin.enc"));
    const QString decrypted = dir.filePath(QStringLiteral("plain.bin.out"));
    const QByteArray key = e2e::generate_key();

    make_plain_file(plain, size);
    warm(plain);
    std::printf("%lld MiB file in %s (page cache), %lld MiB chunks, median of %d runs\n", size / MIB,
                qPrintable(dir.path()), CHUNK / MIB, RUNS);

    std::vector<double> reference;
    for (int run = 0; run < RUNS; ++run)
        reference.push_back(double(size) / reference_seconds(key, size) / 1e9);
    std::printf("%-40s %5.2f GB/s (runs %.2f-%.2f)\n", "reference: in-memory AES-256-GCM", median(reference),
                *std::min_element(reference.begin(), reference.end()),
                *std::max_element(reference.begin(), reference.end()));

    print_phase("chunked encryption (iterator)", measure(self, "encrypt", plain, {}, key, size));
    print_phase("  comparison: read-then-encrypt loop", measure(self, "naive", plain, {}, key, size));

    make_encrypted_file(plain, encrypted, key);
    warm(encrypted);
    print_phase("streaming decryption into /dev/null",
                measure(self, "decrypt", encrypted, QStringLiteral("/dev/null"), key, size));
    print_phase("  into a file in the same folder", measure(self, "decrypt", encrypted, decrypted, key, size));
    QFile::remove(decrypted);

    const QString password = QStringLiteral("benchmark-mqtt-password");
    double start = now();
    const QString wrapped = e2e::wrap_key(key, password);
    const double wrap_ms = (now() - start) * 1000;
    start = now();
    if (e2e::unwrap_key(wrapped, password) != key)
        die("unwrap mismatch");
    const double unwrap_ms = (now() - start) * 1000;
    std::printf("wrap_key %.1f ms, unwrap_key %.1f ms (PBKDF2-HMAC-SHA256, 100000 iterations)\n", wrap_ms, unwrap_ms);
    return 0;
}
