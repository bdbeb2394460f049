/*
 * Shows messages to the user in two ways. Session messages get a modal box that holds the caller
 * until it is closed, while failed broker connections are reported through a hook on MQTTClient,
 * in boxes that leave the caller running.
 */
#include "ostrelo/gui/message_boxes.h"

#include "ostrelo/gui/wait_cursor.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/user_message.h"

#include <QMessageBox>

namespace ostrelo {

void show_message_box(QWidget* parent, const UserMessage& message) {
    QMessageBox::Icon icon = QMessageBox::Information;
    if (message.kind == UserMessage::Kind::warning) {
        icon = QMessageBox::Warning;
    } else if (message.kind == UserMessage::Kind::critical) {
        icon = QMessageBox::Critical;
    }
    // Lives until the function returns, so it covers the whole of exec().
    const NormalCursor normal;
    QMessageBox box(icon, message.title, message.text, QMessageBox::Ok, parent);
    box.exec();
}

void install_mqtt_error_box() {
    MQTTClient::set_connect_failure_hook([](int rc) {
        // Not modal: the event loop, and with it the connection's retries, carry on behind the box.
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("MQTT Error"),
                                    QStringLiteral("Connect failed (rc=%1)").arg(rc));
        // The box has no parent and no pointer to it is kept, so closing it must free it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    });
}

} // namespace ostrelo
