#pragma once

// The boxes that show the session's messages. GUI thread only.

#include <QString>

#include <functional>

class QWidget;

namespace ostrelo {

// What a device of another account offers.
struct FileOffer {
    QString device;   // its name, or its id
    QString account;  // the member's account name, empty when unknown
    QString filename; // as it would be saved
    qint64 size = -1; // -1 when the sender did not say
};

// Asks whether to accept `offer`, without blocking the event loop; `answer` runs once with the choice
// (a closed box declines). The box goes with `parent`.
void ask_file_offer(QWidget* parent, const FileOffer& offer, std::function<void(bool accept, bool always)> answer);

// "12.3 MB", "512 bytes".
QString size_in_words(qint64 bytes);

struct UserMessage;

// Opens a modal box for `message` over `parent` and waits for it to close.
void show_message_box(QWidget* parent, const UserMessage& message);

// Shows a critical "MQTT Error" box for every login the broker refuses.
void install_mqtt_error_box();

} // namespace ostrelo
