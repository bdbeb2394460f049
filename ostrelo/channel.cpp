/*
 * Builds the JSON texts that devices send each other about presence, clipboard contents and file
 * transfers, and reads such texts back. A builder fills an object, adds optional fields only when
 * they apply and serialises it through one shared function that fixes the key order. In the other
 * direction, the text is parsed and stripped of keys outside printable ASCII before the caller
 * sees it. Nothing here sends anything or keeps state between calls.
 */
#include "ostrelo/channel.h"

#include "ostrelo/json_writer.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace ostrelo::channel {
namespace {

// Every key of every message kind, in the order the kinds list them; each kind uses a subsequence.
const QStringList KEY_ORDER = {
    QStringLiteral("v"),
    QStringLiteral("type"),
    QStringLiteral("from"),
    QStringLiteral("to"),
    QStringLiteral("file_id"),
    QStringLiteral("filename"),
    QStringLiteral("ack_topic"),
    QStringLiteral("token"),
    QStringLiteral("lan_url"),
    QStringLiteral("receiver_lan_url"),
    QStringLiteral("enc"),
    QStringLiteral("text"),
    QStringLiteral("outcome"),
    QStringLiteral("reason"),
    QStringLiteral("receipts"),
    QStringLiteral("relay_copy"),
    QStringLiteral("upload_on_request"),
};

// fromLatin1 makes one character of each byte, so this relies on write_json giving pure ASCII; a
// raw two-byte UTF-8 "é" would come out as two characters.
QString write(const QJsonObject& message) {
    return QString::fromLatin1(write_json(message, KEY_ORDER));
}

} // namespace

QString presence(const QString& from, bool seals) {
    QJsonObject message{{"type", "presence"}, {"from", from}};
    // The key is left out rather than written as false, so its absence is how a reader learns that
    // the sender does not seal.
    if (seals) {
        message.insert(QStringLiteral("seal"), true);
    }
    return write(message);
}

QString presence_offline(const QString& from) {
    return write({{"type", "presence_offline"}, {"from", from}});
}

QString presence_request(const QString& from) {
    return write({{"type", "presence_request"}, {"from", from}});
}

// Shares the type "clipboard" with clipboard_plain; a reader tells them apart by "v" and by "enc"
// in place of "text". "seal" is a string here but a boolean in a presence message, so check the
// type first.
QString clipboard_encrypted(const QString& from, const QString& enc, const QString& seal) {
    QJsonObject message{{"v", 2}, {"type", "clipboard"}, {"from", from}, {"enc", enc}};
    if (!seal.isEmpty()) {
        message.insert(QStringLiteral("seal"), seal);
    }
    return write(message);
}

QString clipboard_plain(const QString& from, const QString& text) {
    return write({{"type", "clipboard"}, {"from", from}, {"text", text}});
}

QString file_request(const QString& from, const QString& to, const QString& file_id, const QString& filename,
                     const QString& ack_topic, const QString& token, const std::optional<QString>& lan_url,
                     bool receipts, std::optional<qint64> size) {
    // "lan_url" is present even without a value, then as null, whereas file_ready leaves the key
    // out.
    QJsonObject message{{"type", "file_request"},
                        {"from", from},
                        {"to", to},
                        {"file_id", file_id},
                        {"filename", filename},
                        {"ack_topic", ack_topic},
                        {"token", token},
                        {"lan_url", lan_url ? QJsonValue(*lan_url) : QJsonValue(QJsonValue::Null)}};
    if (receipts) {
        message.insert(QStringLiteral("receipts"), true);
    }
    // Tests whether a size was given, not whether it is zero, so an empty file still announces
    // "size": 0.
    if (size) {
        // JSON numbers are handled as doubles, which are exact for whole numbers up to 2^53
        // (9007199254740992); a larger byte count may be rounded.
        message.insert(QStringLiteral("size"), static_cast<double>(*size));
    }
    return write(message);
}

QString file_ack(const QString& from, const QString& to, const QString& file_id,
                 const std::optional<QString>& receiver_lan_url, bool receipts) {
    QJsonObject message{{"type", "file_ack"}, {"from", from}, {"to", to}, {"file_id", file_id}};
    // Only nullopt drops the key; an optional that holds an empty string is still sent as "".
    if (receiver_lan_url) {
        message.insert(QStringLiteral("receiver_lan_url"), *receiver_lan_url);
    }
    if (receipts) {
        message.insert(QStringLiteral("receipts"), true);
    }
    return write(message);
}

QString file_ready(const QString& from, const QString& to, const QString& file_id, const QString& token,
                   const std::optional<QString>& lan_url, const std::optional<ReadyOffer>& offer) {
    QJsonObject message{{"type", "file_ready"}, {"from", from}, {"to", to}, {"file_id", file_id}, {"token", token}};
    if (lan_url) {
        message.insert(QStringLiteral("lan_url"), *lan_url);
    }
    // The two fields travel together or not at all, so a reader that finds one can expect the
    // other.
    if (offer) {
        message.insert(QStringLiteral("relay_copy"), offer->relay_copy);
        message.insert(QStringLiteral("upload_on_request"), offer->upload_on_request);
    }
    return write(message);
}

QString file_receipt(const QString& from, const QString& to, const QString& file_id, bool saved,
                     const QString& reason) {
    QJsonObject message{{"type", "file_receipt"},
                        {"from", from},
                        {"to", to},
                        {"file_id", file_id},
                        {"outcome", QString::fromLatin1(saved ? RECEIPT_SAVED : RECEIPT_FAILED)}};
    // `reason` is ignored for a saved file and written for a failed one even when it is empty.
    if (!saved) {
        message.insert(QStringLiteral("reason"), reason);
    }
    return write(message);
}

QString file_upload_request(const QString& from, const QString& to, const QString& file_id) {
    return write({{"type", "file_upload_request"}, {"from", from}, {"to", to}, {"file_id", file_id}});
}

namespace {

// Accepts 0x20 (space) to 0x7e (~). An empty key passes as well, since all_of is true for an empty
// range.
bool printable_ascii(const QString& key) {
    return std::all_of(key.cbegin(), key.cend(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

// Every key of the channel messages is a printable ASCII name. Others (invalid UTF-8 turned into U+FFFD,
// surrogates, control characters) name nothing anyone reads, and Qt's object does not even order them
// consistently; they are dropped, at every depth.
QJsonValue without_foreign_keys(const QJsonValue& value);

QJsonObject without_foreign_keys(const QJsonObject& object) {
    QJsonObject kept;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // A rejected key takes its whole value with it: {"type": "x", "é": {"a": 1}} becomes
        // {"type": "x"}.
        if (printable_ascii(it.key())) {
            kept.insert(it.key(), without_foreign_keys(it.value()));
        }
    }
    return kept;
}

// Calls itself and the object overload in turn to reach every depth. Arrays keep their length and
// order, and strings pass unchanged whatever characters they hold, because only keys are filtered.
QJsonValue without_foreign_keys(const QJsonValue& value) {
    if (value.isObject()) {
        return without_foreign_keys(value.toObject());
    }
    if (value.isArray()) {
        QJsonArray kept;
        for (const QJsonValue& item : value.toArray()) {
            kept.append(without_foreign_keys(item));
        }
        return kept;
    }
    return value;
}

} // namespace

// Broken JSON and a top-level array such as [] give nullopt, but {} gives an empty object. Neither
// the type nor the fields a type needs are checked, so that is left to the caller.
std::optional<QJsonObject> parse(const QString& payload) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return without_foreign_keys(document.object());
}

} // namespace ostrelo::channel
