#pragma once

// Small file helpers shared by the test suites.

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>

namespace ostrelo::testing {

// The whole file, or nothing when it cannot be read.
inline QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace ostrelo::testing
