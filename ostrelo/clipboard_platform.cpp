/*
 * Decides through which window platform and clipboard route the program runs, then puts that
 * decision into effect. prepare_clipboard gathers the facts about the session, lets
 * choose_clipboard_path turn them into a ClipboardChoice, and exports the chosen platform for Qt;
 * it has to run before the application object is made. start_clipboard takes the same choice once
 * that object exists, withdraws the export and installs the Wayland backend or notes that the user
 * must be told of focus-only syncing. take_clipboard_focus_notice later hands out that notice.
 */
#include "ostrelo/clipboard_platform.h"

#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/diagnostics.h"
#ifdef OSTRELO_HAVE_WAYLAND_CLIPBOARD
#include "ostrelo/clipboard_wayland.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>

#include <cstdio>
#include <cstring>

namespace ostrelo {

namespace {

// Set by start_clipboard and cleared by take_clipboard_focus_notice; a plain bool without a lock,
// so both belong on one thread.
bool g_focus_notice_pending = false;

const QString FOCUS_NOTICE = QStringLiteral(
    "This desktop does not let Ostrelo watch the clipboard in the background. The clipboard is synced only "
    "while the Ostrelo window is focused.");

// The platform named on the command line (-platform NAME, also spelled --platform) or in QT_QPA_PLATFORM.
QString user_platform(int argc, char** argv) {
    // The bound leaves room for the value: with "-platform" as the last argument nothing follows
    // it, so it is ignored and the environment decides. The first match wins, and the command line
    // goes before the variable.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            return QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    return QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"));
}

// Whether Qt's Wayland platform plugin can be found where Qt looks for platform plugins.
bool wayland_plugin_installed() {
    QStringList dirs{QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms")};
    const QString extra = QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH"));
    // Entries here are plugin roots and get "/platforms" appended, whereas
    // QT_QPA_PLATFORM_PLUGIN_PATH below names the platform directory itself. "/a::/b" gives
    // /a/platforms and /b/platforms, since empty parts are skipped.
    for (const QString& dir : extra.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        dirs << dir + QStringLiteral("/platforms");
    }
    if (const QString platform_dir = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM_PLUGIN_PATH"));
        !platform_dir.isEmpty()) {
        dirs << platform_dir;
    }
    for (const QString& dir : dirs) {
        if (!QDir(dir).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty()) {
            return true;
        }
    }
    return false;
}

} // namespace

// Works from the given environment alone and changes nothing outside its result, so each session
// type can be tried with made-up values. A filled error means that no window can open, and
// log_line and platform are then empty. An empty platform without an error leaves the selection to
// Qt or to the user's own setting.
ClipboardChoice choose_clipboard_path(const ClipboardEnvironment& environment) {
    ClipboardChoice choice;
    const QString& named = environment.user_platform;
    const QString missing_plugin = QStringLiteral(
        "Ostrelo cannot open its window: this is a Wayland session without an X11 display, and Qt's Wayland "
        "platform plugin is not installed. Install the package qt6-wayland and start Ostrelo again.");

    if (!named.isEmpty()) {
        // Qt accepts a list of platforms separated by semicolons; only the first entry counts
        // here, so "wayland;xcb" is handled as wayland. In this whole branch choice.platform stays
        // empty, which keeps prepare_clipboard from overwriting the user's setting and
        // start_clipboard from removing it.
        const QString first = named.section(QLatin1Char(';'), 0, 0);
        const QString prefix = QStringLiteral("[Clipboard] Platform %1 named by the user: ").arg(first);
        if (first.startsWith(QLatin1String("wayland"))) {
            if (!environment.wayland_plugin) {
                choice.path = ClipboardPath::FocusOnly;
                choice.error = missing_plugin;
            } else if (!environment.data_control.isEmpty()) {
                choice.path = ClipboardPath::WaylandDataControl;
                choice.protocol = environment.data_control;
                choice.log_line =
                    prefix +
                    QStringLiteral("clipboard through %1, synced in the background").arg(environment.data_control);
            } else {
                choice.path = ClipboardPath::FocusOnly;
                choice.log_line = prefix + QStringLiteral("no data-control, the clipboard is synced only while "
                                                          "Ostrelo is focused");
            }
        } else if (first == QLatin1String("xcb")) {
            // With a Wayland display also set, the X11 server is taken to be XWayland; the
            // clipboard is read the same way, only the reported path differs.
            choice.path = environment.wayland_display ? ClipboardPath::XWayland : ClipboardPath::X11;
            choice.log_line = prefix + QStringLiteral("X11 clipboard");
        } else {
            choice.path = ClipboardPath::Other;
            choice.log_line = prefix + QStringLiteral("Qt's clipboard");
        }
        return choice;
    }

    if (!environment.wayland_display) {
        choice.path = ClipboardPath::X11;
        choice.log_line = QStringLiteral("[Clipboard] X11 session: X11 clipboard");
        return choice;
    }
    if (!environment.wayland_reachable) {
        // A stale WAYLAND_DISPLAY (for example inherited from another session): Qt would end the program.
        choice.path = ClipboardPath::X11;
        if (!environment.x11_display) {
            choice.error = QStringLiteral("Ostrelo cannot open its window: no Wayland compositor answers at "
                                          "WAYLAND_DISPLAY and there is no X11 display.");
            return choice;
        }
        choice.platform = QStringLiteral("xcb");
        choice.log_line = QStringLiteral("[Clipboard] No Wayland compositor answers at WAYLAND_DISPLAY: X11 "
                                         "clipboard on xcb");
        return choice;
    }
    // Both are needed: data-control gives the clipboard in the background, the plugin gives the
    // window. With data-control present but the plugin missing, the choice falls through to
    // XWayland if DISPLAY is set, and the log line there names the plugin as the cause.
    if (!environment.data_control.isEmpty() && environment.wayland_plugin) {
        choice.path = ClipboardPath::WaylandDataControl;
        choice.platform = QStringLiteral("wayland");
        choice.protocol = environment.data_control;
        choice.log_line = QStringLiteral("[Clipboard] Wayland session: clipboard through %1, synced in the background")
                              .arg(environment.data_control);
        return choice;
    }
    // Tried before native Wayland without data-control, because XWayland still syncs in the
    // background while the last resort below needs the focus.
    if (environment.x11_display) {
        choice.path = ClipboardPath::XWayland;
        choice.platform = QStringLiteral("xcb");
        choice.log_line =
            environment.data_control.isEmpty()
                ? QStringLiteral("[Clipboard] Wayland session without data-control: running on XWayland (xcb), "
                                 "clipboard synced in the background")
                : QStringLiteral("[Clipboard] Wayland session, Qt's Wayland platform plugin (qt6-wayland) missing: "
                                 "running on XWayland (xcb), clipboard synced in the background");
        return choice;
    }
    choice.path = ClipboardPath::FocusOnly;
    // No X11 display is left at this point, so without the plugin there is nothing to open a
    // window on.
    if (!environment.wayland_plugin) {
        choice.error = missing_plugin;
        return choice;
    }
    choice.platform = QStringLiteral("wayland");
    choice.log_line = QStringLiteral("[Clipboard] Wayland session without data-control or XWayland: the clipboard "
                                     "is synced only while Ostrelo is focused");
    return choice;
}

ClipboardChoice prepare_clipboard(int argc, char** argv) {
    ClipboardEnvironment environment;
    environment.user_platform = user_platform(argc, argv);
    environment.wayland_display = !qgetenv("WAYLAND_DISPLAY").isEmpty();
    environment.x11_display = !qgetenv("DISPLAY").isEmpty();
    environment.wayland_plugin = wayland_plugin_installed();
#ifdef OSTRELO_HAVE_WAYLAND_CLIPBOARD
    // A user who named another platform, such as xcb, gets no probe, as choose_clipboard_path does
    // not look at its results in that case. The test on the start of the string agrees with the
    // one on the first list entry there.
    const bool wayland_wanted =
        environment.user_platform.isEmpty() || environment.user_platform.startsWith(QLatin1String("wayland"));
    if (environment.wayland_display && wayland_wanted) {
        environment.data_control = probe_data_control({}, 1000, &environment.wayland_reachable);
    }
#endif
    ClipboardChoice choice = choose_clipboard_path(environment);
    // Returns before the environment is touched; the caller has to look at choice.error to learn
    // that starting is pointless.
    if (!choice.error.isEmpty()) {
        const QByteArray line = choice.error.toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        return choice;
    }
    print_line(choice.log_line);
    // Qt reads this variable while the application object is constructed, so setting it any later
    // would have no effect.
    if (!choice.platform.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", choice.platform.toLocal8Bit());
    }
    return choice;
}

// Call it after the application object is made, which becomes the owner of the Wayland backend,
// and before the first ClipboardMonitor, which picks its backend in its constructor and keeps it.
void start_clipboard(const ClipboardChoice& choice) {
    if (!choice.platform.isEmpty()) {
        // Read only while the application object was made: programs started from here choose their own.
        qunsetenv("QT_QPA_PLATFORM");
    }
    if (choice.path == ClipboardPath::FocusOnly) {
        g_focus_notice_pending = true;
    }
#ifdef OSTRELO_HAVE_WAYLAND_CLIPBOARD
    if (choice.path == ClipboardPath::WaylandDataControl) {
        // Its own connection, so it does not depend on Qt's platform; it lives as long as the application.
        install_clipboard_backend(new WaylandClipboard(QCoreApplication::instance()));
    }
#endif
}

// Gives the notice to the first caller only: after a focus-only start the first call returns the
// text, and the next one an empty string, as does a call on any other path.
QString take_clipboard_focus_notice() {
    if (!g_focus_notice_pending) {
        return {};
    }
    g_focus_notice_pending = false;
    return FOCUS_NOTICE;
}

} // namespace ostrelo
