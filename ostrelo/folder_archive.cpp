/*
 * Works in two passes: a walk builds a flat list of entries with their kinds and the sum of the
 * file sizes, then a loop turns that list into zip entries through libarchive. No file is held
 * open between the passes, so the second one examines each path again and leaves out those that
 * have gone. Once the output is open, the errors it detects and a cancellation share one exit that
 * closes and removes the partial zip. The public function wraps both passes, turning exceptions
 * into an error result.
 */
#include "ostrelo/folder_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace ostrelo {
namespace {

namespace fs = std::filesystem;

// Unreadable entries stay in the list so that write_archive can name them in `skipped`; they get
// no zip entry.
enum class Kind { Directory, File, Link, Unreadable };

struct Entry {
    std::string rel; // relative to the folder, '/'-separated; empty for the folder itself
    Kind kind;
    qint64 size = 0;
};

// archive_write_free also closes an archive that is still open, so dropping the pointer releases
// the output file on every path.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFreer {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same number twice, and by then another thread may have been given
    // that number for a file of its own.
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
};

// The folder itself has an empty name, so join("", "a") gives "a" and join("a", "b") gives "a/b".
// A leading slash would make `root / rel` an absolute path that replaces `root`.
std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

QString from_native(const std::string& s) {
    return QFile::decodeName(QByteArray::fromStdString(s));
}

// Walks `root` depth-first in name order without following links. Returns false when the sum of file
// sizes passes `limit` (the walk stops there).
bool walk(const fs::path& root, std::optional<qint64> limit, std::vector<Entry>& out, qint64& total) {
    // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack. The
    // empty string stands for the root.
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        // A folder is recorded before its contents, so parents precede children in the zip. With
        // folders a and b and a file z in the root, the order is root, z, a, the contents of a,
        // then b.
        out.push_back({dir, Kind::Directory});
        std::error_code ec;
        fs::directory_iterator it(dir.empty() ? root : root / dir, ec);
        if (ec) {
            if (!dir.empty()) {
                out.back().kind = Kind::Unreadable;
            }
            continue;
        }
        std::vector<std::string> names;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        // The directory iterator promises no order; sorting makes the entry order depend on the
        // names alone.
        std::sort(names.begin(), names.end());
        std::vector<std::string> subdirs;
        for (const std::string& name : names) {
            const std::string rel = join(dir, name);
            struct stat st {};
            // lstat describes a link itself, not its target, so a link to a folder is never
            // descended into and links that form a loop cannot trap the walk.
            if (::lstat((root / rel).c_str(), &st) != 0) {
                out.push_back({rel, Kind::Unreadable});
            } else if (S_ISLNK(st.st_mode)) {
                out.push_back({rel, Kind::Link});
            } else if (S_ISDIR(st.st_mode)) {
                subdirs.push_back(rel);
            } else if (S_ISREG(st.st_mode)) {
                out.push_back({rel, Kind::File, static_cast<qint64>(st.st_size)});
                total += st.st_size;
                // Reaching the limit exactly is allowed: with a limit of 100, files of 60 and 40
                // pass, and one more byte makes 101 and ends the walk.
                if (limit && *limit > 0 && total > *limit) {
                    return false;
                }
            } else {
                out.push_back({rel, Kind::Unreadable});
            }
        }
        // Reversed onto the stack, so they come out in name order.
        pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
    }
    return true;
}

// libarchive returns null when it has recorded no error text.
QString archive_message(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? QString::fromUtf8(text) : QStringLiteral("archive error");
}

ArchiveResult write_archive(const QString& folder, const QString& out_zip, std::optional<qint64> max_total,
                            const std::function<bool(qint64 done, qint64 total)>& progress) {
    ArchiveResult result;
    const QFileInfo info(folder);
    if (!info.isDir()) {
        result.error = QStringLiteral("'%1' is not a folder").arg(folder);
        return result;
    }
    const fs::path root(QFile::encodeName(info.absoluteFilePath()).toStdString());
    // fileName() is empty for "/" and for a path that ends in a slash, so those entries are stored
    // under "folder".
    const QString top = info.fileName().isEmpty() ? QStringLiteral("folder") : info.fileName();
    const std::string top_native = QFile::encodeName(top).toStdString();

    std::vector<Entry> entries;
    if (!walk(root, max_total, entries, result.total)) {
        result.too_large = true;
        return result;
    }

    const QByteArray out_native = QFile::encodeName(out_zip);
    std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
    archive_write_set_format_zip(a.get());
    archive_write_set_options(a.get(), "zip:hdrcharset=UTF-8");
    if (archive_write_open_filename(a.get(), out_native.constData()) != ARCHIVE_OK) {
        result.error = archive_message(a.get());
        return result;
    }
    // The archive is freed first because that closes the output and may still write to it; only
    // then is the file removed.
    auto fail = [&](const QString& message) {
        result.error = message;
        a.reset();
        QFile::remove(out_zip);
        return result;
    };

    std::vector<char> buffer(static_cast<size_t>(ARCHIVE_PIECE));
    qint64 done = 0;
    for (const Entry& e : entries) {
        if (e.kind == Kind::Unreadable) {
            result.skipped.append(from_native(e.rel));
            continue;
        }
        const fs::path full = e.rel.empty() ? root : root / e.rel;
        const std::string name = e.rel.empty() ? top_native : top_native + "/" + e.rel;
        std::unique_ptr<archive_entry, EntryFreer> entry(archive_entry_new());
        struct stat st {};
        // Declared inside the loop, so the descriptor is closed on each `continue` and `return` as
        // well as at the end of the round.
        FdCloser fd;
        if (e.kind == Kind::File) {
            // The path may have changed since the walk. O_NOFOLLOW refuses a link put in its
            // place, O_NONBLOCK keeps a FIFO from hanging the open, and fstat then checks the very
            // object that will be read.
            fd.fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                result.skipped.append(from_native(e.rel));
                continue;
            }
        } else if (::lstat(full.c_str(), &st) != 0) {
            result.skipped.append(from_native(e.rel));
            continue;
        }
        archive_entry_set_pathname_utf8(entry.get(), from_native(name).toUtf8().constData());
        archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
        if (e.kind == Kind::Directory) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        } else if (e.kind == Kind::Link) {
            // readlink neither ends the text with a zero nor reports truncation, so a completely
            // filled buffer counts as possibly cut and the link is skipped. A 10-byte link gets
            // 256 bytes, of which up to 255 are accepted.
            std::vector<char> target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1);
            const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                result.skipped.append(from_native(e.rel));
                continue;
            }
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink_utf8(
                entry.get(), from_native(std::string(target.data(), static_cast<size_t>(n))).toUtf8().constData());
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), st.st_mode & 07777);
            archive_entry_set_size(entry.get(), st.st_size);
        }
        // Plain warnings are accepted; only results worse than ARCHIVE_WARN end the run.
        if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
            return fail(archive_message(a.get()));
        }
        if (e.kind != Kind::File) {
            continue;
        }
        // Exactly the size written in the header: a file that changes meanwhile is cut or padded.
        qint64 left = st.st_size;
        while (left > 0) {
            // A file of 150,000 bytes is asked for in pieces of 65,536, 65,536 and 18,928; a short
            // read just leaves more for the next round.
            const auto want = static_cast<size_t>(std::min<qint64>(left, ARCHIVE_PIECE));
            ssize_t n = ::read(fd.fd, buffer.data(), want);
            if (n < 0) {
                return fail(QStringLiteral("Could not read '%1'").arg(from_native(e.rel)));
            }
            if (n == 0) {
                // The file ended early. With 100 bytes promised and 40 present, the first read
                // gives 40 and this round supplies 60 zeros, keeping the entry as long as its
                // header says.
                std::fill_n(buffer.begin(), want, '\0');
                n = static_cast<ssize_t>(want);
            }
            if (archive_write_data(a.get(), buffer.data(), static_cast<size_t>(n)) < 0) {
                return fail(archive_message(a.get()));
            }
            left -= n;
            // A file that grew after the walk would push the count past the total, so it is
            // capped: 150 bytes read against a walked total of 100 reports 100.
            done = std::min(done + n, result.total);
            if (progress && !progress(done, result.total)) {
                return fail(QStringLiteral("Archiving was cancelled"));
            }
        }
    }
    // Closing writes the zip's central directory, without which the archive is unusable, so
    // success is reported only after it. Leaving this to the deleter would lose the error.
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        return fail(archive_message(a.get()));
    }
    result.ok = true;
    return result;
}

} // namespace

ArchiveResult archive_folder(const QString& folder, const QString& out_zip, std::optional<qint64> max_total,
                             const std::function<bool(qint64 done, qint64 total)>& progress) {
    // Runs on worker threads: nothing may escape.
    try {
        return write_archive(folder, out_zip, max_total, progress);
    } catch (const std::exception& e) {
        // Unwinding has already destroyed the archive object inside write_archive, so the output
        // is closed by the time it is removed.
        QFile::remove(out_zip);
        ArchiveResult failed;
        failed.error = QString::fromUtf8(e.what());
        return failed;
    }
}

} // namespace ostrelo
