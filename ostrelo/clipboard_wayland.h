#pragma once

// The clipboard through the compositor's data-control protocol (zwlr_data_control_manager_v1, and
// ext_data_control_manager_v1 where it was built in): it sees every change and sets the clipboard while
// the window has no keyboard focus, which Qt's own Wayland clipboard cannot. It holds a Wayland connection
// of its own, served by a thread of its own; the clipboard's text is read there whenever it changes, so
// the GUI thread only ever reads a copy and never waits for another program. When the compositor goes away
// it says so in one line and reconnects with doubling waits (1 s up to 30 s).
//
// The object is made, used and destroyed on the GUI thread; the destructor stops and joins its thread.

#include "ostrelo/clipboard_monitor.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace ostrelo {

class WaylandClipboard final : public ClipboardBackend {
    Q_OBJECT
public:
    // `display_name`: the Wayland display to use (a socket name in XDG_RUNTIME_DIR, or a path); empty
    // means WAYLAND_DISPLAY as it is now. The same display is used for every reconnection.
    explicit WaylandClipboard(QObject* parent = nullptr, const QByteArray& display_name = {});
    ~WaylandClipboard() override;
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    QString text() override;
    bool marked_secret(const QString& text) override;
    void set_text(const QString& text) override;

    // Connected, with a data-control device, and the clipboard's content at that moment read.
    bool ready() const;
    // The data-control interface in use (empty while not connected).
    QString protocol() const;

    class Worker;

private:
    std::unique_ptr<Worker> _worker;
};

// The data-control interface that the compositor at `display_name` (empty: WAYLAND_DISPLAY) offers and
// that this build speaks, preferring ext_data_control_manager_v1; empty when there is none, or when no
// compositor can be reached or answers within `timeout_ms` (then `*reachable` is set to false). Needs no
// Qt application object.
QString probe_data_control(const QByteArray& display_name = {}, int timeout_ms = 1000, bool* reachable = nullptr);

} // namespace ostrelo
