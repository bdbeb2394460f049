// The broker's sender check against the client's reading of the same bytes: whatever the check passes as
// naming a session must reach a client (strict UTF-8, then Qt's JSON parser, as the MQTT client and the
// router read it) as nothing at all or as one object whose `from` is exactly that session's id. The check
// may refuse more than clients would read, and pass what they drop (Qt refuses numbers beyond a double's
// range), never pass what they would read as coming from someone else.

#include "ostrelo/channel.h"
#include "service/channel_sender.h"
#include "tests/fuzz/targets/fuzz_support.h"

#include <QStringDecoder>

namespace {

using ostrelo::fuzz::check;

// What the MQTT client hands to the router: the payload decoded as UTF-8, or nothing when it is not UTF-8.
std::optional<QString> as_client_reads(const char* data, qsizetype size) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(data, size));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    const std::string_view payload(bytes, size);
    for (const char* id : {"dev-1", "dev-2", ""}) {
        if (ostrelo::service::channel_sender(payload, id) != ostrelo::service::ChannelSender::own) {
            continue;
        }
        const auto text = as_client_reads(bytes, static_cast<qsizetype>(size));
        const auto message = text ? ostrelo::channel::parse(*text) : std::nullopt;
        if (!message) {
            continue; // dropped by the client
        }
        const QJsonValue from = message->value(QLatin1String("from"));
        check(from.isString() && from.toString() == QString::fromUtf8(id),
              "passed as naming " + std::string(id) + " but the client reads another sender");
    }
    return 0;
}
