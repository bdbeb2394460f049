#pragma once

// A message for the user as data: the face shows it (a box in the window, a line in a terminal).

#include <QMetaType>
#include <QString>

namespace ostrelo {

struct UserMessage {
    enum class Kind { information, warning, critical };
    Kind kind = Kind::information;
    QString title;
    QString text;
};

} // namespace ostrelo

Q_DECLARE_METATYPE(ostrelo::UserMessage)
