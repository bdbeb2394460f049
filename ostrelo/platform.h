#pragma once

// The platform code a device registers with: "win32", "darwin", "linux" or "other".

#include <QString>

namespace ostrelo {

// Maps a platform identifier ("win32", "cygwin", "msys", "darwin", "linux" …) to its code, by prefix.
QString platform_code_for(const QString& identifier);

// The code of the host this binary was built for.
QString _detect_platform();

// Starting at log-in, through an XDG autostart entry:
// $XDG_CONFIG_HOME (default ~/.config)/autostart/app.ostrelo.Ostrelo.desktop.
QString autostart_file();
// Whether that entry exists.
bool autostart_enabled();
// Writes the entry, whose Exec= line runs this program by its absolute path, or removes it.
// Throws std::runtime_error with a readable reason when the file cannot be written or removed.
void set_autostart(bool enabled);

} // namespace ostrelo
