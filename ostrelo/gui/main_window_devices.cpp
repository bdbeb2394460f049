// The window's device list: icons with presence dots, and rename and removal from the device menu.

#include "ostrelo/config.h"
#include "ostrelo/gui/main_window.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/gui/wait_cursor.h"
#include "ostrelo/session.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QIcon>
#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace ostrelo {

namespace {

// Each list item carries what a later repaint needs: the device id under Qt::UserRole itself, the
// lower-case platform code here, and the drawn presence in ONLINE_ROLE. _on_devices_updated writes
// all three and _repaint_presence_dots reads them back, so a dot can be redrawn without the device
// JSON. The offsets must stay distinct.
constexpr int OS_ROLE = Qt::UserRole + 1;
constexpr int ONLINE_ROLE = Qt::UserRole + 2; // the presence the item's icon shows

// The platform pictures, read and decoded once: they are part of the installed program. Every icon is
// still drawn from its picture anew.
QImage device_picture(const QString& platform_code) {
    // Keyed by file path, so codes that share a picture share one entry: "linux" and "linux2" both
    // lead to linux.png. A picture that fails to load is kept as a null image and not read again
    // in this run. There is no lock, so calls must stay on the GUI thread.
    static QHash<QString, QImage> pictures;
    const QString path = ICON_DIR() + QLatin1Char('/') + device_icon_file(platform_code);
    auto found = pictures.constFind(path);
    if (found == pictures.constEnd()) {
        found = pictures.insert(path, QImage(path));
    }
    // The returned QImage shares its pixels with the cached one until someone paints on it;
    // painting detaches the copy, so the cached picture stays free of bands and dots.
    return *found;
}

} // namespace

QString device_icon_file(const QString& platform_code) {
    static const QHash<QString, QString> icon_map = {
        {QStringLiteral("linux"), QStringLiteral("linux.png")},
        {QStringLiteral("linux2"), QStringLiteral("linux.png")},
        {QStringLiteral("darwin"), QStringLiteral("macos.png")},
        {QStringLiteral("os2emx"), QStringLiteral("macos.png")},
        {QStringLiteral("win32"), QStringLiteral("windows.png")},
        {QStringLiteral("cygwin"), QStringLiteral("windows.png")},
        {QStringLiteral("msys"), QStringLiteral("windows.png")},
        {QStringLiteral("android"), QStringLiteral("android.png")},
        {QStringLiteral("ios"), QStringLiteral("iphone.png")},
        {QStringLiteral("other"), QStringLiteral("other.png")},
    };
    // The lookup is case-sensitive, which is why _on_devices_updated lowers the code first:
    // "Darwin" as it stands would get other.png.
    return icon_map.value(platform_code, QStringLiteral("other.png"));
}

QImage make_device_icon(const QImage& base, bool this_device, bool online) {
    if (base.isNull()) {
        return base;
    }
    // QPainter cannot draw on indexed formats, and the translucent band and smooth edges need
    // blending, so every picture is brought to 32-bit premultiplied ARGB first.
    QImage image = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width();
    const int h = image.height();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (this_device) {
        // A picture 128 high gets a band of 21 pixels starting at y = 107, and the label starts at
        // 15 points. One 48 high would get 8, so the minimum of 10 applies.
        const int band = std::max(h / 6, 10);
        const QRect band_rect(0, h - band, w, band);
        painter.fillRect(band_rect, QColor(0, 0, 0, 170));
        QFont font = QApplication::font();
        font.setBold(true);
        font.setPointSize(std::max(band * 3 / 4, 1));
        // Narrow icons would clip the label: it shrinks until it fits the width.
        while (font.pointSize() > 4 &&
               QFontMetrics(font, &image).horizontalAdvance(QStringLiteral("This Device")) > w - 4) {
            font.setPointSize(font.pointSize() - 1);
        }
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(band_rect, Qt::AlignCenter, QStringLiteral("This Device"));
    }
    // At width 128 the radius is 16, so the dot is 32 across and starts at x = 94, leaving 2
    // pixels at the right. At width 32 the minimum of 5 applies. It is drawn after the band, so it
    // stays on top if they overlap.
    const int radius = std::max(w / 8, 5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(online ? SUCCESS_COLOR : BORDER_COLOR)));
    painter.drawEllipse(QRect(w - 2 * radius - 2, 2, 2 * radius, 2 * radius));
    painter.end();
    return image;
}

bool MainWindow::_is_this_device(const QString& did) const {
    // The empty check matters while this machine has no device id: an entry without an id would
    // otherwise equal the empty own id and be marked as this device.
    return !did.isEmpty() && did == own_device_id();
}

bool MainWindow::_shows_online(const QString& did, double now) const {
    return _is_this_device(did) || _session->is_online(did, now);
}

QImage MainWindow::_make_device_icon(const QString& did, const QString& os_name, bool online) const {
    return make_device_icon(device_picture(os_name), _is_this_device(did), online);
}

void MainWindow::_on_devices_updated(const QJsonArray& devices) {
    QListWidget* list = _main_page->list;
    // A list the same as the one shown changes nothing: its items (and a selection among them) stay, and
    // an idle window draws nothing at every refresh. The dots follow presence through their own repaint.
    if (!devices.isEmpty() && devices == _shown_devices && list->count() == devices.size()) {
        // An unchanged list still counts as a completed update, so the status text is cleared on
        // this path too.
        _main_page->set_net_status(QString());
        return;
    }
    // Kept for the comparison at the next update and for _rename_prompt, which looks up aliases in
    // it.
    _shown_devices = devices;
    // This deletes the old items, so no QListWidgetItem pointer may be held across an update.
    list->clear();
    // One clock reading serves the whole pass, so all rows are judged against the same moment.
    const double now = _session->now();
    for (const QJsonValue& value : devices) {
        const QJsonObject device = value.toObject();
        const QString did = device.value(QStringLiteral("device_id")).toString();
        const QString alias = device.value(QStringLiteral("alias")).toString();
        const QString os_name = device.value(QStringLiteral("operating_system")).toString();
        const QString code = os_name.toLower();
        auto* item = new QListWidgetItem(alias.isEmpty() ? did : alias);
        const bool online = _shows_online(did, now);
        const QImage icon = _make_device_icon(did, code, online);
        if (!icon.isNull()) {
            item->setIcon(QIcon(QPixmap::fromImage(icon)));
        }
        item->setToolTip(QStringLiteral("%1  (%2)").arg(did, os_name));
        item->setData(Qt::UserRole, did);
        // Screen readers (and the end-to-end tests) tell devices apart by their ids: names may repeat.
        item->setData(Qt::AccessibleDescriptionRole, did);
        item->setData(OS_ROLE, code);
        // Must hold the same value the icon was drawn with; otherwise the repaint would skip a dot
        // that shows the wrong colour.
        item->setData(ONLINE_ROLE, online);
        list->addItem(item);
    }
    _main_page->set_net_status(QString());
}

void MainWindow::_repaint_presence_dots() {
    QListWidget* list = _main_page->list;
    const double now = _session->now();
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        const QVariant did = item->data(Qt::UserRole);
        const QVariant code = item->data(OS_ROLE);
        if (!did.isValid() || !code.isValid()) {
            continue;
        }
        // Only a dot that changes colour is drawn again: an idle window redraws nothing.
        const bool online = _shows_online(did.toString(), now);
        if (item->data(ONLINE_ROLE) == QVariant(online)) {
            continue;
        }
        const QImage icon = _make_device_icon(did.toString(), code.toString(), online);
        item->setIcon(icon.isNull() ? QIcon() : QIcon(QPixmap::fromImage(icon)));
        // Stored even when there was no picture to draw, so such an item is not tried again until
        // its presence changes.
        item->setData(ONLINE_ROLE, online);
    }
}

void MainWindow::_on_remove_device(const QString& device_id) {
    if (!_session->signed_in()) {
        return;
    }
    const WaitCursor wait;
    _session->remove_device(device_id);
}

QString MainWindow::_rename_prompt(const QString& device_id) const {
    if (_is_this_device(device_id)) {
        return QStringLiteral("New name for this device:");
    }
    // Another device's menu: the prompt names the device it renames, as its icon shows it.
    QString shown = device_id;
    for (const QJsonValue& value : _shown_devices) {
        const QJsonObject device = value.toObject();
        const QString alias = device.value(QStringLiteral("alias")).toString();
        // A device without an alias, or no longer in the shown list, keeps its id in the prompt.
        if (device.value(QStringLiteral("device_id")).toString() == device_id && !alias.isEmpty()) {
            shown = alias;
        }
    }
    return QStringLiteral("New name for '%1':").arg(shown);
}

void MainWindow::_on_rename_device(const QString& device_id) {
    if (!_session->signed_in()) {
        return;
    }
    // The dialog runs its own event loop, so the session can change while it is open. The
    // generation taken here is compared afterwards, so a name typed under one session is not
    // applied under another, even if someone is signed in again by then.
    const quint64 generation = _session->generation();
    bool ok = false;
    const QString name = QInputDialog::getText(this, QStringLiteral("Rename Device"), _rename_prompt(device_id),
                                               QLineEdit::Normal, QString(), &ok)
                             .trimmed();
    if (!ok || name.isEmpty() || generation != _session->generation() || !_session->signed_in()) {
        return;
    }
    // Created only after the dialog has closed, so the wait cursor covers the session call and not
    // the user's typing.
    const WaitCursor wait;
    _session->rename_device(device_id, name);
}

} // namespace ostrelo
