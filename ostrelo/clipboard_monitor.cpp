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
class QtClipboardBackend final : public ClipboardBackend {
public:
    explicit QtClipboardBackend(QObject* parent) : ClipboardBackend(parent) {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &ClipboardBackend::changed);
    }
    QString text() override { return QGuiApplication::clipboard()->text(); }
    bool marked_secret(const QString&) override { return is_marked_secret(QGuiApplication::clipboard()->mimeData()); }
    void set_text(const QString& text) override { QGuiApplication::clipboard()->setText(text); }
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
