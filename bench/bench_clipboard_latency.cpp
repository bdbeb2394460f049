// Clipboard latency between two devices of one account: from a text set on device A's clipboard to the
// moment device B's clipboard holds it, through the real broker of a private ostrelo-service.
//
//   bench_clipboard_latency [copies, default 20] [wayland]
//
// Needs Xvfb. The parent starts the service and two Xvfb displays (each display has its own clipboard),
// then, for each of two monitor modes, signs up a fresh account (so no retained clipboard message of an
// earlier run is delivered) and runs this program twice more as the two devices, each a QGuiApplication
// on the xcb platform of its own display with a real MQTTClient, ClipboardMonitor and ClipboardController
// using the account key, as the application does:
//   - "poll only", the reference: ClipboardMonitor(500, parent, Checks::PollOnly);
//   - "poll + change signal": Checks::PollAndChangeReports, the default.
// Device A copies a fresh text when the parent asks (a line on its standard input) and reports the
// CLOCK_MONOTONIC time just before QClipboard::setText. Device B routes clipboard messages from other
// devices like the main window does (decrypt, then ClipboardController::on_remote_message) and reports the
// time right after setText has returned: on xcb setText claims the X selection and reads the owner back
// (a round trip), so from then on any paste on B's display gets the new text. The time of B's own
// dataChanged report is printed for comparison (on xcb it comes from inside setText, a little earlier). Both clocks are
// the same on Linux, so the parent pairs the reports by text. After each copy the parent waits until B's echo (B
// publishes the received text once more as its own) has reached A, then pauses 1.0-1.5 s at random so copies never
// merge and the copy instants fall at random phases of the 500 ms poll.
//
// With "wayland" the modes are "poll + change signal" on Xvfb with copies made by xclip (the reference,
// measured in the same run) and the same on Wayland: each device on a headless sway of its own (so each has
// its own clipboard), offscreen Qt with the data-control clipboard (WaylandClipboard) installed, as the
// program runs on such desktops, and copies made by wl-copy. The copy time is taken just before the copying
// program starts, on both. B's arrival on Wayland is the moment its own selection is confirmed by the
// compositor (from then on wl-paste on B's compositor gets the text). sway refuses to run as root: run this
// mode as an unprivileged user (tests/wayland/run-unprivileged does that).

#include "ostrelo/channel.h"
#include "ostrelo/clipboard_monitor.h"
#ifdef OSTRELO_HAVE_WAYLAND_CLIPBOARD
#include "ostrelo/clipboard_wayland.h"
#endif
#include "ostrelo/config.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/mqtt_client.h"
#include "tests/support/local_service.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e = ostrelo::e2e_crypto;

namespace {

constexpr int WARMUP_COPIES = 3;
constexpr int DEFAULT_COPIES = 20;
constexpr int POLL_MS = 500;
constexpr int READY_TIMEOUT_MS = 30000; // both devices connected and subscribed
constexpr int COPY_TIMEOUT_MS = 10000;  // one copy until B's echo is back at A
constexpr int DEVICE_LIFETIME_MS = 20 * 60 * 1000;
const QString DEVICE_A_ID = QStringLiteral("bench-device-a");
const QString DEVICE_B_ID = QStringLiteral("bench-device-b");
const QByteArray LINE_PREFIX = "@bench ";

volatile std::sig_atomic_t g_interrupted = 0;

void on_signal(int) {
    g_interrupted = 1;
}

qint64 monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Children die with the benchmark even when it is killed outright.
void die_with_parent() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// ---------------------------------------------------------------------------------------------------
// Device side (this program run as `--device a|b CONFIG`)
// ---------------------------------------------------------------------------------------------------

// One protocol line on standard output; texts are percent-encoded so a line is always "kind text time".
void report(const char* kind, const QString& text = {}, qint64 t_ns = -1) {
    QByteArray line = LINE_PREFIX + kind;
    if (!text.isNull()) {
        line += ' ' + QUrl::toPercentEncoding(text);
    }
    if (t_ns >= 0) {
        line += ' ' + QByteArray::number(t_ns);
    }
    line += '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

void report_error(const QString& message) {
    const QByteArray line = LINE_PREFIX + "error " + message.toUtf8().replace('\n', ' ') + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

QHash<QString, QString> read_config(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    QHash<QString, QString> values;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const int eq = raw.indexOf('=');
        if (eq > 0) {
            values.insert(QString::fromUtf8(raw.left(eq)), QString::fromUtf8(raw.mid(eq + 1)));
        }
    }
    for (const char* key :
         {"username", "mqtt_password", "ca", "cert", "key", "host", "port", "topic", "e2e_key", "checks"}) {
        if (values.value(QString::fromLatin1(key)).isEmpty()) {
            throw std::runtime_error(std::string("missing ") + key + " in " + path.toStdString());
        }
    }
    return values;
}

int run_device(bool is_a, const QString& config_path, int argc, char** argv) {
    const bool wayland = qgetenv("OSTRELO_BENCH_BACKEND") == "wayland";
    qputenv("QT_QPA_PLATFORM", wayland ? "offscreen" : "xcb");
    QGuiApplication app(argc, argv);
#ifdef OSTRELO_HAVE_WAYLAND_CLIPBOARD
    std::unique_ptr<ostrelo::WaylandClipboard> wayland_clipboard;
    if (wayland) {
        wayland_clipboard = std::make_unique<ostrelo::WaylandClipboard>();
        ostrelo::install_clipboard_backend(wayland_clipboard.get());
        QElapsedTimer waited;
        waited.start();
        while (!wayland_clipboard->ready() && waited.elapsed() < READY_TIMEOUT_MS) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    }
#else
    if (wayland) {
        throw std::runtime_error("built without the Wayland data-control clipboard");
    }
#endif
    ostrelo::ClipboardBackend* backend = ostrelo::clipboard_backend();
    const QHash<QString, QString> config = read_config(config_path);
    const QString own_id = is_a ? DEVICE_A_ID : DEVICE_B_ID;
    const QString topic = config.value("topic");
    const QByteArray key = QByteArray::fromHex(config.value("e2e_key").toLatin1());
    const auto checks = config.value("checks") == QLatin1String("poll-only")
                            ? ostrelo::ClipboardMonitor::Checks::PollOnly
                            : ostrelo::ClipboardMonitor::Checks::PollAndChangeReports;
    QClipboard* clipboard = QGuiApplication::clipboard();

    ostrelo::MQTTClient::set_connect_failure_hook(
        [](int rc) { report_error(QStringLiteral("the broker refused the login (rc %1)").arg(rc)); });
    const ostrelo::MqttCreds creds{config.value("username"), config.value("mqtt_password"), config.value("ca"),
                                   config.value("cert"), config.value("key")};
    ostrelo::MQTTClient mqtt(creds, own_id + QLatin1Char('-') + QString::number(::getpid()), config.value("host"),
                             config.value("port").toInt());
    ostrelo::ClipboardController controller(200, nullptr, [key] { return std::optional<QByteArray>(key); });
    std::unique_ptr<ostrelo::ClipboardMonitor> monitor;

    bool ready = false;
    QTimer probe; // own presence until it comes back: the subscription is then in place
    probe.setInterval(300);
    QObject::connect(&probe, &QTimer::timeout, &app,
                     [&] { mqtt.publish(topic, ostrelo::channel::presence(own_id), false); });

    QObject::connect(&mqtt, &ostrelo::MQTTClient::connected, &app, [&] {
        if (!monitor) {
            // Made once the connection is up, as the main window does, so the clipboard at that moment
            // counts as already seen.
            monitor = std::make_unique<ostrelo::ClipboardMonitor>(POLL_MS, nullptr, checks);
            QObject::connect(monitor.get(), &ostrelo::ClipboardMonitor::clipboard_changed, &app,
                             [](const QString& text) { report("detected", text, monotonic_ns()); });
            controller.attach(
                monitor.get(), &mqtt, [own_id] { return own_id; }, [topic] { return topic; });
        }
        mqtt.subscribe(topic);
        if (!ready) {
            mqtt.publish(topic, ostrelo::channel::presence(own_id), false);
            probe.start();
        }
    });
    QObject::connect(&controller, &ostrelo::ClipboardController::local_changed, &app,
                     [](const QString& text) { report("published", text, monotonic_ns()); });

    // B: the text whose arrival on the clipboard is awaited, for the dataChanged report.
    QString expected;
    bool changed_reported = true;
    QObject::connect(backend, &ostrelo::ClipboardBackend::changed, &app, [&] {
        const qint64 t = monotonic_ns();
        if (!changed_reported && backend->text() == expected) {
            changed_reported = true;
            report("changed", expected, t);
            if (wayland) {
                report("arrived", expected, t); // the compositor has made B's text the selection
            }
        }
    });
    QObject::connect(&controller, &ostrelo::ClipboardController::remote_received, &app,
                     [is_a, wayland](const QString& text) {
                         // Emitted right after setText has returned.
                         if (!is_a && !wayland) {
                             report("arrived", text, monotonic_ns());
                         }
                     });

    // The router: clipboard messages of other devices, decrypted, onto the local clipboard.
    QObject::connect(&mqtt, &ostrelo::MQTTClient::message_received, &app, [&](const QString&, const QString& payload) {
        const qint64 t = monotonic_ns();
        const auto message = ostrelo::channel::parse(payload);
        if (!message) {
            return;
        }
        const QString type = message->value("type").toString();
        const QString from = message->value("from").toString();
        if (type == QLatin1String("presence") && from == own_id && !ready) {
            ready = true;
            probe.stop();
            report("ready");
            return;
        }
        if (type != QLatin1String("clipboard") || from == own_id) {
            return;
        }
        QString text;
        try {
            text = e2e::decrypt_text(message->value("enc").toString(), key);
        } catch (const std::exception& failure) {
            report_error(QStringLiteral("cannot decrypt a clipboard message: ") + QString::fromUtf8(failure.what()));
            return;
        }
        if (is_a) {
            report("echo", text, t);
        } else {
            report("received", text, t);
            expected = text;
            changed_reported = false;
        }
        controller.on_remote_message(text);
    });

    // Another program copies (it forks a server that keeps the selection), or this one sets it itself.
    const QString copier = config.value("copier");
    const QString copier_program = copier == QLatin1String("xclip")     ? QStringLiteral("xclip")
                                   : copier == QLatin1String("wl-copy") ? QStringLiteral("wl-copy")
                                                                        : QString();
    const QStringList copier_args =
        copier == QLatin1String("xclip") ? QStringList{"-selection", "clipboard", "-i"} : QStringList();
    if (wayland && copier_program.isEmpty()) {
        throw std::runtime_error("on Wayland the copies are made with wl-copy");
    }

    // Commands from the parent: "copy TEXT" (A only) and "quit"; end of input also quits.
    QByteArray input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            return;
        }
        if (n <= 0) {
            commands.setEnabled(false);
            app.exit(0);
            return;
        }
        input.append(buffer, n);
        qsizetype end;
        while ((end = input.indexOf('\n')) >= 0) {
            const QByteArray line = input.left(end);
            input.remove(0, end + 1);
            if (line.startsWith("copy ")) {
                const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5)));
                if (!copier_program.isEmpty()) {
                    auto* copy_process = new QProcess(&app);
                    QObject::connect(copy_process, &QProcess::finished, copy_process, &QObject::deleteLater);
                    const qint64 t = monotonic_ns();
                    copy_process->start(copier_program, copier_args);
                    copy_process->write(text.toUtf8());
                    copy_process->closeWriteChannel();
                    report("copied", text, t);
                } else {
                    const qint64 t = monotonic_ns();
                    clipboard->setText(text);
                    report("copied", text, t);
                }
            } else if (line == "quit") {
                commands.setEnabled(false);
                app.exit(0);
            }
        }
    });

    QTimer::singleShot(READY_TIMEOUT_MS, &app, [&] {
        if (!ready) {
            report_error(QStringLiteral("not connected and subscribed after %1 s").arg(READY_TIMEOUT_MS / 1000));
            app.exit(2);
        }
    });
    QTimer::singleShot(DEVICE_LIFETIME_MS, &app, [&] {
        report_error(QStringLiteral("still running after %1 min").arg(DEVICE_LIFETIME_MS / 60000));
        app.exit(3);
    });

    mqtt.sig_connect();
    const int status = app.exec();
    controller.detach();
    mqtt.sig_disconnect();
    return status;
}

// ---------------------------------------------------------------------------------------------------
// Parent side
// ---------------------------------------------------------------------------------------------------

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QString log_tail(const QString& path, int max_lines = 15) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() > max_lines) {
        lines = lines.mid(lines.size() - max_lines);
    }
    return lines.isEmpty() ? QString() : QStringLiteral("\n  ") + lines.join(QStringLiteral("\n  "));
}

void stop_process(QProcess& process, int grace_ms) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(grace_ms)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

// Runs the event loop until `done` holds (true) or `timeout_ms` passes (false). `check` may throw.
bool run_until(const std::function<bool()>& done, int timeout_ms, const std::function<void()>& check = {}) {
    QElapsedTimer clock;
    clock.start();
    QTimer tick; // wakes the loop to look again
    tick.start(10);
    for (;;) {
        if (g_interrupted) {
            throw Failure("interrupted");
        }
        if (check) {
            check();
        }
        if (done && done()) {
            return true;
        }
        if (clock.elapsed() >= timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Where a device runs: what its environment gets, and whether that is still up.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual void apply(QProcessEnvironment& env) const = 0;
    virtual bool running() const = 0;
};

// One Xvfb server on a display number of its own.
class Display final : public Desktop {
public:
    explicit Display(const QString& log_path) : _log(log_path) {}
    ~Display() { stop_process(_process, 2000); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Tries display numbers upward from `first`, skipping those in use; -displayfd tells when it is ready.
    void start(int first) {
        for (int n = first; n < first + 60; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                continue;
            }
            _process.setStandardErrorFile(_log);
            _process.setChildProcessModifier(die_with_parent);
            _process.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), "-screen", "0", "640x480x24",
                                                    "-nolisten", "tcp", "-displayfd", "1"});
            if (!_process.waitForStarted(5000)) {
                throw Failure("cannot start Xvfb: " + _process.errorString().toStdString());
            }
            QByteArray out;
            const bool up = run_until(
                [&] {
                    out += _process.readAllStandardOutput();
                    return out.contains('\n') || _process.state() == QProcess::NotRunning;
                },
                15000);
            if (up && _process.state() == QProcess::Running && out.trimmed().toInt() == n) {
                _number = n;
                return;
            }
            stop_process(_process, 1000); // taken meanwhile, or failed: the next number
        }
        throw Failure("no Xvfb display could be started" + log_tail(_log).toStdString());
    }

    int number() const { return _number; }
    bool running() const override { return _process.state() == QProcess::Running; }
    void apply(QProcessEnvironment& env) const override {
        env.insert("DISPLAY", QStringLiteral(":%1").arg(_number));
        env.insert("QT_QPA_PLATFORM", "xcb");
    }

private:
    QProcess _process;
    QString _log;
    int _number = -1;
};

// One headless sway in a runtime folder of its own (so it has a clipboard of its own).
class Sway final : public Desktop {
public:
    Sway(const QString& runtime_dir, const QString& log_path) : _runtime(runtime_dir), _log(log_path) {}
    ~Sway() override { stop_process(_process, 2000); }
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    void start() {
        QDir().mkpath(_runtime);
        QFile::setPermissions(_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString config = _runtime + "/sway.config";
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw Failure("cannot write " + config.toStdString());
        }
        file.write("output HEADLESS-1 resolution 1280x800\nxwayland disable\n");
        file.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", _runtime);
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        env.insert("WLR_RENDERER", "pixman");
        env.remove("WAYLAND_DISPLAY");
        env.remove("DISPLAY");
        _process.setProcessEnvironment(env);
        _process.setStandardOutputFile(_log);
        _process.setStandardErrorFile(_log);
        _process.setChildProcessModifier(die_with_parent);
        _process.start(QStringLiteral("sway"), {QStringLiteral("-c"), config});
        if (!_process.waitForStarted(5000)) {
            throw Failure("cannot start sway: " + _process.errorString().toStdString());
        }
        const bool up = run_until(
            [&] {
                for (const QString& entry : QDir(_runtime).entryList({"wayland-*"}, QDir::System)) {
                    if (!entry.endsWith(QLatin1String(".lock"))) {
                        _socket = entry;
                        return true;
                    }
                }
                return _process.state() == QProcess::NotRunning;
            },
            15000);
        if (!up || _socket.isEmpty()) {
            throw Failure("sway did not start" + log_tail(_log).toStdString());
        }
    }

    bool running() const override { return _process.state() == QProcess::Running; }
    void apply(QProcessEnvironment& env) const override {
        env.insert("XDG_RUNTIME_DIR", _runtime);
        env.insert("WAYLAND_DISPLAY", _socket);
        env.insert("OSTRELO_BENCH_BACKEND", "wayland");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
    }

private:
    QString _runtime;
    QString _log;
    QString _socket;
    QProcess _process;
};

// One device child and what it reported: kind -> text -> monotonic time of its first report.
class Device {
public:
    Device(const QString& name, bool is_a, const QString& config, const Desktop& desktop, const QString& runtime_dir,
           const QString& log_path)
        : _name(name), _log(log_path) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Nothing of a desktop session: no bus to find or autolaunch, no keyring.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrelo-bench-bus");
        env.insert("QT_ACCESSIBILITY", "0");
        if (!env.contains("XDG_RUNTIME_DIR")) {
            env.insert("XDG_RUNTIME_DIR", runtime_dir);
        }
        desktop.apply(env);
        _process.setProcessEnvironment(env);
        _process.setStandardErrorFile(_log);
        _process.setChildProcessModifier(die_with_parent);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, &_process, [this] { _read(); });
        _process.start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--device"), is_a ? QStringLiteral("a") : QStringLiteral("b"), config});
        if (!_process.waitForStarted(5000)) {
            throw Failure("cannot start device " + _name.toStdString() + ": " + _process.errorString().toStdString());
        }
    }
    ~Device() {
        if (_process.state() != QProcess::NotRunning) {
            _process.write("quit\n");
            if (!_process.waitForFinished(5000)) {
                stop_process(_process, 2000);
            }
        }
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Throws when the device reported an error or has ended.
    void check() {
        if (!_error.isEmpty()) {
            throw Failure("device " + _name.toStdString() + ": " + _error.toStdString() + log_tail(_log).toStdString());
        }
        if (_process.state() == QProcess::NotRunning) {
            _read();
            const std::string how = _process.exitStatus() == QProcess::CrashExit
                                        ? "was killed or crashed"
                                        : "ended with status " + std::to_string(_process.exitCode());
            throw Failure("device " + _name.toStdString() + " " + how + log_tail(_log).toStdString());
        }
    }
    void send(const QByteArray& line) { _process.write(QByteArray(line + '\n')); }
    bool ready() const { return _ready; }
    std::optional<qint64> at(const QString& kind, const QString& text) const {
        const auto& by_text = _events.value(kind);
        const auto found = by_text.constFind(text);
        return found == by_text.constEnd() ? std::nullopt : std::optional<qint64>(*found);
    }
    int count(const QString& kind) const { return _counts.value(kind); }
    // Ends the child cleanly: "quit", then a bounded wait.
    bool quit() {
        send("quit");
        return _process.waitForFinished(5000) && _process.exitCode() == 0;
    }

private:
    void _read() {
        _buffer += _process.readAllStandardOutput();
        qsizetype end;
        while ((end = _buffer.indexOf('\n')) >= 0) {
            const QByteArray line = _buffer.left(end);
            _buffer.remove(0, end + 1);
            if (!line.startsWith(LINE_PREFIX)) {
                continue; // the client's own status lines
            }
            const QByteArray body = line.mid(LINE_PREFIX.size());
            if (body.startsWith("error ")) {
                if (_error.isEmpty()) {
                    _error = QString::fromUtf8(body.mid(6));
                }
                continue;
            }
            const QList<QByteArray> fields = body.split(' ');
            const QString kind = QString::fromLatin1(fields.at(0));
            if (kind == QLatin1String("ready")) {
                _ready = true;
            } else if (fields.size() == 3) {
                const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(1)));
                _counts[kind] += 1;
                auto& by_text = _events[kind];
                if (!by_text.contains(text)) {
                    by_text.insert(text, fields.at(2).toLongLong());
                }
            }
        }
    }

    QString _name;
    QString _log;
    QProcess _process;
    QByteArray _buffer;
    bool _ready = false;
    QString _error;
    QHash<QString, QHash<QString, qint64>> _events;
    QHash<QString, int> _counts;
};

struct Summary {
    double median = 0, p95 = 0, min = 0, max = 0;
};

Summary summarize(std::vector<double> values) {
    Summary s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // Nearest rank.
    const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n)));
    s.p95 = values[std::max<size_t>(rank, 1) - 1];
    s.min = values.front();
    s.max = values.back();
    return s;
}

double median_of(std::vector<double> values) {
    return summarize(std::move(values)).median;
}

struct ModeResult {
    std::vector<double> latency_ms;     // A's setText -> B's setText returned
    std::vector<double> changed_lag_ms; // B's setText returned -> B's dataChanged
    std::vector<double> detect_ms;      // A's setText -> A's monitor reports it
    std::vector<double> publish_ms;     // A's monitor report -> A publishes (debounce)
    std::vector<double> transit_ms;     // A publishes -> B's client hands the message over
    std::vector<double> apply_ms;       // B's message -> B's setText returned (decrypt, setText)
    int missing_changed = 0;
    int echoes_at_a = 0;
    int copies = 0;
};

ModeResult run_mode(ostrelo::test::LocalService& service, const QString& dir, const QString& checks,
                    const Desktop& display_a, const Desktop& display_b, int copies, std::mt19937& random,
                    const QString& label = {}) {
    QDir().mkpath(dir);
    const auto account = service.create_account();
    const QStringList pems = service.write_pem_files(account, dir + "/pem");
    const QByteArray key = e2e::generate_key();
    const QString config_path = dir + "/device.conf";
    {
        QFile config(config_path);
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            !config.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            throw Failure("cannot write " + config_path.toStdString());
        }
        const QStringList lines = {
            "username=" + account.username,
            "mqtt_password=" + account.mqtt_password,
            "ca=" + pems.at(0),
            "cert=" + pems.at(1),
            "key=" + pems.at(2),
            "host=" + service.mqtt_host(),
            "port=" + QString::number(service.mqtt_port()),
            "topic=" + QStringLiteral("ostrelo/%1/channel").arg(account.username),
            "e2e_key=" + QString::fromLatin1(key.toHex()),
            "checks=" + checks,
            "copier=" + (label == QLatin1String("wayland") ? QStringLiteral("wl-copy")
                         : label == QLatin1String("x11")   ? QStringLiteral("xclip")
                                                           : QStringLiteral("settext")),
        };
        config.write(QString(lines.join('\n') + '\n').toUtf8());
    }

    // Qt wants a private runtime folder when the environment names none.
    const QString runtime_dir = dir + "/runtime";
    QDir().mkpath(runtime_dir);
    QFile::setPermissions(runtime_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Device a("A", true, config_path, display_a, runtime_dir, dir + "/device-a.log");
    Device b("B", false, config_path, display_b, runtime_dir, dir + "/device-b.log");
    const auto check = [&] {
        a.check();
        b.check();
        if (!display_a.running() || !display_b.running()) {
            throw Failure("a display server ended");
        }
    };
    if (!run_until([&] { return a.ready() && b.ready(); }, READY_TIMEOUT_MS + 5000, check)) {
        throw Failure("the devices did not connect within " + std::to_string(READY_TIMEOUT_MS / 1000 + 5) + " s");
    }

    ModeResult result;
    std::uniform_int_distribution<int> pause_ms(1000, 1500);
    const QByteArray tag = QByteArray::number(static_cast<quint32>(random()), 16);
    for (int i = 0; i < WARMUP_COPIES + copies; ++i) {
        const QString text = QStringLiteral("ostrelo-bench %1 #%2 %3")
                                 .arg(label.isEmpty() ? checks : label)
                                 .arg(i)
                                 .arg(QString::fromLatin1(tag));
        a.send(QByteArray("copy " + QUrl::toPercentEncoding(text)));
        const bool settled = run_until(
            [&] {
                return a.at("copied", text) && a.at("detected", text) && a.at("published", text) &&
                       b.at("received", text) && b.at("arrived", text) && a.at("echo", text);
            },
            COPY_TIMEOUT_MS, check);
        if (!settled) {
            QStringList seen;
            for (const auto& [who, kind] : std::vector<std::pair<Device*, QString>>{{&a, "copied"},
                                                                                    {&a, "detected"},
                                                                                    {&a, "published"},
                                                                                    {&b, "received"},
                                                                                    {&b, "arrived"},
                                                                                    {&a, "echo"}}) {
                seen << QString(kind + (who->at(kind, text) ? "=yes" : "=no"));
            }
            throw Failure(QStringLiteral("copy %1 did not go through within %2 s (%3)")
                              .arg(i)
                              .arg(COPY_TIMEOUT_MS / 1000)
                              .arg(seen.join(", "))
                              .toStdString());
        }
        run_until({}, pause_ms(random), check); // B's echo is home; nothing else is in flight
        if (i < WARMUP_COPIES) {
            continue;
        }
        const auto ms = [](qint64 from, qint64 to) { return static_cast<double>(to - from) / 1e6; };
        const qint64 copied = *a.at("copied", text);
        result.latency_ms.push_back(ms(copied, *b.at("arrived", text)));
        result.detect_ms.push_back(ms(copied, *a.at("detected", text)));
        result.publish_ms.push_back(ms(*a.at("detected", text), *a.at("published", text)));
        result.transit_ms.push_back(ms(*a.at("published", text), *b.at("received", text)));
        result.apply_ms.push_back(ms(*b.at("received", text), *b.at("arrived", text)));
        if (const auto changed = b.at("changed", text)) {
            result.changed_lag_ms.push_back(ms(*b.at("arrived", text), *changed));
        } else {
            ++result.missing_changed;
        }
        ++result.copies;
    }
    result.echoes_at_a = a.count("echo");
    const int published_by_a = a.count("published");
    const int published_by_b = b.count("published");
    if (published_by_a != WARMUP_COPIES + copies || published_by_b != WARMUP_COPIES + copies) {
        std::printf("  note (%s): A published %d, B published %d messages for %d copies\n", qPrintable(checks),
                    published_by_a, published_by_b, WARMUP_COPIES + copies);
    }
    const bool a_clean = a.quit();
    const bool b_clean = b.quit();
    if (!a_clean || !b_clean) {
        std::printf("  note (%s): a device did not end cleanly\n", qPrintable(checks));
    }
    return result;
}

void print_row(const char* label, const Summary& s) {
    std::printf("  %-28s %8.1f %8.1f %8.1f %8.1f\n", label, s.median, s.p95, s.min, s.max);
}

// X11 with change reports (the reference, copies made with xclip) against the data-control clipboard on two
// headless sways (copies made with wl-copy): both include starting the copying program.
int run_wayland(ostrelo::test::LocalService& service, const QString& work, const Display& display_a,
                const Display& display_b, int copies, std::mt19937& random) {
    Sway sway_a(work + "/run-a", work + "/sway-a.log");
    Sway sway_b(work + "/run-b", work + "/sway-b.log");
    sway_a.start();
    sway_b.start();
    const ModeResult x11 =
        run_mode(service, work + "/x11", "poll-and-change", display_a, display_b, copies, random, "x11");
    const ModeResult wl =
        run_mode(service, work + "/wayland", "poll-and-change", sway_a, sway_b, copies, random, "wayland");

    std::printf("\nclipboard latency, A's copy -> B's clipboard holds the text, ms\n");
    std::printf("  %-28s %8s %8s %8s %8s\n", "mode", "median", "p95", "min", "max");
    const Summary x11_s = summarize(x11.latency_ms);
    const Summary wl_s = summarize(wl.latency_ms);
    print_row("X11, xclip (reference)", x11_s);
    print_row("Wayland data-control, wl-copy", wl_s);
    std::printf("  ratio of medians, Wayland / X11: %.2fx\n", x11_s.median > 0 ? wl_s.median / x11_s.median : 0.0);
    std::printf("  target: median under 300 ms on Wayland: %s (%.1f ms)\n", wl_s.median < 300 ? "met" : "MISSED",
                wl_s.median);
    std::printf("\nstages (medians, ms)           detect  debounce   broker  B apply\n");
    for (const auto* mode : {&x11, &wl}) {
        std::printf("  %-28s %7.1f %9.1f %8.2f %8.2f\n", mode == &x11 ? "X11" : "Wayland data-control",
                    median_of(mode->detect_ms), median_of(mode->publish_ms), median_of(mode->transit_ms),
                    median_of(mode->apply_ms));
    }
    return 0;
}

int run_parent(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int copies = DEFAULT_COPIES;
    bool wayland = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "wayland") == 0) {
            wayland = true;
            continue;
        }
        bool ok = false;
        copies = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || copies < 1) {
            std::fprintf(stderr, "usage: bench_clipboard_latency [copies, default %d] [wayland]\n", DEFAULT_COPIES);
            return 2;
        }
    }
    if (wayland && ::geteuid() == 0) {
        std::fprintf(stderr, "bench_clipboard_latency: sway refuses to run as root; run the Wayland mode as an "
                             "unprivileged user (tests/wayland/run-unprivileged does that)\n");
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN); // a device that died must not take the parent with it

    QTemporaryDir work(QDir::tempPath() + "/ostrelo-bench-clipboard-XXXXXX");
    if (!work.isValid()) {
        std::fprintf(stderr, "bench_clipboard_latency: cannot make a temporary folder\n");
        return 1;
    }
    try {
        ostrelo::test::LocalService service;
        if (!service.ok()) {
            throw Failure("the local service did not start: " + service.error().toStdString());
        }
        Display display_a(work.path() + "/xvfb-a.log");
        Display display_b(work.path() + "/xvfb-b.log");
        display_a.start(90);
        display_b.start(display_a.number() + 1);
        std::printf("service up (broker %s:%d), displays :%d and :%d; %d copies per mode after %d warm-up copies\n",
                    qPrintable(service.mqtt_host()), service.mqtt_port(), display_a.number(), display_b.number(),
                    copies, WARMUP_COPIES);
        std::fflush(stdout);

        std::mt19937 random(std::random_device{}());
        if (wayland) {
            return run_wayland(service, work.path(), display_a, display_b, copies, random);
        }
        const ModeResult poll =
            run_mode(service, work.path() + "/poll-only", "poll-only", display_a, display_b, copies, random);
        const ModeResult change = run_mode(service, work.path() + "/poll-and-change", "poll-and-change", display_a,
                                           display_b, copies, random);

        std::printf("\nclipboard latency, A's setText -> B's clipboard holds the text (B's setText returned), ms\n");
        std::printf("  %-28s %8s %8s %8s %8s\n", "mode", "median", "p95", "min", "max");
        const Summary poll_s = summarize(poll.latency_ms);
        const Summary change_s = summarize(change.latency_ms);
        print_row("poll only (reference)", poll_s);
        print_row("poll + change signal", change_s);
        std::printf("  ratio of medians, poll only / poll + change signal: %.2fx\n",
                    change_s.median > 0 ? poll_s.median / change_s.median : 0.0);
        std::printf("  target: median under 300 ms with the change signal: %s (%.1f ms)\n",
                    change_s.median < 300 ? "met" : "MISSED", change_s.median);

        std::printf(
            "\nstages (medians, ms)           detect  debounce   broker  B apply  B dataChanged - B setText return\n");
        for (const auto* mode : {&poll, &change}) {
            std::printf("  %-28s %7.1f %9.1f %8.2f %8.2f %10.2f", mode == &poll ? "poll only" : "poll + change signal",
                        median_of(mode->detect_ms), median_of(mode->publish_ms), median_of(mode->transit_ms),
                        median_of(mode->apply_ms), median_of(mode->changed_lag_ms));
            if (mode->missing_changed) {
                std::printf(" (no dataChanged for %d copies)", mode->missing_changed);
            }
            std::printf("\n");
        }
        std::printf("\nB's echo (its own re-publish of the received text) reached A: %d / %d and %d / %d times\n",
                    poll.echoes_at_a, poll.copies + WARMUP_COPIES, change.echoes_at_a, change.copies + WARMUP_COPIES);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_clipboard_latency: %s\n", failure.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--device") == 0) {
        try {
            return run_device(std::strcmp(argv[2], "a") == 0, QString::fromLocal8Bit(argv[3]), argc, argv);
        } catch (const std::exception& failure) {
            report_error(QString::fromUtf8(failure.what()));
            return 1;
        }
    }
    return run_parent(argc, argv);
}
