#pragma once

// Reads a zip archive back with libarchive, for the suites that check what was packed.

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace ostrelo::testing {

// The entries as name (without a trailing "/") → "dir", "link:{target}" or `file_prefix` followed by
// the file's content; empty when the archive cannot be opened.
inline QMap<QString, QByteArray> zip_listing(const QString& path, const QByteArray& file_prefix = {}) {
    QMap<QString, QByteArray> out;
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), 16384) != ARCHIVE_OK) {
        return out;
    }
    archive_entry* e = nullptr;
    while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
        QString name = QString::fromUtf8(archive_entry_pathname_utf8(e));
        if (name.endsWith(QLatin1Char('/'))) {
            name.chop(1);
        }
        if (archive_entry_filetype(e) == AE_IFDIR) {
            out.insert(name, "dir");
        } else if (archive_entry_filetype(e) == AE_IFLNK) {
            out.insert(name, "link:" + QByteArray(archive_entry_symlink_utf8(e)));
        } else {
            QByteArray content = file_prefix;
            char buf[8192];
            la_ssize_t n = 0;
            while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
                content.append(buf, static_cast<qsizetype>(n));
            }
            out.insert(name, content);
        }
    }
    return out;
}

} // namespace ostrelo::testing
