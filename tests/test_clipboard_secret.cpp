// Text marked secret by a password manager: recognised by its mark, skipped by the clipboard monitor
// (announced without its text, not taken as seen), and sent when the setting allows it. On xcb the
// marked text comes from another process, through the X server's clipboard.

#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/mqtt_client.h"
#include "support/stdout_capture.h"
#include "support/test_doubles.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QTest>
#include <QtEndian>

#include <memory>

using namespace ostrelo;

namespace {

using ostrelo::testing::RecordingPublisher;

const QString HINT = QStringLiteral("x-kde-passwordManagerHint");
const QString WINDOWS_MIME = QStringLiteral("application/x-qt-windows-mime;value=\"%1\"");

QByteArray dword(quint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

bool on_xcb() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Puts `text`, marked with `hint`, on the clipboard: on xcb from a separate process (kept running in
// `owner` while it owns the clipboard), elsewhere from this process.
void copy_marked(const QString& text, const QByteArray& hint, std::unique_ptr<QProcess>& owner) {
    if (!on_xcb()) {
        auto* data = new QMimeData;
        data->setText(text);
        data->setData(HINT, hint);
        QGuiApplication::clipboard()->setMimeData(data);
        return;
    }
    owner = std::make_unique<QProcess>();
    owner->start(QStringLiteral(OSTRELO_CLIPBOARD_OWNER), {text, QString::fromUtf8(hint)});
    QVERIFY(owner->waitForReadyRead(10000));
    QCOMPARE(owner->readLine().trimmed(), QByteArray("ready"));
}

void stop(std::unique_ptr<QProcess>& owner) {
    if (owner && owner->state() != QProcess::NotRunning) {
        owner->terminate();
        if (!owner->waitForFinished(5000)) {
            owner->kill();
            owner->waitForFinished(5000);
        }
    }
    owner.reset();
}

} // namespace

class TestClipboardSecret : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recognises_marks_data();
    void recognises_marks();
    void secret_is_skipped_unless_allowed();
};

void TestClipboardSecret::recognises_marks_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("secret");
    QTest::newRow("no mark") << QString() << QByteArray() << false;
    QTest::newRow("desktop hint secret") << HINT << QByteArray("secret") << true;
    QTest::newRow("desktop hint other value") << HINT << QByteArray("public") << false;
    QTest::newRow("macOS concealed") << QStringLiteral(
                                            "application/x-qt-mime-type-name;value=\"org.nspasteboard.ConcealedType\"")
                                     << QByteArray() << true;
    QTest::newRow("windows exclude from monitors")
        << WINDOWS_MIME.arg("ExcludeClipboardContentFromMonitorProcessing") << QByteArray() << true;
    QTest::newRow("windows no cloud upload") << WINDOWS_MIME.arg("CanUploadToCloudClipboard") << dword(0) << true;
    QTest::newRow("windows cloud upload allowed") << WINDOWS_MIME.arg("CanUploadToCloudClipboard") << dword(1) << false;
    QTest::newRow("windows no history") << WINDOWS_MIME.arg("CanIncludeInClipboardHistory") << dword(0) << true;
    QTest::newRow("windows history allowed") << WINDOWS_MIME.arg("CanIncludeInClipboardHistory") << dword(1) << false;
    QTest::newRow("windows history short value")
        << WINDOWS_MIME.arg("CanIncludeInClipboardHistory") << QByteArray(1, '\0') << false;
}

void TestClipboardSecret::recognises_marks() {
    QFETCH(QString, format);
    QFETCH(QByteArray, value);
    QFETCH(bool, secret);
    QMimeData data;
    data.setText(QStringLiteral("text"));
    if (!format.isEmpty()) {
        data.setData(format, value);
    }
    QCOMPARE(is_marked_secret(&data), secret);
}

void TestClipboardSecret::secret_is_skipped_unless_allowed() {
    QGuiApplication::clipboard()->setText(QStringLiteral("already there"));
    bool sync_secrets = false;
    ClipboardMonitor monitor(500, nullptr, ClipboardMonitor::Checks::PollAndChangeReports,
                             [&sync_secrets] { return sync_secrets; });
    ClipboardController controller(50, nullptr, [] { return std::optional<QByteArray>(); });
    RecordingPublisher publisher;
    controller.attach(
        &monitor, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    std::unique_ptr<QProcess> owner;
    const QString secret = QStringLiteral("hunter2-pass");

    // Marked text: not sent, announced once without its text.
    {
        ostrelo::testing::StdoutCapture capture;
        copy_marked(secret, "secret", owner);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), secret, 5000);
        if (on_xcb()) {
            // The name under which Qt reports the mark set by another program.
            QVERIFY2(QGuiApplication::clipboard()->mimeData()->formats().contains(HINT),
                     qPrintable(QGuiApplication::clipboard()->mimeData()->formats().join(' ')));
        }
        QTest::qWait(1200); // more than two polls
        QCOMPARE(publisher.texts().size(), 0);
        QCOMPARE(capture.text(), QByteArray("[Clipboard] Secret skipped (marked by a password manager), not sent\n"));
    }

    // The same text copied without the mark was never seen, so it is sent.
    QGuiApplication::clipboard()->setText(secret);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.texts().size(), 1, 3000);
    QVERIFY(publisher.texts().at(0).contains(secret));
    stop(owner);

    // Skipped marked text, then ordinary text: the ordinary text goes out.
    copy_marked(QStringLiteral("second-pass"), "secret", owner);
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("second-pass"), 5000);
    QGuiApplication::clipboard()->setText(QStringLiteral("ordinary"));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.texts().size(), 2, 3000);
    QVERIFY(publisher.texts().at(1).contains(QStringLiteral("ordinary")));
    QVERIFY(!publisher.texts().join(' ').contains(QStringLiteral("second-pass")));
    stop(owner);

    // With the setting on, marked text is sent like any other, from the next check on.
    sync_secrets = true;
    copy_marked(QStringLiteral("third-pass"), "secret", owner);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.texts().size(), 3, 5000);
    QVERIFY(publisher.texts().at(2).contains(QStringLiteral("third-pass")));
    stop(owner);
}

QTEST_MAIN(TestClipboardSecret)
#include "test_clipboard_secret.moc"
