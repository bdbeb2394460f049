/*
 * Exercises the encryption functions by comparing them with fixed vectors, by round trips, and by
 * feeding them damaged input whose error text is then matched. Qt Test calls the private slots in
 * declaration order after initTestCase has loaded the vectors and the account key that most tests
 * share. Tests of the chunked format turn a plaintext into a file, encrypt it piece by piece
 * through the iterator, and join the pieces into a payload. That payload then goes through the
 * whole-buffer, streaming and file decoders, which must agree on both plaintext and message.
 * Helpers in the unnamed namespace turn exceptions into strings, so a failure can be compared like
 * any other value.
 */
#include "ostrelo/e2e_crypto.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace ostrelo::e2e_crypto;

namespace {

// A missing or non-string JSON entry becomes an empty array here, because toString() then returns
// an empty string. The default fromBase64 mode also skips invalid characters, so a damaged fixture
// shows up only in later size or value comparisons.
QByteArray b64(const QJsonValue& value) {
    return QByteArray::fromBase64(value.toString().toLatin1());
}

// The same size and seed give the same bytes on every run, so a failing case can be repeated. The
// buffer starts uninitialized because the loop writes every byte; size 0 gives an empty array.
QByteArray make_data(qint64 size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char& c : data)
        c = static_cast<char>(rng.bounded(256));
    return data;
}

// Builds the expected header independently of the encryptor: the magic, then the chunk size as
// four bytes, most significant first. For 1024 (0x400) the shifts 24, 16, 8 and 0 append 00 00 04
// 00.
QByteArray chunked_header(quint32 chunk_data_size) {
    QByteArray header(CHUNK_MAGIC.data(), CHUNK_MAGIC.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        header.append(static_cast<char>((chunk_data_size >> shift) & 0xff));
    return header;
}

// Returns the message of a CryptoError, or a null string if the call returned normally. Other
// exception types pass through and fail the running test. A CryptoError without text would look
// like success, so callers depend on messages not being empty.
template <typename Call> QString error_of(Call call) {
    try {
        call();
    } catch (const CryptoError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// The QVERIFY2 and QCOMPARE macros record a failure and, by default, return from this helper only.
// The calling test carries on after a failed write, so later messages may just be consequences of
// it.
void write_file(const QString& path, const QByteArray& data) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(data), data.size());
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    // The marker text keeps an absent file from comparing equal to an empty plaintext, which is a
    // valid expected result in several rows.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Pieces of encrypt_file_chunked_iter up to (not including) the empty end marker.
QList<QByteArray> encrypted_pieces(const QString& path, const QByteArray& key, qint64 chunk_data_size) {
    // The loop relies on the encryptor never yielding an empty piece before the end, as the first
    // empty one stops it. The list keeps every piece alive while later ones are produced, which
    // iterator_pieces depends on.
    ChunkedFileEncryptor it = encrypt_file_chunked_iter(path, key, chunk_data_size);
    QList<QByteArray> pieces;
    for (QByteArray piece = it.next(); !piece.isEmpty(); piece = it.next())
        pieces.append(piece);
    return pieces;
}

// Result of one decoder on one input: the plaintext, or the error message.
struct Outcome {
    // After a failure this may still hold the chunks delivered before the bad one, so compare it
    // only when error is empty.
    QByteArray plain;
    QString error;
};

// Feeds data to a ChunkedDecryptor in pieces of random size (seed 0: one byte at a time);
// small pieces split headers and chunks anywhere, large ones take the no-copy path, in place
// for odd seeds.
Outcome stream_decrypt(const QByteArray& data, const QByteArray& key, quint32 seed, qint64 chunk_data_size) {
    Outcome outcome;
    QRandomGenerator rng(seed);
    // QByteArray copies share their storage. Detaching gives the in-place path a buffer of its
    // own, so the caller's data stays intact for the next seed.
    QByteArray writable = data;
    writable.detach();
    outcome.error = error_of([&] {
        ChunkedDecryptor decryptor(key, [&](const char* p, qint64 n) {
            // Checks that plaintext arrives at most one chunk at a time. The text of this
            // exception differs from the messages the tests expect, so an oversized delivery shows
            // up as a mismatch.
            if (n > chunk_data_size)
                throw CryptoError("sink received more than one chunk");
            outcome.plain.append(p, n);
        });
        for (qint64 offset = 0; offset < data.size();) {
            qint64 n = 1;
            // The upper limit of bounded() is exclusive: with 1024-byte chunks half of the draws
            // give 1 to 39 bytes and the other half 1 to 3071. The latter can cover a complete
            // 1052-byte encrypted chunk in one call. The min below trims the last piece to what is
            // left.
            if (seed != 0)
                n = rng.bounded(2) ? rng.bounded(1, 40) : rng.bounded(1, int(3 * chunk_data_size));
            n = std::min<qint64>(n, data.size() - offset);
            if (seed % 2)
                decryptor.feed_in_place(writable.data() + offset, n);
            else
                decryptor.feed(data.constData() + offset, n);
            offset += n;
        }
        // Called only after all input was fed, since a short last chunk cannot be told from an
        // incomplete one until the end is announced. Errors found here land in the same outcome as
        // errors from feeding.
        decryptor.finish();
    });
    return outcome;
}

} // namespace

// Qt Test pairs each slot with the slot of the same name plus _data, which fills the table that
// QFETCH reads from. Both parts of a name must therefore be renamed together, and column names and
// types must match the QFETCH lines.
class TestE2eCrypto : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void known_answer_key_derivation_and_wrap();
    void known_answer_text_data();
    void known_answer_text();
    void known_answer_blob_and_chunked();

    void wrap_round_trip();
    void text_round_trip_data();
    void text_round_trip();
    void encrypt_text_rejects_unpaired_surrogate();
    void decrypt_rejects_bad_input_data();
    void decrypt_rejects_bad_input();
    void any_changed_byte_fails_data();
    void any_changed_byte_fails();
    void blob_sizes_and_keys();

    void encrypted_size_table_data();
    void encrypted_size_table();
    void iterator_pieces_data();
    void iterator_pieces();
    void iterator_failures();
    void iterator_closes_file();

    void chunked_decoders_agree_data();
    void chunked_decoders_agree();
    void streaming_decoder_state();

private:
    QString path(const QString& name) const { return _dir.filePath(name); }
    QByteArray encrypt_payload(const QByteArray& plain, qint64 chunk_data_size);

    // One directory serves the whole run and is deleted with the object. Tests use fixed file
    // names in it, so a name reused by two tests is overwritten; plain.bin is rewritten by each
    // encrypt_payload call.
    QTemporaryDir _dir;
    QJsonObject _vectors;
    QByteArray _key;
};

// A failed check here stops Qt Test from running the other slots, so they can take the directory,
// vectors and key as valid.
void TestE2eCrypto::initTestCase() {
    QVERIFY(_dir.isValid());
    const QString root = qEnvironmentVariable("OSTRELO_SOURCE_DIR");
    const QString fixture = root.isEmpty() ? QFINDTESTDATA("fixtures/e2e/vectors.json")
                                           : root + QStringLiteral("/tests/fixtures/e2e/vectors.json");
    QFile file(fixture);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(fixture + u": " + file.errorString()));
    _vectors = QJsonDocument::fromJson(file.readAll()).object();
    _key = b64(_vectors[u"account_key_b64"]);
    // Also catches a fixture that is not valid JSON: the document is then empty, the lookup yields
    // nothing and the decoded key has size 0.
    QCOMPARE(_key.size(), KEY_SIZE);
}

// Returns header and encrypted chunks as one array. The chunks are encrypted afresh on each call,
// so two payloads of the same plaintext match in length and header but not in content.
QByteArray TestE2eCrypto::encrypt_payload(const QByteArray& plain, qint64 chunk_data_size) {
    write_file(path(QStringLiteral("plain.bin")), plain);
    QByteArray payload;
    for (const QByteArray& piece : encrypted_pieces(path(QStringLiteral("plain.bin")), _key, chunk_data_size))
        payload += piece;
    return payload;
}

// Vectors made by scripts/gen-crypto-fixtures.py with python3-cryptography.
void TestE2eCrypto::known_answer_key_derivation_and_wrap() {
    const QString password = _vectors[u"password"].toString();
    // Guards the fixture itself: a character such as é is one QChar but two UTF-8 bytes, so the
    // sizes differ only if the password has non-ASCII characters. With an ASCII password a wrong
    // text encoding could go unnoticed.
    QVERIFY(password.toUtf8().size() > password.size()); // the KDF input must be UTF-8
    QCOMPARE(_derive_kek(password), b64(_vectors[u"kek_b64"]));

    const QString wrapped = _vectors[u"wrapped_key_b64"].toString();
    QCOMPARE(unwrap_key(wrapped, password), _key);
    QVERIFY_THROWS_EXCEPTION(CryptoError, unwrap_key(wrapped, password.chopped(1)));
}

void TestE2eCrypto::known_answer_text_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("enc");
    for (const QJsonValue& row : _vectors[u"texts"].toArray()) {
        const QJsonObject o = row.toObject();
        QTest::newRow(qPrintable(o[u"name"].toString())) << o[u"text"].toString() << o[u"enc_b64"].toString();
    }
}

void TestE2eCrypto::known_answer_text() {
    QFETCH(QString, text);
    QFETCH(QString, enc);
    QCOMPARE(decrypt_text(enc, _key), text);
    // Same format: only the nonce differs, so the length matches exactly.
    QCOMPARE(encrypt_text(text, _key).size(), enc.size());
}

void TestE2eCrypto::known_answer_blob_and_chunked() {
    const QJsonObject blob = _vectors[u"blob"].toObject();
    QCOMPARE(decrypt_bytes(b64(blob[u"enc_b64"]), _key), b64(blob[u"plain_b64"]));

    const QJsonObject chunked = _vectors[u"chunked"].toObject();
    const QByteArray plain = b64(chunked[u"plain_b64"]);
    const QByteArray payload = b64(chunked[u"payload_b64"]);
    const qint64 chunk_data_size = chunked[u"chunk_data_size"].toInteger();
    // Requires at least four chunks with a short last one, so the vector covers full chunks, the
    // borders between them and the partial end.
    QVERIFY(plain.size() > 3 * chunk_data_size && plain.size() % chunk_data_size != 0);
    QCOMPARE(decrypt_chunked(payload, _key), plain);

    // Seed 7 is odd and not 0, so this runs the in-place path with pieces of random size.
    const Outcome streamed = stream_decrypt(payload, _key, 7, chunk_data_size);
    QCOMPARE(streamed.error, QString());
    QCOMPARE(streamed.plain, plain);

    write_file(path(QStringLiteral("fixture.enc")), payload);
    decrypt_chunked_file(path(QStringLiteral("fixture.enc")), path(QStringLiteral("fixture.out")), _key);
    QCOMPARE(read_file(path(QStringLiteral("fixture.out"))), plain);

    // Our encryption of the same file has the same header and length.
    const QByteArray ours = encrypt_payload(plain, chunk_data_size);
    QCOMPARE(ours.left(CHUNK_HEADER_SIZE), payload.left(CHUNK_HEADER_SIZE));
    QCOMPARE(ours.size(), payload.size());
    // Ties the size prediction to a payload produced elsewhere, not just to this encryptor's own
    // output.
    QCOMPARE(chunked_encrypted_size(plain.size(), chunk_data_size), payload.size());
}

void TestE2eCrypto::wrap_round_trip() {
    const QByteArray key = generate_key();
    QCOMPARE(key.size(), 32);
    QVERIFY(generate_key() != key);

    const QString wrapped = wrap_key(key, QStringLiteral("mqtt-secret"));
    // 32 key bytes plus 28 bytes of overhead make 60, a multiple of 3, so Base64 gives exactly 80
    // characters and no padding.
    QCOMPARE(wrapped.size(), 80);
    QVERIFY(!wrapped.contains(u'='));
    // Wrapping the same key with the same password must give new output each time, so a wrapped
    // key cannot be compared as a string to see whether the key changed.
    QVERIFY(wrap_key(key, QStringLiteral("mqtt-secret")) != wrapped);
    QCOMPARE(unwrap_key(wrapped, QStringLiteral("mqtt-secret")), key);
    QVERIFY_THROWS_EXCEPTION(CryptoError, unwrap_key(wrapped, QStringLiteral("mqtt-secreT")));
    QVERIFY_THROWS_EXCEPTION(CryptoError, unwrap_key(wrapped, QString()));

    // Unwrapping does not check the length: what was wrapped comes back.
    const QByteArray short_key("sixteen byte key");
    QCOMPARE(unwrap_key(wrap_key(short_key, QStringLiteral("pw")), QStringLiteral("pw")), short_key);
}

void TestE2eCrypto::text_round_trip_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii") << QStringLiteral("hello clipboard");
    // Characters beyond the BMP take two QChars and four UTF-8 bytes each, which exposes code that
    // mixes up the two counts.
    QTest::newRow("beyond the BMP") << QStringLiteral("Grüße 🎉 𝄞 日本");
    // QString::fromUtf8 would drop a leading byte order mark.
    QTest::newRow("byte order mark and NUL") << (QString(QChar(0xFEFF)) + u"a" + QChar(0) + u"b");
    QTest::newRow("long") << QString(100000, QChar(0x00e9));
}

void TestE2eCrypto::text_round_trip() {
    QFETCH(QString, text);
    const QString first = encrypt_text(text, _key);
    const QString second = encrypt_text(text, _key);
    QVERIFY(first != second);
    QCOMPARE(decrypt_text(first, _key), text);
    QCOMPARE(decrypt_text(second, _key), text);

    // The length follows the UTF-8 byte count, not the character count.
    const qint64 n = text.toUtf8().size();
    // Adding 2 before dividing by 3 rounds up to whole Base64 groups. Empty text has 28 bytes: (0
    // + 28 + 2) / 3 = 10 groups, or 40 characters. The 15 ASCII bytes of "hello clipboard" give 45
    // / 3 = 15 groups, or 60.
    QCOMPARE(first.size(), 4 * ((n + 28 + 2) / 3));
    if (text.isEmpty()) {
        QCOMPARE(first.size(), 40);
        QVERIFY(first.endsWith(u"=="));
    }
}

void TestE2eCrypto::encrypt_text_rejects_unpaired_surrogate() {
    // 0xD83C is the first half of a surrogate pair and "b" cannot complete it, so the text has no
    // UTF-8 form. A plain toUtf8() would substitute something else, and the text would come back
    // changed without an error.
    const QString text = u"a" + QString(QChar(0xD83C)) + u"b";
    QVERIFY(error_of([&] { encrypt_text(text, _key); }).contains(u"surrogate"));
}

void TestE2eCrypto::decrypt_rejects_bad_input_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("message");
    // True for defects found before any decryption, in the Base64 or the length, which
    // decrypt_text and unwrap_key must report alike. The UTF-8 rows are false because an unwrapped
    // key is raw bytes, and those inputs are sealed with the account key, not with a password.
    QTest::addColumn<bool>("applies_to_unwrap");

    const QString empty_enc = encrypt_text(QString(), _key); // 40 characters ending "=="
    const QString enc = encrypt_text(QStringLiteral("some text"), _key);
    QTest::newRow("padding missing") << empty_enc.chopped(2) << "Invalid Base64" << true;
    QTest::newRow("padding short") << empty_enc.chopped(1) << "Invalid Base64" << true;
    // Swapping one character for another keeps the length a multiple of 4, so the row fails
    // because of the character and not the length. The next rows work the same way; the line break
    // row replaces two characters with two.
    QTest::newRow("character outside the alphabet") << (u"*" + enc.mid(1)) << "Invalid Base64" << true;
    QTest::newRow("url-safe alphabet") << (u"-" + enc.mid(1)) << "Invalid Base64" << true;
    QTest::newRow("line breaks") << (enc.left(20) + u"\r\n" + enc.mid(22)) << "Invalid Base64" << true;
    QTest::newRow("Latin-1 character") << (u"é" + enc.mid(1)) << "Invalid Base64" << true;
    // Unlike é in the row above, this character has no Latin-1 byte, so a conversion to Latin-1
    // loses it. It must still be refused as invalid Base64.
    QTest::newRow("CJK character") << (u"日" + enc.mid(1)) << "Invalid Base64" << true;
    QTest::newRow("padding inside") << (empty_enc + empty_enc) << "Invalid Base64" << true;
    QTest::newRow("empty") << QString() << "too short" << true;
    // 27 bytes encode to 36 characters without padding, so the Base64 is valid and only the
    // 28-byte minimum is missed, by one byte.
    QTest::newRow("27 bytes") << QString::fromLatin1(QByteArray(27, 'x').toBase64()) << "too short" << true;

    // Authentic ciphertexts whose plaintext is not UTF-8.
    const auto not_utf8 = [this](const char* bytes) {
        return QString::fromLatin1(encrypt_bytes(QByteArray(bytes), _key).toBase64());
    };
    QTest::newRow("lone continuation byte") << not_utf8("a\x80") << "UTF-8" << false;
    // C0 AF spells "/" (0x2F) in two bytes where one is enough, and UTF-8 allows only the shortest
    // form.
    QTest::newRow("overlong slash") << not_utf8("\xC0\xAF") << "UTF-8" << false;
    // ED A0 80 would decode to U+D800, a surrogate, which is not permitted in UTF-8.
    QTest::newRow("surrogate") << not_utf8("\xED\xA0\x80") << "UTF-8" << false;
    // F4 90 80 80 would decode to U+110000, one past the last code point.
    QTest::newRow("above U+10FFFF") << not_utf8("\xF4\x90\x80\x80") << "UTF-8" << false;
    // E2 announces three bytes, but the text ends after two.
    QTest::newRow("truncated sequence") << not_utf8("ok\xE2\x82") << "UTF-8" << false;
}

void TestE2eCrypto::decrypt_rejects_bad_input() {
    QFETCH(QString, input);
    QFETCH(QString, message);
    QFETCH(bool, applies_to_unwrap);
    const QString error = error_of([&] { decrypt_text(input, _key); });
    QVERIFY2(error.contains(message), qPrintable(error));
    if (applies_to_unwrap) {
        const QString unwrap_error = error_of([&] { unwrap_key(input, QStringLiteral("pw")); });
        QVERIFY2(unwrap_error.contains(message), qPrintable(unwrap_error));
    }
}

void TestE2eCrypto::any_changed_byte_fails_data() {
    QTest::addColumn<QString>("format");
    QTest::newRow("wrapped key") << "wrapped key";
    QTest::newRow("encrypted text") << "encrypted text";
    QTest::newRow("encrypted blob") << "encrypted blob";
}

// Flips one bit in every byte position of a sealed value and expects the authentication message
// each time, so no part of the format may be left unprotected or be reported differently. The
// three formats share one loop through the open callback.
void TestE2eCrypto::any_changed_byte_fails() {
    QFETCH(QString, format);
    const QString password = QStringLiteral("mqtt-secret");
    QByteArray sealed;
    std::function<void(const QByteArray&)> open;
    if (format == u"wrapped key") {
        // Works on decoded bytes and encodes them again for each attempt. The Base64 thus stays
        // valid, and a rejection has to come from the decryption.
        sealed = QByteArray::fromBase64(wrap_key(_key, password).toLatin1());
        open = [&](const QByteArray& b) { unwrap_key(QString::fromLatin1(b.toBase64()), password); };
    } else if (format == u"encrypted text") {
        sealed = QByteArray::fromBase64(encrypt_text(QStringLiteral("secret text"), _key).toLatin1());
        open = [&](const QByteArray& b) { decrypt_text(QString::fromLatin1(b.toBase64()), _key); };
    } else {
        sealed = encrypt_bytes(QByteArray("secret bytes"), _key);
        open = [&](const QByteArray& b) { decrypt_bytes(b, _key); };
    }
    // Runs outside error_of on purpose: if the unchanged value already failed, the loop below
    // would prove nothing.
    open(sealed); // intact: no exception

    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray changed = sealed;
        // The bit moves with the position, for example byte 10 gets mask 1 << 2 = 4. XOR with a
        // single bit always changes the byte.
        changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
        const QString error = error_of([&] { open(changed); });
        QVERIFY2(error.contains(u"wrong key or modified data"),
                 qPrintable(QStringLiteral("byte %1: %2").arg(i).arg(error)));
    }
}

void TestE2eCrypto::blob_sizes_and_keys() {
    const QByteArray empty_blob = encrypt_bytes(QByteArray(), _key);
    QCOMPARE(empty_blob.size(), 28);
    QCOMPARE(decrypt_bytes(empty_blob, _key), QByteArray());
    QVERIFY(error_of([&] { decrypt_bytes(empty_blob.left(27), _key); }).contains(u"too short"));

    const QByteArray data = make_data(5000, 1);
    const QByteArray blob = encrypt_bytes(data, _key);
    QCOMPARE(blob.size(), data.size() + 28);
    QVERIFY(blob != encrypt_bytes(data, _key));
    QCOMPARE(decrypt_bytes(blob, _key), data);
    QVERIFY(error_of([&] { decrypt_bytes(blob, generate_key()); }).contains(u"wrong key"));
    // A key of the wrong length has its own message, distinct from the one for a wrong key of the
    // right length.
    QVERIFY(error_of([&] { decrypt_bytes(blob, _key.left(16)); }).contains(u"32 bytes"));
    QVERIFY(error_of([&] { encrypt_bytes(data, QByteArray()); }).contains(u"32 bytes"));
}

// The expected sizes follow 12 header bytes + plaintext + 28 bytes for each started chunk. For 10
// MiB in 4 MiB chunks that is 12 + 10485760 + 3 * 28 = 10485856.
void TestE2eCrypto::encrypted_size_table_data() {
    QTest::addColumn<qint64>("plaintext_size");
    QTest::addColumn<qint64>("chunk_data_size");
    QTest::addColumn<qint64>("expected");
    // An empty plaintext has no chunk at all, only the header.
    QTest::newRow("empty") << qint64(0) << CHUNK_DATA_SIZE << qint64(12);
    QTest::newRow("1 byte") << qint64(1) << CHUNK_DATA_SIZE << qint64(41);
    QTest::newRow("one short of a chunk") << qint64(4194303) << CHUNK_DATA_SIZE << qint64(4194343);
    QTest::newRow("exactly one chunk") << qint64(4194304) << CHUNK_DATA_SIZE << qint64(4194344);
    QTest::newRow("one byte over") << qint64(4194305) << CHUNK_DATA_SIZE << qint64(4194373);
    QTest::newRow("10 MiB") << qint64(10485760) << CHUNK_DATA_SIZE << qint64(10485856);
    // Covers results beyond 32 bits: 2048 chunks add 57344 bytes, plus the 12 of the header.
    QTest::newRow("8 GiB") << (qint64(8) << 30) << CHUNK_DATA_SIZE << qint64(8589991948);
    QTest::newRow("1 KiB chunks") << qint64(3372) << qint64(1024) << qint64(3496);
    QTest::newRow("1-byte chunks") << qint64(3) << qint64(1) << qint64(99);
}

void TestE2eCrypto::encrypted_size_table() {
    QFETCH(qint64, plaintext_size);
    QFETCH(qint64, chunk_data_size);
    QFETCH(qint64, expected);
    QCOMPARE(chunked_encrypted_size(plaintext_size, chunk_data_size), expected);
}

void TestE2eCrypto::iterator_pieces_data() {
    QTest::addColumn<qint64>("file_size");
    QTest::addColumn<qint64>("chunk_data_size");
    QTest::addColumn<QList<qint64>>("piece_sizes");
    QTest::newRow("empty file") << qint64(0) << CHUNK_DATA_SIZE << QList<qint64>{12};
    QTest::newRow("exactly one chunk") << qint64(4194304) << CHUNK_DATA_SIZE << QList<qint64>{12, 4194332};
    QTest::newRow("one byte over a chunk") << qint64(4194305) << CHUNK_DATA_SIZE << QList<qint64>{12, 4194332, 29};
    // 3372 bytes are three chunks of 1024 and a rest of 300; with 28 bytes added to each, the
    // pieces are 1052, 1052, 1052 and 328.
    QTest::newRow("1 KiB chunks") << qint64(3372) << qint64(1024) << QList<qint64>{12, 1052, 1052, 1052, 328};
}

void TestE2eCrypto::iterator_pieces() {
    QFETCH(qint64, file_size);
    QFETCH(qint64, chunk_data_size);
    QFETCH(QList<qint64>, piece_sizes);
    const QByteArray plain = make_data(file_size, 2);
    const QString file = path(QStringLiteral("iter.bin"));
    write_file(file, plain);

    // Caller holds every piece: no buffer may be reused under it.
    const QList<QByteArray> pieces = encrypted_pieces(file, _key, chunk_data_size);
    QList<qint64> sizes;
    QByteArray payload;
    for (const QByteArray& piece : pieces) {
        sizes.append(piece.size());
        payload += piece;
    }
    QCOMPARE(sizes, piece_sizes);
    QCOMPARE(pieces.first(), chunked_header(quint32(chunk_data_size)));
    QCOMPARE(payload.size(), chunked_encrypted_size(file_size, chunk_data_size));
    QCOMPARE(decrypt_chunked(payload, _key), plain);

    // Caller drops each piece before asking for the next: buffers are reused.
    ChunkedFileEncryptor it = encrypt_file_chunked_iter(file, _key, chunk_data_size);
    QByteArray second;
    for (int i = 0; i < piece_sizes.size(); ++i)
        second += it.next();
    // Asked twice because the end must be stable: further calls keep returning an empty piece and
    // neither fail nor start over.
    QCOMPARE(it.next(), QByteArray());
    QCOMPARE(it.next(), QByteArray());
    QCOMPARE(second.size(), payload.size());
    // The payloads differ because each chunk is encrypted with a fresh nonce. An empty file yields
    // just the fixed header, so there both runs are equal.
    if (file_size > 0)
        QVERIFY(second != payload);
    QCOMPARE(decrypt_chunked(second, _key), plain);
}

void TestE2eCrypto::iterator_failures() {
    ChunkedFileEncryptor missing = encrypt_file_chunked_iter(path(QStringLiteral("missing")), _key);
    QCOMPARE(missing.next(), chunked_header(quint32(CHUNK_DATA_SIZE))); // before opening the file
    // The second call is the first to need the file. The same call is repeated below to show that
    // the error persists and is not turned into an empty piece, which a caller would take for a
    // normal end.
    QVERIFY(error_of([&] { missing.next(); }).contains(u"Could not open"));
    QVERIFY(error_of([&] { missing.next(); }).contains(u"Could not open"));

    const QString file = path(QStringLiteral("small.bin"));
    write_file(file, "data");
    // Bad chunk sizes and keys are refused when the iterator is created, unlike a missing file,
    // which is noticed only in next().
    QVERIFY(error_of([&] { encrypt_file_chunked_iter(file, _key, 0); }).contains(u"Chunk size 0"));
    QVERIFY(!error_of([&] { encrypt_file_chunked_iter(file, _key, MAX_CHUNK_DATA_SIZE + 1); }).isEmpty());
    QVERIFY(error_of([&] { encrypt_file_chunked_iter(file, QByteArray(31, 'k')); }).contains(u"32 bytes"));
    QVERIFY(!error_of([&] { chunked_encrypted_size(-1); }).isEmpty());
    // Chunk sizes outside what the decoders take, up to the largest qint64 (which overflowed before the
    // check), are refused with the encoder's message.
    for (const qint64 chunk :
         {qint64(0), qint64(-1), MAX_CHUNK_DATA_SIZE + 1, qint64(1) << 62,
          std::numeric_limits<qint64>::max() - CHUNK_OVERHEAD + 1, std::numeric_limits<qint64>::max()}) {
        // The fifth value in the list is the smallest for which adding CHUNK_OVERHEAD exceeds
        // qint64, so the range check has to come before that addition.
        QVERIFY2(error_of([&] { chunked_encrypted_size(10, chunk); }).contains(u"not supported"),
                 qPrintable(QString::number(chunk)));
        // With both arguments out of range the chunk size is reported, not the plaintext size,
        // which fixes the order of the two checks.
        QVERIFY(error_of([&] {
                    chunked_encrypted_size(std::numeric_limits<qint64>::max(), chunk);
                }).contains(u"not supported"));
    }
    // The limit itself is allowed: one chunk holds all 10 bytes, giving 12 + 10 + 28 = 50.
    QCOMPARE(chunked_encrypted_size(10, MAX_CHUNK_DATA_SIZE), 50);
    QVERIFY(error_of([&] { chunked_encrypted_size(std::numeric_limits<qint64>::max()); }).contains(u"too large"));
}

void TestE2eCrypto::iterator_closes_file() {
#ifndef Q_OS_LINUX
    QSKIP("counts open descriptors through /proc/self/fd");
#endif
    // Reading the directory opens a descriptor too, but it is part of every count, so differences
    // stay correct. QDir::System includes entries that lead to pipes, sockets or devices, which
    // would otherwise be left out.
    const auto open_fds = [] {
        return QDir(QStringLiteral("/proc/self/fd"))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
            .size();
    };
    const QString file = path(QStringLiteral("fds.bin"));
    write_file(file, make_data(3000, 3));
    const qsizetype before = open_fds();
    {
        ChunkedFileEncryptor abandoned = encrypt_file_chunked_iter(file, _key, 1024);
        // The first call returns the header without opening the file. It takes the second one to
        // get a descriptor that the end of the block must release.
        abandoned.next();
        abandoned.next();
        QCOMPARE(open_fds(), before + 1);
    }
    QCOMPARE(open_fds(), before);

    ChunkedFileEncryptor finished = encrypt_file_chunked_iter(file, _key, 1024);
    while (!finished.next().isEmpty()) {
    }
    // The finished iterator is still in scope, so the file must have been closed on reaching the
    // end and not by the destructor.
    QCOMPARE(open_fds(), before);
}

void TestE2eCrypto::chunked_decoders_agree_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain"); // expected plaintext when error is empty
    QTest::addColumn<QString>("error");    // expected message part

    // Must equal the chunk size that chunked_decoders_agree passes to stream_decrypt, as its sink
    // refuses larger deliveries.
    const qint64 c = 1024;
    const QByteArray short_plain = make_data(3 * c + 300, 4); // short last chunk
    const QByteArray full_plain = make_data(2 * c, 5);        // full last chunk
    const QByteArray short_payload = encrypt_payload(short_plain, c);
    const QByteArray full_payload = encrypt_payload(full_plain, c);
    const QByteArray header = chunked_header(quint32(c));
    const QString auth = QStringLiteral("failed authentication");
    const auto flipped = [](QByteArray data, qsizetype at) {
        data[at] = static_cast<char>(data[at] ^ 0x10);
        return data;
    };

    QTest::newRow("short last chunk") << short_payload << _key << short_plain << QString();
    QTest::newRow("full last chunk") << full_payload << _key << full_plain << QString();
    QTest::newRow("header only") << header << _key << QByteArray() << QString();
    QTest::newRow("wrong key") << short_payload << generate_key() << QByteArray() << auth;

    QTest::newRow("empty") << QByteArray() << _key << QByteArray() << "Not chunked format";
    QTest::newRow("7 bytes of the magic") << header.left(7) << _key << QByteArray() << "Not chunked format";
    QTest::newRow("other magic") << flipped(short_payload, 3) << _key << QByteArray() << "Not chunked format";
    QTest::newRow("encrypted blob") << encrypt_bytes(short_plain, _key) << _key << QByteArray() << "Not chunked format";
    // All 8 bytes of the magic are present, so the format is recognized and the message changes to
    // one about the incomplete header.
    QTest::newRow("magic only") << header.left(8) << _key << QByteArray() << "inside its header";
    QTest::newRow("header cut short") << header.left(11) << _key << QByteArray() << "inside its header";

    // Fewer than 28 bytes after the header or a full chunk cannot be a chunk and are ignored.
    QTest::newRow("27 stray bytes after the header")
        << QByteArray(header + QByteArray(27, 's')) << _key << QByteArray() << QString();
    // 28 bytes are enough for a chunk with empty plaintext, so they are no longer ignored but
    // decrypted, and fail.
    QTest::newRow("28 stray bytes after the header")
        << QByteArray(header + QByteArray(28, 's')) << _key << QByteArray() << auth;
    QTest::newRow("1 stray byte after a full chunk")
        << QByteArray(full_payload + "s") << _key << full_plain << QString();
    QTest::newRow("27 stray bytes after a full chunk")
        << QByteArray(full_payload + QByteArray(27, 's')) << _key << full_plain << QString();
    QTest::newRow("28 stray bytes after a full chunk")
        << QByteArray(full_payload + QByteArray(28, 's')) << _key << QByteArray() << auth;
    // After a short chunk they become part of it.
    QTest::newRow("1 stray byte after a short chunk")
        << QByteArray(short_payload + "s") << _key << QByteArray() << auth;

    QTest::newRow("short chunk cut by one byte") << short_payload.chopped(1) << _key << QByteArray() << auth;
    QTest::newRow("full chunk cut by one byte") << full_payload.chopped(1) << _key << QByteArray() << auth;
    // A payload that ends on a chunk border is accepted, since the format has no end mark: without
    // its last 1052 bytes it decodes to the first 1024 bytes of plaintext.
    QTest::newRow("last chunk dropped") << full_payload.chopped(c + 28) << _key << full_plain.left(c) << QString();
    const qsizetype first_chunk = CHUNK_HEADER_SIZE;
    // Skips three full chunks: 12 + 3 * 1052 = 3168. The 328 bytes of the short chunk follow, up
    // to the payload's end at 3496, so offset 100 into it is still ciphertext.
    const qsizetype last_chunk = CHUNK_HEADER_SIZE + 3 * (c + 28);
    QTest::newRow("bit flip in a nonce") << flipped(short_payload, first_chunk + 5) << _key << QByteArray() << auth;
    QTest::newRow("bit flip in ciphertext")
        << flipped(short_payload, first_chunk + 500) << _key << QByteArray() << auth;
    QTest::newRow("bit flip in a tag") << flipped(short_payload, first_chunk + c + 20) << _key << QByteArray() << auth;
    QTest::newRow("bit flip in the last chunk")
        << flipped(short_payload, last_chunk + 100) << _key << QByteArray() << auth;
    // With 1025 in the header the decoder takes 1053 bytes as the first chunk, one of them from
    // the next chunk, so authentication fails although no chunk was altered.
    QTest::newRow("chunk size changed") << QByteArray(chunked_header(quint32(c + 1)) + short_payload.mid(12)) << _key
                                        << QByteArray() << auth;

    // Chunk sizes that a streaming decoder cannot buffer, or that cannot make progress.
    QTest::newRow("chunk size 0") << QByteArray(chunked_header(0) + QByteArray(56, 'z')) << _key << QByteArray()
                                  << "Chunk size 0 ";
    // The space at the end of the expected text makes the number match in full, so a message with
    // more digits would not pass.
    QTest::newRow("chunk size just over the limit")
        << QByteArray(chunked_header(quint32(MAX_CHUNK_DATA_SIZE + 1)) + short_payload.mid(12)) << _key << QByteArray()
        << "Chunk size 67108865 ";
    // The header alone is enough for the refusal; no chunk data follows it.
    QTest::newRow("chunk size 4 GiB - 1")
        << chunked_header(0xffffffffu) << _key << QByteArray() << "Chunk size 4294967295 ";
    // Shows that the limit is accepted without needing a 64 MiB payload: the 27 bytes are too few
    // for a chunk and are ignored, leaving an empty plaintext.
    QTest::newRow("chunk size at the limit")
        << QByteArray(chunked_header(quint32(MAX_CHUNK_DATA_SIZE)) + QByteArray(27, 's')) << _key << QByteArray()
        << QString();
}

// decrypt_chunked, the streaming decoder fed in pieces of every kind, and decrypt_chunked_file
// accept the same payloads and fail with the same message.
void TestE2eCrypto::chunked_decoders_agree() {
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QString, error);

    Outcome whole;
    // This decoder is the reference. Its error is matched against the table by part of the text,
    // while the other decoders must repeat its full message exactly.
    whole.error = error_of([&] { whole.plain = decrypt_chunked(data, key); });
    if (error.isEmpty()) {
        QCOMPARE(whole.error, QString());
        QCOMPARE(whole.plain, plain);
    } else {
        QVERIFY2(whole.error.contains(error), qPrintable(whole.error));
    }

    // Seed 0 goes byte by byte, 2 and 4 use feed, and 1, 3 and 5 use feed_in_place, each with its
    // own split points.
    for (quint32 seed : {0u, 1u, 2u, 3u, 4u, 5u}) {
        const Outcome streamed = stream_decrypt(data, key, seed, 1024);
        QCOMPARE(streamed.error, whole.error);
        if (error.isEmpty())
            QCOMPARE(streamed.plain, plain);
    }
    Outcome one_piece;
    one_piece.error = error_of([&] {
        ChunkedDecryptor decryptor(key, [&](const char* p, qint64 n) { one_piece.plain.append(p, n); });
        decryptor.feed(data);
        decryptor.finish();
    });
    QCOMPARE(one_piece.error, whole.error);

    // The file variant writes all or nothing.
    const QString in = path(QStringLiteral("agree.enc"));
    const QString out = path(QStringLiteral("agree.out"));
    write_file(in, data);
    // The output file exists beforehand, so a failed run can be seen to leave the old content
    // alone and a good run to replace it.
    write_file(out, "previous content");
    QCOMPARE(error_of([&] { decrypt_chunked_file(in, out, key); }), whole.error);
    QCOMPARE(read_file(out), error.isEmpty() ? plain : QByteArray("previous content"));
    // Only agree.enc and agree.out may remain. A leftover temporary file named after the output
    // would raise the count.
    QCOMPARE(QDir(_dir.path()).entryList(QDir::Files).filter(QStringLiteral("agree")).size(), 2);
}

void TestE2eCrypto::streaming_decoder_state() {
    // 2500 bytes make chunks of 1024, 1024 and 452, so the payload has borders at 12, 1064 and
    // 2116 and ends at 2596. The offsets below are taken from these.
    const QByteArray plain = make_data(2500, 6);
    const QByteArray payload = encrypt_payload(plain, 1024);
    QByteArray out;
    ChunkedDecryptor decryptor(_key, [&](const char* p, qint64 n) { out.append(p, n); });
    QCOMPARE(decryptor.next_unit_size(), 12);
    decryptor.feed(payload.left(5));
    QCOMPARE(decryptor.next_unit_size(), 7);
    // Crosses a border in one call: 7 bytes complete the header and 10 already belong to the first
    // chunk, so 1042 of its 1052 bytes remain.
    decryptor.feed(payload.mid(5, 7 + 10));
    QCOMPARE(decryptor.next_unit_size(), 1052 - 10);
    // Offset 22 plus 1042 bytes ends exactly at 1064, the border after the first chunk.
    decryptor.feed(payload.mid(22, 1042));
    QCOMPARE(out, plain.left(1024)); // handed over as soon as the chunk authenticated
    // Brings the second full chunk and the 480 bytes of the short one. finish() then marks the
    // end, and feeding afterwards is an error.
    decryptor.feed(payload.mid(1064));
    decryptor.finish();
    QCOMPARE(out, plain);
    QVERIFY(error_of([&] { decryptor.feed("x", 1); }).contains(u"finished"));

    // A failure sticks.
    ChunkedDecryptor failing(_key, [](const char*, qint64) {});
    // Eight wrong bytes are enough to be refused during feed, before the header is complete.
    const QString first = error_of([&] { failing.feed(QByteArrayView("XSTRELV1")); });
    QCOMPARE(first, QStringLiteral("Not chunked format"));
    // Even a valid payload gets the first error again, so a caller that ignored one failure cannot
    // go on with the same object.
    QCOMPARE(error_of([&] { failing.feed(payload); }), first);
    QCOMPARE(error_of([&] { failing.finish(); }), first);

    // The key length is checked in the constructor, before any data arrives.
    QVERIFY(error_of([&] { ChunkedDecryptor(QByteArray(8, 'k'), [](const char*, qint64) {}); }).contains(u"32 bytes"));
}

// Supplies a main() without a GUI application, so the tests need no display. The .moc include
// after it is required because a class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestE2eCrypto)
#include "test_e2e_crypto.moc"
