/*
 * Shows the pending clipboard notice in a box parented to the window, which deletes itself when
 * closed; an empty text means nothing is due.
 */
#include "ostrelo/gui/clipboard_notice.h"

#include "ostrelo/clipboard_platform.h"

#include <QMessageBox>

namespace ostrelo {

void show_clipboard_focus_notice(QWidget* window) {
    const QString notice = take_clipboard_focus_notice();
    if (notice.isEmpty()) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Clipboard"), notice, QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace ostrelo
