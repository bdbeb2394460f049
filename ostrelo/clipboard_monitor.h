#pragma once

// Watches the system clipboard's text and reports each new text once. It checks every `interval_ms`
// and, where the platform reports changes, at once on each report. The text present when it is made
// is taken as already seen. GUI thread only; needs a QGuiApplication.
//
// Text that a password manager marks as secret is not reported (one line on standard output says it
// was skipped) and is not taken as seen, unless the "sync secrets" setting, asked at each such check,
// says to report it like any other text.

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

class ClipboardMonitor : public QObject {
    Q_OBJECT
public:
    // PollOnly ignores the platform's change reports (for comparison in benchmarks).
    enum class Checks { PollAndChangeReports, PollOnly };
    // Whether marked text is reported anyway. The default reads the setting from the configuration file.
    using SyncSecretsFn = std::function<bool()>;

    explicit ClipboardMonitor(int interval_ms = 500, QObject* parent = nullptr,
                              Checks checks = Checks::PollAndChangeReports, SyncSecretsFn sync_secrets_fn = {});

Q_SIGNALS:
    void clipboard_changed(const QString& text);

private:
    void _check();

    QString _last_seen;
    // A hash of the marked text skipped last (not the text itself), so that it is announced once rather
    // than at every check.
    std::optional<size_t> _skipped;
    QTimer* _timer;
    SyncSecretsFn _sync_secrets_fn;
};

} // namespace ostrelo
