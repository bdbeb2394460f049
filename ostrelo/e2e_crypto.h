#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class QIODevice;

// End-to-end encryption with the account key: key wrapping for the service, clipboard text and
// small blobs (AES-256-GCM, nonce | ciphertext | tag), and the chunked file format used for relay
// transfers ("OSTRELV1" | chunk size | independently sealed chunks).
// Every function is stateless and may be called from any thread; every failure throws CryptoError
// and no decrypting call ever hands back partial plaintext (the streaming decoder's sink excepted,
// see ChunkedDecryptor).
namespace ostrelo::e2e_crypto {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes of every AES-GCM nonce, in all formats.
inline constexpr qint64 _NONCE_SIZE = 12;
// PBKDF2 salt of the key-encryption key; the same for every account.
inline constexpr QByteArrayView _KEY_WRAP_SALT("vorbel-kdf-r9x");
// Bytes of the account key and of the key-encryption key.
inline constexpr qint64 KEY_SIZE = 32;

// First bytes of every payload in the chunked format.
inline constexpr QByteArrayView CHUNK_MAGIC("OSTRELV1");
// Plaintext bytes per chunk written by this client.
inline constexpr qint64 CHUNK_DATA_SIZE = 4194304;
// Magic plus the big-endian 32-bit chunk size.
inline constexpr qint64 CHUNK_HEADER_SIZE = 12;
// Nonce and tag added to every chunk.
inline constexpr qint64 CHUNK_OVERHEAD = 28;
// Largest chunk size accepted in either direction. The header could name up to 4 GiB per chunk,
// and the streaming decoder must buffer one whole chunk, so a hostile or corrupt header must not
// be able to make it allocate that much. Chunk size 0 is refused as well.
inline constexpr qint64 MAX_CHUNK_DATA_SIZE = 64 * 1024 * 1024;

// 32 fresh random bytes.
QByteArray generate_key();
// PBKDF2-HMAC-SHA256 (100000 iterations, _KEY_WRAP_SALT) over the UTF-8 password; 32 bytes.
QByteArray _derive_kek(const QString& mqtt_password);

// Base64 of nonce | sealed key (80 characters for a 32-byte key).
QString wrap_key(const QByteArray& e2e_key, const QString& mqtt_password);
// The wrapped bytes, whatever their length; throws on bad Base64, short input or a wrong password.
QByteArray unwrap_key(const QString& wrapped_b64, const QString& mqtt_password);

// Throws when the text holds an unpaired surrogate (it has no UTF-8 form).
QString encrypt_text(const QString& plaintext, const QByteArray& key);
// Throws on bad Base64, short input, authentication failure or plaintext that is not UTF-8.
QString decrypt_text(const QString& enc_b64, const QByteArray& key);

// nonce | ciphertext | tag, 28 bytes longer than the input.
QByteArray encrypt_bytes(const QByteArray& data, const QByteArray& key);
QByteArray decrypt_bytes(const QByteArray& data, const QByteArray& key);

// True when the data starts with CHUNK_MAGIC.
bool is_chunked_format(const QByteArray& data);
// Exact payload length for a file of plaintext_size bytes.
qint64 chunked_encrypted_size(qint64 plaintext_size, qint64 chunk_data_size = CHUNK_DATA_SIZE);

// Lazy producer of a chunked payload from a file: next() gives the header (before the file is
// even opened), then one sealed chunk per call, then an empty QByteArray for good.
// While the caller works with one chunk, the next one is already being read on a private
// background thread: one plaintext chunk (being read) and one encrypted chunk (the one just
// returned) are live. Chunks are encrypted in place, and the buffers of the last pieces are kept
// for reuse once the caller lets go of them, so memory stays at four chunk buffers (about 16 MiB
// at the default size) whatever the file's size, as long as the caller holds at most the last two
// pieces.
// The file is closed at the end of the payload, on failure, or when the object is destroyed.
// A file that cannot be opened or read makes next() throw, then and on every later call.
// Use from one thread at a time.
class ChunkedFileEncryptor {
public:
    ChunkedFileEncryptor(const QString& path, const QByteArray& key, qint64 chunk_data_size = CHUNK_DATA_SIZE);
    ~ChunkedFileEncryptor();
    ChunkedFileEncryptor(ChunkedFileEncryptor&&) noexcept;
    ChunkedFileEncryptor& operator=(ChunkedFileEncryptor&&) noexcept;
    ChunkedFileEncryptor(const ChunkedFileEncryptor&) = delete;
    ChunkedFileEncryptor& operator=(const ChunkedFileEncryptor&) = delete;

    QByteArray next();
    // Makes the first chunk the one of plaintext offset index × chunk size (for an upload that continues
    // an earlier one); the header still comes first. Only before the first chunk has been read.
    void start_at_chunk(qint64 index);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

ChunkedFileEncryptor encrypt_file_chunked_iter(const QString& path, const QByteArray& key,
                                               qint64 chunk_data_size = CHUNK_DATA_SIZE);

// Plaintext of a whole chunked payload held in memory.
QByteArray decrypt_chunked(const QByteArray& data, const QByteArray& key);

// Streaming decoder of the chunked format with constant memory (about two chunks): takes the
// payload in pieces of any size and hands each chunk's plaintext to the sink as soon as that
// chunk has been authenticated. It accepts exactly what decrypt_chunked accepts and fails with
// the same message on the same input; a trailing piece of fewer than 28 bytes is only known to be
// ignorable at finish(). The sink may already have received the plaintext of earlier chunks when a
// later chunk fails, so a caller must discard its output on any exception.
// After a failure every call throws the same error. Use from one thread at a time.
class ChunkedDecryptor {
public:
    using Sink = std::function<void(const char* data, qint64 size)>;

    ChunkedDecryptor(const QByteArray& key, Sink sink);
    ~ChunkedDecryptor();
    ChunkedDecryptor(ChunkedDecryptor&&) noexcept;
    ChunkedDecryptor& operator=(ChunkedDecryptor&&) noexcept;
    ChunkedDecryptor(const ChunkedDecryptor&) = delete;
    ChunkedDecryptor& operator=(const ChunkedDecryptor&) = delete;

    void feed(const char* data, qint64 size);
    void feed(QByteArrayView data) { feed(data.data(), data.size()); }
    // As feed(), but whole chunks are decrypted inside data itself, which is left holding
    // plaintext and leftovers: saves a chunk-sized buffer when the caller owns its read buffer.
    void feed_in_place(char* data, qint64 size);
    // End of the payload: decrypts a pending short last chunk and checks that the header arrived.
    void finish();

    // Bytes that complete the header or the current chunk. A whole chunk fed in one piece is
    // decrypted straight from the caller's memory without being copied.
    qint64 next_unit_size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Seals the plaintext of one chunk again under the nonce it arrived with: nonce | ciphertext | tag,
// byte for byte the chunk that decrypted to `plain` (AES-GCM gives the same output for the same key,
// nonce and input). Lets a receiver that kept only the plaintext give back the payload as received.
// Never use it to seal new data: a nonce must not protect two different plaintexts.
QByteArray reseal_chunk(const QByteArray& key, const char* nonce, const char* plain, qint64 size);

// Decrypts a chunked payload stored in in_path into out_path. Nothing is written unless the whole
// payload decrypts: the plaintext goes to a temporary file that replaces out_path only at the end.
// The next chunk is read on a background thread while the current one is decrypted.
void decrypt_chunked_file(const QString& in_path, const QString& out_path, const QByteArray& key);
// The same into an open device; on failure the device may hold the plaintext of earlier chunks.
void decrypt_chunked_file(const QString& in_path, QIODevice& out, const QByteArray& key);

} // namespace ostrelo::e2e_crypto
