/*
 * Turns a QJsonValue tree into JSON text by recursive descent. `write_json` starts a `Writer` at
 * depth 0, whose `write` picks a form by value type and hands arrays and objects to methods that
 * call `write` again one level deeper. All of them append to the one buffer `out`, so text must be
 * produced strictly in reading order. Strings and object keys share `json_quote`, which keeps the
 * result pure ASCII.
 */
#include "ostrelo/json_writer.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ostrelo {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The longest value, "-9223372036854775808", takes 20 characters, so 24 suffice and the result's
// error code needs no check. `to_chars` writes no terminator, hence the length taken from `ptr`.
void append_integer(QByteArray& out, qint64 number) {
    char buffer[24];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

void append_number(QByteArray& out, const QJsonValue& value) {
    // The parser keeps every integral number that fits in 64 bits as an integer: written from there, an
    // integer read from a file or message comes back exactly, beyond 2^53 too, where a double would round.
    const QCborValue exact = QCborValue::fromJsonValue(value);
    if (exact.isInteger()) {
        append_integer(out, exact.toInteger());
        return;
    }
    // Doubles: integral values print without a fraction, as they were written; everything else in its
    // shortest round-trip form. JSON has no NaN or infinity, so those become null.
    const double number = value.toDouble();
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char buffer[32];
    constexpr double EXACT_INTEGER_LIMIT = 9007199254740992.0; // 2^53
    std::to_chars_result result{};
    // The limit also keeps the cast within range of `long long`. A double that gets here as 3.0
    // prints "3" and 0.5 prints "0.5"; a negative zero loses its sign in the cast and prints "0".
    if (std::trunc(number) == number && std::fabs(number) < EXACT_INTEGER_LIMIT) {
        result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(number));
    } else {
        result = std::to_chars(buffer, buffer + sizeof buffer, number);
    }
    out.append(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

// Expects `indent` >= 0, which callers check first. Indent 2 at depth 3 gives a line break and 6
// spaces; widening before the multiplication keeps the product out of `int` range limits.
void append_newline(QByteArray& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<qsizetype>(indent) * depth, ' ');
}

struct Writer {
    // Held by reference: the caller's list must outlive the writer.
    const QStringList& key_order;
    int indent;
    QByteArray out;

    QStringList ordered_keys(const QJsonObject& object) const {
        QStringList keys = object.keys(); // alphabetical
        // Unlisted keys all share the rank `key_order.size()`, so the sort must be stable to keep
        // them alphabetical. With the order {"b", "a"}, keys a, b, c, d rank 1, 0, 2, 2 and come
        // out as b, a, c, d.
        std::stable_sort(keys.begin(), keys.end(), [this](const QString& a, const QString& b) {
            const auto rank = [this](const QString& key) {
                const qsizetype at = key_order.indexOf(key);
                return at < 0 ? key_order.size() : at;
            };
            return rank(a) < rank(b);
        });
        return keys;
    }

    void write(const QJsonValue& value, int depth) {
        switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            out += "null";
            break;
        case QJsonValue::Bool:
            out += value.toBool() ? "true" : "false";
            break;
        case QJsonValue::Double:
            append_number(out, value);
            break;
        case QJsonValue::String:
            out += json_quote(value.toString());
            break;
        case QJsonValue::Array:
            write_array(value.toArray(), depth);
            break;
        case QJsonValue::Object:
            write_object(value.toObject(), depth);
            break;
        }
    }

    // Runs before each item, so no comma trails the last one. The space after the comma is dropped
    // when indenting, because a line break follows.
    void separator(bool first, int depth) {
        if (!first) {
            out += indent < 0 ? ", " : ",";
        }
        if (indent >= 0) {
            append_newline(out, indent, depth);
        }
    }

    void write_array(const QJsonArray& array, int depth) {
        if (array.isEmpty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const QJsonValue& item : array) {
            separator(first, depth + 1);
            first = false;
            write(item, depth + 1);
        }
        // The closing bracket goes back to the container's own depth, one level less than its
        // items.
        if (indent >= 0) {
            append_newline(out, indent, depth);
        }
        out += ']';
    }

    void write_object(const QJsonObject& object, int depth) {
        if (object.isEmpty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const QString& key : ordered_keys(object)) {
            separator(first, depth + 1);
            first = false;
            out += json_quote(key);
            out += ": ";
            write(object.value(key), depth + 1);
        }
        if (indent >= 0) {
            append_newline(out, indent, depth);
        }
        out += '}';
    }
};

} // namespace

QByteArray json_quote(const QString& text) {
    QByteArray out;
    // Only a lower bound, the text plus two quotes; escapes make the array grow further.
    out.reserve(text.size() + 2);
    out += '"';
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        switch (unit) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        default:
            if (unit >= 0x20 && unit < 0x7f) {
                out += static_cast<char>(unit);
            } else {
                // UTF-16 code units, so characters above U+FFFF come out as their surrogate pair.
                out += "\\u";
                out += HEX_DIGITS[(unit >> 12) & 0xf];
                out += HEX_DIGITS[(unit >> 8) & 0xf];
                out += HEX_DIGITS[(unit >> 4) & 0xf];
                out += HEX_DIGITS[unit & 0xf];
            }
        }
    }
    out += '"';
    return out;
}

QByteArray write_json(const QJsonValue& value, const QStringList& key_order, int indent) {
    Writer writer{key_order, indent, {}};
    writer.write(value, 0);
    return writer.out;
}

} // namespace ostrelo
