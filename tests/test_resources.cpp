// The images and the notification sound as the build stages them for bin/ostrelo: every image the
// interface names loads at its rendered size with visible pixels, and sound_file() finds a real MP3.

#include "ostrelo/config.h"
#include "ostrelo/gui/resources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QTest>

using namespace ostrelo;

namespace {

// The build tree's share/ostrelo, which holds icons/ and sounds/ beside bin/.
const QString STAGED_DIR = QStringLiteral(OSTRELO_STAGED_DATA_DIR);

bool has_visible_pixels(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int visible = 0;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            visible += qAlpha(argb.pixel(x, y)) > 128 ? 1 : 0;
        }
    }
    // A source that failed to draw leaves the image empty; a real image covers a good part of it.
    return visible > argb.width() * argb.height() / 20;
}

} // namespace

class TestResources : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        qputenv("OSTRELO_ICON_DIR", QDir(STAGED_DIR).filePath(QStringLiteral("icons")).toUtf8());
        qunsetenv("OSTRELO_SOUND_DIR");
    }

    void icon_loads_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::newRow("app") << "ostrelo.png" << 256;
        QTest::newRow("connect") << "connect.png" << 64;
        QTest::newRow("disconnect") << "disconnect.png" << 64;
        QTest::newRow("wormhole") << "wormhole.png" << 64;
        for (const char* device : {"linux", "macos", "windows", "android", "iphone", "other"}) {
            QTest::newRow(device) << QString::fromLatin1(device) + QStringLiteral(".png") << 96;
        }
    }

    void icon_loads() {
        QFETCH(QString, name);
        QFETCH(int, size);
        const QPixmap pixmap(QDir(ICON_DIR()).filePath(name));
        QVERIFY2(!pixmap.isNull(), qPrintable(QDir(ICON_DIR()).filePath(name)));
        QCOMPARE(pixmap.size(), QSize(size, size));
        QVERIFY(pixmap.hasAlphaChannel());
        QVERIFY(has_visible_pixels(pixmap.toImage()));
    }

    void sound_file_is_mp3() {
        const QString path = sound_file();
        QCOMPARE(path, QDir::cleanPath(STAGED_DIR + QStringLiteral("/sounds/notification-sound.mp3")));
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        const QByteArray head = file.read(3);
        QVERIFY(file.size() > 1000);
        // An ID3 tag, or directly an MPEG audio frame: 11 set sync bits.
        const bool id3 = head.startsWith("ID3");
        const bool frame_sync = head.size() >= 2 && static_cast<unsigned char>(head.at(0)) == 0xff &&
                                (static_cast<unsigned char>(head.at(1)) & 0xe0) == 0xe0;
        QVERIFY2(id3 || frame_sync, head.toHex().constData());
    }

    void sound_dir_setting_moves_the_sound_file() {
        const QByteArray dir = QDir::tempPath().toUtf8() + "/ostrelo-sounds";
        qputenv("OSTRELO_SOUND_DIR", dir);
        const QString path = sound_file();
        qunsetenv("OSTRELO_SOUND_DIR");
        QCOMPARE(path, QString::fromUtf8(dir) + QStringLiteral("/notification-sound.mp3"));
    }
};

QTEST_MAIN(TestResources)
#include "test_resources.moc"
