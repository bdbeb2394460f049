#pragma once

// Channel messages: the small JSON objects that devices exchange on the account topic and on wormhole
// topics. Every message kind is built here, with its keys in their fixed order, ", " and ": " between
// items and non-ASCII characters escaped, so the text is pure ASCII. Reading accepts any JSON object,
// in any key order, escaped or not. Pure functions; safe from any thread.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace ostrelo::channel {

QString presence(const QString& from);
QString presence_request(const QString& from);
// Version 2: the text encrypted under the account key (`enc`); never carries the plain text.
QString clipboard_encrypted(const QString& from, const QString& enc);
// Sent by a device without an account key.
QString clipboard_plain(const QString& from, const QString& text);
// `lan_url` is always present, null when the sender offers none.
QString file_request(const QString& from, const QString& to, const QString& file_id, const QString& filename,
                     const QString& ack_topic, const QString& token, const std::optional<QString>& lan_url);
// `receiver_lan_url` only while the receiver's LAN server runs.
QString file_ack(const QString& from, const QString& to, const QString& file_id,
                 const std::optional<QString>& receiver_lan_url);
// `lan_url` only when the sender offered one.
QString file_ready(const QString& from, const QString& to, const QString& file_id, const QString& token,
                   const std::optional<QString>& lan_url);

// The payload as a JSON object, or nothing when it is not one.
std::optional<QJsonObject> parse(const QString& payload);

} // namespace ostrelo::channel
