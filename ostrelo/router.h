#pragma once

// Where an incoming channel message goes, decided from the message and the session's state alone, so
// that the rules can be checked without a connection. The session acts on the decision.

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

namespace ostrelo {

struct RouteState {
    QString own_device_id;       // empty while signed out: nothing is routed
    QString account_topic;       // empty while the topic template is unknown
    QSet<QString> pending_sends; // file ids this device announced and still sends
    // File id → the device it was offered to; receipts and upload requests count only from that device.
    QHash<QString, QString> send_targets;
};

enum class RouteAction {
    drop,
    record_presence,  // another device is online now
    record_absence,   // another device went offline (it quit, or the broker published its will)
    answer_presence,  // publish this device's presence
    clipboard_echo,   // this device's own clipboard message: shown as the last one sent
    clipboard_remote, // another device's clipboard text
    file_ack,
    file_request,
    file_ready,
    file_receipt,        // a receiver's receipt for one of this device's sends
    file_upload_request, // a receiver asks for a relay copy of one of this device's sends
};

struct RouteDecision {
    RouteAction action = RouteAction::drop;
    QJsonObject message;
    QString sender;
    // file_ack only: it names one of this device's pending sends, so the progress shows the send again.
    bool shows_sending = false;
};

// `text` as it arrived on `topic`. Clipboard texts are left to the caller to decrypt.
RouteDecision route(const QString& topic, const QString& text, const RouteState& state);

} // namespace ostrelo
