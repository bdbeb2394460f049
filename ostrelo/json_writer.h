#pragma once

// Writes JSON the way the configuration file and the channel messages are laid out on disk and on the
// wire: keys in a caller-given order, ", " and ": " between items, every character outside printable
// ASCII escaped as \uXXXX (characters above U+FFFF as their UTF-16 surrogate pair), and optionally
// indented. Pure functions; safe from any thread.

#include <QByteArray>
#include <QJsonValue>
#include <QStringList>

namespace ostrelo {

// `key_order` lists keys in the order they are written, at every nesting level; keys not in the list
// follow in alphabetical order. `indent` < 0 writes one line; otherwise each item goes on its own line,
// indented by that many spaces per level (empty objects and arrays stay "{}" and "[]").
QByteArray write_json(const QJsonValue& value, const QStringList& key_order = {}, int indent = -1);

// The quoted, escaped form of one string.
QByteArray json_quote(const QString& text);

} // namespace ostrelo
