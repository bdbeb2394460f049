#pragma once

// The application's dark look: ten colour constants, the window-wide style sheet and small style sheets
// for single widgets. No logic and no state; GUI thread only (Qt strings, widgets' sheets).

#include <QString>

namespace ostrelo {

inline constexpr auto BG_COLOR = "#1e1e2e";
inline constexpr auto SURFACE_COLOR = "#313244";
inline constexpr auto SURFACE2_COLOR = "#45475a";
inline constexpr auto ACCENT_COLOR = "#89b4fa";
inline constexpr auto SUCCESS_COLOR = "#a6e3a1";
inline constexpr auto ERROR_COLOR = "#f38ba8";
inline constexpr auto WARN_COLOR = "#f9e2af";
inline constexpr auto TEXT_COLOR = "#cdd6f4";
inline constexpr auto SUBTEXT_COLOR = "#6c7086";
inline constexpr auto BORDER_COLOR = "#585b70";
// The progress bar's filled part: dark enough that its centred text (TEXT_COLOR) reads at 4.5:1 over it as
// over the empty part.
inline constexpr auto PROGRESS_COLOR = "#3a5889";

// The sheet the main window sets on itself; it reaches every page, dialog, box and menu parented to it.
extern const QString APP_STYLESHEET;

QString accent_btn_style();
QString ghost_btn_style();
QString danger_btn_style();
QString secondary_btn_style();
QString compact_btn_style();
QString compact_danger_btn_style();
// Declarations only (no selector), for labels.
QString subtext_style();
QString warn_style();
// A rich-text dot, green when `ok`, red otherwise.
QString status_dot(bool ok);

} // namespace ostrelo
