#pragma once

// Packs a folder into one zip archive for sending. The walk notes every entry without following
// symbolic links and adds up the file sizes, stopping as soon as the sum passes the limit; then the
// archive is streamed to its file in fixed-size pieces, so memory does not grow with the folder.
// Empty folders become directory entries and symbolic links become link entries (their target text,
// wherever it points). Files that cannot be read (no permission, vanished, not a regular file such as
// a FIFO or socket) are left out and listed. Any thread.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace ostrelo {

struct ArchiveResult {
    bool ok = false;
    // The folder's files add up to more than the limit; nothing was archived.
    bool too_large = false;
    // Paths inside the folder (with '/') of the files left out.
    QStringList skipped;
    // Why it failed, when !ok and !too_large.
    QString error;
    // Bytes of file content walked (with too_large: the sum when the walk stopped).
    qint64 total = 0;
};

// Size of the pieces files are read and written in.
inline constexpr qint64 ARCHIVE_PIECE = 64 * 1024;

// Archives `folder` into `out_zip` (overwritten). The entries are named "{folder name}/…". `max_total`:
// refuse when the files add up to more bytes (nothing or 0: no limit). `progress` gets the bytes
// archived so far and the total after each piece; returning false cancels. A failed or refused run
// leaves no `out_zip` behind.
ArchiveResult archive_folder(const QString& folder, const QString& out_zip, std::optional<qint64> max_total,
                             const std::function<bool(qint64 done, qint64 total)>& progress = {});

} // namespace ostrelo
