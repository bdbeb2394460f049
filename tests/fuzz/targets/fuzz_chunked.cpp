// The chunked file format's three decoders must agree on every input: the whole-payload decoder, the
// streaming decoder fed in pieces of any size (copied or in place), and the file decoder. Either all accept
// and give the same plaintext, or all fail with the same message. Also checks chunked_encrypted_size against
// exact arithmetic for sizes taken from the input.
//
// Input: one byte choosing how the payload is cut into pieces, then the payload. The seeds are payloads
// sealed under the fixed key below, so mutations reach past the header into chunk authentication.

#include "ostrelo/e2e_crypto.h"
#include "tests/fuzz/targets/fuzz_support.h"

#include <QBuffer>
#include <QFile>

#include <cstring>
#include <limits>
#include <optional>

namespace {

using namespace ostrelo::e2e_crypto;
using ostrelo::fuzz::check;

struct Outcome {
    std::optional<QByteArray> plaintext; // nothing on failure
    QString error;
};

QByteArray fuzz_key() {
    QByteArray key(KEY_SIZE, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i);
    return key;
}

template <typename Call> Outcome outcome_of(Call call) {
    Outcome outcome;
    try {
        outcome.plaintext = call();
    } catch (const CryptoError& e) {
        outcome.error = QString::fromStdString(e.what());
    }
    return outcome;
}

// Piece sizes from a small generator seeded by the control byte: 1 byte up to a few chunks at a time.
Outcome streaming(const QByteArray& payload, unsigned control) {
    return outcome_of([&] {
        QByteArray plain;
        ChunkedDecryptor decryptor(fuzz_key(), [&plain](const char* p, qint64 n) { plain.append(p, n); });
        QByteArray copy = payload; // feed_in_place writes into its input
        const bool in_place = control & 1;
        const unsigned limit = 1u << ((control >> 1) % 12);
        unsigned state = control * 2654435761u + 1;
        qint64 at = 0;
        while (at < copy.size()) {
            state = state * 1103515245u + 12345u;
            const qint64 piece = std::min<qint64>(copy.size() - at, 1 + (state >> 8) % limit);
            if (in_place)
                decryptor.feed_in_place(copy.data() + at, piece);
            else
                decryptor.feed(copy.constData() + at, piece);
            at += piece;
        }
        decryptor.finish();
        return plain;
    });
}

Outcome from_file(const QByteArray& payload, const QString& path) {
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(payload) == payload.size(),
          "cannot write the scratch file");
    file.close();
    return outcome_of([&] {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        decrypt_chunked_file(path, out, fuzz_key());
        return out.data();
    });
}

void check_same(const Outcome& a, const Outcome& b, const char* what) {
    if (a.plaintext.has_value() != b.plaintext.has_value() || a.error != b.error ||
        (a.plaintext && *a.plaintext != *b.plaintext))
        ostrelo::fuzz::fail(std::string("decoders disagree: whole payload vs ") + what + ": " +
                            (a.plaintext ? "accepted" : a.error.toStdString()) + " / " +
                            (b.plaintext ? "accepted" : b.error.toStdString()));
}

void check_encrypted_size(const uint8_t* data, size_t size) {
    if (size < 16)
        return;
    qint64 plain_size = 0;
    qint64 chunk_size = 0;
    std::memcpy(&plain_size, data, sizeof plain_size);
    std::memcpy(&chunk_size, data + 8, sizeof chunk_size);
    std::optional<qint64> got;
    try {
        got = chunked_encrypted_size(plain_size, chunk_size);
    } catch (const CryptoError&) {
    }
    std::optional<qint64> expected;
    if (plain_size >= 0 && chunk_size >= 1 && chunk_size <= MAX_CHUNK_DATA_SIZE) {
        const __int128 rest = plain_size % chunk_size;
        const __int128 total = __int128(plain_size / chunk_size) * (chunk_size + CHUNK_OVERHEAD) + CHUNK_HEADER_SIZE +
                               (rest ? rest + CHUNK_OVERHEAD : 0);
        if (total <= std::numeric_limits<qint64>::max())
            expected = static_cast<qint64>(total);
    }
    check(got == expected,
          "chunked_encrypted_size(" + std::to_string(plain_size) + ", " + std::to_string(chunk_size) + ") is wrong");
}

QString scratch_file;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch_file = QString::fromStdString((ostrelo::fuzz::scratch_dir("ostrelo-fuzz-chunked") / "payload").string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_encrypted_size(data, size);
    if (size == 0)
        return 0;
    const unsigned control = data[0];
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    const Outcome whole = outcome_of([&] { return decrypt_chunked(payload, fuzz_key()); });
    check_same(whole, streaming(payload, control), "streaming");
    check_same(whole, from_file(payload, scratch_file), "file");
    return 0;
}
