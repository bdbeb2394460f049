#include "ostrelo/http_transfer.h"

#include "ostrelo/background_job.h"
#include "ostrelo/config.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/workers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace ostrelo {
namespace {

constexpr qint64 ENCRYPTED_BLOB_OVERHEAD = 28; // nonce and tag of a blob
constexpr qint64 CHUNK_HEADER_SIZE = 12;
// Blob decryption needs the whole payload in memory twice (ciphertext and plaintext), and senders only
// make blobs for small data, never for files: a longer payload that is not in the chunked format is kept
// as received without reading it back.
constexpr qint64 MAX_BLOB_SIZE = 4 * 1024 * 1024;

const QString DECRYPT_FAILED = QStringLiteral("[E2E] File decrypt failed: ");

// The body of an upload, produced piece by piece, with its exact length known before the first piece.
class UploadBody {
public:
    // `resume_at`: the payload offset a relay reports it holds; the body then starts at or before it, where
    // a piece can be made again (a chunk boundary of the encrypted format), and never is empty unless
    // the whole payload is.
    UploadBody(const QString& path, const std::optional<QByteArray>& key, qint64 resume_at = 0) : _file(path) {
        const QFileInfo info(path);
        if (!info.isFile()) {
            throw std::runtime_error("Cannot read " + path.toStdString() + ": no such file");
        }
        const qint64 plain_size = info.size();
        if (key) {
            _total = e2e_crypto::chunked_encrypted_size(plain_size);
            _encryptor.emplace(e2e_crypto::encrypt_file_chunked_iter(path, *key));
            const qint64 unit = e2e_crypto::CHUNK_DATA_SIZE + e2e_crypto::CHUNK_OVERHEAD;
            const qint64 chunks = (plain_size + e2e_crypto::CHUNK_DATA_SIZE - 1) / e2e_crypto::CHUNK_DATA_SIZE;
            if (resume_at >= CHUNK_HEADER_SIZE && chunks > 0) {
                const qint64 first = std::min((resume_at - CHUNK_HEADER_SIZE) / unit, chunks - 1);
                (void)_encryptor->next(); // the header, which the relay already holds
                _encryptor->start_at_chunk(first);
                _start = CHUNK_HEADER_SIZE + first * unit;
            }
            _sealer.emplace();
            _seal_next();
        } else {
            if (!_file.open(QIODevice::ReadOnly)) {
                throw std::runtime_error("Cannot read " + path.toStdString() + ": " +
                                         _file.errorString().toStdString());
            }
            _total = plain_size;
            _start = std::clamp<qint64>(resume_at, 0, std::max<qint64>(0, plain_size - 1));
            if (_start > 0 && !_file.seek(_start)) {
                throw std::runtime_error("Cannot read " + path.toStdString() + ": " +
                                         _file.errorString().toStdString());
            }
        }
    }

    qint64 total() const { return _total; }
    qint64 start() const { return _start; }

    // The next piece, or an empty array at the end.
    QByteArray next_piece() {
        if (_sealer) {
            _sealer->wait();
            if (_failure) {
                std::rethrow_exception(_failure);
            }
            QByteArray piece = std::move(_ahead);
            if (!piece.isEmpty()) {
                _seal_next();
            }
            return piece;
        }
        QByteArray piece = _file.read(FILE_DOWNLOAD_CHUNK_SIZE);
        if (piece.isEmpty() && _file.error() != QFileDevice::NoError) {
            throw std::runtime_error("Cannot read " + _file.fileName().toStdString() + ": " +
                                     _file.errorString().toStdString());
        }
        return piece;
    }

private:
    // The next piece is sealed in the background while libcurl sends the one before (reading it already
    // overlaps with sealing inside the encryptor).
    void _seal_next() {
        _sealer->start([this] {
            try {
                _ahead = _encryptor->next();
            } catch (...) {
                _failure = std::current_exception();
            }
        });
    }

    QFile _file;
    qint64 _total = 0;
    qint64 _start = 0;
    std::optional<e2e_crypto::ChunkedFileEncryptor> _encryptor;
    QByteArray _ahead;                    // the piece sealed ahead
    std::exception_ptr _failure;          // of sealing it
    std::optional<BackgroundJob> _sealer; // last: waits for its job before the rest goes
};

QString folder_name_for(const QString& file_id) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    if (plain.match(file_id).hasMatch()) {
        return file_id;
    }
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString last_path_component(const QString& url) {
    const qsizetype slash = url.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? url : url.mid(slash + 1);
}

// Replaces `target` with the staging file's content by renaming it, so the name appears complete.
void publish_file(QTemporaryFile& staging, const QString& target) {
    staging.close();
    QFile::remove(target);
    if (!staging.rename(target)) {
        throw LocalFileError("Cannot write " + target.toStdString() + ": " + staging.errorString().toStdString());
    }
    staging.setAutoRemove(false);
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

std::optional<QByteArray> read_key(const TransferOptions& options) {
    if (options.key_fn) {
        return options.key_fn();
    }
    return (options.profile ? ConfigManager::read_only(*options.profile) : ConfigManager::read_only()).get_e2e_key();
}

// The login for a request to `url`, when it may go there (see login_may_go_to). A store that cannot be read
// gives no login: the relay then still serves files inside one account.
std::optional<QPair<QString, QString>> relay_login(const TransferOptions& options, const QString& url,
                                                   const QString& relay_origin) {
    if (!login_may_go_to(url, relay_origin)) {
        return std::nullopt;
    }
    if (options.relay_login_fn) {
        return options.relay_login_fn();
    }
    try {
        const ConfigManager store =
            options.profile ? ConfigManager::read_only(*options.profile) : ConfigManager::read_only();
        if (const auto creds = store.get_mqtt_creds()) {
            return qMakePair(creds->username, creds->password);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A relay payload that is not in the chunked format but long enough to hold content is taken as an
// encrypted blob, up to MAX_BLOB_SIZE. Returns the staging file that holds what is to be saved.
std::unique_ptr<QTemporaryFile> decrypt_blob_if_needed(std::unique_ptr<QTemporaryFile> raw, const QByteArray& key,
                                                       const QString& staging_template) {
    if (raw->size() <= ENCRYPTED_BLOB_OVERHEAD) {
        return raw; // too short to be a blob with content: kept as received
    }
    if (raw->size() > MAX_BLOB_SIZE) {
        print_line(DECRYPT_FAILED + QStringLiteral("the payload is not in the chunked format"));
        return raw;
    }
    auto plain = std::make_unique<QTemporaryFile>(staging_template);
    try {
        if (!plain->open() || !raw->seek(0)) {
            throw LocalFileError("Cannot use a staging file: " + plain->errorString().toStdString());
        }
        const QByteArray clear = e2e_crypto::decrypt_bytes(raw->readAll(), key);
        if (plain->write(clear) != clear.size() || !plain->flush()) {
            throw LocalFileError("Cannot write the staging file: " + plain->errorString().toStdString());
        }
        return plain;
    } catch (const std::exception& failure) {
        print_line(DECRYPT_FAILED + QString::fromUtf8(failure.what()));
        return raw;
    }
}

void write_to(QFileDevice& file, const char* data, qint64 size) {
    if (file.write(data, size) != size) {
        throw LocalFileError("Cannot write " + file.fileName().toStdString() + ": " + file.errorString().toStdString());
    }
}

// Decrypts a payload in the chunked format while it arrives and writes only the plaintext. Every chunk is
// authenticated from a buffer that holds it as received (the network's own piece when the chunk arrives
// whole in it), so a chunk that fails is still at hand. After a failure the payload is rebuilt as received in
// a second staging file: the chunks already decrypted are sealed again under their own nonces, which gives
// back their bytes exactly, then the failed chunk and everything after it are appended as they arrive.
// Write failures throw std::runtime_error; decryption failures are kept in error().
class ChunkedReceiver {
public:
    using OpenStaging = std::function<std::unique_ptr<QTemporaryFile>()>;

    ChunkedReceiver(const QByteArray& key, OpenStaging open_staging)
        : _key(key), _open_staging(std::move(open_staging)), _plain(_open_staging()),
          _decryptor(key, [this](const char* data, qint64 size) { _on_plain(data, size); }) {}

    void feed(const char* data, qint64 size) {
        while (size > 0) {
            if (_raw) {
                write_to(*_raw, data, size);
                _accepted += size;
                return;
            }
            // The decoder never holds part of a unit: it only ever gets whole ones.
            const qint64 need = _decryptor.next_unit_size();
            if (_filled == 0 && size >= need) {
                _open_unit(data, need);
                data += need;
                size -= need;
                continue;
            }
            if (static_cast<qint64>(_unit.size()) < need) {
                _unit.resize(static_cast<std::size_t>(need));
            }
            const qint64 take = std::min(size, need - _filled);
            std::memcpy(_unit.data() + _filled, data, static_cast<std::size_t>(take));
            _filled += take;
            data += take;
            size -= take;
            if (_filled == need) {
                _filled = 0;
                _open_unit(_unit.data(), need);
            }
        }
    }

    // The end of the payload: a short last chunk is decrypted now.
    void finish() {
        if (_raw) {
            return;
        }
        _current = _unit.data();
        try {
            if (_filled > 0) {
                _decryptor.feed(_unit.data(), _filled); // fewer bytes than a unit: the decoder copies them
            }
            _decryptor.finish();
        } catch (const e2e_crypto::CryptoError& failure) {
            _fail(failure.what(), _unit.data(), _filled);
        }
    }

    // Payload bytes taken for good: the header and every whole chunk (all authenticated), or after a failure
    // everything written as received. A download resumes from here.
    qint64 accepted() const { return _accepted; }
    // Drops the part of a chunk that has arrived so far, for a resumed download that sends it again.
    void rollback() {
        if (!_raw) {
            _filled = 0;
        }
    }

    // Why decryption failed, once it has.
    const std::optional<QString>& error() const { return _error; }
    // The plaintext, or after a failure the payload as received.
    std::unique_ptr<QTemporaryFile> take_result() { return _raw ? std::move(_raw) : std::move(_plain); }

private:
    void _open_unit(const char* unit, qint64 size) {
        _current = unit;
        const bool header = _chunk_size == 0;
        try {
            _decryptor.feed(unit, size);
        } catch (const e2e_crypto::CryptoError& failure) {
            _fail(failure.what(), unit, size);
            return;
        }
        _accepted += size;
        if (header) {
            _header.assign(unit, unit + size);
            _chunk_size = _decryptor.next_unit_size() - e2e_crypto::CHUNK_OVERHEAD;
        }
    }

    void _on_plain(const char* data, qint64 size) {
        std::array<char, e2e_crypto::_NONCE_SIZE> nonce{};
        std::memcpy(nonce.data(), _current, nonce.size());
        _nonces.push_back(nonce);
        write_to(*_plain, data, size);
    }

    // `unit` holds the bytes of the failed header or chunk as received.
    void _fail(const char* what, const char* unit, qint64 size) {
        _error = QString::fromUtf8(what);
        _raw = _open_staging();
        write_to(*_raw, _header.data(), static_cast<qint64>(_header.size()));
        _accepted = static_cast<qint64>(_header.size()) + size;
        // Every chunk before the failed one is whole: the plaintext file holds them back to back.
        if (!_plain->flush() || !_plain->seek(0)) {
            throw LocalFileError("Cannot read back " + _plain->fileName().toStdString());
        }
        std::vector<char> plain(static_cast<std::size_t>(_nonces.empty() ? 0 : _chunk_size));
        for (const auto& nonce : _nonces) {
            if (_plain->read(plain.data(), _chunk_size) != _chunk_size) {
                throw LocalFileError("Cannot read back " + _plain->fileName().toStdString());
            }
            const QByteArray chunk = e2e_crypto::reseal_chunk(_key, nonce.data(), plain.data(), _chunk_size);
            write_to(*_raw, chunk.constData(), chunk.size());
            _accepted += chunk.size();
        }
        write_to(*_raw, unit, size);
        _plain.reset();
        _unit = {};
        _filled = 0;
    }

    QByteArray _key;
    OpenStaging _open_staging;
    std::unique_ptr<QTemporaryFile> _plain;
    std::unique_ptr<QTemporaryFile> _raw; // from a failure on
    e2e_crypto::ChunkedDecryptor _decryptor;
    std::vector<char> _header;
    qint64 _chunk_size = 0; // plaintext bytes of a whole chunk, once the header is read
    std::vector<std::array<char, e2e_crypto::_NONCE_SIZE>> _nonces; // of the chunks decrypted so far
    std::vector<char> _unit;                                        // a header or chunk arriving in pieces
    qint64 _filled = 0;
    const char* _current = nullptr; // the unit being decrypted
    qint64 _accepted = 0;
    std::optional<QString> _error;
};

// Hands the pieces of a download to a background job one buffer at a time, so the next buffer fills from
// the network while the one before is consumed (decrypted, written to the file). A failure of the consumer
// stops the download at the next full buffer and is rethrown by push() or finish(); the consumer never runs
// after finish() or the destructor has returned.
class PieceWriter {
public:
    using Consume = std::function<void(const char* data, qint64 size)>;
    static constexpr std::size_t BUFFER_SIZE = 1024 * 1024;

    explicit PieceWriter(Consume consume) : _consume(std::move(consume)) {
        _filling.reserve(BUFFER_SIZE);
        _consuming.reserve(BUFFER_SIZE);
    }

    void push(const char* data, qint64 size) {
        while (size > 0) {
            const auto take = std::min(static_cast<std::size_t>(size), BUFFER_SIZE - _filling.size());
            _filling.insert(_filling.end(), data, data + take);
            data += take;
            size -= static_cast<qint64>(take);
            if (_filling.size() == BUFFER_SIZE) {
                _hand_over();
            }
        }
    }

    // Waits until every piece has been consumed; rethrows the consumer's failure.
    void finish() {
        if (!_filling.empty()) {
            _hand_over();
        }
        _job.wait();
        if (_failure) {
            std::rethrow_exception(_failure);
        }
    }

private:
    void _hand_over() {
        _job.wait(); // the buffer before is consumed
        if (_failure) {
            std::rethrow_exception(_failure);
        }
        std::swap(_filling, _consuming);
        _filling.clear();
        _job.start([this] {
            try {
                _consume(_consuming.data(), static_cast<qint64>(_consuming.size()));
            } catch (...) {
                _failure = std::current_exception();
            }
        });
    }

    Consume _consume;
    std::vector<char> _filling;   // the network thread's
    std::vector<char> _consuming; // the job's
    std::exception_ptr _failure;
    BackgroundJob _job; // last: waits for its job before the buffers go
};

// "bytes {first}-{last}/{total}" of a 206 answer; total -1 for "*".
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = -1;
};

std::optional<ContentRange> parse_content_range(const QByteArray& value) {
    static const QRegularExpression form(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"));
    const auto match = form.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    ContentRange range;
    bool ok_first = false;
    bool ok_last = false;
    range.first = match.captured(1).toLongLong(&ok_first);
    range.last = match.captured(2).toLongLong(&ok_last);
    if (!ok_first || !ok_last || range.last < range.first) {
        return std::nullopt;
    }
    if (match.captured(3) != QLatin1String("*")) {
        bool ok_total = false;
        range.total = match.captured(3).toLongLong(&ok_total);
        if (!ok_total || range.total <= range.last) {
            return std::nullopt;
        }
    }
    return range;
}

// When and how long a transfer whose connection dropped tries again: with waits that double from
// 50 ms up to 400 ms, until no byte has moved for the resume window; the wait ends early when the
// process is ending or the job is given up. Says "waiting for the network" once per outage.
class ResumePolicy {
public:
    explicit ResumePolicy(const TransferOptions& options) : _options(options) {}

    // A byte moved: the outage, if any, is over.
    void progressed() {
        _outage_start.reset();
        _delay = FIRST_DELAY;
        if (_waiting) {
            _waiting = false;
            if (_options.waiting_cb) {
                _options.waiting_cb(false);
            }
        }
    }

    // Failures of the network (and a server that is briefly unwell) are worth another try; an answer
    // that refuses the request is not, and neither is a transfer aborted on purpose.
    static bool retryable(const HttpError& failure) {
        switch (failure.kind()) {
        case HttpError::Kind::Connect:
        case HttpError::Kind::Timeout:
        case HttpError::Kind::Other:
            return true;
        case HttpError::Kind::Status:
            return failure.status() == 416 || failure.status() >= 500;
        case HttpError::Kind::TooLarge:
        case HttpError::Kind::Aborted:
            return false;
        }
        return false;
    }

    // Waits before the next try, or rethrows `failure` once the outage has lasted the resume window.
    void wait_before_retry(const HttpError& failure) {
        const auto now = std::chrono::steady_clock::now();
        if (!_outage_start) {
            _outage_start = now;
        }
        if (now - *_outage_start >= _options.resume_window) {
            throw failure;
        }
        if (!_waiting) {
            _waiting = true;
            if (_options.waiting_cb) {
                _options.waiting_cb(true);
            }
        }
        const auto until = now + _delay;
        while (std::chrono::steady_clock::now() < until) {
            if (Workers::instance().stopping() || (_options.abort_fn && _options.abort_fn()) ||
                (_options.cancel && *_options.cancel)) {
                throw HttpError(HttpError::Kind::Aborted, QStringLiteral("The transfer was given up"));
            }
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(SLICE, until - std::chrono::steady_clock::now()));
        }
        _delay = std::min(_delay * 2, LAST_DELAY);
    }

private:
    // Short waits: a connection refused at once costs little, and a network that is back is used at once
    // (one that swallows packets makes each try last the connect time-out anyway).
    static constexpr std::chrono::milliseconds FIRST_DELAY{50};
    static constexpr std::chrono::milliseconds LAST_DELAY{400};
    static constexpr std::chrono::milliseconds SLICE{50};

    const TransferOptions& _options;
    std::optional<std::chrono::steady_clock::time_point> _outage_start;
    std::chrono::milliseconds _delay = FIRST_DELAY;
    bool _waiting = false;
};

} // namespace

QString receive_dir() {
    return CONFIG_DIR() + QStringLiteral("/received");
}

QString safe_file_name(const QString& name) {
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    // Control and format characters (newlines, right-to-left overrides and the like) make a name that
    // shows something other than what it is; they go, as do leading dots, which would hide the file (and
    // ".profile" in a home folder is read by the login shell).
    QList<uint> kept;
    for (const uint point : name.mid(cut + 1).toUcs4()) {
        const auto category = QChar::category(point);
        if (category != QChar::Other_Control && category != QChar::Other_Format) {
            kept.append(point);
        }
    }
    QString clean = QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size()).trimmed();
    while (clean.startsWith(QLatin1Char('.'))) {
        clean = clean.mid(1).trimmed();
    }
    if (clean.isEmpty()) {
        return QStringLiteral("received-file");
    }
    if (clean.toUtf8().size() <= MAX_SAVED_NAME_BYTES) {
        return clean;
    }
    // Too long for most file systems once a " (1)" is added: the stem is shortened, the extension kept
    // when it is a short one.
    const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 && clean.size() - dot <= 16 ? clean.mid(dot) : QString();
    QList<uint> stem = QString(clean.left(clean.size() - extension.size())).toUcs4();
    const qsizetype budget = MAX_SAVED_NAME_BYTES - extension.toUtf8().size();
    QString shortened;
    qsizetype bytes = 0;
    for (const uint point : stem) {
        const QString one = QString::fromUcs4(reinterpret_cast<const char32_t*>(&point), 1);
        bytes += one.toUtf8().size();
        if (bytes > budget) {
            break;
        }
        shortened += one;
    }
    return shortened.trimmed() + extension;
}

QString url_origin(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() || !parsed.userInfo().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return {};
    }
    const int port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    return QStringLiteral("%1://%2:%3").arg(scheme, parsed.host().toLower()).arg(port);
}

bool login_may_go_to(const QString& url, const QString& relay_origin) {
    const QString origin = url_origin(url);
    if (origin.isEmpty() || origin != url_origin(relay_origin)) {
        return false;
    }
    const QUrl parsed(url);
    if (parsed.scheme().toLower() == QLatin1String("https")) {
        return true;
    }
    const QHostAddress address(parsed.host());
    return address.isLoopback() || parsed.host().toLower() == QLatin1String("localhost");
}

namespace {

// The sender's word for the version of the file it uploads (size, modification time, whether encrypted): a
// relay resumes an upload only under the same word, so a file changed between attempts is sent whole.
QByteArray upload_validator(const QString& path, bool encrypted) {
    const QFileInfo info(path);
    return QByteArray::number(info.size()) + "-" + QByteArray::number(info.lastModified().toMSecsSinceEpoch()) +
           (encrypted ? "-e" : "-p");
}

qint64 payload_size(const QString& path, bool encrypted) {
    const qint64 plain = QFileInfo(path).size();
    return encrypted ? e2e_crypto::chunked_encrypted_size(plain) : plain;
}

// Uploads go only to the relay: its URL names the origin unless the options do.
QString upload_origin(const TransferOptions& options, const QString& upload_url) {
    return options.relay_origin.isEmpty() ? upload_url : options.relay_origin;
}

// How much of an earlier, cut-off upload the relay holds; 0 when it holds nothing usable or does not say
// (a relay that cannot resume). Network failures throw.
qint64 relay_upload_offset(HttpClient& http, const QString& upload_url, const QString& token, qint64 total,
                           const QByteArray& validator, const TransferOptions& options) {
    HttpRequest request;
    request.url = upload_url;
    request.timeouts = options.timeouts;
    request.headers = {{"X-File-Token", token.toUtf8()},
                       {"X-Upload-Length", QByteArray::number(total)},
                       {"X-Upload-Validator", validator}};
    request.basic_auth = relay_login(options, upload_url, upload_origin(options, upload_url));
    try {
        const HttpResponse answer = http.get(request);
        bool ok = false;
        const qint64 offset = answer.header("X-Upload-Offset").toLongLong(&ok);
        return ok && offset > 0 && offset <= total ? offset : 0;
    } catch (const HttpError& failure) {
        if (failure.kind() == HttpError::Kind::Status && failure.status() < 500) {
            return 0;
        }
        throw;
    }
}

} // namespace

void http_upload(const QString& upload_url, const QString& path, const QString& token,
                 const UploadProgressFn& progress_cb, const FinishFn& finish_cb, const ErrorFn& error_cb,
                 const TransferOptions& options) {
    try {
        const std::optional<QByteArray> key = read_key(options);
        HttpClient http;
        ResumePolicy resume(options);
        qint64 resume_at = 0;
        bool sent_any = false; // a connection carried part of the body: a cut from then on is resumed
        for (;;) {
            const QByteArray validator = upload_validator(path, key.has_value());
            UploadBody body(path, key, resume_at);
            const qint64 total = body.total();
            const qint64 start = body.start();
            qint64 produced = start;
            QByteArray piece;
            qint64 offset = 0;
            // libcurl pulls the body in buffer-sized portions; pieces are produced as it asks for them.
            const HttpClient::ReadFn read = [&](char* buffer, qint64 max) -> qint64 {
                sent_any = true;
                resume.progressed();
                while (offset >= piece.size()) {
                    piece = body.next_piece();
                    offset = 0;
                    if (piece.isEmpty()) {
                        return 0;
                    }
                    produced += piece.size();
                    if (produced > total) {
                        throw std::runtime_error("The file " + path.toStdString() + " changed while it was sent");
                    }
                    progress_cb(static_cast<int>(produced * 100 / total));
                }
                const qint64 n = std::min(max, piece.size() - offset);
                std::memcpy(buffer, piece.constData() + offset, static_cast<size_t>(n));
                offset += n;
                return n;
            };
            HttpRequest request;
            request.url = upload_url;
            request.timeouts = options.timeouts;
            request.headers = {{"Content-Type", "application/octet-stream"},
                               {"X-File-Token", token.toUtf8()},
                               {"X-Upload-Validator", validator}};
            if (start > 0) {
                request.headers.append({"Content-Range", "bytes " + QByteArray::number(start) + "-" +
                                                             QByteArray::number(total - 1) + "/" +
                                                             QByteArray::number(total)});
            }
            request.basic_auth = relay_login(options, upload_url, upload_origin(options, upload_url));
            try {
                http.post_stream(request, total - start, read);
                if (produced != total) {
                    throw std::runtime_error("The file " + path.toStdString() + " changed while it was sent");
                }
                break;
            } catch (const HttpError& failure) {
                if (start > 0 && failure.kind() == HttpError::Kind::Status && failure.status() == 409) {
                    resume_at = 0; // the relay no longer holds what it reported: send it whole
                    continue;
                }
                if (!sent_any || !ResumePolicy::retryable(failure)) {
                    throw;
                }
                resume.wait_before_retry(failure);
            }
            // Ask the relay how much it kept, until it answers or the outage lasts too long.
            for (;;) {
                try {
                    resume_at = relay_upload_offset(http, upload_url, token, payload_size(path, key.has_value()),
                                                    upload_validator(path, key.has_value()), options);
                    break;
                } catch (const HttpError& failure) {
                    if (!ResumePolicy::retryable(failure)) {
                        throw;
                    }
                    resume.wait_before_retry(failure);
                }
            }
        }
    } catch (const std::exception& failure) {
        error_cb(QString::fromUtf8(failure.what()));
        return;
    }
    finish_cb();
}

void http_download(const QString& download_url, const QString& filename, const QString& token,
                   const DownloadProgressFn& progress_cb, const DownloadFinishFn& finish_cb, const ErrorFn& error_cb,
                   const std::optional<QString>& fallback_url, const QString& file_id, const TransferOptions& options) {
    const QString folder = options.receive_folder.isEmpty() ? receive_dir() : options.receive_folder;
    if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder)) {
        throw std::runtime_error("Cannot create the receive folder " + folder.toStdString());
    }
    const QString target_dir =
        folder + QLatin1Char('/') + folder_name_for(file_id.isEmpty() ? last_path_component(download_url) : file_id);
    const QString target = target_dir + QLatin1Char('/') + safe_file_name(filename);
    // Hidden names in the receive folder itself: never mistaken for a received file.
    const QString staging_template = folder + QStringLiteral("/.download-XXXXXX.part");

    HttpClient http;
    // One download into a staging file. A relay payload in the chunked format is decrypted while it arrives
    // when a key is stored (decided on its first 8 bytes), so only the plaintext is written and nothing is
    // read back; if it does not decrypt, the download fails without a second GET. A payload in neither
    // encrypted format is a sender's without the key, and is saved as received.
    // A connection that drops after the answer has begun is resumed (see ResumePolicy).
    const auto attempt = [&](const QString& url) {
        const QString origin = url_origin(url);
        if (origin.isEmpty()) {
            throw std::runtime_error("The download address is not an HTTP address: " + url.toStdString());
        }
        // Only the relay that the remote configuration names is the relay; any other URL came from a peer
        // and gets neither the login nor the key.
        const bool relay = !options.relay_origin.isEmpty() && origin == url_origin(options.relay_origin);
        // A key that cannot be read (store locked, not answering) fails the download: only a device
        // without any key keeps relay payloads undecrypted.
        const std::optional<QByteArray> key = relay ? read_key(options) : std::nullopt;
        // The most the payload may hold on the wire: a chunked payload carries its framing besides.
        const std::optional<qint64> wire_limit =
            options.max_size
                ? std::optional(key ? e2e_crypto::chunked_encrypted_size(*options.max_size) : *options.max_size)
                : std::nullopt;
        const auto too_large = [&] {
            return std::runtime_error(QStringLiteral("'%1' is larger than the %2 bytes it may have; nothing was saved")
                                          .arg(safe_file_name(filename))
                                          .arg(*options.max_size)
                                          .toStdString());
        };
        const auto open_staging = [&] {
            auto file = std::make_unique<QTemporaryFile>(staging_template);
            if (!file->open()) {
                throw LocalFileError("Cannot create a staging file in " + folder.toStdString() + ": " +
                                     file->errorString().toStdString());
            }
            return file;
        };
        std::unique_ptr<QTemporaryFile> raw;     // the payload as received, when not decrypted on the fly
        qint64 raw_written = 0;                  // bytes in `raw`
        std::optional<ChunkedReceiver> receiver; // a chunked payload with a key
        enum class Mode { Undecided, Raw, Chunked } mode = Mode::Undecided;
        QByteArray head; // the first bytes, until the format is known
        const auto write_raw = [&](const char* data, qint64 size) {
            write_to(*raw, data, size);
            raw_written += size;
        };
        const auto decide = [&] {
            if (head.size() >= 8 && std::memcmp(head.constData(), e2e_crypto::CHUNK_MAGIC.data(), 8) == 0) {
                mode = Mode::Chunked;
                receiver.emplace(*key, open_staging);
                receiver->feed(head.constData(), head.size());
            } else {
                mode = Mode::Raw;
                raw = open_staging();
                write_raw(head.constData(), head.size());
            }
        };
        // Back to nothing received, for a restart from the first byte.
        const auto start_over = [&] {
            receiver.reset();
            raw.reset();
            raw_written = 0;
            head.clear();
            mode = key ? Mode::Undecided : Mode::Raw;
            if (mode == Mode::Raw) {
                raw = open_staging();
            }
        };
        // The payload bytes kept for good, after dropping a part of a chunk that was cut off.
        const auto kept = [&]() -> qint64 {
            switch (mode) {
            case Mode::Undecided:
                head.clear(); // a few bytes, fetched again
                return 0;
            case Mode::Raw:
                return raw_written;
            case Mode::Chunked:
                receiver->rollback();
                return receiver->accepted();
            }
            return 0;
        };
        start_over();

        qint64 total = -1;    // of the whole payload, when known
        qint64 received = 0;  // payload bytes received and kept, for progress
        qint64 offset = 0;    // where the current request starts
        QByteArray validator; // the answer's ETag (or Last-Modified), which a resumed request must match
        bool answered = false;
        // Runs on the writer thread: the format is decided, then every byte goes to the decryption or
        // the staging file.
        const auto consume = [&](const char* data, qint64 size) {
            if (mode == Mode::Undecided) {
                const qint64 taken = std::min<qint64>(size, 8 - head.size());
                head.append(data, taken);
                data += taken;
                size -= taken;
                if (head.size() == 8) {
                    decide();
                }
            }
            if (size > 0) {
                if (mode == Mode::Chunked) {
                    receiver->feed(data, size);
                } else {
                    write_raw(data, size);
                }
            }
        };
        ResumePolicy resume(options);
        for (;;) {
            HttpRequest request;
            request.url = url;
            request.timeouts = options.timeouts;
            request.headers = {{"X-File-Token", token.toUtf8()}};
            request.cancel = options.cancel;
            if (offset > 0) {
                request.headers.append({"Range", "bytes=" + QByteArray::number(offset) + "-"});
                if (!validator.isEmpty()) {
                    request.headers.append({"If-Range", validator});
                }
            }
            if (relay) {
                request.basic_auth = relay_login(options, url, options.relay_origin);
            }
            const auto on_head = [&](const HttpResponse& response_head) {
                if (offset == 0 && response_head.status == 206) {
                    throw std::runtime_error("The server answered a request for the whole file with a part of it");
                }
                const std::optional<ContentRange> range =
                    response_head.status == 206 ? parse_content_range(response_head.header("Content-Range"))
                                                : std::nullopt;
                if (offset > 0 && (!range || range->first != offset)) {
                    // The whole payload again (a server without ranges, or the file changed): start over.
                    if (response_head.status == 206) {
                        throw std::runtime_error("The server answered with another range than asked for");
                    }
                    start_over();
                    offset = 0;
                    received = 0;
                }
                if (offset == 0) {
                    validator = response_head.header("ETag");
                    if (validator.isEmpty() || validator.startsWith("W/")) {
                        validator = response_head.header("Last-Modified");
                    }
                    total = response_head.content_length;
                } else {
                    total = range->total;
                }
                if (wire_limit && total > *wire_limit) {
                    throw too_large();
                }
                answered = true;
            };
            try {
                PieceWriter writer(consume);
                try {
                    http.get_stream(
                        request,
                        [&](const char* data, qint64 size) {
                            received += size;
                            if (wire_limit && received > *wire_limit) {
                                throw too_large();
                            }
                            writer.push(data, size);
                            resume.progressed();
                            progress_cb(total > 0 ? std::optional<int>(static_cast<int>(received * 100 / total))
                                                  : std::nullopt);
                        },
                        on_head);
                } catch (...) {
                    writer.finish(); // keeps what arrived before the cut
                    throw;
                }
                writer.finish();
                break;
            } catch (const HttpError& failure) {
                // Before any answer the download fails as it is (a fallback may follow); after one, a
                // dropped connection is resumed from the bytes kept.
                if (!answered || !resume.retryable(failure)) {
                    throw;
                }
                if (failure.kind() == HttpError::Kind::Status) {
                    start_over(); // 416 or a server error while resuming: the range is no good
                    offset = 0;
                } else {
                    offset = kept();
                }
                received = offset;
                resume.wait_before_retry(failure);
            }
        }
        if (mode == Mode::Undecided) {
            decide(); // fewer than 8 bytes in all
        }
        std::unique_ptr<QTemporaryFile> result;
        if (receiver) {
            receiver->finish();
            if (receiver->error()) {
                // Changed on the way, cut, or sealed with another key: never saved as the file. Its bytes
                // stay beside it under a name that says so, for whoever wants to look.
                print_line(DECRYPT_FAILED + *receiver->error());
                auto kept_bytes = receiver->take_result();
                QString note;
                if (kept_bytes->flush() && (QFileInfo(target_dir).isDir() || QDir().mkpath(target_dir))) {
                    const QString aside = target + QStringLiteral(".undecrypted");
                    try {
                        publish_file(*kept_bytes, aside);
                        note = QStringLiteral("; its bytes are kept as %1").arg(aside);
                    } catch (const std::exception&) {
                    }
                }
                throw std::runtime_error(
                    QStringLiteral("'%1' could not be decrypted (%2): it was changed on the way or encrypted with "
                                   "another key, and it was not saved%3")
                        .arg(safe_file_name(filename), *receiver->error(), note)
                        .toStdString());
            }
            result = receiver->take_result();
        } else {
            result = std::move(raw);
        }
        if (!result->flush()) {
            throw LocalFileError("Cannot write " + result->fileName().toStdString() + ": " +
                                 result->errorString().toStdString());
        }
        // A payload that is not in the chunked format may still be an encrypted blob.
        if (key && mode == Mode::Raw) {
            result = decrypt_blob_if_needed(std::move(result), *key, staging_template);
        }
        if (options.expected_size && result->size() != *options.expected_size) {
            throw std::runtime_error(QStringLiteral("'%1' arrived with %2 bytes where the sender announced %3; it "
                                                    "was not saved")
                                         .arg(safe_file_name(filename))
                                         .arg(result->size())
                                         .arg(*options.expected_size)
                                         .toStdString());
        }
        if (options.max_size && result->size() > *options.max_size) {
            throw too_large();
        }
        if (!QFileInfo(target_dir).isDir() && !QDir().mkpath(target_dir)) {
            throw LocalFileError("Cannot create " + target_dir.toStdString());
        }
        publish_file(*result, target);
    };

    try {
        try {
            attempt(download_url);
        } catch (const LocalFileError&) {
            throw; // this device cannot write it: another source would fare no better
        } catch (const std::exception&) {
            if (!fallback_url) {
                throw;
            }
            progress_cb(0);
            attempt(*fallback_url);
        }
    } catch (const LocalFileError& failure) {
        if (options.local_failure_fn) {
            options.local_failure_fn();
        }
        error_cb(QString::fromUtf8(failure.what()));
        return;
    } catch (const std::exception& failure) {
        error_cb(QString::fromUtf8(failure.what()));
        return;
    }
    finish_cb(target);
}

} // namespace ostrelo
