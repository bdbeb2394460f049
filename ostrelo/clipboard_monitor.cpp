#include "ostrelo/clipboard_monitor.h"

#include "ostrelo/config.h"
#include "ostrelo/diagnostics.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <array>
#include <cstring>

namespace ostrelo {

namespace {

enum class Mark {
    Present,     // the format's presence is the mark
    ValueSecret, // the format's value is "secret"
    DwordZero,   // the format's value is a 32-bit 0
};

struct SecretFormat {
    const char* name; // as QMimeData::formats() reports it on that platform
    Mark mark;
};

// Password managers' marks as Qt names them. X11 (xcb) reports a selection target without a slash under
// its own atom name, and Wayland carries the MIME type as is. macOS reports a pasteboard type with no
// MIME equivalent under "application/x-qt-mime-type-name;value=...". Windows reports a registered
// clipboard format under "application/x-qt-windows-mime;value=..."; the two "Can..." formats mark only
// when they hold a DWORD 0.
constexpr std::array SECRET_FORMATS{
    SecretFormat{"x-kde-passwordManagerHint", Mark::ValueSecret},
    SecretFormat{"application/x-qt-mime-type-name;value=\"org.nspasteboard.ConcealedType\"", Mark::Present},
    SecretFormat{"org.nspasteboard.ConcealedType", Mark::Present},
    SecretFormat{"application/x-qt-windows-mime;value=\"ExcludeClipboardContentFromMonitorProcessing\"", Mark::Present},
    SecretFormat{"application/x-qt-windows-mime;value=\"CanUploadToCloudClipboard\"", Mark::DwordZero},
    SecretFormat{"application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\"", Mark::DwordZero},
};

bool marks(const QMimeData& data, const SecretFormat& format) {
    const QString name = QString::fromLatin1(format.name);
    if (!data.hasFormat(name)) {
        return false;
    }
    switch (format.mark) {
    case Mark::Present:
        return true;
    case Mark::ValueSecret:
        return data.data(name).trimmed() == "secret";
    case Mark::DwordZero: {
        const QByteArray value = data.data(name);
        if (value.size() < 4) {
            return false;
        }
        return qFromLittleEndian<quint32>(value.constData()) == 0;
    }
    }
    return false;
}

constexpr size_t SKIP_SEED = 0x5ec7e7;

// Qt's clipboard: changes are reported where the platform tells Qt (X11 always, Wayland only while the
// window has focus).
//
// On X11 every read is a round trip through the X server to the selection's owner, which wakes this
// process several times (and the owner too), twice a second while the window sits idle. The X server
// reports every change of the selection's owner, and owners take the selection anew for each copy; so
// between two reports the text read last is still the clipboard's. It is read again after each report,
// and every 30 s anyway for an owner that changes its content without taking the selection anew.
class QtClipboardBackend final : public ClipboardBackend {
public:
    explicit QtClipboardBackend(QObject* parent)
        : ClipboardBackend(parent), _reports_are_complete(QGuiApplication::platformName() == QLatin1String("xcb")) {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
            _stale = true;
            Q_EMIT changed();
        });
    }
    QString text() override {
        if (_reports_are_complete && !_stale && ++_reads_from_cache < READS_BETWEEN_FULL_READS) {
            return _last_read;
        }
        _stale = false;
        _reads_from_cache = 0;
        _last_read = QGuiApplication::clipboard()->text();
        return _last_read;
    }
    bool marked_secret(const QString&) override { return is_marked_secret(QGuiApplication::clipboard()->mimeData()); }
    void set_text(const QString& text) override {
        _stale = true;
        QGuiApplication::clipboard()->setText(text);
    }

private:
    // 30 s at the monitor's 500 ms. A full read costs three round trips to the X server (six wake-ups of
    // this process); at 5 s they were a quarter of an idle window's wake-ups.
    static constexpr int READS_BETWEEN_FULL_READS = 60;
    const bool _reports_are_complete;
    bool _stale = true;
    int _reads_from_cache = 0;
    QString _last_read;
};

QPointer<ClipboardBackend> g_installed;
QPointer<ClipboardBackend> g_qt_backend;

bool sync_secrets_setting() {
    try {
        return ConfigManager::read_only().get_sync_secrets();
    } catch (const std::exception&) {
        return false; // when the setting cannot be read, keep the secret
    }
}

} // namespace

bool is_marked_secret(const QMimeData* data) {
    if (data == nullptr) {
        return false;
    }
    for (const SecretFormat& format : SECRET_FORMATS) {
        if (marks(*data, format)) {
            return true;
        }
    }
    return false;
}

ClipboardBackend* clipboard_backend() {
    if (g_installed) {
        return g_installed;
    }
    if (!g_qt_backend) {
        g_qt_backend = new QtClipboardBackend(QCoreApplication::instance());
    }
    return g_qt_backend;
}

void install_clipboard_backend(ClipboardBackend* backend) {
    g_installed = backend;
}

void set_clipboard_text(const QString& text) {
    clipboard_backend()->set_text(text);
}

ClipboardMonitor::ClipboardMonitor(int interval_ms, QObject* parent, Checks checks, SyncSecretsFn sync_secrets_fn,
                                   ClipboardBackend* backend)
    : QObject(parent), _backend(backend != nullptr ? backend : clipboard_backend()), _last_seen(_backend->text()),
      _timer(new QTimer(this)), _sync_secrets_fn(std::move(sync_secrets_fn)) {
    if (!_sync_secrets_fn) {
        _sync_secrets_fn = sync_secrets_setting;
    }
    QObject::connect(_timer, &QTimer::timeout, this, &ClipboardMonitor::_check);
    // The change report only brings the check forward; every rule of the poll applies unchanged, and
    // the poll stays for platforms that report nothing.
    if (checks == Checks::PollAndChangeReports) {
        QObject::connect(_backend, &ClipboardBackend::changed, this, &ClipboardMonitor::_check);
    }
    _timer->start(interval_ms);
}

void ClipboardMonitor::_check() {
    const QString text = _backend->text();
    if (text == _last_seen) {
        return;
    }
    if (!text.isEmpty() && _backend->marked_secret(text) && !_sync_secrets_fn()) {
        const size_t hash = qHash(text, SKIP_SEED);
        if (_skipped != hash) {
            _skipped = hash;
            print_line(QStringLiteral("[Clipboard] Secret skipped (marked by a password manager), not sent"));
        }
        return;
    }
    _skipped.reset();
    _last_seen = text;
    Q_EMIT clipboard_changed(text);
}

} // namespace ostrelo
