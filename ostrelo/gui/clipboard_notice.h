#pragma once

// The one-time note, in the window, that the clipboard is synced only while the window has focus (a Wayland
// desktop without data-control and without XWayland). GUI thread only.

class QWidget;

namespace ostrelo {

// Opens the note over `window`, without blocking, at the first call after such a start; otherwise nothing.
void show_clipboard_focus_notice(QWidget* window);

} // namespace ostrelo
