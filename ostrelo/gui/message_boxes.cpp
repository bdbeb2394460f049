/*
 * Opens the message boxes in two ways. show_message_box runs its box on the stack and holds the
 * caller until it closes. The file offer and the MQTT failure box live on the heap, return at once
 * and delete themselves on closing. The offer hands the choice back through its callback, so a
 * caller must not expect an answer when the function returns.
 */
#include "ostrelo/gui/message_boxes.h"

#include "ostrelo/gui/wait_cursor.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/user_message.h"

#include <QCheckBox>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <utility>

namespace ostrelo {

void show_message_box(QWidget* parent, const UserMessage& message) {
    QMessageBox::Icon icon = QMessageBox::Information;
    if (message.kind == UserMessage::Kind::warning) {
        icon = QMessageBox::Warning;
    } else if (message.kind == UserMessage::Kind::critical) {
        icon = QMessageBox::Critical;
    }
    // Declared before the box, so it lasts through exec() and is destroyed after the box.
    const NormalCursor normal;
    QMessageBox box(icon, message.title, message.text, QMessageBox::Ok, parent);
    box.exec();
}

QString size_in_words(qint64 bytes) {
    if (bytes < 1024) {
        return QStringLiteral("%1 bytes").arg(bytes);
    }
    // SI units step by 1000 while the branch above ends at 1023, so 1023 gives "1023 bytes" and
    // 1024 gives "1.0 kB". The fixed English locale keeps the decimal point whatever the system
    // language.
    return QLocale(QLocale::English).formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

void ask_file_offer(QWidget* parent, const FileOffer& offer, std::function<void(bool accept, bool always)> answer) {
    // The device as the member list shows it: the account and the start of the device id.
    const QString device = offer.device.size() > 8 ? offer.device.left(8) + QStringLiteral("…") : offer.device;
    const QString who = offer.account.isEmpty() ? QStringLiteral("A device of another account (%1)").arg(device)
                                                : QStringLiteral("The device @%1 — %2").arg(offer.account, device);
    const QString size =
        offer.size >= 0 ? size_in_words(offer.size) : QStringLiteral("size not given, at most the cloud limit");
    auto* box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Accept File?"),
        QStringLiteral("%1 in the wormhole wants to send you “%2” (%3).\n\nAccept it?").arg(who, offer.filename, size),
        QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* accept = box->addButton(QStringLiteral("Accept"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Decline"), QMessageBox::RejectRole);
    box->setDefaultButton(accept);
    auto* always = new QCheckBox(QStringLiteral("Always accept from this device while the wormhole is open"));
    box->setCheckBox(always);
    // Shared because the connected lambda may be copied: the copies see one flag, and a second
    // finished() finds it true and does not answer again.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::finished, box, [box, accept, always, answer, answered](int) {
        if (!std::exchange(*answered, true)) {
            // Closing with Escape leaves another button than `accept` as the clicked one, which
            // counts as a decline. A ticked check box counts only together with Accept: ticked
            // plus Decline answers (false, false).
            const bool yes = box->clickedButton() == accept;
            answer(yes, yes && always->isChecked());
        }
    });
    box->open();
}

void install_mqtt_error_box() {
    MQTTClient::set_connect_failure_hook([](int rc) {
        // Not modal: the event loop, and with it the connection's retries, carry on behind the box.
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("MQTT Error"),
                                    QStringLiteral("Connect failed (rc=%1)").arg(rc));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    });
}

} // namespace ostrelo
