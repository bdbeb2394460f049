#pragma once

// Structural equality of parsed JSON for the fuzz targets that write what they parse. Integers and doubles
// are told apart (the parser keeps integral values that fit in 64 bits as integers); an undefined value
// (the parser's result for a number out of double range) equals null, which is how it is written.

#include <QCborValue>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

namespace ostrelo::fuzz {

inline bool same_json(const QJsonValue& a, const QJsonValue& b) {
    const auto kind = [](const QJsonValue& v) { return v.isUndefined() ? QJsonValue::Null : v.type(); };
    if (kind(a) != kind(b))
        return false;
    switch (kind(a)) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return true;
    case QJsonValue::Bool:
        return a.toBool() == b.toBool();
    case QJsonValue::String:
        return a.toString() == b.toString();
    case QJsonValue::Double: {
        const QCborValue x = QCborValue::fromJsonValue(a);
        const QCborValue y = QCborValue::fromJsonValue(b);
        if (x.isInteger() || y.isInteger())
            return x.isInteger() && y.isInteger() && x.toInteger() == y.toInteger();
        return a.toDouble() == b.toDouble();
    }
    case QJsonValue::Array: {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!same_json(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it) {
            if (!same_json(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    }
    return false;
}

} // namespace ostrelo::fuzz
