#pragma once

// The platform code a device registers with: "win32", "darwin", "linux" or "other".

#include <QString>

namespace ostrelo {

// Maps a platform identifier ("win32", "cygwin", "msys", "darwin", "linux" …) to its code, by prefix.
QString platform_code_for(const QString& identifier);

// The code of the host this binary was built for.
QString _detect_platform();

} // namespace ostrelo
