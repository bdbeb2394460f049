#pragma once

// How the clipboard is reached on this desktop, decided once at start, before the Qt application exists
// (the decision may pick Qt's platform):
//   X11 session                                    -> Qt's clipboard on xcb
//   Wayland, compositor offers data-control       -> Qt on wayland, clipboard through WaylandClipboard
//   Wayland without data-control, XWayland there   -> Qt on xcb, so X11 reports changes in the background
//   Wayland, neither                               -> Qt on wayland; synced only while the window has focus
// A platform named by the user (QT_QPA_PLATFORM or -platform) is always kept. Main thread only.

#include <QString>
#include <QStringList>

namespace ostrelo {

enum class ClipboardPath {
    X11,                // Qt's clipboard on X11, or whatever Qt picks outside Wayland
    WaylandDataControl, // the data-control backend
    XWayland,           // Qt on xcb inside a Wayland session
    FocusOnly,          // Qt's Wayland clipboard: only while focused
    Other,              // a platform named by the user without a Wayland display
};

// What start-up knows before choosing.
struct ClipboardEnvironment {
    QString user_platform;         // from QT_QPA_PLATFORM or -platform; empty when the user named none
    bool wayland_display = false;  // WAYLAND_DISPLAY is set
    bool x11_display = false;      // DISPLAY is set
    bool wayland_reachable = true; // a compositor answered at WAYLAND_DISPLAY
    QString data_control;          // the data-control interface the compositor offers and this build speaks
    bool wayland_plugin = false;   // Qt's Wayland platform plugin is installed
};

struct ClipboardChoice {
    ClipboardPath path = ClipboardPath::X11;
    QString platform; // the Qt platform to use; empty: leave it to Qt (or to the user)
    QString protocol; // the data-control interface, for WaylandDataControl
    QString log_line; // the one line printed at start
    QString error;    // non-empty: the program cannot show a window here; says why and what to install
};

// The decision itself, from what start-up found.
ClipboardChoice choose_clipboard_path(const ClipboardEnvironment& environment);

// Looks at the environment, the command line and (on Wayland) the compositor, decides, sets QT_QPA_PLATFORM
// when it picks the platform, and prints the choice (or the error) in one line. Before QApplication.
ClipboardChoice prepare_clipboard(int argc, char** argv);

// After QApplication: installs the data-control backend when the choice calls for it (owned by the
// application object; it has a Wayland connection of its own), arms the focus notice, and takes back the
// QT_QPA_PLATFORM that prepare_clipboard set, so that programs started later are not bound to it.
void start_clipboard(const ClipboardChoice& choice);

// The notice the window shows once: text when the clipboard is synced only while the window is focused,
// and only at the first call; empty otherwise.
QString take_clipboard_focus_notice();

} // namespace ostrelo
