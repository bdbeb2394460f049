// Channel messages: whatever parses as a message is written again with the project's JSON writer, and what
// was written must be printable ASCII, parse back to the same object and be written identically a second
// time. The message builders, given the strings of the parsed message, must produce messages that parse back
// to those strings.

#include "ostrelo/channel.h"
#include "ostrelo/json_writer.h"
#include "tests/fuzz/targets/fuzz_json_common.h"
#include "tests/fuzz/targets/fuzz_support.h"

#include <QJsonDocument>

namespace {

using ostrelo::fuzz::check;
using ostrelo::fuzz::same_json;

// Both writes in check_written use this one order, because their outputs are compared byte for
// byte and a different key order would make equal objects differ.
const QStringList KEY_ORDER = {QStringLiteral("v"),  QStringLiteral("type"),    QStringLiteral("from"),
                               QStringLiteral("to"), QStringLiteral("file_id"), QStringLiteral("enc")};

// A negative `indent` stands for single-line output: a newline is then rejected like any other
// control character, while 0 or more lets it through.
void check_written(const QJsonObject& message, int indent) {
    const QByteArray written = ostrelo::write_json(message, KEY_ORDER, indent);
    for (const char c : written) {
        // Plain char may be signed. As unsigned, a byte such as 0xC3 is 195 on every platform and
        // fails the upper bound.
        const auto byte = static_cast<unsigned char>(c);
        check((byte >= 0x20 && byte < 0x7f) || (indent >= 0 && byte == '\n'), "written JSON is not printable ASCII");
    }
    // Latin-1 maps each byte to one character, so nothing is lost or altered before parsing.
    const std::optional<QJsonObject> again = ostrelo::channel::parse(QString::fromLatin1(written));
    check(again.has_value(), "written JSON does not parse: " + written.toStdString());
    check(same_json(*again, message), "written JSON parses to another object: " + written.toStdString());
    check(ostrelo::write_json(*again, KEY_ORDER, indent) == written, "writing is not stable: " + written.toStdString());
}

// A missing key or a value that is not a string gives an empty string, so the comparisons in
// check_builders treat absent and empty fields alike.
QString text(const QJsonObject& message, const char* key) {
    return message.value(QLatin1String(key)).toString();
}

// Every builder runs whatever the type of the parsed message, so fields which that message lacks
// reach the builders as empty strings.
void check_builders(const QJsonObject& message) {
    using namespace ostrelo::channel;
    const QString from = text(message, "from");
    const QString to = text(message, "to");
    const QString file_id = text(message, "file_id");
    const QString token = text(message, "token");
    // Unlike the other fields, absent and empty stay apart here: "" gives an optional holding an
    // empty string, while a missing key, null or a number gives nullopt.
    const std::optional<QString> lan_url =
        message.value(QLatin1String("lan_url")).isString() ? std::optional(text(message, "lan_url")) : std::nullopt;

    const auto built =
        parse(file_request(from, to, file_id, text(message, "filename"), text(message, "ack_topic"), token, lan_url));
    check(built.has_value(), "file_request does not parse");
    check(text(*built, "from") == from && text(*built, "to") == to && text(*built, "file_id") == file_id &&
              text(*built, "filename") == text(message, "filename") &&
              text(*built, "ack_topic") == text(message, "ack_topic") && text(*built, "token") == token,
          "file_request does not keep its fields");
    // Qt returns an undefined value for a missing key, and isNull() is false for that, so without
    // a URL file_request has to write an explicit null.
    check(lan_url ? text(*built, "lan_url") == *lan_url : built->value(QLatin1String("lan_url")).isNull(),
          "file_request does not keep lan_url");

    const auto plain = parse(clipboard_plain(from, text(message, "text")));
    check(plain && text(*plain, "text") == text(message, "text"), "clipboard_plain does not keep its text");
    const auto encrypted = parse(clipboard_encrypted(from, text(message, "enc")));
    // toInteger() falls back to 0, so a missing or non-numeric `v` fails too.
    check(encrypted && text(*encrypted, "enc") == text(message, "enc") &&
              encrypted->value(QLatin1String("v")).toInteger() == 2,
          "clipboard_encrypted does not keep its fields");
    // In contrast to file_request, the `lan_url` key must be absent altogether when there is no
    // URL.
    const auto ready = parse(file_ready(from, to, file_id, token, lan_url));
    check(ready && text(*ready, "token") == token && ready->contains(QLatin1String("lan_url")) == lan_url.has_value(),
          "file_ready does not keep its fields");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input has no terminator, hence the explicit size. Invalid UTF-8 becomes replacement
    // characters, so arbitrary bytes still reach the parser.
    const QString payload = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QJsonObject> message = ostrelo::channel::parse(payload);
    if (!message)
        return 0;
    // Checked both on one line and indented, as only the second form may contain newlines.
    check_written(*message, -1);
    check_written(*message, 2);
    check_builders(*message);
    return 0;
}
