#include "ostrelo/router.h"

#include "ostrelo/channel.h"

namespace ostrelo {

RouteDecision route(const QString& topic, const QString& text, const RouteState& state) {
    RouteDecision decision;
    if (state.own_device_id.isEmpty()) {
        return decision; // signed out: a late delivery of the ended session
    }
    // Any other topic is a shared one (a wormhole's), whose members may belong to other accounts.
    const bool on_account = !state.account_topic.isEmpty() && topic == state.account_topic;
    const std::optional<QJsonObject> parsed = channel::parse(text);
    if (!parsed) {
        return decision;
    }
    decision.message = *parsed;
    const QString type = parsed->value(QStringLiteral("type")).toString();
    decision.sender = parsed->value(QStringLiteral("from")).toString();
    const QString& own = state.own_device_id;
    const bool from_self = decision.sender == own;

    if (type == QLatin1String("presence")) {
        if (!decision.sender.isEmpty() && !from_self) {
            decision.action = RouteAction::record_presence;
        }
        return decision;
    }
    if (type == QLatin1String("presence_offline")) {
        if (!decision.sender.isEmpty() && !from_self) {
            decision.action = RouteAction::record_absence;
        }
        return decision;
    }
    if (type == QLatin1String("presence_request")) {
        if (!from_self) {
            decision.action = RouteAction::answer_presence;
        }
        return decision;
    }
    if (type == QLatin1String("clipboard")) {
        // Members of a wormhole may belong to other accounts: never their clipboard.
        if (on_account) {
            decision.action = from_self ? RouteAction::clipboard_echo : RouteAction::clipboard_remote;
        }
        return decision;
    }
    if (from_self) {
        return decision; // the echo of this device's own transfer messages
    }
    if (type == QLatin1String("file_ack")) {
        decision.action = RouteAction::file_ack;
        const QString file_id = parsed->value(QStringLiteral("file_id")).toString();
        decision.shows_sending = !file_id.isEmpty() && state.pending_sends.contains(file_id);
    } else if (type == QLatin1String("file_request")) {
        // On a shared topic only a request addressed to this device is taken.
        if (on_account || parsed->value(QStringLiteral("to")).toString() == own) {
            decision.action = RouteAction::file_request;
        }
    } else if (type == QLatin1String("file_ready")) {
        decision.action = RouteAction::file_ready;
    } else if (type == QLatin1String("file_receipt") || type == QLatin1String("file_upload_request")) {
        // Only to this device, from the device a file was offered to, for that file.
        const QJsonValue to = parsed->value(QStringLiteral("to"));
        const QJsonValue file_id = parsed->value(QStringLiteral("file_id"));
        const bool from_receiver = file_id.isString() && !decision.sender.isEmpty() &&
                                   state.send_targets.value(file_id.toString()) == decision.sender;
        if (to.isString() && to.toString() == own && from_receiver) {
            decision.action =
                type == QLatin1String("file_receipt") ? RouteAction::file_receipt : RouteAction::file_upload_request;
        }
    }
    return decision;
}

} // namespace ostrelo
