/*
 * Checks the JSON writer by comparing its output byte for byte, since the spacing, key order and
 * number form are all part of what is expected. Values pass through write_json in compact form
 * from a table, then with an indent of 2, and through config_file_bytes for a whole settings file.
 * The last two tests also parse the output again with Qt and compare it with what went in.
 */
#include "ostrelo/json_writer.h"

#include "ostrelo/config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <limits>

using namespace ostrelo;

class TestJsonWriter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writes_compact_form_data();
    void writes_compact_form();
    void indents_like_the_config_file();
    void config_file_keeps_large_integers();
    void escapes_round_trip();
};

void TestJsonWriter::writes_compact_form_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QByteArray>("expected");

    // QJsonObject keeps its members sorted by key, so the order written here is lost. The output
    // starts with "v" because the order list says so.
    const QJsonObject clipboard{{"type", "clipboard"}, {"from", "dev-1"}, {"enc", "abc="}, {"v", 2}};
    QTest::newRow("keys in the given order")
        << QJsonValue(clipboard) << QStringList{"v", "type", "from", "enc"}
        << QByteArray(R"({"v": 2, "type": "clipboard", "from": "dev-1", "enc": "abc="})");
    QTest::newRow("unlisted keys follow alphabetically")
        << QJsonValue(QJsonObject{{"b", 1}, {"a", 2}, {"z", 3}}) << QStringList{"z"}
        << QByteArray(R"({"z": 3, "a": 2, "b": 1})");
    QTest::newRow("null, booleans and arrays")
        << QJsonValue(QJsonObject{{"lan_url", QJsonValue::Null}, {"ok", false}, {"list", QJsonArray{1, "x", true}}})
        << QStringList{"lan_url", "ok", "list"}
        << QByteArray(R"({"lan_url": null, "ok": false, "list": [1, "x", true]})");
    QTest::newRow("non-ASCII escaped, surrogate pair above U+FFFF")
        << QJsonValue(QString::fromUtf8("é€😀")) << QStringList{} << QByteArray(R"("\u00e9\u20ac\ud83d\ude00")");
    QTest::newRow("control characters and quotes") << QJsonValue(QString::fromUtf8("a\"b\\c\n\t\x01\x7f/"))
                                                   << QStringList{} << QByteArray(R"("a\"b\\c\n\t\u0001\u007f/")");
    QTest::newRow("large integer and fraction")
        << QJsonValue(QJsonArray{104857600, 0.5, -3}) << QStringList{} << QByteArray("[104857600, 0.5, -3]");
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so the row fails if an
    // integer passes through floating point. A whole number in exponent form comes out plain: 1e2
    // becomes 100.
    QTest::newRow("integers beyond 2^53 as parsed")
        << QJsonValue(QJsonDocument::fromJson("[9007199254740993, -9007199254740993, 9223372036854775807, "
                                              "-9223372036854775808, 1e2, 1.5e300, 0.1]")
                          .array())
        << QStringList{}
        << QByteArray("[9007199254740993, -9007199254740993, 9223372036854775807, -9223372036854775808, 100, "
                      "1.5e+300, 0.1]");
    QTest::newRow("integers beyond 2^53 as built")
        << QJsonValue(QJsonObject{{"id", qint64(9007199254740993)}, {"min", std::numeric_limits<qint64>::min()}})
        << QStringList{} << QByteArray(R"({"id": 9007199254740993, "min": -9223372036854775808})");
    QTest::newRow("empty containers") << QJsonValue(QJsonObject{{"a", QJsonObject{}}, {"b", QJsonArray{}}})
                                      << QStringList{} << QByteArray(R"({"a": {}, "b": []})");
}

void TestJsonWriter::writes_compact_form() {
    QFETCH(QJsonValue, value);
    QFETCH(QStringList, order);
    QFETCH(QByteArray, expected);
    QCOMPARE(write_json(value, order), expected);
}

void TestJsonWriter::indents_like_the_config_file() {
    // An empty object stays {} on one line even when indenting.
    QCOMPARE(write_json(QJsonObject{{"mqtt_ssl", QJsonObject{}}}, {}, 2), QByteArray("{\n  \"mqtt_ssl\": {}\n}"));
    const QJsonObject nested{{"mqtt_ssl", QJsonObject{{"ca_path", "/c"}, {"key_path", "/k"}}},
                             {"settings", QJsonObject{{"notif_sound", false}}}};
    // One order list names keys of both levels. Each level adds two spaces, and no newline follows
    // the last brace.
    QCOMPARE(write_json(nested, {"mqtt_ssl", "settings", "ca_path", "key_path"}, 2),
             QByteArray("{\n  \"mqtt_ssl\": {\n    \"ca_path\": \"/c\",\n    \"key_path\": \"/k\"\n  },\n"
                        "  \"settings\": {\n    \"notif_sound\": false\n  }\n}"));
}

void TestJsonWriter::config_file_keeps_large_integers() {
    // A setter rewrites the whole file: numbers it does not know must come back unchanged.
    const QByteArray file = "{\n  \"mqtt_ssl\": {},\n  \"settings\": {\n    \"transfer_mode\": \"automatic\"\n  },\n"
                            "  \"counter\": 9007199254740993,\n"
                            "  \"limits\": [\n    18014398509481985,\n    -9007199254740995,\n    2.5\n  ]\n}";
    QJsonObject data = QJsonDocument::fromJson(file).object();
    // The sorted object would give counter, limits, mqtt_ssl, settings; matching the file means
    // mqtt_ssl and settings are moved to the front.
    QCOMPARE(config_file_bytes(data), file);
    // toObject returns a copy, so the changed settings must be inserted into data again.
    QJsonObject settings = data.value("settings").toObject();
    settings.insert("notif_sound", false);
    data.insert("settings", settings);
    const QJsonObject written = QJsonDocument::fromJson(config_file_bytes(data)).object();
    QCOMPARE(written, data);
    QCOMPARE(written.value("counter").toInteger(), qint64(9007199254740993));
}

void TestJsonWriter::escapes_round_trip() {
    // Every BMP character and an astral one survive writing and parsing.
    QString all;
    // Takes units 1, 8, 15 and so on, which include the backslash (92) and DEL (127). It stops
    // before 0xd800, where the surrogates begin, as a lone one is no character.
    for (char16_t unit = 1; unit < 0xd800; unit += 7) {
        all.append(QChar(unit));
    }
    all += QString::fromUtf8("😀 \xe2\x80\xa8");
    const QByteArray written = write_json(QJsonObject{{"text", all}});
    for (const char byte : written) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare as
        // negative.
        QVERIFY2(static_cast<unsigned char>(byte) >= 0x20 && static_cast<unsigned char>(byte) < 0x7f, "not ASCII");
    }
    QCOMPARE(QJsonDocument::fromJson(written).object().value("text").toString(), all);
}

QTEST_GUILESS_MAIN(TestJsonWriter)
#include "test_json_writer.moc"
