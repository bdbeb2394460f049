#pragma once

// Channel messages: the small JSON objects that devices exchange on the account topic and on wormhole
// topics. Every message kind is built here, with its keys in their fixed order, ", " and ": " between
// items and non-ASCII characters escaped, so the text is pure ASCII. Reading accepts any JSON object,
// in any key order, escaped or not. Pure functions; safe from any thread.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace ostrelo::channel {

// `seals`: this device binds every clipboard message it sends (the key `seal`); a receiver that knows it
// refuses a message of this device without one.
QString presence(const QString& from, bool seals = false);
QString presence_request(const QString& from);
// A device going offline: sent when it quits, and left with the broker as its will for a lost connection.
// Peers that do not know the type drop it.
QString presence_offline(const QString& from);
// Version 2: the text encrypted under the account key (`enc`); never carries the plain text.
// `seal`, when given: the sealed binding of the message to its sender and time (see ClipboardController).
QString clipboard_encrypted(const QString& from, const QString& enc, const QString& seal = QString());
// Sent by a device without an account key.
QString clipboard_plain(const QString& from, const QString& text);
// `lan_url` is always present, null when the sender offers none. `receipts`: the sender understands
// delivery receipts and upload requests (the key `receipts`, written only when true).
// `size`: the file's size in bytes (the key `size`, which a receiver that knows it checks the file against).
QString file_request(const QString& from, const QString& to, const QString& file_id, const QString& filename,
                     const QString& ack_topic, const QString& token, const std::optional<QString>& lan_url,
                     bool receipts = false, std::optional<qint64> size = std::nullopt);
// `receiver_lan_url` only while the receiver's LAN server runs. `receipts`: the receiver sends a
// file_receipt once it has the file or has given up on it (the key `receipts`, written only when true).
QString file_ack(const QString& from, const QString& to, const QString& file_id,
                 const std::optional<QString>& receiver_lan_url, bool receipts = false);

// What a sender tells a receiver that sends receipts, in its file_ready: whether the relay holds a copy
// and whether it uploads one when asked (not in "lan only" mode).
struct ReadyOffer {
    bool relay_copy = false;
    bool upload_on_request = false;
};
// `lan_url` only when the sender offered one; `offer` only to a receiver that announced receipts.
QString file_ready(const QString& from, const QString& to, const QString& file_id, const QString& token,
                   const std::optional<QString>& lan_url, const std::optional<ReadyOffer>& offer = std::nullopt);

// Receiver → sender, after the file was saved (`saved`) or given up on for good (with a `reason`).
QString file_receipt(const QString& from, const QString& to, const QString& file_id, bool saved,
                     const QString& reason = QString());
// Receiver → sender: the LAN copy could not be fetched and the relay holds none; please upload it.
QString file_upload_request(const QString& from, const QString& to, const QString& file_id);

// Receipt outcomes.
inline constexpr char RECEIPT_SAVED[] = "saved";
inline constexpr char RECEIPT_FAILED[] = "failed";

// The channel message in `payload`, or nothing when it is not a JSON object. Keys that are not printable
// ASCII are dropped at every depth.
std::optional<QJsonObject> parse(const QString& payload);

} // namespace ostrelo::channel
