#pragma once

// The boxes that show the session's messages. GUI thread only.

class QWidget;

namespace ostrelo {

struct UserMessage;

// Opens a modal box for `message` over `parent` and waits for it to close.
void show_message_box(QWidget* parent, const UserMessage& message);

// Shows a critical "MQTT Error" box for every login the broker refuses.
void install_mqtt_error_box();

} // namespace ostrelo
