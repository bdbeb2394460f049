#pragma once

// Watches the system clipboard's text and reports each new text once. It checks every `interval_ms`
// and, where the platform reports changes, at once on each report. The text present when it is made
// is taken as already seen. GUI thread only; needs a QGuiApplication.

#include <QObject>
#include <QString>

class QTimer;

namespace ostrelo {

class ClipboardMonitor : public QObject {
    Q_OBJECT
public:
    // PollOnly ignores the platform's change reports (for comparison in benchmarks).
    enum class Checks { PollAndChangeReports, PollOnly };

    explicit ClipboardMonitor(int interval_ms = 500, QObject* parent = nullptr,
                              Checks checks = Checks::PollAndChangeReports);

Q_SIGNALS:
    void clipboard_changed(const QString& text);

private:
    void _check();

    QString _last_seen;
    QTimer* _timer;
};

} // namespace ostrelo
