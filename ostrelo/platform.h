#pragma once

// The platform code a device registers with: "win32", "darwin", "linux" or "other".

#include <QString>
#include <QStringList>

namespace ostrelo {

// Maps a platform identifier ("win32", "cygwin", "msys", "darwin", "linux" …) to its code, by prefix.
QString platform_code_for(const QString& identifier);

// The code of the host this binary was built for.
QString _detect_platform();

// The name a newly registered device takes: the host name, unless another device of the account already
// goes by it (ignoring case and surrounding blanks); then the host name with the user's login, for
// machines that several users share; then the host name with the first free number from 2. Empty when
// the host name is.
QString default_device_name(const QString& host, const QString& login, const QStringList& taken);
// The login name of the user running this program, or empty when it cannot be told.
QString login_name();

// Starting at log-in, through an XDG autostart entry:
// $XDG_CONFIG_HOME (default ~/.config)/autostart/app.ostrelo.Ostrelo.desktop.
QString autostart_file();
// Whether that entry exists.
bool autostart_enabled();
// Writes the entry, whose Exec= line runs this program by its absolute path with the service settings it
// was started with (OSTRELO_API_BASE_URL, OSTRELO_CA_FILE, through env), or removes it.
// Throws std::runtime_error with a readable reason when the file cannot be written or removed.
void set_autostart(bool enabled);

} // namespace ostrelo
