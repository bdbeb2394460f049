/*
 * Builds the notification sound's path: an override variable that is set but empty counts as
 * unset, and cleanPath folds away the "/../" step.
 */
#include "ostrelo/gui/resources.h"

#include "ostrelo/config.h"

#include <QDir>

namespace ostrelo {

QString sound_file() {
    static constexpr auto file_name = "notification-sound.mp3";
    const QString override_dir = qEnvironmentVariable("OSTRELO_SOUND_DIR");
    if (!override_dir.isEmpty()) {
        return QDir(override_dir).filePath(QLatin1String(file_name));
    }
    return QDir::cleanPath(ICON_DIR() + QStringLiteral("/../sounds/") + QLatin1String(file_name));
}

} // namespace ostrelo
