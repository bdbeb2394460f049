#pragma once

// Where the interface finds its resource files besides the images of ICON_DIR.
// Evaluated at each call (the environment may change); safe from any thread once the application exists.

#include <QString>

namespace ostrelo {

// The notification sound: "notification-sound.mp3" in $OSTRELO_SOUND_DIR when that is set, else in the
// "sounds" folder beside the icon folder (<prefix>/share/ostrelo/sounds when installed). The file may be
// missing; callers check.
QString sound_file();

} // namespace ostrelo
