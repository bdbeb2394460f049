// The broker plugin's sender check as a pure function: which payloads name their publisher, which name another
// sender or none, and which are refused outright because a reader might take them otherwise than the check.
// The broker-side wiring is in test_service_mqtt.

#include "service/channel_sender.h"

#include <QTest>

#include <string>

using ostrelo::service::ChannelSender;
// Lets the enum travel in a QVariant, which addColumn and QFETCH rely on. It stands at global
// scope because the macro specialises a Qt template.
Q_DECLARE_METATYPE(ChannelSender)

namespace {

// The enclosing object counts as a level too, so the payload is levels + 1 deep. A negative count
// would turn into a huge size in the cast.
std::string nested_arrays(int levels) {
    return R"({"from": "dev-1", "deep": )" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
}

} // namespace

class TestChannelSender : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with verdicts() by the _data suffix and runs verdicts() once per row.
    void verdicts_data();
    void verdicts();
    void large_message_in_one_pass();
};

void TestChannelSender::verdicts_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("client_id");
    QTest::addColumn<ChannelSender>("verdict");
    const QByteArray id = "dev-1";
    // An empty client means "dev-1", so a row for an empty client id cannot be written through
    // this helper. Literals passed as payload end at their first NUL byte.
    auto row = [&](const char* name, const QByteArray& payload, ChannelSender verdict, const QByteArray& client = {}) {
        QTest::newRow(name) << payload << (client.isEmpty() ? id : client) << verdict;
    };
    using enum ChannelSender;

    row("names itself", R"({"type": "presence", "from": "dev-1"})", own);
    row("space everywhere", " \r\n\t{ \"from\" :\t\"dev-1\" } \n", own);
    row("escaped id", R"({"from": "d\u0065v\u002d1"})", own);
    row("non-ASCII id, escaped", R"({"from": "ger\u00e4t"})", own, "ger\xc3\xa4t");
    row("non-ASCII id, raw", "{\"from\": \"ger\xc3\xa4t\"}", own, "ger\xc3\xa4t");
    row("named twice, both itself", R"({"from": "dev-1", "type": "x", "from": "dev-1"})", own);
    row("other senders nested", R"({"from": "dev-1", "m": {"from": "dev-2"}, "l": [{"from": "dev-2"}]})", own);
    row("every kind of value",
        R"({"from": "dev-1", "a": [true, false, null, 0, -0.5E+10, 12e3, 1.25, "\"\\\/\b\f\n\r\t"], "o": {}})", own);
    row("text with emoji, raw and as a surrogate pair",
        "{\"from\": \"dev-1\", \"text\": \"\xf0\x9f\x98\x80 \\ud83d\\ude00\"}", own);

    row("names another", R"({"type": "file_ready", "from": "dev-2"})", other);
    row("longer id", R"({"from": "dev-10"})", other);
    row("shorter id", R"({"from": "dev-"})", other);
    row("other case", R"({"from": "DEV-1"})", other);
    // With a repeated key, one foreign value decides the verdict in either order, since readers
    // differ on whether the first or the last one counts.
    row("itself, then another", R"({"from": "dev-1", "from": "dev-2"})", other);
    row("another, then itself", R"({"from": "dev-2", "from": "dev-1"})", other);
    row("escaped key", R"({"fr\u006fm": "dev-2"})", other);
    // A top-level sender that is present but not a string counts as another sender, not as
    // missing, even when the id sits inside it.
    row("null sender", R"({"from": null})", other);
    row("number sender", R"({"from": 1})", other);
    row("list sender", R"({"from": ["dev-1"]})", other);
    row("object sender", R"({"from": {"id": "dev-1"}})", other);
    row("empty sender", R"({"from": ""})", other);

    row("no sender", R"({"type": "presence_request"})", missing);
    row("empty object", "{}", missing);
    row("key of another case", R"({"From": "dev-1"})", missing);
    row("sender only nested", R"({"m": {"from": "dev-1"}})", missing);

    // From here on the form outranks the sender: most of these payloads name dev-1 and are still
    // refused.
    row("empty", "", malformed);
    row("only space", "  \n", malformed);
    row("plain text", "presence from dev-1", malformed);
    row("array", R"(["from", "dev-1"])", malformed);
    row("string", R"("dev-1")", malformed);
    row("number", "42", malformed);
    row("text after the object", R"({"from": "dev-1"} x)", malformed);
    row("two objects", R"({"from": "dev-1"}{"from": "dev-2"})", malformed);
    row("byte order mark", "\xef\xbb\xbf{\"from\": \"dev-1\"}", malformed);
    row("cut off", R"({"from": "dev-1")", malformed);
    row("cut off in a key", R"({"fro)", malformed);
    row("cut off after a colon", R"({"from":)", malformed);
    row("trailing comma", R"({"from": "dev-1",})", malformed);
    row("trailing comma in a list", R"({"from": "dev-1", "l": [1,]})", malformed);
    row("missing colon", R"({"from" "dev-1"})", malformed);
    row("unquoted key", R"({from: "dev-1"})", malformed);
    row("single quotes", R"({'from': 'dev-1'})", malformed);
    row("comment", R"({"from": "dev-1" /* x */})", malformed);
    row("NaN", R"({"from": "dev-1", "x": NaN})", malformed);
    row("Infinity", R"({"from": "dev-1", "x": -Infinity})", malformed);
    row("leading zero", R"({"from": "dev-1", "x": 01})", malformed);
    row("bare minus", R"({"from": "dev-1", "x": -})", malformed);
    row("minus before a word", R"({"from": "dev-1", "x": -true})", malformed);
    row("point without digits", R"({"from": "dev-1", "x": 1.})", malformed);
    row("exponent without digits", R"({"from": "dev-1", "x": 1e+})", malformed);
    row("unknown word", R"({"from": "dev-1", "x": nil})", malformed);
    // The raw control byte is refused, while the two-character escape \t passes in "every kind of
    // value".
    row("raw tab in a string", "{\"from\": \"dev-1\", \"text\": \"a\tb\"}", malformed);
    row("unknown escape", R"({"from": "dev-1", "text": "\x41"})", malformed);
    row("short unicode escape", R"({"from": "dev-1", "text": "\u12"})", malformed);
    row("lone high surrogate", R"({"from": "dev-1", "text": "\ud83d"})", malformed);
    row("lone low surrogate", R"({"from": "dev-1", "text": "\ude00"})", malformed);
    row("high surrogate before a letter", R"({"from": "dev-1", "text": "\ud83dx"})", malformed);
    row("invalid byte", "{\"from\": \"dev-1\", \"text\": \"\xff\"}", malformed);
    // C0 AF spells "/" in two bytes where UTF-8 allows only the one-byte form.
    row("overlong slash", "{\"from\": \"dev-1\", \"text\": \"\xc0\xaf\"}", malformed);
    // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 may not carry.
    row("surrogate in UTF-8", "{\"from\": \"dev-1\", \"text\": \"\xed\xa0\x80\"}", malformed);
    // F4 90 80 80 would decode to U+110000, one past the last code point.
    row("beyond U+10FFFF", "{\"from\": \"dev-1\", \"text\": \"\xf4\x90\x80\x80\"}", malformed);
    row("cut-off sequence", "{\"from\": \"dev-1\", \"text\": \"\xe2\x82\"}", malformed);
    row("raw byte outside strings", "{\"from\": \"dev-1\"}\xc3\xa4", malformed);
    // A reader that ends strings at NUL would take the first key for "from" and see dev-2, so the
    // payload is refused although its plain "from" matches.
    row("key with U+0000", R"({"from\u0000": "dev-2", "from": "dev-1"})", malformed);
    // 63 arrays inside the object make 64 levels, the deepest nesting accepted; the next row makes
    // 65.
    QTest::newRow("nesting at the bound") << QByteArray::fromStdString(nested_arrays(63)) << id << own;
    QTest::newRow("nesting past the bound") << QByteArray::fromStdString(nested_arrays(64)) << id << malformed;
}

void TestChannelSender::verdicts() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, client_id);
    QFETCH(ChannelSender, verdict);
    // The views carry explicit sizes and point into the two local arrays, which outlive the call.
    const auto got = ostrelo::service::channel_sender(std::string_view(payload.constData(), payload.size()),
                                                      std::string_view(client_id.constData(), client_id.size()));
    // Compared as integers, so a mismatch is reported as enum numbers.
    QCOMPARE(static_cast<int>(got), static_cast<int>(verdict));
}

// The client's largest payload: judged without recursion or copies, the sender after the text included.
void TestChannelSender::large_message_in_one_pass() {
    // The text around the filler takes 57 bytes, so the payload ends 7 bytes short of 4 MiB.
    std::string payload =
        R"({"type": "clipboard", "v": 2, "enc": ")" + std::string(4 * 1024 * 1024 - 64, 'A') + R"(", "from": "dev-1"})";
    QCOMPARE(static_cast<int>(ostrelo::service::channel_sender(payload, "dev-1")),
             static_cast<int>(ChannelSender::own));
    // The same payload under another id must change the verdict, which shows that the sender
    // behind the long string is really read.
    QCOMPARE(static_cast<int>(ostrelo::service::channel_sender(payload, "dev-2")),
             static_cast<int>(ChannelSender::other));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestChannelSender)
#include "test_channel_sender.moc"
