// The data-control clipboard on a real headless sway: texts copied by another program (wl-copy) while this
// process has no window at all reach the monitor and the controller; texts from another device are what
// wl-paste hands out; a secret-marked copy is skipped; the compositor going away is reported, retried with
// growing waits, and survived. sway refuses to run as root: tests/wayland/run-unprivileged runs this test
// as an unprivileged user, and the test starts sway itself in a private runtime folder. Also: the choice of
// the clipboard path at start, and the one-time notice when the clipboard is synced only with focus.

#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/clipboard_platform.h"
#include "ostrelo/clipboard_wayland.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/gui/clipboard_notice.h"
#include "ostrelo/mqtt_client.h"
#include "support/stdout_capture.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <memory>
#include <unistd.h>

using namespace ostrelo;

namespace {

// Only the text of each publication is kept, in sending order. The first argument and the flag are
// dropped, so the tests judge what was sent and how often, not where to.
struct RecordingPublisher : MessagePublisher {
    QStringList sent;
    void publish(const QString&, const QString& text, bool) override { sent.append(text); }
};

// Processor time of the whole process with all its threads, not wall time: 2 s and 500000000 ns
// give 2.5. Sleeping adds next to nothing, so a busy reconnect loop would show up in the
// difference of two readings.
double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A headless sway in a runtime folder of its own.
class Sway {
public:
    // Only notes the folder, which must already exist when start() writes its config there.
    explicit Sway(const QString& runtime_dir) : _runtime(runtime_dir) {}
    // A QProcess destroyed while its child still runs kills it with a warning, so the child is
    // ended in order first.
    ~Sway() { stop(); }
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    // Starts sway and waits for its socket; the name of the socket, or empty on failure (see log()).
    QString start() {
        // The config given with -c replaces the one of the user who runs the test. Truncating lets
        // a later start() write the same file again.
        const QString config = _runtime + QStringLiteral("/sway.config");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return {};
        }
        // The headless backend has no real screen, so the one output gets a fixed size here.
        file.write("output HEADLESS-1 resolution 1280x800\n");
        file.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // sway creates its socket in this folder, apart from the sockets of a session the test may
        // be run from.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        // Without this, a machine that offers no input devices could keep the compositor from
        // starting.
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        // pixman draws in software, so no graphics card is needed.
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        // The display names of a surrounding session must not reach sway, which is to be a server
        // of its own and not a client of that session.
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DISPLAY"));
        // A new QProcess for each start: after stop() the compositor can be started again, and
        // log() then covers the new run only.
        _process = std::make_unique<QProcess>();
        _process->setProcessEnvironment(env);
        _process->setProcessChannelMode(QProcess::MergedChannels);
        _process->start(QStringLiteral("sway"), {QStringLiteral("-c"), config});
        if (!_process->waitForStarted(5000)) {
            return {};
        }
        QString name;
        // Waits with the event loop running. The condition also turns true when sway has exited,
        // so a failed start does not cost the full 15 s.
        const bool up = QTest::qWaitFor(
            [&] {
                // QDir::System makes entryList report sockets. With wayland-1 and wayland-1.lock
                // in the folder, wayland-1 is the name taken.
                for (const QString& entry : QDir(_runtime).entryList({QStringLiteral("wayland-*")}, QDir::System)) {
                    if (!entry.endsWith(QLatin1String(".lock"))) {
                        name = entry;
                        return true;
                    }
                }
                return _process->state() == QProcess::NotRunning;
            },
            15000);
        // The wait can end with true because sway died, so its state is looked at once more. A
        // dead process and a timeout both give the empty name.
        return up && _process->state() == QProcess::Running ? name : QString();
    }

    // Asks with SIGTERM first, so that sway can remove its socket: start() accepts whatever
    // wayland-* socket it finds in the folder, a leftover included. After 5 s it is killed. Does
    // nothing before the first start() or when sway has already ended.
    void stop() {
        if (_process && _process->state() != QProcess::NotRunning) {
            _process->terminate();
            if (!_process->waitForFinished(5000)) {
                _process->kill();
                _process->waitForFinished(5000);
            }
        }
    }

    // Reading empties the buffer, so a second call returns only what was printed since the first.
    // Both output channels are in it, as start() merges them.
    QString log() { return _process ? QString::fromLocal8Bit(_process->readAll()) : QString(); }

private:
    QString _runtime;
    std::unique_ptr<QProcess> _process;
};

} // namespace

// Qt Test runs the slots in the order declared here. The tests that need a compositor share one
// sway, and the test that stops and restarts it stands last so that no other one meets the gap.
class TestClipboardWayland : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void chooses_path_data();
    void chooses_path();
    void focus_notice_is_given_once();
    void texts_cross_exactly_data();
    void texts_cross_exactly();
    void secret_marked_copy_is_skipped();
    void compositor_going_away_is_survived();

private:
    QProcessEnvironment client_env() const;
    // Runs wl-copy (text on its standard input) or wl-paste; the standard output.
    QByteArray run(const QString& program, const QStringList& args, const QByteArray& input = {});
    void wait_ready(WaylandClipboard& clipboard);

    // Declared before _sway, hence destroyed after it: the compositor is gone before its runtime
    // folder is removed.
    QTemporaryDir _runtime{QDir::tempPath() + QStringLiteral("/ostrelo-wayland-XXXXXX")};
    std::unique_ptr<Sway> _sway;
    // Empty until initTestCase has started sway. The restarted compositor must come up under the
    // same name.
    QString _display;
};

// Points wl-copy, wl-paste and the clipboard owner at the test's sway, even when the test itself
// runs inside a desktop session.
QProcessEnvironment TestClipboardWayland::client_env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime.path());
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), _display);
    env.remove(QStringLiteral("WAYLAND_DEBUG")); // a forked wl-copy would die writing to a closed pipe
    return env;
}

// A failure gives a warning and an empty answer, so the caller notices it by the comparison that
// follows. The waits block this thread without running its event loop.
QByteArray TestClipboardWayland::run(const QString& program, const QStringList& args, const QByteArray& input) {
    QProcess process;
    process.setProcessEnvironment(client_env());
    process.start(program, args);
    if (!process.waitForStarted(5000)) {
        qWarning("cannot start %s", qPrintable(program));
        return {};
    }
    process.write(input);
    // wl-copy reads until its input ends, so without this it would wait until the timeout. Data
    // still buffered is written before the channel closes.
    process.closeWriteChannel();
    // wl-copy forks a server that keeps the selection and returns at once.
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput();
}

// Waits up to 10 s with the event loop running. A copy made before the clipboard is connected
// would not test the change reports.
void TestClipboardWayland::wait_ready(WaylandClipboard& clipboard) {
    QTRY_VERIFY_WITH_TIMEOUT(clipboard.ready(), 10000);
}

void TestClipboardWayland::initTestCase() {
    // A skip in initTestCase skips the whole class. Missing programs are a failure instead, so an
    // incomplete installation does not pass for a skipped run.
    if (::geteuid() == 0) {
        QSKIP("sway refuses to run as root: run this test through tests/wayland/run-unprivileged");
    }
    if (QStandardPaths::findExecutable(QStringLiteral("sway")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("wl-copy")).isEmpty()) {
        QFAIL("sway and wl-clipboard are needed (scripts/install-deps)");
    }
    QVERIFY(_runtime.isValid());
    // Mode 0700: a runtime folder is meant to be accessible to its owner alone.
    QFile::setPermissions(_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    _sway = std::make_unique<Sway>(_runtime.path());
    _display = _sway->start();
    QVERIFY2(!_display.isEmpty(), qPrintable(_sway->log()));
    // libwayland finds its compositor through these two variables. The application object exists
    // by now, so the platform Qt picked for its own windows stays as it was.
    qputenv("XDG_RUNTIME_DIR", _runtime.path().toLocal8Bit());
    qputenv("WAYLAND_DISPLAY", _display.toLocal8Bit());
}

void TestClipboardWayland::cleanupTestCase() {
    _sway.reset();
}

// The first six columns are the inputs of the choice, the last three what must come out. An empty
// platform means that none is to be set.
void TestClipboardWayland::chooses_path_data() {
    QTest::addColumn<QString>("user_platform");
    QTest::addColumn<bool>("wayland");
    QTest::addColumn<bool>("x11");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("data_control");
    QTest::addColumn<bool>("plugin");
    QTest::addColumn<int>("path");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("error");
    // newRow returns a reference, which a plain lambda would turn into a copy. Handing out its
    // address lets the rows below fill the real one.
    const auto row = [](const char* name) { return &QTest::newRow(name); };
    const QString wlr = QStringLiteral("zwlr_data_control_manager_v1");
    // The paths travel as int, a type that test columns take without registering the enum as a
    // metatype.
    const int x11 = static_cast<int>(ClipboardPath::X11);
    const int dc = static_cast<int>(ClipboardPath::WaylandDataControl);
    const int xwayland = static_cast<int>(ClipboardPath::XWayland);
    const int focus = static_cast<int>(ClipboardPath::FocusOnly);
    // Without a user platform the rows prefer data-control with the Qt plugin, then XWayland, then
    // focus only. For example, data-control without the plugin but with X11 gives XWayland and
    // "xcb". A platform named by the user wins and is left unset in the result, even where it
    // costs background syncing.
    const int other = static_cast<int>(ClipboardPath::Other);
    *row("X11 session") << QString() << false << true << true << QString() << true << x11 << QString() << false;
    *row("wlroots/KDE: data-control") << QString() << true << true << true << wlr << true << dc << "wayland" << false;
    *row("GNOME: XWayland") << QString() << true << true << true << QString() << true << xwayland << "xcb" << false;
    *row("data-control, no Qt plugin, XWayland")
        << QString() << true << true << true << wlr << false << xwayland << "xcb" << false;
    *row("neither: focus only") << QString() << true << false << true << QString() << true << focus << "wayland"
                                << false;
    *row("Wayland only, no Qt plugin") << QString() << true << false << true << wlr << false << focus << QString()
                                       << true;
    *row("user: xcb on data-control") << "xcb" << true << true << true << wlr << true << xwayland << QString() << false;
    *row("user: wayland, data-control") << "wayland" << true << true << true << wlr << true << dc << QString() << false;
    *row("user: wayland, none") << "wayland" << true << true << true << QString() << true << focus << QString()
                                << false;
    *row("user: wayland, no Qt plugin") << "wayland" << true << true << true << wlr << false << focus << QString()
                                        << true;
    *row("stale WAYLAND_DISPLAY, X11 there")
        << QString() << true << true << false << QString() << true << x11 << "xcb" << false;
    *row("stale WAYLAND_DISPLAY only") << QString() << true << false << false << QString() << true << x11 << QString()
                                       << true;
    *row("user: offscreen") << "offscreen" << false << false << true << QString() << false << other << QString()
                            << false;
}

void TestClipboardWayland::chooses_path() {
    QFETCH(QString, user_platform);
    QFETCH(bool, wayland);
    QFETCH(bool, x11);
    QFETCH(bool, reachable);
    QFETCH(QString, data_control);
    QFETCH(bool, plugin);
    QFETCH(int, path);
    QFETCH(QString, platform);
    QFETCH(bool, error);
    // The braces fill the inputs by position, so their order must stay that of the struct and of
    // the fetched columns.
    const ClipboardChoice choice =
        choose_clipboard_path({user_platform, wayland, x11, reachable, data_control, plugin});
    QCOMPARE(static_cast<int>(choice.path), path);
    QCOMPARE(choice.platform, platform);
    // The table says only whether there is an error. Its wording is checked by the prefix below,
    // and a choice without error must bring a log line.
    QCOMPARE(!choice.error.isEmpty(), error);
    if (error) {
        QVERIFY(choice.error.startsWith(QLatin1String("Ostrelo cannot open its window: ")));
    } else {
        QVERIFY(choice.log_line.startsWith(QLatin1String("[Clipboard] ")));
    }
}

void TestClipboardWayland::focus_notice_is_given_once() {
    QWidget window;
    show_clipboard_focus_notice(&window);
    QVERIFY(window.findChildren<QMessageBox*>().isEmpty()); // not on a desktop that syncs in the background

    // The same inputs as in the row "neither: focus only". The notice is given nothing but the
    // window, so it depends on the path that start_clipboard took.
    start_clipboard(choose_clipboard_path({QString(), true, false, true, QString(), true}));
    show_clipboard_focus_notice(&window);
    // The box is found as a child of the window, and so it is also deleted with it.
    const auto boxes = window.findChildren<QMessageBox*>();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.at(0)->text().contains(QLatin1String("only while the Ostrelo window is focused")));
    QVERIFY(boxes.at(0)->isVisible()); // opened without waiting for an answer
    // A repeated call must not add a second box, even while the first is still open.
    show_clipboard_focus_notice(&window);
    QCOMPARE(window.findChildren<QMessageBox*>().size(), 1);
}

void TestClipboardWayland::texts_cross_exactly_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII") << QStringLiteral("plain copy from another program");
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße, 日本語, emoji 😀, RTL שלום");
    QTest::newRow("multi-line") << QString::fromUtf8("first line\nsecond\r\nthird with tab\t\n\nlast\n");
    QTest::newRow("leading and trailing spaces") << QStringLiteral("  spaced  ");
    // Far beyond a pipe's buffer: read and served in many pieces without blocking either side.
    QString large;
    for (int i = 0; large.size() < 1024 * 1024; ++i) {
        large += QStringLiteral("line %1 äöü €\n").arg(i);
    }
    QTest::newRow("1 MiB, many lines") << large;
}

void TestClipboardWayland::texts_cross_exactly() {
    QFETCH(QString, text);
    WaylandClipboard clipboard;
    wait_ready(clipboard);
    // The protocol in use must be the one the probe at start reports, as the choice of the path
    // rests on that probe.
    QCOMPARE(clipboard.protocol(), probe_data_control());
    install_clipboard_backend(&clipboard); // the controller writes through the process's backend
    ClipboardMonitor monitor(
        500, nullptr, ClipboardMonitor::Checks::PollAndChangeReports, [] { return false; }, &clipboard);
    ClipboardController controller(50, nullptr, [] { return std::optional<QByteArray>(); });
    RecordingPublisher publisher;
    controller.attach(
        &monitor, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    // Attached before the copy, so that the first signal cannot be missed.
    QSignalSpy local(&controller, &ClipboardController::local_changed);

    // Another program copies while this process has no window: the controller publishes the exact text.
    run(QStringLiteral("wl-copy"), {}, text.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(local.count(), 1, 5000);
    QCOMPARE(local.at(0).at(0).toString(), text);
    QCOMPARE(publisher.sent.size(), 1);

    // Text from another device goes onto the clipboard: other programs paste exactly that.
    const QString remote = QStringLiteral("from the other device: ") + text;
    controller.on_remote_message(remote);
    // Without --no-newline wl-paste may add a line end of its own, and the comparison is exact.
    // While run() blocks this thread, the text still has to be served, so this passes only if
    // serving does not need this thread's event loop.
    QCOMPARE(run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")}), remote.toUtf8());
    QCOMPARE(clipboard.text(), remote);
    // It is not sent back: every device holds it already.
    QTest::qWait(700);
    // The 700 ms are longer than one poll of 500 ms, so a poll has seen the remote text and still
    // both counts stand at the one local copy.
    QCOMPARE(local.count(), 1);
    QCOMPARE(publisher.sent.size(), 1);
}

void TestClipboardWayland::secret_marked_copy_is_skipped() {
    WaylandClipboard clipboard;
    wait_ready(clipboard);
    ClipboardMonitor monitor(
        500, nullptr, ClipboardMonitor::Checks::PollAndChangeReports, [] { return false; }, &clipboard);
    ClipboardController controller(50, nullptr, [] { return std::optional<QByteArray>(); });
    RecordingPublisher publisher;
    controller.attach(
        &monitor, &publisher, [] { return QStringLiteral("d"); }, [] { return QStringLiteral("t"); });
    const QString secret = QStringLiteral("hunter2-wayland");

    // The helper holds the selection itself, so it has to stay alive during the checks, unlike a
    // program started through run().
    QProcess owner;
    owner.setProcessEnvironment(client_env());
    {
        // The block ends the capture before the unmarked copy, so the exact comparison covers the
        // marked one alone.
        ostrelo::testing::StdoutCapture capture;
        owner.start(QStringLiteral(OSTRELO_WAYLAND_CLIPBOARD_OWNER), {secret, QStringLiteral("secret")});
        QVERIFY(owner.waitForReadyRead(10000));
        QCOMPARE(owner.readLine().trimmed(), QByteArray("ready"));
        // The text itself stays readable here: skipping rests on the mark, not on hiding the text.
        QTRY_COMPARE_WITH_TIMEOUT(clipboard.text(), secret, 5000);
        QVERIFY(clipboard.marked_secret(secret));
        QTest::qWait(1200); // more than two polls
        QCOMPARE(publisher.sent.size(), 0);
        // A single line although more than two polls passed, so the same secret is not reported
        // again at each poll.
        QCOMPARE(capture.text(), QByteArray("[Clipboard] Secret skipped (marked by a password manager), not sent\n"));
    }

    // The same text copied without the mark is sent; the owner gives up the clipboard.
    run(QStringLiteral("wl-copy"), {}, secret.toUtf8());
    // The skip must not be remembered by text: the mark belongs to one copy, and an equal text
    // without it is an ordinary one.
    QTRY_COMPARE_WITH_TIMEOUT(publisher.sent.size(), 1, 5000);
    QVERIFY(publisher.sent.at(0).contains(secret));
    // The helper ends by itself once wl-copy has replaced its selection.
    QTRY_COMPARE_WITH_TIMEOUT(owner.state(), QProcess::NotRunning, 5000);
}

void TestClipboardWayland::compositor_going_away_is_survived() {
    WaylandClipboard clipboard;
    wait_ready(clipboard);
    ClipboardMonitor monitor(
        500, nullptr, ClipboardMonitor::Checks::PollAndChangeReports, [] { return false; }, &clipboard);
    QSignalSpy changes(&monitor, &ClipboardMonitor::clipboard_changed);

    // Started only once the clipboard is connected, so the first captured line must be the one
    // about the loss.
    ostrelo::testing::StdoutCapture capture;
    _sway->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!clipboard.ready(), 5000);
    // Three seconds without a compositor: attempts after 1 s and 2 s more, and almost no processor time.
    const double cpu_before = cpu_seconds();
    // With the loss at 0 s the attempts fall at about 1 s and 3 s, both inside the 3.5 s.
    QTest::qWait(3500);
    const double cpu_used = cpu_seconds() - cpu_before;
    clipboard.set_text(QStringLiteral("nowhere to go")); // refused with a line, not queued
    // A loop that retried without sleeping would use close to 3.5 s here.
    QVERIFY2(cpu_used < 1.0, qPrintable(QString::number(cpu_used)));

    // The name must be the old one, since the environment set in initTestCase still carries it.
    QCOMPARE(_sway->start(), _display);
    // The waits grow, so the next attempt may come seconds after sway is up again. The limit
    // leaves room for that.
    QTRY_VERIFY_WITH_TIMEOUT(clipboard.ready(), 15000);
    const QString text = QString::fromUtf8("after the restart ✓");
    run(QStringLiteral("wl-copy"), {}, text.toUtf8());
    // Looks at the last signal only, because the reconnection may have raised others before the
    // copy.
    QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty() && changes.last().at(0).toString() == text, 5000);

    const QStringList lines = QString::fromUtf8(capture.text()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // At least the loss, one failed attempt, the refused text and the return. This also guards the
    // access by index below.
    QVERIFY2(lines.size() >= 4, qPrintable(lines.join('\n')));
    QVERIFY2(lines.at(0).startsWith(QLatin1String("[Clipboard] Wayland connection lost (")) &&
                 lines.at(0).endsWith(QLatin1String("); reconnecting in 1 s")),
             qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).startsWith(QLatin1String("[Clipboard] Wayland compositor not reachable (")) &&
                 lines.at(1).endsWith(QLatin1String("); next attempt in 2 s")),
             qPrintable(lines.at(1)));
    // Searched anywhere, as the number of failed attempts printed before it depends on timing.
    QVERIFY2(lines.contains(
                 QStringLiteral("[Clipboard] Not connected to the Wayland compositor: text not put on the clipboard")),
             qPrintable(lines.join('\n')));
    QCOMPARE(lines.last(),
             QStringLiteral("[Clipboard] Wayland connection back; clipboard watched through ") + probe_data_control());
}

// The notice test opens widgets, so this needs the full application object and not only an event
// loop.
QTEST_MAIN(TestClipboardWayland)
#include "test_clipboard_wayland.moc"
