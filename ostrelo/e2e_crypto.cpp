#include "ostrelo/e2e_crypto.h"

#include "ostrelo/background_job.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace ostrelo::e2e_crypto {

namespace {

constexpr qint64 TAG_SIZE = 16;
constexpr int KDF_ITERATIONS = 100000;
static_assert(_NONCE_SIZE + TAG_SIZE == CHUNK_OVERHEAD);
static_assert(CHUNK_MAGIC.size() + 4 == CHUNK_HEADER_SIZE);

[[noreturn]] void fail(const QString& message) {
    throw CryptoError(message.toStdString());
}

unsigned char* uc(char* p) {
    return reinterpret_cast<unsigned char*>(p);
}

const unsigned char* uc(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

void random_bytes(char* out, qint64 size) {
    if (RAND_bytes(uc(out), static_cast<int>(size)) != 1)
        fail(QStringLiteral("The secure random source failed"));
}

void check_chunk_data_size(qint64 chunk_data_size) {
    if (chunk_data_size < 1 || chunk_data_size > MAX_CHUNK_DATA_SIZE)
        fail(QStringLiteral("Chunk size %1 is not supported (1 to %2 bytes)")
                 .arg(chunk_data_size)
                 .arg(MAX_CHUNK_DATA_SIZE));
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM in one direction under one key. The key schedule is set up once; each message
// only sets its nonce, which matters for files with thousands of chunks.
class Gcm {
public:
    enum Direction { Seal = 1, Open = 0 };

    Gcm(const QByteArray& key, Direction direction) : _ctx(EVP_CIPHER_CTX_new()) {
        if (key.size() != KEY_SIZE)
            fail(QStringLiteral("Key must be %1 bytes, got %2").arg(KEY_SIZE).arg(key.size()));
        if (!_ctx ||
            EVP_CipherInit_ex(_ctx.get(), EVP_aes_256_gcm(), nullptr, uc(key.constData()), nullptr, direction) != 1)
            fail(QStringLiteral("Could not set up AES-256-GCM"));
    }

    // Encrypts size bytes from in to out (which may be the same memory) and writes the tag.
    void seal(const char* nonce, const char* in, qint64 size, char* out, char* tag) {
        int final_len = 0;
        if (EVP_CipherInit_ex(_ctx.get(), nullptr, nullptr, nullptr, uc(nonce), -1) != 1 || !update(in, size, out) ||
            EVP_CipherFinal_ex(_ctx.get(), uc(out + size), &final_len) != 1 ||
            EVP_CIPHER_CTX_ctrl(_ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1)
            fail(QStringLiteral("AES-256-GCM encryption failed"));
    }

    // Decrypts size bytes from in to out (which may be the same memory); false when the tag
    // does not authenticate them. out holds unauthenticated bytes then and must not be used.
    bool open(const char* nonce, const char* in, qint64 size, const char* tag, char* out) {
        int final_len = 0;
        return EVP_CipherInit_ex(_ctx.get(), nullptr, nullptr, nullptr, uc(nonce), -1) == 1 && update(in, size, out) &&
               EVP_CIPHER_CTX_ctrl(_ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, const_cast<char*>(tag)) == 1 &&
               EVP_CipherFinal_ex(_ctx.get(), uc(out + size), &final_len) == 1;
    }

private:
    // EVP takes int lengths; blobs larger than that go through in slices.
    bool update(const char* in, qint64 size, char* out) {
        while (size > 0) {
            const int slice = static_cast<int>(std::min<qint64>(size, INT_MAX / 2));
            int written = 0;
            if (EVP_CipherUpdate(_ctx.get(), uc(out), &written, uc(in), slice) != 1 || written != slice)
                return false;
            in += slice;
            out += slice;
            size -= slice;
        }
        return true;
    }

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> _ctx;
};

// nonce | ciphertext | tag
QByteArray seal_message(const QByteArray& key, const char* plain, qint64 size) {
    Gcm gcm(key, Gcm::Seal);
    QByteArray out(size + CHUNK_OVERHEAD, Qt::Uninitialized);
    char* p = out.data();
    random_bytes(p, _NONCE_SIZE);
    gcm.seal(p, plain, size, p + _NONCE_SIZE, p + _NONCE_SIZE + size);
    return out;
}

void check_message_size(const QByteArray& message) {
    if (message.size() < CHUNK_OVERHEAD)
        fail(QStringLiteral("Encrypted data is too short: %1 bytes, at least %2 expected")
                 .arg(message.size())
                 .arg(CHUNK_OVERHEAD));
}

QByteArray open_message(const QByteArray& key, const QByteArray& message) {
    check_message_size(message);
    Gcm gcm(key, Gcm::Open);
    const qint64 size = message.size() - CHUNK_OVERHEAD;
    const char* p = message.constData();
    QByteArray out(size, Qt::Uninitialized);
    if (!gcm.open(p, p + _NONCE_SIZE, size, p + _NONCE_SIZE + size, out.data()))
        fail(QStringLiteral("Decryption failed: wrong key or modified data"));
    return out;
}

// Standard alphabet with "=" padding only. Qt alone would also take unpadded text and a lone
// final character, which the other clients reject.
QByteArray decode_base64(const QString& text) {
    const QByteArray ascii = text.toLatin1(); // anything outside Latin-1 becomes '?', rejected below
    if (ascii.size() % 4 == 0) {
        auto result =
            QByteArray::fromBase64Encoding(ascii, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (result.decodingStatus == QByteArray::Base64DecodingStatus::Ok)
            return std::move(result.decoded);
    }
    fail(QStringLiteral("Invalid Base64 text"));
}

QString encode_base64(const QByteArray& data) {
    return QString::fromLatin1(data.toBase64());
}

qint64 read_full(QFile& file, char* out, qint64 size) {
    qint64 total = 0;
    while (total < size) {
        const qint64 n = file.read(out + total, size - total);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

QString read_error(const QFile& file) {
    return QStringLiteral("Could not read %1: %2").arg(file.fileName(), file.errorString());
}

std::unique_ptr<QFile> open_for_reading(const QString& path) {
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: chunks are read straight into their final buffer, without QIODevice's copy.
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(QStringLiteral("Could not open %1: %2").arg(path, file->errorString()));
    return file;
}

// QString::toUtf8() would silently turn an unpaired surrogate into U+FFFD.
QByteArray strict_utf8(const QString& text) {
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    QByteArray utf8 = encoder.encode(text);
    if (encoder.hasError())
        fail(QStringLiteral("Text contains an unpaired surrogate and has no UTF-8 form"));
    return utf8;
}

// Wipes a derived key on every way out of its scope.
class WipeOnExit {
public:
    explicit WipeOnExit(QByteArray& secret) : _secret(secret) {}
    ~WipeOnExit() { OPENSSL_cleanse(_secret.data(), size_t(_secret.size())); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    QByteArray& _secret;
};

struct ReadResult {
    qint64 size = 0; // -1 on a read error
};

} // namespace

QByteArray generate_key() {
    QByteArray key(KEY_SIZE, Qt::Uninitialized);
    random_bytes(key.data(), KEY_SIZE);
    return key;
}

QByteArray _derive_kek(const QString& mqtt_password) {
    const QByteArray password = strict_utf8(mqtt_password);
    QByteArray kek(KEY_SIZE, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()), uc(_KEY_WRAP_SALT.data()),
                          static_cast<int>(_KEY_WRAP_SALT.size()), KDF_ITERATIONS, EVP_sha256(), KEY_SIZE,
                          uc(kek.data())) != 1)
        fail(QStringLiteral("Key derivation failed"));
    return kek;
}

QString wrap_key(const QByteArray& e2e_key, const QString& mqtt_password) {
    QByteArray kek = _derive_kek(mqtt_password);
    const WipeOnExit wipe(kek);
    return encode_base64(seal_message(kek, e2e_key.constData(), e2e_key.size()));
}

QByteArray unwrap_key(const QString& wrapped_b64, const QString& mqtt_password) {
    const QByteArray sealed = decode_base64(wrapped_b64);
    check_message_size(sealed); // before the costly derivation
    QByteArray kek = _derive_kek(mqtt_password);
    const WipeOnExit wipe(kek);
    return open_message(kek, sealed);
}

QString encrypt_text(const QString& plaintext, const QByteArray& key) {
    const QByteArray utf8 = strict_utf8(plaintext);
    return encode_base64(seal_message(key, utf8.constData(), utf8.size()));
}

QString decrypt_text(const QString& enc_b64, const QByteArray& key) {
    const QByteArray utf8 = open_message(key, decode_base64(enc_b64));
    // Strict: overlong forms, surrogates and truncated sequences are errors rather than U+FFFD,
    // and a leading byte order mark is kept as text (QString::fromUtf8 would drop it).
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(utf8);
    if (decoder.hasError())
        fail(QStringLiteral("Decrypted text is not valid UTF-8"));
    return text;
}

QByteArray encrypt_bytes(const QByteArray& data, const QByteArray& key) {
    return seal_message(key, data.constData(), data.size());
}

QByteArray decrypt_bytes(const QByteArray& data, const QByteArray& key) {
    return open_message(key, data);
}

bool is_chunked_format(const QByteArray& data) {
    return data.startsWith(CHUNK_MAGIC);
}

qint64 chunked_encrypted_size(qint64 plaintext_size, qint64 chunk_data_size) {
    if (plaintext_size < 0)
        fail(QStringLiteral("Negative plaintext size %1").arg(plaintext_size));
    // The same bound as every encoder and decoder: it also keeps chunk_data_size + CHUNK_OVERHEAD and
    // the rest below from overflowing, so only the product and the final sum need checks.
    check_chunk_data_size(chunk_data_size);
    const qint64 rest = plaintext_size % chunk_data_size;
    qint64 size = 0;
    if (__builtin_mul_overflow(plaintext_size / chunk_data_size, chunk_data_size + CHUNK_OVERHEAD, &size) ||
        __builtin_add_overflow(size, CHUNK_HEADER_SIZE + (rest ? rest + CHUNK_OVERHEAD : 0), &size))
        fail(QStringLiteral("Plaintext size %1 is too large").arg(plaintext_size));
    return size;
}

// ---- Streaming encryption ----

struct ChunkedFileEncryptor::Impl {
    enum class State { Header, Chunks, LastChunkSent, Done, Failed };

    Impl(const QString& path_, const QByteArray& key, qint64 chunk_data_size_)
        : path(path_), chunk_data_size(chunk_data_size_), gcm(key, Gcm::Seal) {}

    QByteArray header() const {
        QByteArray out(CHUNK_MAGIC.data(), CHUNK_MAGIC.size());
        const auto c = static_cast<quint32>(chunk_data_size);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(static_cast<char>((c >> shift) & 0xff));
        return out;
    }

    // Starts reading the next chunk into a buffer laid out as the piece it becomes:
    // nonce | plaintext, encrypted in place | tag.
    void start_read() {
        // Reuse a piece returned earlier that the caller has let go of. A caller typically still
        // holds the latest piece or two (one being sent, one made ahead) while it asks for the
        // next, so the last three are kept.
        const qint64 size = chunk_data_size + CHUNK_OVERHEAD;
        ahead = QByteArray();
        for (QByteArray& spare : spares) {
            if (spare.isDetached() && spare.capacity() >= size) {
                ahead = std::exchange(spare, QByteArray());
                break;
            }
        }
        if (ahead.isNull())
            ahead = QByteArray(size, Qt::Uninitialized);
        ahead.resize(size);
        char* target = ahead.data() + _NONCE_SIZE;
        reader->start([this, target] { ahead_result.size = read_full(*file, target, chunk_data_size); });
    }

    QByteArray next_chunk() {
        if (!file) {
            file = open_for_reading(path);
            if (first_chunk > 0 && !file->seek(first_chunk * chunk_data_size))
                fail(read_error(*file));
            reader = std::make_unique<BackgroundJob>();
            start_read();
        }
        reader->wait();
        const qint64 size = ahead_result.size;
        if (size < 0)
            fail(read_error(*file));
        if (size == 0) {
            close();
            state = State::Done;
            return QByteArray();
        }
        QByteArray piece = std::move(ahead);
        if (size == chunk_data_size) {
            start_read(); // overlaps the encryption below
        } else {
            // A short read only happens at the end of the file.
            close();
            state = State::LastChunkSent;
            piece.resize(size + CHUNK_OVERHEAD);
        }
        char* p = piece.data();
        random_bytes(p, _NONCE_SIZE);
        gcm.seal(p, p + _NONCE_SIZE, size, p + _NONCE_SIZE, p + _NONCE_SIZE + size);
        if (state == State::Chunks) {
            spares[0] = std::move(spares[1]);
            spares[1] = std::move(spares[2]);
            spares[2] = piece;
        }
        return piece;
    }

    void close() {
        reader.reset(); // waits for a read in flight before the file and buffers go
        file.reset();
        ahead = QByteArray();
        spares[0] = spares[1] = spares[2] = QByteArray();
    }

    QString path;
    qint64 chunk_data_size;
    Gcm gcm;
    State state = State::Header;
    qint64 first_chunk = 0;
    QString error;
    std::unique_ptr<QFile> file;
    QByteArray ahead;
    ReadResult ahead_result;
    QByteArray spares[3];                  // the last pieces returned, for reuse
    std::unique_ptr<BackgroundJob> reader; // last: destroyed first, while its target buffer lives
};

ChunkedFileEncryptor::ChunkedFileEncryptor(const QString& path, const QByteArray& key, qint64 chunk_data_size) {
    check_chunk_data_size(chunk_data_size);
    _impl = std::make_unique<Impl>(path, key, chunk_data_size);
}

ChunkedFileEncryptor::~ChunkedFileEncryptor() = default;
ChunkedFileEncryptor::ChunkedFileEncryptor(ChunkedFileEncryptor&&) noexcept = default;
ChunkedFileEncryptor& ChunkedFileEncryptor::operator=(ChunkedFileEncryptor&&) noexcept = default;

QByteArray ChunkedFileEncryptor::next() {
    if (!_impl)
        fail(QStringLiteral("Chunked encryptor was moved from"));
    Impl& d = *_impl;
    switch (d.state) {
    case Impl::State::Header:
        d.state = Impl::State::Chunks;
        return d.header();
    case Impl::State::Chunks:
        try {
            return d.next_chunk();
        } catch (const std::exception& e) {
            d.close();
            d.state = Impl::State::Failed;
            d.error = QString::fromStdString(e.what());
            throw;
        }
    case Impl::State::LastChunkSent:
        d.state = Impl::State::Done;
        return QByteArray();
    case Impl::State::Done:
        return QByteArray();
    case Impl::State::Failed:
        break;
    }
    fail(d.error);
}

void ChunkedFileEncryptor::start_at_chunk(qint64 index) {
    if (!_impl || _impl->file || _impl->state == Impl::State::Done || _impl->state == Impl::State::LastChunkSent)
        fail(QStringLiteral("Chunked encryptor has already begun reading"));
    _impl->first_chunk = std::max<qint64>(0, index);
}

ChunkedFileEncryptor encrypt_file_chunked_iter(const QString& path, const QByteArray& key, qint64 chunk_data_size) {
    return ChunkedFileEncryptor(path, key, chunk_data_size);
}

// ---- Decryption ----

struct ChunkedDecryptor::Impl {
    Impl(const QByteArray& key, Sink sink_) : gcm(key, Gcm::Open), sink(std::move(sink_)) {}

    void parse_header() {
        const auto* h = uc(header);
        const qint64 c = (qint64(h[8]) << 24) | (qint64(h[9]) << 16) | (qint64(h[10]) << 8) | qint64(h[11]);
        if (c < 1 || c > MAX_CHUNK_DATA_SIZE)
            fail(QStringLiteral("Chunk size %1 in the chunked header is not supported (1 to %2 "
                                "bytes)")
                     .arg(c)
                     .arg(MAX_CHUNK_DATA_SIZE));
        stride = c + CHUNK_OVERHEAD;
    }

    // Authenticates one chunk (nonce | ciphertext | tag) and hands its plaintext to the sink;
    // out receives the plaintext and may be the ciphertext's own memory.
    void open_chunk(const char* chunk, qint64 size, char* out) {
        ++chunk_number;
        const qint64 plain_size = size - CHUNK_OVERHEAD;
        if (!gcm.open(chunk, chunk + _NONCE_SIZE, plain_size, chunk + _NONCE_SIZE + plain_size, out))
            fail(QStringLiteral("Chunk %1 failed authentication: wrong key or modified data").arg(chunk_number));
        sink(out, plain_size);
    }

    // in_place: whole chunks may be decrypted inside the caller's memory (which is then writable).
    void feed(const char* data, qint64 size, bool in_place) {
        if (size < 0)
            fail(QStringLiteral("Negative piece size"));
        while (size > 0 && header_size < CHUNK_HEADER_SIZE) {
            const qint64 take = std::min(size, CHUNK_HEADER_SIZE - header_size);
            std::memcpy(header + header_size, data, size_t(take));
            header_size += take;
            data += take;
            size -= take;
            // Fail as soon as the magic cannot match; the whole-payload decoder says the same.
            if (std::memcmp(header, CHUNK_MAGIC.data(), size_t(std::min<qint64>(header_size, CHUNK_MAGIC.size()))) != 0)
                fail(QStringLiteral("Not chunked format"));
            if (header_size == CHUNK_HEADER_SIZE)
                parse_header();
        }
        while (size > 0) {
            if (pending_size == 0 && size >= stride) {
                // A whole chunk in the caller's memory: decrypt it from there.
                char* out = nullptr;
                if (in_place) {
                    out = const_cast<char*>(data) + _NONCE_SIZE;
                } else {
                    if (!plain)
                        plain = std::make_unique_for_overwrite<char[]>(size_t(stride - CHUNK_OVERHEAD));
                    out = plain.get();
                }
                open_chunk(data, stride, out);
                data += stride;
                size -= stride;
                continue;
            }
            if (!pending)
                pending = std::make_unique_for_overwrite<char[]>(size_t(stride));
            const qint64 take = std::min(size, stride - pending_size);
            std::memcpy(pending.get() + pending_size, data, size_t(take));
            pending_size += take;
            data += take;
            size -= take;
            // A full chunk is complete now whatever follows, exactly as when the whole payload
            // is cut into chunk-sized pieces.
            if (pending_size == stride) {
                pending_size = 0;
                open_chunk(pending.get(), stride, pending.get() + _NONCE_SIZE);
            }
        }
    }

    void finish() {
        if (header_size < CHUNK_MAGIC.size())
            fail(QStringLiteral("Not chunked format"));
        if (header_size < CHUNK_HEADER_SIZE)
            fail(QStringLiteral("Chunked payload is cut short inside its header"));
        // Fewer than 28 bytes cannot be a chunk: such a tail is ignored. Anything longer is the
        // last, short chunk and must authenticate.
        if (pending_size >= CHUNK_OVERHEAD) {
            const qint64 size = pending_size;
            pending_size = 0;
            open_chunk(pending.get(), size, pending.get() + _NONCE_SIZE);
        }
        pending_size = 0;
    }

    // Runs one step; a failure sticks, and so does the end.
    template <typename Step> void guarded(Step step) {
        if (failed)
            fail(error);
        if (finished)
            fail(QStringLiteral("Chunked payload already finished"));
        try {
            step();
        } catch (const std::exception& e) {
            failed = true;
            error = QString::fromStdString(e.what());
            throw;
        }
    }

    Gcm gcm;
    Sink sink;
    char header[CHUNK_HEADER_SIZE] = {};
    qint64 header_size = 0;
    qint64 stride = 0;               // chunk size from the header plus nonce and tag
    std::unique_ptr<char[]> pending; // a chunk arriving in pieces
    qint64 pending_size = 0;
    std::unique_ptr<char[]> plain; // plaintext of a chunk decrypted from the caller's memory
    qint64 chunk_number = 0;
    bool failed = false;
    bool finished = false;
    QString error;
};

ChunkedDecryptor::ChunkedDecryptor(const QByteArray& key, Sink sink)
    : _impl(std::make_unique<Impl>(key, std::move(sink))) {}

ChunkedDecryptor::~ChunkedDecryptor() = default;
ChunkedDecryptor::ChunkedDecryptor(ChunkedDecryptor&&) noexcept = default;
ChunkedDecryptor& ChunkedDecryptor::operator=(ChunkedDecryptor&&) noexcept = default;

void ChunkedDecryptor::feed(const char* data, qint64 size) {
    _impl->guarded([&] { _impl->feed(data, size, false); });
}

void ChunkedDecryptor::feed_in_place(char* data, qint64 size) {
    _impl->guarded([&] { _impl->feed(data, size, true); });
}

void ChunkedDecryptor::finish() {
    _impl->guarded([&] {
        _impl->finish();
        _impl->finished = true;
    });
}

qint64 ChunkedDecryptor::next_unit_size() const {
    if (_impl->header_size < CHUNK_HEADER_SIZE)
        return CHUNK_HEADER_SIZE - _impl->header_size;
    return _impl->stride - _impl->pending_size;
}

QByteArray decrypt_chunked(const QByteArray& data, const QByteArray& key) {
    if (!is_chunked_format(data))
        fail(QStringLiteral("Not chunked format"));
    QByteArray plaintext;
    plaintext.reserve(std::max<qint64>(0, data.size() - CHUNK_HEADER_SIZE));
    ChunkedDecryptor decryptor(key, [&plaintext](const char* p, qint64 n) { plaintext.append(p, n); });
    decryptor.feed(data.constData(), data.size());
    decryptor.finish();
    return plaintext;
}

QByteArray reseal_chunk(const QByteArray& key, const char* nonce, const char* plain, qint64 size) {
    if (size < 0 || size > MAX_CHUNK_DATA_SIZE)
        fail(QStringLiteral("Chunk of %1 bytes cannot be sealed").arg(size));
    Gcm gcm(key, Gcm::Seal);
    QByteArray out(size + CHUNK_OVERHEAD, Qt::Uninitialized);
    char* p = out.data();
    std::memcpy(p, nonce, size_t(_NONCE_SIZE));
    gcm.seal(p, plain, size, p + _NONCE_SIZE, p + _NONCE_SIZE + size);
    return out;
}

void decrypt_chunked_file(const QString& in_path, QIODevice& out, const QByteArray& key) {
    const std::unique_ptr<QFile> file = open_for_reading(in_path);
    QFile& in = *file;
    ChunkedDecryptor decryptor(key, [&out](const char* p, qint64 n) {
        while (n > 0) {
            const qint64 written = out.write(p, n);
            if (written <= 0)
                fail(QStringLiteral("Could not write decrypted data: %1").arg(out.errorString()));
            p += written;
            n -= written;
        }
    });

    char header[CHUNK_HEADER_SIZE];
    const qint64 header_size = read_full(in, header, CHUNK_HEADER_SIZE);
    if (header_size < 0)
        fail(read_error(in));
    decryptor.feed(header, header_size);
    if (header_size < CHUNK_HEADER_SIZE) {
        decryptor.finish();
        return;
    }

    // Reads whole chunks, so each is decrypted inside its read buffer, and reads the next one on
    // the background thread meanwhile. A short read is the end of the file.
    const qint64 unit = decryptor.next_unit_size();
    std::unique_ptr<char[]> buffers[2] = {std::make_unique_for_overwrite<char[]>(size_t(unit)),
                                          std::make_unique_for_overwrite<char[]>(size_t(unit))};
    ReadResult results[2];
    BackgroundJob reader; // after the buffers: destroyed first, waiting for a read in flight
    auto start_read = [&](int slot) {
        char* target = buffers[slot].get();
        ReadResult* result = &results[slot];
        reader.start([&in, target, result, unit] { result->size = read_full(in, target, unit); });
    };
    int slot = 0;
    start_read(slot);
    for (;;) {
        reader.wait();
        const qint64 size = results[slot].size;
        if (size < 0)
            fail(read_error(in));
        if (size == unit)
            start_read(1 - slot);
        decryptor.feed_in_place(buffers[slot].get(), size);
        if (size < unit)
            break;
        slot = 1 - slot;
    }
    decryptor.finish();
}

void decrypt_chunked_file(const QString& in_path, const QString& out_path, const QByteArray& key) {
    QSaveFile out(out_path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail(QStringLiteral("Could not create %1: %2").arg(out_path, out.errorString()));
    decrypt_chunked_file(in_path, out, key); // on failure QSaveFile drops its temporary file
    if (!out.commit())
        fail(QStringLiteral("Could not write %1: %2").arg(out_path, out.errorString()));
}

} // namespace ostrelo::e2e_crypto
