#pragma once

// Watches the system clipboard's text and reports each new text once. It checks every `interval_ms`
// and, where the backend reports changes, at once on each report. The text present when it is made
// is taken as already seen. GUI thread only; needs a QGuiApplication.
//
// Text that a password manager marks as secret is not reported (one line on standard output says it
// was skipped) and is not taken as seen, unless the "sync secrets" setting, asked at each such check,
// says to report it like any other text.
//
// The clipboard itself is reached through a ClipboardBackend: Qt's clipboard by default, or one that
// keeps working while the window has no focus (the Wayland data-control backend, clipboard_wayland.h).
// Every write of synchronised text goes through the same backend (set_clipboard_text).

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QMimeData;
class QTimer;

namespace ostrelo {

// Whether `data` carries a password manager's "secret" mark, by the format names Qt reports for it on
// X11/Wayland, macOS or Windows.
bool is_marked_secret(const QMimeData* data);

// The system clipboard's text as the monitor reads it and the controller writes it. GUI thread only.
class ClipboardBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The clipboard's text, or the empty text when it holds none. Cheap: called at every poll.
    virtual QString text() = 0;
    // Whether the clipboard, while it still holds `text`, carries a password manager's secret mark.
    virtual bool marked_secret(const QString& text) = 0;
    // Replaces the clipboard's content with `text`.
    virtual void set_text(const QString& text) = 0;

Q_SIGNALS:
    // The clipboard may have changed; the monitor reads it again.
    void changed();
};

// The backend of this process: the one installed last, otherwise Qt's own clipboard (made on first use,
// owned by the application object).
ClipboardBackend* clipboard_backend();
// Makes `backend` the process's backend (nullptr: back to Qt's clipboard). Does not take ownership;
// install it before the first monitor is made.
void install_clipboard_backend(ClipboardBackend* backend);
// Writes `text` to the system clipboard through the process's backend.
void set_clipboard_text(const QString& text);

class ClipboardMonitor : public QObject {
    Q_OBJECT
public:
    // PollOnly ignores the platform's change reports (for comparison in benchmarks).
    enum class Checks { PollAndChangeReports, PollOnly };
    // Whether marked text is reported anyway. The default reads the setting from the configuration file.
    using SyncSecretsFn = std::function<bool()>;

    // `backend` defaults to the process's backend (clipboard_backend()); it must outlive the monitor.
    explicit ClipboardMonitor(int interval_ms = 500, QObject* parent = nullptr,
                              Checks checks = Checks::PollAndChangeReports, SyncSecretsFn sync_secrets_fn = {},
                              ClipboardBackend* backend = nullptr);

Q_SIGNALS:
    void clipboard_changed(const QString& text);

private:
    void _check();

    ClipboardBackend* _backend;
    QString _last_seen;
    // A hash of the marked text skipped last (not the text itself), so that it is announced once rather
    // than at every check.
    std::optional<size_t> _skipped;
    QTimer* _timer;
    SyncSecretsFn _sync_secrets_fn;
};

} // namespace ostrelo
