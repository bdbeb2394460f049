// The folder archive against real files: each archive is read back with libarchive and compared.

#include "ostrelo/folder_archive.h"
#include "support/zip_listing.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace ostrelo;

namespace {

// What one archive entry holds: "dir", "link:{target}" or "file:{content}".
using Listing = QMap<QString, QByteArray>;

// The "file:" prefix must match the one in the expected listings; it keeps a file apart from a
// link or a folder whose text would otherwise read the same.
Listing read_zip(const QString& path) {
    return ostrelo::testing::zip_listing(path, "file:");
}

// Creates missing parent folders, so a test can name a nested path at once. QVERIFY returns from
// this helper alone: after a failed open the test is marked failed, but its caller runs on.
void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// ru_maxrss is the highest resident size since the process started, in KiB on Linux. It never
// falls, so the difference of two calls shows only growth beyond all earlier peaks.
long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class TestFolderArchive : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Nested folders, an empty folder, links inside and outside, a file whose name is not ASCII.
    void tree_round_trip() {
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("Photos été"));
        write_file(root + QStringLiteral("/a.txt"), "alpha");
        write_file(root + QStringLiteral("/sub/deeper/b.bin"), QByteArray(200000, 'b'));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/empty")));
        write_file(tmp.filePath(QStringLiteral("secret.txt")), "outside content");
        QVERIFY(QFile::link(QStringLiteral("a.txt"), root + QStringLiteral("/inside-link")));
        QVERIFY(QFile::link(tmp.filePath(QStringLiteral("secret.txt")), root + QStringLiteral("/sub/outside-link")));
        // Resolved from sub, this points at the folder above the root, which holds secret.txt, the
        // archive and the root itself. Following it would leave the tree and then enter it again
        // without end.
        QVERIFY(QFile::link(QStringLiteral("../.."), root + QStringLiteral("/sub/up")));

        const QString zip = tmp.filePath(QStringLiteral("out.zip"));
        qint64 last_done = -1;
        qint64 last_total = -1;
        const ArchiveResult r = archive_folder(root, zip, std::nullopt, [&](qint64 done, qint64 total) {
            last_done = done;
            last_total = total;
            return true;
        });
        QVERIFY2(r.ok, qPrintable(r.error));
        QVERIFY(r.skipped.isEmpty());
        // 5 bytes of "alpha" plus 200000 of b.bin. Folders, link targets and the content behind
        // the links add nothing to the total.
        QCOMPARE(r.total, 200005);
        QCOMPARE(last_done, 200005);
        QCOMPARE(last_total, 200005);

        const QString top = QStringLiteral("Photos été");
        const Listing want{
            {top, "dir"},
            {top + QStringLiteral("/a.txt"), "file:alpha"},
            {top + QStringLiteral("/empty"), "dir"},
            {top + QStringLiteral("/inside-link"), "link:a.txt"},
            {top + QStringLiteral("/sub"), "dir"},
            {top + QStringLiteral("/sub/deeper"), "dir"},
            {top + QStringLiteral("/sub/deeper/b.bin"), "file:" + QByteArray(200000, 'b')},
            {top + QStringLiteral("/sub/outside-link"),
             "link:" + QFile::encodeName(tmp.filePath(QStringLiteral("secret.txt")))},
            {top + QStringLiteral("/sub/up"), "link:../.."},
        };
        const Listing got = read_zip(zip);
        // Names go first: a missing or extra entry then fails as a difference between two lists of
        // names, before any content is compared.
        QCOMPARE(got.keys(), want.keys());
        QCOMPARE(got, want);
        QFile raw(zip);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QVERIFY(!raw.readAll().contains("outside content"));
    }

    void unreadable_skipped_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("no permission") << QStringLiteral("chmod");
        QTest::newRow("fifo") << QStringLiteral("fifo");
        QTest::newRow("unreadable folder") << QStringLiteral("dir");
        QTest::newRow("removed after the walk") << QStringLiteral("vanished");
    }
    // The unreadable entry is listed and left out; the rest is archived. A FIFO is never opened (that
    // would block).
    void unreadable_skipped() {
        QFETCH(QString, kind);
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("f"));
        write_file(root + QStringLiteral("/ok.txt"), "fine");
        const QString bad = root + QStringLiteral("/bad");
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(bad).constData(), 0644), 0);
        } else if (kind == QLatin1String("vanished")) {
            write_file(bad, "hidden"); // "bad" comes before "ok.txt"; removed while "a" is archived
            write_file(root + QStringLiteral("/a.txt"), "first");
        } else {
            // With the folder itself at mode 0, inner.txt cannot be reached, so the one skipped
            // entry is the folder "bad".
            if (kind == QLatin1String("dir")) {
                write_file(bad + QStringLiteral("/inner.txt"), "hidden");
            } else {
                write_file(bad, "hidden");
            }
            QVERIFY(::chmod(QFile::encodeName(bad).constData(), 0) == 0);
            // Root ignores the permission bits, and then nothing would be skipped. The mode is put
            // back first because QSKIP returns at once.
            if (::access(QFile::encodeName(bad).constData(), R_OK) == 0) {
                ::chmod(QFile::encodeName(bad).constData(), 0755);
                QSKIP("this user reads files without permission (root)");
            }
        }
        const QString zip = tmp.filePath(QStringLiteral("out.zip"));
        const ArchiveResult r = archive_folder(root, zip, std::nullopt, [&](qint64, qint64) {
            // The walk has already counted "bad" by the time progress is reported, so the removal
            // is met only when the file is to be read. Later calls try to remove it again, which
            // merely returns false.
            if (kind == QLatin1String("vanished")) {
                QFile::remove(bad);
            }
            return true;
        });
        ::chmod(QFile::encodeName(bad).constData(), 0755);
        QVERIFY2(r.ok, qPrintable(r.error));
        // Skipped names are relative to the root, without the "f/" that the same entry would carry
        // inside the archive.
        QCOMPARE(r.skipped, QStringList{QStringLiteral("bad")});
        const Listing got = read_zip(zip);
        QCOMPARE(got.value(QStringLiteral("f/ok.txt")), QByteArray("file:fine"));
        QVERIFY(!got.contains(QStringLiteral("f/bad")));
        QVERIFY(!got.contains(QStringLiteral("f/bad/inner.txt")));
    }

    // Over the limit: refused from the walk alone, nothing read and no archive left behind.
    void size_limit_refused() {
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("big"));
        for (int i = 0; i < 50; ++i) {
            write_file(root + QStringLiteral("/f%1").arg(i, 2, 10, QLatin1Char('0')), QByteArray(1000, 'x'));
        }
        const QString zip = tmp.filePath(QStringLiteral("out.zip"));
        int calls = 0;
        // The comma expression counts the call and still returns true, so a zero count means that
        // progress never ran, not that it cancelled.
        const ArchiveResult r = archive_folder(root, zip, 2500, [&](qint64, qint64) { return ++calls, true; });
        QVERIFY(!r.ok);
        QVERIFY(r.too_large);
        // The sums run 1000, 2000, 3000; the third is the first above 2500, so the total is what
        // was counted up to there, not the 50000 bytes of all files.
        QCOMPARE(r.total, 3000); // the walk stopped at the third file
        QCOMPARE(calls, 0);
        QVERIFY(!QFile::exists(zip));

        // At the limit it passes; a cancel from the progress removes the partial archive.
        QVERIFY(archive_folder(root, zip, 50000, {}).ok);
        // The passing call above has left out.zip at this path, so the last check also shows that
        // a cancelled run leaves no earlier archive there.
        const ArchiveResult cancelled = archive_folder(root, zip, std::nullopt, [](qint64, qint64) { return false; });
        QVERIFY(!cancelled.ok);
        QVERIFY(!cancelled.too_large);
        QVERIFY(!QFile::exists(zip));
    }

    // A 64 MiB file goes through in pieces: the peak resident size grows by far less than the file.
    void memory_stays_flat() {
        QTemporaryDir tmp;
        const QString root = tmp.filePath(QStringLiteral("m"));
        QVERIFY(QDir().mkpath(root));
        {
            QFile f(root + QStringLiteral("/big.bin"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            const QByteArray piece(1 << 20, 'z');
            for (int i = 0; i < 64; ++i) {
                f.write(piece);
            }
        }
        const long before = max_rss_kb();
        const ArchiveResult r = archive_folder(root, tmp.filePath(QStringLiteral("m.zip")), std::nullopt, {});
        QVERIFY2(r.ok, qPrintable(r.error));
        const long grown_kb = max_rss_kb() - before;
        qInfo("peak resident size grew by %ld KiB while archiving 64 MiB", grown_kb);
        // 32 * 1024 KiB is 32 MiB, half the file: room for buffers, but too little for the whole
        // content held in memory.
        QVERIFY(grown_kb < 32 * 1024);
    }
};

QTEST_GUILESS_MAIN(TestFolderArchive)
#include "test_folder_archive.moc"
